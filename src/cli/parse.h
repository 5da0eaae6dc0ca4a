// The pure part of reading the command line: words in, an outcome out. Printing and exiting are
// left to `parse_or_exit`.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.h"

namespace pixrelay::cli {

struct HelpRequested {};
struct VersionRequested {};

enum class UsageErrorKind {
  UnknownArgument,  // `word`; `long_option` tells whether it was typed as --name
  MissingRequired,  // `missing`: indices of the absent required options, in definition order
  MissingValue,     // `option`: given without a value, or with an empty one
  InvalidValue,     // `option` and `rejection`: the value check's text
  Duplicate,        // `option`: given more than once
};

struct UsageError {
  UsageErrorKind kind;
  std::string word;          // W: the offending word as it is shown
  bool long_option = false;  // the unknown word was a long option (it may get a suggestion)
  std::size_t option = 0;    // index into OPTIONS
  std::string rejection;     // M
  std::vector<std::size_t> missing;
  bool listen_read = false;  // --listen was among the options read so far
};

using ParseOutcome = std::variant<Options, HelpRequested, VersionRequested, UsageError>;

/// Reads `words` (the arguments after the program name) left to right as the command line is
/// defined: unknown words and empty attached values are reported at once, help and version take
/// effect when read, then missing required options, then each given option in order of its first
/// appearance (missing value, invalid value, given twice).
[[nodiscard]] ParseOutcome parse_words(std::span<const std::string_view> words);

/// The value check of the numeric options: the parsed number, or the rejection text.
[[nodiscard]] std::variant<std::size_t, std::string> check_number(std::string_view text);

/// The name as invoked: the last path component of the first word, "pixrelay" when there is none.
[[nodiscard]] std::string invoked_name(std::string_view first_word);

}  // namespace pixrelay::cli
