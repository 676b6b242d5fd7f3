// The kovrant command: command line, and the conversion of each input.
#include "apps/kovrant/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <vector>

#include "apps/common/batch.hpp"
#include "apps/common/comment_time.hpp"
#include "apps/common/help_text.hpp"
#include "apps/common/input_file.hpp"
#include "apps/common/memory_limit.hpp"
#include "apps/common/output_file.hpp"
#include "apps/common/signals.hpp"
#include "apps/common/progress.hpp"
#include "apps/kovrant/listing.hpp"
#include "kovrant/decoder.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

namespace {

constexpr int exit_failure_status = 255;  // -1 as the shell sees it
constexpr const char* option_letters = "?uvso:d:i:n:hS:W:qrtlO:j:T:M:";

// The reason behind an errno, for standard error ("" when there is none).
std::string reason(int error_number) {
    return error_number == 0 ? std::string() : std::string(": ") + std::strerror(error_number);
}

// The -o names and the library's formats.
kovrant_format format_code(const std::string& name) { return kovrant_format_from_name(name.c_str()); }

const char* format_name(kovrant_format format) {
    switch (format) {
    case KOVRANT_FORMAT_FITS: return "fits";
    case KOVRANT_FORMAT_NET: return "net";
    case KOVRANT_FORMAT_HHH: return "hhh";
    case KOVRANT_FORMAT_PNG: return "png";
    default: return "raw";
    }
}

// Whether the last file's image is freed by its decoder, on the decoder's threads, rather
// than left to the exit, which tears a process's memory down on one thread. Freeing first
// stops the threads and gives the pages back on all of them. Measured on the 15-core
// development machine (whole runs, medians of 7 to 21 interleaved pairs): on three to five
// threads freeing took 4 to 7 ms off images of 8 to 17 million pixels (the 4007 x 2671
// frame, 4096 x 4096) and 57 ms off the 12021 x 8013 mosaic; from six threads on, the
// kernel there let the command end before the memory of such an image was torn down, so
// freeing cost them 3.5 to 5 ms, while the mosaic's 385 MB it still tore down in the exit's
// time (freeing saved 45 ms on 15 threads); on one or two threads, which give the array
// huge pages, and below 8 million pixels, freeing gained nothing.
bool free_before_exit(std::uint64_t pixels, int threads) {
    constexpr std::uint64_t large = std::uint64_t{1} << 23, very_large = std::uint64_t{1} << 25;
    return pixels >= large && threads >= 3 && (threads <= 5 || pixels >= very_large);
}

// One file of the run: what convert_file needs besides the settings.
struct FileRun {
    const RunSettings& settings;
    const std::string& program;  // the base name, for standard error
    const char* argv0;           // the name as run, for the usage line
    std::string start;           // the start line's text, without " rval"
    std::time_t now;
    ListedFile* listed;     // -l: where the file's figures go
    std::vector<Decoder>* kept;  // where the decoder goes after success, or null: freed
};

void refuse_file(const FileRun& run, const Log& log, const std::string& file, const std::string& message,
                 const std::string& extra) {
    log_text(log, message);
    print_usage(log, run.argv0);
    log_text(log, run.start + " rval -1\n");
    std::string what = message.substr(0, message.size() - 1);
    report_error(log, run.program + ": " + file + ": " + what + extra + "\n");
}

// The report of a failed file: its log text (a log report), and on standard error the
// program's and the file's name before the report.
void report_failure(const FileRun& run, const Log& log, const std::string& file, const Error& error) {
    if (error.channel() == Channel::log) log_text(log, error.text());
    std::string report = run.program + ": " + file + ": " + error.text();
    if (report.back() != '\n') report += '\n';
    report_error(log, report);
}

// Decodes, reconstructs and writes one file; reports any failure in log (held until the
// file's turn) and on standard error. Returns whether the file succeeded.
bool convert_file(const FileRun& run, const BatchFile& file, const Log& log,
                  std::atomic<std::uint64_t>& bytes_read) {
    const RunSettings& s = run.settings;
    const std::string shown = file.input.empty() ? standard_input_name : file.input;
    if (!file.folder_error.empty()) {
        log_message(log, "Couldn't read folder '%s'\n", file.input.c_str());
        report_error(log, run.program + ": " + file.input + ": Couldn't read folder: " + file.folder_error + "\n");
        return false;
    }
    if (!file.duplicate_of.empty()) {
        log_message(log, "Output file '%s' is that of '%s'; '%s' is skipped\n", file.output.c_str(),
                    file.duplicate_of.c_str(), file.input.c_str());
        report_error(log, run.program + ": " + file.input + ": skipped: its output '" + file.output +
                              "' is that of '" + file.duplicate_of + "'\n");
        return false;
    }

    InputFile input;
    if (!open_input(input, file.input, bytes_read)) {
        const int e = errno;
        refuse_file(run, log, shown, "Couldn't open input file '" + file.input + "'\n", reason(e));
        return false;
    }

    if (s.list) {
        try {
            *run.listed = list_stream(read_input, &input, format_code(s.output_format));
        } catch (const Error& error) {
            report_failure(run, log, shown, error);
            return false;
        }
        struct stat st {};
        if (!file.input.empty() && ::fstat(input.fd, &st) == 0 && S_ISREG(st.st_mode)) run.listed->compressed = st.st_size;
        report_result(log, listing_row(*run.listed, shown, s.verbose_flag));
        return true;
    }

    const bool to_file = !file.output.empty() && !s.test;
    OutputFile named;
    std::FILE* output = stdout;
    if (to_file) {
        struct stat out_st {};
        if (same_regular_file(input.fd, ::stat(file.output.c_str(), &out_st) == 0 ? &out_st : nullptr)) {
            refuse_file(run, log, shown, "Output file '" + file.output + "' is the input file; it is left unchanged\n", "");
            return false;
        }
        named = open_output_file(file.output);
        if (!named.is_open()) {
            const int e = named.error_number();
            refuse_file(run, log, shown,
                        s.output_name.empty() ? "Output file '" + file.output + "' not opened\n"
                                              : "Couldn't open output file '" + file.output + "'\n",
                        reason(e));
            return false;
        }
        output = named.stream();
        named.accept();
    } else if (struct stat out_st {}; !s.test && ::fstat(STDOUT_FILENO, &out_st) == 0 &&
                                      same_regular_file(input.fd, &out_st)) {
        refuse_file(run, log, shown, "Output file '(standard output)' is the input file; it is left unchanged\n", "");
        return false;
    }

    log_text(log, run.start);
    try {
        Decoder decoder;
        decoder.set_source(read_input, &input);
        if (!s.test) decoder.set_sink(output);
        decoder.set_output_format(format_code(s.output_format));
        decoder.set_smoothing(s.smooth_flag);
        decoder.set_comment_time(run.now);
        decoder.set_png_stretch(s.png_stretch);
        decoder.set_png_max_width(s.png_width);
        decoder.set_threads(s.threads >= 0 ? static_cast<unsigned>(s.threads) : 0);  // no -T: every core
        decoder.set_pixel_limit(s.max_pixels);
        const kovrant_header header = decoder.read_header();
        decoder.read_body();
        log_message(log, " rval 0\n");
        if (!s.test) decoder.write();  // -t: the whole file decoded, nothing written
        if (s.verbose_flag)
            log_message(log, "Image size (%d,%d)  Scale factor %d  %sOutput in %s format\n", header.cols, header.rows,
                        header.scale, s.smooth_flag ? "Smoothed  " : "", format_name(header.format));
        input.close();
        // The output must be complete on disk before the input may go.
        if (to_file) {
            output = nullptr;
            named.commit(s.unlink_input, "output");
        } else if (!s.test) {
            errno = 0;
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw Error("output", errno != 0 ? errno : EIO);
            if (s.unlink_input && ::fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS)
                throw Error("output", errno);
        }
        // A large image on several threads is freed here instead (free_before_exit).
        const auto pixels = static_cast<std::uint64_t>(header.rows) * static_cast<std::uint64_t>(header.cols);
        const int threads = s.threads > 0 ? s.threads : usable_cores();
        if (run.kept != nullptr && !free_before_exit(pixels, threads)) run.kept->push_back(std::move(decoder));
    } catch (const Error& error) {
        if (output != nullptr) std::fflush(output);
        report_failure(run, log, shown, error);
        named.abort();
        return false;
    } catch (const std::bad_alloc&) {
        // Every allocation that a hostile file can make large is checked where it happens;
        // this is the backstop for the small ones, so that even then the run ends reported.
        const std::string text = "kovrant: insufficient memory\n";
        log_text(log, text);
        report_error(log, run.program + ": " + shown + ": " + text);
        named.abort();
        return false;
    }
    if (s.test) report_result(log, shown + ": OK\n");
    if (s.unlink_input && !file.input.empty() && !s.test) {
        log_message(log, "Unlinking '%s'\n", file.input.c_str());
        if (std::remove(file.input.c_str()) != 0) log_message(log, "Unlink failed: %d\n", errno);
    }
    return true;
}

// Writes a help or version text to standard output; 255 when it could not be written.
int show_text(const char* text, const std::string& program) {
    errno = 0;
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        const std::string report = program + ": (standard output)" + reason(errno) + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        return exit_failure_status;
    }
    return 0;
}

void report_refusal(const RunSettings& s, const std::string& program) {
    std::string text;
    if (s.refusal == Refusal::usage)
        text = "Usage: " + program + " [-v] [-s] [-o raw|net|fits|hhh]\nTry '" + program + " --help'.\n";
    else
        text = program + ": " + s.refusal_what + "\nTry '" + program + " --help'.\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void print_usage(const Log& log, const char* argv0) {
    log_message(log, "Usage: %s [-v] [-s] [-o raw|net|fits|hhh]\n", argv0);
}

int parse_arguments(RunSettings& s, int argc, char** argv) {
    OptionScanner scan;
    const char* argv0 = argc > 0 ? argv[0] : "kovrant";
    auto refuse = [&](Refusal kind, std::string what) {
        print_usage(s.log, argv0);
        s.refusal = kind;
        s.refusal_what = std::move(what);
        return 1;
    };
    // A count option: its value from lowest to highest, else an option error.
    auto count = [&](char letter, const char* arg, long long lowest, long long highest, int& value) {
        long long v = 0;
        if (parse_count(arg, lowest, highest, v)) {
            value = static_cast<int>(v);
            return 0;
        }
        log_message(s.log, "Bad value '%s' for -%c: a whole number from %lld to %lld\n", arg, letter, lowest, highest);
        return refuse(Refusal::option, std::string("Bad value '") + arg + "' for -" + letter +
                                           ": a whole number from " + std::to_string(lowest) + " to " +
                                           std::to_string(highest));
    };
    bool png_option = false;  // -S or -W seen
    for (;;) {
        const int c = next_option(scan, s.log, argc, argv, option_letters);
        if (c == end_of_options) break;
        const char* arg = scan.option_argument;
        switch (c) {
        case 'u':
            log_message(s.log, "Set to unlink file\n");
            s.unlink_input = true;
            break;
        case 'v':
            s.verbose_flag = true;
            break;
        case 's':
            s.smooth_flag = true;
            break;
        case 'o':
            s.output_format = arg;
            if (s.output_format != "raw" && s.output_format != "net" && s.output_format != "fits" &&
                s.output_format != "hhh" && s.output_format != "png") {
                log_message(s.log, "Illegal input format %s\n", arg);
                return refuse(Refusal::option, std::string("Illegal input format ") + arg);
            }
            break;
        case 'S':
            png_option = true;
            if (std::strcmp(arg, "linear") == 0) {
                s.png_stretch = KOVRANT_STRETCH_LINEAR;
            } else if (std::strcmp(arg, "log") == 0) {
                s.png_stretch = KOVRANT_STRETCH_LOG;
            } else if (std::strcmp(arg, "asinh") == 0) {
                s.png_stretch = KOVRANT_STRETCH_ASINH;
            } else {
                log_message(s.log, "Illegal stretch %s (linear, log or asinh)\n", arg);
                return refuse(Refusal::option, std::string("Illegal stretch ") + arg + " (linear, log or asinh)");
            }
            break;
        case 'W': {
            png_option = true;
            long long width = 0;
            if (!parse_count(arg, 1, INT32_MAX, width)) {
                log_message(s.log, "Illegal width %s (a whole number of pixels, at least 1)\n", arg);
                return refuse(Refusal::option, std::string("Illegal width ") + arg + " (a whole number of pixels, at least 1)");
            }
            s.png_width = static_cast<std::uint32_t>(width);
            break;
        }
        case 'd':
            s.log.file_name = arg;
            break;
        case 'i':
            s.input_name = arg;
            break;
        case 'n':
            s.output_name = arg;
            break;
        case 'q':
            s.quiet = true;
            break;
        case 'r':
            s.recursive = true;
            break;
        case 't':
            s.test = true;
            break;
        case 'l':
            s.list = true;
            break;
        case 'O':
            s.output_folder = arg;
            break;
        case 'j':
            if (count('j', arg, 1, 1024, s.jobs) != 0) return 1;
            break;
        case 'T': {
            // The compressor's text for the same option.
            long long threads = 0;
            if (!parse_count(arg, 0, 1024, threads)) {
                log_message(s.log, "Bad thread count '%s': -T takes a whole number from 0 to 1024\n", arg);
                return refuse(Refusal::option, std::string("Bad thread count '") + arg +
                                                   "': -T takes a whole number from 0 to 1024");
            }
            s.threads = static_cast<int>(threads);
            break;
        }
        case 'M': {
            // At most what an image array can address: 4 bytes a pixel.
            constexpr long long most = PTRDIFF_MAX / 4;
            long long pixels = 0;
            if (!parse_count(arg, 1, most, pixels)) {
                log_message(s.log, "Bad value '%s' for -M: a whole number from 1 to %lld\n", arg, most);
                return refuse(Refusal::option, std::string("Bad value '") + arg +
                                                   "' for -M: a whole number from 1 to " + std::to_string(most));
            }
            s.max_pixels = static_cast<std::size_t>(pixels);
            break;
        }
        case 'h':
            s.show = Show::help;
            return 0;
        case option_version:
            s.show = Show::version;
            return 0;
        default:  // '?': -?, an unknown letter or a missing argument
            return scan.error_what.empty() ? refuse(Refusal::usage, {}) : refuse(Refusal::option, scan.error_what);
        }
    }
    if (png_option && s.output_format != "png") {
        log_message(s.log, "-S and -W apply only to -o png\n");
        return refuse(Refusal::option, "-S and -W apply only to -o png");
    }
    s.first_file = scan.option_index;
    for (int i = scan.option_index; i < argc; ++i) s.files.emplace_back(argv[i]);
    auto misuse = [&](const char* what) {
        log_message(s.log, "%s\n", what);
        return refuse(Refusal::option, what);
    };
    if (!s.output_name.empty() && s.files.size() > 1) return misuse("-n names one output: give one input only");
    if (!s.output_folder.empty() && !s.output_name.empty()) return misuse("-O and -n exclude each other");
    if (s.test && s.list) return misuse("-t and -l exclude each other");
    if (!s.output_folder.empty()) {
        struct stat st {};
        if (::stat(s.output_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            const int e = ::stat(s.output_folder.c_str(), &st) != 0 ? errno : ENOTDIR;
            log_message(s.log, "Couldn't use output folder '%s'\n", s.output_folder.c_str());
            return refuse(Refusal::option, "Couldn't use output folder '" + s.output_folder + "'" + reason(e));
        }
    }
    return 0;
}

int run_command(int argc, char** argv, std::time_t now, std::vector<Decoder>* kept) {
    RunSettings s;
    const std::string program = program_base_name(argc > 0 ? argv[0] : "kovrant");
    if (parse_arguments(s, argc, argv) != 0) {
        std::string start = "KOVRANT started: ";
        for (int i = 0; i < argc; ++i) (start += " '") += std::string(argv[i]) + "'";
        log_text(s.log, start + " rval -1\n");
        report_refusal(s, program);
        return exit_failure_status;
    }
    if (s.show == Show::help) return show_text(kovrant_help_text, program);
    if (s.show == Show::version) return show_text(version_text, program);

    // The inputs: the names behind the options (the first of them as the start line's own
    // argument), or the -i file, or standard input.
    std::vector<BatchFile> files;
    if (!s.files.empty()) {
        files = collect_inputs(s.files, s.recursive, {".H"});
        if (!s.test && !s.list) {
            if (s.output_name.empty())
                plan_outputs(files, s.output_format == "png" ? ".png" : ".fit", s.output_folder);
            else files[0].output = s.output_name;
        }
    } else {
        BatchFile f;
        f.input = s.input_name;
        f.output = s.output_name;
        files.push_back(f);
    }
    std::string prefix = "KOVRANT started: ";
    for (int i = 0; i < s.first_file; ++i) (prefix += " '") += std::string(argv[i]) + "'";

    int threads = s.threads;
    if (threads < 0 && s.jobs > 1) threads = std::max(1, usable_cores() / s.jobs);
    RunSettings per_file = s;
    per_file.threads = threads;
    // A few bytes may declare any size: refuse what the image array cannot have of memory.
    if (per_file.max_pixels == 0) per_file.max_pixels = default_pixel_limit();

    ProgressBar progress;
    progress.program = program;
    progress.enabled = !s.quiet && !s.list && stderr_is_terminal();
    progress.files_total = files.size();
    for (const BatchFile& f : files) progress.bytes_total += f.size;

    std::vector<ListedFile> listed(files.size());
    if (s.list) std::fputs(listing_title().c_str(), stdout);
    const std::size_t failed = run_batch(files, s.jobs, s.log, progress,
        [&](std::size_t i, const Log& log, std::atomic<std::uint64_t>& bytes_read) {
            const BatchFile& f = files[i];
            // Only the last file's decoder may outlive its file: nothing runs after it.
            const bool last = i + 1 == files.size() && (s.jobs == 1 || files.size() == 1);
            FileRun run{per_file, program, argc > 0 ? argv[0] : "kovrant", s.files.empty() ? prefix : prefix + " '" + f.input + "'", now, &listed[i],
                        last ? kept : nullptr};
            if (s.files.empty()) {
                run.start = "KOVRANT started: ";
                for (int a = 0; a < argc; ++a) (run.start += " '") += std::string(argv[a]) + "'";
            }
            const bool ok = convert_file(run, f, log, bytes_read);
            if (s.quiet) {
                // -q drops the OK lines; failures stay.
                LogBuffer* held = log.buffer;
                held->entries.erase(std::remove_if(held->entries.begin(), held->entries.end(),
                                                   [](const LogBuffer::Entry& e) { return e.to_stdout; }),
                                    held->entries.end());
            }
            return ok;
        });
    if (s.list && files.size() > 1) {
        std::vector<ListedFile> good;
        for (const ListedFile& f : listed)
            if (!f.kind.empty()) good.push_back(f);
        std::fputs(listing_totals(good).c_str(), stdout);
    }
    errno = 0;
    if (std::fflush(stdout) != 0 && (s.list || s.test)) {
        const std::string report = program + ": (standard output)" + reason(errno) + "\n";
        std::fwrite(report.data(), 1, report.size(), stderr);
        return exit_failure_status;
    }
    return failed == 0 ? 0 : exit_failure_status;
}

void command_main(int argc, char** argv) {
    // A closed pipe or a file over the size limit is a failed write to report; an interrupt
    // removes the temporary outputs.
    install_signal_cleanup();
    // The last decoder is left to the exit, which gives its memory and threads back at once;
    // std::exit does not destroy it.
    std::vector<Decoder> kept;
    kept.reserve(1);
    std::exit(run_command(argc, argv, comment_time(), &kept));
}

}  // namespace kovrant
