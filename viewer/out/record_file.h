// A recording's file: pictures encoded (H.264, or FFV1 for an exact copy) and muxed into
// fragmented MP4 or Matroska with their own times, so that a still screen costs nothing and the
// file stays readable up to its last complete fragment should the program die.
//
// Threads: one object belongs to one thread (the recorder's).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "layout.h"

namespace pixrelay::view {

enum class Container { mp4, mkv };

/// The container a recording's file name asks for by its extension (".mp4" or ".mkv", in any
/// case), or the one-line reason it names none of them.
[[nodiscard]] std::expected<Container, std::string> container_of(std::string_view path);

/// Why `lossless` cannot go into `container` ("records FFV1, which MP4 cannot hold: ..."), or
/// empty when it can.
[[nodiscard]] std::string refusal_of(Container container, bool lossless);

struct RecordingSettings {
  std::string path;
  Container container = Container::mp4;
  /// FFV1, pixel for pixel (gray, or bgr0 for colour pictures; Matroska only); otherwise H.264
  /// (libx264, yuv420p, full range, BT.709), which browsers, QuickTime and phones play.
  bool lossless = false;
};

/// H.264's constant rate factor, with the same quality for every frame: measured so that text
/// stays sharp, at least 45 dB PSNR on the sample pages (see the README's "Recording").
inline constexpr int H264_CRF = 14;

/// Writes one recording. Times are microseconds from the first picture; each frame shows from
/// its time until the next one's, the last until `finish`'s end time.
class RecordingFile {
 public:
  /// Creates (or truncates) the file: whatever can fail before a picture comes. The encoder and
  /// the file's header wait for the first picture, which gives the size.
  [[nodiscard]] static std::expected<std::unique_ptr<RecordingFile>, std::string> create(
      const RecordingSettings& settings);

  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;
  ~RecordingFile();

  /// Encodes `picture` as the frame shown from `at_us` on (a time not after the last frame's is
  /// moved just after it). `keyframe` forces a keyframe. Returns whether the frame became a
  /// keyframe (forced, or chosen by the encoder; every FFV1 frame is one). A frame is written
  /// once the next one (or `finish`) gives its duration; a keyframe first ends the fragment
  /// before it and puts it on disk, so everything before a keyframe survives a crash.
  /// Every picture must be of the first one's size and kind.
  [[nodiscard]] std::expected<bool, std::string> add(const Picture& picture, std::int64_t at_us,
                                                     bool keyframe);

  /// Drains the encoder, writes the last frame with its duration up to `end_us` (at least one
  /// tick of the container's clock), the trailer, and closes the file. Without any frame the
  /// file stays as it is (empty). After a failure, only closes, and returns that failure.
  [[nodiscard]] std::expected<void, std::string> finish(std::int64_t end_us);

 private:
  struct State;
  explicit RecordingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pixrelay::view
