// The C encoder object: every call catches what the library throws and turns it into a
// status, keeping the exact report on the encoder.
#include "kovrant/kovrant.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "api/c_object.hpp"
#include "api/encoder.hpp"
#include "base/error.hpp"

// Exposes EncoderCore to C callers behind a pointer to a struct that pairs the core with its
// failure record. Setters and working steps wrap one core call in a lambda and pass it to run,
// which reaches the members by the names core and failure. Once failure.failed is set, those calls
// return the kept status without touching the core. The output and figures queries bypass run and
// read the core only after a compress and with no lasting failure. The error queries read only the
// record and accept a null encoder.
struct kovrant_encoder {
    kovrant::EncoderCore core;
    kovrant::FailureRecord failure;
};

namespace {

using kovrant::EncoderCore;
using kovrant::ErrorCode;

template <typename Work>
kovrant_status run(kovrant_encoder* e, Work work) noexcept {
    // A null encoder comes back as KOVRANT_ERROR_ARGUMENT before work is called, so the lambdas
    // can use the core unchecked. They may capture parameters by reference because work has
    // finished when run returns.
    return kovrant::run_on(e, work);
}

}  // namespace

extern "C" {

kovrant_encoder* kovrant_encoder_create(void) noexcept { return new (std::nothrow) kovrant_encoder(); }

// A null pointer is accepted, since delete ignores it. Message and tag pointers handed out earlier
// end with the object.
void kovrant_encoder_destroy(kovrant_encoder* encoder) noexcept { delete encoder; }

kovrant_status kovrant_encoder_set_source_memory(kovrant_encoder* e, const void* data, size_t size) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_source_memory(data, size); });
}
kovrant_status kovrant_encoder_set_source_file(kovrant_encoder* e, const char* path) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_source_file(path); });
}
kovrant_status kovrant_encoder_set_source_stdio(kovrant_encoder* e, FILE* file) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_source_stdio(file); });
}
kovrant_status kovrant_encoder_set_source_fd(kovrant_encoder* e, int fd) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_source_fd(fd); });
}
kovrant_status kovrant_encoder_set_source_callback(kovrant_encoder* e, kovrant_read_fn read, void* user) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_source_callback(read, user); });
}
kovrant_status kovrant_encoder_set_input_size(kovrant_encoder* e, uint64_t bytes) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_input_size(bytes); });
}
kovrant_status kovrant_encoder_set_sink_stdio(kovrant_encoder* e, FILE* file) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_sink_stdio(file); });
}
kovrant_status kovrant_encoder_set_sink_fd(kovrant_encoder* e, int fd) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_sink_fd(fd); });
}
kovrant_status kovrant_encoder_set_sink_callback(kovrant_encoder* e, kovrant_write_fn write, void* user) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_sink_callback(write, user); });
}
kovrant_status kovrant_encoder_set_scale(kovrant_encoder* e, int32_t scale) noexcept {
    return run(e, [&](EncoderCore& c) { c.set_scale(scale); });
}
kovrant_status kovrant_encoder_set_header_form(kovrant_encoder* e, kovrant_header_form form) noexcept {
    return run(e, [&](EncoderCore& c) {
        // A C enum argument can carry any integer, so both known values are tested by name. The
        // throw is an argument error, which leaves the encoder usable.
        if (form != KOVRANT_HEADER_FORM_PLAIN && form != KOVRANT_HEADER_FORM_COMPACT)
            kovrant::fail_with(ErrorCode::argument, "compress: bad header form %d\n", static_cast<int>(form));
        c.set_header_form(form == KOVRANT_HEADER_FORM_COMPACT ? kovrant::HeaderForm::compact
                                                              : kovrant::HeaderForm::plain);
    });
}
kovrant_status kovrant_encoder_set_threads(kovrant_encoder* e, unsigned threads) noexcept {
    return run(e, [&](EncoderCore& c) {
        // 4096 is accepted and 4097 refused. The bound also keeps the cast to int below within
        // range.
        if (threads > 4096) kovrant::fail_with(ErrorCode::argument, "threads: bad count %u\n", threads);
        c.set_threads(static_cast<int>(threads));
    });
}

kovrant_status kovrant_encoder_read_input(kovrant_encoder* e, kovrant_image_info* info) noexcept {
    return run(e, [&](EncoderCore& c) {
        c.read_input();
        // The check follows the read, so a caller who wants no details still gets the input read.
        // If the read throws, info is left unwritten.
        if (info == nullptr) return;
        info->rows = c.image().nrows;
        info->cols = c.image().ncols;
        info->card_count = c.image().cards.size();
    });
}

kovrant_status kovrant_encoder_compress(kovrant_encoder* e) noexcept {
    return run(e, [&](EncoderCore& c) { c.compress(); });
}

const void* kovrant_encoder_output(const kovrant_encoder* e, size_t* size) noexcept {
    // The tests run left to right, so a null encoder is never dereferenced. An empty output gives
    // a null pointer and size 0, the same answer as an encoder that has not compressed. A merely
    // refused call leaves failed false and does not hide the output.
    const bool kept = e != nullptr && !e->failure.failed && e->core.compressed() && !e->core.output().empty();
    if (size != nullptr) *size = kept ? e->core.output().size() : 0;
    return kept ? e->core.output().data() : nullptr;
}

kovrant_status kovrant_encoder_figures(const kovrant_encoder* e, kovrant_compress_figures* figures) noexcept {
    // The caller fills in figures->size beforehand, and it must reach the end of plane_counts, the
    // target of the memcpy below. A refusal here is only returned, not recorded, because the
    // encoder is const.
    if (e == nullptr || figures == nullptr || !e->core.compressed() || e->failure.failed ||
        figures->size < offsetof(kovrant_compress_figures, plane_counts) + sizeof figures->plane_counts)
        return KOVRANT_ERROR_ARGUMENT;
    const kovrant::EncodeStatistics& stats = e->core.statistics();
    // The stream header's 168 bits, the coded planes and the sign bytes.
    const double total_bits =
        168.0 + static_cast<double>(stats.plane_bits) + 8.0 * static_cast<double>(stats.sign_bytes);
    // With 10000 pixels, 31832 plane bits and 1000 sign bytes, total_bits is 168 + 31832 + 8000 =
    // 40000. That gives 4 bits per pixel and a factor of 160000 / 40000 = 4, counting every input
    // pixel as 16 bits.
    const double count = static_cast<double>(e->core.pixel_count());
    figures->pixels = e->core.pixel_count();
    // The same sum in integers stays exact where a double would start to round.
    figures->stream_bits = 168 + static_cast<uint64_t>(stats.plane_bits) + 8 * static_cast<uint64_t>(stats.sign_bytes);
    figures->output_bytes = e->core.output_bytes();
    figures->bits_per_pixel = total_bits / count;
    figures->compression_factor = 16.0 * count / total_bits;
    // The length comes from the public struct, so stats.plane_counts must keep the same element
    // layout and be at least as large.
    std::memcpy(figures->plane_counts, stats.plane_counts, sizeof figures->plane_counts);
    return KOVRANT_OK;
}

// A new encoder reports KOVRANT_OK. A later successful call does not clear the record, so an
// earlier refusal can still be read here.
kovrant_status kovrant_encoder_error(const kovrant_encoder* e) noexcept {
    return e == nullptr ? KOVRANT_ERROR_ARGUMENT : e->failure.status;
}
// The length leaves out the closing NUL. The pointer refers to the record's own string, so copy
// the text before another call can record a failure.
const char* kovrant_encoder_error_message(const kovrant_encoder* e, size_t* length) noexcept {
    if (length != nullptr) *length = e == nullptr ? 0 : e->failure.message.size();
    return e == nullptr ? "" : e->failure.message.c_str();
}
kovrant_channel kovrant_encoder_error_channel(const kovrant_encoder* e) noexcept {
    return e == nullptr ? KOVRANT_CHANNEL_NONE : e->failure.channel;
}
const char* kovrant_encoder_error_tag(const kovrant_encoder* e) noexcept { return e == nullptr ? "" : e->failure.tag.c_str(); }
int kovrant_encoder_error_errno(const kovrant_encoder* e) noexcept { return e == nullptr ? 0 : e->failure.error_number; }

}  // extern "C"
