// The faults of a hostile user, one table per kind, through the real executables: every kind
// of output name, failed runs, signals, resource limits. Nothing is ever lost: an existing
// output changes only when a run succeeds, no partial file sits under a final name, and no
// temporary file stays behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/signals.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunResult;
using test::TempDir;

std::string compress_exe() { return KOVRANT_COMPRESS_EXE; }

// Every temporary file left anywhere under dir.
std::vector<std::string> left_temporaries(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename().string().rfind(".kovrant-", 0) == 0) left.push_back(entry.path().string());
    return left;
}

mode_t permissions(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// One command and what it makes of its input: the bytes it writes to standard output.
struct Command {
    std::string name;
    std::string exe;
    std::vector<std::string> options;  // before -n
    std::string input;                 // file name in the scratch folder
    std::string input_fixture;         // under tests/data
};

const std::vector<Command> commands = {
    {"kovrant", test::kovrant_exe(), {"-o", "raw"}, "m51.H", "samples/kpno_m51_256x256.s1.plain.H"},
    {"kovrant-compress", compress_exe(), {}, "m51.fits", "encode/stars_33x47.fits"},
};

// A scratch folder with the command's input, and the output that the command writes to
// standard output for it (what every named output must end up holding).
struct Scratch {
    TempDir dir;
    Bytes expected;
    explicit Scratch(const Command& c) {
        test::write_file(dir / c.input, test::read_file(test::data_dir() / c.input_fixture));
        std::vector<std::string> args = {c.name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.input);
        args.insert(args.end() - 1, {"-n", "/dev/stdout"});
        const RunResult r = test::run_program(c.exe, args, dir.path);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        expected = r.out;
        EXPECT_FALSE(expected.empty());
    }
    RunResult run(const Command& c, const std::vector<std::string>& extra,
                  const std::function<void()>& in_child = {}) const {
        std::vector<std::string> args = {c.name};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return test::run_program(c.exe, args, dir.path, {}, in_child);
    }
};

// Reads a named pipe to its end on a thread of its own.
struct PipeReader {
    Bytes got;
    std::thread thread;
    explicit PipeReader(const fs::path& fifo) : thread([this, fifo] { got = test::read_file(fifo); }) {}
    Bytes finish() {
        thread.join();
        return got;
    }
};

TEST(output_names, every_kind_of_name_gets_the_whole_output_and_keeps_what_it_is) {
    const std::string long_name(255, 'n');
    struct Row {
        std::string what;
        std::function<std::string(const fs::path&)> prepare;  // returns the -n name
        std::function<void(const fs::path&, const Bytes&)> check;
    };
    const std::vector<Row> rows = {
        {"new file", [](const fs::path&) { return std::string("out"); },
         [](const fs::path& d, const Bytes& want) {
             EXPECT_EQ(test::read_file(d / "out"), want);
             EXPECT_EQ(permissions(d / "out"), new_file_mode());
         }},
        {"existing file keeps its mode, and its owner where the process may set it",
         [](const fs::path& d) {
             test::write_file(d / "out", std::string("old"));
             fs::permissions(d / "out", fs::perms(0640));
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown((d / "out").c_str(), 65534, 65534), 0);
             }
             return std::string("out");
         },
         [](const fs::path& d, const Bytes& want) {
             EXPECT_EQ(test::read_file(d / "out"), want);
             EXPECT_EQ(permissions(d / "out"), 0640u);
             struct stat st {};
             ASSERT_EQ(::stat((d / "out").c_str(), &st), 0);
             EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid());
         }},
        {"read-only file is replaced and stays read-only",
         [](const fs::path& d) {
             test::write_file(d / "out", std::string("old"));
             fs::permissions(d / "out", fs::perms(0444));
             return std::string("out");
         },
         [](const fs::path& d, const Bytes& want) {
             EXPECT_EQ(test::read_file(d / "out"), want);
             EXPECT_EQ(permissions(d / "out"), 0444u);
         }},
        {"symbolic link: the target is replaced, the link kept",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             test::write_file(d / "sub" / "target", std::string("old"));
             fs::permissions(d / "sub" / "target", fs::perms(0600));
             fs::create_symlink("sub/target", d / "out");
             return std::string("out");
         },
         [](const fs::path& d, const Bytes& want) {
             ASSERT_TRUE(fs::is_symlink(d / "out"));
             EXPECT_EQ(fs::read_symlink(d / "out"), "sub/target");
             EXPECT_EQ(test::read_file(d / "sub" / "target"), want);
             EXPECT_EQ(permissions(d / "sub" / "target"), 0600u);
         }},
        {"dangling symbolic link: the target is made",
         [](const fs::path& d) {
             fs::create_directory(d / "sub");
             fs::create_symlink("sub/new", d / "out");
             return std::string("out");
         },
         [](const fs::path& d, const Bytes& want) {
             EXPECT_TRUE(fs::is_symlink(d / "out"));
             EXPECT_EQ(test::read_file(d / "sub" / "new"), want);
         }},
        {"hard-linked file is written in place",
         [](const fs::path& d) {
             test::write_file(d / "out", std::string("a longer old content than nothing"));
             fs::create_hard_link(d / "out", d / "other");
             return std::string("out");
         },
         [](const fs::path& d, const Bytes& want) {
             EXPECT_EQ(test::read_file(d / "out"), want);
             EXPECT_EQ(test::read_file(d / "other"), want);
             EXPECT_EQ(fs::hard_link_count(d / "out"), 2u);
         }},
        {"device", [](const fs::path&) { return std::string("/dev/null"); },
         [](const fs::path&, const Bytes&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
        {"255-character name", [&](const fs::path&) { return long_name; },
         [&](const fs::path& d, const Bytes& want) { EXPECT_EQ(test::read_file(d / long_name), want); }},
    };
    for (const Command& c : commands) {
        for (const Row& row : rows) {
            SCOPED_TRACE(c.name + ": " + row.what);
            Scratch s(c);
            const std::string name = row.prepare(s.dir.path);
            const RunResult r = s.run(c, {"-n", name, c.input});
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            row.check(s.dir.path, s.expected);
            EXPECT_EQ(left_temporaries(s.dir.path), std::vector<std::string>{});
        }
        // A named pipe: its reader gets everything, and it stays a pipe.
        SCOPED_TRACE(c.name + ": named pipe");
        Scratch s(c);
        ASSERT_EQ(::mkfifo((s.dir / "fifo").c_str(), 0600), 0);
        PipeReader reader(s.dir / "fifo");
        const RunResult r = s.run(c, {"-n", "fifo", c.input});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(reader.finish(), s.expected);
        EXPECT_TRUE(fs::is_fifo(s.dir / "fifo"));
        EXPECT_EQ(left_temporaries(s.dir.path), std::vector<std::string>{});
    }
}

// A file that may be written in a folder that takes no new file is written in place. Root
// may write any folder, so the command runs as the unprivileged user `nobody`; a test run
// that is not root cannot switch users and skips this.
TEST(output_names, a_writable_file_in_a_folder_that_is_not_is_written_in_place) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        Scratch s(c);
        fs::permissions(s.dir.path, fs::perms(0755));
        fs::permissions(s.dir / c.input, fs::perms(0644));
        fs::create_directory(s.dir / "locked");
        test::write_file(s.dir / "locked" / "out", std::string("old content, longer than nothing"));
        fs::permissions(s.dir / "locked" / "out", fs::perms(0666));
        fs::permissions(s.dir / "locked", fs::perms(0555));
        struct stat before {};
        ASSERT_EQ(::stat((s.dir / "locked" / "out").c_str(), &before), 0);
        const RunResult r = s.run(c, {"-n", "locked/out", c.input}, [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
        });
        ASSERT_NE(r.exit_status, 125) << "could not become nobody";
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(test::read_file(s.dir / "locked" / "out"), s.expected);
        struct stat after {};
        ASSERT_EQ(::stat((s.dir / "locked" / "out").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a replacement
        // Neither the folder nor the file writable: refused, nothing changed.
        fs::permissions(s.dir / "locked" / "out", fs::perms(0444));
        const RunResult refused = s.run(c, {"-n", "locked/out", c.input}, [] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
        });
        EXPECT_EQ(refused.exit_status, 255);
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
        EXPECT_EQ(test::read_file(s.dir / "locked" / "out"), s.expected);
        fs::permissions(s.dir / "locked", fs::perms(0755));
    }
}

// A derived name keeps the input's folder, dots in the folder name included.
TEST(output_names, derived_names_keep_a_dotted_folder) {
    struct Row {
        const Command& command;
        std::string input, output;
    };
    const std::vector<Row> rows = {
        {commands[0], "run.2024/m51.H", "run.2024/m51.fit"},
        {commands[1], "run.2024/m51.fits", "run.2024/m51.H"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.name);
        Scratch s(row.command);
        fs::create_directory(s.dir / "run.2024");
        fs::rename(s.dir / row.command.input, s.dir / row.input);
        const RunResult r = s.run(row.command, {row.input});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(test::read_file(s.dir / row.output), s.expected);
        EXPECT_EQ(test::list_dir(s.dir / "run.2024").size(), 2u);
        EXPECT_FALSE(fs::exists(s.dir / "run.fit") || fs::exists(s.dir / "run.H"));
    }
}

// Limits the size of files the child may write, as `ulimit -f` does.
std::function<void()> file_size_limit(rlim_t bytes) {
    return [bytes] {
        const struct rlimit limit {bytes, bytes};
        (void)::setrlimit(RLIMIT_FSIZE, &limit);
    };
}

// Standard output is a pipe whose reader has gone.
void broken_pipe_output() {
    int p[2];
    if (::pipe(p) != 0) _exit(126);
    ::close(p[0]);
    ::dup2(p[1], 1);
    ::close(p[1]);
}

TEST(failed_runs, leave_an_existing_output_and_the_input_as_they_were) {
    struct Row {
        std::string what;
        const Command& command;
        std::vector<std::string> args;
        std::function<void()> in_child;
        std::string err_contains;
    };
    const std::vector<Row> rows = {
        {"option error", commands[0], {"-n", "out", "m51.H", "extra"}, {}, "-n names one output"},
        {"input cut short", commands[0], {"-u", "-n", "out", "cut"}, {}, "unexpected end"},
        {"output over ulimit -f", commands[0], {"-u", "-n", "out", "m51.H"}, file_size_limit(4096), "File too large"},
        {"output over ulimit -f", commands[1], {"-n", "out", "m51.fits"}, file_size_limit(512), "File too large"},
        {"input cut short", commands[1], {"-n", "out", "cut"}, {}, "FITS data part too short"},
        {"standard output a broken pipe", commands[0], {"-n", "/dev/stdout", "m51.H"}, broken_pipe_output, "Broken pipe"},
        {"standard output a broken pipe", commands[1], {"-n", "/dev/stdout", "m51.fits"}, broken_pipe_output, "Broken pipe"},
        {"output is a folder", commands[0], {"-n", "sub", "m51.H"}, {}, "Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command.name + ": " + row.what);
        Scratch s(row.command);
        Bytes cut = test::read_file(s.dir / row.command.input);
        cut.resize(cut.size() / 2);
        test::write_file(s.dir / "cut", cut);
        test::write_file(s.dir / "out", std::string("old content"));
        fs::create_directory(s.dir / "sub");
        const std::vector<std::string> before = test::list_dir(s.dir.path);
        const RunResult r = s.run(row.command, row.args, row.in_child);
        EXPECT_EQ(r.exit_status, 255) << r.err;
        EXPECT_NE(r.err.find(row.err_contains), std::string::npos) << r.err;
        EXPECT_EQ(test::read_text(s.dir / "out"), "old content");
        EXPECT_EQ(test::list_dir(s.dir.path), before);  // inputs kept, nothing added
    }
}

// A 22-byte stream declaring a rows x cols image whose values are all zero: a long run and
// a large output from a tiny fixture.
Bytes zero_image_stream(std::uint32_t rows, std::uint32_t cols) {
    Bytes b = {0xDD, 0x99};
    for (std::uint32_t v : {rows, cols, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
    b.insert(b.end(), {0, 0, 0, 0});  // three plane counts of 0, the end marker
    return b;
}

// Starts the program with standard streams on /dev/null (standard input from stdin_fd and
// standard error into err_path when given); returns its process id.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd,
            int stdin_fd = -1, const fs::path& err_path = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
        if (!err_path.empty()) ::dup2(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Interrupted while it writes a large image, kovrant removes its temporary file, leaves the
// existing output as it was and ends by the signal (status 128 + signal in the shell).
TEST(signals, an_interrupted_run_removes_its_temporary_file_and_ends_by_the_signal) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        TempDir dir;
        test::write_file(dir / "big.H", zero_image_stream(8192, 8192));  // 128 MiB of FITS output
        test::write_file(dir / "big.fit", std::string("old content"));
        const pid_t pid = spawn(test::kovrant_exe(), {"kovrant", "-o", "fits", "big.H"}, dir.path);
        ASSERT_GT(pid, 0);
        // Wait until the temporary file holds the first megabyte: the run is writing.
        bool writing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!writing && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& t : left_temporaries(dir.path)) {
                std::error_code ec;
                if (fs::file_size(t, ec) >= (1u << 20)) writing = true;
            }
            if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_TRUE(writing) << "the run never started writing";
        ::kill(pid, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status) << " before the signal came";
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(test::read_text(dir / "big.fit"), "old content");
        EXPECT_EQ(test::list_dir(dir.path), (std::vector<std::string>{"big.H", "big.fit"}));
    }
}

// The compressor's temporary files go the same way: the handler removes every registered
// name (in a child process that installs the handlers and is then terminated).
TEST(signals, the_handler_removes_every_registered_name_and_keeps_the_signal_status) {
    TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        install_signal_cleanup();
        for (const char* name : {"a", "b", "c"}) {
            const std::string path = (dir / (std::string(".kovrant-") + name)).string();
            ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600));
            if (register_temporary(path) < 0) _exit(1);
        }
        unregister_temporary(register_temporary((dir / ".kovrant-kept").string()));
        ::close(::open((dir / ".kovrant-kept").c_str(), O_WRONLY | O_CREAT, 0600));
        ::raise(SIGTERM);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(test::list_dir(dir.path), std::vector<std::string>{".kovrant-kept"});
}

}  // namespace
}  // namespace kovrant

namespace kovrant {
namespace {

// Runs writing one name at once each put a whole output there: the name ends up holding
// exactly one run's output (its header names its own size), and no temporary file stays.
TEST(output_names, runs_writing_one_name_at_once_each_leave_a_whole_output) {
    TempDir dir;
    constexpr int runs = 6;
    std::vector<pid_t> pids;
    for (int k = 0; k < runs; ++k) {
        const std::string input = "in" + std::to_string(k) + ".H";
        test::write_file(dir / input, zero_image_stream(1000, 1000 + 100 * k));
        pids.push_back(spawn(test::kovrant_exe(), {"kovrant", "-o", "fits", "-n", "same.fit", input}, dir.path));
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const Bytes out = test::read_file(dir / "same.fit");
    const std::string header(out.begin(), out.begin() + 2880);
    const std::size_t at = header.find("NAXIS1  =");
    ASSERT_NE(at, std::string::npos);
    const long cols = std::stol(header.substr(at + 10, 20));
    const std::size_t data = 2u * 1000u * static_cast<std::size_t>(cols);
    EXPECT_EQ(out.size(), 2880 + (data + 2879) / 2880 * 2880) << "NAXIS1 " << cols;
    EXPECT_EQ(left_temporaries(dir.path), std::vector<std::string>{});
}

// Runs sharing one log never cut each other's messages: 8 processes at a time, each start
// line carrying 20000 letters of its own, every run of letters in the log is whole.
TEST(log, parallel_runs_append_whole_messages) {
    TempDir dir;
    constexpr int processes = 8, rounds = 4;
    constexpr std::size_t length = 20000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<pid_t> pids;
        for (int p = 0; p < processes; ++p) {
            // An option error ends the run at once, after three messages.
            pids.push_back(spawn(test::kovrant_exe(),
                                 {"kovrant", "-d", "log", "-o", "bad", std::string(length, static_cast<char>('A' + p))},
                                 dir.path));
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_EQ(WEXITSTATUS(status), 255);
        }
    }
    const std::string log = test::read_text(dir / "log");
    int whole = 0;
    for (std::size_t i = 0; i < log.size();) {
        const char c = log[i];
        if (c < 'A' || c >= 'A' + processes) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < log.size() && log[j] == c) ++j;
        if (j - i > 2) {  // the letters of a start line, not a word of the usage text
            EXPECT_EQ(j - i, length) << "a message cut at offset " << i;
            ++whole;
        }
        i = j;
    }
    EXPECT_EQ(whole, processes * rounds);
}

}  // namespace
}  // namespace kovrant

namespace kovrant {
namespace {

// A header without END from a pipe that never ends is refused after a million cards, in
// bounded time and memory, by both commands.
TEST(endless_input, a_header_without_end_from_a_pipe_is_refused_in_bounded_memory) {
    struct Row {
        std::string what, exe;
        std::vector<std::string> args;
        std::string first, card;  // what the pipe carries: first, then card over and over
        std::string report;
    };
    const std::string simple = "SIMPLE  =                    T" + std::string(50, ' ');
    const std::string comment = "COMMENT " + std::string(72, 'x');
    const std::string refused = "FITS header has no END statement within 1000000 cards";
    const std::vector<Row> rows = {
        {"kovrant, plain header", test::kovrant_exe(), {"kovrant"}, simple, comment, refused},
        {"kovrant, compact header", test::kovrant_exe(), {"kovrant", "-n", "out"}, "CP", "COMMENT x\xFE\xFE\xF7\n", refused},  // blank runs of 26, 26 and 19
        {"kovrant-compress", compress_exe(), {"kovrant-compress"}, simple, comment, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = spawn(row.exe, row.args, dir.path, p[0], dir / "err");
        ::close(p[0]);
        std::thread writer([&] {
            sigset_t pipe_signal;  // a write to the closed pipe fails instead
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            std::string block;
            while (block.size() < (1u << 16)) block += row.card;
            std::size_t sent = 0;
            bool open = ::write(p[1], row.first.data(), row.first.size()) > 0;
            while (open && sent < (std::size_t{1} << 30)) {  // 1 GiB sent: the bound did not hold
                const ssize_t n = ::write(p[1], block.data(), block.size());
                open = n > 0;
                if (open) sent += static_cast<std::size_t>(n);
            }
            ::close(p[1]);
        });
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        writer.join();
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        const std::string err = test::read_text(dir / "err");
        EXPECT_NE(err.find(row.report), std::string::npos) << err;
        EXPECT_EQ(err.find("std::"), std::string::npos) << err;
        EXPECT_LT(seconds, 120.0);
        EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "kilobytes at most";  // under 1 GiB
        EXPECT_EQ(left_temporaries(dir.path), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

}  // namespace
}  // namespace kovrant

#include "apps/common/memory_limit.hpp"

namespace kovrant {
namespace {

TEST(pixel_limit, cgroup_texts_and_the_figure_from_memory) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {"max\n", std::nullopt},                  // v2, no limit
        {"9223372036854771712\n", std::nullopt},  // v1, no limit
        {"4294967296\n", std::uint64_t{1} << 32},
        {"1048576", std::uint64_t{1} << 20},
        {"", std::nullopt},
        {"12k\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cgroup_limit(c.text), c.limit) << c.text;
    EXPECT_EQ(pixel_limit_for(0), 0u);
    EXPECT_EQ(pixel_limit_for(3), 1u);
    EXPECT_EQ(pixel_limit_for(std::uint64_t{24} << 30), std::size_t{6} << 30);
    const std::uint64_t memory = usable_memory();
    EXPECT_GT(memory, std::uint64_t{1} << 28);  // some memory is always there
    EXPECT_EQ(default_pixel_limit(), pixel_limit_for(memory));
}

// The limit files read for a /proc/self/cgroup text: each hierarchy with the memory
// controller from the process's cgroup up to its mount, then the mounts', each once.
TEST(pixel_limit, the_limit_files_of_a_cgroup_text) {
    const std::string v1 = "/sys/fs/cgroup/memory", v2 = "/sys/fs/cgroup";
    struct Case {
        std::string own;
        std::vector<std::string> files;
    } cases[] = {
        {"", {v2 + "/memory.max", v1 + "/memory.limit_in_bytes"}},
        {"0::/\n", {v2 + "/memory.max", v1 + "/memory.limit_in_bytes"}},
        {"0::/user.slice/run.scope\n",
         {v2 + "/user.slice/run.scope/memory.max", v2 + "/user.slice/memory.max", v2 + "/memory.max",
          v1 + "/memory.limit_in_bytes"}},
        // v1 beside v2, the memory controller among others, the last line unended
        {"9:name=systemd:/\n4:cpu,memory:/api/job7\n1:cpuset:/\n0::/",
         {v1 + "/api/job7/memory.limit_in_bytes", v1 + "/api/memory.limit_in_bytes", v1 + "/memory.limit_in_bytes",
          v2 + "/memory.max"}},
        {"garbage\n3:memoryless:/x\n", {v2 + "/memory.max", v1 + "/memory.limit_in_bytes"}},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroup_limit_files(c.own), c.files) << c.own;
}

// A 22-byte stream declaring more pixels than memory holds is refused before anything is
// allocated, with both figures; -M sets the limit.
TEST(pixel_limit, declared_sizes_beyond_the_limit_are_refused_before_allocating) {
    const std::size_t limit = default_pixel_limit();
    struct Row {
        std::vector<std::string> options;
        std::uint32_t rows, cols;
        std::string report;  // empty: success
    };
    const std::vector<Row> rows = {
        {{}, 100000, 100000,
         "decode: image of 100000 x 100000 = 10000000000 pixels exceeds the limit of " + std::to_string(limit) + " pixels"},
        {{}, 65536, 2147483647,
         "decode: image of 65536 x 2147483647 = 140737488289792 pixels exceeds the limit of " +
             std::to_string(limit) + " pixels"},
        {{}, 2147483647, 2147483647, "decode: image of 2147483647 x 2147483647 pixels cannot be addressed"},
        {{"-M", "9999"}, 100, 100, "decode: image of 100 x 100 = 10000 pixels exceeds the limit of 9999 pixels"},
        {{"-M", "10000"}, 100, 100, ""},
        {{"-M", "0"}, 100, 100, "Bad value '0' for -M: a whole number from 1 to "},
        {{"-M", "1e6"}, 100, 100, "Bad value '1e6' for -M"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.report);
        TempDir dir;
        test::write_file(dir / "big.H", zero_image_stream(row.rows, row.cols));
        std::vector<std::string> args = {"kovrant"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {"-n", "out", "big.H"});
        const pid_t pid = spawn(test::kovrant_exe(), args, dir.path, -1, dir / "err");
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        const std::string err = test::read_text(dir / "err");
        if (row.report.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << err;
            EXPECT_EQ(fs::file_size(dir / "out"), 2u * row.rows * row.cols);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_NE(err.find(row.report), std::string::npos) << err;
        EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "kilobytes";
        EXPECT_EQ(test::list_dir(dir.path), (std::vector<std::string>{"big.H", "err"}));
    }
}

}  // namespace
}  // namespace kovrant

namespace kovrant {
namespace {

// Memory grows with the data a stream actually holds, not with the size it declares: a
// 73-byte invalid stream of a 300000000 x 2 image (narrow quadrants: it once touched 1.2 GB
// before failing) and a large image whose stream ends early stay small (getrusage).
TEST(memory, a_few_bytes_declaring_a_large_image_cost_little_memory) {
    Bytes cut_early = zero_image_stream(30000, 30000);
    cut_early[18] = 5;  // five planes in the first quadrant, then the stream ends
    cut_early.resize(21);
    struct Row {
        std::string what;
        Bytes stream;
        std::uint32_t rows, cols;  // what the stream declares
        std::string report;
    };
    const std::vector<Row> rows = {
        {"73-byte stream, narrow quadrants",
         test::hex("dd99 11e1a300 00000002 00000001 00000000 020201"
                   "ff207e870101001100110000ff009a6801119700e2ba001001ff00000101ff10641111000000110075010000111011ff"
                   "00000101"),
         300000000, 2, "input_nbits: unexpected end-of-file"},
        {"30000 x 30000 image ending behind its plane counts", cut_early, 30000, 30000, "unexpected end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        test::write_file(dir / "in.H", row.stream);
        // -M: the same on a machine of any memory size.
        const pid_t pid = spawn(test::kovrant_exe(), {"kovrant", "-M", "1000000000000", "-o", "raw", "-i", "in.H"},
                                dir.path, -1, dir / "err");
        int status = 0;
        struct rusage usage {};
        ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
        const std::string err = test::read_text(dir / "err");
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_NE(err.find(row.report), std::string::npos) << err;
        // Well under the declared image array (4 bytes a pixel), which the fault touched
        // whole; a quarter leaves room for the address sanitizer's shadow (an eighth).
        const long array_kilobytes = static_cast<long>(std::uint64_t{4} * row.rows * row.cols / 1024);
        EXPECT_LT(usage.ru_maxrss, array_kilobytes / 4) << "kilobytes, of an array of " << array_kilobytes;
    }
}

}  // namespace
}  // namespace kovrant
