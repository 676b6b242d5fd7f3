// Huge page advice through madvise; nothing on systems without it.
#include "base/huge_pages.hpp"

#include <sys/mman.h>

namespace kovrant {

namespace {

// Rounds a buffer inward to whole 2 MiB pages and gives those the MADV_HUGEPAGE advice, either all
// at once or page by page as the writes of a HugePageFill reach them.
constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    // Start rounds up, end rounds down: 5 MiB from address 3 MiB on give 4 to 8 MiB, two pages.
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

HugePageFill::HugePageFill(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    begin_ = reinterpret_cast<std::uintptr_t>(data);
    first_ = (begin_ + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin_ + bytes) & ~(huge - 1);
    pages_ = data != nullptr && last > first_ ? (last - first_) / huge : 0;
#else
    (void)data;
    (void)bytes;
#endif
}

std::size_t HugePageFill::advise_up_to(std::size_t end) noexcept {
    std::size_t advised = 0;
#ifdef MADV_HUGEPAGE
    // A page is due as soon as its start lies before end, even if the write stops one byte into
    // it.
    while (next_ < pages_ && !timer_.given_up() && first_ + next_ * huge < begin_ + end) {
        (void)::madvise(reinterpret_cast<void*>(first_ + next_ * huge), huge, MADV_HUGEPAGE);
        ++next_;
        ++advised;
    }
#else
    (void)end;
#endif
    return advised;
}

}  // namespace kovrant
