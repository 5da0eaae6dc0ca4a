// The models the viewer knows by their machine strings, and the build each tablet's processor
// and each program file is for.
#include "tablet/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pixrelay::view {
namespace {

// Only the name and the source of the model found are compared. The rows show the lookup taking
// "Ferrari" and "ferrari 1.0" alike after "reMarkable", while "Ferrari" alone finds nothing.
TEST(TabletModels, AreKnownByTheirMachineStrings) {
  const struct {
    const char* machine;
    const char* model;  // none: not known
    // Rows that leave this out get xochitl_memory. That is a real expectation for "reMarkable
    // 2.0"; in the rows without a model it is never compared.
    ScreenSource source = ScreenSource::xochitl_memory;
  } cases[] = {
      {"reMarkable 1.0", "reMarkable 1", ScreenSource::framebuffer},
      {"reMarkable 2.0", "reMarkable 2"},
      {"reMarkable Ferrari", "reMarkable Paper Pro", ScreenSource::unreadable},
      {"reMarkable ferrari 1.0", "reMarkable Paper Pro", ScreenSource::unreadable},
      {"reMarkable Paper Pro", "reMarkable Paper Pro", ScreenSource::unreadable},
      // The Move's string is not published: its code name or its name, either way.
      {"reMarkable Chiappa", "reMarkable Paper Pro Move", ScreenSource::unreadable},
      {"reMarkable Paper Pro Move", "reMarkable Paper Pro Move", ScreenSource::unreadable},
      {"reMarkable 9.0", nullptr},
      {"Raspberry Pi 4 Model B Rev 1.4", nullptr},
      {"Ferrari", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    const TabletModel* model = model_of_machine(c.machine);
    // A row without a model ends here, before the pointer is dereferenced.
    if (c.model == nullptr) {
      EXPECT_EQ(model, nullptr);
      continue;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name, c.model);
    EXPECT_EQ(model->source, c.source);
  }
}

TEST(TabletModels, TheRemarkable1IsReadWholeAndCroppedToItsScreen) {
  const TabletModel* model = model_of_machine("reMarkable 1.0");
  ASSERT_NE(model, nullptr);
  // Fatal, because the optional is dereferenced on the next line.
  ASSERT_TRUE(model->layout.has_value());
  const Layout& layout = *model->layout;
  // fbset: 1404 x 1872 shown, rows of 1408 pixels of 2 bytes.
  EXPECT_EQ(layout.pass_length, 1408u * 2 * 1872);
  // 1408 pixels of 2 bytes; the 1404 shown take 2,808, so each row ends in 8 bytes of padding.
  EXPECT_EQ(layout.row_bytes(), 2816u);
  EXPECT_EQ(layout.width, 1404u);
  EXPECT_EQ(layout.height, 1872u);
  EXPECT_EQ(layout.format, PixelFormat::Rgb565);
  EXPECT_EQ(layout.upright, Orientation{});
  // The width here is the stored row, 2816 / 2 = 1408, not the 1404 shown: 1872 x 1408 x 2 =
  // 5,271,552 bytes, the whole pass.
  EXPECT_EQ(pixrelay_geometry(layout), "-h 1872 -w 1408 -b 2");
  EXPECT_TRUE(check_layout(layout).has_value());
}

// A processor without a build gives nullopt rather than a nearest match: armv8l is refused though
// armv7l and armv6l are armhf.
TEST(TabletBuilds, FollowTheProcessorUnameNames) {
  const std::vector<std::pair<std::string, std::optional<TabletBuild>>> cases{
      {"armv7l", TabletBuild::armhf},    {"armv6l", TabletBuild::armhf},
      {"aarch64", TabletBuild::aarch64}, {"x86_64", std::nullopt},
      {"armv8l", std::nullopt},          {"", std::nullopt}};
  for (const auto& [machine, build] : cases) {
    EXPECT_EQ(build_for_machine(machine), build) << machine;
  }
}

// The first 20 bytes of an ELF file: the magic, class, byte order, version, then e_type and
// e_machine (little-endian).
std::vector<std::uint8_t> elf_head(std::uint8_t elf_class, std::uint8_t order,
                                   std::uint16_t machine) {
  std::vector<std::uint8_t> head{0x7f, 'E', 'L', 'F', elf_class, order, 1};
  // Zeros fill the identification up to 16 bytes, which puts e_type at offset 16 and e_machine at
  // 18.
  head.resize(16, 0);
  // The machine is stored low byte first whatever `order` says, so 40 becomes 28 00 in hex and the
  // big_endian case differs from arm_32 in its order byte alone.
  head.insert(head.end(),
              {2, 0, static_cast<std::uint8_t>(machine), static_cast<std::uint8_t>(machine >> 8)});
  return head;
}

std::vector<std::uint8_t> cut_to(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Class, byte order and machine must all agree: 40 counts only in a 32-bit file. The cut head has
// 19 bytes, one short of the end of e_machine; the script has the full 20, so its content is what
// rules it out.
TEST(TabletBuilds, OfAProgramFileAreReadFromItsElfHeader) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> head;
    std::optional<TabletBuild> build;
  } cases[] = {
      {"arm_32", elf_head(1, 1, 40), TabletBuild::armhf},
      {"arm_64", elf_head(2, 1, 183), TabletBuild::aarch64},
      {"x86_64", elf_head(2, 1, 62), std::nullopt},
      {"arm_machine_in_a_64_bit_file", elf_head(2, 1, 40), std::nullopt},
      {"big_endian", elf_head(1, 2, 40), std::nullopt},
      {"cut_short", cut_to(elf_head(1, 1, 40), 19), std::nullopt},
      {"script", std::vector<std::uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/',  's', 'h', '\n',
                                           'e', 'x', 'i', 't', ' ', '0', '\n', 0,   0,   0},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_of_program(c.head), c.build) << c.name;
  }
}

}  // namespace
}  // namespace pixrelay::view
