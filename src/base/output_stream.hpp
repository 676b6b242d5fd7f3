// Byte output of the decompressor and compressor: a C stream or a growing block of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kovrant {

// Exactly one of file and memory is set.
struct OutputStream {
    std::FILE* file = nullptr;
    std::vector<std::uint8_t>* memory = nullptr;
};

[[nodiscard]] inline OutputStream file_output(std::FILE* file) { return {file, nullptr}; }
[[nodiscard]] inline OutputStream memory_output(std::vector<std::uint8_t>& bytes) {
    return {nullptr, &bytes};
}

// Plain byte write: returns the number of bytes that went out (fewer on a failed write,
// with errno telling why).
std::size_t write_bytes(OutputStream& out, const void* buffer, std::size_t count);

}  // namespace kovrant
