// The tablets the viewer knows: how each is named, which build of pixrelay runs there, where
// its picture is, and its pen and touch screen. One row a model; everything that differs
// between models is read from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "layout.h"
#include "tablet/pen.h"

namespace pixrelay::view {

/// Where a model keeps the picture pixrelay streams.
enum class ScreenSource : std::uint8_t {
  xochitl_memory,  // after xochitl's /dev/fb0 mapping, read with -f :mem: (the reMarkable 2)
  framebuffer,     // /dev/fb0 itself, read as a file (the reMarkable 1)
  // After xochitl's /dev/dri/card0 mapping, where pixrelay's :mem: does not look (the Paper
  // tablets): the picture cannot be streamed yet.
  unreadable,
};

/// One build of pixrelay for the tablets, as `uname -m` on a tablet asks for it.
enum class TabletBuild : std::uint8_t {
  armhf,    // 32-bit ARM (armv7l, armv6l): the reMarkable 1 and 2
  aarch64,  // 64-bit ARM (aarch64): the Paper tablets
};
/// "armhf" or "aarch64": the build's folder beside the viewer's and its preset.
[[nodiscard]] std::string_view build_name(TabletBuild build);
/// "32-bit ARM" or "64-bit ARM".
[[nodiscard]] std::string_view build_kind(TabletBuild build);
/// The build that runs on a tablet whose `uname -m` says `machine`; none for any other machine.
[[nodiscard]] std::optional<TabletBuild> build_for_machine(std::string_view machine);
/// The build an ELF program in `head` (its first bytes, at least 20 for an answer) is: an ARM
/// program of either width; none for anything else (another processor, a script, too short).
[[nodiscard]] std::optional<TabletBuild> build_of_program(std::span<const std::uint8_t> head);

struct TabletModel {
  std::string_view name;  // as users know it, e.g. "reMarkable 2"
  // Every word in `machine_words` appears in /sys/devices/soc0/machine (any case) for a machine
  // of this model, e.g. "reMarkable 1.0"; the first row that matches names the model.
  std::span<const std::string_view> machine_words;
  ScreenSource source = ScreenSource::xochitl_memory;
  /// The picture where the source is the framebuffer; the firmware's row otherwise.
  std::optional<Layout> layout;
  std::string_view pen_name;    // in /proc/bus/input/devices
  std::string_view touch_name;  // in /proc/bus/input/devices
  PenAxes pen;                  // the pen's ranges and how they lie on the upright screen
  /// For a model whose picture cannot be read: where it is, for the one line that says so.
  std::string_view picture_place;
};

/// The model whose machine string `machine` is; none for a machine the viewer does not know.
[[nodiscard]] const TabletModel* model_of_machine(std::string_view machine);

}  // namespace pixrelay::view
