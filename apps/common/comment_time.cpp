// The COMMENT card's time: SOURCE_DATE_EPOCH or the clock.
#include "apps/common/comment_time.hpp"

#include <cstdlib>
#include <limits>

namespace kovrant {

// Gives the time for a header comment, preferring a fixed value from the environment to the clock.
// An unset or unusable variable silently falls back to the clock.
std::optional<std::time_t> epoch_seconds(std::string_view text) {
    if (text.empty()) return std::nullopt;
    constexpr std::time_t largest = std::numeric_limits<std::time_t>::max();
    std::time_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tested before multiplying, so value never overflows. With a 32-bit time_t, 214748364
        // accepts a 7 but refuses an 8.
        if (value > (largest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::time_t comment_time() {
    if (const char* text = std::getenv("SOURCE_DATE_EPOCH"))
        if (const auto seconds = epoch_seconds(text)) return *seconds;
    return std::time(nullptr);
}

}  // namespace kovrant
