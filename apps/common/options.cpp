// The decompressor's command line.
#include "apps/common/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace kovrant {

namespace {

constexpr const char* option_letters = "?uvso:d:i:n:";

// Opens a file for binary writing without emptying it: the command empties it only once
// it is known not to be the input.
std::FILE* open_output(const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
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
    return input.substr(0, input.find('.')) + suffix;
}

int next_option(OptionScanner& scan, const Log& log, int argc, char** argv, const char* letters) {
    if (scan.option_position == 1) {
        if (scan.option_index >= argc || argv[scan.option_index][0] != '-' ||
            argv[scan.option_index][1] == '\0')
            return end_of_options;
        if (std::strcmp(argv[scan.option_index], "--") == 0) {
            ++scan.option_index;
            return end_of_options;
        }
    }
    const char* arg = argv[scan.option_index];
    const char letter = arg[scan.option_position];
    const char* entry = letter == ':' ? nullptr : std::strchr(letters, letter);
    scan.error_message.clear();
    if (entry == nullptr) {
        scan.error_message = std::string(argv[0]) + ": unknown option, -" + letter + "\n";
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
            scan.error_message = std::string(argv[0]) + ": argument missing for -" + letter + "\n";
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

int parse_arguments(RunSettings& s, int argc, char** argv) {
    OptionScanner scan;
    int error = 0;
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
                s.output_format != "hhh") {
                log_message(s.log, "Illegal input format %s\n", arg);
                print_usage(s.log, argc, argv);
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
                log_message(s.log, "Couldn't open input file '%s'\n", arg);
                print_usage(s.log, argc, argv);
                error = 1;
            }
            break;
        case 'n':
            s.output_name = arg;
            replace_stream(s.output, open_output(arg), stdout);
            if (s.output == nullptr) {
                log_message(s.log, "Couldn't open output file '%s'\n", arg);
                print_usage(s.log, argc, argv);
                error = 1;
            }
            break;
        default:  // '?': -?, an unknown letter or a missing argument
            print_usage(s.log, argc, argv);
            error = 1;
            break;
        }
    }
    if (error == 0 && scan.option_index < argc) {
        const char* name = argv[scan.option_index];
        s.input_name = name;
        replace_stream(s.input, std::fopen(name, "rb"), stdin);
        if (s.input == nullptr) {
            log_message(s.log, "Couldn't open input file '%s'\n", name);
            print_usage(s.log, argc, argv);
            error = 1;
        }
        if (error == 0 && s.output == stdout) {
            s.output_name = derived_output_name(name, ".fit");
            s.output = open_output(s.output_name);
            if (s.output == nullptr) {
                s.output = stdout;
                log_message(s.log, "Output file '%s' not opened\n", s.output_name.c_str());
                print_usage(s.log, argc, argv);
                error = 1;
            }
        }
        ++scan.option_index;
    }
    if (error == 0 && scan.option_index < argc) {
        log_message(s.log, "Too many parameters: %s ...\n", argv[scan.option_index]);
        print_usage(s.log, argc, argv);
        error = 1;
    }
    if (error == 0 && s.input != nullptr && s.output != nullptr && same_file(s.input, s.output)) {
        log_message(s.log, "Output file '%s' is the input file; it is left unchanged\n",
                    s.output_name.empty() ? "(standard output)" : s.output_name.c_str());
        print_usage(s.log, argc, argv);
        error = 1;
    }
    if (error == 0 && s.output != stdout) {
        // The output is accepted: empty it now (a pipe or device cannot be, and need not be).
        (void)::ftruncate(::fileno(s.output), 0);
    }
    return error;
}

void close_named_streams(RunSettings& s) {
    if (s.input != nullptr && s.input != stdin) std::fclose(s.input);
    if (s.output != nullptr && s.output != stdout) std::fclose(s.output);
    s.input = stdin;
    s.output = stdout;
}

}  // namespace kovrant
