// The compressing command: options, the FITS input read by the library's encoder, the
// compressed file kept in memory, and the output put in place without losing data (see
// apps/common/output_file.hpp).
#include "apps/kovrant-compress/compress_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apps/common/batch.hpp"
#include "apps/common/help_text.hpp"
#include "apps/common/input_file.hpp"
#include "apps/common/options.hpp"
#include "apps/common/output_file.hpp"
#include "kovrant/encoder.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

const char compress_usage[] = "Usage: kovrant-compress [-v] [-c] [-s scale] [-d log] [-n output] [input]\n";

namespace {

// The largest -T.
constexpr int thread_limit = 1024;

struct CompressRun {
    bool verbose = false;
    bool quiet = false;         // -q
    bool recursive = false;     // -r
    bool threads_given = false; // -T
    int jobs = 1;               // -j
    std::int32_t scale = 1;                                // -s
    kovrant_header_form header_form = KOVRANT_HEADER_FORM_PLAIN;  // -c: compact
    int threads = 0;  // every core the process may use, unless -T or -j says otherwise
    std::vector<std::string> inputs;  // the file names behind the options
    bool has_output = false;
    std::string output_name;
    std::string output_folder;  // -O
    Show show = Show::nothing;  // -h, --help, --version
};

// An option error: its message, then the usage line.
[[noreturn]] void fail_option(const std::string& message) {
    throw Error(message + compress_usage + "Try 'kovrant-compress --help'.\n");
}

// A whole non-negative decimal number that fits 32 bits.
bool parse_scale(const char* text, std::int32_t& scale) {
    if (*text == '\0') return false;
    std::int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return false;
    }
    scale = static_cast<std::int32_t>(value);
    return true;
}

// A thread count: a whole number from 0 (automatic) to thread_limit.
bool parse_threads(const char* text, int& threads) {
    std::int32_t value = 0;
    if (!parse_scale(text, value) || value > thread_limit) return false;
    threads = value;
    return true;
}

// The decompressor's option conventions: grouped letters (-vc), an argument attached (-s4)
// or in the next word (-s 4), the options ending at the first word that does not begin
// with '-', at a lone '-' (a file name) and behind "--".
CompressRun parse_command_line(int argc, char** argv, Log& log) {
    CompressRun run;
    OptionScanner scan;
    const Log silent;  // the scanner's messages travel in the Error instead
    for (int c; (c = next_option(scan, silent, argc, argv, "?vcs:d:n:hT:qrO:j:")) != end_of_options;) {
        const char* value = scan.option_argument;
        switch (c) {
        case 'h':
            run.show = Show::help;
            return run;
        case option_version:
            run.show = Show::version;
            return run;
        case 'v':
            run.verbose = true;
            break;
        case 'c':
            run.header_form = KOVRANT_HEADER_FORM_COMPACT;
            break;
        case 's':
            if (!parse_scale(value, run.scale))
                fail_option(std::string("Bad scale '") + value + "': the scale is a whole number from 0 to 2147483647\n");
            break;
        case 'q':
            run.quiet = true;
            break;
        case 'r':
            run.recursive = true;
            break;
        case 'O':
            run.output_folder = value;
            break;
        case 'j': {
            long long jobs = 0;
            if (!parse_count(value, 1, 1024, jobs))
                fail_option(std::string("Bad value '") + value + "' for -j: a whole number from 1 to 1024\n");
            run.jobs = static_cast<int>(jobs);
            break;
        }
        case 'T':
            run.threads_given = true;
            if (!parse_threads(value, run.threads))
                fail_option(std::string("Bad thread count '") + value + "': -T takes a whole number from 0 to " +
                            std::to_string(thread_limit) + "\n");
            break;
        case 'd':
            log.file_name = value;
            break;
        case 'n':
            run.has_output = true;
            run.output_name = value;
            break;
        default:  // -?, an unknown letter or a missing argument
            fail_option(scan.error_message);
        }
    }
    for (int index = scan.option_index; index < argc; ++index) run.inputs.emplace_back(argv[index]);
    if (run.has_output && run.inputs.size() > 1) fail_option("-n names one output: give one input only\n");
    if (run.has_output && !run.output_folder.empty()) fail_option("-O and -n exclude each other\n");
    if (!run.output_folder.empty()) {
        struct stat st {};
        const int found = ::stat(run.output_folder.c_str(), &st);
        if (found != 0 || !S_ISDIR(st.st_mode))
            fail_option("Couldn't use output folder '" + run.output_folder + "': " +
                        std::strerror(found != 0 ? errno : ENOTDIR) + "\n");
    }
    return run;
}

// Puts the bytes in place as open_output_file decides: a temporary file beside the output
// renamed over it when complete, or the name itself written in place. On any failure the
// temporary file is removed and an existing file of that name is left as it was.
void put_output_file(const std::string& output_name, ByteView bytes) {
    OutputFile file = open_output_file(output_name);
    if (!file.is_open())
        throw Error("Couldn't open output file '" + output_name + "': " + std::strerror(file.error_number()) + "\n");
    file.accept();
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.stream()) != bytes.size()) {
        const int error_number = errno != 0 ? errno : EIO;
        file.abort();
        throw Error("qwrite", error_number);
    }
    file.commit(false, "qwrite");
}

void put_standard_output(ByteView bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
        throw Error("qwrite", errno);
}

// The bytes of a regular file from its descriptor's position on; UINT64_MAX for anything else.
std::uint64_t regular_file_bytes_left(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    return position >= 0 && position <= st.st_size ? static_cast<std::uint64_t>(st.st_size - position) : UINT64_MAX;
}

// Compresses one file (input "" is standard input) to output ("" is standard output).
// Throws kovrant::Error.
void compress_file(const CompressRun& run, const std::string& input_name, const std::string& output_name,
                   const Log& log, const std::string& verbose_prefix, std::atomic<std::uint64_t>& bytes_read) {
    InputFile input;
    if (!open_input(input, input_name, bytes_read))
        throw Error("Couldn't open input file '" + input_name + "': " + std::strerror(errno) + "\n");
    if (!output_name.empty() && is_same_file(input.fd, output_name))
        throw Error("Output file '" + output_name + "' is the input file; name another output with -n\n");

    Encoder encoder;
    encoder.set_source(read_input, &input);  // counts what it reads, for the progress bar
    encoder.set_input_size(regular_file_bytes_left(input.fd));
    encoder.set_scale(run.scale);
    encoder.set_header_form(run.header_form);
    encoder.set_threads(static_cast<unsigned>(run.threads));
    (void)encoder.read_input();
    input.close();

    encoder.compress();  // kept in the encoder: the output is put in place only when whole
    if (run.verbose) {
        const kovrant_compress_figures figures = encoder.figures();
        char line[96];
        std::snprintf(line, sizeof line, "%6.3f bits/pixel, compression factor %5.1f\n", figures.bits_per_pixel,
                      figures.compression_factor);
        log_text(Log{log.file_name, false, log.buffer}, line);
        report_error(log, verbose_prefix + line);
    }

    if (!output_name.empty()) put_output_file(output_name, encoder.output());
    else put_standard_output(encoder.output());
}

}  // namespace

int run_compress_command(int argc, char** argv, Log& log) {
    CompressRun run = parse_command_line(argc, argv, log);
    if (run.show != Show::nothing) {
        errno = 0;
        if (std::fputs(run.show == Show::help ? kovrant_compress_help_text : version_text, stdout) < 0 ||
            std::fflush(stdout) != 0)
            throw Error("qwrite", errno);
        return 0;
    }

    std::vector<BatchFile> files;
    if (run.inputs.empty()) {
        files.push_back({{}, run.output_name, {}, {}, 0});
    } else {
        files = collect_inputs(run.inputs, run.recursive, {".fits", ".fit", ".fts"});
        if (run.has_output) files[0].output = run.output_name;
        else plan_outputs(files, ".H", run.output_folder);
    }
    // One file reports as it always has; in a batch each report names its file.
    const bool many = run.inputs.size() > 1 || files.size() > 1 || run.recursive;
    if (run.jobs > 1 && !run.threads_given) run.threads = std::max(1, usable_cores() / run.jobs);

    ProgressBar progress;
    progress.program = "kovrant-compress";
    progress.enabled = !run.quiet && stderr_is_terminal();
    progress.files_total = files.size();
    for (const BatchFile& f : files) progress.bytes_total += f.size;

    const std::size_t failed = run_batch(files, run.jobs, log, progress,
        [&](std::size_t i, const Log& file_log, std::atomic<std::uint64_t>& bytes_read) {
            const BatchFile& f = files[i];
            const std::string prefix = "kovrant-compress: " + f.input + ": ";
            try {
                if (!f.folder_error.empty()) throw Error("Couldn't read folder: " + f.folder_error + "\n");
                if (!f.duplicate_of.empty())
                    throw Error("skipped: its output '" + f.output + "' is that of '" + f.duplicate_of + "'\n");
                compress_file(run, f.input, f.output, file_log, many ? f.input + ": " : std::string(), bytes_read);
                return true;
            } catch (const Error& e) {
                // The library's report of a memory shortage it could not place is the
                // command's own backstop report, as for a failed allocation here.
                if (e.code() != ErrorCode::memory || e.text() != "insufficient memory\n") {
                    log_text(Log{file_log.file_name, false, file_log.buffer}, e.text());
                    report_error(file_log, many ? prefix + e.text() : e.text());
                    return false;
                }
            } catch (const std::bad_alloc&) {
            }
            report_error(file_log, (many ? prefix : std::string("kovrant-compress: ")) + "insufficient memory\n");
            return false;
        });
    return failed == 0 ? 0 : 255;
}

void report_compress_error(const Log& log, const Error& error) {
    log_text(Log{log.file_name, true}, error.text());
}

}  // namespace kovrant
