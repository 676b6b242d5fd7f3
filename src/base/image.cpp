// Allocation of the image array.
#include "base/pixel_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kovrant {

PixelBuffer allocate_pixels(std::size_t count) noexcept {
    if (count == 0 || count > SIZE_MAX / sizeof(std::int32_t)) return nullptr;
    return PixelBuffer(static_cast<std::int32_t*>(std::calloc(count, sizeof(std::int32_t))));
}

void release_pixels(PixelBuffer& pixels, std::size_t count, ThreadPool& pool) noexcept {
#ifdef MADV_DONTNEED
    // Whole 2 MiB regions only, so that no huge page is split; the pages around them go
    // with the free below.
    constexpr std::uintptr_t region = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(pixels.get());
    const std::uintptr_t first = (begin + region - 1) & ~(region - 1);
    const std::uintptr_t last = (begin + count * sizeof(std::int32_t)) & ~(region - 1);
    if (pixels && pool.threads() > 1 && last > first) {
        try {
            pool.parallel_bands((last - first) / region, 1, 4, [&](std::size_t b, std::size_t e) {
                (void)::madvise(reinterpret_cast<void*>(first + b * region), (e - b) * region, MADV_DONTNEED);
            });
        } catch (...) {
            // The free below gives the memory back all the same.
        }
    }
#else
    (void)count;
    (void)pool;
#endif
    pixels.reset();
}

}  // namespace kovrant
