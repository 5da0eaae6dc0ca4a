// The tablet in each firmware's layout, and calibration.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

struct FirmwareCase {
  const char* name;
  std::optional<std::string> firmware;  // IMG_VERSION; none: the line is missing
  Layout layout;                        // how the stand-in stores the screen
  std::size_t extra;                    // bytes of xochitl's mapping beyond the layout's window
  bool tcp;
  std::string said;    // a line the viewer prints about the tablet
  std::string pinned;  // calibration only: the option it prints
  // REMARKABLE_RELEASE_VERSION in usr/share/remarkable/update.conf; none: no such file
  std::optional<std::string> update_conf = std::nullopt;
  friend void PrintTo(const FirmwareCase& c, std::ostream* out) { *out << c.name; }
};

class FirmwareRows : public TabletTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareRows, SnapshotHoldsTheStandInsScreen) {
  const FirmwareCase& c = GetParam();
  set_firmware(c.firmware);
  if (c.update_conf) {
    std::filesystem::create_directories(root("usr/share/remarkable"));
    dir_.write("tablet/usr/share/remarkable/update.conf",
               "[General]\nREMARKABLE_RELEASE_VERSION=" + *c.update_conf +
                   "\nSERVER=https://updates.example\n");
  }
  hold(c.layout, {&fixtures::sample_screen()}, c.extra);
  std::vector<std::string> args{"--install-from", pixrelay_build()};
  if (c.tcp) args.insert(args.end(), {"--tcp", std::to_string(free_port())});

  const Outcome outcome = snapshot(args);
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), c.layout.format));
  EXPECT_TRUE(contains(outcome.err, c.said)) << outcome.err;
  if (!c.pinned.empty()) {
    EXPECT_TRUE(contains(outcome.err, "pin it with " + c.pinned + "\n")) << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, FirmwareRows,
    ::testing::Values(
        FirmwareCase{"before_3_6", "2.15.1.1189", known("gray8"), 0, false,
                     "reMarkable 2.0, firmware 2.15.1.1189: 1-byte pixels, picture at the start "
                     "of the window\n"},
        // Older firmware names its version only in update.conf, which wins where both exist.
        FirmwareCase{"before_3_11_update_conf", std::nullopt, known("gray8"), 0, false,
                     "reMarkable 2.0, firmware 3.5.2.1807: 1-byte pixels", "", "3.5.2.1807"},
        FirmwareCase{"update_conf_first", "3.20.0.92", known("gray8"), 0, false,
                     "firmware 2.15.1.1189: 1-byte pixels", "", "2.15.1.1189"},
        FirmwareCase{"from_3_6", "3.20.0.92", known("rgb565"), 0, false,
                     "firmware 3.20.0.92: 2-byte pixels, picture at the start of the window\n"},
        FirmwareCase{"from_3_24", "3.24.0.149", known("bgra"), 0, false,
                     "reMarkable 2.0, firmware 3.24.0.149: 4-byte pixels, picture 2,629,632 "
                     "bytes into the window\n"},
        FirmwareCase{"from_3_24_over_tcp", "3.24.0.149", known("bgra"), 0, true,
                     "firmware 3.24.0.149: 4-byte pixels"},
        FirmwareCase{"unknown_firmware", std::nullopt, known("rgb565"), 1 << 20, false,
                     "firmware unknown", "--layout rgb565"},
        FirmwareCase{"moved_picture", "3.27.0.1", moved_bgra(), 4096, false,
                     "the picture does not look right",
                     "--window 13513152 --picture 3000000:1404:1872:4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
