// The decoding side of the viewer: reads a pixrelay stream from a descriptor, decodes it, cuts it
// into passes, finds or checks the layout, and publishes every picture that differs from the
// one before.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

class ReportEvidence;

struct PipelineSettings {
  /// The layout to use; none: found from the stream, and reported through `say`.
  std::optional<Layout> layout;
  /// Applied after the layout's own upright turn.
  Orientation turn;
  /// `colour`: colour pictures where the layout holds colour (4-byte pixels), as the viewer shows
  /// them unless --gray; `gray`: every picture gray, whatever the layout.
  ColourMode colours = ColourMode::gray;
  /// Where notes for the user go (one line each, no newline): the layout found, how the stream
  /// ended.
  std::function<void(const std::string&)> say;
  /// Details for a problem report (--verbose): the layout's checks; prints nothing without it.
  std::function<void(const std::string&)> verbose;
  /// Verify each frame's content checksum. A stream from the tablet never ends its frame (pixrelay
  /// stops only when a read or write fails) and travels over a link with its own integrity
  /// checks, so summing every byte there buys nothing; a finished file's checksum is its only
  /// check.
  bool verify_content = true;
  /// When the stream is a regular file: publish only its first picture, and only once the file
  /// has been read to its end and its checksums hold (a cut-off file's complete pictures still
  /// count). A pipe cannot be verified until it ends, so its pictures go out as they come.
  bool first_when_verified = false;
  /// Passes a second to read at most (0: as fast as they come): a file paced as the tablet
  /// sends, each pass arriving (and stamped) a 1/rate after the one before.
  unsigned passes_per_second = 0;
  /// --report: the first pass shown, its layout and its picture are kept there. Not owned.
  ReportEvidence* report = nullptr;
};

/// How one stream ended, when it did not fail.
struct StreamEnd {
  std::uint64_t pictures = 0;    // complete passes
  bool finished = false;         // the frame ended with its end mark and checksum
  bool stopped = false;          // the exchange asked to stop
  std::string reason;            // "the stream ended", "the stream was cut off ..."
  std::optional<Layout> layout;  // the layout used, when one was found or given
};

/// Reads `fd` until the stream ends, fails, or `exchange.stopping()`; publishes pictures to
/// `exchange`: the first once the layout is known (a named layout's once its picture looks
/// right), then every one that differs from the one before.
/// The descriptor is not closed. Errors are one line for the user: a decoding fault with its
/// byte offset, a stream that ends before its first complete picture, passes that do not fit
/// the named layout, a layout that cannot be found, a read error.
[[nodiscard]] std::expected<StreamEnd, std::string> run_pipeline(int fd,
                                                                 const PipelineSettings& settings,
                                                                 PictureExchange& exchange);

}  // namespace pixrelay::view
