// The decoding side of the viewer: reads a pixrelay stream from a descriptor, decodes it, cuts it
// into passes, finds or checks the layout, and publishes every picture that differs from the
// one before.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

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
  /// Given each pass that is shown, with its layout and its picture (--report keeps the first);
  /// none: nothing is kept.
  std::function<void(std::span<const std::uint8_t> pass, const Layout& layout,
                     const Picture& shown)>
      keep_shown;
  /// A stream from the tablet, whose picture may move in xochitl's memory: a changed pass
  /// (looked at at most once a second, the newest pass when its time comes) whose picture no
  /// longer looks right, or shows a stale copy of itself beside it (drawn at a new place while
  /// the old one still holds the picture before), is not shown; the stream ends with
  /// StreamEnd::look_again. A picture that repeats itself from the start is not watched for
  /// copies (a ruled page).
  bool watch_place = false;
  /// The watch starts then, not before (a look that found the picture where it was is not
  /// made again at once).
  Clock::time_point watch_after{};
  /// Other places in the window that hold a picture (xochitl's second buffer), besides
  /// `layout`'s: the stream ends at the first pass in which some of them changed and not all,
  /// with the first of those that changed as StreamEnd::changed_first.
  std::vector<Layout> rivals;
  /// Asked a few times a second: a reason to look for the picture elsewhere (someone writes on
  /// the tablet and the window does not change), which ends the stream with it as
  /// StreamEnd::look_again; empty for none.
  std::function<std::string()> look_asked;
  /// Told the number of bytes of each read from the stream, as it is read, and how long the
  /// pipeline waited for them (a link slower than the viewer keeps it waiting; a viewer slower
  /// than the link finds them there).
  std::function<void(std::size_t bytes, Clock::duration waited)> received;
};

/// How one stream ended, when it did not fail.
struct StreamEnd {
  std::uint64_t pictures = 0;    // complete passes
  bool finished = false;         // the frame ended with its end mark and checksum
  bool stopped = false;          // the exchange asked to stop
  std::string reason;            // "the stream ended", "the stream was cut off ..."
  std::optional<Layout> layout;  // the layout used, when one was found or given
  std::string look_again;        // with watch_place: why the picture may have moved
  /// With look_again for a copy: how many bytes further on the picture begins again, which is
  /// where it was drawn since when it moved on (the copy before it is the old place's).
  std::optional<std::size_t> copy_distance;
  std::optional<Layout> changed_first;  // with rivals: the place whose pixels changed first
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
