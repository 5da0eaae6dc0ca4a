// The report a user can send when the picture looks wrong (--report FILE.tar.gz).
#pragma once

#include <memory>
#include <string>

#include "layout.h"
#include "outputs/output.h"
#include "report.h"

namespace pixrelay::view {

/// Takes the first complete picture, ends the run, and once the producer is done writes the
/// report of `evidence` (report.h) to `path` as a .tar.gz readable by its owner only (0600: it
/// holds a picture of the screen, which the user decides to share), under a temporary name
/// beside it renamed into place, so that a failure leaves nothing at `path`; a device, a pipe or
/// a symbolic link there is written through, "-" is standard output. `turn` is the turn asked
/// for, `colours` the colours. Its notes say that it holds a picture of the screen and which files.
/// Fails with one line when `path` cannot be written (before the stream starts, where that shows),
/// or when the run stops before the first picture.
[[nodiscard]] std::unique_ptr<Output> make_report_output(std::string path, Orientation turn,
                                                         ColourMode colours,
                                                         std::shared_ptr<ReportEvidence> evidence);

}  // namespace pixrelay::view
