// Pixels the inverse transform's last level may leave packed to 16 bits, as the output
// writes them: the writer and the statistics take them from there, and no pass over the
// 32-bit array packs them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrant {

struct PackedPixels {
    // Asked for: pack where it can, the high byte of each value first or not.
    bool wanted = false;
    bool high_first = false;
    // Done: image row y at byte 2 * ncols * y of the array, each pixel its value's low 16
    // bits. The values span less than 65536 from base, their smallest, so each is
    // base + ((stored - base) mod 65536).
    bool packed = false;
    std::int32_t base = 0;

    // The value of stored bits s (two bytes in the asked order, already put together).
    [[nodiscard]] std::int32_t value(std::uint16_t s) const noexcept {
        const auto b = static_cast<std::uint32_t>(base);
        return static_cast<std::int32_t>(b + ((s - b) & 0xFFFFu));
    }
    // The stored bits of pixel i.
    [[nodiscard]] std::uint16_t stored(const void* array, std::size_t i) const noexcept {
        const auto* p = static_cast<const std::uint8_t*>(array) + 2 * i;
        return high_first ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
};

}  // namespace kovrant
