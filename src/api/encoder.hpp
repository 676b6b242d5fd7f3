// The encoder object behind the C API: a FITS source, the compression settings, a sink
// (or the output kept in memory), and the two steps of one compression: reading the image,
// then writing its compressed file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/input.hpp"
#include "base/output_stream.hpp"
#include "codec/encode.hpp"
#include "fits/fits_reader.hpp"
#include "kovrant/compress.hpp"

namespace kovrant {

class EncoderCore {
public:
    EncoderCore() = default;
    EncoderCore(const EncoderCore&) = delete;
    EncoderCore& operator=(const EncoderCore&) = delete;
    ~EncoderCore();

    // Sources: exactly one, before read_input; Error(argument) otherwise.
    void set_source_memory(const void* data, std::size_t size);
    void set_source_file(const char* path);
    void set_source_stdio(std::FILE* file);
    void set_source_fd(int fd);
    void set_source_callback(ReadFunction read, void* user);
    // The bytes the source holds from where reading starts, for a source that cannot tell
    // (a read function over a regular file): it only sizes the pixel array's first
    // allocation, which then grows no more.
    void set_input_size(std::uint64_t bytes);
    // Sinks, before compress; without one the output is kept (output()).
    void set_sink_stdio(std::FILE* file);
    void set_sink_fd(int fd);
    void set_sink_callback(WriteFunction write_function, void* user);
    // Settings, before compress.
    void set_scale(std::int32_t scale);
    void set_header_form(HeaderForm form);
    void set_threads(int threads);
    // All three at once, checked only when compress runs (as write_compressed_file does).
    void set_settings(const CompressSettings& settings);

    // Reads the FITS header (at most max_header_cards cards) and the pixels, less the
    // cards a decompressor added; the source is not read again.
    void read_input();
    // Runs read_input when needed, then writes the compressed file to the sink or keeps it.
    void compress();

    [[nodiscard]] const FitsImage& image() const noexcept { return image_; }
    [[nodiscard]] bool compressed() const noexcept { return step_ == Step::compressed; }
    [[nodiscard]] const std::vector<std::uint8_t>& output() const noexcept { return kept_; }
    // The kept output, moved out of the encoder.
    [[nodiscard]] std::vector<std::uint8_t> take_output() noexcept { return std::move(kept_); }
    [[nodiscard]] const EncodeStatistics& statistics() const noexcept { return stats_; }
    [[nodiscard]] std::uint64_t pixel_count() const noexcept { return pixels_; }
    [[nodiscard]] std::uint64_t output_bytes() const noexcept { return written_; }

private:
    enum class Step { none, input, compressed };

    static std::size_t write_counted(void* context, const void* data, std::size_t size);
    void require_new_source() const;
    void require_before(Step step, const char* what) const;

    InputStream in_;
    bool has_source_ = false;
    std::FILE* owned_file_ = nullptr;
    int source_fd_ = -1;
    std::uint64_t input_size_ = UINT64_MAX;
    OutputStream sink_;
    bool has_sink_ = false;
    int sink_fd_ = -1;
    CompressSettings settings_;
    FitsImage image_;
    std::vector<std::uint8_t> kept_;
    EncodeStatistics stats_;
    std::uint64_t pixels_ = 0;
    std::uint64_t written_ = 0;
    Step step_ = Step::none;
};

}  // namespace kovrant
