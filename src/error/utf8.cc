#include "error/utf8.h"

#include <cstdint>

namespace pixrelay {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the sequence that `lead` starts; 0 for a byte that cannot start one (a continuation
// byte, C0 and C1 which could only start overlong forms, F5 to FF which lead past U+10FFFF).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte must lie in after `lead`: narrower than 80..BF where the lead alone
// would allow an overlong form (E0, F0), a surrogate (ED) or a value above U+10FFFF (F4).
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

// The start of the last character of valid UTF-8 `text`.
std::size_t last_character_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
  return start;
}

}  // namespace

Utf8Character decode_utf8_front(std::string_view text) {
  const auto lead = static_cast<std::uint8_t>(text.front());
  const std::size_t length = sequence_length(lead);
  if (length == 0) return {.length = 1};
  if (length == 1) return {.length = 1, .code_point = lead};
  char32_t value = lead & (0x7F >> length);
  // Each further byte is checked as it comes: the first one out of place ends the bad sequence
  // before it, the text running out first makes the sequence incomplete.
  for (std::size_t offset = 1; offset < length; ++offset) {
    if (offset >= text.size()) return {.length = offset, .incomplete = true};
    const auto byte = static_cast<std::uint8_t>(text[offset]);
    const bool fits = offset == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
    if (!fits) return {.length = offset};
    value = (value << 6) | (byte & 0x3F);
  }
  return {.length = length, .code_point = value};
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  for (std::size_t index = 0; index < bytes.size();) {
    const Utf8Character character = decode_utf8_front(bytes.substr(index));
    if (!character.code_point) {
      if (character.incomplete) return Utf8Error{index, std::nullopt};
      return Utf8Error{index, character.length};
    }
    index += character.length;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

bool is_white_space(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // The Unicode White_Space property, whole.
  static constexpr Range WHITE_SPACE[] = {
      {0x0009, 0x000D},  // tab, line feed, vertical tab, form feed, carriage return
      {0x0020, 0x0020},  // space
      {0x0085, 0x0085},  // next line
      {0x00A0, 0x00A0},  // no-break space
      {0x1680, 0x1680},  // ogham space mark
      {0x2000, 0x200A},  // en quad to hair space
      {0x2028, 0x2029},  // line and paragraph separators
      {0x202F, 0x202F},  // narrow no-break space
      {0x205F, 0x205F},  // medium mathematical space
      {0x3000, 0x3000},  // ideographic space
  };
  for (const Range& range : WHITE_SPACE) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Character first = decode_utf8_front(text);
    if (!first.code_point || !is_white_space(*first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    const Utf8Character last = decode_utf8_front(text.substr(last_character_start(text)));
    if (!last.code_point || !is_white_space(*last.code_point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace pixrelay
