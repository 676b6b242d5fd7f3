// The compressing command kovrant-compress, as library calls: the command line and run,
// and the report of a failed run.
#pragma once

#include <string>

#include "apps/common/log.hpp"
#include "kovrant/error.hpp"

namespace kovrant {

// "Usage: kovrant-compress [-v] [-c] [-s scale] [-d log] [-n output] [input]\n"
extern const char compress_usage[];

// Runs the command: parses argv, then for each FITS input (the FILEs, folders searched
// with -r, or standard input) compresses it and puts the result in place (the -n file, the
// derived name, in -O DIR, or standard output), -j files at once. A failing file is
// reported (with its name when there are several) and the others go on; returns 0, or 255
// when any file failed. A file output is put in place as open_output_file decides (a regular file
// replaced through a temporary file beside it, a device or pipe written in place), so a
// failed run never leaves a partial file under the final name. `log` receives the -d name as soon as it
// is parsed, so that the caller can report a failure into it. Throws kovrant::Error for an
// option error (its message, the usage line and the pointer to --help).
int run_compress_command(int argc, char** argv, Log& log);

// Writes the report of a failed run to standard error and appends it to the log file.
void report_compress_error(const Log& log, const Error& error);

}  // namespace kovrant
