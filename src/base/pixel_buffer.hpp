// Allocation of the image array.
#pragma once

#include <cstddef>

#include "kovrant/image.hpp"

namespace kovrant {

// Returns count zeroed values, or null when the allocation fails (or count is 0).
[[nodiscard]] PixelBuffer allocate_pixels(std::size_t count) noexcept;

}  // namespace kovrant
