// What pixrelay and its viewer (pixrelay-view, which installs and runs pixrelay on the tablet
// and reads what it writes) must agree on. Both programs take these from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pixrelay::agreed {

inline constexpr std::string_view PROGRAM_NAME = "pixrelay";
inline constexpr std::string_view PROGRAM_VERSION = "1.1.0";

/// The line `pixrelay --version` prints (without its newline), e.g. "pixrelay 1.1.0": the
/// viewer compares it with the one it would install.
inline std::string version_line() {
  return std::string(PROGRAM_NAME) + " " + std::string(PROGRAM_VERSION);
}

/// With `--file :mem:` the framebuffer starts this many bytes into the mapping that follows
/// xochitl's /dev/fb0 mapping: a window longer than that mapping less these bytes cannot be read.
inline constexpr std::uint32_t MEM_FRAMEBUFFER_OFFSET = 8;

/// The start of pixrelay's notes on standard error that are not errors (the TCP sink's
/// "listening" and "connection received" lines): the viewer sets them apart from a report.
inline constexpr std::string_view NOTE_PREFIX = "[rM] ";

/// The companion that runs on the tablet beside pixrelay while the viewer streams (the pen, the
/// touch screen and the keys, resting, the link's queue), installed beside it.
inline constexpr std::string_view COMPANION_NAME = "pixrelay-companion";

/// What a command the viewer starts on the tablet writes first on standard error: its process
/// id (the companion's relay writes pixrelay's, the program it runs and passes the stream of).
inline constexpr std::string_view REMOTE_PID_NOTE = "pixrelay-view pid ";

/// The line `pixrelay-companion --version` prints, compared by the viewer like pixrelay's.
inline std::string companion_version_line() {
  return std::string(COMPANION_NAME) + " " + std::string(PROGRAM_VERSION);
}

/// The companion's reports, one line each on its standard output, the first letter the kind:
/// "p T:C:V ..." input records of the pen (type, code, value, decimal, SYN_REPORT included),
/// "t" the touch screen and "k" a key reported something, "q UPTIME QUEUED" the tablet's clock
/// (/proc/uptime's first field) and the bytes its kernel holds to send on the stream's
/// connection (hex), "s" pixrelay stopped, "g" pixrelay goes on, "c" the resting picture
/// changed, "o DEVICE PATH" a device opened, "n DEVICE WHY" a device that cannot be read
/// ("n pen absent": none of that name is listed).
/// The viewer's words on its standard input: "rest" (stop pixrelay, or renew the lease), "wake"
/// (let it go on) and "pace" (from now on hold pixrelay while the link's queue is long).
namespace companion_report {
inline constexpr char PEN = 'p', TOUCH = 't', KEY = 'k', QUEUE = 'q', STOPPED = 's', GOING = 'g',
                      CHANGED = 'c', OPENED = 'o', CANNOT = 'n';
}
/// How long pixrelay stays stopped after the viewer's last "rest".
inline constexpr int REST_LEASE_MS = 3000;

}  // namespace pixrelay::agreed
