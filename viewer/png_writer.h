// Pictures as PNG files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "layout.h"

namespace pixrelay::view {

/// Writes `picture` to `path` as a PNG: 8-bit gray for a gray picture, 8-bit RGB for a colour
/// one. A regular file, or a name not yet taken, is
/// written under a unique temporary name beside it and renamed into place, so a failure (disk
/// full, no permission) never leaves a partial picture behind. Anything else there (a device, a
/// pipe, a symbolic link) is written through, never replaced; "-" is standard output. An error
/// text naming the path otherwise, with the system's reason (such as "No space left on device").
[[nodiscard]] std::expected<void, std::string> write_png(const std::string& path,
                                                         const Picture& picture);

/// The picture as PNG bytes, as write_png writes them; libpng's reason otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const Picture& picture);

/// The `width` x `height` pixels at (`x`, `y`) of `picture` (which must hold them) as a PNG of
/// its kind, appended to `out`. libpng's reason otherwise, with `out` as it was.
[[nodiscard]] std::expected<void, std::string> append_png(const Picture& picture, std::size_t x,
                                                          std::size_t y, std::size_t width,
                                                          std::size_t height, std::string& out);

/// A file name in `folder` for a screenshot taken now that names no existing file:
/// "pixrelay-20261220-143005.png", then "-2", "-3" ... in the same second.
[[nodiscard]] std::string screenshot_path(const std::string& folder);

}  // namespace pixrelay::view
