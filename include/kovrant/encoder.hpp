// kovrant::Encoder: the C encoder object (kovrant/kovrant.h) as a C++ class whose failures
// throw kovrant::Error with the encoder's exact report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "kovrant/error.hpp"
#include "kovrant/kovrant.h"
#include "kovrant/view.hpp"

namespace kovrant {

// Owns one C encoder handle that takes a FITS image from a source and yields its compressed file,
// to a sink or kept for output. The source is set before read_input, the sink and settings before
// compress, which reads the input itself when that has not been done. Statuses go through check,
// which throws the handle's own report; figures is the exception and words its failure itself.
class Encoder {
public:
    Encoder() : encoder_(kovrant_encoder_create()) {
        // The null handle cannot supply a report, hence the fixed text.
        if (encoder_ == nullptr) throw Error(ErrorCode::memory, "insufficient memory\n");
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    Encoder(Encoder&& other) noexcept : encoder_(std::exchange(other.encoder_, nullptr)) {}
    Encoder& operator=(Encoder&& other) noexcept {
        // Swapping leaves the old handle, with any output it keeps, to other, so views of that
        // output stay valid until other is destroyed.
        std::swap(encoder_, other.encoder_);
        return *this;
    }
    ~Encoder() { kovrant_encoder_destroy(encoder_); }

    // The bytes stay the caller's and must outlive the encoder's read_input.
    void set_source(ByteView bytes) { check(kovrant_encoder_set_source_memory(encoder_, bytes.data(), bytes.size())); }
    void set_source_file(const std::string& path) { check(kovrant_encoder_set_source_file(encoder_, path.c_str())); }
    void set_source(std::FILE* file) { check(kovrant_encoder_set_source_stdio(encoder_, file)); }
    void set_source_fd(int fd) { check(kovrant_encoder_set_source_fd(encoder_, fd)); }
    void set_source(kovrant_read_fn read, void* user) { check(kovrant_encoder_set_source_callback(encoder_, read, user)); }
    void set_input_size(std::uint64_t bytes) { check(kovrant_encoder_set_input_size(encoder_, bytes)); }
    void set_sink(std::FILE* file) { check(kovrant_encoder_set_sink_stdio(encoder_, file)); }
    void set_sink_fd(int fd) { check(kovrant_encoder_set_sink_fd(encoder_, fd)); }
    void set_sink(kovrant_write_fn write_function, void* user) {
        check(kovrant_encoder_set_sink_callback(encoder_, write_function, user));
    }

    void set_scale(std::int32_t scale) { check(kovrant_encoder_set_scale(encoder_, scale)); }
    void set_header_form(kovrant_header_form form) { check(kovrant_encoder_set_header_form(encoder_, form)); }
    void set_threads(unsigned threads) { check(kovrant_encoder_set_threads(encoder_, threads)); }

    kovrant_image_info read_input() {
        kovrant_image_info info{};
        check(kovrant_encoder_read_input(encoder_, &info));
        return info;
    }
    // Works once per encoder: a second image needs a new one.
    void compress() { check(kovrant_encoder_compress(encoder_)); }
    // The kept compressed file (empty when a sink took it), valid while the encoder lives.
    [[nodiscard]] ByteView output() const noexcept {
        std::size_t size = 0;
        const void* data = kovrant_encoder_output(encoder_, &size);
        // Before compress the pointer is null and the size 0, which gives an empty view rather
        // than an error.
        return {static_cast<const std::uint8_t*>(data), size};
    }
    [[nodiscard]] kovrant_compress_figures figures() const {
        kovrant_compress_figures figures{};
        // Must be set before the call: the library reads it to learn which layout the caller has,
        // and refuses a size below the first layout's.
        figures.size = sizeof figures;
        if (kovrant_encoder_figures(encoder_, &figures) != KOVRANT_OK)
            throw Error(ErrorCode::argument, "figures: the image is not compressed\n");
        return figures;
    }

    // The handle stays owned by this object, so the caller must not destroy it.
    [[nodiscard]] kovrant_encoder* get() noexcept { return encoder_; }

private:
    void check(kovrant_status status) const {
        if (status == KOVRANT_OK) return;
        // The channel is asked first, since only a system report has a tag and errno to build the
        // error from.
        if (kovrant_encoder_error_channel(encoder_) == KOVRANT_CHANNEL_SYSTEM)
            throw Error(kovrant_encoder_error_tag(encoder_), kovrant_encoder_error_errno(encoder_));
        std::size_t length = 0;
        const char* text = kovrant_encoder_error_message(encoder_, &length);
        throw Error(static_cast<ErrorCode>(status), std::string(text, length));
    }

    kovrant_encoder* encoder_;
};

}  // namespace kovrant
