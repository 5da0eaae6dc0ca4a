// Building blocks of the help and error texts: a text kept as styled pieces, so that its plain
// and coloured forms come from the same list and cannot drift apart, and word wrapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixrelay::cli {

enum class Style { Plain, BoldRed, Yellow, Green };

/// A text as a list of pieces, each in one style.
class StyledText {
 public:
  StyledText& plain(std::string_view text) { return add(Style::Plain, text); }
  StyledText& bold_red(std::string_view text) { return add(Style::BoldRed, text); }
  StyledText& yellow(std::string_view text) { return add(Style::Yellow, text); }
  StyledText& green(std::string_view text) { return add(Style::Green, text); }
  StyledText& add(Style style, std::string_view text);

  /// The pieces' texts run together; with `colour`, every piece (plain ones included) is
  /// written as SGR 0, SGR 1 when bold, the foreground colour when coloured, the text, SGR 0.
  [[nodiscard]] std::string render(bool colour) const;

 private:
  struct Piece {
    Style style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

/// `text` broken at spaces into lines of at most `width` characters, each holding as many
/// whole words as fit; the breaking space is dropped. A word longer than `width` gets a line
/// of its own. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> wrap_at_spaces(std::string_view text,
                                                           std::size_t width);

}  // namespace pixrelay::cli
