// The tablet's pen and touch screen as the viewer hears them: the kernel's input records, read
// raw from the tablet's event devices and turned into pen reports here.
//
// A record's size is the tablet kernel's, not the computer's: a 32-bit ARM kernel (the
// reMarkable 1 and 2) writes 16 bytes, little-endian: u32 seconds, u32 microseconds, u16 type,
// u16 code, s32 value; a 64-bit one (the Paper tablets) 24: u64 seconds, u64 microseconds, then
// the same three fields. So the records are read field by field, never as the computer's struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

/// The bytes of one record on a 32-bit tablet kernel, and on a 64-bit one.
inline constexpr std::size_t INPUT_RECORD_BYTES = 16;
inline constexpr std::size_t INPUT_RECORD_BYTES_64 = 24;

/// One input record as the tablet's kernel wrote it.
struct InputRecord {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

/// The record in the first `record_bytes` (16 or 24) bytes of `bytes` (at least that many).
[[nodiscard]] InputRecord read_input_record(const std::uint8_t* bytes,
                                            std::size_t record_bytes = INPUT_RECORD_BYTES);

/// A pen digitizer's ranges and how they lie on the upright screen. The defaults are the
/// reMarkable 2's (sources give ABS_X's top as 20951 to 20967: at most 1.3 pixels apart on the
/// screen), whose digitizer lies on its side.
struct PenAxes {
  std::int32_t x_max = 20966;  // ABS_X: along the screen's long side, from the bottom
  std::int32_t y_max = 15725;  // ABS_Y: along the short side, from the left
  std::int32_t pressure_max = 4095;
  std::int32_t distance_max = 255;
  /// ABS_X along the short side from the left and ABS_Y along the long side from the top, as
  /// the screen is upright (the Paper tablets' digitizers): no turn.
  bool portrait = false;
  /// The upright screen the reports' positions are in, in pixels.
  std::size_t screen_width = SCREEN_WIDTH;
  std::size_t screen_height = SCREEN_HEIGHT;
};

/// Cuts a byte stream into whole records of `record_bytes` (16 or 24), whatever the sizes of
/// the reads it comes in.
class RecordCutter {
 public:
  explicit RecordCutter(std::size_t record_bytes = INPUT_RECORD_BYTES)
      : record_bytes_(record_bytes) {}
  /// Appends the whole records `bytes` completes to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<InputRecord>& out);
  /// Bytes of a record begun but not yet complete (a stream that ends here cut it short).
  [[nodiscard]] std::size_t pending() const { return pending_; }
  [[nodiscard]] std::size_t record_bytes() const { return record_bytes_; }

 private:
  std::size_t record_bytes_;
  std::uint8_t partial_[INPUT_RECORD_BYTES_64] = {};
  std::size_t pending_ = 0;
};

/// Turns the pen's records into reports, one at every SYN_REPORT: where the pen is in the
/// upright picture (`axes.screen_width` x `axes.screen_height`), its pressure, whether it is in
/// range, touching, the eraser. Values out of their range are clamped into it; unknown types
/// and codes are skipped. The first thing found wrong is kept for one note to the user
/// (`take_problem`).
class PenDecoder {
 public:
  explicit PenDecoder(PenAxes axes = {}, std::size_t record_bytes = INPUT_RECORD_BYTES)
      : axes_(axes), cutter_(record_bytes) {}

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

/// Input records as the tablet writes them (`record_bytes` each, 16 or 24), for tests and the
/// benchmark.
[[nodiscard]] std::vector<std::uint8_t> encode_input_records(
    std::span<const InputRecord> records, std::size_t record_bytes = INPUT_RECORD_BYTES);

/// A POSIX sh script (BusyBox's ash on the tablet) that streams the device at "$1" to standard
/// output with `cat` and ends, taking its `cat` with it, when its standard input closes (the
/// viewer gone, however it went) or when it gets TERM, HUP or INT. A device that cannot be read
/// ends it with cat's words on standard error.
[[nodiscard]] std::string input_stream_script();

}  // namespace pixrelay::view
