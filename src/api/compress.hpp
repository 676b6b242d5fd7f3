// Writing one compressed file from an image array: the leading header of its cards, then
// the stream of its forward transform at the settings' scale.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "apps/common/log.hpp"
#include "kovrant/compress.hpp"
#include "pixels/output.hpp"

namespace kovrant {

// Writes the compressed file of the nrows x ncols pixels in `array` to out: the leading
// header of the cards (none when empty), then the stream at the settings' scale. The array
// is transformed in place. With verbose set the bits/pixel line goes to `log`. Throws
// "compress: bad scale %d\n", the header card checks and the stages' errors.
void write_compressed_file(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                           std::int32_t ncols, const CompressSettings& settings,
                           std::span<const std::string> cards, const Log& log, bool verbose);

}  // namespace kovrant
