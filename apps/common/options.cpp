// The decompressor's command line.
#include "apps/common/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kovrant {

namespace {

constexpr const char* option_letters = "?uvso:d:i:n:hS:W:";

// Opens the named output (an output opened before is given up): a temporary file beside
// it, or the name itself in place, never emptied here. Null with errno set on failure.
std::FILE* open_output(RunSettings& s, const std::string& name) {
    s.output_file = open_output_file(name);
    if (!s.output_file.is_open()) errno = s.output_file.error_number();
    return s.output_file.stream();
}

// A -W value: a whole number of pixels from 1 to INT32_MAX, digits only.
bool parse_width(const char* text, std::int32_t& width) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > INT32_MAX) return false;
    width = static_cast<std::int32_t>(value);
    return true;
}

void replace_stream(std::FILE*& slot, std::FILE* opened, std::FILE* standard) {
    if (slot != nullptr && slot != standard) std::fclose(slot);
    slot = opened;
}

}  // namespace

namespace {

bool same_regular_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool same_file(std::FILE* a, std::FILE* b) {
    struct stat sa {}, sb {};
    return ::fstat(::fileno(a), &sa) == 0 && ::fstat(::fileno(b), &sb) == 0 && same_regular_file(sa, sb);
}

bool same_file(std::FILE* open_file, const std::string& name) {
    struct stat sa {}, sb {};
    return ::fstat(::fileno(open_file), &sa) == 0 && ::stat(name.c_str(), &sb) == 0 && same_regular_file(sa, sb);
}

std::string derived_output_name(const std::string& input, const char* suffix) {
    const std::size_t slash = input.rfind('/');
    const std::size_t file_name = slash == std::string::npos ? 0 : slash + 1;
    return input.substr(0, input.find('.', file_name)) + suffix;
}

std::string program_base_name(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash == nullptr ? argv0 : slash + 1;
}

int next_option(OptionScanner& scan, const Log& log, int argc, char** argv, const char* letters) {
    if (scan.option_position == 1) {
        if (scan.option_index >= argc || argv[scan.option_index][0] != '-' ||
            argv[scan.option_index][1] == '\0')
            return end_of_options;
        const char* word = argv[scan.option_index];
        if (word[1] == '-') {
            ++scan.option_index;
            if (word[2] == '\0') return end_of_options;  // "--"
            scan.option_argument = nullptr;
            scan.error_message.clear();
            if (std::strcmp(word, "--help") == 0 && std::strchr(letters, 'h') != nullptr) return 'h';
            if (std::strcmp(word, "--version") == 0) return option_version;
            scan.error_what = std::string("unknown option, ") + word;
            scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
            log_text(log, scan.error_message);
            return '?';
        }
    }
    const char* arg = argv[scan.option_index];
    const char letter = arg[scan.option_position];
    const char* entry = letter == ':' ? nullptr : std::strchr(letters, letter);
    scan.error_message.clear();
    scan.error_what.clear();
    if (entry == nullptr) {
        scan.error_what = std::string("unknown option, -") + letter;
        scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
        log_text(log, scan.error_message);
        if (arg[++scan.option_position] == '\0') {
            ++scan.option_index;
            scan.option_position = 1;
        }
        return '?';
    }
    if (entry[1] == ':') {
        if (arg[scan.option_position + 1] != '\0') {
            scan.option_argument = arg + scan.option_position + 1;
            ++scan.option_index;
        } else if (++scan.option_index >= argc) {
            scan.error_what = std::string("argument missing for -") + letter;
            scan.error_message = std::string(argv[0]) + ": " + scan.error_what + "\n";
            log_text(log, scan.error_message);
            scan.option_position = 1;
            return '?';
        } else {
            scan.option_argument = argv[scan.option_index++];
        }
        scan.option_position = 1;
        return letter;
    }
    if (arg[++scan.option_position] == '\0') {
        ++scan.option_index;
        scan.option_position = 1;
    }
    scan.option_argument = nullptr;
    return letter;
}

void print_usage(const Log& log, int, char** argv) {
    log_message(log, "Usage: %s [-v] [-s] [-o raw|net|fits|hhh]\n", argv[0]);
}

namespace {

// Records why the command line was refused, for the report on standard error; the log
// already has its message.
void refuse(RunSettings& s, Refusal kind, std::string what, std::string file = {}) {
    s.refusal = kind;
    s.refusal_what = std::move(what);
    s.refusal_file = std::move(file);
}

std::string with_reason(const std::string& what, int error_number) {
    return error_number == 0 ? what : what + ": " + std::strerror(error_number);
}

}  // namespace

int parse_arguments(RunSettings& s, int argc, char** argv) {
    OptionScanner scan;
    int error = 0;
    bool png_option = false;  // -S or -W seen
    while (error == 0) {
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
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::option, std::string("Illegal input format ") + arg);
                error = 1;
            }
            break;
        case 'S':
            png_option = true;
            if (const auto stretch = stretch_from_name(arg)) {
                s.png.stretch = *stretch;
            } else {
                log_message(s.log, "Illegal stretch %s (linear, log or asinh)\n", arg);
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::option, std::string("Illegal stretch ") + arg + " (linear, log or asinh)");
                error = 1;
            }
            break;
        case 'W':
            png_option = true;
            if (!parse_width(arg, s.png.max_width)) {
                log_message(s.log, "Illegal width %s (a whole number of pixels, at least 1)\n", arg);
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::option, std::string("Illegal width ") + arg + " (a whole number of pixels, at least 1)");
                error = 1;
            }
            break;
        case 'd':
            s.log.file_name = arg;
            break;
        case 'i':
            s.input_name = arg;
            replace_stream(s.input, std::fopen(arg, "rb"), stdin);
            if (s.input == nullptr) {
                const int e = errno;
                log_message(s.log, "Couldn't open input file '%s'\n", arg);
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::file, with_reason(std::string("Couldn't open input file '") + arg + "'", e), arg);
                error = 1;
            }
            break;
        case 'n':
            s.output_name = arg;
            s.output = open_output(s, arg);
            if (s.output == nullptr) {
                const int e = errno;
                log_message(s.log, "Couldn't open output file '%s'\n", arg);
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::file, with_reason(std::string("Couldn't open output file '") + arg + "'", e), arg);
                error = 1;
            }
            break;
        case 'h':
            s.show = Show::help;
            return 0;
        case option_version:
            s.show = Show::version;
            return 0;
        default:  // '?': -?, an unknown letter or a missing argument
            print_usage(s.log, argc, argv);
            if (scan.error_what.empty()) refuse(s, Refusal::usage, {});
            else refuse(s, Refusal::option, scan.error_what);
            error = 1;
            break;
        }
    }
    if (error == 0 && png_option && s.output_format != "png") {
        log_message(s.log, "-S and -W apply only to -o png\n");
        print_usage(s.log, argc, argv);
        refuse(s, Refusal::option, "-S and -W apply only to -o png");
        error = 1;
    }
    if (error == 0 && scan.option_index < argc) {
        const char* name = argv[scan.option_index];
        s.input_name = name;
        replace_stream(s.input, std::fopen(name, "rb"), stdin);
        if (s.input == nullptr) {
            const int e = errno;
            log_message(s.log, "Couldn't open input file '%s'\n", name);
            print_usage(s.log, argc, argv);
            refuse(s, Refusal::file, with_reason(std::string("Couldn't open input file '") + name + "'", e), name);
            error = 1;
        }
        if (error == 0 && s.output == stdout) {
            s.output_name = derived_output_name(name, s.output_format == "png" ? ".png" : ".fit");
            s.output = open_output(s, s.output_name);
            if (s.output == nullptr) {
                const int e = errno;
                s.output = stdout;
                log_message(s.log, "Output file '%s' not opened\n", s.output_name.c_str());
                print_usage(s.log, argc, argv);
                refuse(s, Refusal::file, with_reason("Output file '" + s.output_name + "' not opened", e), name);
                error = 1;
            }
        }
        ++scan.option_index;
    }
    if (error == 0 && scan.option_index < argc) {
        log_message(s.log, "Too many parameters: %s ...\n", argv[scan.option_index]);
        print_usage(s.log, argc, argv);
        refuse(s, Refusal::option, std::string("Too many parameters: ") + argv[scan.option_index] + " ...");
        error = 1;
    }
    // A named output is compared by its name: what is open may be a temporary file.
    if (error == 0 && s.input != nullptr && s.output != nullptr &&
        (s.output_name.empty() ? same_file(s.input, s.output) : same_file(s.input, s.output_name))) {
        const std::string named = s.output_name.empty() ? "(standard output)" : s.output_name;
        log_message(s.log, "Output file '%s' is the input file; it is left unchanged\n", named.c_str());
        print_usage(s.log, argc, argv);
        refuse(s, Refusal::file, "Output file '" + named + "' is the input file; it is left unchanged",
               s.input_name.empty() ? standard_input_name : s.input_name);
        error = 1;
    }
    if (error == 0) s.output_file.accept();
    return error;
}

void report_refusal(const RunSettings& s, const std::string& program) {
    std::string text;
    switch (s.refusal) {
    case Refusal::none:
        return;
    case Refusal::usage:
        text = "Usage: " + program + " [-v] [-s] [-o raw|net|fits|hhh]\nTry '" + program + " --help'.\n";
        break;
    case Refusal::option:
        text = program + ": " + s.refusal_what + "\nTry '" + program + " --help'.\n";
        break;
    case Refusal::file:
        text = program + ": " + s.refusal_file + ": " + s.refusal_what + "\n";
        break;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void close_named_streams(RunSettings& s) {
    if (s.input != nullptr && s.input != stdin) std::fclose(s.input);
    s.output_file.abort();
    s.input = stdin;
    s.output = stdout;
}

}  // namespace kovrant
