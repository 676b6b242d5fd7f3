// Decompresses arbitrary bytes in memory, in every output format with and without
// smoothing. Any outcome but success or one of the library's errors is a finding; a
// successful run must produce output of exactly the size its format prescribes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kovrant/decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const formats[] = {"", "raw", "net", "fits", "hhh"};
    const std::span<const std::uint8_t> file(data, size);
    for (const char* format : formats) {
        for (bool smooth : {false, true}) {
            kovrant::DecompressOptions options;
            options.output_format = format;
            options.smooth = smooth;
            options.max_pixels = std::size_t{1} << 20;  // a legal but huge image is no hang
            try {
                const auto bytes = kovrant::decompress_to_bytes(file, options);
                const auto image = kovrant::decompress_image(file, smooth, options.max_pixels);
                const std::size_t pixel_bytes = 2 * image.image.size();
                if (options.output_format == "fits") {
                    if (bytes.size() % 2880 != 0 || bytes.size() < pixel_bytes) std::abort();
                } else if (bytes.size() != pixel_bytes) {
                    std::abort();
                }
            } catch (const kovrant::Error&) {
                // A reported failure is the expected outcome for most inputs.
            }
        }
    }
    return 0;
}
