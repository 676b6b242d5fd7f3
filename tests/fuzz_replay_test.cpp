// Replays the fuzz seed corpora and every recorded fuzz finding through the library: each
// input must end in success or in one of the library's errors, and a huge declared image
// must cost no memory before its body proves it real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/decompression.hpp"
#include "codec/decode.hpp"
#include "fits/header.hpp"
#include "kovrant/compress.hpp"
#include "kovrant/decompress.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = fs::path(KOVRANT_TEST_DATA).parent_path().parent_path();

// The files of a directory whose names start with prefix (all when prefix is empty).
std::vector<fs::path> inputs(const fs::path& dir, const std::string& prefix = "") {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string().rfind(prefix, 0) == 0 &&
            e.path().extension() != ".md")
            found.push_back(e.path());
    return found;
}

TEST(fuzz_replay, decompression_inputs_end_in_success_or_a_reported_error) {
    auto files = inputs(source_dir / "fuzz" / "corpus" / "decompress");
    for (const auto& f : inputs(test::data_dir() / "regressions", "decompress-")) files.push_back(f);
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        const test::Bytes file = test::read_file(path);
        for (const char* format : {"", "raw", "net", "fits", "hhh", "png"}) {
            for (bool smooth : {false, true}) {
                DecompressOptions options;
                options.output_format = format;
                options.smooth = smooth;
                options.max_pixels = std::size_t{1} << 22;
                try {
                    (void)decompress_to_bytes(file, options);
                } catch (const Error&) {
                }
            }
        }
    }
}

TEST(fuzz_replay, compact_header_inputs_end_in_success_or_a_reported_error) {
    auto files = inputs(source_dir / "fuzz" / "corpus" / "compact_card");
    for (const auto& f : inputs(test::data_dir() / "regressions", "compact_card-")) files.push_back(f);
    for (const auto& path : files) {
        const test::Bytes bytes = test::read_file(path);
        InputStream in = memory_input(bytes);
        test::Bytes written;
        OutputStream out = memory_output(written);
        HeaderState header;
        try {
            copy_fits_header(in, HeaderMode::copy_compact, &out, header, 0);
            EXPECT_EQ((written.size() + header.pending.size()) % 2880, 0u) << path;
        } catch (const Error&) {
        }
        EXPECT_EQ(written.size() % 80, 0u) << path;
        EXPECT_LE(header.pending.size(), 49u * 80) << path;
    }
}

TEST(fuzz_replay, huge_declared_image_with_a_short_body_touches_no_memory) {
    // 20000 x 20000 pixels would need 1.6 GB; the body ends at once.
    const test::Bytes file = test::hex("DD99 00004E20 00004E20 00000001 00000000 0A0A0A");
    const std::size_t before = test::resident_bytes();
    try {
        DecompressOptions options;
        (void)decompress_to_bytes(file, options);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "input_nbits: unexpected end-of-file\n");
    }
    EXPECT_LT(test::resident_bytes(), before + (std::size_t{64} << 20));
}

}  // namespace
}  // namespace kovrant
