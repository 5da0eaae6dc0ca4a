// UTF-8 checking that tells where a text stops being UTF-8 and how long the bad sequence is (the
// messages show both), and trimming of Unicode white space. Used on the texts the locator reads
// from /bin/pidof and /proc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pixrelay::source {

/// Where a byte string stops being UTF-8.
struct Utf8Error {
  /// Bytes before the faulty sequence, all valid.
  std::size_t valid_up_to = 0;
  /// Length of the longest prefix of the faulty sequence that could still have been valid plus
  /// its first bad byte: 1, 2 or 3. Empty when the text ends inside a sequence that was valid so
  /// far.
  std::optional<std::size_t> error_len;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// The first fault of `bytes` as UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF); empty when all of it is valid.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

/// "invalid utf-8 sequence of {n} bytes from index {i}" or
/// "incomplete utf-8 byte sequence from index {i}".
[[nodiscard]] std::string utf8_error_text(const Utf8Error& error);

/// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

/// `text` without white space (Unicode White_Space) at either end. `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace pixrelay::source
