#include "cli/jaro_winkler.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "error/utf8.h"

namespace pixrelay::cli {
namespace {

// Characters as the program's UTF-8 decoder delimits them. A bad sequence is one character of
// its own, marked so that it cannot equal a decoded code point and holding its bytes (at most
// three, each 0x80 or above), so that only the same bad sequence equals it.
std::u32string characters(std::string_view text) {
  constexpr char32_t BAD_SEQUENCE = 0x80000000;
  std::u32string out;
  while (!text.empty()) {
    const Utf8Character character = decode_utf8_front(text);
    if (character.code_point) {
      out.push_back(*character.code_point);
    } else {
      char32_t bytes = 0;
      for (std::size_t i = 0; i < character.length; ++i) {
        bytes = (bytes << 8) | static_cast<unsigned char>(text[i]);
      }
      out.push_back(BAD_SEQUENCE | bytes);
    }
    text.remove_prefix(character.length);
  }
  return out;
}

double jaro_of(const std::u32string& a, const std::u32string& b) {
  if (a == b) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  // Characters match when equal and no further apart than half the longer word, less one.
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;

  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;

  // Half the number of matched characters that appear in a different order in the two words.
  std::size_t out_of_order = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++out_of_order;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(out_of_order) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) /
         3.0;
}

}  // namespace

double jaro(std::string_view a, std::string_view b) {
  return jaro_of(characters(a), characters(b));
}

double jaro_winkler(std::string_view a, std::string_view b) {
  const std::u32string a_chars = characters(a);
  const std::u32string b_chars = characters(b);
  const double similarity = jaro_of(a_chars, b_chars);
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a_chars.size() && prefix < b_chars.size() &&
         a_chars[prefix] == b_chars[prefix]) {
    ++prefix;
  }
  return similarity + 0.1 * static_cast<double>(prefix) * (1.0 - similarity);
}

}  // namespace pixrelay::cli
