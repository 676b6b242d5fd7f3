// Allocation of the image array.
#pragma once

#include <cstddef>

#include "base/thread_pool.hpp"
#include "kovrant/image.hpp"

namespace kovrant {

// Returns count zeroed values, or null when the allocation fails (or count is 0).
[[nodiscard]] PixelBuffer allocate_pixels(std::size_t count) noexcept;

// Frees the array of count values; with several threads their pages are given back on all
// of them first (the kernel's freeing of a large array is otherwise one long serial step).
void release_pixels(PixelBuffer& pixels, std::size_t count, ThreadPool& pool) noexcept;

}  // namespace kovrant
