#include "error/number.h"

namespace pixrelay {

std::string_view number_error_text(NumberError error) {
  switch (error) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::TooLarge:
      return "number too large to fit in target type";
  }
  return "invalid number";
}

ChainedError number_error_cause(NumberError error) {
  return ChainedError::message(std::string(number_error_text(error)));
}

std::expected<std::uint64_t, NumberError> parse_unsigned(std::string_view text, unsigned radix,
                                                         std::uint64_t max) {
  if (text.empty()) return std::unexpected(NumberError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A sign with nothing after it is a bad digit, not an empty number.
    if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::unexpected(NumberError::InvalidDigit);
    }
    if (digit >= radix) return std::unexpected(NumberError::InvalidDigit);
    // `digit > max` first, so that `max - digit` cannot wrap for a limit below the radix.
    if (digit > max || value > (max - digit) / radix) {
      return std::unexpected(NumberError::TooLarge);
    }
    value = value * radix + digit;
  }
  return value;
}

}  // namespace pixrelay
