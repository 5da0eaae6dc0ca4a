// pixrelay-companion: the small program that runs on the tablet beside pixrelay while the viewer
// streams, through one ssh session. It reads the pen, the touch screen and the keys and passes
// their reports on, stops and continues pixrelay on the viewer's word under a lease that runs
// out by itself, watches a sample of the resting picture's rows, and reports the link's queue.
// The report lines and the viewer's words are in src/error/agreements.h.
//
// This header holds the pure parts, which the tests call; companion.cc the loop around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pixrelay::companion {

/// The kernel writes each input record as its reader's `struct input_event`, little-endian:
/// on the 32-bit tablets 16 bytes (u32 seconds, u32 microseconds, u16 type, u16 code, s32
/// value), on the 64-bit ones 24 (the times are u64). Read field by field whatever this build
/// is, since the tests play the tablets' records on other machines.
inline constexpr std::size_t RECORD_BYTES = 16, RECORD_BYTES_64 = 24;

struct Record {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

inline constexpr std::uint16_t EV_SYN = 0, SYN_REPORT = 0, SYN_DROPPED = 3;

/// The input devices the companion reads, by their names in /proc/bus/input/devices.
enum class Device { pen, touch, keys };
inline constexpr Device DEVICES[] = {Device::pen, Device::touch, Device::keys};
/// "pen", "touch", "keys": the device's word in the reports.
[[nodiscard]] std::string_view device_word(Device device);

/// Each device's node ("/dev/input/event1") from the text of /proc/bus/input/devices: a block's
/// "N:" line names the device, its "H:" line lists its handlers, eventN among them. The pen and
/// the touch screen by the names given (the reMarkable 2's by default), the keys by
/// "gpio-keys" (reMarkable 1) or "30370000.snvs:snvs-powerkey" (reMarkable 2's power button).
/// Unlisted: nothing.
struct DeviceNames {
  std::string pen = "Wacom I2C Digitizer";
  std::string touch = "pt_mt";
};
struct DeviceNodes {
  std::optional<std::string> pen, touch, keys;
  [[nodiscard]] const std::optional<std::string>& of(Device device) const;
};
[[nodiscard]] DeviceNodes find_devices(std::string_view list, const DeviceNames& names = {});

/// Cuts a device's bytes into whole records, whatever the sizes of the reads, and drops what
/// evdev says to drop: after SYN_DROPPED (the kernel's buffer overran) every record up to and
/// including the next SYN_REPORT, since the state they describe is incomplete.
class RecordFilter {
 public:
  /// Records of `record_bytes` (RECORD_BYTES or RECORD_BYTES_64).
  explicit RecordFilter(std::size_t record_bytes = RECORD_BYTES) : record_bytes_(record_bytes) {}
  /// The records `bytes` completes, less the dropped ones, appended to `out`.
  void feed(std::span<const std::uint8_t> bytes, std::vector<Record>& out);
  /// Forgets a record begun and any dropping (the device was opened again).
  void reset() {
    pending_ = 0;
    dropping_ = false;
  }

 private:
  void take(const std::uint8_t* bytes, std::vector<Record>& out);
  std::size_t record_bytes_;
  std::uint8_t partial_[RECORD_BYTES_64] = {};
  std::size_t pending_ = 0;
  bool dropping_ = false;
};

/// The pen's report line for `records`: "p 1:320:1 3:0:10483 0:0:0\n".
[[nodiscard]] std::string pen_line(std::span<const Record> records);

/// The send queue (tx_queue, in bytes) of the established connection whose local port is
/// `local` (and remote port `remote`, when given) in the text of /proc/net/tcp or tcp6;
/// nothing when no such connection is listed.
[[nodiscard]] std::optional<std::uint64_t> send_queue(std::string_view table, unsigned local,
                                                      std::optional<unsigned> remote);

/// The ports of the ssh session the companion runs in, from SSH_CONNECTION ("client-address
/// client-port server-address server-port"): local is the server's, remote the client's.
struct Ports {
  unsigned local = 0;
  std::optional<unsigned> remote;
};
[[nodiscard]] std::optional<Ports> ssh_ports(std::string_view ssh_connection);

/// Where the resting picture lies and which of its rows are sampled: `rows` rows of
/// `row_bytes` bytes from byte `start` of `file` (xochitl's /proc/PID/mem, or a file), every
/// `every`th row read.
struct PictureSample {
  std::string file;
  std::uint64_t start = 0;
  std::size_t row_bytes = 0;
  std::size_t rows = 0;
  std::size_t every = 32;
  /// The bytes one look at the sample reads.
  [[nodiscard]] std::size_t bytes() const { return (rows + every - 1) / every * row_bytes; }
};
/// "FILE:START:ROW_BYTES:ROWS" (START decimal or 0x hex) as given to --picture; the FILE may
/// hold colons, the numbers may not. Every 32nd row is sampled.
[[nodiscard]] std::optional<PictureSample> parse_picture(std::string_view text);

/// What the lease says pixrelay should be, at each moment: stopped from a "rest" until
/// REST_LEASE_MS after the last one, going on at "wake", at the lease's end and at the end.
class Lease {
 public:
  using Ms = std::int64_t;  // a monotonic clock in milliseconds
  /// A "rest" at `now`.
  void rest(Ms now, Ms lease) {
    stopped_ = true;
    until_ = now + lease;
  }
  void wake() { stopped_ = false; }
  /// Whether pixrelay should be stopped at `now` (the lease ends it once it has run out).
  [[nodiscard]] bool stopped(Ms now) {
    if (stopped_ && now >= until_) stopped_ = false;
    return stopped_;
  }
  /// When the lease runs out (while stopped).
  [[nodiscard]] Ms until() const { return until_; }

 private:
  bool stopped_ = false;
  Ms until_ = 0;
};

/// `--relay -- PROGRAM ARGS`: runs PROGRAM (pixrelay) and passes its standard output on only
/// as far as the totals read from standard input allow; returns PROGRAM's status (128 + its
/// signal). `command` ends with a null pointer, as execv wants.
int relay(std::span<char* const> command);

}  // namespace pixrelay::companion
