// The COMMENT card's time from SOURCE_DATE_EPOCH: which texts count, and two runs of the
// command giving the recorded bytes exactly, without any normalizing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/common/comment_time.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

// Checks how the text of SOURCE_DATE_EPOCH becomes a time, first by calling epoch_seconds directly
// and then through the executable. The second part takes a recorded SHA-256 from expected.tsv,
// feeds one stream to two runs under the same environment, and requires equal outputs whose hash
// is the recorded one.
TEST(epoch_seconds, only_a_whole_number_of_digits_counts) {
    const std::pair<const char*, std::optional<std::time_t>> cases[] = {
        {"0", 0},
        {"819543900", 819543900},
        {"0001", 1},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"12a", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(epoch_seconds(text), seconds) << '"' << text << '"';
}

TEST(comment_time, two_runs_with_source_date_epoch_write_the_recorded_bytes) {
    const std::string stream = "apogee_alta_100x50.s37.plain.H";
    std::string sha;
    std::ifstream table(test::data_dir() / "samples" / "expected.tsv");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string name, run, format, size;
        fields >> name >> run >> format >> size;
        // The hash is the fifth column and is read only for the row of this stream's default run;
        // without such a row sha stays empty and the assertion below ends the test.
        if (name == stream && run == "default") fields >> sha;
    }
    ASSERT_FALSE(sha.empty());
    test::TempDir dir;
    // The time zone is fixed along with the time, because the same number of seconds gives
    // different clock text in different zones.
    auto at_recorded_time = [] {
        ::setenv("SOURCE_DATE_EPOCH", "819543900", 1);
        ::setenv("TZ", "UTC", 1);
    };
    const test::Bytes file = test::read_file(test::data_dir() / "samples" / stream);
    const auto first = test::run_program(test::kovrant_exe(), {"kovrant"}, dir.path, file, at_recorded_time);
    const auto second = test::run_program(test::kovrant_exe(), {"kovrant"}, dir.path, file, at_recorded_time);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(test::sha256_hex(first.out), sha);
}

}  // namespace
}  // namespace kovrant
