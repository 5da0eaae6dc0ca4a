// Pictures as PNG files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "layout.h"

namespace pixrelay::view {

/// Writes `picture` to `path` as an 8-bit gray PNG. A regular file, or a name not yet taken, is
/// written under a unique temporary name beside it and renamed into place, so a failure (disk
/// full, no permission) never leaves a partial picture behind. Anything else there (a device, a
/// pipe, a symbolic link) is written through, never replaced; "-" is standard output. An error
/// text naming the path otherwise, with the system's reason (such as "No space left on device").
[[nodiscard]] std::expected<void, std::string> write_png(const std::string& path,
                                                         const Picture& picture);

/// The picture as 8-bit gray PNG bytes, as write_png writes them; libpng's reason otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const Picture& picture);

/// A file name in `folder` for a screenshot taken now that names no existing file:
/// "pixrelay-20261220-143005.png", then "-2", "-3" ... in the same second.
[[nodiscard]] std::string screenshot_path(const std::string& folder);

}  // namespace pixrelay::view
