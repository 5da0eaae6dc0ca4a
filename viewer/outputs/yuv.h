// Colour pictures as 4:2:0 Y'CbCr planes, for the video outputs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout.h"

namespace pixrelay::view {

/// The matrix and range a video's reader expects.
enum class YuvStandard : std::uint8_t {
  bt601_limited,  // YUV4MPEG2's readers assume it: Y 16 to 235
  bt709_full,     // what the recordings are tagged with: Y 0 to 255
};

/// Three planes and the bytes from one row's start to the next in each.
struct YuvPlanes {
  std::uint8_t* y;
  std::size_t y_pitch;
  std::uint8_t* u;
  std::size_t u_pitch;
  std::uint8_t* v;
  std::size_t v_pitch;
};

/// Converts a colour picture into `width` x `height` luma samples (at least the picture's size;
/// its last column and row repeat beyond it) and (width + 1) / 2 x (height + 1) / 2 chroma
/// samples, each from the mean of its 2 x 2 pixels (centred, as C420jpeg and MPEG-2's 4:2:0
/// sit). Gray pixels (blue = green = red) give neutral chroma (128).
void bgrx_to_yuv420(const Picture& picture, YuvStandard standard, std::size_t width,
                    std::size_t height, const YuvPlanes& planes);

}  // namespace pixrelay::view
