// The quick-look PNG writer. The PNG library reports errors by longjmp, so its calls live in
// one C-style function whose frame holds no C++ object; everything that allocates or throws
// happens before it starts or after it returns.
#include "pixels/png.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "base/error.hpp"

namespace kovrant {

namespace {

// Fixed, so that the same image always gives the same bytes. Run-length matching after the
// Paeth filter is about twice as fast as the library's defaults on noisy frames, for a file
// a few percent larger (smaller on smooth ones).
constexpr int zlib_level = 6;
constexpr int zlib_strategy = Z_RLE;
constexpr std::size_t value_count = 65537;  // display values -32768 to 32768
constexpr std::int32_t value_offset = 32768;

// Produces picture rows from the image; every buffer is allocated up front, so that filling
// a row can neither fail nor throw while the PNG library's frames are on the stack.
struct RowSource {
    const std::int32_t* array;
    std::int32_t nrows;
    std::int32_t ncols;
    PngGeometry geometry;
    PngSettings settings;
    CutLevels cuts;
    std::vector<std::uint8_t> gray_of_value;  // block 1: gray level per display value - low
    std::vector<std::int64_t> sums;           // block > 1: one sum per picture column

    // Picture row r counts from the top; it shows block row height - 1 - r.
    void fill(std::int32_t r, std::uint8_t* out) noexcept {
        const std::int32_t block_row = geometry.height - 1 - r;
        const std::size_t width = static_cast<std::size_t>(ncols);
        if (geometry.block == 1) {
            const std::int32_t* row = array + static_cast<std::size_t>(block_row) * width;
            const std::int64_t span = static_cast<std::int64_t>(gray_of_value.size()) - 1;
            for (std::size_t j = 0; j < width; ++j) {
                const std::int64_t k = std::clamp<std::int64_t>(
                    display_value(row[j], settings.invert) - std::int64_t{cuts.low}, 0, span);
                out[j] = gray_of_value[static_cast<std::size_t>(k)];
            }
            return;
        }
        const std::int64_t b = geometry.block;
        const std::int64_t first = block_row * b;
        const std::int64_t last = std::min<std::int64_t>(first + b, nrows);
        std::fill(sums.begin(), sums.end(), 0);
        for (std::int64_t i = first; i < last; ++i) {
            const std::int32_t* row = array + static_cast<std::size_t>(i) * width;
            for (std::size_t j = 0; j < width; ++j)
                sums[j / static_cast<std::size_t>(b)] += display_value(row[j], settings.invert);
        }
        for (std::int32_t c = 0; c < geometry.width; ++c) {
            const std::int64_t columns = std::min<std::int64_t>(b, ncols - c * b);
            const double average = static_cast<double>(sums[static_cast<std::size_t>(c)]) /
                                   static_cast<double>((last - first) * columns);
            out[c] = gray_level(settings.stretch, cuts, average);
        }
    }
};

// Plain data shared with the PNG library's callbacks.
struct PngJob {
    OutputStream* out;
    RowSource* rows;
    std::uint8_t* row_buffer;
    std::uint32_t width;
    std::uint32_t height;
    bool write_failed;
    bool out_of_memory;
    int write_errno;
    char message[256];
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof job->message, "%s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}  // the library never prints

void on_png_write(png_structp png, png_bytep data, std::size_t length) {
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    bool complete = false;
    try {
        errno = 0;
        complete = write_bytes(*job->out, data, length) == length;
        job->write_errno = errno;
    } catch (const std::bad_alloc&) {
        job->out_of_memory = true;
    }
    if (!complete) {
        job->write_failed = true;
        png_error(png, "write failed");
    }
}

void on_png_flush(png_structp) {}  // the caller flushes its stream

// The PNG library's part, between setjmp and the end: 0 when the picture was written.
int write_png_stream(PngJob* job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, job, on_png_error, on_png_warning);
    if (png == nullptr) {
        std::snprintf(job->message, sizeof job->message, "cannot start the PNG writer");
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(job->message, sizeof job->message, "cannot start the PNG writer");
        return -1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    png_set_write_fn(png, job, on_png_write, on_png_flush);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_compression_level(png, zlib_level);
    png_set_compression_strategy(png, zlib_strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < job->height; ++r) {
        job->rows->fill(static_cast<std::int32_t>(r), job->row_buffer);
        png_write_row(png, job->row_buffer);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

template <typename T>
std::vector<T> checked_buffer(std::size_t count) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        fail("insufficient memory\n");
    }
}

}  // namespace

std::optional<Stretch> stretch_from_name(std::string_view name) {
    if (name == "linear") return Stretch::linear;
    if (name == "log") return Stretch::log;
    if (name == "asinh") return Stretch::asinh;
    return std::nullopt;
}

const char* stretch_name(Stretch stretch) {
    switch (stretch) {
    case Stretch::linear: return "linear";
    case Stretch::log: return "log";
    case Stretch::asinh: return "asinh";
    }
    return "asinh";
}

std::int32_t display_value(std::int32_t element, bool invert) noexcept {
    const auto stored = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(element)));
    return invert ? -std::int32_t{stored} : std::int32_t{stored};
}

CutLevels cut_levels(std::span<const std::int32_t> elements, bool invert) {
    CutLevels cuts;
    const std::uint64_t n = elements.size();
    if (n == 0) return cuts;
    std::vector<std::uint64_t> histogram = checked_buffer<std::uint64_t>(value_count);
    for (const std::int32_t e : elements) ++histogram[static_cast<std::size_t>(display_value(e, invert) + value_offset)];
    const std::uint64_t low_rank = (n + 199) / 200;
    const std::uint64_t high_rank = n - n / 200;
    std::uint64_t seen = 0;
    bool low_found = false;
    for (std::size_t k = 0; k < value_count; ++k) {
        seen += histogram[k];
        if (!low_found && seen >= low_rank) {
            cuts.low = static_cast<std::int32_t>(k) - value_offset;
            low_found = true;
        }
        if (seen >= high_rank) {
            cuts.high = static_cast<std::int32_t>(k) - value_offset;
            break;
        }
    }
    return cuts;
}

double stretch_value(Stretch stretch, double t) noexcept {
    t = std::clamp(t, 0.0, 1.0);
    switch (stretch) {
    case Stretch::linear: return t;
    case Stretch::log: return std::log1p(1000.0 * t) / std::log1p(1000.0);
    case Stretch::asinh: return std::asinh(10.0 * t) / std::asinh(10.0);
    }
    return t;
}

std::uint8_t gray_level(Stretch stretch, CutLevels cuts, double x) noexcept {
    if (x <= cuts.low) return 0;
    if (x >= cuts.high) return 255;
    const double t = (x - cuts.low) / (static_cast<double>(cuts.high) - cuts.low);
    return static_cast<std::uint8_t>(std::min(255.0, std::floor(255.0 * stretch_value(stretch, t) + 0.5)));
}

PngGeometry png_geometry(std::int32_t nrows, std::int32_t ncols, std::int32_t max_width) noexcept {
    PngGeometry g;
    if (max_width > 0 && ncols > max_width) g.block = static_cast<std::int32_t>((std::int64_t{ncols} + max_width - 1) / max_width);
    g.width = static_cast<std::int32_t>((std::int64_t{ncols} + g.block - 1) / g.block);
    g.height = static_cast<std::int32_t>((std::int64_t{nrows} + g.block - 1) / g.block);
    return g;
}

void write_png(OutputStream& out, const std::int32_t* array, std::int32_t nrows, std::int32_t ncols,
               const PngSettings& settings) {
    const std::size_t n = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
    RowSource rows{array, nrows, ncols, png_geometry(nrows, ncols, settings.max_width), settings,
                   cut_levels({array, n}, settings.invert), {}, {}};
    if (rows.geometry.block == 1) {
        // Every display value between the cuts gets its gray level once.
        rows.gray_of_value = checked_buffer<std::uint8_t>(
            static_cast<std::size_t>(std::int64_t{rows.cuts.high} - rows.cuts.low + 1));
        for (std::size_t k = 0; k < rows.gray_of_value.size(); ++k)
            rows.gray_of_value[k] = gray_level(settings.stretch, rows.cuts,
                                               static_cast<double>(rows.cuts.low + static_cast<std::int64_t>(k)));
    } else {
        rows.sums = checked_buffer<std::int64_t>(static_cast<std::size_t>(rows.geometry.width));
    }
    std::vector<std::uint8_t> row_buffer = checked_buffer<std::uint8_t>(static_cast<std::size_t>(rows.geometry.width));

    PngJob job{};
    job.out = &out;
    job.rows = &rows;
    job.row_buffer = row_buffer.data();
    job.width = static_cast<std::uint32_t>(rows.geometry.width);
    job.height = static_cast<std::uint32_t>(rows.geometry.height);
    if (write_png_stream(&job) == 0) return;
    if (job.out_of_memory) fail("insufficient memory\n");
    if (job.write_failed) fail_system("put_data", job.write_errno);
    fail_with(ErrorCode::internal, "png: %s\n", job.message);
}

}  // namespace kovrant
