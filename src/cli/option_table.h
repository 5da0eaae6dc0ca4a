// The option table: one row per option drives parsing, help layout and messages.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "error/agreements.h"

namespace pixrelay::cli {

enum class ValueCheck { None, UnsignedNumber };

struct OptionSpec {
  std::string_view id;         // argument id, shown as <id>; also the help sort key
  std::string_view long_name;  // without the two hyphens
  char short_name;             // '\0' when there is none
  bool takes_value;
  bool required;
  ValueCheck check;
  std::string_view help;
};

/// Index of each row in `OPTIONS`, in definition order.
enum OptionIndex : std::size_t { PORT, HEIGHT, WIDTH, BYTES, PATH, HELP, VERSION };

inline constexpr std::array<OptionSpec, 7> OPTIONS{{
    {"port", "listen", 'l', true, false, ValueCheck::UnsignedNumber,
     "Listen for an (unsecure) TCP connection to send the data to which reduces some load on the "
     "reMarkable and improves fps."},
    {"height", "height", 'h', true, true, ValueCheck::UnsignedNumber,
     "Height (in pixels) of the framebuffer."},
    {"width", "width", 'w', true, true, ValueCheck::UnsignedNumber,
     "Width (in pixels) of the framebuffer."},
    {"bytes", "bytes-per-pixel", 'b', true, true, ValueCheck::UnsignedNumber,
     "How many bytes represent one pixel in the framebuffer."},
    {"path", "file", 'f', true, true, ValueCheck::None,
     "File containing the framebuffer data. If this equals the string ':mem:' it will try to "
     "read the framebuffer from xochitl's process memory (rM2 only)."},
    {"help", "help", '\0', false, false, ValueCheck::None, "Prints help information"},
    {"version", "version", 'V', false, false, ValueCheck::None, "Prints version information"},
}};

inline constexpr std::string_view PROGRAM_NAME = agreed::PROGRAM_NAME;
inline constexpr std::string_view PROGRAM_VERSION = agreed::PROGRAM_VERSION;

/// "--height <height>" for an option with a value, "--help" for a flag.
[[nodiscard]] std::string display_form(const OptionSpec& option);

}  // namespace pixrelay::cli
