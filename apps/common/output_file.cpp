// The commands' named output files: temporary file and rename, or in place.
#include "apps/common/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "apps/common/signals.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

namespace {

// The folder part of a path, with its final '/' ("" for a bare name).
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a chain of symbolic links that ends at a missing name points; name itself when it
// is no link. Relative link texts count from the link's folder. Empty on a loop or error.
std::string follow_links(std::string name) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(name.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return {};
        text.resize(static_cast<std::size_t>(n));
        name = text[0] == '/' ? text : folder_of(name) + text;
    }
    errno = ELOOP;
    return {};
}

// Blocks the cleanup signals while a temporary file is created and registered, so that
// no signal can come between the two.
struct SignalsHeld {
    sigset_t old{};
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
        (void)::pthread_sigmask(SIG_BLOCK, &held, &old);
    }
    ~SignalsHeld() { (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Creates "<folder>.kovrant-XXXXXX" exclusively, with mode 0666 less the umask (what a
// new output gets), and registers it for removal on a signal. Returns the descriptor, or
// -1 with errno set.
int create_temporary(const std::string& folder, std::string& name, int& slot) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::minstd_rand random(device() ^ static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + temporary_prefix;
        for (int k = 0; k < 6; ++k) name += letters[random() % (sizeof letters - 1)];
        const SignalsHeld held;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            slot = register_temporary(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// A folder that takes no new file: the output is written in place instead.
bool folder_refuses_files(int error_number) {
    return error_number == EACCES || error_number == EPERM || error_number == EROFS;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        abort();
        stream_ = std::exchange(other.stream_, nullptr);
        mode_ = other.mode_;
        error_number_ = other.error_number_;
        slot_ = std::exchange(other.slot_, -1);
        final_name_ = std::move(other.final_name_);
        target_name_ = std::move(other.target_name_);
        temporary_name_ = std::exchange(other.temporary_name_, std::string());
        replaces_existing_ = other.replaces_existing_;
        existing_mode_ = other.existing_mode_;
        existing_uid_ = other.existing_uid_;
        existing_gid_ = other.existing_gid_;
    }
    return *this;
}

OutputFile::~OutputFile() { abort(); }

void OutputFile::release_temporary() noexcept {
    if (temporary_name_.empty()) return;
    (void)::unlink(temporary_name_.c_str());
    unregister_temporary(slot_);
    slot_ = -1;
    temporary_name_.clear();
}

void OutputFile::abort() noexcept {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    release_temporary();
}

void OutputFile::accept() {
    if (stream_ == nullptr || mode_ != OutputMode::in_place) return;
    struct stat st {};
    if (::fstat(::fileno(stream_), &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(::fileno(stream_), 0);
}

void OutputFile::commit(bool sync, const char* tag) {
    if (stream_ == nullptr) return;
    const int fd = ::fileno(stream_);
    auto fail_with = [&](int error_number) {
        abort();
        throw Error(tag, error_number != 0 ? error_number : EIO);
    };
    errno = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) fail_with(errno);
    // A pipe or a device takes no sync (EINVAL, EROFS); that is no failure.
    if (sync && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail_with(errno);
    if (mode_ == OutputMode::replace && replaces_existing_) {
        // The owner first: changing it may clear set-id bits that the mode then restores.
        if (::fchown(fd, existing_uid_, existing_gid_) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), existing_gid_);
        (void)::fchmod(fd, existing_mode_);
    }
    std::FILE* stream = std::exchange(stream_, nullptr);
    if (std::fclose(stream) != 0) fail_with(errno);
    if (mode_ == OutputMode::in_place) return;

    if (std::rename(temporary_name_.c_str(), target_name_.c_str()) != 0) {
        const int error_number = errno;
        release_temporary();
        throw Error("Couldn't write output file '" + final_name_ + "': " + std::strerror(error_number) + "\n");
    }
    unregister_temporary(slot_);
    slot_ = -1;
    temporary_name_.clear();
    if (sync) {  // the rename itself on disk, before an input goes
        const std::string folder = folder_of(target_name_);
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
}

OutputFile open_output_file(const std::string& final_name) {
    OutputFile out;
    out.final_name_ = final_name;
    auto open_in_place = [&]() {
        out.mode_ = OutputMode::in_place;
        const int fd = ::open(final_name.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) out.stream_ = ::fdopen(fd, "wb");
        if (out.stream_ == nullptr) {
            out.error_number_ = errno;
            if (fd >= 0) ::close(fd);
        }
        return std::move(out);
    };

    struct stat st {};
    if (::stat(final_name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            out.error_number_ = EISDIR;
            return out;
        }
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return open_in_place();
        out.replaces_existing_ = true;
        out.existing_mode_ = st.st_mode & 07777;
        out.existing_uid_ = st.st_uid;
        out.existing_gid_ = st.st_gid;
    } else if (errno != ENOENT) {
        out.error_number_ = errno;
        return out;
    }
    // An existing regular file or a new name; a symbolic link (dangling too) is followed.
    out.target_name_ = follow_links(final_name);
    if (out.target_name_.empty()) {
        out.error_number_ = errno != 0 ? errno : ELOOP;
        return out;
    }
    const int fd = create_temporary(folder_of(out.target_name_), out.temporary_name_, out.slot_);
    if (fd < 0) {
        const int error_number = errno;
        out.temporary_name_.clear();
        if (out.replaces_existing_ && folder_refuses_files(error_number)) return open_in_place();
        out.error_number_ = error_number;
        return out;
    }
    out.mode_ = OutputMode::replace;
    out.stream_ = ::fdopen(fd, "wb");
    if (out.stream_ == nullptr) {
        out.error_number_ = errno;
        ::close(fd);
        out.release_temporary();
    }
    return out;
}

}  // namespace kovrant
