// The tablet's pen and touch screen as the viewer hears them: the kernel's input records, read
// raw from the tablet's event devices and turned into pen reports here.
//
// The tablet's kernel is 32-bit ARM, so every record it writes is 16 bytes, little-endian:
// u32 seconds, u32 microseconds, u16 type, u16 code, s32 value. The computer's own
// `struct input_event` is 24 bytes, so the records are read field by field, never as a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange.h"

namespace pixrelay::view {

/// The bytes of one record on the tablet.
inline constexpr std::size_t INPUT_RECORD_BYTES = 16;

/// One input record as the tablet's kernel wrote it.
struct InputRecord {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

/// The record in the first 16 bytes of `bytes` (at least that many).
[[nodiscard]] InputRecord read_input_record(const std::uint8_t* bytes);

/// The pen digitizer's ranges on the reMarkable 2 (sources give ABS_X's top as 20951 to 20967:
/// at most 1.3 pixels apart on the screen).
struct PenAxes {
  std::int32_t x_max = 20966;  // ABS_X: along the screen's long side, from the bottom
  std::int32_t y_max = 15725;  // ABS_Y: along the short side, from the left
  std::int32_t pressure_max = 4095;
  std::int32_t distance_max = 255;
};

/// Cuts a byte stream into whole records, whatever the sizes of the reads it comes in.
class RecordCutter {
 public:
  /// Appends the whole records `bytes` completes to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<InputRecord>& out);
  /// Bytes of a record begun but not yet complete (a stream that ends here cut it short).
  [[nodiscard]] std::size_t pending() const { return pending_; }

 private:
  std::uint8_t partial_[INPUT_RECORD_BYTES] = {};
  std::size_t pending_ = 0;
};

/// Turns the pen's records into reports, one at every SYN_REPORT: where the pen is in the
/// upright 1404 x 1872 picture, its pressure, whether it is in range, touching, the eraser.
/// Values out of their range are clamped into it; unknown types and codes are skipped. The
/// first thing found wrong is kept for one note to the user (`take_problem`).
class PenDecoder {
 public:
  explicit PenDecoder(PenAxes axes = {}) : axes_(axes) {}

  /// Reports completed by `bytes`, appended to `out`, each marked as arrived at `arrived`.
  void feed(std::span<const std::uint8_t> bytes, Clock::time_point arrived,
            std::vector<PenReport>& out);
  /// The stream ended: a record cut short is a problem too.
  void finish();
  /// The first problem seen, once (then nothing until another decoder).
  [[nodiscard]] std::optional<std::string> take_problem();

 private:
  void apply(const InputRecord& record, Clock::time_point arrived, std::vector<PenReport>& out);
  std::int32_t clamped(const char* axis, std::int32_t value, std::int32_t top);
  void problem(std::string text);

  PenAxes axes_;
  RecordCutter cutter_;
  std::vector<InputRecord> records_;
  std::int32_t x_ = 0, y_ = 0, pressure_ = 0;
  bool pen_ = false, rubber_ = false, touch_ = false;
  std::optional<std::string> problem_;
  bool problem_taken_ = false;
};

/// The pen report of a raw position, for tests and the benchmark: ABS_X, ABS_Y as the
/// digitizer gives them, clamped.
[[nodiscard]] PenReport pen_report_at(std::int32_t abs_x, std::int32_t abs_y,
                                      const PenAxes& axes = {});

/// Input records as the tablet writes them (16 bytes each), for tests and the benchmark.
[[nodiscard]] std::vector<std::uint8_t> encode_input_records(std::span<const InputRecord> records);

}  // namespace pixrelay::view
