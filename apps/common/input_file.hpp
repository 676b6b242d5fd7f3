// An input file of the commands: opened as a C stream whose reads are counted (for the
// progress bar), with its descriptor kept for the same-file check; folders are refused.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kovrant {

// An open input: the counting stream and the descriptor under it.
struct InputFile {
    std::FILE* stream = nullptr;
    int fd = -1;
    std::atomic<std::uint64_t>* counter = nullptr;
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() { close(); }
    void close() {
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
    }
};

// Opens a named input for reading (standard input for an empty name); every byte read
// through input.stream is added to counter. A folder is refused (EISDIR). False with errno
// set on failure.
[[nodiscard]] bool open_input(InputFile& input, const std::string& name, std::atomic<std::uint64_t>& counter);

// A read callback of the library (kovrant_read_fn) over an open InputFile (user): reads
// the descriptor directly, counting what arrives. Returns the count, 0 at the end, or -1
// with errno set.
std::ptrdiff_t read_input(void* user, void* buffer, std::size_t capacity);

// True when the descriptor and the named file (its stat, or null when it does not exist)
// are one regular file, by any path or link.
[[nodiscard]] bool same_regular_file(int fd, const struct stat* named);

// same_regular_file for a name.
[[nodiscard]] bool is_same_file(int fd, const std::string& name);

}  // namespace kovrant
