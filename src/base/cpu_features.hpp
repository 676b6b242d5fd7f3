// What the processor offers beyond the baseline instruction set, for the code paths that are
// chosen at run time (x86 only; the callers test the target first).
#pragma once

namespace kovrant {

#if defined(__x86_64__) || defined(__i386__)
// __builtin_cpu_init first: these may run in static initialisation, before the run-time
// library's own.
inline bool cpu_has_ssse3() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

inline bool cpu_has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace kovrant
