// The compressing command kovrant-compress, as library calls: writing one compressed file
// from an image array, the command line and run, and the report of a failed run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver/log.hpp"
#include "kovrant/compress.hpp"
#include "kovrant/error.hpp"
#include "output/output.hpp"

namespace kovrant {

// Writes the compressed file of the nrows x ncols pixels in `array` to out: the leading
// header of the cards (none when empty), then the stream at the settings' scale. The array
// is transformed in place. With verbose set the bits/pixel line goes to `log`. Throws
// "compress: bad scale %d\n", the header card checks and the stages' errors.
void write_compressed_file(OutputStream& out, std::int32_t* array, std::int32_t nrows,
                           std::int32_t ncols, const CompressSettings& settings,
                           std::span<const std::string> cards, const Log& log, bool verbose);

// "Usage: kovrant-compress [-v] [-c] [-s scale] [-d log] [-n output] [input]\n"
extern const char compress_usage[];

// Runs the command once: parses argv, reads the FITS input (INPUT or standard input),
// compresses it and puts the result in place (the -n file, the derived name, or standard
// output). A file output is written under a temporary name beside it and renamed on
// success, so a failed run leaves no output file. `log` receives the -d name as soon as it
// is parsed, so that the caller can report a failure into it. Throws kovrant::Error.
void run_compress_command(int argc, char** argv, Log& log);

// Writes the report of a failed run to standard error and appends it to the log file.
void report_compress_error(const Log& log, const Error& error);

}  // namespace kovrant
