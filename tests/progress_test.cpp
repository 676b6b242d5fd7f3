// The progress bar through the real executable: drawn on a terminal (standard error on a
// pseudo-terminal) when the work takes more than a second, and erased at the end; absent
// when standard error is a pipe, and with -q. The work is made long by feeding standard
// input slowly, so no large file is needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/progress.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

struct Seen {
    int exit_status = -1;
    std::string err;  // what reached standard error
};

// Runs kovrant with the arguments, standard output on /dev/null, standard error on a
// pseudo-terminal (on_terminal) or a pipe, and standard input fed with the first half of
// stream, then after a pause the rest.
Seen run_slowly(const std::vector<std::string>& args, const test::Bytes& stream, bool on_terminal) {
    int err_read = -1, err_write = -1;
    if (on_terminal) {
        if (::openpty(&err_read, &err_write, nullptr, nullptr, nullptr) != 0) return {};
    } else {
        int p[2];
        if (::pipe(p) != 0) return {};
        err_read = p[0];
        err_write = p[1];
    }
    int in[2];
    if (::pipe(in) != 0) return {};
    const std::string program = test::kovrant_exe();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(in[0], 0);
        ::dup2(null, 1);
        ::dup2(err_write, 2);
        for (int fd : {in[0], in[1], null, err_read, err_write}) ::close(fd);
        std::vector<char*> argv = {const_cast<char*>("kovrant")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(err_write);

    Seen seen;
    // Reads what is there without blocking for long.
    auto drain = [&](int timeout_ms) {
        pollfd p{err_read, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, timeout_ms) > 0) {
            const ssize_t n = ::read(err_read, buffer, sizeof buffer);
            if (n <= 0) return false;  // end (a pty gives EIO once the child has gone)
            seen.err.append(buffer, static_cast<std::size_t>(n));
            timeout_ms = 0;
        }
        return true;
    };
    const std::size_t half = stream.size() / 2;
    EXPECT_EQ(::write(in[1], stream.data(), half), static_cast<ssize_t>(half));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
    while (std::chrono::steady_clock::now() < until) drain(50);
    EXPECT_EQ(::write(in[1], stream.data() + half, stream.size() - half), static_cast<ssize_t>(stream.size() - half));
    ::close(in[1]);
    while (drain(5000)) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err_read);
    seen.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return seen;
}

test::Bytes stream() { return test::read_file(test::data_dir() / "samples" / "kpno_m51_256x256.s1.plain.H"); }

// True when this machine gives pseudo-terminals (a container may have no /dev/ptmx).
bool has_terminals() {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    ::close(master);
    ::close(slave);
    return true;
}

TEST(progress_bar, is_drawn_on_a_terminal_for_long_work_and_erased_at_the_end) {
    if (!has_terminals()) GTEST_SKIP() << "no pseudo-terminal on this machine";
    const Seen seen = run_slowly({"-t"}, stream(), true);
    EXPECT_EQ(seen.exit_status, 0);
    // Half of the file has arrived while the bar is drawn: its bytes, the rate, no total
    // (standard input has no known size).
    const std::string first = "\rkovrant: 0/1 files, ";
    const std::size_t at = seen.err.find(first);
    ASSERT_NE(at, std::string::npos) << seen.err;
    EXPECT_EQ(seen.err.substr(at + first.size(), 8), "0.0 MB, ") << seen.err;  // 61 kB: 0.0 MB
    EXPECT_NE(seen.err.find(" MB/s\x1b[K"), std::string::npos) << seen.err;
    // Nothing but bar lines, and the last one erases the line.
    const std::string erase = "\r\x1b[K";
    ASSERT_GE(seen.err.size(), erase.size());
    EXPECT_EQ(seen.err.substr(seen.err.size() - erase.size()), erase) << seen.err;
    EXPECT_EQ(seen.err.find('\n'), std::string::npos) << seen.err;
}

TEST(progress_bar, is_absent_on_a_pipe_and_with_q) {
    Seen seen = run_slowly({"-t"}, stream(), false);
    EXPECT_EQ(seen.exit_status, 0);
    EXPECT_EQ(seen.err, "");
    if (!has_terminals()) return;
    seen = run_slowly({"-q", "-t"}, stream(), true);
    EXPECT_EQ(seen.exit_status, 0);
    EXPECT_EQ(seen.err, "");
}

TEST(progress_bar, text_shows_files_bytes_rate_and_time_left) {
    // The text alone, for figures a slow pipe cannot give.
    EXPECT_EQ(progress_text(3, 10, 45'200'000, 120'000'000, 1.5), "3/10 files, 45.2 of 120.0 MB, 30.1 MB/s, 0:02 left");
}

}  // namespace
}  // namespace kovrant
