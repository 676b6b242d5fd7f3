// Helpers shared by the test suites: files, temporary directories, running the real
// executables, and a SHA-256 digest for comparing outputs with the recorded ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kovrant::test {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// Bytes from a string literal of hexadecimal digit pairs, blanks ignored: "DD 99 00".
[[nodiscard]] Bytes hex(const std::string& digits);

// The names in a directory, sorted (hidden ones, such as a left temporary file, too).
[[nodiscard]] std::vector<std::string> list_dir(const std::filesystem::path& dir);

// The directory of the checked-in test data.
[[nodiscard]] std::filesystem::path data_dir();

// A fresh directory, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path / name; }
    std::filesystem::path path;
};

struct RunResult {
    int exit_status = -1;  // as the shell sees it (255 for -1); 128 + signal when killed
    Bytes out;             // standard output
    std::string err;       // standard error
};

// Runs program with the arguments (argv[0] is program), in directory cwd, standard input
// fed from stdin_bytes. Never uses a shell. in_child, when given, runs in the child just
// before the program starts (to set a resource limit, say).
[[nodiscard]] RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd, const Bytes& stdin_bytes = {},
                                    const std::function<void()>& in_child = {});

// The decompressor built beside the tests.
[[nodiscard]] std::string kovrant_exe();

[[nodiscard]] std::string sha256_hex(const Bytes& bytes);

}  // namespace kovrant::test

namespace kovrant::test {

// The time text of the decompressor's COMMENT card in the recorded outputs.
inline constexpr const char* fixed_time_text = "Thu Dec 21 11:05:00 1995";
// That time as a time_t, for in-process runs with TZ=UTC.
inline constexpr long fixed_time_utc = 819543900;

// Finds the card "COMMENT Decompressed w/KOVRANT at " in the header at the start of a
// FITS output; checks that columns 35 to 58 hold a time text of the form
// "Www Mmm dd hh:mm:ss yyyy" and replaces it by fixed_time_text. Returns false when the
// card is missing or its time text is malformed; outputs without a copied header are left
// as they are and return true.
bool normalize_comment_time(Bytes& output);

// Sets TZ=UTC for this process, so that local time texts are exact.
void use_utc();

}  // namespace kovrant::test

namespace kovrant::test {

// The seed of a randomized test: KOVRANT_TEST_SEED when set (to replay a failure), else a
// fresh one. Tests print it in their trace.
[[nodiscard]] unsigned test_seed();

// The text of the kovrant::Error thrown by f, or "" when nothing is thrown.
template <typename F>
[[nodiscard]] std::string error_of(F f) {
    try {
        f();
    } catch (const Error& e) {
        return e.text();
    }
    return "";
}

// splitmix64: the same sequence on every platform, so a printed seed reproduces a failure.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi] (hi - lo < 2^32).
    std::int32_t in(std::int64_t lo, std::int64_t hi) {
        return static_cast<std::int32_t>(lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1)));
    }
};

// count values uniform in [lo, hi].
[[nodiscard]] std::vector<std::int32_t> random_values(SplitMix& rng, std::size_t count, std::int64_t lo,
                                                      std::int64_t hi);

}  // namespace kovrant::test

namespace kovrant::test {

// Resident memory of this process in bytes.
[[nodiscard]] std::size_t resident_bytes();

// Sanitizers keep shadow memory for every allocation, touched or not, so the memory a run
// touches is measured only in builds without them; there the tests still run each path.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memory_is_measured = false;
#else
inline constexpr bool memory_is_measured = true;
#endif

// Runs f and returns how far the peak resident memory of this process rose above the memory
// before (an array freed by the time f returns shows in the peak only).
[[nodiscard]] std::size_t memory_growth(const std::function<void()>& f);

}  // namespace kovrant::test
