// The default pixel limit of the commands: what the image array (4 bytes a pixel) can have
// of the memory the process may use, so that a few bytes declaring a huge image are refused
// before anything is allocated instead of ending with the out-of-memory killer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrant {

// A cgroup memory limit file's text (v2 memory.max, v1 memory.limit_in_bytes): the limit in
// bytes, or nothing for "max", an unset v1 limit (page-rounded 2^63 - 1) or text that is no
// number.
[[nodiscard]] std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text);

// The limit files that may bound a process whose /proc/self/cgroup reads `own`, each named
// once: for each hierarchy with the memory controller, the file of the process's own cgroup
// and of every folder above it up to the mount point, and the mount points' own (inside a
// container the mount may be the container's cgroup itself).
[[nodiscard]] std::vector<std::string> cgroup_limit_files(std::string_view own);

// The memory the process may use, in bytes: the physical memory (_SC_PHYS_PAGES times the
// page size), or the cgroup memory limit of the process where one is set and smaller. 0 when
// neither is known.
[[nodiscard]] std::uint64_t usable_memory();

// Pixels of 4 bytes that fit in memory_bytes (at least 1); 0 (no limit) when memory_bytes
// is 0, i.e. unknown.
[[nodiscard]] constexpr std::size_t pixel_limit_for(std::uint64_t memory_bytes) {
    if (memory_bytes == 0) return 0;
    const std::uint64_t pixels = memory_bytes / 4;
    return pixels == 0 ? 1 : static_cast<std::size_t>(pixels);
}

// The default of -M: pixel_limit_for(usable_memory()).
[[nodiscard]] std::size_t default_pixel_limit();

}  // namespace kovrant
