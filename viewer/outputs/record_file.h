// A recording's file: pictures encoded with H.264 (libx264; lossless at --lossless) and muxed
// into fragmented MP4 or Matroska with their own times, one fragment a frame, so that a still
// screen costs almost nothing and the file stays readable up to its last frame should the
// program die; and, if asked, the microphone's sound beside them.
//
// Threads: one object belongs to one thread (the recorder's). The sound is read and encoded on a
// thread of the object's own, from the first picture to `finish`; the two share the muxer under
// one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "layout.h"

namespace pixrelay::view {

enum class Container { mp4, mkv };

/// The container a recording's file name asks for by its extension (".mp4" or ".mkv", in any
/// case), or the one-line reason it names none of them.
[[nodiscard]] std::expected<Container, std::string> container_of(std::string_view path);

/// What an existing file at the recording's path gets.
enum class Existing { refuse, overwrite };

/// How the lossy default's H.264 is made: x264's preset and tune, its constant rate factor
/// (the same quality for every frame) and further x264 options ("key=value:..."). The strings
/// must outlive the recording (literals, or a program's arguments).
struct H264Tuning {
  const char* preset;
  const char* tune;
  double crf;
  const char* params;
};

/// The recorder's tuning, measured on the sample pages (docs/performance.md, "Recording"):
/// - "zerolatency": no frame waits for another (no lookahead, threads split each frame), so a
///   change is in the file when the next frame comes;
/// - the same quality for every frame (`qcomp=1`), however much of the page it changes: left to
///   itself the rate control gives a page turned or written all over a coarser quantiser, and
///   its text goes soft;
/// - no adaptive quantisation, no psychovisual tuning, no deblocking: they smooth or shift
///   strokes on a page of dark lines on white, where every bit should go to their edges;
///   without them CRF 21 is 2 to 4 dB sharper than CRF 14 with them, in fewer bytes;
/// - subpixel refinement 9 and trellis 2 (the decisions of x264's "slower" preset that count
///   here) on "faster"'s search: a few milliseconds more for a line written, twice the time
///   for a page turned (about 220 ms of CPU over four threads).
inline constexpr H264Tuning H264_TUNING{
    .preset = "faster",
    .tune = "zerolatency",
    .crf = 21,
    .params = "qcomp=1:aq-mode=0:psy=0:no-deblock=1:subme=9:trellis=2"};

struct RecordingSettings {
  std::string path;
  Container container = Container::mp4;
  /// H.264 at quantiser 0 (High 4:4:4 Predictive; colour as RGB): pixel for pixel what the
  /// viewer showed. Otherwise H.264 as `h264` says in 4:2:0 (full range, BT.709), which every
  /// browser and phone plays.
  bool lossless = false;
  /// The lossy default's encoder settings (a benchmark compares others).
  H264Tuning h264 = H264_TUNING;
  /// A regular file already there is refused unless `overwrite`; a device or a FIFO is
  /// written as it is.
  Existing existing = Existing::refuse;
  /// Asked while a write waits for a FIFO's reader: true gives the write up (the run stops).
  std::function<bool()> give_up;
  /// Sound from this PulseAudio (or PipeWire) source ("" for the default one, the microphone)
  /// as AAC in MP4 or Opus in Matroska; none without.
  std::optional<std::string> audio;
  /// With `audio`: the recording's time (microseconds, as the pictures' times) of a moment of
  /// the steady clock, or none while nothing is recorded (before the first picture, paused).
  /// Called on the sound's own thread.
  std::function<std::optional<std::int64_t>(std::chrono::steady_clock::time_point)> audio_time;
};

/// No two frames are closer than this: a frame stamped earlier is moved to it.
inline constexpr std::int64_t MIN_FRAME_GAP_US = 1'000;
/// The last frame before the end is a repeat this long before it, so that a copy that drops
/// the last frame's duration (`ffmpeg -c copy`) is shorter by at most this much.
inline constexpr std::int64_t FINAL_FRAME_US = 33'333;

/// Writes one recording. Times are microseconds from the first picture; each frame shows from
/// its time until the next one's, the last until `finish`'s end time.
class RecordingFile {
 public:
  /// Opens the file (created, or truncated with `Existing::overwrite`), without waiting for a
  /// FIFO's reader: whatever can fail before a picture comes. The encoder and the file's header
  /// wait for the first picture, which gives the size.
  [[nodiscard]] static std::expected<std::unique_ptr<RecordingFile>, std::string> create(
      const RecordingSettings& settings);

  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  ~RecordingFile();

  /// Encodes `picture` as the frame shown from `at_us` on (a time less than MIN_FRAME_GAP_US
  /// after the last frame's is moved to that gap). `keyframe` forces a keyframe. Returns
  /// whether the frame became a keyframe (forced, or chosen by the encoder). Each frame is
  /// written as a fragment of its own once the next one (or `finish`) gives its duration; the
  /// first picture is followed at once by a repeat, so that it is on disk at once. After each
  /// fragment the file is checked to still be there. Every picture must be of the first one's
  /// size and kind.
  [[nodiscard]] std::expected<bool, std::string> add(const Picture& picture, std::int64_t at_us,
                                                     bool keyframe);

  /// The last frame once more, at `at_us` (a few bytes: nothing changed), so that players see
  /// a held picture's time pass and the frame before it reaches the disk. Needs a frame before.
  [[nodiscard]] std::expected<void, std::string> repeat(std::int64_t at_us);

  /// Writes a repeat FINAL_FRAME_US before `end_us` (when there is room), drains the encoder,
  /// writes the last frame with its duration up to `end_us`, the trailer, and closes the file.
  /// Without any frame the file stays as it is (empty). After a failure, only closes, and
  /// returns that failure.
  [[nodiscard]] std::expected<void, std::string> finish(std::int64_t end_us);

  /// The bytes written so far.
  [[nodiscard]] std::uint64_t size() const;

  /// Why the sound asked for is not recorded (one line: the source is missing or cannot be
  /// opened, or it stopped while recording), or empty. The pictures are recorded all the same.
  /// Safe to call while the sound's thread runs.
  [[nodiscard]] std::string audio_problem() const;

 private:
  struct State;
  explicit RecordingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pixrelay::view
