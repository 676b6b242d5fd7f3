// Reading the primary image of a FITS file for the compressor: the header cards through
// END, the two axes, and the stored 16-bit pixel values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/input.hpp"

namespace kovrant {

// A two-dimensional BITPIX = 16 primary image as stored: BZERO and BSCALE are not applied.
struct FitsImage {
    std::vector<std::string> cards;  // the header's cards, the first through END, 80 characters each
    std::int32_t nrows = 0;          // NAXIS2
    std::int32_t ncols = 0;          // NAXIS1
    std::vector<std::int32_t> pixels;  // nrows x ncols stored values, row-major
};

// Reads the primary header and data of the FITS file in `in`. The data begins at the first
// 2880-byte record boundary behind the END card; bytes behind the pixels are not read.
// Throws (log channel):
//   "Input is not a FITS file (it does not begin with SIMPLE  =)\n"
//   "FITS header has no END statement\n"
//   "FITS header ends inside card %d (%d of 80 characters)\n"   (card counted from 0)
//   "FITS header has no %s card\n", "FITS header: %s value is not an integer\n"
//   "BITPIX is %lld: only 16-bit images can be compressed\n"
//   "NAXIS is %lld: only two-dimensional images can be compressed\n"
//   "NAXIS%d is %lld: not a valid image size\n"
//   "FITS data part too short: %llu bytes of %llu\n"
//   "read_fits_image: insufficient memory\n"
// and the "read_fits_image" system report when reading fails.
// input_size, when known, is the number of bytes the input holds from where the reading
// starts (a regular file read through a stream that cannot tell); it only sizes the
// pixel array's first allocation.
[[nodiscard]] FitsImage read_fits_image(InputStream& in, std::uint64_t input_size = UINT64_MAX);

// The integer value of the card whose keyword (columns 1 to 8, blank-padded) is `keyword`
// and which has "= " in columns 9 and 10. Returns false when no card has that keyword;
// throws "FITS header: %s value is not an integer\n" when the value is no integer.
[[nodiscard]] bool find_integer_card(const std::vector<std::string>& cards, std::string_view keyword,
                                     long long& value);

// Removes the cards that the decompressor adds to a copied header itself, when they are
// there: its COMMENT card ("COMMENT Decompressed w/KOVRANT at ...") followed directly by the
// twelve reserved cards (DATAMIN, DATAMAX, CONTRAS0 to CONTRAS9, each possibly still blank)
// in front of END. So a decompressed file compresses to the original stream again, while
// DATAMIN or DATAMAX cards of the image's own header stay. Returns true when it removed them.
bool drop_decompressor_cards(std::vector<std::string>& cards);

}  // namespace kovrant
