// The decompressor's run sequence: options, decoding, reconstruction, header statistics,
// pixel output, deletion of the input; and the decompression of one stream as a library call.
#pragma once

#include <ctime>
#include <string>

#include "base/input.hpp"
#include "apps/common/options.hpp"
#include "fits/header.hpp"
#include "kovrant/error.hpp"
#include "kovrant/image.hpp"
#include "pixels/output.hpp"

namespace kovrant {

// One decompression: what it needs besides its streams, and what it has produced so far.
struct Decompression {
    std::string output_format;  // "raw", "net", "fits", "hhh", or empty for the default
    bool smooth = false;        // -s
    std::time_t now = 0;        // time stamped into the COMMENT card of a copied header
    std::size_t max_pixels = 0; // refuse larger images (0: no limit)
    int threads = 1;            // requested thread count; 0: automatic (thread_count_for)
    HeaderState header;
    Image image;
};

// Reads the compressed file into d.image (coefficients) and fills in d.output_format. The
// cards of a copied header in front of END go to out as they are read; its tail (COMMENT,
// reserved cards, END, padding) is held in d.header. On an Error, whatever tail is held is
// written to out before the Error propagates, behind the cards already written.
void decode_stage(InputStream& in, OutputStream& out, Decompression& d);

// Reconstructs the pixels, fills the statistics cards, writes the held header tail and the
// pixels to out. On an Error, the held tail is written to out before the Error propagates.
void output_stage(OutputStream& out, Decompression& d);

// Both stages.
void decompress(InputStream& in, OutputStream& out, Decompression& d);

// State of one command run, kept by main so that it can report a fatal Error.
struct CommandRun {
    RunSettings settings;
    std::string program = "kovrant";  // base name of argv[0], for standard error
};

// The whole command: parses argv, runs once and returns the exit status (0, or 255 after an
// option error or a failed final write of the output). Fatal conditions throw Error; the
// caller reports them with report_fatal. `now` is the time for the COMMENT card.
[[nodiscard]] int run_command(CommandRun& run, int argc, char** argv, std::time_t now);

// Flushes what was written to the output, reports the Error on its channel (the log, or
// standard error) and returns the exit status 255.
[[nodiscard]] int report_fatal(CommandRun& run, const Error& error);

// main of the kovrant executable.
[[nodiscard]] int command_main(int argc, char** argv);

}  // namespace kovrant
