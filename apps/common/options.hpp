// Command line of the decompressor: the option scanner, the run settings it fills, the
// opening of the input and output files and the usage line.
#pragma once

#include <cstdio>
#include <string>

#include "apps/common/log.hpp"

namespace kovrant {

// Everything the command line decides, and the streams it opened.
struct RunSettings {
    bool verbose_flag = false;  // -v
    bool smooth_flag = false;   // -s
    bool unlink_input = false;  // -u
    std::string output_format;  // -o, or empty until decode picks the default
    Log log;                    // -d names log.file_name
    std::string input_name;     // -i or the positional argument; empty for standard input
    std::string output_name;    // -n or the derived name; empty for standard output
    std::FILE* input = stdin;
    std::FILE* output = stdout;
};

// Scanner position in one argument vector.
struct OptionScanner {
    int option_index = 1;                   // next argument to examine
    int option_position = 1;                // next letter inside it, behind its '-'
    const char* option_argument = nullptr;  // argument of the letter just returned
    std::string error_message;              // the message of the last '?' returned, if any
};

constexpr int end_of_options = -1;

// Returns the next option letter, '?' for an error (after logging the unknown-option or
// missing-argument message, which is also kept in scan.error_message), or end_of_options. `letters` lists the option letters, a
// letter followed by ':' taking an argument.
[[nodiscard]] int next_option(OptionScanner& scan, const Log& log, int argc, char** argv,
                              const char* letters);

// Logs "Usage: %s [-v] [-s] [-o raw|net|fits|hhh]\n" with argv[0].
void print_usage(const Log& log, int argc, char** argv);

// Sets the run settings from the command line and opens the streams. Returns 1 after an
// option error (its message and the usage line logged), else 0. A named output is emptied
// only once the whole command line has been accepted, and never when it is the input file.
[[nodiscard]] int parse_arguments(RunSettings& settings, int argc, char** argv);

// The input name cut at its first '.' (wherever it stands, in a directory part too), or
// kept whole without one, with suffix appended: "img.H" and ".fit" give "img.fit".
[[nodiscard]] std::string derived_output_name(const std::string& input, const char* suffix);

// True when both are the same regular file, by any path or hard link.
[[nodiscard]] bool same_file(std::FILE* a, std::FILE* b);
// True when the named file exists and is the regular file open as `open_file`.
[[nodiscard]] bool same_file(std::FILE* open_file, const std::string& name);

// Closes the streams that parse_arguments opened (standard streams excepted).
void close_named_streams(RunSettings& settings);

}  // namespace kovrant
