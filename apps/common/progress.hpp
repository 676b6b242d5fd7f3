// The progress bar of the commands: one line on standard error, redrawn in place a few
// times a second once the work has taken more than a second, erased at the end. Only when
// standard error is a terminal; a few terminal control sequences, no terminal library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovrant {

struct ProgressBar {
    using Clock = std::chrono::steady_clock;

    bool enabled = false;         // standard error is a terminal and -q was not given
    std::string program;          // "kovrant: " starts the line
    std::size_t files_total = 0;
    std::uint64_t bytes_total = 0;  // 0: unknown (standard input)
    Clock::time_point start = Clock::now();
    Clock::time_point last_draw{};
    bool shown = false;           // a line is on the terminal

    // Redraws the line when enabled, the work is older than a second and the last drawing
    // is a quarter of a second old.
    void update(std::size_t files_done, std::uint64_t bytes_done);
    // Erases the line, if one is shown (before other text goes to standard error, and at
    // the end).
    void clear();
};

// The bar's text: "3/10 files, 45.2 of 120.0 MB, 30.1 MB/s, 0:04 left".
[[nodiscard]] std::string progress_text(std::size_t files_done, std::size_t files_total,
                                        std::uint64_t bytes_done, std::uint64_t bytes_total,
                                        double seconds);

// True when standard error is a terminal.
[[nodiscard]] bool stderr_is_terminal();

}  // namespace kovrant
