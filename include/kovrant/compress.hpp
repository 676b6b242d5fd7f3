// Compression of 16-bit images into compressed streams held in memory: forward H-transform,
// quantization and the stream writer, behind an optional leading FITS header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovrant/export.h"
#include "kovrant/view.hpp"

namespace kovrant {

// How the header cards precede the stream.
enum class HeaderForm {
    plain,    // the 80-character cards back to back, through END, unpadded
    compact,  // "CP", then one compact line per card
};

struct CompressSettings {
    std::int32_t scale = 1;  // quantization scale: 0 or 1 is lossless; never negative
    HeaderForm header_form = HeaderForm::plain;
    int threads = 1;  // threads compressing the image; 0: every core the process may use
                      // (one for small images). The file is the same for any count.
};

// Compresses the nrows x ncols pixels (row-major, ncols values per row) into one compressed
// file: the header cards, when any are given, in the settings' form, then the stream. The
// cards are the header's from its first ("SIMPLE  =") through its END card, 80 characters
// each; they are written as given. Pixel values beyond the 16-bit range are coded with 32-bit
// wrap-around and need not come back exactly. Throws kovrant::Error:
//   "compress: %zu pixels given for a %d x %d image\n" (also for a side below 1),
//   "compress: bad scale %d\n" for a negative scale, the header card checks of the
//   leading header, and the stages' "... insufficient memory\n" reports.
[[nodiscard]] KOVRANT_API std::vector<std::uint8_t> compress_image(View<std::int32_t> pixels, std::int32_t nrows,
                                                                   std::int32_t ncols,
                                                                   const CompressSettings& settings = {},
                                                                   View<std::string> header_cards = {});
[[nodiscard]] KOVRANT_API std::vector<std::uint8_t> compress_image(View<std::int16_t> pixels, std::int32_t nrows,
                                                                   std::int32_t ncols,
                                                                   const CompressSettings& settings = {},
                                                                   View<std::string> header_cards = {});

// Compresses the primary image of a FITS file (BITPIX = 16, NAXIS = 2) held in memory: its
// stored values, behind its header cards less those a decompressor added to them (its
// COMMENT card with the twelve DATAMIN, DATAMAX, CONTRAS0 to CONTRAS9 cards in front of END),
// so that a decompressed file compresses to the same file again. Throws kovrant::Error for a
// file that is no such image, with the FITS reader's messages.
[[nodiscard]] KOVRANT_API std::vector<std::uint8_t> compress_fits(ByteView fits_file,
                                                                  const CompressSettings& settings = {});

}  // namespace kovrant
