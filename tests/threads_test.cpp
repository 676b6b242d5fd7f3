// Decompression on any number of threads gives the bytes and the failures of one thread:
// odd sizes, lossless and lossy, smoothing, every output format, corrupt and truncated
// streams, huge declared images, and the real executable's -T.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "api/decompression.hpp"
#include "base/pixel_buffer.hpp"
#include "base/thread_pool.hpp"
#include "kovrant/compress.hpp"
#include "kovrant/decompress.hpp"
#include "kovrant/kovrant.h"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

using test::Bytes;

constexpr int thread_counts[] = {2, 3, 7, 0};

// A sky with a gradient, a few stars and noise, in the 16-bit range.
std::vector<std::int32_t> sky(std::int32_t nrows, std::int32_t ncols, std::uint64_t seed) {
    test::SplitMix rng{seed};
    std::vector<std::int32_t> v(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols));
    for (std::int32_t i = 0; i < nrows; ++i)
        for (std::int32_t j = 0; j < ncols; ++j)
            v[static_cast<std::size_t>(i) * ncols + j] = 1000 + 3 * i - 2 * j + rng.in(-40, 40);
    for (int s = 0; s < 20; ++s) v[static_cast<std::size_t>(rng.in(0, static_cast<std::int64_t>(v.size()) - 1))] = rng.in(-32768, 32767);
    return v;
}

std::vector<std::string> cards_for(std::int32_t nrows, std::int32_t ncols) {
    auto card = [](std::string text) {
        text.resize(80, ' ');
        return text;
    };
    char n1[81], n2[81];
    std::snprintf(n1, sizeof n1, "NAXIS1  = %20d", ncols);
    std::snprintf(n2, sizeof n2, "NAXIS2  = %20d", nrows);
    return {card("SIMPLE  =                    T"), card("BITPIX  =                   16"),
            card("NAXIS   =                    2"), card(n1), card(n2), card("END")};
}

// What a decompression writes, and the report of its failure ("" on success): the bytes
// written before a failure count too.
struct Outcome {
    Bytes written;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

Outcome decompress_from(InputStream in, const std::string& format, bool smooth, int threads) {
    Outcome o;
    OutputStream out = memory_output(o.written);
    Decompression d;
    d.output_format = format;
    d.smooth = smooth;
    d.threads = threads;
    try {
        decompress(in, out, d);
    } catch (const Error& e) {
        o.error = e.text();
    }
    return o;
}

Outcome decompress_with(const Bytes& file, const std::string& format, bool smooth, int threads) {
    return decompress_from(memory_input(file), format, smooth, threads);
}

TEST(threads, output_is_the_same_for_every_thread_count) {
    struct Size {
        std::int32_t nrows, ncols;
    };
    // Single rows and columns, odd sides, sides around the strip, band and vector widths,
    // and one image large enough for the automatic count to use every core.
    const Size sizes[] = {{1, 1},  {1, 61},   {61, 1},   {2, 3},    {3, 5},   {17, 33}, {33, 17},
                          {63, 65}, {64, 64}, {129, 127}, {255, 2}, {2, 255}, {97, 301}, {730, 720}};
    for (const Size& size : sizes) {
        const auto pixels = sky(size.nrows, size.ncols, static_cast<std::uint64_t>(size.nrows) * 7919 + size.ncols);
        for (const std::int32_t scale : {1, 16}) {
            CompressSettings settings;
            settings.scale = scale;
            const auto cards = cards_for(size.nrows, size.ncols);
            const Bytes with_header = compress_image(pixels, size.nrows, size.ncols, settings, cards);
            const Bytes bare = compress_image(pixels, size.nrows, size.ncols, settings);
            for (const char* format : {"fits", "raw", "net", "hhh"})
                for (const bool smooth : {false, true}) {
                    const Bytes& file = std::string(format) == "hhh" ? bare : with_header;
                    const Outcome one = decompress_with(file, format, smooth, 1);
                    ASSERT_EQ(one.error, "");
                    for (const int threads : thread_counts)
                        ASSERT_TRUE(decompress_with(file, format, smooth, threads) == one)
                            << size.nrows << " x " << size.ncols << " scale " << scale << " " << format
                            << (smooth ? " -s" : "") << " threads " << threads;
                }
        }
    }
}

// The library's other ways to the pixels, past the small-image size so that the threads
// are used: decompress_image, and the decoder's 16- and 32-bit copies and its written
// picture and FITS file, give on several threads what they give on one, lossless and lossy,
// with and without smoothing.
TEST(threads, the_library_gives_the_same_pixels_on_every_thread_count) {
    const std::int32_t nrows = 731, ncols = 719;
    for (const std::int32_t scale : {1, 16}) {
        CompressSettings settings;
        settings.scale = scale;
        const Bytes file = compress_image(sky(nrows, ncols, 5 + static_cast<std::uint64_t>(scale)), nrows, ncols,
                                          settings, cards_for(nrows, ncols));
        for (const bool smooth : {false, true}) {
            SCOPED_TRACE("scale " + std::to_string(scale) + (smooth ? " -s" : ""));
            struct Result {
                std::vector<std::int32_t> image, wide;
                std::vector<std::int16_t> narrow;
                Bytes png, fits;
                bool operator==(const Result&) const = default;
            };
            const auto run = [&](int threads) {
                Result r;
                const DecodedImage decoded = decompress_image({file.data(), file.size()}, smooth, 0, threads);
                r.image.assign(decoded.image.data(), decoded.image.data() + decoded.image.size());
                r.narrow.resize(static_cast<std::size_t>(nrows) * ncols);
                r.wide.resize(r.narrow.size());
                for (const kovrant_format format : {KOVRANT_FORMAT_RAW, KOVRANT_FORMAT_PNG, KOVRANT_FORMAT_FITS}) {
                    kovrant_decoder* dec = kovrant_decoder_create();
                    EXPECT_EQ(kovrant_decoder_set_source_memory(dec, file.data(), file.size()), KOVRANT_OK);
                    EXPECT_EQ(kovrant_decoder_set_threads(dec, static_cast<unsigned>(threads)), KOVRANT_OK);
                    EXPECT_EQ(kovrant_decoder_set_smoothing(dec, smooth ? 1 : 0), KOVRANT_OK);
                    EXPECT_EQ(kovrant_decoder_set_comment_time(dec, 0), KOVRANT_OK);
                    EXPECT_EQ(kovrant_decoder_set_output_format(dec, format), KOVRANT_OK);
                    if (format == KOVRANT_FORMAT_RAW) {
                        EXPECT_EQ(kovrant_decoder_decode_int16(dec, r.narrow.data(), ncols), KOVRANT_OK);
                        EXPECT_EQ(kovrant_decoder_decode_int32(dec, r.wide.data(), ncols), KOVRANT_OK);
                    } else {
                        Bytes& to = format == KOVRANT_FORMAT_PNG ? r.png : r.fits;
                        EXPECT_EQ(kovrant_decoder_set_sink_callback(
                                      dec,
                                      [](void* user, const void* data, size_t size) -> size_t {
                                          auto* bytes = static_cast<Bytes*>(user);
                                          bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                                                        static_cast<const std::uint8_t*>(data) + size);
                                          return size;
                                      },
                                      &to),
                                  KOVRANT_OK);
                        EXPECT_EQ(kovrant_decoder_write(dec), KOVRANT_OK);
                    }
                    kovrant_decoder_destroy(dec);
                }
                return r;
            };
            const Result one = run(1);
            EXPECT_EQ(one.image.size(), static_cast<std::size_t>(nrows) * ncols);
            EXPECT_FALSE(one.png.empty());
            for (std::size_t k = 0; k < one.image.size(); ++k) {
                ASSERT_EQ(one.wide[k], one.image[k]) << k;
                ASSERT_EQ(one.narrow[k], static_cast<std::int16_t>(one.image[k])) << k;
            }
            for (const int threads : thread_counts) EXPECT_TRUE(run(threads) == one) << "threads " << threads;
        }
    }
}

TEST(threads, corrupt_and_truncated_streams_fail_as_on_one_thread) {
    const std::int32_t nrows = 300, ncols = 257;
    const auto pixels = sky(nrows, ncols, 5);
    for (const std::int32_t scale : {1, 20}) {
        CompressSettings settings;
        settings.scale = scale;
        const Bytes file = compress_image(pixels, nrows, ncols, settings, cards_for(nrows, ncols));
        std::vector<Bytes> damaged;
        for (std::size_t k = 1; k <= 24; ++k) {
            const std::size_t at = file.size() * k / 25;
            damaged.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));  // cut short
            Bytes flipped = file;
            flipped[at] ^= static_cast<std::uint8_t>(0x5A + k);  // a corrupt byte, which may still decode
            damaged.push_back(flipped);
        }
        int failures = 0;
        for (const Bytes& bad : damaged) {
            const Outcome one = decompress_with(bad, "fits", false, 1);
            failures += !one.error.empty();
            for (const int threads : thread_counts)
                ASSERT_TRUE(decompress_with(bad, "fits", false, threads) == one)
                    << "size " << bad.size() << " threads " << threads << ": " << one.error;
        }
        EXPECT_GE(failures, 24);
    }
}

// A read function serving `file` in reads of at most `chunk` bytes, which fails with EIO
// once `fail_at` bytes are served.
struct Served {
    const Bytes* file;
    std::size_t chunk;
    std::size_t fail_at = SIZE_MAX;
    std::size_t at = 0;
};

std::ptrdiff_t serve(void* context, void* buffer, std::size_t capacity) {
    auto& s = *static_cast<Served*>(context);
    if (s.at >= s.fail_at) {
        errno = EIO;
        return -1;
    }
    const std::size_t n = std::min({capacity, s.chunk, s.file->size() - s.at, s.fail_at - s.at});
    std::memcpy(buffer, s.file->data() + s.at, n);
    s.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

Outcome decompress_from(InputStream in, int threads) { return decompress_from(std::move(in), "fits", false, threads); }

TEST(threads, files_and_read_functions_give_what_memory_gives_whole_cut_short_or_failing) {
    // Sign bytes well past one input block, so that several blocks of them are read straight
    // into place; the cuts and read errors fall in the planes and in the sign bytes.
    const std::int32_t nrows = 1100, ncols = 1000;
    const Bytes file = compress_image(sky(nrows, ncols, 23), nrows, ncols, CompressSettings{}, cards_for(nrows, ncols));
    ASSERT_GT(file.size(), std::size_t{400000});
    const std::size_t ends[] = {file.size(), file.size() - 1, file.size() - 30001, file.size() - 70000,
                                file.size() - 140000, file.size() / 2};
    for (const std::size_t end : ends) {
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
        const Outcome reference = decompress_with(cut, "fits", false, 1);
        ASSERT_EQ(reference.error.empty(), end == file.size());
        Served whole{&file, SIZE_MAX, end};  // the same bytes, then EIO in place of the end
        const Outcome failing = decompress_from(callback_input(serve, &whole), 1);
        EXPECT_EQ(failing.error.empty(), end == file.size()) << end;
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(cut.data(), 1, cut.size(), f), cut.size());
        for (const int threads : {1, 2, 3, 7, 0}) {
            std::rewind(f);
            EXPECT_TRUE(decompress_from(file_input(f), threads) == reference) << "FILE* " << end << " threads " << threads;
            for (const std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
                if (chunk == 1 && threads != 3) continue;  // slow: one call per byte
                Served served{&cut, chunk};
                EXPECT_TRUE(decompress_from(callback_input(serve, &served), threads) == reference)
                    << "reads of " << chunk << ", " << end << " bytes, threads " << threads;
                Served error{&file, chunk, end};
                EXPECT_TRUE(decompress_from(callback_input(serve, &error), threads) == failing)
                    << "EIO after " << end << " bytes, reads of " << chunk << ", threads " << threads;
            }
        }
        std::fclose(f);
    }
}

TEST(threads, a_huge_declared_image_with_a_short_body_touches_no_memory) {
    struct Case {
        const char* stream;
        const char* error;
    } cases[] = {
        // 20000 x 20000 pixels (1.6 GB); the body ends at once.
        {"DD99 00004E20 00004E20 00000001 00000000 0A0A0A", "input_nbits: unexpected end-of-file\n"},
        // 40 000 000 x 2 pixels (320 MB): the first quadrant, one column wide, codes an all-zero
        // plane, then the body ends. No cell is written, so no page of the array is touched.
        {"DD99 02625A00 00000002 00000001 00000000 010101 FFBF", "input_nbits: unexpected end-of-file\n"},
    };
    for (const Case& c : cases)
        for (const int threads : {1, 2, 3, 7, 0}) {
            const Bytes file = test::hex(c.stream);
            DecompressOptions options;
            options.threads = threads;
            const std::size_t growth = test::memory_growth([&] {
                EXPECT_EQ(test::error_of([&] { (void)decompress_to_bytes(file, options); }), c.error) << threads;
            });
            if (test::memory_is_measured) {
                EXPECT_LT(growth, std::size_t{16} << 20) << c.stream << " threads " << threads;
            }
        }
}

TEST(threads, a_few_values_scattered_over_a_large_image_touch_few_pages) {
    // 3000 x 3000 pixels (36 MB) with 24 nonzero pixels; the stream is cut in its sign bits,
    // so decoding stops right after the planes were merged. Huge pages for every region
    // written would take the whole array; the scattered values must cost small pages only.
    const std::int32_t side = 3000;
    Bytes file;
    {
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(side) * side, 0);
        test::SplitMix rng{17};
        for (int k = 0; k < 24; ++k) pixels[static_cast<std::size_t>(rng.in(0, std::int64_t{side} * side - 1))] = rng.in(1, 30000);
        file = compress_image(pixels, side, side);
    }
    file.resize(file.size() - 8);
    for (const int threads : {1, 2, 7, 0}) {
        DecompressOptions options;
        options.threads = threads;
        const std::size_t growth = test::memory_growth([&] {
            EXPECT_EQ(test::error_of([&] { (void)decompress_to_bytes(file, options); }), "input_bit: unexpected end-of-file\n");
        });
        if (test::memory_is_measured) {
            EXPECT_LT(growth, std::size_t{8} << 20) << "threads " << threads;
        }
    }
}

TEST(threads, sparse_planes_over_several_huge_regions_decode_as_on_other_counts) {
    // 1600 x 1600 pixels (10 MB of array, four 2 MiB regions or more). On one thread the
    // bits of the first, sparse planes wait in lists until a region gets huge pages: with
    // stars alone no region ever does and every list is written after the last plane; with
    // a noisy band too, the regions it fills get huge pages and their lists are written then.
    const std::int32_t side = 1600;
    for (const bool band : {false, true}) {
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(side) * side, 0);
        test::SplitMix rng{29};
        for (std::int32_t i = 500; band && i < 700; ++i)
            for (std::int32_t j = 0; j < side; ++j) pixels[static_cast<std::size_t>(i) * side + j] = rng.in(-300, 300);
        for (int k = 0; k < 400; ++k) pixels[static_cast<std::size_t>(rng.in(0, std::int64_t{side} * side - 1))] = rng.in(-32768, 32767);
        const Bytes file = compress_image(pixels, side, side, CompressSettings{}, cards_for(side, side));
        const Outcome one = decompress_with(file, "raw", false, 1);
        ASSERT_EQ(one.error, "");
        ASSERT_EQ(one.written.size(), pixels.size() * 2);
        for (std::size_t k = 0; k < pixels.size(); ++k)
            ASSERT_EQ(static_cast<std::int16_t>(one.written[2 * k] | one.written[2 * k + 1] << 8), pixels[k])
                << "band " << band << " pixel " << k;
        EXPECT_TRUE(decompress_with(file, "raw", false, 3) == one) << "band " << band;
    }
}

TEST(threads, freeing_the_array_on_several_threads_gives_its_memory_back) {
    // Unaligned sizes, from one value to 48 MiB (its 2 MiB regions freed on the threads,
    // the pages around them by the free), and no array at all.
    for (const std::size_t cells : {std::size_t{0}, std::size_t{1}, std::size_t{1000003}, std::size_t{12582917}}) {
        for (const int threads : {1, 4}) {
            PixelBuffer pixels = allocate_pixels(cells);
            ASSERT_EQ(pixels == nullptr, cells == 0);
            for (std::size_t k = 0; k < cells; ++k) pixels[k] = static_cast<std::int32_t>(k);
            const std::size_t before = test::resident_bytes();
            ThreadPool pool(threads);
            release_pixels(pixels, cells, pool);
            EXPECT_EQ(pixels, nullptr);
            if (test::memory_is_measured && cells * sizeof(std::int32_t) > (std::size_t{32} << 20)) {
                EXPECT_LT(test::resident_bytes() + (std::size_t{40} << 20), before) << cells << " threads " << threads;
            }
        }
    }
}

TEST(threads, the_command_frees_a_large_image_before_its_exit_with_the_same_output) {
    // Where the command frees the image on its threads rather than at the exit: 2^25 pixels
    // from three threads on, 2^23 on three to five (and not on one, nor on six).
    struct Case {
        std::int32_t nrows, ncols;
        std::vector<const char*> threads;
    };
    for (const Case& c : {Case{4096, 8192, {"-T1", "-T0", "-T5"}}, Case{2048, 4096, {"-T1", "-T3", "-T6"}}}) {
        test::TempDir dir;
        const std::int32_t nrows = c.nrows, ncols = c.ncols;
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(nrows) * ncols);
        for (std::size_t k = 0; k < pixels.size(); ++k)
            pixels[k] = static_cast<std::int32_t>(k / ncols / 64 + k % ncols / 512);
        pixels[pixels.size() / 3] = 30000;
        test::write_file(dir / "big.H", compress_image(pixels, nrows, ncols, {}, cards_for(nrows, ncols)));
        pixels.clear();
        pixels.shrink_to_fit();
        Bytes reference;
        for (const char* T : c.threads) {
            test::RunResult r =
                test::run_program(test::kovrant_exe(), {"kovrant", T, "-n", "out.fit", "big.H"}, dir.path, {});
            ASSERT_EQ(r.exit_status, 0) << T << r.err;
            Bytes out = test::read_file(dir / "out.fit");
            ASSERT_TRUE(test::normalize_comment_time(out));
            if (reference.empty()) reference = std::move(out);
            else EXPECT_TRUE(out == reference) << nrows << " x " << ncols << " " << T;
            std::remove((dir / "out.fit").c_str());
        }
        const std::size_t bytes = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols) * 2;
        EXPECT_EQ(reference.size(), 2880u * (1 + (bytes + 2879) / 2880));
    }
}

TEST(threads, the_command_writes_the_same_bytes_with_any_T_to_a_pipe_and_a_file) {
    test::TempDir dir;
    const std::int32_t nrows = 731, ncols = 719;  // past the automatic count's small-image size
    CompressSettings settings;
    settings.scale = 8;
    test::write_file(dir / "img.H", compress_image(sky(nrows, ncols, 11), nrows, ncols, settings, cards_for(nrows, ncols)));
    Bytes reference;
    for (const std::vector<std::string>& T : std::vector<std::vector<std::string>>{{"-T", "1"}, {"-T2"}, {"-T", "7"}, {"-T", "0"}, {}}) {
        for (const bool to_file : {false, true}) {
            std::vector<std::string> args = {"kovrant", "-s"};
            args.insert(args.end(), T.begin(), T.end());
            if (to_file) args.insert(args.end(), {"-n", "out.fit", "img.H"});
            // The pipe: standard input to standard output.
            test::RunResult r = test::run_program(test::kovrant_exe(), args, dir.path,
                                                  to_file ? Bytes{} : test::read_file(dir / "img.H"));
            ASSERT_EQ(r.exit_status, 0) << r.err;
            Bytes out = to_file ? test::read_file(dir / "out.fit") : r.out;
            ASSERT_TRUE(test::normalize_comment_time(out));
            if (reference.empty()) reference = out;
            EXPECT_EQ(out, reference) << (T.empty() ? "default" : T.back()) << (to_file ? " file" : " pipe");
        }
    }
    EXPECT_EQ(reference.size() % 2880, 0u);
    // A failure reports the same at any thread count: here the body is cut short.
    Bytes cut = test::read_file(dir / "img.H");
    cut.resize(cut.size() / 2);
    test::write_file(dir / "cut.H", cut);
    std::string first_err;
    for (const char* T : {"1", "2", "7", "0"}) {
        test::RunResult r = test::run_program(test::kovrant_exe(), {"kovrant", "-T", T, "-i", "cut.H"}, dir.path);
        EXPECT_EQ(r.exit_status, 255);
        if (first_err.empty()) first_err = r.err;
        EXPECT_EQ(r.err, first_err) << T;
    }
    EXPECT_NE(first_err, "");
}

}  // namespace
}  // namespace kovrant
