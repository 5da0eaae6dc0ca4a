// Similarity of two words, for suggesting the option a user probably meant.
#pragma once

#include <string_view>

namespace pixrelay::cli {

/// The Jaro similarity of `a` and `b`, compared character by character (UTF-8 decoded; a bad
/// sequence counts as one character, equal only to the same bytes): 1 for equal words, 0 for
/// words with nothing in common or when one is empty and the other is not.
[[nodiscard]] double jaro(std::string_view a, std::string_view b);

/// The Jaro-Winkler similarity: the Jaro similarity raised by 0.1 for each character of the
/// common prefix, up to four, times what is missing to 1.
[[nodiscard]] double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace pixrelay::cli
