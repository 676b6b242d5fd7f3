// Byte output to a C stream or to memory.
#include "base/output_stream.hpp"

namespace kovrant {

std::size_t write_bytes(OutputStream& out, const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    if (out.memory != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        out.memory->insert(out.memory->end(), p, p + count);
        return count;
    }
    if (out.write != nullptr) return out.write(out.context, buffer, count);
    return std::fwrite(buffer, 1, count, out.file);
}

}  // namespace kovrant
