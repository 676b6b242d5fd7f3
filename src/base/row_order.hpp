// Where each row of an image lies in its array. The inverse transform may leave the rows of
// its last level split, as the level's pairs were made: row 2p of the image at row p of the
// array, row 2p + 1 at row half + p (half = ceil(nrows / 2)). The readers of the pixels take
// each row from where it lies, so that no pass over the array puts them in order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovrant {

struct RowOrder {
    std::int32_t half = 0;  // 0: row y at row y; else the split order above

    [[nodiscard]] bool split() const noexcept { return half != 0; }

    // The array row that holds image row y.
    [[nodiscard]] std::size_t stored(std::size_t y) const noexcept {
        if (half == 0) return y;
        return (y & 1) != 0 ? static_cast<std::size_t>(half) + (y >> 1) : y >> 1;
    }
};

}  // namespace kovrant
