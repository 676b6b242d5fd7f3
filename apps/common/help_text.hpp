// The texts both commands print for --help and --version: one line per option, standard
// output, exit status 0.
#pragma once

#include "kovrant/version.h"

namespace kovrant {

// Holds the fixed texts that describe the two commands to their users, plus a version line
// assembled at compile time from the version header. Nothing ties the texts to the option scanner:
// an option that is added or changed needs its line edited here by hand as well as its letter in
// the string given to next_option. The naming rule and its m51 example restate
// derived_output_name, and the rule that options come first restates where next_option stops, so a
// change there must be carried over. Adjacent literals join into one array, so each printed line
// needs its own newline.
inline constexpr const char kovrant_help_text[] =
    "Usage: kovrant [OPTION]... [FILE]...\n"
    "Decompress H-transform coded images (FILE.H) to FITS or pixels (FILE.fit).\n"
    "Without FILE (or -i) standard input is read and standard output written.\n"
    "Options come first: every word behind the first FILE is a file name.\n"
    "\n"
    "  -o FORMAT    fits (header and big-endian pixels), net (big-endian pixels),\n"
    "               raw or hhh (host byte order), png (8-bit grayscale picture);\n"
    "               default fits with a header, else raw\n"
    "  -S STRETCH   png stretch between the 0.5 and 99.5 percentiles: linear, log or\n"
    "               asinh (the default)\n"
    "  -W WIDTH     png at most WIDTH pixels wide, by averaging square blocks\n"
    "  -n OUTPUT    write OUTPUT in place of the derived name (one FILE only)\n"
    "  -O DIR       put the derived outputs in DIR\n"
    "  -i INPUT     read INPUT without deriving an output name\n"
    "  -r           a folder among the FILEs means every file under it ending in .H\n"
    "  -t           test: decode each FILE completely, write nothing, report FILE: OK\n"
    "  -l           list each FILE: header kind, size, scale, ratio (nothing decoded)\n"
    "  -s           smooth while reconstructing (removes the blocks of lossy files)\n"
    "  -u           delete each input once its own output is complete\n"
    "  -j N         convert N files at once (default 1)\n"
    "  -T N         threads per file; 0: every core (with -j: the cores shared out)\n"
    "  -M PIXELS    refuse larger images (default: what fits in physical memory)\n"
    "  -q           quiet: no progress bar, no OK lines; failures are still reported\n"
    "  -v           log the image size, scale factor and output format\n"
    "  -d LOG       append diagnostics to LOG\n"
    "  -?           write the usage line to the log\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "The derived output name is FILE's name cut at its first '.', plus .fit (.png for\n"
    "-o png), in FILE's folder: m51.H gives m51.fit. A failing file is reported as\n"
    "'kovrant: FILE: message' ((stdin) for standard input) and the others go on.\n"
    "Exit status: 0 on success, 255 when anything failed.\n";

// Kept apart from the text above because the same letters differ between the commands: -s takes a
// scale here but is a plain switch there, and -c exists only here. The three endings listed for -r
// can meet in one output name: m51.fit and m51.fits in one folder both derive m51.H, and
// plan_outputs marks the later one as a duplicate. In a folder search that is m51.fits, as the
// names are sorted. The endings are matched with their case, so M51.FITS is found only when it is
// named itself.
inline constexpr const char kovrant_compress_help_text[] =
    "Usage: kovrant-compress [OPTION]... [FILE]...\n"
    "Compress 16-bit FITS images (FILE.fits) with the H-transform code (FILE.H).\n"
    "Without FILE standard input is read and standard output written.\n"
    "Options come first: every word behind the first FILE is a file name.\n"
    "\n"
    "  -s SCALE     quantization scale, a whole number (0 and 1, the default: lossless)\n"
    "  -c           write the header in the compact line form\n"
    "  -n OUTPUT    write OUTPUT in place of the derived name (one FILE only)\n"
    "  -O DIR       put the derived outputs in DIR\n"
    "  -r           a folder among the FILEs means every file under it ending in\n"
    "               .fits, .fit or .fts\n"
    "  -j N         compress N files at once (default 1)\n"
    "  -T N         compress on N threads; 0, the default: every core it may use\n"
    "               (with -j: the cores shared out)\n"
    "  -q           quiet: no progress bar; failures are still reported\n"
    "  -v           report the bits per pixel on standard error\n"
    "  -d LOG       append diagnostics to LOG\n"
    "  -?           show the usage line\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "The derived output name is FILE's name cut at its first '.', plus .H, in FILE's\n"
    "folder: m51.fits gives m51.H. With several files a failing one is reported as\n"
    "'kovrant-compress: FILE: message' and the others go on.\n"
    "Exit status: 0 on success, 255 when anything failed.\n";

// "kovrant 0.1.0\n", for both commands.
inline constexpr const char version_text[] = "kovrant " KOVRANT_VERSION_STRING "\n";

}  // namespace kovrant
