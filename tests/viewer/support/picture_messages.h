// The browser view's picture messages read back as the page reads them, each tile decoded by
// libpng, for the tests of what the page is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "layout.h"

namespace pixrelay::view::fixtures {

/// What a picture message's head said.
struct Applied {
  bool whole = false;
  std::size_t width = 0, height = 0, tiles = 0;
  std::uint32_t number = 0;
};

/// Reads a picture message as the page does, decoding each tile with libpng and drawing it into
/// `onto` (made anew for a whole picture, of the same kind). A message that does not read as
/// one fails the test that reads it.
Applied apply(const std::string& message, Picture& onto);

}  // namespace pixrelay::view::fixtures
