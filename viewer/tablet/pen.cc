/*
 * Turns the raw bytes of a tablet's input device into pen reports placed on the upright screen.
 * Bytes pass through the cutter, which carries an unfinished record over to the next read, and
 * then record by record into the decoder, which updates its remembered pen state and emits a
 * report at each SYN_REPORT. Because both keep state, one decoder must be fed one stream, in
 * order. Odd input does not stop decoding; the first oddity is kept as text for the caller to
 * collect. The encoder and the position helper build the same data without a device, and the
 * script is what sends the bytes from the tablet.
 */
#include "tablet/pen.h"

#include <algorithm>
#include <cstring>

namespace pixrelay::view {
namespace {

// linux/input-event-codes.h, by value: the computer's header describes the computer.
constexpr std::uint16_t EV_SYN = 0, EV_KEY = 1, EV_ABS = 3, EV_MSC = 4;
constexpr std::uint16_t SYN_REPORT = 0, SYN_CONFIG = 1, SYN_MT_REPORT = 2, SYN_DROPPED = 3;
constexpr std::uint16_t BTN_TOOL_PEN = 0x140, BTN_TOOL_RUBBER = 0x141, BTN_TOUCH = 0x14a,
                        BTN_STYLUS = 0x14b, BTN_STYLUS2 = 0x14c;
constexpr std::uint16_t ABS_X = 0x00, ABS_Y = 0x01, ABS_PRESSURE = 0x18, ABS_DISTANCE = 0x19,
                        ABS_TILT_X = 0x1a, ABS_TILT_Y = 0x1b;

std::uint32_t u32_at(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t u64_at(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32_at(p)) | static_cast<std::uint64_t>(u32_at(p + 4)) << 32;
}

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::string hex(unsigned value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Digits come out lowest first, hence the insertion at the front: 330 gives a, 4, 1 and reads
  // "0x14a". The test stands at the end so that zero still yields "0x0".
  do {
    text.insert(text.begin(), DIGITS[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + text;
}

double upright_x(std::int32_t abs_x, std::int32_t abs_y, const PenAxes& axes) {
  const auto width = static_cast<double>(axes.screen_width);
  if (axes.portrait) return static_cast<double>(abs_x) * width / axes.x_max;
  // A digitizer lying on its side swaps the axes: its Y runs across the screen.
  return static_cast<double>(abs_y) * width / axes.y_max;
}

double upright_y(std::int32_t abs_x, std::int32_t abs_y, const PenAxes& axes) {
  const auto height = static_cast<double>(axes.screen_height);
  if (axes.portrait) return static_cast<double>(abs_y) * height / axes.y_max;
  // ABS_X counts up from the bottom while picture rows count down from the top, so it is reversed:
  // 0 gives the full height and x_max gives 0.
  return static_cast<double>(axes.x_max - abs_x) * height / axes.x_max;
}

}  // namespace

InputRecord read_input_record(const std::uint8_t* bytes, std::size_t record_bytes) {
  const bool wide = record_bytes == INPUT_RECORD_BYTES_64;
  // Only the time differs in width between the two layouts; type, code and value take the same 8
  // bytes after it. Any size other than 24 is read as the 16-byte layout.
  const std::uint8_t* fields = bytes + (wide ? 16 : 8);
  return {.seconds = wide ? u64_at(bytes) : u32_at(bytes),
          .microseconds = wide ? u64_at(bytes + 8) : u32_at(bytes + 4),
          .type = u16_at(fields),
          .code = u16_at(fields + 2),
          .value = static_cast<std::int32_t>(u32_at(fields + 4))};
}

std::vector<std::uint8_t> encode_input_records(std::span<const InputRecord> records,
                                               std::size_t record_bytes) {
  const bool wide = record_bytes == INPUT_RECORD_BYTES_64;
  std::vector<std::uint8_t> out;
  out.reserve(records.size() * record_bytes);
  for (const InputRecord& record : records) {
    put_u32(out, static_cast<std::uint32_t>(record.seconds));
    // Low half first, then high half, is a little-endian u64. The 16-byte form drops the high
    // half, so times beyond 32 bits do not survive it.
    if (wide) put_u32(out, static_cast<std::uint32_t>(record.seconds >> 32));
    put_u32(out, static_cast<std::uint32_t>(record.microseconds));
    if (wide) put_u32(out, static_cast<std::uint32_t>(record.microseconds >> 32));
    put_u16(out, record.type);
    put_u16(out, record.code);
    put_u32(out, static_cast<std::uint32_t>(record.value));
  }
  return out;
}

void RecordCutter::feed(std::span<const std::uint8_t> bytes, std::vector<InputRecord>& out) {
  // A record begun in an earlier read is completed first, or all that follow would be cut at the
  // wrong place. With 16-byte records, reads of 10 and then 30 bytes use 6 to finish the first,
  // give one more whole record and leave 8 pending.
  if (pending_ > 0) {
    const std::size_t taken = std::min(record_bytes_ - pending_, bytes.size());
    std::memcpy(partial_ + pending_, bytes.data(), taken);
    pending_ += taken;
    bytes = bytes.subspan(taken);
    // The read was too short to finish the record; all of it is now in partial_.
    if (pending_ < record_bytes_) return;
    out.push_back(read_input_record(partial_, record_bytes_));
    pending_ = 0;
  }
  while (bytes.size() >= record_bytes_) {
    out.push_back(read_input_record(bytes.data(), record_bytes_));
    bytes = bytes.subspan(record_bytes_);
  }
  // The loop leaves less than one record, so the rest fits in partial_. This also sets pending_
  // back to 0 when nothing is left over.
  std::memcpy(partial_, bytes.data(), bytes.size());
  pending_ = bytes.size();
}

void PenDecoder::problem(std::string text) {
  if (!problem_) problem_ = std::move(text);
}

std::optional<std::string> PenDecoder::take_problem() {
  // problem_ stays set after it is handed out, so later problems cannot take its place and the
  // user gets one note per decoder.
  if (problem_taken_ || !problem_) return std::nullopt;
  problem_taken_ = true;
  return problem_;
}

std::int32_t PenDecoder::clamped(const char* axis, std::int32_t value, std::int32_t top) {
  // Both ends belong to the range. With a top of 20966, a value of 21000 becomes 20966 and is
  // noted as a problem.
  if (value >= 0 && value <= top) return value;
  problem(std::string(axis) + " " + std::to_string(value) + " is outside 0 to " +
          std::to_string(top) + "; clamped");
  return std::clamp(value, 0, top);
}

void PenDecoder::feed(std::span<const std::uint8_t> bytes, Clock::time_point arrived,
                      std::vector<PenReport>& out) {
  records_.clear();
  cutter_.feed(bytes, records_);
  // Every report from one read gets the same arrival time; the records' own timestamps are not
  // used.
  for (const InputRecord& record : records_) apply(record, arrived, out);
}

void PenDecoder::finish() {
  // Call this before the last take_problem, or a cut-off record goes unmentioned.
  if (cutter_.pending() > 0) {
    problem("a record cut short after " + std::to_string(cutter_.pending()) + " of its " +
            std::to_string(cutter_.record_bytes()) + " bytes");
  }
}

void PenDecoder::apply(const InputRecord& record, Clock::time_point arrived,
                       std::vector<PenReport>& out) {
  const auto unknown = [&] {
    problem("unknown event type " + hex(record.type) + " code " + hex(record.code) + "; skipped");
  };
  // The kernel sends only the values that changed, so positions, pressure and keys persist in the
  // members from one report to the next, and a record that sets one emits nothing by itself.
  switch (record.type) {
    case EV_SYN:
      if (record.code == SYN_REPORT) {
        // BTN_TOUCH alone does not count as touching: a pen or rubber must be in range as well.
        out.push_back({.x = upright_x(x_, y_, axes_),
                       .y = upright_y(x_, y_, axes_),
                       .pressure = static_cast<double>(pressure_) / axes_.pressure_max,
                       .in_range = pen_ || rubber_,
                       .touching = touch_ && (pen_ || rubber_),
                       .eraser = rubber_,
                       .arrived = arrived});
      } else if (record.code != SYN_CONFIG && record.code != SYN_MT_REPORT &&
                 record.code != SYN_DROPPED) {
        unknown();
      }
      return;
    case EV_KEY:
      switch (record.code) {
        case BTN_TOOL_PEN:
          pen_ = record.value != 0;
          return;
        case BTN_TOOL_RUBBER:
          rubber_ = record.value != 0;
          return;
        case BTN_TOUCH:
          touch_ = record.value != 0;
          return;
        // The side buttons are listed so that pressing one is not noted as an unknown event; they
        // change nothing in the report.
        case BTN_STYLUS:
        case BTN_STYLUS2:
          return;
        default:
          unknown();
          return;
      }
    case EV_ABS:
      switch (record.code) {
        case ABS_X:
          x_ = clamped("ABS_X", record.value, axes_.x_max);
          return;
        case ABS_Y:
          y_ = clamped("ABS_Y", record.value, axes_.y_max);
          return;
        case ABS_PRESSURE:
          pressure_ = clamped("ABS_PRESSURE", record.value, axes_.pressure_max);
          return;
        // The distance is checked for the sake of the note only; no report carries it.
        case ABS_DISTANCE:
          (void)clamped("ABS_DISTANCE", record.value, axes_.distance_max);
          return;
        case ABS_TILT_X:
        case ABS_TILT_Y:
          return;
        default:
          unknown();
          return;
      }
    case EV_MSC:
      // Scan codes and timestamps some digitizers add: nothing the pointer needs.
      return;
    default:
      unknown();
      return;
  }
}

PenReport pen_report_at(std::int32_t abs_x, std::int32_t abs_y, const PenAxes& axes) {
  // Clamps silently, unlike the decoder, which notes a problem. The result is a pen in range whose
  // pressure and touch keep their defaults.
  abs_x = std::clamp(abs_x, 0, axes.x_max);
  abs_y = std::clamp(abs_y, 0, axes.y_max);
  return {.x = upright_x(abs_x, abs_y, axes), .y = upright_y(abs_x, abs_y, axes), .in_range = true};
}

// The shell closes its own descriptor 3 once the watcher has its copy. If cat ends by itself, the
// script passes on cat's exit status; ended by a trapped signal, it exits with 0.
std::string input_stream_script() {
  // The watcher reads standard input (a copy of it: an asynchronous list's own is /dev/null)
  // until the viewer's side closes it, then ends cat; cat blocked reading a still pen would
  // otherwise never see that nobody reads it any more. Whatever ends first takes the other. A
  // signal that comes before both are known (cat may already be reading when the shell has not
  // yet noted its id) is only noted, and acted on once they are: otherwise it would end the
  // shell alone and leave cat reading the pen.
  return R"sh(exec 3<&0
c= w= g=
trap 'g=1' HUP TERM INT PIPE
cat "$1" & c=$!
{ while read -r _; do :; done <&3; kill "$c" 2>/dev/null; } & w=$!
exec 3<&-
trap 'kill "$c" "$w" 2>/dev/null; exit 0' HUP TERM INT PIPE
[ -n "$g" ] && { kill "$c" "$w" 2>/dev/null; exit 0; }
wait "$c"; s=$?
kill "$w" 2>/dev/null
exit "$s"
)sh";
}

}  // namespace pixrelay::view
