// The served page's address as a QR code drawn with text, for a phone's camera pointed at the
// terminal (libqrencode makes the code).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pixrelay::view {

/// How the code's two colours are drawn.
enum class QrColours {
  /// Dark modules black on white with ANSI colours, whatever the terminal's own colours.
  ansi,
  /// No colours: the light modules (and the quiet zone) are the drawn characters, for a
  /// terminal's light text on a dark background; on a light background the code shows
  /// inverted, which many phones' readers take too.
  none,
};

/// `text` as a QR code (the smallest version at error correction level L) with a quiet zone
/// of 2 modules, two rows of modules a line ('▀', '▄', '█', ' '), each line ended by '\n'. An
/// error text when libqrencode fails (the text too long for a QR code, say).
[[nodiscard]] std::expected<std::string, std::string> terminal_qr(std::string_view text,
                                                                  QrColours colours);

}  // namespace pixrelay::view
