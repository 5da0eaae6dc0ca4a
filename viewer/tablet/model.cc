#include "tablet/model.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace pixrelay::view {
namespace {

constexpr std::string_view REMARKABLE_1[] = {"reMarkable 1"};
constexpr std::string_view REMARKABLE_2[] = {"reMarkable 2"};
constexpr std::string_view PAPER_PRO[] = {"reMarkable", "Ferrari"};
// The Move's machine string is not published; its code name is Chiappa, and its name may stand
// there instead.
constexpr std::string_view PAPER_PRO_MOVE_CODE[] = {"reMarkable", "Chiappa"};
constexpr std::string_view PAPER_PRO_MOVE_NAME[] = {"reMarkable", "Move"};
constexpr std::string_view PAPER_PRO_NAME[] = {"reMarkable", "Paper Pro"};

// fbset on the reMarkable 1: 1404 x 1872 shown, 1408 x 3840 virtual, 16 bits a pixel. One pass
// is the whole padded screen; its rows are upright as stored.
constexpr std::size_t RM1_ROW_PIXELS = 1408;
const Layout RM1_LAYOUT = {.name = "",
                           .pass_length = RM1_ROW_PIXELS * 2 * SCREEN_HEIGHT,
                           .offset = 0,
                           .width = SCREEN_WIDTH,
                           .height = SCREEN_HEIGHT,
                           .format = PixelFormat::Rgb565,
                           .upright = {},
                           .padded_row = RM1_ROW_PIXELS * 2};

constexpr std::string_view DRI_PLACE = "in xochitl's memory after /dev/dri/card0";

// The Paper tablets' digitizers lie as the screen stands: ABS_X across, ABS_Y down.
constexpr PenAxes PAPER_PRO_PEN = {.x_max = 11180,
                                   .y_max = 15340,
                                   .pressure_max = 4096,
                                   .distance_max = 65535,
                                   .portrait = true,
                                   .screen_width = 1620,
                                   .screen_height = 2160};
// Only the Move's X and Y ranges are published; its pressure and distance are taken as the Pro's.
constexpr PenAxes PAPER_PRO_MOVE_PEN = {.x_max = 6760,
                                        .y_max = 11960,
                                        .pressure_max = 4096,
                                        .distance_max = 65535,
                                        .portrait = true,
                                        .screen_width = 954,
                                        .screen_height = 1696};

const std::array<TabletModel, 6> MODELS = {{
    // The Paper tablets first, whose strings may hold a version number too; the Move before the
    // Pro, since a Move's string may name the Pro.
    {.name = "reMarkable Paper Pro Move",
     .machine_words = PAPER_PRO_MOVE_CODE,
     .source = ScreenSource::unreadable,
     .pen_name = "Elan marker input",
     .touch_name = "Elan touch input",
     .pen = PAPER_PRO_MOVE_PEN,
     .picture_place = DRI_PLACE},
    {.name = "reMarkable Paper Pro Move",
     .machine_words = PAPER_PRO_MOVE_NAME,
     .source = ScreenSource::unreadable,
     .pen_name = "Elan marker input",
     .touch_name = "Elan touch input",
     .pen = PAPER_PRO_MOVE_PEN,
     .picture_place = DRI_PLACE},
    {.name = "reMarkable Paper Pro",
     .machine_words = PAPER_PRO,
     .source = ScreenSource::unreadable,
     .pen_name = "Elan marker input",
     .touch_name = "Elan touch input",
     .pen = PAPER_PRO_PEN,
     .picture_place = DRI_PLACE},
    {.name = "reMarkable Paper Pro",
     .machine_words = PAPER_PRO_NAME,
     .source = ScreenSource::unreadable,
     .pen_name = "Elan marker input",
     .touch_name = "Elan touch input",
     .pen = PAPER_PRO_PEN,
     .picture_place = DRI_PLACE},
    {.name = "reMarkable 1",
     .machine_words = REMARKABLE_1,
     .source = ScreenSource::framebuffer,
     .layout = RM1_LAYOUT,
     .pen_name = "Wacom I2C Digitizer",
     .touch_name = "cyttsp5_mt",
     .pen = {}},
    {.name = "reMarkable 2",
     .machine_words = REMARKABLE_2,
     .source = ScreenSource::xochitl_memory,
     .pen_name = "Wacom I2C Digitizer",
     .touch_name = "pt_mt",
     .pen = {}},
}};

bool contains_word(std::string_view text, std::string_view word) {
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(text.begin(), text.end(), word.begin(), word.end(), same) != text.end();
}

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::string_view build_name(TabletBuild build) {
  return build == TabletBuild::aarch64 ? "aarch64" : "armhf";
}

std::string_view build_kind(TabletBuild build) {
  return build == TabletBuild::aarch64 ? "64-bit ARM" : "32-bit ARM";
}

std::optional<TabletBuild> build_for_machine(std::string_view machine) {
  if (machine == "armv7l" || machine == "armv6l") return TabletBuild::armhf;
  if (machine == "aarch64") return TabletBuild::aarch64;
  return std::nullopt;
}

std::optional<TabletBuild> build_of_program(std::span<const std::uint8_t> head) {
  // e_ident (16 bytes: the magic, the class at 4, the byte order at 5), e_type, e_machine.
  constexpr std::uint8_t ELF_CLASS_32 = 1, ELF_CLASS_64 = 2, LITTLE_ENDIAN_DATA = 1;
  constexpr std::uint16_t MACHINE_ARM = 40, MACHINE_AARCH64 = 183;
  if (head.size() < 20 || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' ||
      head[5] != LITTLE_ENDIAN_DATA) {
    return std::nullopt;
  }
  const std::uint16_t machine = u16_at(head, 18);
  if (head[4] == ELF_CLASS_32 && machine == MACHINE_ARM) return TabletBuild::armhf;
  if (head[4] == ELF_CLASS_64 && machine == MACHINE_AARCH64) return TabletBuild::aarch64;
  return std::nullopt;
}

const TabletModel* model_of_machine(std::string_view machine) {
  for (const TabletModel& model : MODELS) {
    if (std::all_of(model.machine_words.begin(), model.machine_words.end(),
                    [&](std::string_view word) { return contains_word(machine, word); })) {
      return &model;
    }
  }
  return nullptr;
}

}  // namespace pixrelay::view
