// The diagnostic log.
#include "driver/log.hpp"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kovrant {

void log_text(const Log& log, const std::string& text) {
    if (log.echo_to_stderr) std::fputs(text.c_str(), stderr);
    if (log.file_name.empty()) return;
    // Append mode keeps earlier text. If the open fails, only the file copy is lost, since the
    // echo has already gone out.
    std::FILE* f = std::fopen(log.file_name.c_str(), "a");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void log_message(const Log& log, const char* format, ...) {
    if (log.file_name.empty() && !log.echo_to_stderr) return;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the formatting pass needs a copy taken beforehand.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        // The measured length excludes the terminating null that vsnprintf writes: "abc" gives 3,
        // needs 4 bytes, and 3 are kept.
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
        text.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    va_end(again);
    log_text(log, text);
}

}  // namespace kovrant
