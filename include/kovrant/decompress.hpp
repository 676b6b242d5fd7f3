// Public decompression entry points: a compressed file held in memory becomes either the
// exact bytes the kovrant command writes, or the reconstructed image with its header cards.
// The file is given as a ByteView: a std::vector<std::uint8_t>, a std::span (C++20) or a
// pointer and a size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kovrant/error.hpp"
#include "kovrant/export.h"
#include "kovrant/image.hpp"
#include "kovrant/view.hpp"

namespace kovrant {

struct DecompressOptions {
    std::string output_format;   // "fits", "net", "raw", "hhh", or empty: "fits" when the file
                                 // carries a FITS header, "raw" otherwise (filled in on return)
    bool smooth = false;         // smooth while reconstructing (the -s option)
    std::time_t now = 0;         // time stamped into the COMMENT card of a copied header
    std::size_t max_pixels = 0;  // refuse images of more pixels (0: no limit)
    int threads = 1;             // threads decoding the file; 0: every core the process may
                                 // use (one for small images). The output is the same for any.
};

// The bytes that `kovrant` writes for this file with these options. Throws Error with the
// command's exact message on any failure.
[[nodiscard]] KOVRANT_API std::vector<std::uint8_t> decompress_to_bytes(ByteView file, DecompressOptions& options);

struct DecodedImage {
    Image image;                            // pixel values, nrows x ncols, row-major
    std::vector<std::string> header_cards;  // the file's leading header, 80 characters each,
                                            // END excluded; empty for a headerless stream
};

// The reconstructed image of a compressed file, decoded on `threads` threads (as in
// DecompressOptions). Throws Error on any failure.
[[nodiscard]] KOVRANT_API DecodedImage decompress_image(ByteView file, bool smooth = false, std::size_t max_pixels = 0,
                                                        int threads = 1);

}  // namespace kovrant
