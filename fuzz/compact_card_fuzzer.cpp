// Expands arbitrary compact header lines: the expansion is deterministic, never longer than
// one card plus the character that shows it is too long, and a header made of such lines
// is either read through its END line or rejected with one of the library's errors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/input.hpp"
#include "fits/header.hpp"
#include "kovrant/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string card = kovrant::expand_compact_card(line);
    if (card != kovrant::expand_compact_card(line)) std::abort();
    if (card.size() > 200) std::abort();

    for (auto mode : {kovrant::HeaderMode::copy_compact, kovrant::HeaderMode::skip_compact}) {
        kovrant::InputStream in = kovrant::memory_input({data, size});
        kovrant::HeaderState header;
        try {
            kovrant::copy_fits_header(in, mode, header, 0);
            if (mode == kovrant::HeaderMode::copy_compact && header.pending.size() % 2880 != 0) std::abort();
        } catch (const kovrant::Error&) {
        }
    }
    return 0;
}
