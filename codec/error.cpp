// The library's error type and the two helpers that throw it.
#include "kovrant/error.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kovrant {

namespace {

// Error has two forms: plain text for the log channel, or a tag and error number for the system
// channel, reported as "tag: system text". fail and fail_system throw one each and never return.
std::string system_report(const std::string& tag, int error_number) {
    return tag + ": " + std::strerror(error_number) + "\n";
}

}  // namespace

Error::Error(const std::string& text) : std::runtime_error(text), channel_(Channel::log), text_(text) {}

Error::Error(const std::string& tag, int error_number)
    : std::runtime_error(system_report(tag, error_number)),
      channel_(Channel::system),
      tag_(tag),
      error_number_(error_number),
      text_(what()) {}

void fail(const char* format, ...) {
    // A longer message is cut to 511 characters, losing its final newline.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw Error(std::string(text));
}

void fail_system(const char* tag, int error_number) { throw Error(std::string(tag), error_number); }

}  // namespace kovrant
