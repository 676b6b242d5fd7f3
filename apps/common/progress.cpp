// The progress bar.
#include "apps/common/progress.hpp"

#include "apps/common/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kovrant {

namespace {

constexpr auto first_drawing = std::chrono::seconds(1);
constexpr auto redraw_interval = std::chrono::milliseconds(250);

// Carriage return, the text, and "erase to the end of the line": one write.
void put_line(const std::string& text) {
    // The carriage return overwrites the old line in place, and erasing after the text removes the
    // tail of a longer one.
    const std::string line = "\r" + text + "\x1b[K";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::string progress_text(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                          std::uint64_t bytes_total, double seconds) {
    const double mb = 1e6;
    std::string text = formatted("%zu/%zu files, ", files_done, files_total);
    if (bytes_total > 0) text += formatted("%.1f of %.1f MB", static_cast<double>(bytes_done) / mb, static_cast<double>(bytes_total) / mb);
    else text += formatted("%.1f MB", static_cast<double>(bytes_done) / mb);
    // No rate without elapsed time: this keeps the division below from a zero divisor.
    if (seconds > 0) {
        const double rate = static_cast<double>(bytes_done) / seconds;
        text += formatted(", %.1f MB/s", rate / mb);
        // The subtraction is unsigned and would wrap if more bytes were done than the total; an
        // unknown total of 0 also ends here.
        if (bytes_total > bytes_done && rate > 0) {
            // Adding 0.5 before the cut rounds to whole seconds: 75 MB left at 30 MB/s is 2.5 s,
            // shown as 0:03.
            const auto left = static_cast<long long>(static_cast<double>(bytes_total - bytes_done) / rate + 0.5);
            text += formatted(", %lld:%02lld left", left / 60, left % 60);
        }
    }
    return text;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressBar::update(std::size_t files_done, std::uint64_t bytes_done) {
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    // The interval counts only while a line is shown, so the first update after clear() redraws at
    // once.
    if (now - start < first_drawing || (shown && now - last_draw < redraw_interval)) return;
    last_draw = now;
    shown = true;
    const double seconds = std::chrono::duration<double>(now - start).count();
    put_line(program + ": " + progress_text(files_done, files_total, bytes_done, bytes_total, seconds));
}

void ProgressBar::clear() {
    // With nothing drawn, as when the bar is disabled, no control sequence reaches standard error.
    if (!shown) return;
    put_line("");
    shown = false;
}

}  // namespace kovrant
