// What the processor offers beyond the baseline instruction set, for the code paths that are
// chosen at run time (x86 only; the callers test the target first).
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstring>
#endif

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

// AVX-512 (foundation, 256-bit forms, byte and doubleword instructions, byte permutes and
// byte expansion: VBMI and VBMI2). Requiring VBMI2 keeps it to the processors that run
// 512-bit vectors at full speed; the earlier server processors with AVX-512 lower their
// clock for them.
inline bool cpu_has_avx512() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
}

inline bool cpu_has_bmi2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2");
}

// BMI2's bit deposit (pdep), where it is one quick instruction: not on the AMD processors
// before family 19h (and their Hygon relatives), which take tens to hundreds of cycles for
// it, more the more bits the mask has.
inline bool cpu_has_fast_bit_deposit() noexcept {
    if (!cpu_has_bmi2()) return false;
    unsigned top = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &top, &ebx, &ecx, &edx) == 0 || top < 1) return false;
    char vendor[12];
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    if (std::memcmp(vendor, "AuthenticAMD", 12) != 0 && std::memcmp(vendor, "HygonGenuine", 12) != 0) return true;
    unsigned eax = 0;
    (void)__get_cpuid(1, &eax, &ebx, &ecx, &edx);
    const unsigned family = ((eax >> 8) & 15u) == 15u ? 15u + ((eax >> 20) & 255u) : (eax >> 8) & 15u;
    return family >= 0x19;
}
#endif

}  // namespace kovrant
