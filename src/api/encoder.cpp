// The encoder object: the compressor's sequence, the FITS reader then the file writer.
#include "api/encoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/compress.hpp"
#include "base/error.hpp"
#include "base/thread_pool.hpp"

namespace kovrant {

// Closes only a file that set_source_file opened and read_input has not yet closed; streams and
// descriptors handed in by the caller stay open.
EncoderCore::~EncoderCore() {
    if (owned_file_ != nullptr) std::fclose(owned_file_);
}

// Relies on the declared order none, input, compressed: a call is refused once step_ has reached
// the given step. With step_ at input, a sink (limit compressed) is still accepted, while a source
// (limit input) is not.
void EncoderCore::require_before(Step step, const char* what) const {
    if (step_ >= step)
        fail_with(ErrorCode::argument, "%s: set before the %s\n", what,
                  step == Step::input ? "input is read" : "image is compressed");
}

void EncoderCore::require_new_source() const {
    require_before(Step::input, "source");
    if (has_source_) fail_with(ErrorCode::argument, "source: a source is set already\n");
}

// A null pointer with size 0 passes as an empty source; the failure then comes from reading it, if
// at all.
void EncoderCore::set_source_memory(const void* data, std::size_t size) {
    require_new_source();
    if (data == nullptr && size != 0) fail_with(ErrorCode::argument, "source: no data\n");
    in_ = memory_input({static_cast<const std::uint8_t*>(data), size});
    has_source_ = true;
}

void EncoderCore::set_source_file(const char* path) {
    require_new_source();
    if (path == nullptr) fail_with(ErrorCode::argument, "source: no file name\n");
    // Held in the member before it is wrapped, so the destructor can close it if a later step
    // throws.
    owned_file_ = open_input_file(path);
    in_ = file_input(owned_file_);
    has_source_ = true;
}

void EncoderCore::set_source_stdio(std::FILE* file) {
    require_new_source();
    if (file == nullptr) fail_with(ErrorCode::argument, "source: no stream\n");
    in_ = file_input(file);
    has_source_ = true;
}

void EncoderCore::set_source_fd(int fd) {
    require_new_source();
    if (fd < 0) fail_with(ErrorCode::argument, "source: bad file descriptor %d\n", fd);
    source_fd_ = fd;
    // The callback receives the address of the member, not of the parameter, which is gone when
    // reading starts. The encoder must therefore stay in place, and it cannot be copied.
    in_ = callback_input(&read_from_fd, &source_fd_);
    has_source_ = true;
}

void EncoderCore::set_source_callback(ReadFunction read, void* user) {
    require_new_source();
    if (read == nullptr) fail_with(ErrorCode::argument, "source: no read function\n");
    in_ = callback_input(read, user);
    has_source_ = true;
}

// Has no effect with a descriptor source, whose size read_input works out itself.
void EncoderCore::set_input_size(std::uint64_t bytes) {
    require_before(Step::input, "input size");
    input_size_ = bytes;
}

// Unlike a source, a sink may be set again: the last one set before compress is used.
void EncoderCore::set_sink_stdio(std::FILE* file) {
    require_before(Step::compressed, "sink");
    if (file == nullptr) fail_with(ErrorCode::argument, "sink: no stream\n");
    sink_ = file_output(file);
    has_sink_ = true;
}

void EncoderCore::set_sink_fd(int fd) {
    require_before(Step::compressed, "sink");
    if (fd < 0) fail_with(ErrorCode::argument, "sink: bad file descriptor %d\n", fd);
    sink_fd_ = fd;
    sink_ = callback_output(&write_to_fd, &sink_fd_);
    has_sink_ = true;
}

void EncoderCore::set_sink_callback(WriteFunction write_function, void* user) {
    require_before(Step::compressed, "sink");
    if (write_function == nullptr) fail_with(ErrorCode::argument, "sink: no write function\n");
    sink_ = callback_output(write_function, user);
    has_sink_ = true;
}

void EncoderCore::set_scale(std::int32_t scale) {
    require_before(Step::compressed, "scale");
    if (scale < 0) fail_with(ErrorCode::argument, "compress: bad scale %d\n", scale);
    settings_.scale = scale;
}

void EncoderCore::set_header_form(HeaderForm form) {
    require_before(Step::compressed, "header form");
    settings_.header_form = form;
}

void EncoderCore::set_threads(int threads) {
    require_before(Step::compressed, "threads");
    if (threads < 0) fail_with(ErrorCode::argument, "threads: bad count %d\n", threads);
    settings_.threads = std::min(threads, max_threads);
}

// Replaces whatever the single setters stored, so call them after this one to change one value.
void EncoderCore::set_settings(const CompressSettings& settings) {
    require_before(Step::compressed, "settings");
    settings_ = settings;
}

// Returns at once after the first successful read, which lets compress call it unconditionally.
void EncoderCore::read_input() {
    if (step_ != Step::none) return;
    if (!has_source_) fail_with(ErrorCode::argument, "encoder: no source set\n");
    // Seeking by 0 from the current position moves nothing and yields the offset, so bytes the
    // caller has already consumed are not counted.
    const std::uint64_t size = source_fd_ >= 0 ? regular_file_bytes_after(source_fd_, ::lseek(source_fd_, 0, SEEK_CUR)) : input_size_;
    image_ = read_fits_image(in_, size);
    drop_decompressor_cards(image_.cards);
    // Kept apart because compress frees the pixel array, and pixel_count() must still answer
    // afterwards.
    pixels_ = image_.pixels.size();
    // The source is done with: its buffer and an opened file go now.
    in_ = InputStream{};
    if (owned_file_ != nullptr) std::fclose(owned_file_);
    // Keeps the destructor from closing the same file again.
    owned_file_ = nullptr;
    step_ = Step::input;
}

// Counts what reaches the sink: context is the encoder.
std::size_t EncoderCore::write_counted(void* context, const void* data, std::size_t size) {
    auto& self = *static_cast<EncoderCore*>(context);
    // Counts what write_bytes reports rather than the size requested, so a short write adds only
    // its own bytes.
    const std::size_t n = write_bytes(self.sink_, data, size);
    self.written_ += n;
    return n;
}

void EncoderCore::compress() {
    read_input();
    if (step_ == Step::compressed) fail_with(ErrorCode::argument, "compress: the image is compressed already\n");
    // With a sink, the data passes through write_counted on its way to sink_; otherwise it
    // collects in kept_.
    OutputStream out = has_sink_ ? callback_output(&EncoderCore::write_counted, this) : memory_output(kept_);
    // Set ahead of the write, so a failed attempt also rules out a retry and further settings.
    step_ = Step::compressed;  // a second compress would find the array transformed
    stats_ = write_compressed_file(out, image_.pixels.data(), image_.nrows, image_.ncols, settings_, image_.cards);
    // write_counted never runs for kept output, so the total comes from the buffer.
    if (!has_sink_) written_ = kept_.size();
    // The array now holds magnitudes: its memory goes back before the output is used.
    std::vector<std::int32_t>().swap(image_.pixels);
}

}  // namespace kovrant
