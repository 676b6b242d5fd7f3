// The library's error type and the two helpers that throw it.
#include "kovrant/error.hpp"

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

}  // namespace

Error::Error(const std::string& text) : std::runtime_error(text), channel_(Channel::log), text_(text) {}

Error::Error(const std::string& tag, int error_number)
    : std::runtime_error(system_report(tag, error_number)),
      channel_(Channel::system),
      tag_(tag),
      error_number_(error_number),
      text_(what()) {}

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

void fail_system(const char* tag, int error_number) { throw Error(std::string(tag), error_number); }

}  // namespace kovrant
