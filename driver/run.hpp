// The decompressor's run sequence: options, decoding, reconstruction, header statistics,
// pixel output, deletion of the input; and the decompression of one stream as a library call.
#pragma once

#include <ctime>
#include <string>

#include "codec/input.hpp"
#include "fits/header.hpp"
#include "kovrant/image.hpp"
#include "output/output.hpp"

namespace kovrant {

// What one decompression needs besides its streams.
struct DecompressSettings {
    std::string output_format;  // "raw", "net", "fits", "hhh", or empty for the default
    bool smooth = false;        // -s
    std::time_t now = 0;        // time stamped into the COMMENT card of a copied header
};

// Decodes the compressed file in `in`, reconstructs the image and writes it to `out` in
// the output format (filled in when empty). On an Error, whatever header had been read is
// written to out before the Error propagates. Returns the reconstructed image.
Image decompress(InputStream& in, OutputStream& out, DecompressSettings& settings);

// The whole command: parses argv, runs once, reports, returns the exit status (0 or 255).
// `now` is the time for the COMMENT card.
int run_command(int argc, char** argv, std::time_t now);

// main of the kovrant executable: run_command with the current time.
int command_main(int argc, char** argv);

}  // namespace kovrant
