/* KOVRANT: decompression and compression of H-transform coded 16-bit images. C99 API.

SYNOPSIS

    #include <kovrant/kovrant.h>

    // Read a compressed file into an array of 16-bit pixels.
    kovrant_decoder *dec = kovrant_decoder_create();
    kovrant_header header;
    if (kovrant_decoder_set_source_file(dec, "frame.H") != KOVRANT_OK ||
        kovrant_decoder_read_header(dec, &header) != KOVRANT_OK) {
        fprintf(stderr, "%s", kovrant_decoder_error_message(dec, NULL));
        ...
    }
    int16_t *pixels = malloc((size_t)header.rows * (size_t)header.cols * sizeof *pixels);
    kovrant_status s = kovrant_decoder_decode_int16(dec, pixels, (size_t)header.cols);
    kovrant_decoder_destroy(dec);

    // Or write exactly what the kovrant command writes (here FITS) to a stream.
    kovrant_decoder *out = kovrant_decoder_create();
    kovrant_decoder_set_source_memory(out, bytes, size);
    kovrant_decoder_set_output_format(out, KOVRANT_FORMAT_FITS);
    kovrant_decoder_set_sink_stdio(out, stdout);
    s = kovrant_decoder_write(out);    // reads header and body as needed
    kovrant_decoder_destroy(out);

    // Compress a FITS file as kovrant-compress does, from a stream to a stream.
    kovrant_encoder *enc = kovrant_encoder_create();
    kovrant_encoder_set_source_stdio(enc, stdin);
    kovrant_encoder_set_sink_stdio(enc, stdout);
    kovrant_encoder_set_scale(enc, 4);
    if (kovrant_encoder_compress(enc) != KOVRANT_OK)   // reads the input as needed
        fprintf(stderr, "%s", kovrant_encoder_error_message(enc, NULL));
    kovrant_compress_figures figures = {sizeof figures};
    kovrant_encoder_figures(enc, &figures);            // figures.bits_per_pixel, ...
    kovrant_encoder_destroy(enc);

    // Compress 16-bit pixels into a buffer the library allocates.
    void *stream; size_t stream_size;
    s = kovrant_compress_int16_alloc(pixels, rows, cols, (size_t)cols, NULL, &stream, &stream_size, NULL);
    ...
    kovrant_free(stream);

FUNCTIONS
    Every function returns at once with a status; none prints, exits or throws. A decoder
    goes through the steps read_header, read_body and write (or decode_int16/int32); each
    step runs the steps before it that have not run yet, and a step already done is not
    repeated. After a failure the decoder only answers the error accessors and destroy,
    except after KOVRANT_ERROR_ARGUMENT and KOVRANT_ERROR_UNSUPPORTED: those tell of a call
    that was refused and changed nothing, and the object stays usable.
    Options, the source and the sink are set before read_header (which writes a copied
    FITS header to the sink as it reads it). An encoder goes the same way through
    read_input and compress: a FITS image in, its compressed file out.

    One decoder belongs to one thread at a time; any number of decoders work at once.

BUFFERS AND OWNERSHIP
    - Memory given as a source stays the caller's and must stay valid and unchanged until
      the decoder is destroyed. A FILE* source or sink stays the caller's: the library
      neither closes nor seeks it. A file named with kovrant_decoder_set_source_file is
      opened by the decoder and closed by kovrant_decoder_destroy. A file descriptor sink
      stays the caller's.
    - Buffers given to decode_int16/int32 and to the compress functions are the caller's.
    - The compressed file an encoder without a sink keeps (kovrant_encoder_output) belongs
      to the encoder until its destruction.
    - Strings returned by the decoder or encoder (error message, tag, cards) belong to the decoder and
      are valid until its next call or its destruction. kovrant_version and
      kovrant_error_message return static strings.
    - The *_alloc compress functions return a buffer from the library's allocator: free it
      with kovrant_free, never with free.

ERRORS
    kovrant_status tells the kind of a failure; kovrant_decoder_error_message gives the
    exact report text the kovrant command gives. A file cut short gives
    KOVRANT_ERROR_TRUNCATED, with a message such as "input_bit: unexpected end-of-file\n"
    (cut in its body) or "qread: unexpected end of file\n" (cut in its stream header). A report on the system
    channel ("qread: Input/output error\n" and the like) also has its tag and errno value,
    for a caller that words such failures its own way.

BUILDING
    pkg-config --cflags --libs kovrant, or CMake's find_package(kovrant CONFIG) and the
    target kovrant::kovrant (set KOVRANT_USE_STATIC=ON for the static library when both
    are installed). A shared library exports the kovrant_* functions and the C++ API only.
    Link a C program with the C++ runtime and libpng when the library is static
    (pkg-config --static --libs says so).
    The library's own CMake switches: KOVRANT_SHARED (also build libkovrant.so),
    KOVRANT_NO_SIMD (portable code paths only), KOVRANT_STRICT_WARNINGS, KOVRANT_WERROR,
    KOVRANT_SANITIZE. KOVRANT_VERSION_MAJOR, _MINOR, _PATCH and _STRING (kovrant/version.h)
    give the version a program was compiled with; kovrant_version() the one it runs with.
*/
#ifndef KOVRANT_KOVRANT_H
#define KOVRANT_KOVRANT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kovrant/export.h"
#include "kovrant/version.h"

#ifdef __cplusplus
#define KOVRANT_NOEXCEPT noexcept
/* In C++ the enumerations are based on int, as a C enumeration is stored: whatever int a C
   caller passes is a value of the type, and the library refuses the ones it does not know. */
#define KOVRANT_ENUM(name) enum name : int
extern "C" {
#else
#define KOVRANT_NOEXCEPT
#define KOVRANT_ENUM(name) enum name
#endif

/* The library's version, "X.Y.Z" (KOVRANT_VERSION_STRING of the build). */
KOVRANT_API const char *kovrant_version(void) KOVRANT_NOEXCEPT;

typedef KOVRANT_ENUM(kovrant_status) {
    KOVRANT_OK = 0,
    KOVRANT_ERROR_ARGUMENT = 1,         /* a null pointer, a value out of range, a call out of order */
    KOVRANT_ERROR_BAD_DATA = 2,         /* the input is not a sound compressed (or FITS) file */
    KOVRANT_ERROR_TRUNCATED = 3,        /* the input ended early */
    KOVRANT_ERROR_IO = 4,               /* a read or write failed: see the tag and errno */
    KOVRANT_ERROR_MEMORY = 5,           /* memory ran out */
    KOVRANT_ERROR_LIMIT = 6,            /* the image has more pixels than the pixel limit */
    KOVRANT_ERROR_BUFFER_TOO_SMALL = 7, /* the caller's buffer cannot hold the result */
    KOVRANT_ERROR_UNSUPPORTED = 8,      /* not available in this build */
    KOVRANT_ERROR_INTERNAL = 9          /* an unexpected failure inside the library */
} kovrant_status;

/* A short text for a status ("truncated input", ...): static, never NULL. */
KOVRANT_API const char *kovrant_error_message(kovrant_status status) KOVRANT_NOEXCEPT;

/* Where the kovrant command reports a failure. */
typedef KOVRANT_ENUM(kovrant_channel) {
    KOVRANT_CHANNEL_NONE = 0,   /* no failure */
    KOVRANT_CHANNEL_LOG = 1,    /* the diagnostic log: the message as it stands */
    KOVRANT_CHANNEL_SYSTEM = 2  /* standard error: "<tag>: <system text of errno>\n" */
} kovrant_channel;

typedef KOVRANT_ENUM(kovrant_format) {
    KOVRANT_FORMAT_DEFAULT = 0, /* fits for a file with a leading header, raw otherwise */
    KOVRANT_FORMAT_FITS = 1,    /* FITS header and big-endian 16-bit data in 2880-byte records */
    KOVRANT_FORMAT_NET = 2,     /* 16-bit values, big-endian */
    KOVRANT_FORMAT_RAW = 3,     /* 16-bit values, host order */
    KOVRANT_FORMAT_HHH = 4,     /* as raw */
    KOVRANT_FORMAT_PNG = 5      /* 8-bit grayscale quick-look picture */
} kovrant_format;

/* "fits", "net", "raw", "hhh", "png", "" for DEFAULT, NULL for any other value. */
KOVRANT_API const char *kovrant_format_name(kovrant_format format) KOVRANT_NOEXCEPT;
/* The format of such a name; KOVRANT_FORMAT_DEFAULT for NULL and any other name. */
KOVRANT_API kovrant_format kovrant_format_from_name(const char *name) KOVRANT_NOEXCEPT;

typedef KOVRANT_ENUM(kovrant_header_kind) {
    KOVRANT_HEADER_NONE = 0,    /* the stream alone */
    KOVRANT_HEADER_FITS = 1,    /* a FITS header of 80-character cards in front */
    KOVRANT_HEADER_COMPACT = 2  /* a header of compact lines in front */
} kovrant_header_kind;

typedef KOVRANT_ENUM(kovrant_stretch) {
    KOVRANT_STRETCH_LINEAR = 0,
    KOVRANT_STRETCH_LOG = 1,
    KOVRANT_STRETCH_ASINH = 2   /* the default */
} kovrant_stretch;

/* What kovrant_decoder_read_header learns. */
typedef struct kovrant_header {
    int32_t rows;               /* FITS NAXIS2 */
    int32_t cols;               /* FITS NAXIS1, the length of a row */
    int32_t scale;              /* quantization scale of the stream */
    kovrant_header_kind kind;
    kovrant_format format;      /* the output format in effect (never DEFAULT) */
    size_t card_count;          /* the file's own header cards, END excluded */
} kovrant_header;

/* Reads up to `capacity` bytes into `buffer`: returns the count (0 at the end of the
   input), or a negative value on a failure, with errno telling why. */
typedef ptrdiff_t (*kovrant_read_fn)(void *user, void *buffer, size_t capacity);
/* Writes `size` bytes: returns how many were written; fewer is a failure (errno set). */
typedef size_t (*kovrant_write_fn)(void *user, const void *data, size_t size);

typedef struct kovrant_decoder kovrant_decoder;

/* A new decoder with the default options, or NULL when memory ran out. */
KOVRANT_API kovrant_decoder *kovrant_decoder_create(void) KOVRANT_NOEXCEPT;
/* Frees the decoder and closes a file it opened. NULL is accepted. */
KOVRANT_API void kovrant_decoder_destroy(kovrant_decoder *decoder) KOVRANT_NOEXCEPT;

/* Sources: exactly one, set before read_header. */
KOVRANT_API kovrant_status kovrant_decoder_set_source_memory(kovrant_decoder *decoder, const void *data, size_t size) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_source_file(kovrant_decoder *decoder, const char *path) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_source_stdio(kovrant_decoder *decoder, FILE *file) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_source_callback(kovrant_decoder *decoder, kovrant_read_fn read, void *user) KOVRANT_NOEXCEPT;

/* Sinks for kovrant_decoder_write, set before read_header; the last one set counts. A
   decoder without a sink can still read the header and decode into caller buffers. */
KOVRANT_API kovrant_status kovrant_decoder_set_sink_stdio(kovrant_decoder *decoder, FILE *file) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_sink_fd(kovrant_decoder *decoder, int fd) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_sink_callback(kovrant_decoder *decoder, kovrant_write_fn write, void *user) KOVRANT_NOEXCEPT;

/* Options, set before read_header. */
KOVRANT_API kovrant_status kovrant_decoder_set_smoothing(kovrant_decoder *decoder, int smooth) KOVRANT_NOEXCEPT;  /* default 0 */
KOVRANT_API kovrant_status kovrant_decoder_set_output_format(kovrant_decoder *decoder, kovrant_format format) KOVRANT_NOEXCEPT;
/* Refuse images of more pixels (KOVRANT_ERROR_LIMIT before anything is allocated); 0, the
   default, sets no limit. */
KOVRANT_API kovrant_status kovrant_decoder_set_pixel_limit(kovrant_decoder *decoder, uint64_t max_pixels) KOVRANT_NOEXCEPT;
/* Threads for one file: default 1; 0 takes every core the process may use. The output is
   the same for any count. */
KOVRANT_API kovrant_status kovrant_decoder_set_threads(kovrant_decoder *decoder, unsigned threads) KOVRANT_NOEXCEPT;
/* The time (seconds since 1970) in the COMMENT card of a copied header; default: the
   time read_header runs. */
KOVRANT_API kovrant_status kovrant_decoder_set_comment_time(kovrant_decoder *decoder, int64_t seconds) KOVRANT_NOEXCEPT;
/* PNG output: the stretch, and at most max_width pixels per row (0: no limit). */
KOVRANT_API kovrant_status kovrant_decoder_set_png_stretch(kovrant_decoder *decoder, kovrant_stretch stretch) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_set_png_max_width(kovrant_decoder *decoder, uint32_t max_width) KOVRANT_NOEXCEPT;

/* Reads the leading header and the stream header. `header` may be NULL. With FITS output
   and a sink, the header's cards go to the sink as they are read. */
KOVRANT_API kovrant_status kovrant_decoder_read_header(kovrant_decoder *decoder, kovrant_header *header) KOVRANT_NOEXCEPT;
/* Card `index` (0 to card_count - 1) of the file's header: 80 characters and a NUL, or
   NULL for an index out of range. */
KOVRANT_API const char *kovrant_decoder_card(const kovrant_decoder *decoder, size_t index) KOVRANT_NOEXCEPT;
/* The number of bytes kovrant_decoder_write will write for `format` (DEFAULT: the format
   in effect); KOVRANT_ERROR_UNSUPPORTED for PNG, whose size is known only once written.
   FITS bytes are counted for the format in effect only. */
KOVRANT_API kovrant_status kovrant_decoder_output_size(kovrant_decoder *decoder, kovrant_format format, uint64_t *size) KOVRANT_NOEXCEPT;
/* Reads the coded body: the whole input is consumed; nothing is written. */
KOVRANT_API kovrant_status kovrant_decoder_read_body(kovrant_decoder *decoder) KOVRANT_NOEXCEPT;
/* Reconstructs the image and writes the held header tail and the pixels to the sink, in
   the output format: the bytes the kovrant command writes. On a failure, what was written
   stays written, as the command leaves it. */
KOVRANT_API kovrant_status kovrant_decoder_write(kovrant_decoder *decoder) KOVRANT_NOEXCEPT;
/* Reconstructs the image into the caller's rows x cols buffer, `row_stride` values from
   one row to the next (at least cols). int16 takes the low 16 bits of each value, as the
   16-bit formats store it; int32 the whole value. May be called again. */
KOVRANT_API kovrant_status kovrant_decoder_decode_int16(kovrant_decoder *decoder, int16_t *pixels, size_t row_stride) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_decoder_decode_int32(kovrant_decoder *decoder, int32_t *pixels, size_t row_stride) KOVRANT_NOEXCEPT;

/* The last failure of the decoder: its status, its exact report text (with its length in
   *length when length is not NULL; "" after no failure), its channel, and for the system
   channel its tag ("qread", ...) and errno value ("" and 0 otherwise). */
KOVRANT_API kovrant_status kovrant_decoder_error(const kovrant_decoder *decoder) KOVRANT_NOEXCEPT;
KOVRANT_API const char *kovrant_decoder_error_message(const kovrant_decoder *decoder, size_t *length) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_channel kovrant_decoder_error_channel(const kovrant_decoder *decoder) KOVRANT_NOEXCEPT;
KOVRANT_API const char *kovrant_decoder_error_tag(const kovrant_decoder *decoder) KOVRANT_NOEXCEPT;
KOVRANT_API int kovrant_decoder_error_errno(const kovrant_decoder *decoder) KOVRANT_NOEXCEPT;

/* Compression. The settings struct begins with its own size, so that it can grow: fill it
   with kovrant_compress_settings_init. NULL settings mean the defaults. */
typedef KOVRANT_ENUM(kovrant_header_form) {
    KOVRANT_HEADER_FORM_PLAIN = 0,  /* 80-character cards through END */
    KOVRANT_HEADER_FORM_COMPACT = 1 /* "CP", then one compact line per card */
} kovrant_header_form;

typedef struct kovrant_compress_settings {
    size_t size;                    /* sizeof(kovrant_compress_settings); a program built
                                       with an older, shorter layout passes its size, and
                                       the fields it lacks keep their defaults */
    int32_t scale;                  /* quantization scale: 0 or 1 lossless (default 1) */
    kovrant_header_form header_form;
    unsigned threads;               /* threads compressing: default 1; 0 takes every core the
                                       process may use. The stream is the same for any count. */
} kovrant_compress_settings;

KOVRANT_API void kovrant_compress_settings_init(kovrant_compress_settings *settings) KOVRANT_NOEXCEPT;

/* The largest compressed size of a rows x cols image behind a header of header_bytes
   bytes (80 per card when plain); 0 when the sizes are not valid. */
KOVRANT_API size_t kovrant_compress_bound(uint32_t rows, uint32_t cols, size_t header_bytes) KOVRANT_NOEXCEPT;

/* Compresses rows x cols pixels, row_stride values from one row to the next, into the
   caller's buffer of `capacity` bytes (KOVRANT_ERROR_BUFFER_TOO_SMALL when it cannot
   hold the stream; kovrant_compress_bound is always enough); *written receives the size.
   The *_alloc forms return a buffer in *stream that the caller frees with kovrant_free.
   The error text of a failed call is given to `message` when it is not NULL: a static
   or thread-local string, valid until the thread's next call. */
KOVRANT_API kovrant_status kovrant_compress_int16(const int16_t *pixels, uint32_t rows, uint32_t cols, size_t row_stride,
                                                  const kovrant_compress_settings *settings, void *buffer,
                                                  size_t capacity, size_t *written, const char **message) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_compress_int16_alloc(const int16_t *pixels, uint32_t rows, uint32_t cols,
                                                        size_t row_stride, const kovrant_compress_settings *settings,
                                                        void **stream, size_t *size, const char **message) KOVRANT_NOEXCEPT;
/* Compresses the 16-bit image of a FITS file held in memory, behind its header cards. */
KOVRANT_API kovrant_status kovrant_compress_fits(const void *fits, size_t fits_size,
                                                 const kovrant_compress_settings *settings, void *buffer,
                                                 size_t capacity, size_t *written, const char **message) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_compress_fits_alloc(const void *fits, size_t fits_size,
                                                       const kovrant_compress_settings *settings, void **stream,
                                                       size_t *size, const char **message) KOVRANT_NOEXCEPT;
/* Frees a buffer of a *_alloc function. NULL is accepted. */
KOVRANT_API void kovrant_free(void *buffer) KOVRANT_NOEXCEPT;

/* The encoder: a FITS image (BITPIX = 16, NAXIS = 2) read from a source in bounded memory,
   its compressed file written to a sink or kept in the encoder. Steps: read_input (the
   header, at most a million cards, and the pixels; the source is not read after it), then
   compress (which runs read_input when it has not run). After a failure the encoder only
   answers the error accessors and destroy (a refused call, KOVRANT_ERROR_ARGUMENT or
   KOVRANT_ERROR_UNSUPPORTED, changes nothing and leaves it usable, as for the decoder). */
typedef struct kovrant_encoder kovrant_encoder;

/* What kovrant_encoder_read_input learns. */
typedef struct kovrant_image_info {
    int32_t rows;               /* NAXIS2 */
    int32_t cols;               /* NAXIS1 */
    size_t card_count;          /* the cards the compressed file carries, END included (a
                                   decompressor's own COMMENT and statistics cards are
                                   dropped) */
} kovrant_image_info;

/* The figures of the compression. The struct begins with its own size, as the settings do:
   set it to sizeof(kovrant_compress_figures) before the call. */
typedef struct kovrant_compress_figures {
    size_t size;
    uint64_t pixels;            /* rows x cols */
    uint64_t stream_bits;       /* the stream's bits: its header, coded planes and signs */
    uint64_t output_bytes;      /* bytes written: the leading header and the stream */
    double bits_per_pixel;      /* stream_bits / pixels */
    double compression_factor;  /* 16 x pixels / stream_bits */
    uint8_t plane_counts[3];    /* bit planes coded for the three classes of coefficients */
} kovrant_compress_figures;

/* A new encoder with the default settings (scale 1, plain header, 1 thread), or NULL when
   memory ran out. */
KOVRANT_API kovrant_encoder *kovrant_encoder_create(void) KOVRANT_NOEXCEPT;
/* Frees the encoder, its kept output, and closes a file it opened. NULL is accepted. */
KOVRANT_API void kovrant_encoder_destroy(kovrant_encoder *encoder) KOVRANT_NOEXCEPT;

/* Sources: exactly one, set before read_input; the ownership rules of the decoder's apply
   (a file descriptor source stays the caller's and is read from its position on). */
KOVRANT_API kovrant_status kovrant_encoder_set_source_memory(kovrant_encoder *encoder, const void *data, size_t size) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_source_file(kovrant_encoder *encoder, const char *path) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_source_stdio(kovrant_encoder *encoder, FILE *file) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_source_fd(kovrant_encoder *encoder, int fd) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_source_callback(kovrant_encoder *encoder, kovrant_read_fn read, void *user) KOVRANT_NOEXCEPT;
/* For a callback source over a regular file: the bytes it holds. It only sizes the pixel
   array at once, in place of growing it; a wrong value costs time, never a wrong result. */
KOVRANT_API kovrant_status kovrant_encoder_set_input_size(kovrant_encoder *encoder, uint64_t bytes) KOVRANT_NOEXCEPT;

/* Sinks, set before compress; the last one set counts. Without a sink the compressed file
   is kept in the encoder: see kovrant_encoder_output. */
KOVRANT_API kovrant_status kovrant_encoder_set_sink_stdio(kovrant_encoder *encoder, FILE *file) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_sink_fd(kovrant_encoder *encoder, int fd) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_sink_callback(kovrant_encoder *encoder, kovrant_write_fn write, void *user) KOVRANT_NOEXCEPT;

/* Settings, set before compress: the quantization scale (0 or 1 lossless, default 1; never
   negative), the header form, and the threads (default 1; 0 takes every core the process
   may use; the file is the same for any count). */
KOVRANT_API kovrant_status kovrant_encoder_set_scale(kovrant_encoder *encoder, int32_t scale) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_header_form(kovrant_encoder *encoder, kovrant_header_form form) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_status kovrant_encoder_set_threads(kovrant_encoder *encoder, unsigned threads) KOVRANT_NOEXCEPT;

/* Reads the image from the source. `info` may be NULL. */
KOVRANT_API kovrant_status kovrant_encoder_read_input(kovrant_encoder *encoder, kovrant_image_info *info) KOVRANT_NOEXCEPT;
/* Writes the compressed file to the sink (or keeps it). Once only. On a failure, what
   reached a sink stays written. */
KOVRANT_API kovrant_status kovrant_encoder_compress(kovrant_encoder *encoder) KOVRANT_NOEXCEPT;
/* The kept compressed file and its size, owned by the encoder until its destruction; NULL
   (size 0) before compress or when a sink took the bytes. `size` may be NULL. */
KOVRANT_API const void *kovrant_encoder_output(const kovrant_encoder *encoder, size_t *size) KOVRANT_NOEXCEPT;
/* The figures of the compression, after compress (KOVRANT_ERROR_ARGUMENT before it, or for
   a size less than the first layout's). */
KOVRANT_API kovrant_status kovrant_encoder_figures(const kovrant_encoder *encoder, kovrant_compress_figures *figures) KOVRANT_NOEXCEPT;

/* The last failure, as for the decoder ("FITS header has no END statement\n", ...; the
   system channel for a failed read, with the tag "read_fits_image", or write, "qwrite"). */
KOVRANT_API kovrant_status kovrant_encoder_error(const kovrant_encoder *encoder) KOVRANT_NOEXCEPT;
KOVRANT_API const char *kovrant_encoder_error_message(const kovrant_encoder *encoder, size_t *length) KOVRANT_NOEXCEPT;
KOVRANT_API kovrant_channel kovrant_encoder_error_channel(const kovrant_encoder *encoder) KOVRANT_NOEXCEPT;
KOVRANT_API const char *kovrant_encoder_error_tag(const kovrant_encoder *encoder) KOVRANT_NOEXCEPT;
KOVRANT_API int kovrant_encoder_error_errno(const kovrant_encoder *encoder) KOVRANT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
