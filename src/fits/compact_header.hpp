// Writing side of the leading header of a compressed file: the header's cards as plain
// 80-character cards, or in the compact "CP" line form that expand_compact_card reads.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kovrant/compress.hpp"

namespace kovrant {

// The compact line of one card, its newline included: pairs of decimal digits as
// 0x80 + n, runs of 2 to 26 blanks as 0xE4 + count, the bytes 0x80 to 0xFF and the newline
// escaped with 0xFF, every other byte as itself. expand_compact_card gives the card back;
// a reader of lines stops at the escaped newline all the same, so leading_header refuses
// cards that hold one.
[[nodiscard]] std::string compact_card_line(std::string_view card);

// The leading header for the cards (the first through END), in the given form: the cards
// back to back, or "CP" and one compact line per card. No cards give no header. Throws
// (log channel) when the cards would not read back as the same header:
//   "compress: header card %d is %d characters long, not 80\n"
//   "compress: the first header card does not begin with SIMPLE  =\n"
//   "compress: header card %d holds a newline\n"
//   "compress: header card %d is an END card before the last\n"
//   "compress: the last header card is not END\n"
[[nodiscard]] std::string leading_header(std::span<const std::string> cards, HeaderForm form);

}  // namespace kovrant
