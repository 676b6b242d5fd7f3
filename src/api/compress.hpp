// Writing one compressed file from an image array: the leading header of its cards, then
// the stream of its forward transform at the settings' scale.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "codec/encode.hpp"
#include "kovrant/compress.hpp"
#include "base/output_stream.hpp"

namespace kovrant {

// Writes the compressed file of the nrows x ncols pixels in `array` to out: the leading
// header of the cards (none when empty), then the stream at the settings' scale. The array
// is transformed in place. Returns the stream writer's figures. Throws
// "compress: bad scale %d\n", the header card checks and the stages' errors.
EncodeStatistics write_compressed_file(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                                       std::int32_t ncols, const CompressSettings& settings,
                                       std::span<const std::string> cards);

}  // namespace kovrant
