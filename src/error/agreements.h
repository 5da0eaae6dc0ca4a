// What pixrelay and its viewer (pixrelay-view, which installs and runs pixrelay on the tablet
// and reads what it writes) must agree on. Both programs take these from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pixrelay::agreed {

inline constexpr std::string_view PROGRAM_NAME = "pixrelay";
inline constexpr std::string_view PROGRAM_VERSION = "1.1.0";

/// The line `pixrelay --version` prints (without its newline), e.g. "pixrelay 1.1.0": the
/// viewer compares it with the one it would install.
inline std::string version_line() {
  return std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION);
}

/// With `--file :mem:` the framebuffer starts this many bytes into the mapping that follows
/// xochitl's /dev/fb0 mapping: a window longer than that mapping less these bytes cannot be read.
inline constexpr std::uint32_t MEM_FRAMEBUFFER_OFFSET = 8;

/// The start of pixrelay's notes on standard error that are not errors (the TCP sink's
/// "listening" and "connection received" lines): the viewer sets them apart from a report.
inline constexpr std::string_view NOTE_PREFIX = "[rM] ";

}  // namespace pixrelay::agreed
