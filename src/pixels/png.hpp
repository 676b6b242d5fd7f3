// The quick-look picture: the reconstructed image as an 8-bit grayscale PNG, stretched between
// cut levels at the 0.5th and 99.5th percentiles, first row at the bottom, optionally shrunk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/output_stream.hpp"

namespace kovrant {

// How values between the cut levels become gray levels; t is the value's position between
// the low (t = 0) and the high cut (t = 1).
enum class Stretch {
    linear,  // t
    log,     // ln(1 + 1000 t) / ln(1001)
    asinh,   // asinh(10 t) / asinh(10)
};

// "linear", "log", "asinh", or nothing for any other name.
[[nodiscard]] std::optional<Stretch> stretch_from_name(std::string_view name);
[[nodiscard]] const char* stretch_name(Stretch stretch);

struct PngSettings {
    Stretch stretch = Stretch::asinh;
    std::int32_t max_width = 0;  // at most this many columns (block averages); 0: every column
    bool invert = false;         // a negative BSCALE: larger stored values are darker
};

// The value a pixel is shown by: the 16-bit value the FITS output stores for the element (its
// low 16 bits, signed), negated when invert is set.
[[nodiscard]] std::int32_t display_value(std::int32_t element, bool invert) noexcept;

// The cut levels: the nearest-rank 0.5th and 99.5th percentiles of the display values. With
// the n values sorted ascending and counted from 1, the p-th percentile is the value of rank
// ceil(p * n / 100): rank ceil(n / 200) for the low cut, n - floor(n / 200) for the high cut.
struct CutLevels {
    std::int32_t low = 0;
    std::int32_t high = 0;
};
[[nodiscard]] CutLevels cut_levels(std::span<const std::int32_t> elements, bool invert);

// Stretch of t, clamped to [0, 1] first.
[[nodiscard]] double stretch_value(Stretch stretch, double t) noexcept;

// The gray level of a display value or block average x: 0 at or below the low cut, 255 at or
// above the high cut (so when both cuts are equal, 0 up to them and 255 above), else
// floor(255 * stretch((x - low) / (high - low)) + 0.5).
[[nodiscard]] std::uint8_t gray_level(Stretch stretch, CutLevels cuts, double x) noexcept;

// The picture's geometry: square blocks of `block` x `block` elements, block = ceil(ncols /
// max_width) (1 without a maximum or when the image is narrower), width = ceil(ncols / block),
// height = ceil(nrows / block). Blocks start at element (0, 0); those of the last block column
// and row may be cut short and average only the elements they hold.
struct PngGeometry {
    std::int32_t block = 1;
    std::int32_t width = 0;
    std::int32_t height = 0;
};
[[nodiscard]] PngGeometry png_geometry(std::int32_t nrows, std::int32_t ncols, std::int32_t max_width) noexcept;

// Writes the nrows x ncols elements as an 8-bit grayscale PNG, the row with the largest row
// index at the top (the FITS orientation: the first row at the bottom). Row by row, with
// memory for one picture row besides the image; the bytes depend only on the image and the
// settings (fixed compression, no time chunk). Throws the "put_data" system report when a
// write falls short and "png: <reason>\n" when the PNG library refuses.
void write_png(OutputStream& out, const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
               const PngSettings& settings);

}  // namespace kovrant
