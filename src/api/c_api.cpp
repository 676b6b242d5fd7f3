// The C API: every call catches what the library throws and turns it into a status, keeping
// the exact report on the decoder.
#include "kovrant/kovrant.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/c_object.hpp"
#include "api/compress.hpp"
#include "api/decoder.hpp"
#include "base/error.hpp"
#include "base/thread_pool.hpp"
#include "kovrant/compress.hpp"

// The handle behind the C API: core does the work, and failure holds the report that the
// kovrant_decoder_error calls read. Strings those calls return point into this object, so they do
// not outlive it.
struct kovrant_decoder {
    kovrant::DecoderCore core;
    kovrant::FailureRecord failure;
};

namespace {

using kovrant::Error;
using kovrant::ErrorCode;

// A plain cast, so each ErrorCode must keep the same number as its kovrant_status. A code added to
// one enum needs its twin in the other.
kovrant_status status_of(ErrorCode code) { return static_cast<kovrant_status>(code); }

// Common path of the decoder calls that do work: the lambda receives the handle's DecoderCore, and
// run_on turns the outcome into a status. Being noexcept, it ends the program rather than let an
// exception unwind into C code.
template <typename Work>
kovrant_status run(kovrant_decoder* d, Work work) noexcept {
    return kovrant::run_on(d, work);
}

// Compression has no handle to keep a message on, so the text lives here, one per thread. A
// pointer handed out through message holds until the next compression call on the same thread,
// which clears the string, or until the thread ends.
thread_local std::string compress_message;

// Runs a compression into `bytes`; the failure's text goes to *message.
template <typename Work>
kovrant_status compress_call(const char** message, Work work) noexcept {
    try {
        compress_message.clear();
        work();
        // Success gives an empty string rather than leaving the pointer unset, so a caller can
        // print it without a null test.
        if (message != nullptr) *message = "";
        return KOVRANT_OK;
    } catch (const Error& e) {
        compress_message = e.text();
        if (message != nullptr) *message = compress_message.c_str();
        return status_of(e.code());
    } catch (const std::bad_alloc&) {
        // A literal needs no allocation, which matters when memory has just run out.
        if (message != nullptr) *message = "compress: insufficient memory\n";
        return KOVRANT_ERROR_MEMORY;
    } catch (...) {
        // Last resort for exceptions of other types; without it they would reach the noexcept
        // boundary and end the program.
        if (message != nullptr) *message = "internal error\n";
        return KOVRANT_ERROR_INTERNAL;
    }
}

// Translates the C settings into the library's own. Null means all defaults; otherwise size tells
// which fields the caller's struct really has, and a field beyond it is not read.
kovrant::CompressSettings settings_of(const kovrant_compress_settings* settings) {
    kovrant::CompressSettings s;
    if (settings == nullptr) return s;
    // The first layout ended before threads: a caller built with it passes that size, and the
    // fields it lacks keep their defaults.
    constexpr std::size_t first_size = offsetof(kovrant_compress_settings, threads);
    // A field counts as present only when it lies wholly inside the caller's struct: a 4-byte
    // field at offset 16 would need a size of at least 20.
    const auto has = [&](std::size_t offset, std::size_t size) { return settings->size >= offset + size; };
    // Comes before the other fields are read, since a shorter struct may not contain them. A
    // struct that was only zeroed has size 0 and is refused here.
    if (settings->size < first_size)
        kovrant::fail_with(ErrorCode::argument, "compress: settings of size %zu, less than %zu\n", settings->size,
                           first_size);
    s.scale = settings->scale;
    // A C caller can store any integer in the enum. Without this test the choice below would
    // quietly take an unknown value as plain.
    if (settings->header_form != KOVRANT_HEADER_FORM_PLAIN && settings->header_form != KOVRANT_HEADER_FORM_COMPACT)
        kovrant::fail_with(ErrorCode::argument, "compress: bad header form %d\n", static_cast<int>(settings->header_form));
    s.header_form = settings->header_form == KOVRANT_HEADER_FORM_COMPACT ? kovrant::HeaderForm::compact
                                                                           : kovrant::HeaderForm::plain;
    // The minimum is taken while the count is still unsigned, so a huge value becomes max_threads
    // instead of a negative int. Too many threads is therefore no error here, unlike in
    // kovrant_decoder_set_threads.
    if (has(offsetof(kovrant_compress_settings, threads), sizeof settings->threads))
        s.threads = static_cast<int>(std::min<unsigned>(settings->threads, kovrant::max_threads));
    return s;
}

// Checks the arguments, gathers the rows into one packed 32-bit array and compresses that. The
// caller's pixels are only read, and row_stride counts pixels, not bytes.
std::vector<std::uint8_t> compress_int16(const int16_t* pixels, uint32_t rows, uint32_t cols, size_t row_stride,
                                         const kovrant_compress_settings* settings) {
    if (pixels == nullptr) kovrant::fail_with(ErrorCode::argument, "compress: no pixels\n");
    // Zero sides are refused, and so are sides above INT32_MAX, because both are cast to int32_t
    // for the compressor.
    if (rows < 1 || cols < 1 || rows > INT32_MAX || cols > INT32_MAX)
        kovrant::fail_with(ErrorCode::argument, "compress: bad image size %u x %u\n", rows, cols);
    // A stride below the width would make rows overlap; a stride equal to it means tightly packed
    // rows.
    if (row_stride < cols) kovrant::fail_with(ErrorCode::argument, "compress: row stride %zu is less than the %u columns\n", row_stride, cols);
    const kovrant::CompressSettings s = settings_of(settings);
    std::vector<std::int32_t> array;
    try {
        // One factor is widened first, so the product is not cut to 32 bits: 70000 x 70000 is
        // 4900000000, more than a uint32_t holds.
        array.resize(static_cast<std::size_t>(rows) * cols);
    } catch (const std::bad_alloc&) {
        kovrant::fail_with(ErrorCode::memory, "compress: insufficient memory\n");
    }
    // Drops the padding between rows and widens each value. With 3 columns and a stride of 5, row
    // 1 is read from pixels[5] on and stored from array[3] on.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) array[i * cols + j] = pixels[i * row_stride + j];
    std::vector<std::uint8_t> bytes;
    kovrant::OutputStream out = kovrant::memory_output(bytes);
    (void)kovrant::write_compressed_file(out, array.data(), static_cast<std::int32_t>(rows),
                                         static_cast<std::int32_t>(cols), s, {});
    return bytes;
}

// Copies the finished stream into the caller's buffer, whole or not at all. The size is reported
// before any check can fail, so 5000 bytes offered a buffer of 4096 set *written to 5000 and copy
// nothing.
void give_to_caller(const std::vector<std::uint8_t>& bytes, void* buffer, size_t capacity, size_t* written) {
    if (written != nullptr) *written = bytes.size();
    // Tested before the null buffer, so a null buffer with capacity 0 works as a size query: it
    // gets buffer_too_small and the needed size. The compression runs in full for such a query.
    if (bytes.size() > capacity)
        kovrant::fail_with(ErrorCode::buffer_too_small, "compress: %zu bytes do not fit in a buffer of %zu\n",
                           bytes.size(), capacity);
    if (buffer == nullptr && !bytes.empty()) kovrant::fail_with(ErrorCode::argument, "compress: no buffer\n");
    // memcpy must not be given null pointers even for zero bytes, and both pointers may be null
    // when the stream is empty.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
}

// Hands the caller a malloc'd copy, to be released with kovrant_free. Both results are stored only
// after every step that can fail, so a failed call leaves them untouched and there is nothing to
// free.
void give_allocated(const std::vector<std::uint8_t>& bytes, void** stream, size_t* size) {
    if (stream == nullptr || size == nullptr) kovrant::fail_with(ErrorCode::argument, "compress: no place for the result\n");
    // malloc(0) may return null, which the next line would take for lack of memory, so an empty
    // stream still asks for one byte.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) kovrant::fail_with(ErrorCode::memory, "compress: insufficient memory\n");
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    *stream = copy;
    *size = bytes.size();
}

// A null pointer is accepted only with size 0, and then goes on as an empty view. The view does
// not copy, so the caller's bytes must stay in place and unchanged during the call.
std::vector<std::uint8_t> compress_fits_bytes(const void* fits, size_t fits_size, const kovrant_compress_settings* settings) {
    if (fits == nullptr && fits_size != 0) kovrant::fail_with(ErrorCode::argument, "compress: no data\n");
    return kovrant::compress_fits(kovrant::ByteView(static_cast<const std::uint8_t*>(fits), fits_size), settings_of(settings));
}

}  // namespace

extern "C" {

const char* kovrant_version(void) noexcept { return KOVRANT_VERSION_STRING; }

// Gives two different answers that callers rely on: an empty string for the default format, which
// is a valid value, and null for a number outside the enum, which the decoder calls report as a
// bad argument.
const char* kovrant_format_name(kovrant_format format) noexcept {
    switch (format) {
    case KOVRANT_FORMAT_DEFAULT: return "";
    case KOVRANT_FORMAT_FITS: return "fits";
    case KOVRANT_FORMAT_NET: return "net";
    case KOVRANT_FORMAT_RAW: return "raw";
    case KOVRANT_FORMAT_HHH: return "hhh";
    case KOVRANT_FORMAT_PNG: return "png";
    }
    return nullptr;
}

// Compares against kovrant_format_name, so the spellings are kept in one place; a new format must
// be added to this list as well. The match is exact, including case. Null, an empty string and an
// unknown name all give the default, so the result alone cannot tell them apart.
kovrant_format kovrant_format_from_name(const char* name) noexcept {
    for (const kovrant_format f : {KOVRANT_FORMAT_FITS, KOVRANT_FORMAT_NET, KOVRANT_FORMAT_RAW, KOVRANT_FORMAT_HHH,
                                   KOVRANT_FORMAT_PNG})
        if (name != nullptr && std::strcmp(name, kovrant_format_name(f)) == 0) return f;
    return KOVRANT_FORMAT_DEFAULT;
}

// Fixed texts for a status alone, which the caller must not free. The details of a particular
// failure come from kovrant_decoder_error_message or from the message of a compression call.
const char* kovrant_error_message(kovrant_status status) noexcept {
    switch (status) {
    case KOVRANT_OK: return "no error";
    case KOVRANT_ERROR_ARGUMENT: return "bad argument or call out of order";
    case KOVRANT_ERROR_BAD_DATA: return "not a valid compressed file";
    case KOVRANT_ERROR_TRUNCATED: return "truncated input";
    case KOVRANT_ERROR_IO: return "read or write failure";
    case KOVRANT_ERROR_MEMORY: return "out of memory";
    case KOVRANT_ERROR_LIMIT: return "image exceeds the pixel limit";
    case KOVRANT_ERROR_BUFFER_TOO_SMALL: return "buffer too small";
    case KOVRANT_ERROR_UNSUPPORTED: return "not supported";
    case KOVRANT_ERROR_INTERNAL: return "internal error";
    }
    return "unknown status";
}

// Gives null when the handle cannot be allocated. The handle belongs to the caller, who ends it
// with kovrant_decoder_destroy.
kovrant_decoder* kovrant_decoder_create(void) noexcept { return new (std::nothrow) kovrant_decoder(); }

// Null is accepted, as delete ignores it. Strings obtained from the handle's error calls end with
// it.
void kovrant_decoder_destroy(kovrant_decoder* decoder) noexcept { delete decoder; }

kovrant_status kovrant_decoder_set_source_memory(kovrant_decoder* d, const void* data, size_t size) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_source_memory(data, size); });
}
kovrant_status kovrant_decoder_set_source_file(kovrant_decoder* d, const char* path) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_source_file(path); });
}
kovrant_status kovrant_decoder_set_source_stdio(kovrant_decoder* d, FILE* file) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_source_stdio(file); });
}
kovrant_status kovrant_decoder_set_source_callback(kovrant_decoder* d, kovrant_read_fn read, void* user) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_source_callback(read, user); });
}
kovrant_status kovrant_decoder_set_sink_stdio(kovrant_decoder* d, FILE* file) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_sink_stdio(file); });
}
kovrant_status kovrant_decoder_set_sink_fd(kovrant_decoder* d, int fd) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_sink_fd(fd); });
}
kovrant_status kovrant_decoder_set_sink_callback(kovrant_decoder* d, kovrant_write_fn write, void* user) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_sink_callback(write, user); });
}
kovrant_status kovrant_decoder_set_smoothing(kovrant_decoder* d, int smooth) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_smoothing(smooth != 0); });
}
kovrant_status kovrant_decoder_set_output_format(kovrant_decoder* d, kovrant_format format) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        // The core takes formats by name, so the enum is turned into one here; the default format
        // goes through as an empty string.
        const char* name = kovrant_format_name(format);
        if (name == nullptr) kovrant::fail_with(ErrorCode::argument, "output format: bad value %d\n", static_cast<int>(format));
        c.set_output_format(name);
    });
}
kovrant_status kovrant_decoder_set_pixel_limit(kovrant_decoder* d, uint64_t max_pixels) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_pixel_limit(max_pixels); });
}
kovrant_status kovrant_decoder_set_threads(kovrant_decoder* d, unsigned threads) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        // Checked while still unsigned, so the cast to int cannot turn negative: 4096 passes, 4097
        // is refused, and 0 is handed on to the core.
        if (threads > 4096) kovrant::fail_with(ErrorCode::argument, "threads: bad count %u\n", threads);
        c.set_threads(static_cast<int>(threads));
    });
}
kovrant_status kovrant_decoder_set_comment_time(kovrant_decoder* d, int64_t seconds) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.set_comment_time(static_cast<std::time_t>(seconds)); });
}
kovrant_status kovrant_decoder_set_png_stretch(kovrant_decoder* d, kovrant_stretch stretch) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        // Works on a copy of the current settings and puts it back whole, so that a width set
        // earlier by kovrant_decoder_set_png_max_width is kept, whichever call comes first.
        kovrant::PngSettings png = c.png();
        switch (stretch) {
        case KOVRANT_STRETCH_LINEAR: png.stretch = kovrant::Stretch::linear; break;
        case KOVRANT_STRETCH_LOG: png.stretch = kovrant::Stretch::log; break;
        case KOVRANT_STRETCH_ASINH: png.stretch = kovrant::Stretch::asinh; break;
        // Throws before set_png is reached, so a bad value leaves the earlier settings in force.
        default: kovrant::fail_with(ErrorCode::argument, "png stretch: bad value %d\n", static_cast<int>(stretch));
        }
        c.set_png(png);
    });
}
kovrant_status kovrant_decoder_set_png_max_width(kovrant_decoder* d, uint32_t max_width) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        // The width is stored as int32_t, so larger values are refused instead of becoming
        // negative.
        if (max_width > INT32_MAX) kovrant::fail_with(ErrorCode::argument, "png width: bad value %u\n", max_width);
        kovrant::PngSettings png = c.png();
        png.max_width = static_cast<std::int32_t>(max_width);
        c.set_png(png);
    });
}

// Has the core read the headers, then copies what it found into *header. If reading throws,
// *header is left as it was.
kovrant_status kovrant_decoder_read_header(kovrant_decoder* d, kovrant_header* header) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        c.read_header();
        // A caller may pass null to have the headers read without wanting the values.
        if (header == nullptr) return;
        header->rows = c.image().nrows;
        header->cols = c.image().ncols;
        header->scale = c.image().scale_factor;
        header->kind = c.header_kind() == kovrant::HeaderKind::fits      ? KOVRANT_HEADER_FITS
                       : c.header_kind() == kovrant::HeaderKind::compact ? KOVRANT_HEADER_COMPACT
                                                                          : KOVRANT_HEADER_NONE;
        // Turns the core's format name back into the enum; a name that kovrant_format_from_name
        // does not know shows up as the default.
        header->format = kovrant_format_from_name(c.output_format().c_str());
        header->card_count = c.card_count();
    });
}

// Goes straight to the core without run, so it leaves the failure record alone; a null decoder
// gives null.
const char* kovrant_decoder_card(const kovrant_decoder* d, size_t index) noexcept {
    return d == nullptr ? nullptr : d->core.card(index);
}

// The size is asked for the format given here, not the one set on the decoder. *size is written
// only when the core returns a value.
kovrant_status kovrant_decoder_output_size(kovrant_decoder* d, kovrant_format format, uint64_t* size) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) {
        const char* name = kovrant_format_name(format);
        if (name == nullptr || size == nullptr) kovrant::fail_with(ErrorCode::argument, "output size: bad argument\n");
        *size = c.output_size(name);
    });
}

kovrant_status kovrant_decoder_read_body(kovrant_decoder* d) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.read_body(); });
}
kovrant_status kovrant_decoder_write(kovrant_decoder* d) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.write(); });
}
// The pointer type selects the decode_into overload, here the 16-bit one; the next function
// selects the 32-bit one in the same way.
kovrant_status kovrant_decoder_decode_int16(kovrant_decoder* d, int16_t* pixels, size_t row_stride) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.decode_into(pixels, row_stride); });
}
kovrant_status kovrant_decoder_decode_int32(kovrant_decoder* d, int32_t* pixels, size_t row_stride) noexcept {
    return run(d, [&](kovrant::DecoderCore& c) { c.decode_into(pixels, row_stride); });
}

// With no handle there is no record to read, so null itself counts as a bad argument. The
// accessors that follow likewise answer null with a neutral value.
kovrant_status kovrant_decoder_error(const kovrant_decoder* d) noexcept {
    return d == nullptr ? KOVRANT_ERROR_ARGUMENT : d->failure.status;
}
// The pointer refers to the handle's own string, so copy it before the record changes or the
// decoder is destroyed. The length leaves out the closing zero.
const char* kovrant_decoder_error_message(const kovrant_decoder* d, size_t* length) noexcept {
    if (d == nullptr) {
        if (length != nullptr) *length = 0;
        return "";
    }
    if (length != nullptr) *length = d->failure.message.size();
    return d->failure.message.c_str();
}
kovrant_channel kovrant_decoder_error_channel(const kovrant_decoder* d) noexcept {
    return d == nullptr ? KOVRANT_CHANNEL_NONE : d->failure.channel;
}
const char* kovrant_decoder_error_tag(const kovrant_decoder* d) noexcept { return d == nullptr ? "" : d->failure.tag.c_str(); }
int kovrant_decoder_error_errno(const kovrant_decoder* d) noexcept { return d == nullptr ? 0 : d->failure.error_number; }

// Fills in every field that settings_of reads, including the size it checks first, so call this
// before changing single fields.
void kovrant_compress_settings_init(kovrant_compress_settings* settings) noexcept {
    if (settings == nullptr) return;
    settings->size = sizeof *settings;
    settings->scale = 1;
    settings->header_form = KOVRANT_HEADER_FORM_PLAIN;
    settings->threads = 1;
}

// Gives a buffer size sufficient for the compressed image, plus header_bytes for its header. A
// result of 0 means the sides are out of range or the sum does not fit, not that no room is
// needed.
size_t kovrant_compress_bound(uint32_t rows, uint32_t cols, size_t header_bytes) noexcept {
    if (rows < 1 || cols < 1 || rows > INT32_MAX || cols > INT32_MAX) return 0;
    // Each of at most 32 planes of a quadrant takes at most its direct form, 4 bits of format
    // code and 4 bits per 2 x 2 block, and a quadtree form is chosen only when shorter (with
    // the byte it may round up to). Then the end code and fill, and one sign bit per pixel.
    const auto blocks = [](std::uint64_t r, std::uint64_t c) { return (r + 1) / 2 * ((c + 1) / 2); };
    // An odd row or column goes to the top or left part. For 5 x 7 the parts are 3 and 2 rows, 4
    // and 3 columns, and the quadrants have 4 + 4 + 2 + 2 = 12 blocks, with odd sides rounded up.
    const std::uint64_t top = rows - rows / 2, bottom = rows / 2, left = cols - cols / 2, right = cols / 2;
    const std::uint64_t block_count = blocks(top, left) + blocks(top, right) + blocks(bottom, left) + blocks(bottom, right);
    // 32 planes of (4 quadrants x 12 bits + 4 bits per block), then 11 bits: in bytes, 16 per
    // block and 194. The largest sides would exceed 64 bits.
    if (block_count > (UINT64_MAX - 1024) / 32) return 0;
    const std::uint64_t plane_bytes = 16 * block_count + 194;
    const std::uint64_t pixels = std::uint64_t{rows} * cols;
    // For 5 x 7, plane_bytes is 16 * 12 + 194 = 386 and 35 sign bits round up to 5 bytes, so the
    // stream is bounded by 21 + 386 + 5 = 412.
    const std::uint64_t stream = 21 + plane_bytes + (pixels + 7) / 8;
    // Compares by subtraction, because adding header_bytes first could wrap around. The first test
    // matters where size_t is narrower than 64 bits.
    if (stream > SIZE_MAX || header_bytes > SIZE_MAX - stream) return 0;
    return static_cast<size_t>(stream) + header_bytes;
}

// Compresses first and looks at the buffer afterwards, so a buffer that proves too small costs a
// whole run. Sizing it with kovrant_compress_bound beforehand avoids a second one.
kovrant_status kovrant_compress_int16(const int16_t* pixels, uint32_t rows, uint32_t cols, size_t row_stride,
                                      const kovrant_compress_settings* settings, void* buffer, size_t capacity,
                                      size_t* written, const char** message) noexcept {
    return compress_call(message, [&] {
        give_to_caller(compress_int16(pixels, rows, cols, row_stride, settings), buffer, capacity, written);
    });
}

// Spares the caller from sizing a buffer. On success *stream must be released with kovrant_free.
kovrant_status kovrant_compress_int16_alloc(const int16_t* pixels, uint32_t rows, uint32_t cols, size_t row_stride,
                                            const kovrant_compress_settings* settings, void** stream, size_t* size,
                                            const char** message) noexcept {
    return compress_call(message, [&] { give_allocated(compress_int16(pixels, rows, cols, row_stride, settings), stream, size); });
}

kovrant_status kovrant_compress_fits(const void* fits, size_t fits_size, const kovrant_compress_settings* settings,
                                     void* buffer, size_t capacity, size_t* written, const char** message) noexcept {
    return compress_call(message, [&] { give_to_caller(compress_fits_bytes(fits, fits_size, settings), buffer, capacity, written); });
}

kovrant_status kovrant_compress_fits_alloc(const void* fits, size_t fits_size, const kovrant_compress_settings* settings,
                                           void** stream, size_t* size, const char** message) noexcept {
    return compress_call(message, [&] { give_allocated(compress_fits_bytes(fits, fits_size, settings), stream, size); });
}

// Pairs with the malloc in give_allocated, so memory goes back to the C runtime that supplied it,
// even if the caller is linked to another. Null is allowed.
void kovrant_free(void* buffer) noexcept { std::free(buffer); }

}  // extern "C"
