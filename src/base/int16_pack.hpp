// 16-bit packing of 32-bit values, for the pixel writer and the inverse transform's last
// level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrant {

// Stores count values as 16-bit byte pairs at `to`, the high byte first or second: the low
// 16 bits of each value, so wider values wrap. The two must not overlap.
void pack_int16(const std::int32_t* from, std::size_t count, std::uint8_t* to, bool high_first);

}  // namespace kovrant
