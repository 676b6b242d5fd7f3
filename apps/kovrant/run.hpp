// The kovrant command: options, the decompression, the log lines, deletion of the input.
#pragma once

#include <ctime>
#include <string>

#include "api/decompression.hpp"
#include "apps/common/options.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

// State of one command run, kept by main so that it can report a fatal Error.
struct CommandRun {
    RunSettings settings;
    std::string program = "kovrant";  // base name of argv[0], for standard error
};

// The whole command: parses argv, runs once and returns the exit status (0, or 255 after an
// option error or a failed final write of the output). Fatal conditions throw Error; the
// caller reports them with report_fatal. `now` is the time for the COMMENT card.
[[nodiscard]] int run_command(CommandRun& run, int argc, char** argv, std::time_t now);

// Flushes what was written to the output, reports the Error on its channel (the log, or
// standard error) and returns the exit status 255.
[[nodiscard]] int report_fatal(CommandRun& run, const Error& error);

// main of the kovrant executable.
[[nodiscard]] int command_main(int argc, char** argv);

}  // namespace kovrant
