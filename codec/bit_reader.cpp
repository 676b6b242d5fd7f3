// Cold paths of the bit reader: the byte-at-a-time fill near the end of the input and the
// end-of-input report.
#include "codec/bit_reader.hpp"

#include <string>

#include "kovrant/error.hpp"

namespace kovrant {

void fill_bits_slowly(BitReader& r) {
    while (r.count <= 56) {
        int c = read_byte(*r.in);
        if (c < 0) return;
        r.buffer = (r.buffer << 8) | static_cast<std::uint64_t>(c);
        r.count += 8;
    }
}

void bit_input_exhausted(const char* operation) {
    throw Error(std::string(operation) + ": unexpected end-of-file\n");
}

}  // namespace kovrant
