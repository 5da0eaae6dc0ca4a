#include "cli/text_layout.h"

namespace pixrelay::cli {
namespace {

constexpr std::string_view RESET = "\x1b[0m";

std::string_view sgr_prefix(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::BoldRed:
      return "\x1b[1m\x1b[31m";
    case Style::Yellow:
      return "\x1b[33m";
    case Style::Green:
      return "\x1b[32m";
  }
  return "";
}

}  // namespace

StyledText& StyledText::add(Style style, std::string_view text) {
  pieces_.push_back({style, std::string(text)});
  return *this;
}

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const auto& piece : pieces_) {
    if (colour) {
      out += RESET;
      out += sgr_prefix(piece.style);
    }
    out += piece.text;
    if (colour) out += RESET;
  }
  return out;
}

std::vector<std::string_view> wrap_at_spaces(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  while (text.size() > width) {
    // The last space that leaves at most `width` characters before it.
    std::size_t cut = text.rfind(' ', width);
    if (cut == std::string_view::npos || cut == 0) {
      // No space to break at within the width: the first word stands alone, however long.
      cut = text.find(' ', 1);
      if (cut == std::string_view::npos) break;
    }
    lines.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  lines.push_back(text);
  return lines;
}

}  // namespace pixrelay::cli
