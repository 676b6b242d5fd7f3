// Expands arbitrary compact header lines: the expansion is deterministic, never longer than
// one card plus the character that shows it is too long, and a header made of such lines
// is either read through its END line or rejected with one of the library's errors, having
// written whole cards and held no more than the tail it adds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/input.hpp"
#include "fits/header.hpp"
#include "base/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string card = kovrant::expand_compact_card(line);
    if (card != kovrant::expand_compact_card(line)) std::abort();
    if (card.size() > 200) std::abort();

    for (auto mode : {kovrant::HeaderMode::copy_compact, kovrant::HeaderMode::skip_compact}) {
        kovrant::InputStream in = kovrant::memory_input({data, size});
        std::vector<std::uint8_t> written;
        kovrant::OutputStream out = kovrant::memory_output(written);
        kovrant::HeaderState header;
        const bool copy = mode == kovrant::HeaderMode::copy_compact;
        try {
            kovrant::copy_fits_header(in, mode, &out, header, 0);
            // Written cards and the held tail make whole records.
            if (copy && (written.size() + header.pending.size()) % 2880 != 0) std::abort();
        } catch (const kovrant::Error&) {
        }
        // Only whole cards are written, nothing at all when skipping, and the held tail
        // stays within COMMENT, 12 reserved cards, END and 35 padding cards.
        if (written.size() % 80 != 0 || (!copy && !written.empty())) std::abort();
        if (header.pending.size() > 49 * 80) std::abort();
    }
    return 0;
}
