// The first complete picture as a PNG file.
#pragma once

#include <memory>
#include <string>

#include "outputs/output.h"

namespace pixrelay::view {

/// Saves the first complete picture to `path` (through png_writer.h) and ends the run. Fails
/// with a line when the picture cannot be written, or when the run stops before the first
/// picture (no snapshot: a script must not take the run for one). Once saved, a fault the
/// stream shows later does not touch the result.
[[nodiscard]] std::unique_ptr<Output> make_snapshot_output(std::string path);

}  // namespace pixrelay::view
