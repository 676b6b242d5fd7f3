// The library's error type: exact texts of both channels, whatever their length.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"

namespace kovrant {
namespace {

// The 3000-letter name makes the message far longer than a typical fixed formatting buffer, so a
// cut at any such size would break the exact comparison.
TEST(error, formatted_log_text_is_kept_whole_however_long) {
    const std::string name(3000, 'n');
    try {
        fail("Couldn't open input file '%s': %s\n", name.c_str(), "No such file or directory");
        // Reached only if fail returns instead of throwing, which would otherwise let the test
        // pass without checking anything.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.channel(), Channel::log);
        EXPECT_EQ(e.text(), "Couldn't open input file '" + name + "': No such file or directory\n");
        EXPECT_EQ(std::string(e.what()), e.text());
    }
}

TEST(error, system_report_carries_tag_and_error_text) {
    try {
        fail_system("qwrite", ENOSPC);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.channel(), Channel::system);
        EXPECT_EQ(e.tag(), "qwrite");
        EXPECT_EQ(e.error_number(), ENOSPC);
        // Here the caller passes no newline, unlike the format string above, yet the text ends in
        // one.
        EXPECT_EQ(e.text(), "qwrite: No space left on device\n");
    }
}

}  // namespace
}  // namespace kovrant
