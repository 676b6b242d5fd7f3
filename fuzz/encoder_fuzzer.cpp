// Feeds arbitrary bytes to the encoder object as a FITS file, read through a callback in
// pieces whose size the first byte chooses. Every input ends in a status and a report, never
// a crash; one that compresses decodes again to an image of the size its header gave, and
// is the file the one-shot call makes of the same bytes in memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kovrant/kovrant.h"

namespace {

struct Pieces {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::size_t piece;
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
        auto& p = *static_cast<Pieces*>(user);
        std::size_t n = p.size - p.at;
        if (n > capacity) n = capacity;
        if (n > p.piece) n = p.piece;
        std::memcpy(buffer, p.data + p.at, n);
        p.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Pieces pieces{data + 1, size - 1, 0, 1 + static_cast<std::size_t>(data[0]) * 61};
    kovrant_encoder* e = kovrant_encoder_create();
    if (e == nullptr) return 0;
    kovrant_encoder_set_source_callback(e, &Pieces::read, &pieces);
    kovrant_encoder_set_header_form(e, (data[0] & 1) ? KOVRANT_HEADER_FORM_COMPACT : KOVRANT_HEADER_FORM_PLAIN);
    kovrant_image_info info{};
    if (kovrant_encoder_read_input(e, &info) == KOVRANT_OK) {
        if (kovrant_encoder_compress(e) == KOVRANT_OK) {
            std::size_t stream_size = 0;
            const void* stream = kovrant_encoder_output(e, &stream_size);
            kovrant_decoder* d = kovrant_decoder_create();
            kovrant_header header{};
            if (d == nullptr || stream == nullptr ||
                kovrant_decoder_set_source_memory(d, stream, stream_size) != KOVRANT_OK ||
                kovrant_decoder_read_header(d, &header) != KOVRANT_OK || header.rows != info.rows ||
                header.cols != info.cols)
                std::abort();
            std::vector<std::int16_t> pixels(static_cast<std::size_t>(header.rows) * static_cast<std::size_t>(header.cols));
            if (kovrant_decoder_decode_int16(d, pixels.data(), static_cast<std::size_t>(header.cols)) != KOVRANT_OK)
                std::abort();
            kovrant_decoder_destroy(d);
            // The one-shot call over the same bytes gives the same file.
            void* again = nullptr;
            std::size_t again_size = 0;
            kovrant_compress_settings settings;
            kovrant_compress_settings_init(&settings);
            settings.header_form = (data[0] & 1) ? KOVRANT_HEADER_FORM_COMPACT : KOVRANT_HEADER_FORM_PLAIN;
            if (kovrant_compress_fits_alloc(data + 1, size - 1, &settings, &again, &again_size, nullptr) != KOVRANT_OK ||
                again_size != stream_size || std::memcmp(again, stream, stream_size) != 0)
                std::abort();
            kovrant_free(again);
        }
    } else if (kovrant_encoder_error(e) == KOVRANT_OK || *kovrant_encoder_error_message(e, nullptr) == '\0') {
        std::abort();  // a failure always tells its status and report
    }
    kovrant_encoder_destroy(e);
    return 0;
}
