// The program's one UTF-8 decoder, and what is built on it: finding where a text stops being
// UTF-8 (the locator's messages show where and how long the bad sequence is) and trimming
// Unicode white space. The command line decodes with it too, to count and show characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pixrelay {

/// The character at the front of a byte string, by the rules of well-formed UTF-8: no overlong
/// forms, no surrogates, nothing above U+10FFFF.
struct Utf8Character {
  /// Bytes it takes. For a valid character 1 to 4. For a fault, the bad sequence: the longest
  /// start of it that could still have become valid (a lead byte and the continuation bytes
  /// that fit after it: 1 to 3), or 1 for a byte that cannot start a character at all. Bytes
  /// after it begin the next character, so every byte belongs to exactly one.
  std::size_t length = 1;
  /// The code point; empty for a fault.
  std::optional<char32_t> code_point;
  /// The fault is that the text ended inside a sequence that was valid so far.
  bool incomplete = false;
  friend bool operator==(const Utf8Character&, const Utf8Character&) = default;
};

/// Decodes the character at the front of `text`, which must not be empty.
[[nodiscard]] Utf8Character decode_utf8_front(std::string_view text);

/// Where a byte string stops being UTF-8.
struct Utf8Error {
  /// Bytes before the faulty sequence, all valid.
  std::size_t valid_up_to = 0;
  /// Length of the faulty sequence as decode_utf8_front counts it: 1, 2 or 3. Empty when the
  /// text ends inside a sequence that was valid so far.
  std::optional<std::size_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// The first fault of `bytes` as UTF-8; empty when all of it is valid.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

/// "invalid utf-8 sequence of {n} bytes from index {i}" or
/// "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::string utf8_error_text(const Utf8Error& error);

/// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

/// `text` without white space (Unicode White_Space) at either end. `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace pixrelay
