// The image array shared by every stage: nrows x ncols signed 32-bit values, row-major,
// element (i, j) at index i * ncols + j; it holds coefficients, then pixel values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#if __cplusplus >= 202002L
#include <span>
#endif

namespace kovrant {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Zeroed storage from calloc: the pages of a large image are not touched until a stage
// writes them, so a stream that declares a huge image but ends early costs no memory.
using PixelBuffer = std::unique_ptr<std::int32_t[], FreeDeleter>;

struct Image {
    std::int32_t nrows = 0;         // rows, the slow axis (FITS NAXIS2)
    std::int32_t ncols = 0;         // columns, the row length (FITS NAXIS1)
    std::int32_t scale_factor = 0;  // quantization scale of the stream
    PixelBuffer pixels;

    [[nodiscard]] std::size_t size() const noexcept {
        return static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    }
    [[nodiscard]] std::int32_t* data() noexcept { return pixels.get(); }
    [[nodiscard]] const std::int32_t* data() const noexcept { return pixels.get(); }
#if __cplusplus >= 202002L
    [[nodiscard]] std::span<std::int32_t> values() noexcept { return {pixels.get(), size()}; }
    [[nodiscard]] std::span<const std::int32_t> values() const noexcept {
        return {pixels.get(), size()};
    }
#endif
};

}  // namespace kovrant
