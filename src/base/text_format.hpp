// printf-style formatting into a std::string of whatever length the text needs.
#pragma once

#include <cstdarg>
#include <string>

namespace kovrant {

// The formatted text; args is consumed as by vsnprintf.
[[nodiscard]] std::string format_text(const char* format, va_list args);

}  // namespace kovrant
