// Byte input of a compressed file: a buffered reader over a C stream or over bytes in
// memory, with the exact reads of the stream header (read_exact, read_be32).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace kovrant {

// Reads up to capacity bytes: the count, 0 at the end of the input, negative on a failure
// (errno set).
using ReadFunction = std::ptrdiff_t (*)(void* context, void* buffer, std::size_t capacity);

// Reader state. Bytes in [next, end) are held and unread; when they run out and a file or a
// read function is attached, refill_input fetches the next block of it.
struct InputStream {
    std::FILE* file = nullptr;           // source of further bytes; null for memory input
    ReadFunction read = nullptr;         // source of further bytes in place of a file
    void* context = nullptr;             // first argument of read
    const std::uint8_t* next = nullptr;  // next unread byte
    const std::uint8_t* end = nullptr;   // end of the bytes held
    std::vector<std::uint8_t> buffer;    // block fetched from file
    int error_number = 0;                // errno of a failed fetch; stays 0 at end of file
};

[[nodiscard]] InputStream memory_input(std::span<const std::uint8_t> bytes);
[[nodiscard]] InputStream file_input(std::FILE* file);
[[nodiscard]] InputStream callback_input(ReadFunction read, void* context);

// Opens the named file for reading; a failure is the report "Couldn't open input file '%s'"
// with the system's reason (errno kept). The caller closes the file.
[[nodiscard]] std::FILE* open_input_file(const char* path);

// A ReadFunction over a file descriptor: context points to the int descriptor, which the
// caller keeps open. Retries an interrupted read.
std::ptrdiff_t read_from_fd(void* context, void* buffer, std::size_t capacity);

// The bytes still to come when that is known: those held plus the rest of a regular file.
// UINT64_MAX for pipes, terminals and other inputs of unknown length.
[[nodiscard]] std::uint64_t bytes_known_left(const InputStream& in);

// The bytes of the regular file open on fd behind `position`; UINT64_MAX for anything
// else (a pipe, a terminal, a position beyond the end).
[[nodiscard]] std::uint64_t regular_file_bytes_after(int fd, off_t position);

// One read of the source into `into` (up to capacity bytes): the count, or 0 at the end of
// the input or on a read error (error_number then holds errno). Memory input has no source.
std::size_t read_block(InputStream& in, std::uint8_t* into, std::size_t capacity);

// Fetches the next block of the file. Returns false, holding no bytes, at the end of the
// input or on a read error (error_number then holds errno).
bool refill_input(InputStream& in);

// The next byte, or -1 at the end of the input.
[[nodiscard]] inline int read_byte(InputStream& in) {
    if (in.next == in.end && !refill_input(in)) return -1;
    return *in.next++;
}

// Reads up to count bytes; returns how many arrived (fewer only at the end of the input).
// With nothing held, a whole block or more is read straight into place.
std::size_t read_bytes(InputStream& in, void* destination, std::size_t count);

// Line read: up to max bytes, stopping right after a newline byte, which is kept.
// Returns the number of bytes stored (0 at the end of the input).
std::size_t read_line(InputStream& in, char* destination, std::size_t max);

// Exact read: count bytes, else throws the "qread" system report.
void read_exact(InputStream& in, void* buffer, std::size_t count);

// A big-endian 32-bit two's-complement value, read through read_exact.
[[nodiscard]] std::int32_t read_be32(InputStream& in);

}  // namespace kovrant
