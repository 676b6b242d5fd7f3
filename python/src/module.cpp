// The compiled core of the kovrant Python package, over the public library: decoding into
// NumPy arrays that own their buffer, headers alone, the command's exact bytes to memory or
// to a file descriptor, and encoding, each with the GIL released while the library works.
// The Python layer (kovrant/__init__.py) gives them their final form.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovrant/decoder.hpp"
#include "kovrant/kovrant.hpp"
#include "kovrant/version.h"

namespace py = pybind11;

namespace {

// A read-only, contiguous view of any object with the buffer protocol (bytes, bytearray,
// memoryview, a NumPy array, an mmap), held for one call; nothing is copied.
class BufferView {
public:
    explicit BufferView(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    [[nodiscard]] kovrant::ByteView bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// An input file opened for one call: OSError (with the name) when it cannot be opened or is
// a folder.
class InputFile {
public:
    explicit InputFile(const std::string& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) raise(errno);
        struct stat st {};
        if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) raise(EISDIR);
    }
    ~InputFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    [[nodiscard]] std::FILE* get() const noexcept { return file_; }
    [[noreturn]] void raise(int error_number) const {
        errno = error_number;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
        throw py::error_already_set();
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
};

// Runs `work`; a failed read of the file (an errno, not the end of the input) becomes the
// usual OSError naming it, every other failure stays a kovrant::Error.
template <typename Work>
auto reading(const InputFile& file, Work work) {
    try {
        return work();
    } catch (const kovrant::Error& e) {
        if (e.channel() == kovrant::Channel::system && e.error_number() != 0 && e.tag() == "qread") {
            file.raise(e.error_number());
        }
        throw;
    }
}

py::str latin1(const char* text, std::size_t size) {
    PyObject* s = PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(size), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

unsigned thread_count(int threads) {
    if (threads < 0) throw py::value_error("threads must be 0 (every core) or more");
    return static_cast<unsigned>(threads);
}

kovrant_format format_of(const std::string& name) {
    if (name == "fits") return KOVRANT_FORMAT_FITS;
    if (name == "raw") return KOVRANT_FORMAT_RAW;
    if (name == "net") return KOVRANT_FORMAT_NET;
    if (name == "hhh") return KOVRANT_FORMAT_HHH;
    if (name.empty()) return KOVRANT_FORMAT_DEFAULT;
    throw py::value_error("output format must be fits, raw, net or hhh, not '" + name + "'");
}

const char* kind_name(kovrant_header_kind kind) {
    switch (kind) {
    case KOVRANT_HEADER_FITS: return "plain";
    case KOVRANT_HEADER_COMPACT: return "compact";
    case KOVRANT_HEADER_NONE: break;
    }
    return "none";
}

struct Header {
    kovrant_header header{};
    std::vector<std::string> cards;
};

// Reads the headers, GIL released.
Header read_headers(kovrant::Decoder& decoder) {
    py::gil_scoped_release nogil;
    Header h;
    h.header = decoder.read_header();
    h.cards = decoder.cards();
    return h;
}

py::list card_list(const std::vector<std::string>& cards) {
    py::list list;
    for (const auto& card : cards) list.append(latin1(card.data(), card.size()));
    return list;
}

// Checks a caller's output array before anything is decoded: its type, layout and access.
py::array checked_out(const py::object& out, bool wide) {
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a NumPy array");
    auto array = py::reinterpret_borrow<py::array>(out);
    const auto want = wide ? py::dtype::of<std::int32_t>() : py::dtype::of<std::int16_t>();
    if (!array.dtype().equal(want)) {
        throw py::type_error(std::string("out must be a ") + (wide ? "int32" : "int16") +
                             " array in native byte order, not " + py::str(array.dtype()).cast<std::string>());
    }
    if (!(array.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    if (!array.writeable()) throw py::value_error("out is read-only");
    return array;
}

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Decodes the pixels of a decoder whose header has been read: into `out` when given (it must
// have the image's shape), else into a new array that owns its buffer through a capsule.
py::array decode_pixels(kovrant::Decoder& decoder, const kovrant_header& header, const py::object& out, bool wide) {
    const auto rows = static_cast<std::size_t>(header.rows);
    const auto cols = static_cast<std::size_t>(header.cols);
    if (!out.is_none()) {
        py::array target = checked_out(out, wide);
        if (target.ndim() != 2 || static_cast<std::size_t>(target.shape(0)) != rows ||
            static_cast<std::size_t>(target.shape(1)) != cols) {
            throw py::value_error("out has shape " + py::str(target.attr("shape")).cast<std::string>() +
                                  ", the image is (" + std::to_string(rows) + ", " + std::to_string(cols) + ")");
        }
        void* pixels = target.mutable_data();
        py::gil_scoped_release nogil;
        if (wide) {
            decoder.decode(static_cast<std::int32_t*>(pixels), cols);
        } else {
            decoder.decode(static_cast<std::int16_t*>(pixels), cols);
        }
        return target;
    }
    const std::size_t value_size = wide ? sizeof(std::int32_t) : sizeof(std::int16_t);
    std::unique_ptr<void, FreeDeleter> buffer(std::malloc(rows * cols * value_size));
    if (buffer == nullptr) throw std::bad_alloc();
    {
        py::gil_scoped_release nogil;
        if (wide) {
            decoder.decode(static_cast<std::int32_t*>(buffer.get()), cols);
        } else {
            decoder.decode(static_cast<std::int16_t*>(buffer.get()), cols);
        }
    }
    void* data = buffer.release();
    py::capsule owner(data, [](void* p) { std::free(p); });
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
    if (wide) return py::array_t<std::int32_t>(shape, static_cast<std::int32_t*>(data), owner);
    return py::array_t<std::int16_t>(shape, static_cast<std::int16_t*>(data), owner);
}

void configure(kovrant::Decoder& decoder, bool smooth, int threads, std::uint64_t max_pixels) {
    decoder.set_smoothing(smooth);
    decoder.set_threads(thread_count(threads));
    decoder.set_pixel_limit(max_pixels);
}

// Decodes a compressed file held in `data`: (pixels, header cards, scale). The pixels are
// int16 (the values the FITS output stores) or, with `wide`, the reconstructed int32 values.
py::tuple decode(py::handle data, bool smooth, int threads, std::uint64_t max_pixels, const py::object& out,
                 bool wide) {
    if (!out.is_none()) checked_out(out, wide);
    BufferView input(data);
    kovrant::Decoder decoder;
    decoder.set_source(input.bytes());
    configure(decoder, smooth, threads, max_pixels);
    const Header h = read_headers(decoder);
    py::array pixels = decode_pixels(decoder, h.header, out, wide);
    return py::make_tuple(pixels, card_list(h.cards), h.header.scale);
}

// The same for the file at `path`.
py::tuple decode_file(const std::string& path, bool smooth, int threads, std::uint64_t max_pixels,
                      const py::object& out) {
    if (!out.is_none()) checked_out(out, false);
    InputFile file(path);
    kovrant::Decoder decoder;
    decoder.set_source(file.get());
    configure(decoder, smooth, threads, max_pixels);
    return reading(file, [&] {
        const Header h = read_headers(decoder);
        py::array pixels = decode_pixels(decoder, h.header, out, false);
        return py::make_tuple(pixels, card_list(h.cards), h.header.scale);
    });
}

py::tuple header_tuple(const Header& h) {
    return py::make_tuple(h.header.rows, h.header.cols, h.header.scale, kind_name(h.header.kind), card_list(h.cards));
}

// The headers of a compressed file held in `data`: (rows, columns, scale, kind, cards).
py::tuple read_header(py::handle data, std::uint64_t max_pixels) {
    BufferView input(data);
    kovrant::Decoder decoder;
    decoder.set_source(input.bytes());
    decoder.set_pixel_limit(max_pixels);
    return header_tuple(read_headers(decoder));
}

// The same for the file at `path`; only its headers are read.
py::tuple read_header_file(const std::string& path, std::uint64_t max_pixels) {
    InputFile file(path);
    kovrant::Decoder decoder;
    decoder.set_source(file.get());
    decoder.set_pixel_limit(max_pixels);
    return reading(file, [&] { return header_tuple(read_headers(decoder)); });
}

// A sink that fills a bytes object of the size announced beforehand.
struct BytesSink {
    char* data;
    std::size_t size;
    std::size_t used = 0;

    static std::size_t write(void* user, const void* bytes, std::size_t count) {
        auto* sink = static_cast<BytesSink*>(user);
        const std::size_t room = sink->size - sink->used;
        const std::size_t n = count < room ? count : room;
        std::memcpy(sink->data + sink->used, bytes, n);
        sink->used += n;
        if (n < count) errno = ENOSPC;
        return n;
    }
};

// The bytes the kovrant command writes for the file held in `data`, in this format. A first
// decoder reads the headers for the size, so that the second writes straight into the
// bytes object (the sink must be there before the headers are read: a copied FITS header
// goes out as it is read).
py::bytes to_bytes(py::handle data, const std::string& output_format, bool smooth, std::int64_t now,
                   std::uint64_t max_pixels, int threads) {
    BufferView input(data);
    const kovrant_format format = format_of(output_format);
    std::uint64_t size = 0;
    {
        kovrant::Decoder sizing;
        sizing.set_source(input.bytes());
        sizing.set_pixel_limit(max_pixels);
        sizing.set_output_format(format);
        py::gil_scoped_release nogil;
        sizing.read_header();
        size = sizing.output_size();
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::bytes>(bytes);
    BytesSink sink{PyBytes_AS_STRING(bytes), static_cast<std::size_t>(size)};
    kovrant::Decoder decoder;
    decoder.set_source(input.bytes());
    configure(decoder, smooth, threads, max_pixels);
    decoder.set_output_format(format);
    decoder.set_comment_time(now);
    decoder.set_sink(&BytesSink::write, &sink);
    {
        py::gil_scoped_release nogil;
        decoder.write();
    }
    return result;
}

// Writes what the kovrant command writes for the file at `path` to the open descriptor
// `fd` (which stays the caller's); returns the number of bytes.
std::uint64_t convert_file(const std::string& path, int fd, const std::string& output_format, bool smooth,
                           std::int64_t now, std::uint64_t max_pixels, int threads) {
    InputFile file(path);
    kovrant::Decoder decoder;
    decoder.set_source(file.get());
    configure(decoder, smooth, threads, max_pixels);
    decoder.set_output_format(format_of(output_format));
    decoder.set_comment_time(now);
    decoder.set_sink_fd(fd);
    return reading(file, [&] {
        py::gil_scoped_release nogil;
        decoder.read_header();
        const std::uint64_t size = decoder.output_size();
        decoder.write();
        return size;
    });
}

// Compresses a C-contiguous, native-order int16 or int32 2-D array; `cards` are the header
// cards through END, 80 latin-1 bytes each, or None for a headerless stream.
py::bytes encode(const py::array& array, std::int32_t scale, const std::optional<std::vector<std::string>>& cards,
                 bool compact, int threads) {
    if (array.ndim() != 2 || !(array.flags() & py::array::c_style)) {
        throw py::value_error("encode needs a C-contiguous 2-D array");
    }
    const auto nrows = static_cast<std::int32_t>(array.shape(0));
    const auto ncols = static_cast<std::int32_t>(array.shape(1));
    if (array.shape(0) != nrows || array.shape(1) != ncols) throw py::value_error("image sides must fit in 32 bits");
    kovrant::CompressSettings settings;
    settings.scale = scale;
    settings.header_form = compact ? kovrant::HeaderForm::compact : kovrant::HeaderForm::plain;
    settings.threads = static_cast<int>(thread_count(threads));
    const std::vector<std::string> no_cards;
    const std::vector<std::string>& header = cards ? *cards : no_cards;
    const auto count = static_cast<std::size_t>(array.size());
    std::vector<std::uint8_t> bytes;
    if (array.dtype().equal(py::dtype::of<std::int16_t>())) {
        kovrant::View<std::int16_t> pixels(static_cast<const std::int16_t*>(array.data()), count);
        py::gil_scoped_release nogil;
        bytes = kovrant::compress_image(pixels, nrows, ncols, settings, header);
    } else if (array.dtype().equal(py::dtype::of<std::int32_t>())) {
        kovrant::View<std::int32_t> pixels(static_cast<const std::int32_t*>(array.data()), count);
        py::gil_scoped_release nogil;
        bytes = kovrant::compress_image(pixels, nrows, ncols, settings, header);
    } else {
        throw py::type_error("encode needs a native-order int16 or int32 array");
    }
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

PYBIND11_MODULE(_kovrant, m) {
    m.doc() = "The compiled core of the kovrant package; use the functions of kovrant itself.";
    m.attr("__version__") = KOVRANT_VERSION_STRING;

    static py::exception<kovrant::Error> error(m, "Error", PyExc_ValueError);
    error.doc() = "A compressed file that cannot be decoded, or an image that cannot be encoded; "
                  "the text is the kovrant command's message.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kovrant::Error& e) {
            std::string text = e.text();
            while (!text.empty() && text.back() == '\n') text.pop_back();
            PyObject* message = PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
            if (message == nullptr) return;
            PyErr_SetObject(error.ptr(), message);
            Py_DECREF(message);
        }
    });

    m.def("decode", &decode, py::arg("data"), py::arg("smooth"), py::arg("threads"), py::arg("max_pixels"),
          py::arg("out"), py::arg("wide"));
    m.def("decode_file", &decode_file, py::arg("path"), py::arg("smooth"), py::arg("threads"),
          py::arg("max_pixels"), py::arg("out"));
    m.def("read_header", &read_header, py::arg("data"), py::arg("max_pixels"));
    m.def("read_header_file", &read_header_file, py::arg("path"), py::arg("max_pixels"));
    m.def("to_bytes", &to_bytes, py::arg("data"), py::arg("output_format"), py::arg("smooth"), py::arg("now"),
          py::arg("max_pixels"), py::arg("threads"));
    m.def("convert_file", &convert_file, py::arg("path"), py::arg("fd"), py::arg("output_format"), py::arg("smooth"),
          py::arg("now"), py::arg("max_pixels"), py::arg("threads"));
    m.def("encode", &encode, py::arg("array"), py::arg("scale"), py::arg("cards"), py::arg("compact"),
          py::arg("threads"));
}
