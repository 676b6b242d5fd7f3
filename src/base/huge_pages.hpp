// Large arrays that are about to be filled completely, backed by huge pages where the
// system offers them: one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kovrant {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) with huge
// pages. Only for memory the caller fills completely and soon, since each page it touches
// then costs 2 MiB. Ignored where unsupported; never fails.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Watches the first writes into huge pages. Fresh memory can come slowly from the host of a
// virtual machine: once the host has taken back what the guest freed (a second or two
// after), a huge page's first write was seen to take 7 to 8 ms, where it takes 0.06 to
// 0.15 ms otherwise and the same 2 MiB in small pages about 1 ms either way. After two slow
// first writes, the caller gives no more huge pages.
class HugePageTimer {
public:
    // A first write into one huge page slower than this is slow.
    static constexpr std::chrono::nanoseconds slow_write{2'000'000};

    explicit HugePageTimer(std::chrono::nanoseconds slow = slow_write) noexcept : slow_(slow) {}

    // Runs `write`, the first write into `pages` huge pages, and times it. A write of more
    // than a few bytes (`bytes` of them) is allowed a nanosecond a byte besides.
    template <class Write>
    void first_write(std::size_t pages, Write&& write, std::size_t bytes = 0) {
        const auto start = std::chrono::steady_clock::now();
        write();
        const auto allowed = slow_ * static_cast<std::int64_t>(pages) + std::chrono::nanoseconds(bytes);
        if (std::chrono::steady_clock::now() - start > allowed && ++slow_writes_ == 2) given_up_ = true;
    }
    // True once huge pages should no longer be given.
    bool given_up() const noexcept { return given_up_; }

private:
    std::chrono::nanoseconds slow_;
    int slow_writes_ = 0;
    bool given_up_ = false;
};

// Huge pages for a buffer written from its start on: each whole 2 MiB page of
// [data, data + bytes) gets the advice when the writes first reach it, until the timer
// gives up (small pages from there on).
class HugePageFill {
public:
    HugePageFill(void* data, std::size_t bytes) noexcept;

    // Runs `write`, which writes the buffer's bytes up to offset `end` (those before
    // `end` not yet written, in order).
    template <class Write>
    void write(std::size_t end, Write&& write) {
        const std::size_t pages = advise_up_to(end), bytes = end > written_ ? end - written_ : 0;
        written_ = end > written_ ? end : written_;
        if (pages == 0) write();
        else timer_.first_write(pages, write, bytes);
    }

private:
    // Advises the huge pages that begin before offset `end` and were not advised yet; how many.
    std::size_t advise_up_to(std::size_t end) noexcept;

    std::uintptr_t begin_ = 0, first_ = 0;
    std::size_t pages_ = 0, next_ = 0;  // whole huge pages; the next one not yet advised
    std::size_t written_ = 0;           // bytes written so far
    HugePageTimer timer_;
};

}  // namespace kovrant
