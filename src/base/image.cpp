// Allocation of the image array.
#include "base/pixel_buffer.hpp"

namespace kovrant {

PixelBuffer allocate_pixels(std::size_t count) noexcept {
    if (count == 0 || count > SIZE_MAX / sizeof(std::int32_t)) return nullptr;
    return PixelBuffer(static_cast<std::int32_t*>(std::calloc(count, sizeof(std::int32_t))));
}

}  // namespace kovrant
