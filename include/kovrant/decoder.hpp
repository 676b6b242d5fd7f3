// kovrant::Decoder: the C decoder object (kovrant/kovrant.h) as a C++ class whose failures
// throw kovrant::Error with the decoder's exact report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kovrant/error.hpp"
#include "kovrant/kovrant.h"
#include "kovrant/view.hpp"

namespace kovrant {

// Owns one C decoder handle and passes its calls on to the C functions; the returned status goes
// through check, which turns a failure into an exception. Source, sink and options are set before
// read_header; read_body, then write or decode follow, and each step first runs the earlier ones
// that have not run. The handle holds all the state, the error report included, so check reads the
// report before another call can replace it.
class Decoder {
public:
    Decoder() : decoder_(kovrant_decoder_create()) {
        // With no handle there is no report to fetch, so the text is fixed; the destructor does
        // not run after this throw.
        if (decoder_ == nullptr) throw Error(ErrorCode::memory, "insufficient memory\n");
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // The moved-from object holds null, which the destroy function accepts.
    Decoder(Decoder&& other) noexcept : decoder_(std::exchange(other.decoder_, nullptr)) {}
    Decoder& operator=(Decoder&& other) noexcept {
        // The old handle passes to other and is freed with it, so a file it opened stays open
        // until then.
        std::swap(decoder_, other.decoder_);
        return *this;
    }
    ~Decoder() { kovrant_decoder_destroy(decoder_); }

    // The bytes stay the caller's and must outlive the decoder.
    void set_source(ByteView bytes) { check(kovrant_decoder_set_source_memory(decoder_, bytes.data(), bytes.size())); }
    void set_source_file(const std::string& path) { check(kovrant_decoder_set_source_file(decoder_, path.c_str())); }
    void set_source(std::FILE* file) { check(kovrant_decoder_set_source_stdio(decoder_, file)); }
    void set_source(kovrant_read_fn read, void* user) { check(kovrant_decoder_set_source_callback(decoder_, read, user)); }
    void set_sink(std::FILE* file) { check(kovrant_decoder_set_sink_stdio(decoder_, file)); }
    void set_sink_fd(int fd) { check(kovrant_decoder_set_sink_fd(decoder_, fd)); }
    void set_sink(kovrant_write_fn write_function, void* user) {
        check(kovrant_decoder_set_sink_callback(decoder_, write_function, user));
    }

    void set_smoothing(bool smooth) { check(kovrant_decoder_set_smoothing(decoder_, smooth ? 1 : 0)); }
    void set_output_format(kovrant_format format) { check(kovrant_decoder_set_output_format(decoder_, format)); }
    void set_pixel_limit(std::uint64_t max_pixels) { check(kovrant_decoder_set_pixel_limit(decoder_, max_pixels)); }
    void set_threads(unsigned threads) { check(kovrant_decoder_set_threads(decoder_, threads)); }
    void set_comment_time(std::int64_t seconds) { check(kovrant_decoder_set_comment_time(decoder_, seconds)); }
    void set_png_stretch(kovrant_stretch stretch) { check(kovrant_decoder_set_png_stretch(decoder_, stretch)); }
    void set_png_max_width(std::uint32_t width) { check(kovrant_decoder_set_png_max_width(decoder_, width)); }

    kovrant_header read_header() {
        kovrant_header header{};
        check(kovrant_decoder_read_header(decoder_, &header));
        return header;
    }
    // The file's header cards, 80 characters each, END excluded.
    [[nodiscard]] std::vector<std::string> cards() {
        const kovrant_header header = read_header();
        std::vector<std::string> result;
        // Each card is copied at once, because its pointer is valid only until the decoder's next
        // call; the length 80 drops the closing NUL.
        for (std::size_t i = 0; i < header.card_count; ++i) result.emplace_back(kovrant_decoder_card(decoder_, i), 80);
        return result;
    }
    [[nodiscard]] std::uint64_t output_size(kovrant_format format = KOVRANT_FORMAT_DEFAULT) {
        std::uint64_t size = 0;
        check(kovrant_decoder_output_size(decoder_, format, &size));
        return size;
    }
    void read_body() { check(kovrant_decoder_read_body(decoder_)); }
    void write() { check(kovrant_decoder_write(decoder_)); }
    // row_stride counts values, not bytes: with 100 columns and a stride of 128, row 1 starts at
    // pixels[128]. A value of 40000 is stored as -25536.
    void decode(std::int16_t* pixels, std::size_t row_stride) {
        check(kovrant_decoder_decode_int16(decoder_, pixels, row_stride));
    }
    void decode(std::int32_t* pixels, std::size_t row_stride) {
        check(kovrant_decoder_decode_int32(decoder_, pixels, row_stride));
    }

    [[nodiscard]] kovrant_decoder* get() noexcept { return decoder_; }

private:
    void check(kovrant_status status) const {
        if (status == KOVRANT_OK) return;
        // A system report is rebuilt from its tag and errno, so the code comes from that Error
        // constructor, not from status.
        if (kovrant_decoder_error_channel(decoder_) == KOVRANT_CHANNEL_SYSTEM)
            throw Error(kovrant_decoder_error_tag(decoder_), kovrant_decoder_error_errno(decoder_));
        std::size_t length = 0;
        const char* text = kovrant_decoder_error_message(decoder_, &length);
        // ErrorCode shares the numbering of kovrant_status, so 6 becomes limit; the explicit
        // length keeps a NUL byte inside the text.
        throw Error(static_cast<ErrorCode>(status), std::string(text, length));
    }

    kovrant_decoder* decoder_;
};

}  // namespace kovrant
