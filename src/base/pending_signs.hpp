// Sign bits the decoder may leave for the inverse transform's last level, which applies
// them to each row as it reads it: one pass over the array fewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kovrant {

// The sign bits of the coefficients outside the first quadrant, not yet applied: the cells
// of row r from first_col(r) on take the bits from first_bit[r] on, one a nonzero cell, in
// order, as the sign pass would have given them. Empty when every sign is applied.
struct PendingSigns {
    std::unique_ptr<std::uint8_t[]> bytes;  // the body's sign bytes
    std::size_t size = 0;                   // how many
    std::vector<std::uint64_t> first_bit;   // per row of the array
    std::int32_t top_rows = 0;              // rows before it are left from column left_cols on,
    std::int32_t left_cols = 0;             // the others whole
    // Signs the `count` cells at `cells`: row `row`'s from first_col(row) on (the decoder's).
    void (*sign_row)(const PendingSigns&, std::int64_t row, std::int32_t* cells, std::size_t count) = nullptr;

    [[nodiscard]] bool empty() const noexcept { return first_bit.empty(); }
    [[nodiscard]] std::int32_t first_col(std::int64_t row) const noexcept { return row < top_rows ? left_cols : 0; }
};

}  // namespace kovrant
