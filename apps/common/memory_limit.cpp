// The default pixel limit: physical memory and the cgroup memory limit.
#include "apps/common/memory_limit.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovrant {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The limit files that may bound this process: for each hierarchy, the file of the
// process's own cgroup and of every folder above it up to the mount point, and the mount
// point's own (inside a container the mount may be the container's cgroup itself).
std::vector<std::string> cgroup_limit_files() {
    std::vector<std::string> files;
    auto add_chain = [&](const std::string& mount, std::string path, const char* file) {
        for (;;) {
            files.push_back(mount + path + "/" + file);
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos || path.empty()) break;
            path.resize(slash);
        }
    };
    const std::optional<std::string> own = read_small_file("/proc/self/cgroup");
    std::istringstream lines(own.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") path.clear();
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            add_chain("/sys/fs/cgroup", path, "memory.max");
        } else {
            std::istringstream names(controllers);
            for (std::string name; std::getline(names, name, ',');)
                if (name == "memory") add_chain("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes");
        }
    }
    files.push_back("/sys/fs/cgroup/memory.max");
    files.push_back("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    return files;
}

}  // namespace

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
    for (const std::string& file : cgroup_limit_files()) {
        const std::optional<std::string> text = read_small_file(file);
        if (!text) continue;
        const std::optional<std::uint64_t> limit = parse_cgroup_limit(*text);
        if (limit && *limit > 0) memory = memory == 0 ? *limit : std::min(memory, *limit);
    }
    return memory;
}

std::size_t default_pixel_limit() { return pixel_limit_for(usable_memory()); }

}  // namespace kovrant
