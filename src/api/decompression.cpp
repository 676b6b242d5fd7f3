// The decompression sequence: the leading header step and the stream step, composed; then
// reconstruction, statistics and output.
#include "api/decompression.hpp"

#include "codec/decode.hpp"
#include "codec/stream.hpp"
#include "base/error.hpp"
#include "pixels/output.hpp"
#include "pixels/png.hpp"
#include "transform/transform.hpp"

#include <cstddef>
#include <span>

namespace kovrant {

namespace {

// Runs a stage; if it fails, writes the header held so far before the Error goes on.
template <typename Stage>
void keeping_header(OutputStream& out, HeaderState& header, Stage stage) {
    try {
        stage();
    } catch (const Error&) {
        write_pending_header(out, header);
        throw;
    }
}

}  // namespace

Image decode(InputStream& in, OutputStream* out, std::string& output_format, HeaderState& header,
             std::time_t now, std::size_t max_pixels, ThreadPool* pool, int threads, PendingSigns* signs) {
    const LeadingHeader lead = read_leading_header(in, out, output_format, header, now);
    Image image = read_stream_header(in, lead.next, max_pixels);
    if (lead.kind == HeaderKind::none && output_format == "fits" && out != nullptr)
        write_minimal_header(*out, image.nrows, image.ncols, 16, "INTEGER*2");
    if (pool != nullptr) pool->set_threads(thread_count_for(threads, image.size()));
    allocate_image(image);
    // A picture takes its rows in order, where the last level cannot apply them.
    decode_body(in, image, pool, output_format == "png" ? nullptr : signs);
    return image;
}

void decode_stage(InputStream& in, OutputStream& out, Decompression& d) {
    keeping_header(out, d.header, [&] {
        d.signs = PendingSigns{};
        d.image = decode(in, &out, d.output_format, d.header, d.now, d.max_pixels, &d.pool, d.threads, &d.signs);
    });
}

void reconstruct_image(Decompression& d) {
    Image& im = d.image;
    // A picture reads its rows in order; the other outputs take each from where it lies, or
    // from the pixels packed as they are written.
    const std::string& f = d.output_format;
    d.packed = PackedPixels{};
    if (f == "png") {
        d.extremes = reconstruct_pixels(im.pixels.get(), im.nrows, im.ncols, d.smooth, im.scale_factor, d.pool, &d.signs);
        return;
    }
    d.packed.wanted = f == "raw" || f == "net" || f == "fits" || f == "hhh";
    if (d.packed.wanted) d.packed.high_first = stores_high_first(f);
    d.extremes = reconstruct_pixels(im.pixels.get(), im.nrows, im.ncols, d.smooth, im.scale_factor, d.pool, d.rows,
                                    &d.signs, &d.packed);
}

void write_image(OutputStream& out, Decompression& d, bool consume_pixels) {
    Image& im = d.image;
    if (d.packed.packed) {
        // The packed pixels take the array's first 2n bytes; the statistics may count in the
        // rest, which nothing reads any more.
        const std::span<std::byte> spare(reinterpret_cast<std::byte*>(im.pixels.get()) + 2 * im.size(), 2 * im.size());
        (void)write_header_statistics(d.header, im.pixels.get(), im.size(), d.packed, d.pool, *d.extremes, spare);
        if (out.memory != nullptr)
            out.memory->reserve(out.memory->size() + d.header.pending.size() + 2 * im.size() + record_length);
        write_pending_header(out, d.header);
        put_packed_data(out, im.pixels.get(), im.nrows, im.ncols, d.output_format);
        return;
    }
    (void)write_header_statistics(d.header, im.values(), d.pool, d.extremes ? &*d.extremes : nullptr);
    if (out.memory != nullptr)  // one allocation for header, pixels and record padding
        out.memory->reserve(out.memory->size() + d.header.pending.size() + 2 * im.size() + record_length);
    write_pending_header(out, d.header);
    if (d.output_format == "png") {
        // A negative BSCALE makes larger stored values the fainter ones.
        PngSettings png = d.png;
        if (const auto scale = card_number(d.header.bscale_card)) png.invert = *scale < 0;
        write_png(out, im.pixels.get(), im.nrows, im.ncols, png);
    } else if (consume_pixels) {
        // The array becomes the output buffer: one conversion pass on every thread.
        put_data_in_place(out, im.pixels.get(), im.nrows, im.ncols, d.output_format, d.pool, d.rows);
    } else {
        put_data(out, im.pixels.get(), im.nrows, im.ncols, d.output_format, d.pool, d.rows);
    }
}

void output_stage(OutputStream& out, Decompression& d) {
    keeping_header(out, d.header, [&] {
        reconstruct_image(d);
        write_image(out, d, true);
    });
}

void decompress(InputStream& in, OutputStream& out, Decompression& d) {
    decode_stage(in, out, d);
    output_stage(out, d);
}

}  // namespace kovrant
