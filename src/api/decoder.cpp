// The decoder object: the command's decompression sequence, one step per call.
#include "api/decoder.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/error.hpp"
#include "base/pixel_buffer.hpp"
#include "codec/stream.hpp"

namespace kovrant {

// Decodes a compressed image in stages that step_ tracks: none, header, body, pixels, written.
// Setters are accepted only before the header is read. Each later stage first runs the ones it
// depends on, so write or decode_into can be called directly once a source is set. Both work from
// the shared state in d_ and reconstruct the pixels at most once, whichever comes first. At the
// end the pixels are released together with the pool, and only a file that set_source_file opened
// is closed.
DecoderCore::~DecoderCore() {
    release_pixels(d_.image.pixels, d_.image.size(), d_.pool);
    if (owned_file_ != nullptr) std::fclose(owned_file_);
}

void DecoderCore::require_setup(const char* what) const {
    if (step_ != Step::none) fail_with(ErrorCode::argument, "%s: set before the header is read\n", what);
}

void DecoderCore::require_source() const {
    if (!has_source_) fail_with(ErrorCode::argument, "decoder: no source set\n");
}

void DecoderCore::set_source_memory(const void* data, std::size_t size) {
    require_setup("source");
    if (has_source_) fail_with(ErrorCode::argument, "source: a source is set already\n");
    // A null pointer with size 0 passes as an empty source; only a null pointer with a size is
    // refused.
    if (data == nullptr && size != 0) fail_with(ErrorCode::argument, "source: no data\n");
    in_ = memory_input({static_cast<const std::uint8_t*>(data), size});
    has_source_ = true;
}

void DecoderCore::set_source_file(const char* path) {
    require_setup("source");
    if (has_source_) fail_with(ErrorCode::argument, "source: a source is set already\n");
    if (path == nullptr) fail_with(ErrorCode::argument, "source: no file name\n");
    owned_file_ = open_input_file(path);
    in_ = file_input(owned_file_);
    // Set last, so if opening the file throws, the decoder does not claim to have a source.
    has_source_ = true;
}

void DecoderCore::set_source_stdio(std::FILE* file) {
    require_setup("source");
    if (has_source_) fail_with(ErrorCode::argument, "source: a source is set already\n");
    if (file == nullptr) fail_with(ErrorCode::argument, "source: no stream\n");
    // The stream is not stored in owned_file_, so closing it stays with the caller.
    in_ = file_input(file);
    has_source_ = true;
}

void DecoderCore::set_source_callback(ReadFunction read, void* user) {
    require_setup("source");
    if (has_source_) fail_with(ErrorCode::argument, "source: a source is set already\n");
    if (read == nullptr) fail_with(ErrorCode::argument, "source: no read function\n");
    in_ = callback_input(read, user);
    has_source_ = true;
}

void DecoderCore::set_sink_stdio(std::FILE* file) {
    require_setup("sink");
    if (file == nullptr) fail_with(ErrorCode::argument, "sink: no stream\n");
    sink_ = file_output(file);
    has_sink_ = true;
}

void DecoderCore::set_sink_fd(int fd) {
    require_setup("sink");
    if (fd < 0) fail_with(ErrorCode::argument, "sink: bad file descriptor %d\n", fd);
    fd_ = fd;
    // The callback keeps the address of fd_, which is why the descriptor is copied into a member:
    // the parameter would be gone after this call. The decoder must stay at the same address while
    // the sink is in use.
    sink_ = callback_output(&write_to_fd, &fd_);
    has_sink_ = true;
}

void DecoderCore::set_sink_callback(WriteFunction write_function, void* user) {
    require_setup("sink");
    if (write_function == nullptr) fail_with(ErrorCode::argument, "sink: no write function\n");
    sink_ = callback_output(write_function, user);
    has_sink_ = true;
}

void DecoderCore::set_output_format(const std::string& format) {
    require_setup("output format");
    format_ = format;
}

void DecoderCore::set_smoothing(bool smooth) {
    require_setup("smoothing");
    d_.smooth = smooth;
}

void DecoderCore::set_pixel_limit(std::uint64_t max_pixels) {
    require_setup("pixel limit");
    // Clamps instead of truncating. With a 32-bit size_t, a limit of 5000000000 becomes
    // 4294967295, where a plain cast would give 705032704.
    d_.max_pixels = max_pixels > std::numeric_limits<std::size_t>::max()
                        ? std::numeric_limits<std::size_t>::max()
                        : static_cast<std::size_t>(max_pixels);
}

void DecoderCore::set_threads(int threads) {
    require_setup("threads");
    if (threads < 0) fail_with(ErrorCode::argument, "threads: bad count %d\n", threads);
    d_.threads = threads;
}

void DecoderCore::set_comment_time(std::time_t seconds) {
    require_setup("comment time");
    comment_time_ = seconds;
    // A separate flag is needed because any time value, 0 included, may be the one wanted.
    time_set_ = true;
}

void DecoderCore::set_png(const PngSettings& png) {
    require_setup("png settings");
    d_.png = png;
}

std::size_t DecoderCore::write_tee(void* context, const void* data, std::size_t size) {
    auto& self = *static_cast<DecoderCore*>(context);
    // Cards arrive whole, one write each; they are kept 80 characters and a NUL apiece.
    self.captured_.append(static_cast<const char*>(data), size);
    std::size_t taken = 0;
    // Moves whole cards out and leaves a remainder for the next write. With 200 bytes captured,
    // two cards are taken and 40 bytes stay.
    for (; self.captured_.size() - taken >= card_length; taken += card_length) {
        self.cards_.append(self.captured_, taken, card_length);
        self.cards_.push_back('\0');
    }
    self.captured_.erase(0, taken);
    // With FITS output the sink's own result is returned, so the header reader learns how its
    // write went. Otherwise the bytes count as taken, although they were only captured.
    if (self.has_sink_ && self.d_.output_format == "fits") return write_bytes(self.sink_, data, size);
    return size;
}

template <typename Work>
void DecoderCore::keeping_header(Work work) {
    try {
        work();
    } catch (const Error&) {
        // When a FITS decode fails, the header text still held back goes to the sink before the
        // same error continues. Only Error is handled this way; other exceptions pass straight
        // through.
        if (has_sink_ && d_.output_format == "fits") write_pending_header(sink_, d_.header);
        throw;
    }
}

void DecoderCore::read_header() {
    // Later stages call this unconditionally, so a repeat must do nothing.
    if (step_ != Step::none) return;
    require_source();
    d_.output_format = format_;
    d_.now = time_set_ ? comment_time_ : std::time(nullptr);
    keeping_header([&] {
        // The header is always copied, so that its cards can be told; it reaches the sink
        // only for FITS output, as the command writes it.
        OutputStream tee = callback_output(&DecoderCore::write_tee, this);
        const LeadingHeader lead = read_leading_header(in_, &tee, d_.output_format, d_.header, d_.now, true);
        kind_ = lead.kind;
        // Swapping with an empty string releases the storage, which clear need not do.
        if (d_.output_format != "fits") std::string().swap(d_.header.pending);
        std::string().swap(captured_);
        // The pixel limit is passed here, ahead of the allocation in read_body.
        d_.image = read_stream_header(in_, lead.next, d_.max_pixels);
        // A source without a leading header still needs one for FITS output. It is made from the
        // dimensions, so it has to wait until the stream header is read.
        if (kind_ == HeaderKind::none && d_.output_format == "fits" && has_sink_)
            write_minimal_header(sink_, d_.image.nrows, d_.image.ncols, 16, "INTEGER*2");
    });
    step_ = Step::header;
}

void DecoderCore::read_body() {
    read_header();
    if (step_ != Step::header) return;
    keeping_header([&] {
        // The thread count depends on the image size, known only once the header is read.
        d_.pool.set_threads(thread_count_for(d_.threads, d_.image.size()));
        allocate_image(d_.image);
        // Signs the last level can apply as it reads the rows are left to reconstruct_image.
        d_.signs = PendingSigns{};
        // For png a null pointer is passed, so d_.signs stays empty and no signs are left pending
        // there.
        decode_body(in_, d_.image, &d_.pool, d_.output_format == "png" ? nullptr : &d_.signs);
    });
    step_ = Step::body;
}

void DecoderCore::write() {
    // Checked before any reading, so a call refused for want of a sink consumes nothing from the
    // source.
    if (!has_sink_) fail_with(ErrorCode::argument, "write: no sink set\n");
    if (step_ == Step::written) fail_with(ErrorCode::argument, "write: the output is written already\n");
    read_body();
    keeping_header([&] {
        // After decode_into the step is already pixels, and the finished pixels must not be
        // reconstructed a second time.
        if (step_ == Step::body) {
            reconstruct_image(d_);
            step_ = Step::pixels;
        }
        write_image(sink_, d_);
    });
    step_ = Step::written;
}

template <typename Pixel>
void DecoderCore::copy_pixels(Pixel* pixels, std::size_t row_stride) {
    if (pixels == nullptr) fail_with(ErrorCode::argument, "decode: no pixel buffer\n");
    read_header();
    // The stride counts pixels, not bytes, and may exceed the width. It is checked after the
    // header, which supplies the columns, but before the body, so the caller can retry with a
    // wider buffer.
    if (row_stride < static_cast<std::size_t>(d_.image.ncols))
        fail_with(ErrorCode::argument, "decode: row stride %zu is less than the %d columns\n", row_stride,
                  d_.image.ncols);
    read_body();
    if (step_ == Step::body) {
        keeping_header([&] { reconstruct_image(d_); });
        step_ = Step::pixels;
    }
    const std::size_t cols = static_cast<std::size_t>(d_.image.ncols);
    const std::int32_t* from = d_.image.pixels.get();
    if (d_.packed.packed) {
        const PackedPixels& packed = d_.packed;
        for (std::size_t i = 0; i < static_cast<std::size_t>(d_.image.nrows); ++i) {
            Pixel* row = pixels + i * row_stride;
            for (std::size_t j = 0; j < cols; ++j) {
                const std::uint16_t stored = packed.stored(from, i * cols + j);
                // A 16-bit destination receives the stored bits as they are; a 32-bit one receives
                // the value that packed.value derives from them.
                if constexpr (sizeof(Pixel) == 2)
                    row[j] = static_cast<Pixel>(stored);
                else
                    row[j] = static_cast<Pixel>(packed.value(stored));
            }
        }
        return;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(d_.image.nrows); ++i) {
        Pixel* row = pixels + i * row_stride;
        // Rows may be held in another order than they are delivered, so the source row is looked
        // up while the destination advances in sequence.
        const std::int32_t* source = from + d_.rows.stored(i) * cols;
        // Narrowing keeps the low 16 bits without clamping: 70000 is 0x11170 and is delivered as
        // 0x1170, or 4464.
        for (std::size_t j = 0; j < cols; ++j)
            row[j] = static_cast<Pixel>(static_cast<std::uint32_t>(source[j]) &
                                        (sizeof(Pixel) == 2 ? 0xFFFFu : 0xFFFFFFFFu));
    }
}

void DecoderCore::decode_into(std::int16_t* pixels, std::size_t row_stride) { copy_pixels(pixels, row_stride); }
void DecoderCore::decode_into(std::int32_t* pixels, std::size_t row_stride) { copy_pixels(pixels, row_stride); }

const char* DecoderCore::card(std::size_t index) const noexcept {
    if (index >= card_count()) return nullptr;
    // Each card takes its 80 characters plus a NUL, so card 2 starts at offset 162 and can be used
    // as a C string.
    return cards_.data() + index * (card_length + 1);
}

std::uint64_t DecoderCore::output_size(const std::string& format) const {
    if (step_ == Step::none) fail_with(ErrorCode::argument, "output size: the header is not read yet\n");
    // An empty name asks about the format that read_header settled on.
    const std::string& f = format.empty() ? d_.output_format : format;
    const std::uint64_t pixel_bytes = 2 * static_cast<std::uint64_t>(d_.image.size());
    const std::uint64_t record = record_length;
    if (f == "raw" || f == "net" || f == "hhh") return pixel_bytes;
    if (f == "png") fail_with(ErrorCode::unsupported, "output size: a picture's size is known only once written\n");
    if (f != "fits") fail_with(ErrorCode::argument, "put_data: unknown format %s\n", f.c_str());
    // Rounds the card count up to whole records. At the FITS standard's 36 cards per 2880-byte
    // record, 37 cards give (37 + 35) / 36 = 2 records, or 5760 bytes. Without a leading header,
    // one record is counted for the minimal header.
    const std::uint64_t header_bytes =
        kind_ == HeaderKind::none
            ? record
            : (static_cast<std::uint64_t>(d_.header.header_card_count) + cards_per_record - 1) / cards_per_record * record;
    // The data is padded to whole records too: 100 x 100 pixels take 20000 bytes, which round up
    // to 7 records, or 20160 bytes.
    return header_bytes + (pixel_bytes + record - 1) / record * record;
}

}  // namespace kovrant
