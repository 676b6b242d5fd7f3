// Byte output of the decompressor and compressor: a C stream or a growing block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kovrant {

// Writes size bytes; returns how many went out (fewer on a failure, errno set).
using WriteFunction = std::size_t (*)(void* context, const void* data, std::size_t size);

// Exactly one of file, memory and write is set.
struct OutputStream {
    std::FILE* file = nullptr;
    std::vector<std::uint8_t>* memory = nullptr;
    WriteFunction write = nullptr;
    void* context = nullptr;  // first argument of write
};

[[nodiscard]] inline OutputStream file_output(std::FILE* file) { return {file, nullptr}; }
[[nodiscard]] inline OutputStream memory_output(std::vector<std::uint8_t>& bytes) {
    return {nullptr, &bytes};
}
[[nodiscard]] inline OutputStream callback_output(WriteFunction write, void* context) {
    return {nullptr, nullptr, write, context};
}

// Plain byte write: returns the number of bytes that went out (fewer on a failed write,
// with errno telling why).
std::size_t write_bytes(OutputStream& out, const void* buffer, std::size_t count);

// A WriteFunction over a file descriptor: context points to the int descriptor, which the
// caller keeps open. Writes all of data, retrying interrupted and partial writes.
std::size_t write_to_fd(void* context, const void* data, std::size_t size);

}  // namespace kovrant
