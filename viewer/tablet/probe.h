// What the viewer asks the tablet before streaming, in one command: its model, its firmware,
// the pixrelay installed there, and where xochitl keeps the screen.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixrelay::view {

/// Where pixrelay lives on the tablet (under the tablet root the tests give).
inline constexpr std::string_view TABLET_PIXRELAY = "/home/root/pixrelay";

/// A POSIX sh script (BusyBox's ash runs it on the tablet) that prints what `parse_probe`
/// reads. `root` is put before every tablet file it reads ("" on a real tablet); /bin/pidof
/// and /proc are always the real ones.
[[nodiscard]] std::string probe_script(std::string_view root);

struct ProbeReport {
  std::string machine;    // /sys/devices/soc0/machine, e.g. "reMarkable 2.0"
  std::string processor;  // what `uname -m` answered, e.g. "armv7l"; empty when nothing
  std::string firmware;   // REMARKABLE_RELEASE_VERSION of /usr/share/remarkable/update.conf if
                          // that file exists, else IMG_VERSION of /etc/os-release; no quotes
  bool pixrelay_present = false;
  int pixrelay_status = -1;            // exit status of `pixrelay -V`
  std::string pixrelay_version;        // its first line, e.g. "pixrelay 1.1.0"
  std::string xochitl;                 // what pidof printed: one id, several, or nothing
  std::optional<std::string> mapping;  // xochitl's maps line after the /dev/fb0 line
  bool maps_unreadable = false;        // the login may not read xochitl's /proc/PID/maps
  // As the files hold them, for a report: every line of /etc/os-release ("os-release: NAME=...")
  // and update.conf's REMARKABLE_RELEASE_VERSION lines ("update.conf: REMARKABLE_...=3.5.2").
  std::vector<std::string> firmware_lines;
  // xochitl's maps lines that end with /dev/fb0 or /dev/dri/card0, each with the line after it.
  std::vector<std::string> screen_maps;
  // The event devices of the model's pen and touch screen, found by their names in the list
  // (on the reMarkable 2 "Wacom I2C Digitizer" and "pt_mt"), e.g. "/dev/input/event1", under the
  // tablet root; none when the list names no such device or the model is not known.
  std::optional<std::string> pen_device;
  std::optional<std::string> touch_device;
};

/// Reads the output of `probe_script`; keys it does not know are ignored.
[[nodiscard]] ProbeReport parse_probe(std::string_view output);

/// The length in bytes of the mapping a maps line describes ("a0001000-a0d00000 rw-p ...").
[[nodiscard]] std::optional<std::size_t> mapping_length(std::string_view line);

}  // namespace pixrelay::view
