/*
 * Gives tests what they need to drive real executables and judge the results: byte-exact file
 * access, self-deleting directories, a child-process runner, a digest, and repeatable time texts,
 * seeds and memory figures. A typical command test writes input into a TempDir, calls run_program
 * there, reads the output back and passes it through normalize_comment_time before comparing,
 * because the time in that card changes from run to run. Setup and I/O failures in the file,
 * directory and process helpers are mostly thrown as exceptions, while a child's own failure comes
 * back as its exit status.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kovrant::test {

namespace fs = std::filesystem;

std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so sorting is what lets a test compare the result
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers both a failed open and a failed write, since writing to a stream that did
    // not open leaves it in the failed state.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

std::string read_text(const fs::path& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

Bytes hex(const std::string& digits) {
    Bytes out;
    // Holds the first digit of a pair until its partner arrives, -1 meaning none is pending. For
    // "DD", 13 is kept, then 13 * 16 + 13 = 221 is stored. Blanks leave it alone, so "D D" gives
    // the same byte.
    int high = -1;
    for (char c : digits) {
        if (c == ' ' || c == '\n') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

fs::path data_dir() { return fs::path(KOVRANT_TEST_DATA); }

std::string kovrant_exe() { return KOVRANT_EXE; }

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kovrant-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and path is
    // taken from that string only afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Forks, wires three pipes to the child's standard streams, then serves all three from one poll
// loop until both outputs close, and only then collects the exit status. Feeding all the input
// first, or draining one output before the other, could deadlock once a pipe fills up.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const fs::path& cwd, const Bytes& stdin_bytes, const std::function<void()>& in_child) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The duplicates on 0, 1 and 2 are enough. If the child kept in_pipe[1], it would hold its
        // own input open and never see end-of-file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // A child that cannot get as far as the program reports 126 here, or 127 when execv
        // returns. _exit skips the exit handlers and stdio buffers inherited from the test
        // process.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (in_child) in_child();
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: with a write end still open here, the
    // reads below would never reach end-of-file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    std::size_t fed = 0;
    int in_fd = in_pipe[1];
    if (stdin_bytes.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // POLLOUT promises only some room, so a blocking write of a large input could stall while
        // the child itself waits for its output to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // Rebuilt each round with only the descriptors still open, so a finished stream is not
        // polled again.
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, stdin_bytes.data() + fed, stdin_bytes.size() - fed);
                if (w > 0) fed += static_cast<std::size_t>(w);
                // Feeding ends when everything is sent or at a write error; a short write just
                // leaves fed partway for the next round.
                if (w < 0 || fed == stdin_bytes.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            // End-of-file and a read error both count as the end of that stream.
            if (r <= 0) {
                if (fds[i].fd == out_pipe[0]) out_open = false; else err_open = false;
            } else if (fds[i].fd == out_pipe[0]) {
                result.out.insert(result.out.end(), buf, buf + r);
            } else {
                result.err.append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Waiting comes after the outputs are drained, since a child blocked on a full pipe would
    // never exit.
    waitpid(pid, &status, 0);
    // A child that calls exit(3) gives 3; one killed by signal 9 gives 128 + 9 = 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

namespace {

constexpr std::uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31, because a shift by 32 is undefined; the calls below use 2 to 25.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

std::string sha256_hex(const Bytes& bytes) {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    Bytes m = bytes;
    std::uint64_t bit_length = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Padding adds 0x80, then zeros up to 56 modulo 64, then the bit length in 8 big-endian bytes,
    // so the total is a multiple of 64. A 3-byte message fills one chunk; a 56-byte one becomes
    // 57, is padded to 120 and ends at 128, two chunks.
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(bit_length >> (8 * i)));
    for (std::size_t chunk = 0; chunk < m.size(); chunk += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t{m[chunk + 4 * i]} << 24) | (std::uint32_t{m[chunk + 4 * i + 1]} << 16) |
                   (std::uint32_t{m[chunk + 4 * i + 2]} << 8) | std::uint32_t{m[chunk + 4 * i + 3]};
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on copies, because the old state is added back in after the 64th; all
        // sums wrap modulo 2^32.
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    std::ostringstream out;
    char buf[9];
    for (auto v : h) {
        // Zero padding keeps 8 digits per word, so the digest is always 64 characters; buf has one
        // more for the terminator.
        std::snprintf(buf, sizeof buf, "%08x", v);
        out << buf;
    }
    return out.str();
}

}  // namespace kovrant::test

namespace kovrant::test {

bool normalize_comment_time(Bytes& output) {
    static const std::string start = "COMMENT Decompressed w/KOVRANT at ";
    const bool has_header = output.size() >= 80 && std::memcmp(output.data(), "SIMPLE  =", 9) == 0;
    if (!has_header) return true;
    for (std::size_t card = 0; card + 80 <= output.size(); card += 80) {
        // Stopping at END keeps pixel data that happens to resemble the card from being changed.
        if (std::memcmp(output.data() + card, "END     ", 8) == 0) break;
        if (std::memcmp(output.data() + card, start.data(), start.size()) != 0) continue;
        const char* t = reinterpret_cast<const char*>(output.data() + card + 34);
        // "Www Mmm dd hh:mm:ss yyyy"
        const std::string form = "AAA AAA _9 99:99:99 9999";
        // The prefix is 34 characters and the form 24, so the text fits well inside the 80-byte
        // card. '_' takes a blank or a digit, so both " 5" and "05" pass as a day.
        for (std::size_t i = 0; i < form.size(); ++i) {
            const char f = form[i], c = t[i];
            const bool ok = f == 'A' ? std::isalpha(static_cast<unsigned char>(c)) != 0
                          : f == '9' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : f == '_' ? (c == ' ' || std::isdigit(static_cast<unsigned char>(c)) != 0)
                                     : c == f;
            if (!ok) return false;
        }
        // The replacement has the same 24 characters, so nothing moves, and it is written only
        // after the whole text has passed.
        std::memcpy(output.data() + card + 34, fixed_time_text, 24);
        return true;
    }
    // A FITS output whose header is the minimal one carries no COMMENT card.
    return std::memcmp(output.data() + 5 * 80, "DATATYPE=", 9) == 0;
}

void use_utc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

}  // namespace kovrant::test

namespace kovrant::test {

unsigned test_seed() {
    const char* fixed = std::getenv("KOVRANT_TEST_SEED");
    // Text that is not a number gives seed 0, as strtoul does.
    return fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
}

std::vector<std::int32_t> random_values(SplitMix& rng, std::size_t count, std::int64_t lo, std::int64_t hi) {
    std::vector<std::int32_t> v(count);
    // Each value advances the caller's rng by one step, so the order of calls on a shared rng is
    // part of what a seed reproduces.
    for (auto& x : v) x = rng.in(lo, hi);
    return v;
}

}  // namespace kovrant::test

namespace kovrant::test {

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    // The second field of statm is the resident size, counted in pages.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t memory_growth(const std::function<void()>& f) {
    const std::size_t before = resident_bytes();
    // The temporary stream is flushed and closed at the end of this statement, so the reset takes
    // effect before f runs.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    f();
    std::size_t peak = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
    // Both are unsigned, so a peak below the starting figure, or one not found, must give 0 rather
    // than wrap to a huge value.
    return peak > before ? peak - before : 0;
}

}  // namespace kovrant::test
