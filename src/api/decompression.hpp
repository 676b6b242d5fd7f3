// The decompression of one compressed file: the leading header, the stream header and
// body, then reconstruction, header statistics and pixel output.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include "base/input.hpp"
#include "base/output_stream.hpp"
#include "base/packed_pixels.hpp"
#include "base/pending_signs.hpp"
#include "base/row_order.hpp"
#include "base/thread_pool.hpp"
#include "base/value_range.hpp"
#include "fits/header.hpp"
#include "kovrant/image.hpp"
#include "pixels/png.hpp"

namespace kovrant {

// Reads one compressed file from `in`: the leading header (copied to out, its tail held in
// header.pending, when output_format is "fits" and out is present, else skipped), the stream
// header and the body.
// An empty output_format is replaced by the default of the header kind ("fits" with a
// leading header, "raw" without). A headerless stream bound for "fits" gets the minimal
// header written to out at once. Returns the coefficient array with dc_value in place.
// A nonzero max_pixels refuses larger images before anything is allocated.
// Throws Error on every failure.
// With a pool, it is given thread_count_for(threads, pixels) threads once the image size
// is known, and the body is decoded on them. With signs, for outputs other than "png", some
// signs may be left there for reconstruct_pixels.
[[nodiscard]] Image decode(InputStream& in, OutputStream* out, std::string& output_format,
                           HeaderState& header, std::time_t now, std::size_t max_pixels = 0,
                           ThreadPool* pool = nullptr, int threads = 1, PendingSigns* signs = nullptr);

// One decompression: what it needs besides its streams, and what it has produced so far.
struct Decompression {
    std::string output_format;  // "raw", "net", "fits", "hhh", "png", or empty for the default
    PngSettings png;            // stretch and width of "png" output
    bool smooth = false;        // -s
    std::time_t now = 0;        // time stamped into the COMMENT card of a copied header
    std::size_t max_pixels = 0; // refuse larger images (0: no limit)
    int threads = 1;            // requested thread count; 0: automatic (thread_count_for)
    ThreadPool pool;            // sized for the image once its stream header is read
    HeaderState header;
    Image image;
    PendingSigns signs;                  // what decode_stage left of the signs of d.image
    std::optional<ValueRange> extremes;  // of the pixels, when reconstruct_image found them
    RowOrder rows;                       // where reconstruct_image left each row of the image
    PackedPixels packed;                 // whether reconstruct_image left the pixels packed
};

// Reads the compressed file into d.image (coefficients) and fills in d.output_format. The
// cards of a copied header in front of END go to out as they are read; its tail (COMMENT,
// reserved cards, END, padding) is held in d.header. On an Error, whatever tail is held is
// written to out before the Error propagates, behind the cards already written.
void decode_stage(InputStream& in, OutputStream& out, Decompression& d);

// Reconstructs the pixels, fills the statistics cards, writes the held header tail and the
// pixels to out. On an Error, the held tail is written to out before the Error propagates.
void output_stage(OutputStream& out, Decompression& d);

// The two parts of output_stage: the pixels from the coefficients (d.smooth, d.threads),
// then the statistics cards, the held header tail and the pixels in d.output_format, on the
// threads of d.pool. With consume_pixels the pixel values are gone afterwards (the array
// is the conversion buffer).
void reconstruct_image(Decompression& d);
void write_image(OutputStream& out, Decompression& d, bool consume_pixels = false);

// Both stages.
void decompress(InputStream& in, OutputStream& out, Decompression& d);

}  // namespace kovrant
