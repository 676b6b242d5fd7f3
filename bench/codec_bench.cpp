// Throughput of the decoding path (whole files, the coded body, and the inverse transform alone).
//   kovrant_bench [--file=STREAM.H ...] [benchmark flags]
// Each --file adds whole-file decompression benchmarks for that compressed file, and ones
// of its coded body: read by the reading thread alone (nothing merged), and decoded whole
// on 1 and on every core, what follows the body (the inverse transform, the statistics
// cards and the output), and the statistics cards of its pixels.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/decompression.hpp"
#include "base/pixel_buffer.hpp"
#include "base/thread_pool.hpp"
#include "codec/decode.hpp"
#include "codec/qtree_steps.hpp"
#include "codec/stream.hpp"
#include "fits/header.hpp"
#include "kovrant/decompress.hpp"
#include "pixels/png.hpp"
#include "transform/transform.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Whole-file decompression to the given format; bytes/s count the 16-bit pixels written.
void decompress_file(benchmark::State& state, const Bytes& file, const char* format, bool smooth) {
    std::size_t pixels = 0;
    for (auto _ : state) {
        kovrant::DecompressOptions options;
        options.output_format = format;
        options.smooth = smooth;
        auto bytes = kovrant::decompress_to_bytes(file, options);
        benchmark::DoNotOptimize(bytes.data());
        pixels = bytes.size() / 2;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 2));
}

// Where the coded body of a file begins, with the image size and the plane counts.
struct Body {
    std::size_t offset = 0;
    std::int32_t nrows = 0, ncols = 0;
    std::uint8_t plane_counts[3] = {};
};

Body find_body(const Bytes& file) {
    kovrant::InputStream in = kovrant::memory_input(file);
    kovrant::HeaderState header;
    std::string format = "raw";
    const kovrant::LeadingHeader lead = kovrant::read_leading_header(in, nullptr, format, header, 0);
    const kovrant::Image image = kovrant::read_stream_header(in, lead.next, 0);
    (void)kovrant::read_be32(in);  // the DC value
    Body body;
    kovrant::read_exact(in, body.plane_counts, 3);
    body.offset = static_cast<std::size_t>(in.next - file.data());
    body.nrows = image.nrows;
    body.ncols = image.ncols;
    return body;
}

// The planes read as the reading thread of a threaded decoding reads them, nothing merged:
// the serial stage by itself. Bytes/s count the 16-bit pixels.
void read_body(benchmark::State& state, const Bytes& file) {
    const Body body = find_body(file);
    const std::size_t pixels = static_cast<std::size_t>(body.nrows) * static_cast<std::size_t>(body.ncols);
    const kovrant::PixelBuffer array = kovrant::allocate_pixels(pixels);  // never written
    for (auto _ : state) {
        kovrant::InputStream in = kovrant::memory_input({file.data() + body.offset, file.size() - body.offset});
        kovrant::read_coefficient_planes(in, array.get(), body.nrows, body.ncols, body.plane_counts);
        benchmark::DoNotOptimize(in.next);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 2));
}

// The whole body (planes, merge, signs) into a fresh zeroed array on `threads` threads (0:
// every core), the array's page faults included as in a decompression.
void decode_body(benchmark::State& state, const Bytes& file, int threads) {
    const Body body = find_body(file);
    const std::size_t pixels = static_cast<std::size_t>(body.nrows) * static_cast<std::size_t>(body.ncols);
    kovrant::ThreadPool pool(threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency()));
    for (auto _ : state) {
        const kovrant::PixelBuffer array = kovrant::allocate_pixels(pixels);
        kovrant::InputStream in = kovrant::memory_input({file.data() + body.offset, file.size() - body.offset});
        kovrant::decode_coefficients(in, array.get(), body.nrows, body.ncols, body.plane_counts, pool);
        benchmark::DoNotOptimize(array.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 2));
}

// Reads a file's header and body as for FITS output on `threads` threads (0: every core).
void decode_for_fits(kovrant::Decompression& d, const Bytes& file, int threads) {
    d.output_format = "fits";
    d.threads = threads;
    Bytes head;
    kovrant::InputStream in = kovrant::memory_input(file);
    kovrant::OutputStream out = kovrant::memory_output(head);
    kovrant::decode_stage(in, out, d);
}

// The statistics cards of a file's decoded pixels on `threads` threads (0: every core), the
// extremes given as the inverse transform finds them, or (not `given`) found here, as after
// smoothing; nothing is measured for a file without a copied header. Bytes/s count the
// 16-bit pixels.
void header_statistics(benchmark::State& state, const Bytes& file, int threads, bool given) {
    kovrant::Decompression d;
    decode_for_fits(d, file, threads);
    // Not given, the pixels as 32-bit values in order, as smoothing leaves them (a picture's
    // reconstruction neither packs them nor leaves them split).
    if (!given) d.output_format = "png";
    kovrant::reconstruct_image(d);
    const kovrant::ValueRange* extremes = given && d.extremes ? &*d.extremes : nullptr;
    for (auto _ : state) {
        kovrant::HeaderState header = d.header;
        // Given the extremes, the packed pixels the inverse transform leaves, as a run has them.
        if (extremes != nullptr && d.packed.packed)
            benchmark::DoNotOptimize(kovrant::write_header_statistics(header, d.image.data(), d.image.size(), d.packed,
                                                                      d.pool, *extremes));
        else
            benchmark::DoNotOptimize(kovrant::write_header_statistics(header, d.image.values(), d.pool, extremes));
        benchmark::DoNotOptimize(header.pending.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.image.size() * 2));
}

// What follows the body in a decompression to FITS: the inverse transform, the statistics
// cards and the 16-bit output (thrown away), on `threads` threads (0: every core), from the
// coefficients of a file decoded once, copied each time into the same array (its pages
// faulted in already). Bytes/s count the 16-bit pixels.
void after_body(benchmark::State& state, const Bytes& file, int threads) {
    kovrant::Decompression d;
    decode_for_fits(d, file, threads);
    const std::vector<std::int32_t> coefficients(d.image.values().begin(), d.image.values().end());
    const kovrant::HeaderState header = d.header;
    kovrant::OutputStream discard = kovrant::callback_output(
        [](void*, const void*, std::size_t size) { return size; }, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(d.image.data(), coefficients.data(), coefficients.size() * sizeof(std::int32_t));
        d.header = header;
        state.ResumeTiming();
        kovrant::reconstruct_image(d);
        kovrant::write_image(discard, d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.image.size() * 2));
}

void register_file(const std::string& path) {
    static std::deque<Bytes> files;  // kept alive, at stable addresses, for the registered lambdas
    files.push_back(read_file(path));
    const Bytes& file = files.back();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("decompress/raw/" + name).c_str(),
                                 [&file](benchmark::State& s) { decompress_file(s, file, "raw", false); });
    benchmark::RegisterBenchmark(("decompress/fits/" + name).c_str(),
                                 [&file](benchmark::State& s) { decompress_file(s, file, "fits", false); });
    benchmark::RegisterBenchmark(("decompress/raw-smoothed/" + name).c_str(),
                                 [&file](benchmark::State& s) { decompress_file(s, file, "raw", true); });
    benchmark::RegisterBenchmark(("body/read/" + name).c_str(), [&file](benchmark::State& s) { read_body(s, file); })
        ->Unit(benchmark::kMillisecond);
    for (const int threads : {1, 0})
        benchmark::RegisterBenchmark(("body/decode/" + name + (threads == 1 ? "/threads:1" : "/threads:all")).c_str(),
                                     [&file, threads](benchmark::State& s) { decode_body(s, file, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (const int threads : {1, 0})
        benchmark::RegisterBenchmark(("after_body/" + name + (threads == 1 ? "/threads:1" : "/threads:all")).c_str(),
                                     [&file, threads](benchmark::State& s) { after_body(s, file, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (const bool given : {true, false})
        for (const int threads : {1, 0})
            benchmark::RegisterBenchmark(((given ? "statistics/" : "statistics/no-extremes/") + name +
                                          (threads == 1 ? "/threads:1" : "/threads:all"))
                                             .c_str(),
                                         [&file, threads, given](benchmark::State& s) {
                                             header_statistics(s, file, threads, given);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
}

// The inverse transform of an n x n image of a smooth sky with noise.
void BM_hinv(benchmark::State& state) {
    const std::int32_t n = static_cast<std::int32_t>(state.range(0));
    std::vector<std::int32_t> image(static_cast<std::size_t>(n) * n);
    std::mt19937 rng(7);
    for (std::int32_t i = 0; i < n; ++i)
        for (std::int32_t j = 0; j < n; ++j)
            image[static_cast<std::size_t>(i) * n + j] = 1000 + (i + j) / 8 + static_cast<std::int32_t>(rng() % 64);
    kovrant::htrans(image.data(), n, n);
    std::vector<std::int32_t> work(image.size());
    for (auto _ : state) {
        state.PauseTiming();
        work = image;
        state.ResumeTiming();
        kovrant::hinv(work.data(), n, n, state.range(1) != 0, 4);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size() * 2));
}
BENCHMARK(BM_hinv)->Args({1024, 0})->Args({1024, 1});

void BM_htrans(benchmark::State& state) {
    const std::int32_t n = static_cast<std::int32_t>(state.range(0));
    std::vector<std::int32_t> image(static_cast<std::size_t>(n) * n);
    std::mt19937 rng(7);
    for (auto& v : image) v = static_cast<std::int32_t>(rng() % 4096);
    std::vector<std::int32_t> work(image.size());
    for (auto _ : state) {
        state.PauseTiming();
        work = image;
        state.ResumeTiming();
        kovrant::htrans(work.data(), n, n);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size() * 2));
}
BENCHMARK(BM_htrans)->Arg(1024);

// Merging planes of level-0 values into the cells of a quadrant as large as the frame's
// (1336 x 2004 cells), ten planes: a dense one of every value, the others with a nonzero
// value in one step of 8 out of range(0); bytes/s count the cells' 4 bytes per plane.
void BM_merge_plane(benchmark::State& state) {
    const int rows = 1336, cols = 2004, planes = 10;
    const std::size_t count = static_cast<std::size_t>(rows / 2) * (cols / 2);
    std::vector<std::vector<std::uint8_t>> values(planes, std::vector<std::uint8_t>(count));
    std::mt19937 rng(7);
    for (int p = 0; p < planes; ++p)
        for (std::size_t k = 0; k < count; k += 8)
            if (p == 0 || rng() % static_cast<unsigned>(state.range(0)) == 0)
                for (std::size_t m = k; m < k + 8 && m < count; ++m) values[p][m] = static_cast<std::uint8_t>(rng() % 16);
    std::vector<std::int32_t> cells(static_cast<std::size_t>(rows) * cols);
    for (auto _ : state) {
        for (int p = 0; p < planes; ++p) kovrant::qtree_merge_plane(values[p].data(), rows, cols, cells.data(), cols, p);
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cells.size() * 4 * planes));
}
BENCHMARK(BM_merge_plane)->Arg(1)->Arg(4);

// The quick-look picture of an n x n sky with noise and a few stars, full size (width 0) or
// as a thumbnail; bytes/s count the 16-bit pixels read.
void BM_write_png(benchmark::State& state) {
    const std::int32_t n = static_cast<std::int32_t>(state.range(0));
    std::vector<std::int32_t> image(static_cast<std::size_t>(n) * n);
    std::mt19937 rng(7);
    for (auto& v : image) v = 1000 + static_cast<std::int32_t>(rng() % 64) + (rng() % 500 == 0 ? 20000 : 0);
    kovrant::PngSettings settings;
    settings.max_width = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes;
        kovrant::OutputStream out = kovrant::memory_output(bytes);
        kovrant::write_png(out, image.data(), n, n, settings);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size() * 2));
}
BENCHMARK(BM_write_png)->Args({2048, 0})->Args({2048, 256});

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--file=", 7) == 0)
            register_file(argv[i] + 7);
        else
            rest.push_back(argv[i]);
    }
    for (const char* bundled : {"/samples/kpno_m51_256x256.s1.plain.H", "/samples/kpno_m51_256x256.s25.plain.H",
                                "/samples/dss_ukst_177x177.s4.none.H"})
        register_file(std::string(KOVRANT_BENCH_DATA) + bundled);
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
