// The diagnostic log.
#include "apps/common/log.hpp"

#include "base/text_format.hpp"

#include <cstdarg>
#include <cstdio>

namespace kovrant {

void log_text(const Log& log, const std::string& text) {
    if (log.echo_to_stderr) std::fwrite(text.data(), 1, text.size(), stderr);
    if (log.file_name.empty()) return;
    std::FILE* f = std::fopen(log.file_name.c_str(), "a");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void log_message(const Log& log, const char* format, ...) {
    if (log.file_name.empty() && !log.echo_to_stderr) return;
    va_list args;
    va_start(args, format);
    const std::string text = format_text(format, args);
    va_end(args);
    log_text(log, text);
}

}  // namespace kovrant
