// Pictures as a YUV4MPEG2 video, for ffmpeg, OBS or a v4l2loopback device.
#pragma once

#include <expected>
#include <string>

#include "exchange.h"

namespace pixrelay::view {

/// Writes the exchange's pictures to `fd` as a monochrome YUV4MPEG2 stream ("Cmono") of `fps`
/// frames a second: the header once the first picture is there, then at every tick the newest
/// picture, repeated while the screen is still. Returns when the stream has ended (after a last
/// frame of the newest picture, if it was not written yet) or the exchange stops; an error text
/// naming `name` when a write fails (a reader that went away).
[[nodiscard]] std::expected<void, std::string> write_y4m(int fd, const std::string& name, int fps,
                                                         PictureExchange& exchange);

}  // namespace pixrelay::view
