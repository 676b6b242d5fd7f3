// Large arrays that are about to be filled completely, backed by huge pages where the
// system offers them: one page fault per 2 MiB instead of one per 4 KiB.
#pragma once

#include <cstddef>

namespace kovrant {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) with huge
// pages. Only for memory the caller fills completely and soon, since each page it touches
// then costs 2 MiB. Ignored where unsupported; never fails.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace kovrant
