// The compressor's FITS input: header cards read 80 at a time through END, the mandatory
// keywords checked, then the big-endian 16-bit data read in blocks.
#include "fits/fits_reader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "base/error.hpp"
#include "base/huge_pages.hpp"
#include "base/input.hpp"
#include "fits/header.hpp"

namespace kovrant {

namespace {

constexpr std::size_t card_size = 80;
// A record holds 36 cards of 80 bytes, so header padding is always a whole number of cards.
constexpr std::size_t record_size = 2880;
constexpr std::string_view simple_start = "SIMPLE  =";

[[noreturn]] void fail_read(const InputStream& in) { fail_system("read_fits_image", in.error_number); }

// Collects cards in file order until one starts with "END ", which becomes the last element. Every
// other outcome throws, so callers may rely on a non-empty list of full 80-character cards.
std::vector<std::string> read_header_cards(InputStream& in) {
    std::vector<std::string> cards;
    char card[card_size];
    for (;;) {
        // Tested before each read, so an endless input without END stops at the limit instead of
        // filling memory.
        if (static_cast<long long>(cards.size()) >= max_header_cards)
            fail("FITS header has no END statement within %lld cards\n", max_header_cards);
        const std::size_t got = read_bytes(in, card, card_size);
        // A short count can mean a read error or the end of the input; the error is ruled out
        // first, so that the messages below speak only of input that really ended.
        if (got < card_size && in.error_number != 0) fail_read(in);
        const std::string_view text(card, got);
        // Precedes the test for zero bytes, so an empty input is reported as not being FITS rather
        // than as lacking END.
        if (cards.empty() && !text.starts_with(simple_start))
            fail("Input is not a FITS file (it does not begin with SIMPLE  =)\n");
        if (got == 0) fail("FITS header has no END statement\n");
        if (got < card_size)
            fail("FITS header ends inside card %d (%d of 80 characters)\n", static_cast<int>(cards.size()),
                 static_cast<int>(got));
        cards.emplace_back(text);
        if (text.starts_with("END ")) return cards;
    }
}

long long required_integer(const std::vector<std::string>& cards, std::string_view keyword) {
    long long value = 0;
    if (!find_integer_card(cards, keyword, value))
        fail("FITS header has no %.*s card\n", static_cast<int>(keyword.size()), keyword.data());
    return value;
}

// Discards by reading, so it needs no seekable input.
void skip_bytes(InputStream& in, std::size_t count) {
    char sink[record_size];
    while (count > 0) {
        const std::size_t take = std::min(count, sizeof sink);
        const std::size_t got = read_bytes(in, sink, take);
        if (got < take) {
            if (in.error_number != 0) fail_read(in);
            return;  // a short data part is reported by the caller
        }
        count -= take;
    }
}

}  // namespace

// The first card that has both the keyword and "= " decides; one with the keyword but no value
// indicator is passed over and the search goes on. `value` is written only on success.
bool find_integer_card(const std::vector<std::string>& cards, std::string_view keyword, long long& value) {
    for (const std::string& card : cards) {
        const std::string_view key = std::string_view(card).substr(0, 8);
        std::size_t end = key.find_last_not_of(' ');
        // Trailing blanks are cut before an exact comparison: "NAXIS   " becomes "NAXIS" and so
        // does not match "NAXIS1". An all-blank keyword becomes the empty string.
        if (key.substr(0, end == std::string_view::npos ? 0 : end + 1) != keyword) continue;
        if (card.size() < 10 || card[8] != '=' || card[9] != ' ') continue;
        // Free-format integer: blanks, an optional sign, digits, blanks, an optional comment.
        std::size_t i = 10;
        while (i < card.size() && card[i] == ' ') ++i;
        bool negative = false;
        if (i < card.size() && (card[i] == '+' || card[i] == '-')) negative = card[i++] == '-';
        const std::size_t digits_start = i;
        long long v = 0;
        bool too_long = false;
        while (i < card.size() && card[i] >= '0' && card[i] <= '9') {
            // Eighteen digits reach at most 999999999999999999, which fits a long long, so the sum
            // cannot overflow. Leading zeros count towards the limit; further digits are stepped
            // over only to find the end of the number.
            if (i - digits_start >= 18) too_long = true;
            else v = v * 10 + (card[i] - '0');
            ++i;
        }
        while (i < card.size() && card[i] == ' ') ++i;
        // "16 / bits" stops at the slash and passes, while "16.0" stops at the point and is
        // refused.
        if (i == digits_start || too_long || (i < card.size() && card[i] != '/'))
            fail("FITS header: %.*s value is not an integer\n", static_cast<int>(keyword.size()), keyword.data());
        value = negative ? -v : v;
        return true;
    }
    return false;
}

FitsImage read_fits_image(InputStream& in, std::uint64_t input_size) {
    FitsImage image;
    image.cards = read_header_cards(in);

    const long long bitpix = required_integer(image.cards, "BITPIX");
    if (bitpix != 16) fail("BITPIX is %lld: only 16-bit images can be compressed\n", bitpix);
    const long long naxis = required_integer(image.cards, "NAXIS");
    if (naxis != 2) fail("NAXIS is %lld: only two-dimensional images can be compressed\n", naxis);
    const long long naxis1 = required_integer(image.cards, "NAXIS1");
    // The upper bound makes the narrowing to int32_t below lossless and keeps the product of both
    // axes under 2^62, so twice that product still fits 64 bits.
    if (naxis1 < 1 || naxis1 > INT32_MAX) fail("NAXIS1 is %lld: not a valid image size\n", naxis1);
    const long long naxis2 = required_integer(image.cards, "NAXIS2");
    if (naxis2 < 1 || naxis2 > INT32_MAX) fail("NAXIS2 is %lld: not a valid image size\n", naxis2);
    image.ncols = static_cast<std::int32_t>(naxis1);
    image.nrows = static_cast<std::int32_t>(naxis2);

    // The data unit begins at the next record boundary behind the END card.
    const std::size_t header_bytes = image.cards.size() * card_size;
    // Five cards are 400 bytes and leave 2480 to skip. With 36 cards the remainder is 0, and the
    // outer modulo turns 2880 into 0; without it a whole record of pixels would be lost.
    skip_bytes(in, (record_size - header_bytes % record_size) % record_size);

    // Read in blocks, so that a file much shorter than its header claims costs no more memory
    // than it holds.
    const std::uint64_t count = static_cast<std::uint64_t>(naxis1) * static_cast<std::uint64_t>(naxis2);
    const std::uint64_t wanted = 2 * count;
    // Must come before the reserve: a request beyond the vector's maximum size throws
    // std::length_error, which the handler below does not catch.
    if (count > PTRDIFF_MAX / sizeof(std::int32_t)) fail("read_fits_image: insufficient memory\n");
    std::uint64_t have = 0;
    std::uint8_t block[1 << 16];
    try {
        // As many values as the input is known to hold (a regular file, bytes in memory),
        // else a first block of them.
        const std::uint64_t data_offset = header_bytes + (record_size - header_bytes % record_size) % record_size;
        const std::uint64_t left =
            std::min(bytes_known_left(in), input_size >= data_offset ? input_size - data_offset : 0);
        const std::uint64_t first = left == UINT64_MAX ? std::uint64_t{1} << 22 : left / 2;
        image.pixels.reserve(static_cast<std::size_t>(std::min(count, first)));
        // Remembers the allocation that `fill` was built on, so that the loop can tell when the
        // vector has moved to another one.
        const std::int32_t* const reserved = image.pixels.data();
        HugePageFill fill(image.pixels.data(), image.pixels.capacity() * sizeof(std::int32_t));
        while (have < wanted) {
            // Both operands are even, so a full block never splits a two-byte value.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - have, sizeof block));
            const std::size_t got = read_bytes(in, block, take);
            if (got < take && in.error_number != 0) fail_read(in);
            const std::size_t at = image.pixels.size();
            const auto grow = [&] { image.pixels.resize(at + got / 2); };
            // `fill` is used only while the new size fits the original allocation; a resize beyond
            // the capacity moves the pixels, and from then on they grow without it.
            if (at + got / 2 <= image.pixels.capacity() && image.pixels.data() == reserved)
                fill.write((at + got / 2) * sizeof(std::int32_t), grow);
            else
                grow();
            std::int32_t* values = image.pixels.data() + at;
            for (std::size_t k = 0; k < got / 2; ++k)
                values[k] = static_cast<std::int16_t>((block[2 * k] << 8) | block[2 * k + 1]);
            // Counts bytes, not values, so an odd last byte yields no pixel but still appears in
            // the report of a short data part.
            have += got;
            if (got < take) break;
        }
    } catch (const std::bad_alloc&) {
        fail("read_fits_image: insufficient memory\n");
    }
    if (have < wanted)
        fail("FITS data part too short: %llu bytes of %llu\n", static_cast<unsigned long long>(have),
             static_cast<unsigned long long>(wanted));
    return image;
}

// Every card is checked before anything is erased, so a false return leaves the list untouched.
bool drop_decompressor_cards(std::vector<std::string>& cards) {
    static constexpr std::string_view reserved_keywords[12] = {
        "DATAMIN ", "DATAMAX ", "CONTRAS0", "CONTRAS1", "CONTRAS2", "CONTRAS3",
        "CONTRAS4", "CONTRAS5", "CONTRAS6", "CONTRAS7", "CONTRAS8", "CONTRAS9"};
    // Thirteen cards: the COMMENT card and the twelve reserved ones.
    constexpr std::size_t added = 1 + std::size(reserved_keywords);
    // The cards sit directly in front of END, which is the last card.
    if (cards.size() < added + 2) return false;
    const std::size_t comment = cards.size() - 1 - added;
    if (!cards[comment].starts_with("COMMENT Decompressed w/KOVRANT at ")) return false;
    for (std::size_t k = 0; k < std::size(reserved_keywords); ++k) {
        const std::string& card = cards[comment + 1 + k];
        const bool blank = card.find_first_not_of(' ') == std::string::npos;
        // Order matters: each card must be blank or carry the keyword of its own position, and a
        // single mismatch keeps the whole block.
        if (!blank && !card.starts_with(reserved_keywords[k])) return false;
    }
    // The end of the range is exclusive, so END moves up to where the COMMENT card stood.
    cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(comment),
                cards.begin() + static_cast<std::ptrdiff_t>(comment + added));
    return true;
}

}  // namespace kovrant
