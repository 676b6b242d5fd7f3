// The diagnostic log.
#include "apps/common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace kovrant {

// Each message is one write(2) on a descriptor opened with O_APPEND: the kernel puts it
// whole at the end of the file, so runs that share one log never cut each other's text.
void log_text(const Log& log, const std::string& text) {
    // With a buffer nothing is written now. The destinations are recorded with the text, and
    // emit_log later replays it through a Log without a buffer, which takes the direct path below.
    if (log.buffer != nullptr) {
        if (!log.file_name.empty() || log.echo_to_stderr)
            log.buffer->entries.push_back({text, !log.file_name.empty(), log.echo_to_stderr});
        return;
    }
    if (log.echo_to_stderr) std::fwrite(text.data(), 1, text.size(), stderr);
    // Comes after the echo, so text still reaches standard error when there is no log file.
    if (log.file_name.empty() || text.empty()) return;
    const int fd = ::open(log.file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t written;
    // A write interrupted before it stored anything returns -1, so repeating it cannot put the
    // text in the log twice.
    do {
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

// The empty file name keeps the text out of the log file, while passing on the buffer keeps it in
// order with the file's other messages.
void report_error(const Log& log, const std::string& text) { log_text(Log{{}, true, log.buffer}, text); }

void report_result(const Log& log, const std::string& text) {
    if (log.buffer != nullptr) log.buffer->entries.push_back({text, false, false, true});
    else std::fwrite(text.data(), 1, text.size(), stdout);
}

void emit_log(const LogBuffer& buffer, const std::string& file_name) {
    for (const LogBuffer::Entry& entry : buffer.entries)
        if (entry.to_stdout) {
            std::fwrite(entry.text.data(), 1, entry.text.size(), stdout);
            // Flushed line by line, so that results keep their place among the messages written to
            // standard error.
            std::fflush(stdout);
        } else
            log_text(Log{entry.to_file ? file_name : std::string(), entry.to_stderr, nullptr}, entry.text);
}

namespace {

std::string vformatted(const char* format, va_list args) {
    va_list again;
    // The measuring call uses up args, so the second pass needs a copy taken beforehand.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        // vsnprintf also writes a terminating zero: "OK" has length 2, needs 3 bytes, and is cut
        // back to 2 afterwards. A formatting error gives a negative length and so an empty string.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

}  // namespace

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatted(format, args);
    va_end(args);
    return text;
}

void log_message(const Log& log, const char* format, ...) {
    // Skips the formatting when the message has nowhere to go.
    if (log.file_name.empty() && !log.echo_to_stderr && log.buffer == nullptr) return;
    va_list args;
    va_start(args, format);
    const std::string text = vformatted(format, args);
    va_end(args);
    log_text(log, text);
}

}  // namespace kovrant
