// A recording of the screen: one frame a change, with its own time, into fragmented MP4 or
// Matroska (outputs/record_file.h), encoded on the recorder's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layout.h"
#include "messages.h"
#include "outputs/output.h"
#include "outputs/record_file.h"

namespace pixrelay::view {

/// While a picture is held, it is written again this often: players then see the time pass
/// (seeking into a long still page, durations), and a crash loses at most about this much.
inline constexpr std::int64_t REPEAT_US = 1'000'000;

struct RecordOptions {
  RecordingSettings file;
  /// The longest time between keyframes while the screen changes: a change this long after the
  /// last keyframe is one. It bounds what a seek decodes, not what a crash loses (every frame
  /// is a fragment of its own).
  std::chrono::microseconds keyframe_interval = std::chrono::seconds(60);
  /// Where "recording to FILE" and the summary go (the run's notes).
  MessageSink note;
  /// No recording until the window's R key asks for one (each into `file.path` with its time
  /// fields filled in then); R again ends it.
  bool on_key = false;
  /// The pen's pointer drawn into the frames (pictures turned by `turn`): each change shows it
  /// where the pen was then, and the pen's moves between changes become frames of their own, at
  /// most `pointer_rate` a second.
  bool pointer = false;
  Orientation turn;
  int pointer_rate = 30;
};

/// Which frames are keyframes and when a held picture is written again. A change is a keyframe
/// when it is the first or the interval has passed since the last keyframe (a change waiting at
/// that moment is the keyframe itself; repeats never are: they add nothing a seek must
/// decode). A repeat is due `repeat_us` after the last frame. Times in microseconds from the
/// first picture.
class KeyframeSchedule {
 public:
  explicit KeyframeSchedule(std::int64_t interval_us, std::int64_t repeat_us = REPEAT_US)
      : interval_(interval_us), repeat_(repeat_us) {}

  /// Whether a change at `at_us` must be a keyframe.
  [[nodiscard]] bool change_needs_key(std::int64_t at_us) const;
  /// A frame was encoded at `at_us` (`key`: it became a keyframe, asked for at the
  /// interval or at a page turn).
  void encoded(std::int64_t at_us, bool key);
  /// When the picture must be written again, once a frame was.
  [[nodiscard]] std::optional<std::int64_t> repeat_due() const;

 private:
  std::int64_t interval_;
  std::int64_t repeat_;
  std::optional<std::int64_t> last_key_;
  std::optional<std::int64_t> last_frame_;
};

/// Whether a change turned to another page: more than half of the picture's 32-pixel cells
/// differ from the last change's. Such a change is made a keyframe, so that a seek to a new page
/// decodes that one frame; x264 itself sees no scene cut without a lookahead. Keeps one hash per
/// cell, not the picture.
class PageTurnWatch {
 public:
  /// Takes `picture` as the newest change. The first picture, and a picture of another size or
  /// kind, count as turned.
  bool turned(const Picture& picture);

 private:
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  PixelKind kind_ = PixelKind::gray;
  std::vector<std::uint64_t> cells_;
  std::vector<std::uint64_t> now_;
};

/// A recording's length as "H:MM:SS" (rounded to the second), for the summary and the title.
[[nodiscard]] std::string duration_text(std::int64_t us);
/// A recording's name with its time fields (%Y, %m, %d, %H, %M, %S, local time) filled in from
/// `now` and %% as %, or the one-line reason it holds another field. Nothing but those digits
/// comes into the name: no field can bring a path or a folder.
[[nodiscard]] std::expected<std::string, std::string> expand_record_name(const std::string& name,
                                                                         std::time_t now);
/// The name of a recording the window's R key starts when none was named.
inline constexpr const char* KEY_RECORDING_NAME = "pixrelay-%Y-%m-%d_%H%M%S.mp4";
/// A file's size as "123 KB" or "1.2 MB" (decimal units).
[[nodiscard]] std::string size_text(std::uint64_t bytes);

/// Records every change the exchange publishes into `options.file.path`, opened at `start`
/// (which says "recording to FILE"). The frame of a change is stamped with the time its pass's
/// last byte arrived, counted from the first picture; a held picture is repeated every second;
/// the last frame lasts until the recording ends (the stream's end, the stop of the run, or a
/// failure), and the end sums it up (its length, changes and size). The run never waits for
/// it: changes queue while it encodes, and when the queue is full the intermediate ones are
/// dropped (never the newest), which the end notes. A file that cannot be written (a full
/// disk) or is deleted ends the run with one line; what was written up to then stays
/// playable.
[[nodiscard]] std::unique_ptr<Output> make_record_output(RecordOptions options);

}  // namespace pixrelay::view
