// The time written in the COMMENT card of a copied header.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace kovrant {

// The seconds of a SOURCE_DATE_EPOCH value: a whole number of decimal digits that fits a
// time_t; nothing for any other text (a sign, blanks, letters, an empty value).
[[nodiscard]] std::optional<std::time_t> epoch_seconds(std::string_view text);

// SOURCE_DATE_EPOCH when it holds such a number, so that two runs give the same bytes;
// else the current time.
[[nodiscard]] std::time_t comment_time();

}  // namespace kovrant
