// The quick-look PNG: cut levels, stretches and thumbnail geometry in-process; the real
// kovrant executable end to end, its pictures read back with netpbm's pngtopnm and checked
// with pngcheck against gray levels computed here from the pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kovrant/kovrant.h"
#include "kovrant/kovrant.hpp"
#include "pixels/png.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// For n values the low cut has rank ceil(n / 200) and the high cut rank n - floor(n / 200),
// counted from 1. With 201 values these are ranks 2 and 200; below 200 values they are simply the
// smallest and the largest.
TEST(png_cut_levels, are_nearest_rank_percentiles_of_the_stored_16_bit_values) {
    // Gives n consecutive integers, already in order, so the value at rank r is first + r - 1 and
    // the expected cuts can be read off the ranks.
    auto iota = [](std::int32_t first, std::size_t n) {
        std::vector<std::int32_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::int32_t>(i);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::int32_t> values;
        bool invert;
        // Under inversion both cuts belong to the negated values. Negating -32768 gives 32768,
        // which 16 bits can't hold, so the cuts need the wider type.
        std::int32_t low, high;
    } cases[] = {
        {"one value", {7}, false, 7, 7},
        {"four values: ranks 1 and 4", {4, 1, 3, 2}, false, 1, 4},
        {"199 values: ranks 1 and 199", iota(0, 199), false, 0, 198},
        {"200 values: ranks 1 and 199", iota(0, 200), false, 0, 198},
        {"201 values: ranks 2 and 200", iota(0, 201), false, 1, 199},
        {"1000 values: ranks 5 and 995", iota(-500, 1000), false, -496, 494},
        {"elements wrap to 16 bits", {32768, 65535, 65536, 98303}, false, -32768, 32767},
        {"inverted: negated values", {-32768, 0, 5}, true, -5, 32768},
        {"one value everywhere", std::vector<std::int32_t>(1000, -3), false, -3, -3},
    };
    for (const auto& c : cases) {
        const CutLevels cuts = cut_levels(c.values, c.invert);
        EXPECT_EQ(cuts.low, c.low) << c.what;
        EXPECT_EQ(cuts.high, c.high) << c.what;
    }
}

TEST(png_stretch, maps_the_cuts_to_black_and_white_and_clamps_outside) {
    struct Case {
        Stretch stretch;
        double t, expected;
    } cases[] = {
        {Stretch::linear, 0.25, 0.25},
        {Stretch::log, 0.001, std::log(2.0) / std::log(1001.0)},
        {Stretch::asinh, 0.1, std::asinh(1.0) / std::asinh(10.0)},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(stretch_value(c.stretch, c.t), c.expected) << stretch_name(c.stretch);
        EXPECT_EQ(stretch_value(c.stretch, 0.0), 0.0);
        EXPECT_DOUBLE_EQ(stretch_value(c.stretch, 1.0), 1.0);
        // Clamping must come before the curve: for log, t = -2 would ask for the logarithm of
        // -1999.
        EXPECT_EQ(stretch_value(c.stretch, -2.0), 0.0);
        EXPECT_DOUBLE_EQ(stretch_value(c.stretch, 7.0), 1.0);
        // Name and value must convert both ways, since the command line and the messages use the
        // names.
        EXPECT_EQ(stretch_from_name(stretch_name(c.stretch)), c.stretch);
    }
    // Matching is case-sensitive, and an empty name is no request for a default.
    EXPECT_FALSE(stretch_from_name("Linear").has_value());
    EXPECT_FALSE(stretch_from_name("").has_value());

    // With cuts 10 and 20 a value v lies at t = (v - 10) / 10, so 19.99 gives 255 * 0.999 =
    // 254.745, which rounds to 255.
    const CutLevels cuts{10, 20};
    EXPECT_EQ(gray_level(Stretch::linear, cuts, 10.0), 0);
    EXPECT_EQ(gray_level(Stretch::linear, cuts, 15.0), 128);  // 127.5 rounds up
    EXPECT_EQ(gray_level(Stretch::linear, cuts, 19.99), 255);
    EXPECT_EQ(gray_level(Stretch::linear, cuts, 20.0), 255);
    // Equal cuts: black up to them, white above.
    EXPECT_EQ(gray_level(Stretch::asinh, {5, 5}, 5.0), 0);
    // With no distance between the cuts there is no fraction to compute, so any excess over them,
    // here 0.25, must give white without a division.
    EXPECT_EQ(gray_level(Stretch::asinh, {5, 5}, 5.25), 255);
}

// The block side is ceil(ncols / max_width), or 1 when the limit is 0 or not exceeded, and both
// picture sides are rounded up. For 37 x 150 at most 7 wide, the block is 22 and the picture 7 x
// 2. The result can be well below the limit: 149 gives blocks of 2 and a width of 75. In the last
// case ncols + max_width - 1 is 2147483648, just beyond 32 bits signed.
TEST(png_geometry, square_blocks_of_ceil_ncols_over_width) {
    struct Case {
        std::int32_t nrows, ncols, max_width;
        PngGeometry expected;
    } cases[] = {
        {37, 150, 0, {1, 150, 37}},  {37, 150, 150, {1, 150, 37}}, {37, 150, 1000, {1, 150, 37}},
        {37, 150, 149, {2, 75, 19}}, {37, 150, 7, {22, 7, 2}},     {37, 150, 1, {150, 1, 1}},
        {1, 1, 1, {1, 1, 1}},        {300, 10, 3, {4, 3, 75}},     {1, 2147483647, 2, {1073741824, 2, 1}},
    };
    for (const auto& c : cases) {
        const PngGeometry g = png_geometry(c.nrows, c.ncols, c.max_width);
        EXPECT_EQ(g.block, c.expected.block) << c.nrows << "x" << c.ncols << " -W " << c.max_width;
        EXPECT_EQ(g.width, c.expected.width) << c.nrows << "x" << c.ncols << " -W " << c.max_width;
        EXPECT_EQ(g.height, c.expected.height) << c.nrows << "x" << c.ncols << " -W " << c.max_width;
    }
}

TEST(png_writer, a_failed_write_is_the_put_data_report) {
    // On Linux, writing to /dev/full fails with "No space left on device", which gives a
    // repeatable write error.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without a buffer the failure shows at the write itself. With one, it could stay hidden until
    // the stream is flushed, after write_png has returned.
    std::setvbuf(full, nullptr, _IONBF, 0);
    OutputStream out = file_output(full);
    const std::vector<std::int32_t> pixels(64 * 64, 9);
    EXPECT_EQ(test::error_of([&] { write_png(out, pixels.data(), 64, 64, {}); }), "put_data: No space left on device\n");
    std::fclose(full);
}

TEST(png_writer, takes_little_memory_besides_the_image) {
    // 4000 x 4000 values (64 MB); a copy of the array, or the whole picture held before it
    // is written (16 MB), would show.
    const std::int32_t side = 4000;
    std::vector<std::int32_t> pixels(static_cast<std::size_t>(side) * side);
    // A fixed seed gives the same pixels in each run. The range reaches beyond 32767, so some
    // values also wrap to 16 bits.
    test::SplitMix rng{5};
    for (auto& v : pixels) v = rng.in(-200, 40000);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    ASSERT_NE(sink, nullptr);
    OutputStream out = file_output(sink);
    // Covers the full-size picture and a reduced one. A limit of 333 gives blocks of 13 and a
    // picture 308 wide.
    for (const std::int32_t width : {0, 333}) {
        const std::size_t growth = test::memory_growth([&] {
            PngSettings settings;
            settings.max_width = width;
            write_png(out, pixels.data(), side, side, settings);
        });
        if (test::memory_is_measured) {
            // 6 MB leaves room for working buffers but lies far below the 16 MB picture and the 64
            // MB array, so holding either would fail.
            EXPECT_LT(growth, std::size_t{6} << 20) << "-W " << width;
        }
    }
    std::fclose(sink);
}

// ---- the real executable ----

// A 16-bit FITS image of nrows x ncols values (row-major, first row first).
Bytes fits_image(std::int32_t nrows, std::int32_t ncols, const std::vector<std::int32_t>& values,
                 const std::vector<std::string>& extra_cards = {}) {
    std::string header;
    // Builds one 80-byte card: the keyword padded or cut to 8 characters, "= ", then the value
    // right-aligned to end in column 30, as the fixed FITS format wants. The formatted text is 30
    // characters for the values used here, and blanks fill the rest.
    auto card = [&](const std::string& key, const std::string& value) {
        char text[81];
        std::snprintf(text, sizeof text, "%-8.8s= %20s", key.c_str(), value.c_str());
        std::string c = text;
        c.resize(80, ' ');
        header += c;
    };
    // FITS prescribes the order of these first cards, so the extra ones can only follow NAXIS2.
    card("SIMPLE", "T");
    card("BITPIX", "16");
    card("NAXIS", "2");
    card("NAXIS1", std::to_string(ncols));
    card("NAXIS2", std::to_string(nrows));
    // The extra cards are a flat list of keyword and value in turn. The bound i + 1 drops a
    // keyword left without a value.
    for (std::size_t i = 0; i + 1 < extra_cards.size(); i += 2) card(extra_cards[i], extra_cards[i + 1]);
    header += std::string("END").append(77, ' ');
    // Rounds up to whole 2880-byte blocks of 36 cards. Six cards are 480 bytes and become 2880; a
    // header that already fills its blocks doesn't grow.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    Bytes bytes(header.begin(), header.end());
    for (const std::int32_t v : values) {
        // FITS stores the high byte first. Converting to unsigned before the shift keeps the two's
        // complement bits: -2000 becomes F8 30.
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    // The data are padded to a whole block as well, with zeros instead of blanks. Rounding the
    // total size is enough because the header already ends on a block boundary.
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, 0);
    return bytes;
}

struct Picture {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> gray;  // top row first
    // Compares both sides and the gray levels, which lets EXPECT_EQ judge a whole picture at once.
    bool operator==(const Picture&) const = default;
};

// GoogleTest uses this to print a mismatch, so a failure shows the two sizes and not thousands of
// gray levels.
std::ostream& operator<<(std::ostream& os, const Picture& p) { return os << p.width << "x" << p.height; }

// The picture this system promises for the stored values, computed the plain way: sorted
// values for the percentiles, each block summed where it stands.
Picture expected_picture(const std::vector<std::int32_t>& stored, std::int32_t nrows, std::int32_t ncols,
                         const std::string& stretch, std::int32_t max_width, bool invert = false) {
    // Works on a copy because the caller reuses the stored values. Negation happens in 32 bits,
    // where -32768 has a counterpart.
    std::vector<std::int32_t> values = stored;
    if (invert)
        for (auto& v : values) v = -v;
    std::vector<std::int32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // The rank ceil(n / 200) less 1 is the index. For the 5550 values of a 37 x 150 image this is
    // index 27, and the high cut below is at 5550 - 27 - 1 = 5522. The image must hold at least
    // one value.
    const double low = sorted[(n + 199) / 200 - 1];
    const double high = sorted[n - n / 200 - 1];
    // The same block rule as in the geometry test, written out again so that the expectation
    // doesn't depend on png_geometry.
    const std::int32_t b = max_width > 0 && ncols > max_width ? (ncols + max_width - 1) / max_width : 1;
    Picture p;
    p.width = (ncols + b - 1) / b;
    p.height = (nrows + b - 1) / b;
    for (std::int32_t r = 0; r < p.height; ++r) {
        // Blocks are counted from the first stored row, so an incomplete one ends up at the top of
        // the picture. With 37 rows and blocks of 22, the bottom line averages rows 0 to 21 and
        // the top line rows 22 to 36.
        const std::int32_t block_row = p.height - 1 - r;  // the first rows at the bottom
        for (std::int32_t c = 0; c < p.width; ++c) {
            long long sum = 0, count = 0;
            // The bounds stop at the image edge, so a block there sums and counts only the pixels
            // that exist and its mean isn't pulled towards 0.
            for (std::int32_t i = block_row * b; i < std::min(nrows, (block_row + 1) * b); ++i)
                for (std::int32_t j = c * b; j < std::min(ncols, (c + 1) * b); ++j, ++count)
                    sum += values[static_cast<std::size_t>(i) * ncols + j];
            const double x = static_cast<double>(sum) / static_cast<double>(count);
            std::uint8_t g;
            // Testing against low first makes equal cuts harmless: each mean is then at or below
            // low, or above high, and the division further down isn't reached.
            if (x <= low) {
                g = 0;
            } else if (x >= high) {
                g = 255;
            } else {
                const double t = (x - low) / (high - low);
                const double s = stretch == "linear" ? t
                                 : stretch == "log"  ? std::log(1 + 1000 * t) / std::log(1001.0)
                                                     : std::asinh(10 * t) / std::asinh(10.0);
                // Adding 0.5 before the floor rounds halves up, so 127.5 becomes 128.
                g = static_cast<std::uint8_t>(std::floor(255 * s + 0.5));
            }
            p.gray.push_back(g);
        }
    }
    return p;
}

const char* const pngtopnm = "/usr/bin/pngtopnm";
const char* const pngcheck = "/usr/bin/pngcheck";

// A PNG read back by netpbm (8-bit gray comes out as a binary PGM), checked by pngcheck.
Picture read_png(const fs::path& file) {
    // Failures here are recorded without aborting, since the function returns a value and
    // GoogleTest's ASSERT macros need a void one. After a failed conversion the gray levels stay
    // empty, so a comparison with a real picture fails as well.
    Picture p;
    if (!fs::exists(pngtopnm) || !fs::exists(pngcheck)) {
        ADD_FAILURE() << "needs netpbm's pngtopnm and pngcheck (scripts/test installs them)";
        return p;
    }
    // pngcheck judges the structure of the file itself, apart from whether the converter can read
    // its pixels.
    const auto check = test::run_program(pngcheck, {"pngcheck", "-q", file.string()}, file.parent_path());
    EXPECT_EQ(check.exit_status, 0) << file << ": " << std::string(check.out.begin(), check.out.end());
    const auto r = test::run_program(pngtopnm, {"pngtopnm", file.string()}, file.parent_path());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string text(r.out.begin(), r.out.end());
    int maxval = 0, consumed = 0;
    // %n isn't counted in the result of sscanf, so three numbers are a full match. It stores the
    // header length up to the end of maxval, and a maxval of 255 means one byte for each sample.
    if (std::sscanf(text.c_str(), "P5 %d %d %d%n", &p.width, &p.height, &maxval, &consumed) != 3 || maxval != 255) {
        ADD_FAILURE() << file << " is not read back as 8-bit gray";
        return p;
    }
    // Exactly one white-space byte separates maxval from the samples. The header "P5 150 37 255"
    // has 13 characters, so the samples start at offset 14. Skipping more white space could
    // swallow dark pixels whose values look like blanks.
    p.gray.assign(r.out.begin() + consumed + 1, r.out.end());
    EXPECT_EQ(p.gray.size(), static_cast<std::size_t>(p.width) * p.height);
    return p;
}

// GoogleTest builds a new fixture for each test, so each has its own scratch folder and files can
// be named plainly, relative to it.
struct PngCommand : ::testing::Test {
    // The arguments are taken by value because the program name is put in front of them. The input
    // bytes go to the program's standard input, for the tests that name no file.
    test::RunResult kovrant(std::vector<std::string> args, const Bytes& input = {}) {
        args.insert(args.begin(), "kovrant");
        return test::run_program(test::kovrant_exe(), args, dir.path, input);
    }
    // Both the FITS file and the stream are left in the scratch folder, and a second call replaces
    // in.fits. A failed ASSERT leaves only this function, so the calling test carries on.
    void compress(const Bytes& fits, const std::string& name) {
        test::write_file(dir / "in.fits", fits);
        const auto r = test::run_program(KOVRANT_COMPRESS_EXE, {"kovrant-compress", "-n", name, "in.fits"}, dir.path);
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    std::string log() const { return fs::exists(dir / "log") ? test::read_text(dir / "log") : ""; }
    test::TempDir dir;
};

// 37 x 150, rising along the rows and the columns, negative values included: every
// stretch, thumbnail widths down to one pixel, the orientation.
TEST_F(PngCommand, gradient_image_matches_every_gray_level) {
    const std::int32_t nrows = 37, ncols = 150;
    std::vector<std::int32_t> values;
    // The values run from -2000 at the first pixel to 40 * 149 + 3 * 36 - 2000 = 4068 at the last,
    // so they fit in 16 bits. The two slopes differ, so swapping or mirroring the axes changes the
    // picture.
    for (std::int32_t i = 0; i < nrows; ++i)
        for (std::int32_t j = 0; j < ncols; ++j) values.push_back(40 * j + 3 * i - 2000);
    compress(fits_image(nrows, ncols, values), "grad.H");

    struct Case {
        std::string stretch;
        std::int32_t width;  // 0: no -W
    } cases[] = {{"asinh", 0}, {"linear", 0}, {"log", 0},     {"linear", 1},
                 {"asinh", 7}, {"log", 149},  {"linear", 150}, {"asinh", 1000}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-o", "png", "-S", c.stretch};
        // Width 0 stands for leaving -W out, since the command refuses "-W 0".
        if (c.width > 0) args.insert(args.end(), {"-W", std::to_string(c.width)});
        args.push_back("grad.H");
        const auto r = kovrant(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // The picture's name is derived from grad.H, so each case overwrites the one before. It is
        // read back before the next run.
        EXPECT_EQ(read_png(dir / "grad.png"), expected_picture(values, nrows, ncols, c.stretch, c.width))
            << "-S " << c.stretch << " -W " << c.width;
    }

    // asinh is the default; the bottom-left corner is the first pixel, the darkest.
    ASSERT_EQ(kovrant({"-o", "png", "-n", "default.png", "grad.H"}).exit_status, 0);
    const Picture p = read_png(dir / "default.png");
    EXPECT_EQ(p, expected_picture(values, nrows, ncols, "asinh", 0));
    ASSERT_EQ(p.gray.size(), 37u * 150u);
    // The last picture line holds the first stored row, so this is the pixel worth -2000. The top
    // right corner checked next is the largest, 4068.
    EXPECT_EQ(p.gray[36 * 150], 0);
    EXPECT_EQ(p.gray[149], 255);
    // Top left is stored as -1892 and bottom right as 3960. Their order would turn round if the
    // picture were turned by 180 degrees.
    EXPECT_LT(p.gray[0], p.gray[36 * 150 + 149]);
}

TEST_F(PngCommand, negative_bscale_shows_larger_stored_values_darker) {
    const std::int32_t nrows = 20, ncols = 31;
    std::vector<std::int32_t> values;
    // 37 and 1001 share no factor, so the 620 values are all different. They are scattered over
    // -500 to 500, which keeps neighbouring blocks from looking alike.
    for (std::int32_t i = 0; i < nrows * ncols; ++i) values.push_back((i * 37) % 1001 - 500);
    compress(fits_image(nrows, ncols, values, {"BZERO", "100.0", "BSCALE", "-2.5"}), "neg.H");
    ASSERT_EQ(kovrant({"-o", "png", "-S", "linear", "-W", "10", "neg.H"}).exit_status, 0);
    // With a negative BSCALE the physical value falls as the stored one rises, so the expectation
    // is built from negated values. Only the sign matters: neither 100.0 nor 2.5 enters the
    // expected picture.
    EXPECT_EQ(read_png(dir / "neg.png"), expected_picture(values, nrows, ncols, "linear", 10, true));

    // The counterpart: a BZERO with a positive BSCALE shifts the values without changing their
    // order, so the picture is that of the stored values.
    compress(fits_image(nrows, ncols, values, {"BZERO", "32768", "BSCALE", "1"}), "pos.H");
    ASSERT_EQ(kovrant({"-o", "png", "-S", "linear", "-W", "10", "pos.H"}).exit_status, 0);
    EXPECT_EQ(read_png(dir / "pos.png"), expected_picture(values, nrows, ncols, "linear", 10, false));
}

// Headerless, plain FITS header and compact header samples, lossless and lossy: the
// picture of the values that -o net writes, to a file and through a pipe alike.
TEST_F(PngCommand, every_kind_of_sample_gives_the_picture_of_its_pixels) {
    struct Case {
        const char* sample;
        std::int32_t nrows, ncols;  // the names give NAXIS1 x NAXIS2: ncols x nrows
    } cases[] = {{"hst_stis_raw_62x44.s1.none.H", 44, 62},
                 {"kpno_m51_256x256.s25.plain.H", 256, 256},
                 {"hst_stis_128x128.s1.compact.H", 128, 128},
                 {"tiny_1x1.s1.none.H", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        const Bytes stream = test::read_file(test::data_dir() / "samples" / c.sample);
        test::write_file(dir / "img.H", stream);
        const auto net = kovrant({"-o", "net"}, stream);
        ASSERT_EQ(net.exit_status, 0) << net.err;
        std::vector<std::int32_t> stored;
        // The net output is two bytes a pixel, high byte first. The cast to a signed 16-bit type
        // restores negative values.
        for (std::size_t k = 0; k + 1 < net.out.size(); k += 2)
            stored.push_back(static_cast<std::int16_t>(net.out[k] << 8 | net.out[k + 1]));
        ASSERT_EQ(stored.size(), static_cast<std::size_t>(c.nrows) * c.ncols);
        // Width 25 shrinks the 62 columns in blocks of 3 to 21, while the 1 x 1 sample checks that
        // a small image isn't enlarged.
        for (const std::int32_t width : {0, 25}) {
            std::vector<std::string> args = {"-o", "png"};
            if (width > 0) args.insert(args.end(), {"-W", std::to_string(width)});
            // The file name is added to a copy, so args can be used again below for the run that
            // reads standard input.
            const auto r = kovrant([&] { auto a = args; a.push_back("img.H"); return a; }());
            ASSERT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(read_png(dir / "img.png"), expected_picture(stored, c.nrows, c.ncols, "asinh", width))
                << "-W " << width;
            const auto piped = kovrant(args, stream);
            ASSERT_EQ(piped.exit_status, 0) << piped.err;
            // Compares the bytes of the two files, not just their pixels, so the encoding can't
            // depend on where the output goes.
            EXPECT_EQ(piped.out, test::read_file(dir / "img.png")) << "-W " << width;
        }
        // Asking for a picture must not leave a FITS file beside it.
        EXPECT_FALSE(fs::exists(dir / "img.fit"));
    }
}

TEST_F(PngCommand, bad_stretch_and_width_values_are_option_errors) {
    test::write_file(dir / "img.H", test::read_file(test::data_dir() / "samples" / "tiny_2x2.s1.none.H"));
    const std::string usage = "Usage: kovrant [-v] [-s] [-o raw|net|fits|hhh]\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-o", "png", "-W", "0"}, "Illegal width 0 (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-W", "-3"}, "Illegal width -3 (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-W", "wide"}, "Illegal width wide (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-W", "12px"}, "Illegal width 12px (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-W", " 12"}, "Illegal width  12 (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-W", "2147483648"}, "Illegal width 2147483648 (a whole number of pixels, at least 1)\n"},
        {{"-o", "png", "-S", "sqrt"}, "Illegal stretch sqrt (linear, log or asinh)\n"},
        {{"-o", "png", "-S", "ASINH"}, "Illegal stretch ASINH (linear, log or asinh)\n"},
        {{"-W", "40"}, "-S and -W apply only to -o png\n"},
        {{"-S", "log", "-o", "fits"}, "-S and -W apply only to -o png\n"},
    };
    // Numbers must be made of digits alone: "12px" and " 12" are refused although they contain 12,
    // and 2147483648 is one more than a signed 32-bit width can hold. The last two cases show that
    // valid values are still errors without -o png, whichever option comes first.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-d", "log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("img.H");
        // Each case needs an empty log, or the text of the previous one would stand in front of
        // its message.
        fs::remove(dir / "log");
        const auto r = kovrant(args);
        EXPECT_EQ(r.exit_status, 255) << c.message;
        EXPECT_EQ(r.err, "kovrant: " + c.message + "Try 'kovrant --help'.\n");
        // The log holds the bare message and the usage line, while standard error has the program
        // name in front and a hint behind. Text from "KOVRANT started" on is cut off; if that mark
        // is absent, substr keeps the whole log.
        EXPECT_EQ(log().substr(0, log().find("KOVRANT started")), c.message + usage);
        // A rejected option must stop the run before it creates an output under either name.
        EXPECT_FALSE(fs::exists(dir / "img.png")) << c.message;
        EXPECT_FALSE(fs::exists(dir / "img.fit")) << c.message;
    }
    fs::remove(dir / "log");
    // With -W as the last word the error comes from the option scanner, whose message already
    // begins with the program name.
    EXPECT_EQ(kovrant({"-d", "log", "-o", "png", "-W"}).exit_status, 255);
    EXPECT_EQ(log().substr(0, log().find("KOVRANT started")), "kovrant: argument missing for -W\n" + usage);
}

TEST_F(PngCommand, a_picture_that_cannot_be_written_keeps_the_input) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::write_file(dir / "img.H", test::read_file(test::data_dir() / "samples" / "stars_33x47.s1.plain.H"));
    // -u asks for the input to be removed, so this run shows that the removal depends on the
    // output having been written in full.
    const auto r = kovrant({"-o", "png", "-u", "-n", "/dev/full", "img.H"});
    EXPECT_EQ(r.exit_status, 255);
    // "put_data" or, when the whole picture fitted in the stream's buffer, "output".
    EXPECT_EQ(r.err.rfind("kovrant: img.H: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "img.H"));
    // The same request with a writable output removes the input, which shows that -u was in force
    // in the failed run too.
    EXPECT_EQ(kovrant({"-o", "png", "-u", "img.H"}).exit_status, 0);
    EXPECT_FALSE(fs::exists(dir / "img.H"));
    EXPECT_FALSE(read_png(dir / "img.png").gray.empty());
}

// Sink for the C decoder. The user pointer must be the address of a Bytes that outlives the
// writing, and successive chunks are appended in the order they arrive. Returning size reports the
// whole chunk as taken.
std::size_t append_to(void* user, const void* data, std::size_t size) {
    auto* bytes = static_cast<Bytes*>(user);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return size;
}

// The public decoder writes the picture the command writes, with the same settings.
TEST_F(PngCommand, the_c_decoder_writes_the_picture_of_the_command) {
    struct Case {
        const char* sample;
        kovrant_stretch stretch;
        const char* stretch_option;
        std::uint32_t width;  // 0: full size
    } cases[] = {{"kpno_m51_256x256.s1.compact.H", KOVRANT_STRETCH_ASINH, "asinh", 0},
                 {"stars_33x47.s6.none.H", KOVRANT_STRETCH_LOG, "log", 10},
                 {"gmosn_ngc1068_132x288.s2.plain.H", KOVRANT_STRETCH_LINEAR, "linear", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        const Bytes file = test::read_file(test::data_dir() / "samples" / c.sample);
        std::vector<std::string> args = {"-o", "png", "-S", c.stretch_option};
        if (c.width > 0) args.insert(args.end(), {"-W", std::to_string(c.width)});
        // No file is named, so the stream goes in through standard input and the picture comes
        // back on standard output, ready to compare with the sink's bytes.
        const auto command = kovrant(args, file);
        ASSERT_EQ(command.exit_status, 0) << command.err;

        Bytes written;
        kovrant_decoder* d = kovrant_decoder_create();
        ASSERT_NE(d, nullptr);
        // The checks from here to the destroy call are EXPECTs, which don't leave the test, so a
        // failed one still lets the decoder be destroyed. The source bytes and the sink's buffer
        // are declared before the decoder and outlive it.
        EXPECT_EQ(kovrant_decoder_set_source_memory(d, file.data(), file.size()), KOVRANT_OK);
        EXPECT_EQ(kovrant_decoder_set_sink_callback(d, append_to, &written), KOVRANT_OK);
        EXPECT_EQ(kovrant_decoder_set_output_format(d, KOVRANT_FORMAT_PNG), KOVRANT_OK);
        EXPECT_EQ(kovrant_decoder_set_png_stretch(d, c.stretch), KOVRANT_OK);
        EXPECT_EQ(kovrant_decoder_set_png_max_width(d, c.width), KOVRANT_OK);
        // A stretch outside the enumeration, as a C caller may pass it, is refused and
        // changes nothing.
        EXPECT_EQ(kovrant_decoder_set_png_stretch(d, static_cast<kovrant_stretch>(7)), KOVRANT_ERROR_ARGUMENT);
        kovrant_header h{};
        EXPECT_EQ(kovrant_decoder_read_header(d, &h), KOVRANT_OK);
        // The header reports the output format that was set.
        EXPECT_EQ(h.format, KOVRANT_FORMAT_PNG);
        // A picture's size is known only once it is written: the question is refused, and
        // the decoder goes on.
        std::uint64_t size = 0;
        EXPECT_EQ(kovrant_decoder_output_size(d, KOVRANT_FORMAT_DEFAULT, &size), KOVRANT_ERROR_UNSUPPORTED);
        EXPECT_EQ(kovrant_decoder_write(d), KOVRANT_OK);
        kovrant_decoder_destroy(d);
        // Equal bytes show that the library and the command share settings and encoding, not just
        // gray levels.
        EXPECT_EQ(written, command.out);
    }

    // The C++ decoder: a stretch outside the enumeration is refused with an argument error.
    Decoder decoder;
    try {
        decoder.set_png_stretch(static_cast<kovrant_stretch>(7));
        // Reached only when the setter returns without throwing, which would otherwise pass
        // unnoticed.
        ADD_FAILURE() << "a bad stretch was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::argument);
    }
}

}  // namespace
}  // namespace kovrant
