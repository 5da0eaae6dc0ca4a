// A recording of the screen: one frame a change, with its own time, into fragmented MP4 or
// Matroska (out/record_file.h), encoded on the recorder's own thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "layout.h"
#include "out/output.h"
#include "out/record_file.h"

namespace pixrelay::view {

struct RecordOptions {
  RecordingSettings file;
  /// The longest time between keyframes while the screen changes. Once a change has waited this
  /// long after the last keyframe without a later keyframe, the picture is written again as one,
  /// so a crash loses at most this much.
  std::chrono::microseconds keyframe_interval = std::chrono::seconds(10);
  /// The pen's pointer drawn into the frames (pictures turned by `turn`): each change shows it
  /// where the pen was then, and the pen's moves between changes become frames of their own, at
  /// most `pointer_rate` a second.
  bool pointer = false;
  Orientation turn;
  int pointer_rate = 30;
};

/// When the next keyframe is due: keyframes at least every interval among the changes, and a
/// keyframe repeating the picture once a change has waited an interval for one, since a
/// fragment reaches the disk only when the keyframe after it comes. Times in microseconds from
/// the first picture.
class KeyframeSchedule {
 public:
  explicit KeyframeSchedule(std::int64_t interval_us) : interval_(interval_us) {}

  /// Whether a change at `at_us` must be a keyframe.
  [[nodiscard]] bool change_needs_key(std::int64_t at_us) const;
  /// A frame was encoded at `at_us` (`key`: it became a keyframe; `repeat`: it repeats the
  /// picture before).
  void encoded(std::int64_t at_us, bool key, bool repeat);
  /// When the picture must be written again as a keyframe, if it must.
  [[nodiscard]] std::optional<std::int64_t> repeat_due() const;

 private:
  std::int64_t interval_;
  std::optional<std::int64_t> last_key_;
  bool change_waits_ = false;  // a change not yet followed by a keyframe
};

/// Records every change the exchange publishes into `options.file.path`, created or truncated at
/// `start`. The frame of a change is stamped with the time its pass's last byte arrived,
/// counted from the first picture; the last frame lasts until the recording ends (the stream's
/// end, the stop of the run, or a failure). The run never waits for it: changes queue while it
/// encodes, and when the queue is full the intermediate ones are dropped (never the newest),
/// which the end notes. A file that cannot be written (a full disk) ends the run with one
/// line; what was written up to then stays playable.
[[nodiscard]] std::unique_ptr<Output> make_record_output(RecordOptions options);

}  // namespace pixrelay::view
