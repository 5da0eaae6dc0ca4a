#include "source/utf8.h"

#include <cstdint>

namespace pixrelay::source {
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

// Decodes the code point at the start of valid UTF-8 `text` and stores its length.
char32_t decode_front(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<std::uint8_t>(text[0]);
  length = sequence_length(lead);
  if (length <= 1) {
    length = 1;
    return lead;
  }
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
  }
  return value;
}

// Decodes the code point at the end of valid UTF-8 `text` and stores its length.
char32_t decode_back(std::string_view text, std::size_t& length) {
  std::size_t start = text.size() - 1;
  while (start > 0 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
  return decode_front(text.substr(start), length);
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t index = 0;
  while (index < size) {
    const std::size_t start = index;
    const auto lead = static_cast<std::uint8_t>(bytes[index]);
    const std::size_t length = sequence_length(lead);
    if (length == 0) return Utf8Error{start, 1};
    // Each further byte is checked as it comes: the first one out of place sets the error
    // length, the text running out first makes the sequence incomplete.
    for (std::size_t offset = 1; offset < length; ++offset) {
      if (start + offset >= size) return Utf8Error{start, std::nullopt};
      const auto byte = static_cast<std::uint8_t>(bytes[start + offset]);
      const bool fits = offset == 1 ? second_byte_fits(lead, byte) : is_continuation(byte);
      if (!fits) return Utf8Error{start, offset};
    }
    index = start + length;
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
    std::size_t length = 0;
    if (!is_white_space(decode_front(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t length = 0;
    if (!is_white_space(decode_back(text, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace pixrelay::source
