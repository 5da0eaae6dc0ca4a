// Each model as the tablet holds it: the reMarkable 1's framebuffer with its padded rows and its
// pen, the Paper tablets recognized with the 64-bit build installed, and the build that fits
// each processor chosen from beside the viewer.

#include "tablet/pen_fixture.h"
#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// The reMarkable 1's framebuffer as fbset describes it: 1408 x 3840 pixels of RGB565 (two
// screens of 1872 rows and some spare), of which the top left 1404 x 1872 are shown, upright as
// stored. The 4 pixels that pad each row and the rows below the screen are dark, so that a
// picture that is not cropped to the screen shows it.
std::string remarkable_1_framebuffer(const Picture& upright) {
  constexpr std::size_t ROW_PIXELS = 1408, ROWS = 3840;
  std::string bytes(ROW_PIXELS * 2 * ROWS, '\0');
  for (std::size_t y = 0; y < ROWS; ++y) {
    for (std::size_t x = 0; x < ROW_PIXELS; ++x) {
      const bool shown = x < view::SCREEN_WIDTH && y < view::SCREEN_HEIGHT;
      const unsigned gray = shown ? upright.pixels[y * view::SCREEN_WIDTH + x] : 0x20;
      const unsigned pixel = (gray >> 3) << 11 | (gray >> 2) << 5 | gray >> 3;
      bytes[(y * ROW_PIXELS + x) * 2] = static_cast<char>(pixel & 0xff);
      bytes[(y * ROW_PIXELS + x) * 2 + 1] = static_cast<char>(pixel >> 8);
    }
  }
  return bytes;
}

class Models : public PenAndRest {
 protected:
  void hold_remarkable_1_screen(const Picture& upright) {
    set_machine("reMarkable 1.0");
    std::filesystem::create_directories(root("dev"));
    dir_.write("tablet/dev/fb0", remarkable_1_framebuffer(upright));
  }
  // The device list of the model, its pen and touch screen FIFOs this test writes records into.
  void add_devices(const std::string& list, const std::string& pen, const std::string& touch) {
    std::filesystem::create_directories(root("proc/bus/input"));
    std::filesystem::create_directories(root("dev/input"));
    dir_.write("tablet/proc/bus/input/devices", list);
    for (const std::string& name : {pen, touch}) {
      const std::string path = root("dev/input/" + name);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      devices_.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      (name == pen ? pen_ : touch_) = devices_.back();
    }
  }
  // A copy of the viewer in a build tree of its own, with a stand-in for each tablet build
  // beside it (the host pixrelay behind a line that tells them apart): the one the viewer
  // installs by itself. `builds`: the folders that get one.
  std::string viewer_with_builds(const std::vector<std::string>& builds) {
    std::filesystem::create_directories(dir_.file("build/host"));
    std::filesystem::copy_file(VIEWER, dir_.file("build/host/pixrelay-view"));
    for (const std::string& build : builds) {
      std::filesystem::create_directories(dir_.file("build/" + build));
      const std::string path =
          dir_.write("build/" + build + "/pixrelay", "#!/bin/sh\n# the " + build + " build\nexec " +
                                                         pixrelay_build() + " \"$@\"\n");
      ::chmod(path.c_str(), 0755);
    }
    return dir_.file("build/host/pixrelay-view");
  }
};

TEST_F(Models, TheRemarkable1IsShownUprightFromItsPaddedFramebuffer) {
  // A firmware whose xochitl keeps a 2-byte picture lying on its side: the reMarkable 1's
  // framebuffer is upright whatever the firmware.
  set_firmware("3.20.0.92");
  hold_remarkable_1_screen(fixtures::sample_screen());
  const Outcome outcome = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565));
  EXPECT_TRUE(contains(outcome.err, "reMarkable 1.0, firmware 3.20.0.92: 2-byte pixels"))
      << outcome.err;
}

TEST_F(Models, TheRemarkable1sPenPutsThePointerWhereItIs) {
  hold_remarkable_1_screen(fixtures::sample_screen());
  add_devices(
      "I: Bus=0018 Vendor=056a Product=0000 Version=0036\n"
      "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event0 \n\n"
      "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\n"
      "N: Name=\"cyttsp5_mt\"\nH: Handlers=event1 \n\n"
      "I: Bus=0019 Vendor=0001 Product=0001 Version=0100\n"
      "N: Name=\"gpio-keys\"\nH: Handlers=kbd event2 \n\n",
      "event0", "event1");
  auto view = start_viewer({"--pointer-in-video"});
  FrameWatch video(*view);
  const std::string plain = screen(fixtures::sample_screen());
  ASSERT_TRUE(video.wait_for(plain, 30s)) << said();
  // ABS_X 10483, ABS_Y 3145: (280.8, 936) on the upright screen, as on the reMarkable 2.
  write_to(pen_, hover_at(10483, 3145));
  std::string marked;
  ASSERT_TRUE(video.wait_for(
      [&](const std::string& frame) {
        marked = frame;
        return !frame.empty() && frame != plain;
      },
      10s))
      << said();
  double sx = 0, sy = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] == plain[i]) continue;
    sx += static_cast<double>(i % view::SCREEN_WIDTH) + 0.5;
    sy += static_cast<double>(i / view::SCREEN_WIDTH) + 0.5;
    ++count;
  }
  ASSERT_GT(count, 100u);
  EXPECT_NEAR(sx / static_cast<double>(count), 280.8, 3);
  EXPECT_NEAR(sy / static_cast<double>(count), 936, 3);
  EXPECT_FALSE(contains(said(), "no pointer")) << said();
  stop(*view);
}

struct ModelCase {
  const char* name;
  std::string machine;
  std::string processor;
  std::vector<std::string> builds;  // beside the viewer
  std::string installed;            // the build installed; empty: none
  std::string last_line;            // the viewer's last line; empty: a snapshot saved
  friend void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }
};

class ModelBuilds : public Models, public ::testing::WithParamInterface<ModelCase> {};

// The viewer installs by itself the build beside it that fits the tablet's processor, never
// the other; a Paper tablet then gets one line, and nothing stays running there.
TEST_P(ModelBuilds, TheBuildThatFitsIsInstalledAndThePaperTabletsSayWhyNoPicture) {
  const ModelCase& c = GetParam();
  set_firmware("3.20.0.92");
  set_machine(c.machine);
  sshd_.set_processor(c.processor);
  if (c.machine == "reMarkable 1.0") hold_remarkable_1_screen(fixtures::sample_screen());
  std::vector<std::string> argv = viewer({});
  argv[0] = viewer_with_builds(c.builds);
  argv.insert(argv.end(), {"--snapshot", dir_.file("out.png")});
  const Outcome outcome = run(command(argv), 90s);
  if (c.last_line.empty()) {
    ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err;
    expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565));
  } else {
    EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
    const std::size_t last = outcome.err.rfind("pixrelay-view: ");
    ASSERT_NE(last, std::string::npos) << outcome.err;
    std::string line = c.last_line;
    if (const std::size_t at = line.find("@BUILD@"); at != std::string::npos) {
      line.replace(at, 7, dir_.file("build/aarch64/pixrelay"));
    }
    EXPECT_EQ(outcome.err.substr(last), "pixrelay-view: " + line + "\n") << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.png")));
  }
  if (c.installed.empty()) {
    EXPECT_FALSE(std::filesystem::exists(installed())) << outcome.err;
  } else {
    EXPECT_EQ(read_file(installed()), read_file(dir_.file("build/" + c.installed + "/pixrelay")));
    EXPECT_TRUE(contains(outcome.err, "installed pixrelay " PIXRELAY_VERSION " from " +
                                          dir_.file("build/" + c.installed + "/pixrelay")))
        << outcome.err;
  }
}

const std::string PAPER_PRO_LINE =
    "the reMarkable Paper Pro (\"reMarkable Ferrari\") is recognized, but pixrelay cannot read "
    "its picture yet: it is in xochitl's memory after /dev/dri/card0, and pixrelay reads after "
    "/dev/fb0";

INSTANTIATE_TEST_SUITE_P(
    Tablet, ModelBuilds,
    ::testing::Values(
        ModelCase{"remarkable_1", "reMarkable 1.0", "armv7l", {"armhf", "aarch64"}, "armhf", ""},
        ModelCase{"paper_pro",
                  "reMarkable Ferrari",
                  "aarch64",
                  {"armhf", "aarch64"},
                  "aarch64",
                  PAPER_PRO_LINE},
        ModelCase{"paper_pro_move",
                  "reMarkable Chiappa",
                  "aarch64",
                  {"armhf", "aarch64"},
                  "aarch64",
                  "the reMarkable Paper Pro Move (\"reMarkable Chiappa\") is recognized, but "
                  "pixrelay cannot read its picture yet: it is in xochitl's memory after "
                  "/dev/dri/card0, and pixrelay reads after /dev/fb0"},
        ModelCase{"paper_pro_with_the_32_bit_build_only",
                  "reMarkable Ferrari",
                  "aarch64",
                  {"armhf"},
                  "",
                  "no tablet build of pixrelay to install (@BUILD@: No such file or "
                  "directory) and the tablet needs one (it had "
                  "none): build it with scripts/setup.sh --aarch64, or name one with "
                  "--install-from FILE"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
