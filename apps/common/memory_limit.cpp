// The default pixel limit: physical memory and the cgroup memory limit.
#include "apps/common/memory_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace kovrant {

namespace {

// The whole of a small file, through plain reads: the commands use no stream library
// otherwise, and setting one up took a tenth of a millisecond of every run.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char block[4096];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        text.append(block, static_cast<std::size_t>(got));
        if (text.size() > (std::size_t{1} << 20)) break;  // no such file is this long
    }
    ::close(fd);
    return text;
}

// The parts of text between separators, each given to visit.
template <typename Visit>
void split(std::string_view text, char separator, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(separator), text.size());
        visit(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

}  // namespace

std::vector<std::string> cgroup_limit_files(std::string_view own) {
    std::vector<std::string> files;
    const auto add = [&](std::string file) {
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    };
    const auto add_chain = [&](const std::string& mount, std::string path, const char* file) {
        for (;;) {
            add(mount + path + "/" + file);
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos || path.empty()) break;
            path.resize(slash);
        }
    };
    split(own, '\n', [&](std::string_view line) {
        // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        if (path == "/") path.clear();
        if (line.substr(0, first) == "0" && controllers.empty()) {
            add_chain("/sys/fs/cgroup", path, "memory.max");
        } else {
            split(controllers, ',', [&](std::string_view name) {
                if (name == "memory") add_chain("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
            });
        }
    });
    add("/sys/fs/cgroup/memory.max");
    add("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    return files;
}

std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // "max"
    // An unset v1 limit reads as 2^63 - 1 rounded down to whole pages.
    if (value >= (std::uint64_t{1} << 62)) return std::nullopt;
    return value;
}

std::uint64_t usable_memory() {
    std::uint64_t memory = 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    for (const std::string& file : cgroup_limit_files(read_small_file("/proc/self/cgroup").value_or(""))) {
        const std::optional<std::string> text = read_small_file(file);
        if (!text) continue;
        const std::optional<std::uint64_t> limit = parse_cgroup_limit(*text);
        if (limit && *limit > 0) memory = memory == 0 ? *limit : std::min(memory, *limit);
    }
    return memory;
}

std::size_t default_pixel_limit() { return pixel_limit_for(usable_memory()); }

}  // namespace kovrant
