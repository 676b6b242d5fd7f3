// The decoder object behind the C API: a source, options, a sink, and the steps of one
// decompression (header, body, reconstruction, output) run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "api/decompression.hpp"
#include "base/input.hpp"
#include "base/output_stream.hpp"
#include "fits/header.hpp"

namespace kovrant {

class DecoderCore {
public:
    DecoderCore() = default;
    DecoderCore(const DecoderCore&) = delete;
    DecoderCore& operator=(const DecoderCore&) = delete;
    ~DecoderCore();

    // Sources and sinks; Error(argument) after read_header has begun, or for a second source.
    void set_source_memory(const void* data, std::size_t size);
    void set_source_file(const char* path);
    void set_source_stdio(std::FILE* file);
    void set_source_callback(ReadFunction read, void* user);
    void set_sink_stdio(std::FILE* file);
    void set_sink_fd(int fd);
    void set_sink_callback(WriteFunction write_function, void* user);

    // Options: Error(argument) once read_header has begun.
    void set_output_format(const std::string& format);  // empty: the default of the file
    void set_smoothing(bool smooth);
    void set_pixel_limit(std::uint64_t max_pixels);
    void set_threads(int threads);
    void set_comment_time(std::time_t seconds);
    void set_png(const PngSettings& png);
    [[nodiscard]] const PngSettings& png() const noexcept { return d_.png; }

    // The steps; each runs the earlier ones that have not run.
    void read_header();
    void read_body();
    void write();
    void decode_into(std::int16_t* pixels, std::size_t row_stride);
    void decode_into(std::int32_t* pixels, std::size_t row_stride);

    // What read_header learnt.
    [[nodiscard]] const Image& image() const noexcept { return d_.image; }
    [[nodiscard]] HeaderKind header_kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& output_format() const noexcept { return d_.output_format; }
    [[nodiscard]] std::size_t card_count() const noexcept { return cards_.size() / (card_length + 1); }
    // 80 characters and a NUL, or null out of range.
    [[nodiscard]] const char* card(std::size_t index) const noexcept;
    // Bytes of write() in `format` ("" for the format in effect); Error(unsupported) for png.
    [[nodiscard]] std::uint64_t output_size(const std::string& format) const;

private:
    enum class Step { none, header, body, pixels, written };

    static std::size_t write_tee(void* context, const void* data, std::size_t size);
    void require_setup(const char* what) const;
    void require_source() const;
    template <typename Pixel>
    void copy_pixels(Pixel* pixels, std::size_t row_stride);
    // Runs a step; on an Error, writes the held header tail to a FITS sink first.
    template <typename Work>
    void keeping_header(Work work);

    InputStream in_;
    bool has_source_ = false;
    std::FILE* owned_file_ = nullptr;
    OutputStream sink_;
    bool has_sink_ = false;
    int fd_ = -1;
    std::string format_;  // as set; empty for the default
    bool time_set_ = false;
    std::time_t comment_time_ = 0;
    Decompression d_;
    HeaderKind kind_ = HeaderKind::none;
    std::string cards_;  // the file's cards, 80 characters and a NUL each
    std::string captured_;  // bytes of a card not yet whole while read_header copies the header
    Step step_ = Step::none;
};

}  // namespace kovrant
