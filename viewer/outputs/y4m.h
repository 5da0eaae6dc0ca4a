// Pictures as a YUV4MPEG2 video, for ffmpeg, OBS or a v4l2loopback device.
#pragma once

#include <memory>
#include <string>

#include "layout.h"
#include "outputs/output.h"

namespace pixrelay::view {

/// Writes the pictures to `path` ("-": standard output) as a YUV4MPEG2 stream of `fps` frames a
/// second, monochrome ("Cmono") for gray pictures, 4:2:0 ("C420jpeg", BT.601, Y 16 to 235) for
/// colour ones: the header once the first picture is there, then at
/// every tick the newest picture, repeated while the screen is still, and a last frame of the
/// newest picture at the stream's end. A file is created or truncated at `start`.
///
/// Never waits on a reader: the video is written without blocking, and once the run stops a
/// reader that takes nothing for a second is abandoned (its video ends where it stopped). Fails
/// with a line when a write fails (a reader that went away) or when the run stops before the
/// first picture (the video would be empty).
///
/// With `pointer.enabled`, each frame shows the pen's pointer where the newest pen report puts
/// it (reports are upright; the pictures carry `pointer.turn`).
struct VideoPointer {
  bool enabled = false;
  Orientation turn;
};
[[nodiscard]] std::unique_ptr<Output> make_video_output(std::string path, int fps,
                                                        VideoPointer pointer = {});

}  // namespace pixrelay::view
