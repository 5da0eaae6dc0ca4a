/*
 * Turns a text into a QR code with libqrencode and draws it with half-block characters. Each
 * character stands for two modules, one above the other, which keeps the modules roughly square in
 * a terminal whose cells are about twice as high as wide. The colour choice decides only which
 * modules are drawn as characters and whether each line is wrapped in colour codes; the code
 * itself is the same.
 */
#include "outputs/web_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "os_text.h"

namespace pixrelay::view {
namespace {

// Light modules added on each side of the code, so a 21-module code is drawn 21 + 2 * 2 = 25
// modules wide.
constexpr int QUIET_ZONE = 2;

}  // namespace

std::expected<std::string, std::string> terminal_qr(std::string_view text, QrColours colours) {
  // libqrencode takes a C string and a string_view need not end in a null, hence the copy. Text
  // after an embedded null would not be encoded.
  const std::string owned(text);
  // Cleared so that a value found after a failure comes from this call and not from an earlier
  // one; if it is still 0 then, EINVAL is reported in its place.
  errno = 0;
  // Version 0 lets the library pick the smallest size that fits, and the final 1 keeps the
  // letters' case. The pointer frees the code with the library's own function on every return.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) {
    // Saved first, since building the message allocates and could change errno.
    const int error = errno;
    return std::unexpected("cannot make the address's QR code: " +
                           (error == ERANGE ? std::string("the address is too long for one")
                                            : os_text(error == 0 ? EINVAL : error)));
  }
  const int width = code->width;
  const int side = width + 2 * QUIET_ZONE;
  // Takes coordinates that include the quiet zone, so (2, 2) is the code's first module and
  // everything outside the code counts as light. Only the lowest bit of a module's byte is its
  // colour; libqrencode uses the others to tell what kind of module it is.
  const auto dark = [&](int x, int y) {
    x -= QUIET_ZONE;
    y -= QUIET_ZONE;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // With colours the characters draw the dark modules; without, the light ones.
  const bool drawn_dark = colours == QrColours::ansi;
  std::string out;
  for (int y = 0; y < side; y += 2) {
    // Black text on bright white, so a drawn half is a dark module and a blank half a light one.
    if (colours == QrColours::ansi) out += "\x1b[30;107m";
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y) == drawn_dark;
      // A QR code's width is odd, and so is side: the last line has an upper row only. With side
      // 25 the loop draws 13 lines, and at y = 24 this test keeps dark() from being asked for row
      // 25 and leaves the lower half blank.
      const bool bottom = y + 1 < side && dark(x, y + 1) == drawn_dark;
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    // Reset before the line break, so that the white background does not run on past the code.
    if (colours == QrColours::ansi) out += "\x1b[0m";
    out += '\n';
  }
  return out;
}

}  // namespace pixrelay::view
