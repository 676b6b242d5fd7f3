// An input file of the commands.
#include "apps/common/input_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kovrant {

namespace {

// An input file as a C stream whose reads count into `counter` (the progress bar).
struct CountedInput {
    int fd;
    bool own;
    std::atomic<std::uint64_t>* counter;
};

ssize_t counted_read(void* cookie, char* buffer, std::size_t size) {
    auto* c = static_cast<CountedInput*>(cookie);
    ssize_t n;
    do n = ::read(c->fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n > 0) c->counter->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
}

int counted_close(void* cookie) {
    auto* c = static_cast<CountedInput*>(cookie);
    const int result = c->own ? ::close(c->fd) : 0;
    delete c;
    return result;
}

std::FILE* counted_stream(int fd, bool own, std::atomic<std::uint64_t>& counter) {
    cookie_io_functions_t io{};
    io.read = counted_read;
    io.close = counted_close;
    auto* cookie = new CountedInput{fd, own, &counter};
    std::FILE* f = ::fopencookie(cookie, "rb", io);
    if (f == nullptr) delete cookie;
    return f;
}

}  // namespace

// Opens a named input for reading (standard input for an empty name); a folder is refused
// (EISDIR). False with errno set on failure.
bool open_input(InputFile& input, const std::string& name, std::atomic<std::uint64_t>& counter) {
    input.counter = &counter;
    if (name.empty()) {
        input.fd = STDIN_FILENO;
        input.stream = counted_stream(STDIN_FILENO, false, counter);
        return input.stream != nullptr;
    }
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = e;
        return false;
    }
    input.fd = fd;
    input.stream = counted_stream(fd, true, counter);
    if (input.stream == nullptr) ::close(fd);
    return input.stream != nullptr;
}

// True when the descriptor and the named file are one regular file, by any path or link.
bool same_regular_file(int fd, const struct stat* named) {
    struct stat st {};
    return named != nullptr && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && S_ISREG(named->st_mode) &&
           st.st_dev == named->st_dev && st.st_ino == named->st_ino;
}

std::ptrdiff_t read_input(void* user, void* buffer, std::size_t capacity) {
    auto* input = static_cast<InputFile*>(user);
    ssize_t n;
    do n = ::read(input->fd, buffer, capacity);
    while (n < 0 && errno == EINTR);
    if (n > 0 && input->counter != nullptr) input->counter->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
}

bool is_same_file(int fd, const std::string& name) {
    struct stat st {};
    return same_regular_file(fd, ::stat(name.c_str(), &st) == 0 ? &st : nullptr);
}

}  // namespace kovrant
