// The C decoder object and the compress calls: every recorded sample written through a
// sink is its recorded output; caller buffers, header and cards, the output size; a failure
// leaves on the sink what the command leaves in its output, with the command's message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovrant/kovrant.h"
#include "kovrant/kovrant.hpp"
#include "support/test_support.hpp"

namespace kovrant {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Sink callback for both the decoder and the encoder tests. It adds each chunk to the end of the
// Bytes that `user` points to, and returning the full size tells the caller that the whole chunk
// was taken. The Bytes must outlive every write of the object it is set on.
std::size_t append_to(void* user, const void* data, std::size_t size) {
    auto* bytes = static_cast<Bytes*>(user);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return size;
}

// A name that is not known gives KOVRANT_FORMAT_DEFAULT, not an error, as the last test but one
// checks.
kovrant_format format_named(const std::string& name) { return kovrant_format_from_name(name.c_str()); }

Bytes sample(const std::string& name) { return test::read_file(test::data_dir() / "samples" / name); }

// Owns one decoder for a scope, so that an ASSERT that returns early still destroys it. The
// conversion lets it stand where the C calls want the raw pointer. Do not copy it: the copy would
// hold the same pointer and destroy it a second time.
struct DecoderPtr {
    kovrant_decoder* d = kovrant_decoder_create();
    ~DecoderPtr() { kovrant_decoder_destroy(d); }
    operator kovrant_decoder*() const { return d; }
};

// Each row of expected.tsv names a stream, a run, the format the header must report, the output
// size and its SHA-256. The row's stream goes through a fresh decoder, so no setting or failure
// carries over to the next row.
TEST(c_api, every_sample_written_to_a_sink_is_its_recorded_output_and_size) {
    test::use_utc();
    std::ifstream table(test::data_dir() / "samples" / "expected.tsv");
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string stream, run, format, sha;
        std::size_t size = 0;
        fields >> stream >> run >> format >> size >> sha;
        // A run ending in "-s" asks for smoothing, and the rest is the format name: "raw-s" has 5
        // characters, its last two are "-s", so `asked` becomes "raw". The length test also keeps
        // substr from starting before the string.
        const bool smooth = run.size() > 2 && run.substr(run.size() - 2) == "-s";
        const std::string asked = smooth ? run.substr(0, run.size() - 2) : run;

        const Bytes file = sample(stream);
        Bytes out;
        DecoderPtr d;
        ASSERT_EQ(kovrant_decoder_set_source_memory(d, file.data(), file.size()), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_set_sink_callback(d, append_to, &out), KOVRANT_OK);
        // The request comes from the run column, while the header is checked against the format
        // column below. The two are separate because a request for the default is resolved only
        // once the header is read.
        ASSERT_EQ(kovrant_decoder_set_output_format(d, format_named(asked)), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_set_smoothing(d, smooth), KOVRANT_OK);
        // The output is compared by hash, so the time written into it must be the recorded one;
        // the current time would change the digest on each run.
        ASSERT_EQ(kovrant_decoder_set_comment_time(d, test::fixed_time_utc), KOVRANT_OK);
        kovrant_header h{};
        ASSERT_EQ(kovrant_decoder_read_header(d, &h), KOVRANT_OK) << stream;
        EXPECT_EQ(h.format, format_named(format)) << stream << " " << run;
        // The size is asked for after the header but before the write, so it is a real prediction:
        // it must equal both the recorded size and the number of bytes the sink then receives.
        std::uint64_t predicted = 0;
        ASSERT_EQ(kovrant_decoder_output_size(d, KOVRANT_FORMAT_DEFAULT, &predicted), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_write(d), KOVRANT_OK) << stream << " " << run;
        EXPECT_EQ(predicted, size) << stream << " " << run;
        EXPECT_EQ(out.size(), size) << stream << " " << run;
        EXPECT_EQ(test::sha256_hex(out), sha) << stream << " " << run;
        ++rows;
    }
    // Without this floor a table that is missing or empty would pass, since the loop above would
    // then check nothing.
    EXPECT_GE(rows, 400);
}

TEST(c_api, header_cards_and_caller_buffers_match_the_decompressed_image) {
    for (const char* name : {"apogee_alta_100x50.s37.plain.H", "odd_3x5.s2.compact.H", "column_17x1.s5.none.H"}) {
        const Bytes file = sample(name);
        const DecodedImage expected = decompress_image(file, true);
        DecoderPtr d;
        ASSERT_EQ(kovrant_decoder_set_source_memory(d, file.data(), file.size()), KOVRANT_OK);
        // Options have to be set before the header is read; setting smoothing after that is
        // refused with KOVRANT_ERROR_ARGUMENT, as the failures test shows.
        ASSERT_EQ(kovrant_decoder_set_smoothing(d, 1), KOVRANT_OK);
        kovrant_header h{};
        ASSERT_EQ(kovrant_decoder_read_header(d, &h), KOVRANT_OK);
        EXPECT_EQ(h.rows, expected.image.nrows);
        EXPECT_EQ(h.cols, expected.image.ncols);
        EXPECT_EQ(h.scale, expected.image.scale_factor);
        // The expected kind is taken from the sample's file name: "none" and "compact" are looked
        // for in that order, and a name with neither, such as the "plain" one, must be a FITS
        // header.
        EXPECT_EQ(h.kind, std::string(name).find("none") != std::string::npos      ? KOVRANT_HEADER_NONE
                          : std::string(name).find("compact") != std::string::npos ? KOVRANT_HEADER_COMPACT
                                                                                    : KOVRANT_HEADER_FITS);
        ASSERT_EQ(h.card_count, expected.header_cards.size()) << name;
        for (std::size_t i = 0; i < h.card_count; ++i) EXPECT_EQ(kovrant_decoder_card(d, i), expected.header_cards[i]);
        // The index one past the last card gives null, so a caller may also walk the cards until
        // null.
        EXPECT_EQ(kovrant_decoder_card(d, h.card_count), nullptr);

        // A row stride wider than the image leaves the gaps alone; int16 keeps the low bits.
        const std::size_t stride = static_cast<std::size_t>(h.cols) + 3;
        // 7777 marks elements the decoder must not write. With 5 columns the stride is 8, so
        // elements 5 to 7 of each row have to hold 7777 after decoding.
        std::vector<std::int32_t> wide(stride * static_cast<std::size_t>(h.rows), 7777);
        std::vector<std::int16_t> narrow(static_cast<std::size_t>(h.rows) * static_cast<std::size_t>(h.cols));
        // Both decodes run on one decoder, so the second must give the same image although the
        // source has already been read. Strides count elements, not bytes.
        ASSERT_EQ(kovrant_decoder_decode_int32(d, wide.data(), stride), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_decode_int16(d, narrow.data(), static_cast<std::size_t>(h.cols)), KOVRANT_OK);
        for (std::size_t i = 0; i < static_cast<std::size_t>(h.rows); ++i) {
            for (std::size_t j = 0; j < stride; ++j) {
                if (j >= static_cast<std::size_t>(h.cols)) {
                    ASSERT_EQ(wide[i * stride + j], 7777);
                    continue;
                }
                const std::int32_t want = expected.image.pixels[i * static_cast<std::size_t>(h.cols) + j];
                ASSERT_EQ(wide[i * stride + j], want);
                // The narrow buffer gets the low 16 bits read as a signed number, with no
                // clamping: 40000 becomes 40000 - 65536 = -25536, and 70000 becomes 4464.
                ASSERT_EQ(narrow[i * static_cast<std::size_t>(h.cols) + j], static_cast<std::int16_t>(want & 0xFFFF));
            }
        }
    }
}

// Runs the same damaged stream through the command and through the C calls, then compares output,
// message and log. The cut must fall in the body: a cut in the stream header would fail before any
// output and with another message.
TEST(c_api, a_failure_leaves_what_the_command_leaves_and_its_exact_report) {
    // A FITS-header sample cut inside its body, written as FITS to a FILE* sink: the header
    // cards and the held tail are out, then the failure; the same as the command writes to
    // its standard output.
    test::TempDir dir;
    Bytes file = sample("apogee_alta_100x50.s1.plain.H");
    file.resize(file.size() - 40);
    test::write_file(dir / "cut.H", file);
    // The command gets the cut file on its standard input and runs inside the temporary directory,
    // which is why its log is found there below.
    auto r = test::run_program(test::kovrant_exe(), {"kovrant", "-d", "log", "-o", "fits"}, dir.path, file);
    ASSERT_EQ(r.exit_status, 255);

    std::FILE* sink = std::fopen((dir / "api.fit").c_str(), "wb");
    ASSERT_NE(sink, nullptr);
    DecoderPtr d;
    ASSERT_EQ(kovrant_decoder_set_source_file(d, (dir / "cut.H").c_str()), KOVRANT_OK);
    ASSERT_EQ(kovrant_decoder_set_sink_stdio(d, sink), KOVRANT_OK);
    ASSERT_EQ(kovrant_decoder_set_output_format(d, KOVRANT_FORMAT_FITS), KOVRANT_OK);
    // A null header pointer is accepted when only the step itself is wanted. Reading the header
    // and the body separately shows that the first succeeds and that the failure belongs to the
    // second.
    ASSERT_EQ(kovrant_decoder_read_header(d, nullptr), KOVRANT_OK);
    EXPECT_EQ(kovrant_decoder_read_body(d), KOVRANT_ERROR_TRUNCATED);
    // The sink is still the caller's to close. Closing flushes the stdio buffer, so api.fit holds
    // everything the decoder wrote when it is read back. The decoder outlives the sink, so the
    // write attempted at the end must be refused without touching it.
    std::fclose(sink);
    EXPECT_EQ(kovrant_decoder_error(d), KOVRANT_ERROR_TRUNCATED);
    EXPECT_EQ(kovrant_decoder_error_channel(d), KOVRANT_CHANNEL_LOG);
    const std::string message = kovrant_decoder_error_message(d, nullptr);
    EXPECT_EQ(message, "input_bit: unexpected end-of-file\n");
    const std::string log = test::read_text(dir / "log");
    // Only the end of the log is compared, so anything the command logs ahead of its message does
    // not matter.
    EXPECT_EQ(log.substr(log.size() - message.size()), message);
    // A reference, so the normalization below edits the captured output in place.
    Bytes& cmd = r.out;
    Bytes api = test::read_file(dir / "api.fit");
    // 2880 bytes is one FITS block. Requiring more shows that output went past the first block
    // before the failure, so the comparison below is not between two nearly empty files.
    ASSERT_GT(api.size(), 2880u);
    // No fixed comment time is set here, so the two runs may carry different times; both are
    // brought to the same form before the bytes are compared.
    ASSERT_TRUE(test::normalize_comment_time(cmd));
    ASSERT_TRUE(test::normalize_comment_time(api));
    EXPECT_EQ(api, cmd);
    // A failed decoder refuses every later step with its failure.
    EXPECT_EQ(kovrant_decoder_write(d), KOVRANT_ERROR_TRUNCATED);
    EXPECT_STREQ(kovrant_error_message(KOVRANT_ERROR_TRUNCATED), "truncated input");
}

// Checks each kind of failure by status, channel and message, then that misuse is told apart from
// bad input. Decoders are separate because a failure stays with the decoder that met it.
TEST(c_api, failures_tell_their_kind_channel_tag_and_errno) {
    struct Case {
        const char* what;
        Bytes file;
        std::uint64_t limit;
        kovrant_status status;
        kovrant_channel channel;
        const char* message;
    };
    const Bytes good = sample("tiny_2x2.s3.none.H");
    // The limit case uses the intact sample: 2 x 2 is 4 pixels, one more than the 3 allowed, so
    // the pixel limit alone can be the cause.
    const Case cases[] = {
        {"stream header cut", Bytes(good.begin(), good.begin() + 6), 0, KOVRANT_ERROR_TRUNCATED, KOVRANT_CHANNEL_SYSTEM,
         "qread: unexpected end of file\n"},
        {"not a stream", test::hex("0102 0304"), 0, KOVRANT_ERROR_BAD_DATA, KOVRANT_CHANNEL_LOG, "bad file format\n"},
        {"over the limit", good, 3, KOVRANT_ERROR_LIMIT, KOVRANT_CHANNEL_LOG,
         "decode: image of 2 x 2 = 4 pixels exceeds the limit of 3 pixels\n"},
    };
    for (const Case& c : cases) {
        DecoderPtr d;
        ASSERT_EQ(kovrant_decoder_set_source_memory(d, c.file.data(), c.file.size()), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_set_pixel_limit(d, c.limit), KOVRANT_OK);
        // Four pixels at stride 2 hold the 2 x 2 sample, the largest image among the cases, should
        // a decode succeed against expectation.
        std::int16_t pixels[4];
        // Decoding is called without reading the header first, so failures in the header must also
        // come out of this call.
        EXPECT_EQ(kovrant_decoder_decode_int16(d, pixels, 2), c.status) << c.what;
        EXPECT_EQ(kovrant_decoder_error_channel(d), c.channel) << c.what;
        EXPECT_STREQ(kovrant_decoder_error_message(d, nullptr), c.message) << c.what;
    }

    // A read callback's failure is the system report with its errno.
    DecoderPtr d;
    // A negative return reports a failed read, with the reason in errno. The lambda captures
    // nothing, which is what lets it convert to the plain function pointer the C call takes.
    auto failing = [](void*, void*, std::size_t) -> std::ptrdiff_t {
        errno = EIO;
        return -1;
    };
    ASSERT_EQ(kovrant_decoder_set_source_callback(d, failing, nullptr), KOVRANT_OK);
    EXPECT_EQ(kovrant_decoder_read_header(d, nullptr), KOVRANT_ERROR_IO);
    EXPECT_STREQ(kovrant_decoder_error_tag(d), "qread");
    EXPECT_EQ(kovrant_decoder_error_errno(d), EIO);
    EXPECT_STREQ(kovrant_decoder_error_message(d, nullptr), "qread: Input/output error\n");

    // Calls out of order and bad arguments are refused without touching the stream.
    DecoderPtr e;
    // No source has been set, so there is no header to read: a mistake of the caller, reported as
    // a bad argument and not as bad data.
    EXPECT_EQ(kovrant_decoder_read_header(e, nullptr), KOVRANT_ERROR_ARGUMENT);
    DecoderPtr f;
    ASSERT_EQ(kovrant_decoder_set_source_memory(f, good.data(), good.size()), KOVRANT_OK);
    ASSERT_EQ(kovrant_decoder_read_header(f, nullptr), KOVRANT_OK);
    // The header is already read, so it is too late to change an option.
    EXPECT_EQ(kovrant_decoder_set_smoothing(f, 1), KOVRANT_ERROR_ARGUMENT);
    EXPECT_EQ(kovrant_decoder_set_source_memory(nullptr, good.data(), good.size()), KOVRANT_ERROR_ARGUMENT);
    EXPECT_EQ(kovrant_decoder_set_source_file(d, "/nonexistent/x.H"), KOVRANT_ERROR_IO);
}

// Takes one stream through a callback and a descriptor, with the result of the in-memory call as
// the reference. Both sides get the same comment time, otherwise equal images could still differ
// in their bytes.
TEST(c_api, reading_by_callback_and_writing_to_a_descriptor_give_the_same_bytes) {
    test::TempDir dir;
    const Bytes file = sample("dss_ukst_177x177.s4.plain.H");
    DecompressOptions options;
    options.now = test::fixed_time_utc;
    const Bytes expected = decompress_to_bytes(file, options);

    struct Reader {
        const Bytes* bytes;
        // Offset of the next byte to hand out. It never passes the size, so the subtraction in the
        // callback cannot wrap.
        std::size_t at = 0;
    } reader{&file};
    // Seven bytes per call: every read of the decoder crosses block ends.
    auto read = [](void* user, void* buffer, std::size_t capacity) -> std::ptrdiff_t {
        auto& r = *static_cast<Reader*>(user);
        // The least of the room offered, 7, and what is left. A 16-byte input is handed out as 7,
        // 7, 2 and then 0, and the 0 marks the end of the input.
        const std::size_t n = std::min({capacity, std::size_t{7}, r.bytes->size() - r.at});
        std::memcpy(buffer, r.bytes->data() + r.at, n);
        r.at += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Decoder decoder;
    decoder.set_source(read, &reader);
    decoder.set_sink_fd(fd);
    decoder.set_comment_time(test::fixed_time_utc);
    // Writes the whole output without a separate header step. `reader` and `fd` must stay valid
    // until this returns, since the decoder works through them.
    decoder.write();
    ::close(fd);
    EXPECT_EQ(test::read_file(dir / "out"), expected);

    // The C++ class throws the decoder's failure as kovrant::Error.
    Decoder failing;
    // 100 bytes are taken off the end, which leaves the stream header whole and makes the body run
    // out.
    const Bytes cut(file.begin(), file.end() - 100);
    failing.set_source(cut);
    try {
        std::vector<std::int16_t> pixels(177 * 177);
        failing.decode(pixels.data(), 177);
        // Reached only when the decode did not throw, so a cut stream that is accepted fails the
        // test.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::truncated);
        EXPECT_EQ(e.channel(), Channel::log);
    }
}

// For each shape, the buffer call, the allocating call and the threaded call must give one and the
// same stream, which must decode to the original pixels. The shapes include a single pixel, one
// row and one column, where there is nothing to pair in one or both directions.
TEST(c_api, compression_fits_the_bound_and_comes_back_exactly) {
    // Full-range noise is the worst case of the coder; a flat image the best.
    std::uint32_t seed = 12345;
    // A linear congruential generator modulo 2^32, with the wraparound of unsigned arithmetic as
    // the modulus. The fixed seed gives the same pixels on every run.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{1, 1}, {1, 9}, {9, 1}, {37, 23}, {64, 64}};
    for (auto [rows, cols] : shapes) {
        // Two extra elements per row, filled with noise like the rest. A coder that ignored the
        // stride would take them for pixels and fail the round trip: 37 x 23 has 925 elements in
        // the vector but only 851 in the image.
        const std::size_t stride = cols + 2;
        std::vector<std::int16_t> pixels(rows * stride);
        // The upper half of the state is used because the low bits of such a generator repeat
        // quickly; the lowest one merely alternates.
        for (auto& p : pixels) p = static_cast<std::int16_t>(next() >> 16);
        const std::size_t bound = kovrant_compress_bound(rows, cols, 0);
        std::vector<std::uint8_t> buffer(bound);
        std::size_t written = 0;
        const char* message = nullptr;
        kovrant_compress_settings settings;
        kovrant_compress_settings_init(&settings);
        ASSERT_EQ(kovrant_compress_int16(pixels.data(), rows, cols, stride, &settings, buffer.data(), buffer.size(),
                                         &written, &message),
                  KOVRANT_OK)
            << message;
        ASSERT_LE(written, bound);
        // Trimmed to the bytes in use, so that the vector comparisons below cover exactly the
        // stream and buffer.size() equals `written`.
        buffer.resize(written);

        void* allocated = nullptr;
        std::size_t size = 0;
        // Null settings must mean the same as freshly initialized ones, since this stream is
        // compared with the one made from `settings`. A null message pointer is allowed too.
        ASSERT_EQ(kovrant_compress_int16_alloc(pixels.data(), rows, cols, stride, nullptr, &allocated, &size, nullptr),
                  KOVRANT_OK);
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(allocated), static_cast<std::uint8_t*>(allocated) + size), buffer);
        // Memory from the allocating call goes back through kovrant_free. It has to happen before
        // the pointer is reused for the next call, or the first block would be lost.
        kovrant_free(allocated);
        // Any thread count gives the same stream.
        settings.threads = 3;
        ASSERT_EQ(kovrant_compress_int16_alloc(pixels.data(), rows, cols, stride, &settings, &allocated, &size, nullptr),
                  KOVRANT_OK);
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(allocated), static_cast<std::uint8_t*>(allocated) + size), buffer);
        kovrant_free(allocated);

        DecoderPtr d;
        ASSERT_EQ(kovrant_decoder_set_source_memory(d, buffer.data(), buffer.size()), KOVRANT_OK);
        // The same stride as the source, so both sides use one index. Only the first `cols`
        // elements of a row are compared; the gaps hold noise on one side and zeros on the other.
        std::vector<std::int16_t> back(rows * stride, 0);
        ASSERT_EQ(kovrant_decoder_decode_int16(d, back.data(), stride), KOVRANT_OK);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) ASSERT_EQ(back[i * stride + j], pixels[i * stride + j]);

        // One byte short is refused, with the size it needs.
        std::size_t needed = 0;
        // The failed call still reports the size required, so a caller can enlarge its buffer and
        // try again.
        EXPECT_EQ(kovrant_compress_int16(pixels.data(), rows, cols, stride, nullptr, buffer.data(), written - 1,
                                         &needed, &message),
                  KOVRANT_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, written);
    }
    // 32 planes in every quadrant: 32-bit noise through the C++ call stays within the bound.
    std::vector<std::int32_t> wide(50 * 31);
    // All 32 bits are used here, unlike the 16-bit pixels above, to reach the widest values the
    // coder takes.
    for (auto& p : wide) p = static_cast<std::int32_t>(next());
    EXPECT_LE(compress_image(wide, 50, 31).size(), kovrant_compress_bound(50, 31, 0));
    // An image with no rows has a bound of 0, which no real stream can have.
    EXPECT_EQ(kovrant_compress_bound(0, 5, 0), 0u);

    const char* message = nullptr;
    std::int16_t one = 0;
    kovrant_compress_settings bad;
    kovrant_compress_settings_init(&bad);
    bad.scale = -1;
    std::uint8_t buffer[64];
    std::size_t written = 0;
    // The single call reports a negative scale as bad data, whereas the encoder's setter, tested
    // further down, refuses the same value as a bad argument.
    EXPECT_EQ(kovrant_compress_int16(&one, 1, 1, 1, &bad, buffer, sizeof buffer, &written, &message),
              KOVRANT_ERROR_BAD_DATA);
    EXPECT_STREQ(message, "compress: bad scale -1\n");

    // A settings struct of the first, shorter layout is read as far as it goes.
    kovrant_compress_settings older;
    kovrant_compress_settings_init(&older);
    // The size field tells the library how much of the struct the caller knows. Ending it where
    // `threads` begins means that field and whatever follows it must not be read.
    older.size = offsetof(kovrant_compress_settings, threads);
    EXPECT_EQ(kovrant_compress_int16(&one, 1, 1, 1, &older, buffer, sizeof buffer, &written, &message), KOVRANT_OK);
    // A size that covers only the size field itself is shorter than the first layout, and is
    // refused.
    older.size = sizeof older.size;
    EXPECT_EQ(kovrant_compress_int16(&one, 1, 1, 1, &older, buffer, sizeof buffer, &written, &message),
              KOVRANT_ERROR_ARGUMENT);
}

// The encoder object: the sample files from a FILE*, a read callback given odd-sized pieces
// and a descriptor, to kept bytes, a write callback and a descriptor; the figures agree.
struct EncoderPtr {
    kovrant_encoder* e = kovrant_encoder_create();
    ~EncoderPtr() { kovrant_encoder_destroy(e); }
    operator kovrant_encoder*() const { return e; }
};

// A read callback over bytes in memory that hands out at most 7 bytes a call.
struct Trickle {
    const Bytes* bytes;
    std::size_t at = 0;
    // Static, so that its address fits the C callback type; the state comes in through `user`.
    // Once the bytes are used up it returns 0, the end of the input.
    static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
        auto& t = *static_cast<Trickle*>(user);
        const std::size_t n = std::min({capacity, std::size_t{7}, t.bytes->size() - t.at});
        std::memcpy(buffer, t.bytes->data() + t.at, n);
        t.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

// Compresses each image by three routes that differ in source, sink and thread count. Every one
// must reproduce the recorded sample byte for byte, so a change to the stream shows up here even
// if it would still decode.
TEST(c_api, encoder_writes_the_sample_files_from_every_source_to_every_sink) {
    struct Case {
        const char* image;
        std::int32_t scale;
        kovrant_header_form form;
        const char* sample_name;
    };
    const Case cases[] = {
        {"hst_stis_raw_62x44", 8, KOVRANT_HEADER_FORM_PLAIN, "hst_stis_raw_62x44.s8.plain.H"},
        {"hst_stis_raw_62x44", 1, KOVRANT_HEADER_FORM_COMPACT, "hst_stis_raw_62x44.s1.compact.H"},
        {"stars_33x47", 6, KOVRANT_HEADER_FORM_PLAIN, "stars_33x47.s6.plain.H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample_name);
        const fs::path input = test::data_dir() / "encode" / (std::string(c.image) + ".fits");
        const Bytes fits = test::read_file(input);
        const Bytes expected = sample(c.sample_name);

        // FILE* in, kept bytes out, with the figures of the -v line.
        std::FILE* in = std::fopen(input.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        EncoderPtr kept;
        ASSERT_EQ(kovrant_encoder_set_source_stdio(kept, in), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_scale(kept, c.scale), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_header_form(kept, c.form), KOVRANT_OK);
        kovrant_image_info info{};
        // Reading is a step of its own here, which gives the image's shape and card count for the
        // checks below and lets the file be closed before compressing.
        ASSERT_EQ(kovrant_encoder_read_input(kept, &info), KOVRANT_OK);
        std::fclose(in);  // the source is not read again
        ASSERT_EQ(kovrant_encoder_compress(kept), KOVRANT_OK);
        std::size_t size = 0;
        // The bytes belong to the encoder and are not freed here, unlike those of the allocating
        // call. `kept` has to live on while the decoder below reads through this pointer.
        const auto* data = static_cast<const std::uint8_t*>(kovrant_encoder_output(kept, &size));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(Bytes(data, data + size) == expected);
        kovrant_compress_figures figures{};
        // The size must be filled in before the call, so the library knows how much of the struct
        // it may write.
        figures.size = sizeof figures;
        ASSERT_EQ(kovrant_encoder_figures(kept, &figures), KOVRANT_OK);
        // Both factors are widened before multiplying, so the product is formed in 64 bits.
        EXPECT_EQ(figures.pixels, static_cast<std::uint64_t>(info.rows) * static_cast<std::uint64_t>(info.cols));
        EXPECT_EQ(figures.output_bytes, expected.size());
        EXPECT_DOUBLE_EQ(figures.bits_per_pixel, static_cast<double>(figures.stream_bits) / static_cast<double>(figures.pixels));
        // The factor is measured against 16-bit pixels: at 8 bits per pixel it is 2, and the
        // product of the two is 16 in each case.
        EXPECT_DOUBLE_EQ(figures.compression_factor * figures.bits_per_pixel, 16.0);
        // An inequality, because the output is made of whole bytes: 13 bits of stream, for
        // example, need at least 2 bytes, which is 16 bits.
        EXPECT_LE(figures.stream_bits, 8 * figures.output_bytes);
        // The decoder reads the header the encoder was given.
        kovrant_header header{};
        DecoderPtr d;
        ASSERT_EQ(kovrant_decoder_set_source_memory(d, data, size), KOVRANT_OK);
        ASSERT_EQ(kovrant_decoder_read_header(d, &header), KOVRANT_OK);
        EXPECT_EQ(header.rows, info.rows);
        EXPECT_EQ(header.cols, info.cols);
        EXPECT_EQ(header.scale, c.scale);
        EXPECT_EQ(header.card_count + 1, info.card_count);  // END is not a card of the decoder's

        // A callback in small pieces to a write callback, on every core.
        Trickle trickle{&fits};
        Bytes written;
        EncoderPtr streamed;
        ASSERT_EQ(kovrant_encoder_set_source_callback(streamed, &Trickle::read, &trickle), KOVRANT_OK);
        // The callback's signature has no way to tell the total length of the input, so it is
        // given separately.
        ASSERT_EQ(kovrant_encoder_set_input_size(streamed, fits.size()), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_sink_callback(streamed, append_to, &written), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_scale(streamed, c.scale), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_header_form(streamed, c.form), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_set_threads(streamed, 0), KOVRANT_OK);
        ASSERT_EQ(kovrant_encoder_compress(streamed), KOVRANT_OK);
        EXPECT_TRUE(written == expected);
        EXPECT_EQ(kovrant_encoder_output(streamed, &size), nullptr);  // the sink took the bytes
        // `size` still held the length from the first encoder, so a 0 here shows that the call set
        // it even though it returned null.
        EXPECT_EQ(size, 0u);

        // Descriptor to descriptor, through the C++ class.
        test::TempDir dir;
        // The test opens both descriptors and closes both after compressing; the encoder only
        // borrows them.
        const int from = ::open(input.c_str(), O_RDONLY);
        const int to = ::open((dir / "out.H").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        Encoder encoder;
        encoder.set_source_fd(from);
        encoder.set_sink_fd(to);
        encoder.set_scale(c.scale);
        encoder.set_header_form(c.form);
        encoder.set_threads(3);
        encoder.compress();
        EXPECT_EQ(encoder.figures().output_bytes, expected.size());
        ::close(from);
        ::close(to);
        EXPECT_TRUE(test::read_file(dir / "out.H") == expected);
    }
}

// A header that never ends, from a source that never ends: refused after a million cards,
// having read no more than those.
TEST(c_api, encoder_refuses_an_endless_header_in_bounded_reading) {
    struct Endless {
        // Counts every byte handed out. It gives the position within the 80-character cards and is
        // also the measure of how much the encoder read.
        std::uint64_t given = 0;
        static std::ptrdiff_t read(void* user, void* buffer, std::size_t capacity) {
            auto& e = *static_cast<Endless*>(user);
            auto* out = static_cast<char*>(buffer);
            // The buffer is filled completely on each call, so the source never signals an end and
            // the encoder has to stop by itself.
            for (std::size_t i = 0; i < capacity; ++i, ++e.given) {
                static const std::string first = "SIMPLE  =                    T";
                const std::uint64_t column = e.given % 80;
                // Only the first 80 bytes can carry text. Byte 8 is the '=' of SIMPLE, but byte
                // 85, column 5 of the second card, is a blank, so every later card is empty and
                // none is END.
                out[i] = e.given < 80 && column < first.size() ? first[column] : ' ';
            }
            return static_cast<std::ptrdiff_t>(capacity);
        }
    } endless;
    Encoder encoder;
    encoder.set_source(&Endless::read, &endless);
    try {
        encoder.compress();
        FAIL() << "an endless header was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::bad_data);
        EXPECT_EQ(e.channel(), Channel::log);
        EXPECT_EQ(e.text(), "FITS header has no END statement within 1000000 cards\n");
    }
    // A million cards of 80 bytes are 80,000,000 bytes. The further 65,536 allow for input read
    // ahead in blocks beyond the last card examined.
    EXPECT_LE(endless.given, 80'000'000u + (1u << 16));
    // A failed encoder refuses every later step with its failure.
    EXPECT_EQ(kovrant_encoder_compress(encoder.get()), KOVRANT_ERROR_BAD_DATA);
    // The C++ class reports the kept failure by throwing, where the C call above returns it as a
    // status.
    EXPECT_THROW((void)encoder.figures(), Error);
}

TEST(c_api, encoder_failures_tell_their_kind_channel_tag_and_errno) {
    const Bytes fits = test::read_file(test::data_dir() / "encode" / "tiny_2x2.fits");
    struct Case {
        const char* what;
        Bytes file;
        kovrant_status status;
        const char* message;
    };
    // The cuts fix the numbers in the messages. 100 bytes are one whole card and 20 characters of
    // the next, which is card 1 because counting starts at 0. Dropping the last 2880-byte block
    // but for 5 bytes leaves 5 of the 8 that 2 x 2 pixels of 2 bytes need.
    const Case cases[] = {
        {"not FITS", test::hex("0102 0304"), KOVRANT_ERROR_BAD_DATA,
         "Input is not a FITS file (it does not begin with SIMPLE  =)\n"},
        {"cut in a card", Bytes(fits.begin(), fits.begin() + 100), KOVRANT_ERROR_BAD_DATA,
         "FITS header ends inside card 1 (20 of 80 characters)\n"},
        {"data cut", Bytes(fits.begin(), fits.end() - 2880 + 5), KOVRANT_ERROR_TRUNCATED,
         "FITS data part too short: 5 bytes of 8\n"},
    };
    for (const Case& c : cases) {
        EncoderPtr e;
        ASSERT_EQ(kovrant_encoder_set_source_memory(e, c.file.data(), c.file.size()), KOVRANT_OK);
        EXPECT_EQ(kovrant_encoder_compress(e), c.status) << c.what;
        EXPECT_EQ(kovrant_encoder_error_channel(e), KOVRANT_CHANNEL_LOG) << c.what;
        EXPECT_STREQ(kovrant_encoder_error_message(e, nullptr), c.message) << c.what;
        // A failed encoder has no output to offer, and the size pointer may be null.
        EXPECT_EQ(kovrant_encoder_output(e, nullptr), nullptr);
    }

    // A failed read and a failed write are system reports with their errno.
    EncoderPtr reading;
    auto failing_read = [](void*, void*, std::size_t) -> std::ptrdiff_t {
        errno = EIO;
        return -1;
    };
    ASSERT_EQ(kovrant_encoder_set_source_callback(reading, failing_read, nullptr), KOVRANT_OK);
    EXPECT_EQ(kovrant_encoder_read_input(reading, nullptr), KOVRANT_ERROR_IO);
    EXPECT_STREQ(kovrant_encoder_error_tag(reading), "read_fits_image");
    EXPECT_EQ(kovrant_encoder_error_errno(reading), EIO);
    EXPECT_STREQ(kovrant_encoder_error_message(reading, nullptr), "read_fits_image: Input/output error\n");

    Encoder writing;
    writing.set_source(fits);
    // Taking fewer bytes than offered is how a sink reports failure, with the reason in errno. The
    // returned 0 must stop the encoder and not be taken as progress.
    writing.set_sink([](void*, const void*, std::size_t) -> std::size_t {
        errno = ENOSPC;
        return 0;
    }, nullptr);
    try {
        writing.compress();
        FAIL() << "a failed write went unnoticed";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::io);
        EXPECT_EQ(e.tag(), "qwrite");
        EXPECT_EQ(e.text(), "qwrite: No space left on device\n");
    }

    // Calls out of order and bad arguments.
    EncoderPtr none;
    // Compressing without a source is refused but does not finish the encoder; the same object is
    // used again below.
    EXPECT_EQ(kovrant_encoder_compress(none), KOVRANT_ERROR_ARGUMENT);
    EXPECT_STREQ(kovrant_encoder_error_message(none, nullptr), "encoder: no source set\n");
    EncoderPtr bad;
    EXPECT_EQ(kovrant_encoder_set_scale(bad, -1), KOVRANT_ERROR_ARGUMENT);
    EXPECT_STREQ(kovrant_encoder_error_message(bad, nullptr), "compress: bad scale -1\n");
    EncoderPtr late;
    ASSERT_EQ(kovrant_encoder_set_source_memory(late, fits.data(), fits.size()), KOVRANT_OK);
    ASSERT_EQ(kovrant_encoder_compress(late), KOVRANT_OK);
    // The encoder has done its work, so its settings can no longer be changed.
    EXPECT_EQ(kovrant_encoder_set_scale(late, 2), KOVRANT_ERROR_ARGUMENT);
    EXPECT_EQ(kovrant_encoder_compress(nullptr), KOVRANT_ERROR_ARGUMENT);
    // A refused call changed nothing: `none` goes on, to the failure of its real work.
    EXPECT_EQ(kovrant_encoder_set_source_file(none, "/nonexistent/x.fits"), KOVRANT_ERROR_IO);
    EXPECT_EQ(kovrant_encoder_compress(none), KOVRANT_ERROR_IO);  // and that one ends it
    EncoderPtr missing;
    // A fresh encoder gives the same status, so the failure to open does not depend on the refused
    // call `none` had before.
    EXPECT_EQ(kovrant_encoder_set_source_file(missing, "/nonexistent/x.fits"), KOVRANT_ERROR_IO);
}

TEST(c_api, format_names_go_both_ways) {
    // Going from value to name and back must give the same value for all five named formats. The
    // default is left out and checked on its own below.
    for (const kovrant_format f : {KOVRANT_FORMAT_FITS, KOVRANT_FORMAT_NET, KOVRANT_FORMAT_RAW, KOVRANT_FORMAT_HHH,
                                   KOVRANT_FORMAT_PNG})
        EXPECT_EQ(kovrant_format_from_name(kovrant_format_name(f)), f);
    EXPECT_STREQ(kovrant_format_name(KOVRANT_FORMAT_DEFAULT), "");
    // A value that is no format gives null, which keeps it distinct from the default with its
    // empty name.
    EXPECT_EQ(kovrant_format_name(static_cast<kovrant_format>(7)), nullptr);
    // Matching respects case, so the upper-case spelling counts as unknown and, like null, gives
    // the default.
    EXPECT_EQ(kovrant_format_from_name("FITS"), KOVRANT_FORMAT_DEFAULT);
    EXPECT_EQ(kovrant_format_from_name(nullptr), KOVRANT_FORMAT_DEFAULT);
}

TEST(c_api, version_is_the_project_version) {
    EXPECT_STREQ(kovrant_version(), KOVRANT_VERSION_STRING);
    // The string and the three number macros must be changed together; raising only one of them
    // fails here.
    EXPECT_EQ(std::to_string(KOVRANT_VERSION_MAJOR) + "." + std::to_string(KOVRANT_VERSION_MINOR) + "." +
                  std::to_string(KOVRANT_VERSION_PATCH),
              kovrant_version());
}

}  // namespace
}  // namespace kovrant
