// The helpers that throw the library's Error.
#pragma once

#include "kovrant/error.hpp"

namespace kovrant {

// Throws a log Error with a printf-style message (its code told by the text).
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Throws a log Error with the given code and a printf-style message.
[[noreturn]] void fail_with(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Throws a system Error with the given tag and error number.
[[noreturn]] void fail_system(const char* tag, int error_number);

}  // namespace kovrant
