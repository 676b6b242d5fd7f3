// Byte output to a C stream or to memory.
#include "base/output_stream.hpp"

#include <unistd.h>

#include <cerrno>

namespace kovrant {

// Sends bytes to the first target that is set: the memory vector, the write callback, or else the
// C stream. A callback or stream failure shows only as a count below the one asked for, so
// noticing it is up to the caller.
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

std::size_t write_to_fd(void* context, const void* data, std::size_t size) {
    const int fd = *static_cast<const int*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Stopping on 0 as well keeps a descriptor that accepts nothing from looping forever.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace kovrant
