/* A C99 program using the installed library: decodes a compressed file into its own buffer,
   writes it as FITS to a FILE*, compresses that FITS file losslessly with an encoder and
   decodes the result back to the same pixels, and checks the report of a file cut short.
   Usage: consumer_c FILE.H SECONDS OUT.fit EXPECTED.raw; prints the library's version. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kovrant/kovrant.h>

static unsigned char *read_all(const char *path, size_t *size) {
    FILE *f = fopen(path, "rb");
    unsigned char *bytes = NULL;
    long length;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(1);
    }
    bytes = malloc((size_t)length + 1);
    if (bytes == NULL || fread(bytes, 1, (size_t)length, f) != (size_t)length) exit(1);
    fclose(f);
    *size = (size_t)length;
    return bytes;
}

static int fail(const char *what, kovrant_decoder *d) {
    fprintf(stderr, "%s: %s", what, kovrant_decoder_error_message(d, NULL));
    return 1;
}

int main(int argc, char **argv) {
    kovrant_decoder *d;
    kovrant_encoder *e;
    kovrant_compress_figures figures;
    const void *stream;
    size_t stream_size;
    int16_t *again;
    kovrant_header header;
    size_t size, raw_size, n;
    unsigned char *file, *raw;
    int16_t *pixels;
    FILE *out;
    if (argc != 5) return 2;

    /* Caller buffer: the pixels, compared with the command's raw output (host order). */
    d = kovrant_decoder_create();
    if (kovrant_decoder_set_source_file(d, argv[1]) != KOVRANT_OK) return fail("source", d);
    if (kovrant_decoder_read_header(d, &header) != KOVRANT_OK) return fail("header", d);
    n = (size_t)header.rows * (size_t)header.cols;
    pixels = malloc(n * sizeof *pixels);
    if (kovrant_decoder_decode_int16(d, pixels, (size_t)header.cols) != KOVRANT_OK) return fail("decode", d);
    kovrant_decoder_destroy(d);
    raw = read_all(argv[4], &raw_size);
    if (raw_size != n * sizeof *pixels || memcmp(raw, pixels, raw_size) != 0) {
        fprintf(stderr, "pixels differ from the raw output\n");
        return 1;
    }

    /* FILE* sink: the FITS bytes, compared by the caller with the command's. */
    d = kovrant_decoder_create();
    out = fopen(argv[3], "wb");
    if (out == NULL) return 1;
    if (kovrant_decoder_set_source_file(d, argv[1]) != KOVRANT_OK ||
        kovrant_decoder_set_output_format(d, KOVRANT_FORMAT_FITS) != KOVRANT_OK ||
        kovrant_decoder_set_comment_time(d, strtoll(argv[2], NULL, 10)) != KOVRANT_OK ||
        kovrant_decoder_set_sink_stdio(d, out) != KOVRANT_OK || kovrant_decoder_write(d) != KOVRANT_OK)
        return fail("write", d);
    if (fclose(out) != 0) return 1;
    kovrant_decoder_destroy(d);

    /* The encoder: that FITS file from a FILE*, lossless, kept in the encoder; decoded again
       it gives the same pixels. */
    e = kovrant_encoder_create();
    out = fopen(argv[3], "rb");
    if (out == NULL) return 1;
    figures.size = sizeof figures;
    if (kovrant_encoder_set_source_stdio(e, out) != KOVRANT_OK || kovrant_encoder_set_scale(e, 0) != KOVRANT_OK ||
        kovrant_encoder_compress(e) != KOVRANT_OK || kovrant_encoder_figures(e, &figures) != KOVRANT_OK) {
        fprintf(stderr, "encode: %s", kovrant_encoder_error_message(e, NULL));
        return 1;
    }
    fclose(out);
    stream = kovrant_encoder_output(e, &stream_size);
    again = malloc(n * sizeof *again);
    d = kovrant_decoder_create();
    if (stream == NULL || stream_size != figures.output_bytes || figures.pixels != n ||
        kovrant_decoder_set_source_memory(d, stream, stream_size) != KOVRANT_OK ||
        kovrant_decoder_decode_int16(d, again, (size_t)header.cols) != KOVRANT_OK ||
        memcmp(again, pixels, n * sizeof *pixels) != 0) {
        fprintf(stderr, "compressed again: %s", kovrant_decoder_error_message(d, NULL));
        return 1;
    }
    kovrant_decoder_destroy(d);
    kovrant_encoder_destroy(e);
    free(again);

    /* A file cut inside its body: the documented status and the command's message. */
    file = read_all(argv[1], &size);
    d = kovrant_decoder_create();
    kovrant_decoder_set_source_memory(d, file, size - 20);
    if (kovrant_decoder_decode_int16(d, pixels, (size_t)header.cols) != KOVRANT_ERROR_TRUNCATED ||
        strcmp(kovrant_decoder_error_message(d, NULL), "input_bit: unexpected end-of-file\n") != 0 ||
        kovrant_decoder_error_channel(d) != KOVRANT_CHANNEL_LOG) {
        fprintf(stderr, "cut file: status %d, message %s", (int)kovrant_decoder_error(d),
                kovrant_decoder_error_message(d, NULL));
        return 1;
    }
    kovrant_decoder_destroy(d);
    free(pixels);
    free(file);
    free(raw);
    printf("%s\n", kovrant_version());
    return 0;
}
