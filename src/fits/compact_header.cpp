// The leading header as the compressor writes it, plain or in compact lines.
#include "fits/compact_header.hpp"

#include <algorithm>

#include "base/error.hpp"

namespace kovrant {

namespace {

constexpr char escape = '\xFF';
constexpr int longest_blank_run = 26;

[[nodiscard]] bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string compact_card_line(std::string_view card) {
    std::string line;
    line.reserve(card.size() + 1);
    std::size_t i = 0;
    while (i < card.size()) {
        const char c = card[i];
        if (c == ' ') {
            std::size_t run = 1;
            while (i + run < card.size() && card[i + run] == ' ') ++run;
            i += run;
            // A lone blank costs one byte either way; it stays a blank.
            while (run > 0) {
                const std::size_t take = std::min<std::size_t>(run, longest_blank_run);
                line.push_back(take == 1 ? ' ' : static_cast<char>(0xE4 + take));
                run -= take;
            }
        } else if (is_digit(c) && i + 1 < card.size() && is_digit(card[i + 1])) {
            line.push_back(static_cast<char>(0x80 + 10 * (c - '0') + (card[i + 1] - '0')));
            i += 2;
        } else {
            if (static_cast<unsigned char>(c) >= 0x80 || c == '\n') line.push_back(escape);
            line.push_back(c);
            ++i;
        }
    }
    line.push_back('\n');
    return line;
}

std::string leading_header(std::span<const std::string> cards, HeaderForm form) {
    std::string header;
    if (cards.empty()) return header;
    for (std::size_t k = 0; k < cards.size(); ++k) {
        const std::string& card = cards[k];
        const int position = static_cast<int>(k);
        if (card.size() != 80)
            fail("compress: header card %d is %d characters long, not 80\n", position, static_cast<int>(card.size()));
        if (k == 0 && !card.starts_with("SIMPLE  ="))
            fail("compress: the first header card does not begin with SIMPLE  =\n");
        // Both forms are read as lines that end at a newline byte (in the compact form even
        // behind the escape byte): a newline in a card would cut it short.
        if (card.find('\n') != std::string::npos)
            fail("compress: header card %d holds a newline\n", position);
        const bool end_card = card.starts_with("END ");
        if (end_card && k + 1 < cards.size()) fail("compress: header card %d is an END card before the last\n", position);
        if (!end_card && k + 1 == cards.size()) fail("compress: the last header card is not END\n");
    }
    if (form == HeaderForm::plain) {
        header.reserve(cards.size() * 80);
        for (const std::string& card : cards) header += card;
    } else {
        header = "CP";
        for (const std::string& card : cards) header += compact_card_line(card);
    }
    return header;
}

}  // namespace kovrant
