// Command line of the decompressor: the option scanner, the run settings it fills, the
// opening of the input and output files and the usage line.
#pragma once

#include <cstdio>
#include <string>

#include "apps/common/log.hpp"
#include "pixels/png.hpp"
#include "apps/common/output_file.hpp"

namespace kovrant {

// Why a command line was refused: nothing, -? (the usage line), an option error, or a
// file that could not be used.
enum class Refusal { none, usage, option, file };

// What the command line asks to be shown in place of a run.
enum class Show { nothing, help, version };

// The name standing for standard input in reports.
inline constexpr const char* standard_input_name = "(stdin)";

// Everything the command line decides, and the streams it opened.
struct RunSettings {
    bool verbose_flag = false;  // -v
    bool smooth_flag = false;   // -s
    bool unlink_input = false;  // -u
    std::string output_format;  // -o, or empty until decode picks the default
    PngSettings png;            // -S and -W, for -o png
    Log log;                    // -d names log.file_name
    std::string input_name;     // -i or the positional argument; empty for standard input
    std::string output_name;    // -n or the derived name; empty for standard output
    std::FILE* input = stdin;
    std::FILE* output = stdout;  // output_file's stream, or standard output
    OutputFile output_file;      // the named output, while one is open
    Show show = Show::nothing;  // -h, --help, --version
    Refusal refusal = Refusal::none;
    std::string refusal_what;  // the message for standard error, without line end
    std::string refusal_file;  // the file it concerns (Refusal::file)
};

// Scanner position in one argument vector.
struct OptionScanner {
    int option_index = 1;                   // next argument to examine
    int option_position = 1;                // next letter inside it, behind its '-'
    const char* option_argument = nullptr;  // argument of the letter just returned
    std::string error_message;              // the message of the last '?' returned, if any
    std::string error_what;                 // the same without program name and line end
};

constexpr int end_of_options = -1;
// Returned for "--version"; "--help" comes back as 'h' when 'h' is among the letters.
constexpr int option_version = 0x100;

// Returns the next option letter (or option_version), '?' for an error (after logging the unknown-option or
// missing-argument message, which is also kept in scan.error_message), or end_of_options. `letters` lists the option letters, a
// letter followed by ':' taking an argument.
[[nodiscard]] int next_option(OptionScanner& scan, const Log& log, int argc, char** argv,
                              const char* letters);

// Logs "Usage: %s [-v] [-s] [-o raw|net|fits|hhh]\n" with argv[0].
void print_usage(const Log& log, int argc, char** argv);

// Sets the run settings from the command line and opens the streams. Returns 1 after an
// option error (its message and the usage line logged), else 0. A named output is opened as
// open_output_file decides: nothing that exists changes before the run completes, except an
// output written in place, which is emptied once the whole command line has been accepted;
// never when it is the input file.
[[nodiscard]] int parse_arguments(RunSettings& settings, int argc, char** argv);

// The input name with its file name cut at its first '.' (the folder is kept), or kept
// whole without one, with suffix appended: "run.2024/m51.H" and ".fit" give
// "run.2024/m51.fit".
[[nodiscard]] std::string derived_output_name(const std::string& input, const char* suffix);

// True when both are the same regular file, by any path or hard link.
[[nodiscard]] bool same_file(std::FILE* a, std::FILE* b);
// True when the named file exists and is the regular file open as `open_file`.
[[nodiscard]] bool same_file(std::FILE* open_file, const std::string& name);

// Writes the report of a refused command line to standard error: "PROGRAM: WHAT" and
// "Try 'PROGRAM --help'." for an option error, "PROGRAM: FILE: WHAT" for a file.
void report_refusal(const RunSettings& settings, const std::string& program);

// The last component of argv[0]: "kovrant" for "/usr/bin/kovrant".
[[nodiscard]] std::string program_base_name(const char* argv0);

// Closes the streams that parse_arguments opened (standard streams excepted).
void close_named_streams(RunSettings& settings);

}  // namespace kovrant
