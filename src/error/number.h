// Parsing of unsigned numbers in the strict form the command line and /proc texts use: an
// optional single "+", then one or more digits of the radix, nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "error/error.h"

namespace pixrelay {

enum class NumberError {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  TooLarge,      // "number too large to fit in target type"
};

[[nodiscard]] std::string_view number_error_text(NumberError error);

/// The number-parsing error as the cause of a context message.
[[nodiscard]] ChainedError number_error_cause(NumberError error);

/// Parses `text` as an unsigned number of at most `max` (any value, 0 included) in `radix` (2 to
/// 36; the program uses 10 and 16; letters of either case are the digits above 9). Digits are
/// read left to right and the first fault decides: "99999999999999999999x" is TooLarge, "+"
/// alone and "-5" are InvalidDigit.
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_unsigned(std::string_view text,
                                                                       unsigned radix,
                                                                       std::uint64_t max);

template <class T>
[[nodiscard]] std::expected<T, NumberError> parse_unsigned_as(std::string_view text,
                                                              unsigned radix = 10) {
  auto value = parse_unsigned(text, radix, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

}  // namespace pixrelay
