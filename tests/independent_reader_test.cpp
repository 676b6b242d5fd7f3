// An independent FITS reader (netpbm's fitstopnm) accepts the decompressor's FITS output and
// finds in it the image the stream holds: the pixel values, placed by BZERO and scaled by the
// DATAMIN and DATAMAX cards. Skipped when fitstopnm is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;

std::string find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / program;
        if (fs::exists(candidate)) return candidate.string();
    }
    return "";
}

// The integer value of the last header card with that keyword, or `otherwise`.
long card_value(const test::Bytes& fits, const std::string& keyword, long otherwise) {
    for (std::size_t at = 0; at + 80 <= fits.size(); at += 80) {
        std::string card(fits.begin() + static_cast<long>(at), fits.begin() + static_cast<long>(at + 80));
        if (card.rfind("END     ", 0) == 0) break;
        if (card.compare(0, 8, keyword + std::string(8 - keyword.size(), ' ')) == 0 && card[8] == '=')
            otherwise = std::stol(card.substr(10, 20));
    }
    return otherwise;
}

TEST(independent_reader, fitstopnm_reads_the_decompressed_images) {
    const std::string fitstopnm = find_on_path("fitstopnm");
    if (fitstopnm.empty()) GTEST_SKIP() << "fitstopnm (Debian package netpbm) is not installed";
    test::TempDir dir;
    // A plain header with BZERO, a compact header, and a headerless stream with the minimal header.
    for (const std::string name : {"hst_stis_raw_62x44.s1.plain.H", "hst_stis_128x128.s1.compact.H",
                                   "stars_33x47.s1.none.H", "kpno_m51_256x256.s1.plain.H"}) {
        const fs::path stream = test::data_dir() / "samples" / name;
        auto run = test::run_program(test::kovrant_exe(), {"kovrant", "-o", "fits", "-n", "image.fit", stream.string()}, dir.path);
        ASSERT_EQ(run.exit_status, 0) << name;
        run = test::run_program(test::kovrant_exe(), {"kovrant", "-o", "net", "-n", "image.net", stream.string()}, dir.path);
        ASSERT_EQ(run.exit_status, 0) << name;
        const test::Bytes fits = test::read_file(dir / "image.fit");
        const test::Bytes net = test::read_file(dir / "image.net");

        auto pnm = test::run_program(fitstopnm, {"fitstopnm", "image.fit"}, dir.path);
        ASSERT_EQ(pnm.exit_status, 0) << name << ": " << pnm.err;

        // "P5\n<width> <height>\n<maxval>\n" then the samples.
        std::string head(pnm.out.begin(), pnm.out.begin() + std::min<std::size_t>(pnm.out.size(), 40));
        std::istringstream header(head);
        std::string magic;
        long width = 0, height = 0, maxval = 0;
        header >> magic >> width >> height >> maxval;
        ASSERT_EQ(magic, "P5") << name;
        EXPECT_EQ(width, card_value(fits, "NAXIS1", -1)) << name;
        EXPECT_EQ(height, card_value(fits, "NAXIS2", -1)) << name;
        const std::size_t data_start = static_cast<std::size_t>(header.tellg()) + 1;
        const std::size_t n = static_cast<std::size_t>(width * height);
        const std::size_t sample_bytes = maxval < 256 ? 1 : 2;
        ASSERT_EQ(pnm.out.size(), data_start + n * sample_bytes) << name;

        // Physical values from the stored ones, then what fitstopnm makes of them: value minus
        // DATAMIN, with maxval DATAMAX - DATAMIN when those cards hold the true extremes.
        const long bzero = card_value(fits, "BZERO", 0);
        std::vector<long> expected(n), read(n);
        for (std::size_t i = 0; i < n; ++i)
            expected[i] = static_cast<std::int16_t>((net[2 * i] << 8) | net[2 * i + 1]) + bzero;
        const auto [low, high] = std::minmax_element(expected.begin(), expected.end());
        const long lowest = *low, highest = *high;
        // The minimal header of a headerless stream carries no extremes; fitstopnm finds them.
        EXPECT_EQ(card_value(fits, "DATAMIN", lowest), lowest) << name;
        EXPECT_EQ(card_value(fits, "DATAMAX", highest), highest) << name;
        ASSERT_EQ(maxval, highest - lowest) << name;
        for (auto& v : expected) v -= lowest;
        for (std::size_t i = 0; i < n; ++i)
            read[i] = sample_bytes == 1 ? pnm.out[data_start + i]
                                        : (pnm.out[data_start + 2 * i] << 8) | pnm.out[data_start + 2 * i + 1];
        // fitstopnm may put the rows bottom up: compare the values row by row in either order.
        std::vector<long> flipped(n);
        for (long r = 0; r < height; ++r)
            std::copy_n(read.begin() + (height - 1 - r) * width, width, flipped.begin() + r * width);
        EXPECT_TRUE(read == expected || flipped == expected) << name;
    }
}

}  // namespace
}  // namespace kovrant
