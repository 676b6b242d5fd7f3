// Decompresses arbitrary bytes in memory. The output format and smoothing follow from the
// input's length, so that mutations reach every combination while each input replays the
// same way. Any outcome but success or one of the library's errors is a finding; a
// successful run must produce output of exactly the size its format prescribes (for png, a
// file that starts with the PNG signature), and the image entry point must agree with it.
// The same input decoded on several threads must give the same bytes, or fail with the
// same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "kovrant/decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const formats[] = {"", "raw", "net", "fits", "hhh", "png"};
    const std::span<const std::uint8_t> file(data, size);
    kovrant::DecompressOptions options;
    options.output_format = formats[size % 6];
    options.smooth = (size / 6) % 2 != 0;
    options.max_pixels = std::size_t{1} << 18;  // a legal but huge image is no hang
    // Bytes, or the failure's message, of a decompression on `threads` threads.
    const auto outcome = [&](int threads) {
        kovrant::DecompressOptions o = options;
        o.threads = threads;
        try {
            const auto out = kovrant::decompress_to_bytes(file, o);
            return std::string(out.begin(), out.end());
        } catch (const kovrant::Error& e) {
            return std::string("error: ") + e.what();
        }
    };
    if (outcome(1) != outcome(3 + static_cast<int>(size % 5))) std::abort();
    try {
        const auto bytes = kovrant::decompress_to_bytes(file, options);
        const auto decoded = kovrant::decompress_image(file, options.smooth, options.max_pixels);
        const std::size_t pixel_bytes = 2 * decoded.image.size();
        if (options.output_format == "png") {
            static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            if (bytes.size() < 8 || !std::equal(signature, signature + 8, bytes.begin())) std::abort();
        } else if (options.output_format == "fits") {
            if (bytes.size() % 2880 != 0 || bytes.size() < pixel_bytes) std::abort();
        } else if (bytes.size() != pixel_bytes) {
            std::abort();
        }
    } catch (const kovrant::Error&) {
        // A reported failure is the expected outcome for most inputs.
    }
    return 0;
}
