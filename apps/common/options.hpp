// The command line pieces both commands share: the option scanner (short letters, --help and
// --version), derived output names, numbers, and the same-file check.
#pragma once

#include <cstdio>
#include <string>

#include "apps/common/log.hpp"

namespace kovrant {

// What a command line asks to be shown in place of a run.
enum class Show { nothing, help, version };

// The name standing for standard input in reports.
inline constexpr const char* standard_input_name = "(stdin)";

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

// The input name with its file name cut at its first '.' (the folder is kept), or kept
// whole without one, with suffix appended: "run.2024/m51.H" and ".fit" give
// "run.2024/m51.fit".
[[nodiscard]] std::string derived_output_name(const std::string& input, const char* suffix);

// True when both are the same regular file, by any path or hard link.
[[nodiscard]] bool same_file(std::FILE* a, std::FILE* b);
// True when the named file exists and is the regular file open as `open_file`.
[[nodiscard]] bool same_file(std::FILE* open_file, const std::string& name);

// The derived name placed in folder instead of its own ("" keeps it): "out" and
// "run.2024/m51.fit" give "out/m51.fit".
[[nodiscard]] std::string output_in_folder(const std::string& folder, const std::string& derived);

// A whole decimal number from lowest to highest, digits only; false for anything else.
[[nodiscard]] bool parse_count(const char* text, long long lowest, long long highest, long long& value);

// The last component of argv[0]: "kovrant" for "/usr/bin/kovrant".
[[nodiscard]] std::string program_base_name(const char* argv0);

}  // namespace kovrant
