// Buffered byte input and the exact reads of the stream header.
#include "base/input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace kovrant {

namespace {
// Serves bytes from memory, a C stream or a callback through one window, [next, end) of
// InputStream. Reads drain the window first; once it is empty, refill_input loads another block
// through read_block. A source that ends or fails shows as a short count, which read_exact turns
// into a thrown report with the error_number left behind.
constexpr std::size_t file_block_size = 1 << 16;
}

InputStream memory_input(std::span<const std::uint8_t> bytes) {
    // The bytes are not copied, so they must outlive the stream. The buffer stays empty, and with
    // no source set a refill returns false.
    InputStream in;
    in.next = bytes.data();
    in.end = bytes.data() + bytes.size();
    return in;
}

std::FILE* open_input_file(const char* path) {
    errno = 0;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) fail_with(ErrorCode::io, "Couldn't open input file '%s'\n", path);
    return file;
}

InputStream file_input(std::FILE* file) {
    InputStream in;
    in.file = file;
    in.buffer.resize(file_block_size);
    // An empty window makes the first read fetch a block. Both pointers aim into this stream's own
    // buffer: a move keeps them valid, a copy would still point into the original's.
    in.next = in.end = in.buffer.data();
    return in;
}

InputStream callback_input(ReadFunction read, void* context) {
    InputStream in;
    in.read = read;
    in.context = context;
    in.buffer.resize(file_block_size);
    in.next = in.end = in.buffer.data();
    return in;
}

std::ptrdiff_t read_from_fd(void* context, void* buffer, std::size_t capacity) {
    const int fd = *static_cast<const int*>(context);
    ssize_t n;
    do n = ::read(fd, buffer, capacity);
    while (n < 0 && errno == EINTR);
    return n;
}

std::uint64_t regular_file_bytes_after(int fd, off_t position) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
    // A failed ftello gives -1 and ends here as unknown length.
    if (position < 0 || position > st.st_size) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_size - position);
}

std::uint64_t bytes_known_left(const InputStream& in) {
    const auto held = static_cast<std::uint64_t>(in.end - in.next);
    if (in.file == nullptr) return in.read != nullptr ? UINT64_MAX : held;
    // The stream's position, which counts what it has read ahead but not handed over.
    const std::uint64_t rest = regular_file_bytes_after(::fileno(in.file), ::ftello(in.file));
    // The marker is passed on unchanged, since adding 10 held bytes to it would wrap to 9.
    return rest == UINT64_MAX ? UINT64_MAX : held + rest;
}

std::size_t read_block(InputStream& in, std::uint8_t* into, std::size_t capacity) {
    if (in.read != nullptr) {
        errno = 0;
        const std::ptrdiff_t got = in.read(in.context, into, capacity);
        if (got <= 0) {
            // errno was cleared before the call, so a callback that fails without setting it gives
            // EIO; a 0 here would be reported as end of file.
            if (got < 0) in.error_number = errno != 0 ? errno : EIO;
            return 0;
        }
        // Keeps end inside the buffer even if a callback claims more than capacity.
        return std::min(static_cast<std::size_t>(got), capacity);
    }
    if (in.file == nullptr) return 0;
    errno = 0;
    const std::size_t got = std::fread(into, 1, capacity, in.file);
    if (got == 0) in.error_number = std::ferror(in.file) ? errno : 0;
    return got;
}

bool refill_input(InputStream& in) {
    in.next = in.end;
    const std::size_t got = read_block(in, in.buffer.data(), in.buffer.size());
    if (got == 0) return false;
    in.next = in.buffer.data();
    in.end = in.next + got;
    return true;
}

std::size_t read_bytes(InputStream& in, void* destination, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(destination);
    std::size_t done = 0;
    while (done < count) {
        // With 100 bytes held and 70000 asked for, the 100 are copied first and the other 69900
        // qualify for the direct read; if that brings 65536, the last 4364 go through the buffer.
        if (in.next == in.end && count - done >= in.buffer.size() && !in.buffer.empty()) {
            // A whole block or more: read straight into place, with no copy through the buffer.
            const std::size_t got = read_block(in, out + done, count - done);
            if (got == 0) break;
            done += got;
            continue;
        }
        if (in.next == in.end && !refill_input(in)) break;
        std::size_t take = std::min<std::size_t>(count - done, static_cast<std::size_t>(in.end - in.next));
        std::memcpy(out + done, in.next, take);
        in.next += take;
        done += take;
    }
    return done;
}

// No terminating zero is stored, so the caller must go by the count.
std::size_t read_line(InputStream& in, char* destination, std::size_t max) {
    std::size_t done = 0;
    while (done < max) {
        int c = read_byte(in);
        if (c < 0) break;
        destination[done++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return done;
}

void read_exact(InputStream& in, void* buffer, std::size_t count) {
    if (read_bytes(in, buffer, count) != count) fail_system("qread", in.error_number);
}

std::int32_t read_be32(InputStream& in) {
    std::uint8_t b[4];
    for (auto& byte : b) read_exact(in, &byte, 1);
    // Shifting unsigned values keeps a high first byte from overflowing: FF FF FF FE becomes -2.
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    return static_cast<std::int32_t>(v);
}

}  // namespace kovrant
