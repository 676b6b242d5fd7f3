// Throughput of the decoding path (whole files, and the inverse transform alone).
//   kovrant_bench [--file=STREAM.H ...] [benchmark flags]
// Each --file adds whole-file decompression benchmarks for that compressed file.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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
