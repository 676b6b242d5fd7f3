// Cold paths of the bit reader: the byte-at-a-time fill near the end of a block or of the
// input, and the end-of-input report.
#include "base/bit_reader.hpp"

#include <string>

#include "base/error.hpp"

namespace kovrant {

BitReader fill_bits_slowly(BitReader r) {
    InputStream& in = *r.in;
    while (r.count <= 56) {
        if (in.next == in.end) {
            // A new block only when no whole byte is held: the held bytes then all come
            // from one block, and every caller still has the 8 bits it may ask for.
            if (r.count >= 8 || !refill_input(in)) break;
        }
        r.buffer = (r.buffer << 8) | *in.next++;
        r.count += 8;
    }
    return r;
}

void bit_input_exhausted(const char* operation) {
    throw Error(std::string(operation) + ": unexpected end-of-file\n");
}

}  // namespace kovrant
