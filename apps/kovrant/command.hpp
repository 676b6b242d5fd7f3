// The kovrant command: its command line, and the run that converts each input to its
// output, tests it (-t) or lists it (-l), several files at once with -j.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "apps/common/log.hpp"
#include "apps/common/options.hpp"
#include "kovrant/decoder.hpp"
#include "kovrant/kovrant.h"

namespace kovrant {

// Why a command line was refused: -? (the usage line), or an option error.
enum class Refusal { none, usage, option };

// Everything the command line decides.
struct RunSettings {
    bool verbose_flag = false;  // -v
    bool smooth_flag = false;   // -s
    bool unlink_input = false;  // -u
    bool quiet = false;         // -q
    bool recursive = false;     // -r
    bool test = false;          // -t
    bool list = false;          // -l
    std::string output_format;  // -o, or empty until decode picks the default
    kovrant_stretch png_stretch = KOVRANT_STRETCH_ASINH;  // -S, for -o png
    std::uint32_t png_width = 0;                          // -W; 0: the image's width
    Log log;                    // -d names log.file_name
    std::string input_name;     // -i; empty for standard input
    std::string output_name;    // -n; empty for the derived name or standard output
    std::string output_folder;  // -O
    int jobs = 1;               // -j
    int threads = -1;           // -T; -1 when not given
    std::size_t max_pixels = 0; // -M; 0 until run_command sets the default
    std::vector<std::string> files;  // the file names behind the options
    int first_file = 0;              // argv index of files[0] (argc without files)
    Show show = Show::nothing;       // -h, --help, --version
    Refusal refusal = Refusal::none;
    std::string refusal_what;  // the option error for standard error, without line end
};

// Sets the run settings from the command line; opens nothing. Returns 1 after an option
// error (its message and the usage line logged, the refusal recorded), else 0.
[[nodiscard]] int parse_arguments(RunSettings& settings, int argc, char** argv);

// Logs "Usage: %s [-v] [-s] [-o raw|net|fits|hhh]\n" with argv[0].
void print_usage(const Log& log, const char* argv0);

// The whole command: parses argv, converts (or tests, or lists) every input and returns the
// exit status: 0, or 255 after an option error or when any file failed. `now` is the time
// for the COMMENT card. With `kept`, the decoder of a run's last file, once that file has
// succeeded and its output is complete and closed, goes there in place of being freed, for
// a caller that is about to exit: freeing the image array and stopping the decoder's threads
// costs several milliseconds that the exit does at no cost.
[[nodiscard]] int run_command(int argc, char** argv, std::time_t now, std::vector<Decoder>* kept = nullptr);

// main of the kovrant executable: runs the command and exits with its status.
[[noreturn]] void command_main(int argc, char** argv);

}  // namespace kovrant
