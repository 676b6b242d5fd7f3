// The compiled core of the kovrant Python package: decoding into NumPy arrays that own the
// decoded buffer, encoding from them, and the command's exact bytes, with the GIL released
// while the library works. The Python layer (kovrant/__init__.py) gives them their final form.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovrant/kovrant.hpp"
#include "kovrant/version.h"

namespace py = pybind11;

namespace {

// A read-only, contiguous view of any object with the buffer protocol (bytes, bytearray,
// memoryview, a NumPy array, an mmap), held for one call; nothing is copied.
class BufferView {
public:
    explicit BufferView(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

py::str latin1(const std::string& text) {
    PyObject* s = PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (s == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::list card_list(const std::vector<std::string>& cards) {
    py::list list;
    for (const auto& card : cards) list.append(latin1(card));
    return list;
}

// The low 16 bits of each value, as the pixel writer stores them, written from the front of
// the same buffer: value i lands in bytes 2i and 2i + 1, which value i / 2 held and which
// have been read already.
void narrow_in_place(std::int32_t* values, std::size_t count) {
    auto* bytes = reinterpret_cast<unsigned char*>(values);
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t v;
        std::memcpy(&v, bytes + 4 * i, sizeof v);
        const auto low = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v)));
        std::memcpy(bytes + 2 * i, &low, sizeof low);
    }
}

void narrow_into(const std::int32_t* values, std::size_t count, std::int16_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(values[i])));
    }
}

// An array of the given shape that owns `data` (from malloc) through a capsule.
template <typename T>
py::array owning_array(T* data, std::int32_t nrows, std::int32_t ncols) {
    py::capsule owner(data, [](void* p) { std::free(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(nrows), static_cast<py::ssize_t>(ncols)}, data, owner);
}

// Checks a caller's output array before anything is decoded: its type, layout and access.
py::array checked_out(const py::object& out, bool wide) {
    if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a NumPy array");
    auto array = py::reinterpret_borrow<py::array>(out);
    const auto want = wide ? py::dtype::of<std::int32_t>() : py::dtype::of<std::int16_t>();
    if (!array.dtype().equal(want)) {
        throw py::type_error(std::string("out must be a ") + (wide ? "int32" : "int16") +
                             " array in native byte order, not " +
                             py::str(array.dtype()).cast<std::string>());
    }
    if (!(array.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    if (!array.writeable()) throw py::value_error("out is read-only");
    return array;
}

// Decodes a compressed file held in `data`: returns (pixels, header cards, scale). The pixels
// are int16 (the values the FITS output stores) or, with `wide`, the reconstructed int32
// values; without `out` the array owns the decoder's buffer, with `out` they are written
// into it (it must have the image's shape).
py::tuple decode(py::handle data, bool smooth, int threads, std::size_t max_pixels,
                 const py::object& out, bool wide) {
    if (threads < 0) throw py::value_error("threads must be 0 (every core) or more");
    std::optional<py::array> target;
    if (!out.is_none()) target = checked_out(out, wide);
    BufferView input(data);
    kovrant::DecodedImage decoded;
    {
        py::gil_scoped_release nogil;
        decoded = kovrant::decompress_image(input.bytes(), smooth, max_pixels);
    }
    kovrant::Image& image = decoded.image;
    const std::size_t count = image.size();
    py::array pixels;
    if (target) {
        if (target->ndim() != 2 || target->shape(0) != image.nrows || target->shape(1) != image.ncols) {
            throw py::value_error("out has shape " + py::str(target->attr("shape")).cast<std::string>() +
                                  ", the image is (" + std::to_string(image.nrows) + ", " +
                                  std::to_string(image.ncols) + ")");
        }
        void* dst = target->mutable_data();
        {
            py::gil_scoped_release nogil;
            if (wide) {
                std::memcpy(dst, image.pixels.get(), count * sizeof(std::int32_t));
            } else {
                narrow_into(image.pixels.get(), count, static_cast<std::int16_t*>(dst));
            }
        }
        pixels = *target;
    } else if (wide) {
        pixels = owning_array(image.pixels.release(), image.nrows, image.ncols);
    } else {
        std::int32_t* values = image.pixels.get();
        {
            py::gil_scoped_release nogil;
            narrow_in_place(values, count);
        }
        // Give back the upper half; a large block shrinks in place.
        void* kept = image.pixels.release();
        if (void* shrunk = std::realloc(kept, count * sizeof(std::int16_t))) kept = shrunk;
        pixels = owning_array(static_cast<std::int16_t*>(kept), image.nrows, image.ncols);
    }
    return py::make_tuple(pixels, card_list(decoded.header_cards), image.scale_factor);
}

// The header of a compressed file: (rows, columns, scale, header kind, cards).
py::tuple read_header(py::handle data, std::size_t max_pixels) {
    BufferView input(data);
    kovrant::DecodedImage decoded;
    {
        py::gil_scoped_release nogil;
        decoded = kovrant::decompress_image(input.bytes(), false, max_pixels);
    }
    const auto bytes = input.bytes();
    const char* kind = "none";
    if (bytes.size() >= 2 && bytes[0] == 'S' && bytes[1] == 'I') kind = "plain";
    if (bytes.size() >= 2 && bytes[0] == 'C' && bytes[1] == 'P') kind = "compact";
    const kovrant::Image& image = decoded.image;
    return py::make_tuple(image.nrows, image.ncols, image.scale_factor, kind, card_list(decoded.header_cards));
}

// The bytes the kovrant command writes for this file in this format.
py::bytes to_bytes(py::handle data, const std::string& output_format, bool smooth, std::int64_t now,
                   std::size_t max_pixels, int threads) {
    if (threads < 0) throw py::value_error("threads must be 0 (every core) or more");
    BufferView input(data);
    kovrant::DecompressOptions options;
    options.output_format = output_format;
    options.smooth = smooth;
    options.now = static_cast<std::time_t>(now);
    options.max_pixels = max_pixels;
    options.threads = threads;
    std::vector<std::uint8_t> bytes;
    {
        py::gil_scoped_release nogil;
        bytes = kovrant::decompress_to_bytes(input.bytes(), options);
    }
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compresses a C-contiguous, native-order int16 or int32 2-D array; `cards` are the header
// cards through END, 80 latin-1 bytes each, or None for a headerless stream.
py::bytes encode(const py::array& array, std::int32_t scale, const std::optional<std::vector<std::string>>& cards,
                 bool compact, int threads) {
    if (threads < 0) throw py::value_error("threads must be 0 (every core) or more");
    if (array.ndim() != 2 || !(array.flags() & py::array::c_style)) {
        throw py::value_error("encode needs a C-contiguous 2-D array");
    }
    const auto nrows = static_cast<std::int32_t>(array.shape(0));
    const auto ncols = static_cast<std::int32_t>(array.shape(1));
    if (array.shape(0) != nrows || array.shape(1) != ncols) {
        throw py::value_error("image sides must fit in 32 bits");
    }
    kovrant::CompressSettings settings;
    settings.scale = scale;
    settings.header_form = compact ? kovrant::HeaderForm::compact : kovrant::HeaderForm::plain;
    const std::vector<std::string> no_cards;
    const std::vector<std::string>& header = cards ? *cards : no_cards;
    const auto count = static_cast<std::size_t>(array.size());
    std::vector<std::uint8_t> bytes;
    if (array.dtype().equal(py::dtype::of<std::int16_t>())) {
        std::span<const std::int16_t> pixels(static_cast<const std::int16_t*>(array.data()), count);
        py::gil_scoped_release nogil;
        bytes = kovrant::compress_image(pixels, nrows, ncols, settings, header);
    } else if (array.dtype().equal(py::dtype::of<std::int32_t>())) {
        std::span<const std::int32_t> pixels(static_cast<const std::int32_t*>(array.data()), count);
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
    m.def("read_header", &read_header, py::arg("data"), py::arg("max_pixels"));
    m.def("to_bytes", &to_bytes, py::arg("data"), py::arg("output_format"), py::arg("smooth"), py::arg("now"),
          py::arg("max_pixels"), py::arg("threads"));
    m.def("encode", &encode, py::arg("array"), py::arg("scale"), py::arg("cards"), py::arg("compact"),
          py::arg("threads"));
}
