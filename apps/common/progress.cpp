// The progress bar.
#include "apps/common/progress.hpp"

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
    const std::string line = "\r" + text + "\x1b[K";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A short printf-style text (the bar's pieces are far below the buffer's size).
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

std::string progress_text(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                          std::uint64_t bytes_total, double seconds) {
    const double mb = 1e6;
    std::string text = printed("%zu/%zu files, ", files_done, files_total);
    if (bytes_total > 0) text += printed("%.1f of %.1f MB", bytes_done / mb, bytes_total / mb);
    else text += printed("%.1f MB", bytes_done / mb);
    if (seconds > 0) {
        const double rate = bytes_done / seconds;
        text += printed(", %.1f MB/s", rate / mb);
        if (bytes_total > bytes_done && rate > 0) {
            const auto left = static_cast<long long>((bytes_total - bytes_done) / rate + 0.5);
            text += printed(", %lld:%02lld left", left / 60, left % 60);
        }
    }
    return text;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void ProgressBar::update(std::size_t files_done, std::uint64_t bytes_done) {
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    if (now - start < first_drawing || (shown && now - last_draw < redraw_interval)) return;
    last_draw = now;
    shown = true;
    const double seconds = std::chrono::duration<double>(now - start).count();
    put_line(program + ": " + progress_text(files_done, files_total, bytes_done, bytes_total, seconds));
}

void ProgressBar::clear() {
    if (!shown) return;
    put_line("");
    shown = false;
}

}  // namespace kovrant
