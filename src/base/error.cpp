// The library's error type and the helpers that throw it.
#include "base/error.hpp"

#include "base/text_format.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kovrant {

namespace {

// A read that found the end of its input has no system error to name (errno 0): the
// report says what happened instead of the system's "Success".
std::string system_report(const std::string& tag, int error_number) {
    return tag + ": " + (error_number == 0 ? "unexpected end of file" : std::strerror(error_number)) + "\n";
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The code of a log report, told by its text: the reports of these kinds share their words.
ErrorCode code_of_text(const std::string& text) {
    if (contains(text, "insufficient memory")) return ErrorCode::memory;
    if (contains(text, "exceeds the limit")) return ErrorCode::limit;
    if (contains(text, "unexpected end-of-file") || contains(text, "data part too short")) return ErrorCode::truncated;
    return ErrorCode::bad_data;
}

}  // namespace

Error::Error(const std::string& text) : Error(code_of_text(text), text) {}

Error::Error(ErrorCode code, const std::string& text)
    : std::runtime_error(text), code_(code), channel_(Channel::log), text_(text) {}

Error::Error(const std::string& tag, int error_number)
    : std::runtime_error(system_report(tag, error_number)),
      code_(error_number == 0 ? ErrorCode::truncated : ErrorCode::io),
      channel_(Channel::system),
      tag_(tag),
      error_number_(error_number),
      text_(what()) {}

// Out of line, so that the type information is emitted (and exported) here once.
Error::~Error() = default;

std::string format_text(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    throw Error(text);
}

void fail_with(ErrorCode code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    throw Error(code, text);
}

void fail_system(const char* tag, int error_number) { throw Error(std::string(tag), error_number); }

}  // namespace kovrant
