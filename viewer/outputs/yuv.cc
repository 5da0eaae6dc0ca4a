#include "outputs/yuv.h"

#include <algorithm>

namespace pixrelay::view {
namespace {

// Weights of red, green and blue times 2^16 for Y, Cb and Cr, and Y's offset. Each row of Cb and
// Cr sums to 0, and Y's to its range's scale, so that gray stays gray exactly.
struct Matrix {
  int y[3], u[3], v[3];
  int y_offset;
};

constexpr Matrix BT601_LIMITED = {
    .y = {16829, 33039, 6416},  // 0.2568, 0.5041, 0.0979: 219 / 255 of full range
    .u = {-9714, -19070, 28784},
    .v = {28784, -24103, -4681},
    .y_offset = 16,
};
constexpr Matrix BT709_FULL = {
    .y = {13933, 46871, 4732},  // 0.2126, 0.7152, 0.0722
    .u = {-7509, -25259, 32768},
    .v = {32768, -29763, -3005},
    .y_offset = 0,
};

std::uint8_t clamped(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

void bgrx_to_yuv420(const Picture& picture, YuvStandard standard, std::size_t width,
                    std::size_t height, const YuvPlanes& planes) {
  const Matrix& m = standard == YuvStandard::bt601_limited ? BT601_LIMITED : BT709_FULL;
  const std::size_t row_bytes = picture.row_bytes();
  const std::size_t last_x = picture.width - 1, last_y = picture.height - 1;
  constexpr int HALF = 1 << 15;
  for (std::size_t y = 0; y < height; y += 2) {
    const std::uint8_t* rows[2] = {picture.pixels.data() + std::min(y, last_y) * row_bytes,
                                   picture.pixels.data() + std::min(y + 1, last_y) * row_bytes};
    std::uint8_t* luma[2] = {planes.y + y * planes.y_pitch,
                             y + 1 < height ? planes.y + (y + 1) * planes.y_pitch : nullptr};
    std::uint8_t* u = planes.u + y / 2 * planes.u_pitch;
    std::uint8_t* v = planes.v + y / 2 * planes.v_pitch;
    for (std::size_t x = 0; x < width; x += 2) {
      int sum[3] = {0, 0, 0};  // red, green, blue of the 2 x 2 pixels
      for (int dy = 0; dy < 2; ++dy) {
        for (std::size_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* pixel = rows[dy] + std::min(x + dx, last_x) * 4;
          const int r = pixel[2], g = pixel[1], b = pixel[0];
          sum[0] += r;
          sum[1] += g;
          sum[2] += b;
          if (luma[dy] != nullptr && x + dx < width) {
            luma[dy][x + dx] =
                clamped(m.y_offset + ((m.y[0] * r + m.y[1] * g + m.y[2] * b + HALF) >> 16));
          }
        }
      }
      // Four pixels' sums: two more bits to shift.
      u[x / 2] =
          clamped(128 + ((m.u[0] * sum[0] + m.u[1] * sum[1] + m.u[2] * sum[2] + 4 * HALF) >> 18));
      v[x / 2] =
          clamped(128 + ((m.v[0] * sum[0] + m.v[1] * sum[1] + m.v[2] * sum[2] + 4 * HALF) >> 18));
    }
  }
}

}  // namespace pixrelay::view
