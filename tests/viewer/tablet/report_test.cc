// --report against the stand-in tablet.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

struct ReportCase {
  const char* name;
  std::optional<std::string> firmware;  // IMG_VERSION; none: the line is missing
  Layout layout;                        // how the stand-in stores the screen
  std::size_t extra;                    // bytes of xochitl's mapping beyond the layout's window
  std::vector<std::string> args;
  std::string replay;  // the options layout.txt must name to replay pass.lz4
  std::string chosen;  // how layout.txt says the layout was chosen; WINDOW: the calibration's
  std::vector<std::string> files;  // in pixrelay-report/
  friend void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }
};

class Report : public TabletTest, public ::testing::WithParamInterface<ReportCase> {};

// A line of `text` that starts with `start`, without it; empty when there is none.
std::string line_after(const std::string& text, const std::string& start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) return line.substr(start.size());
  }
  return "";
}

// A PNG's pixels as 8-bit RGB, whatever its kind, by ImageMagick.
std::string png_rgb(const std::string& path) {
  return run({.argv = {"convert", path, "-depth", "8", "rgb:-"}}).out;
}

// The report from the stand-in, unpacked with tar and replayed: pass.lz4 with the layout
// layout.txt names shows the picture shown.png holds, which is the stand-in's screen. A 3.24
// tablet's screen is in colour (held as the tablet holds it), the others gray.
TEST_P(Report, UnpacksWithTarAndItsPassReplaysAsShown) {
  const ReportCase& c = GetParam();
  set_firmware(c.firmware);
  const bool colour = c.layout.format == PixelFormat::Bgra;
  if (colour) {
    const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
    const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
    stand_in_ =
        std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size() + c.extra);
  } else {
    hold(c.layout, {&fixtures::sample_screen()}, c.extra);
  }
  std::vector<std::string> args{"--install-from", pixrelay_build(), "--report",
                                dir_.file("report.tar.gz")};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome outcome = run(command(viewer(args)), 90s);
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  std::string names;
  for (const std::string& file : c.files) names += (names.empty() ? "" : ", ") + file;
  EXPECT_TRUE(contains(outcome.err, "pixrelay-view: wrote the report to " +
                                        dir_.file("report.tar.gz") + ": pixrelay-report/ with " +
                                        names +
                                        "\npixrelay-view: this archive holds a picture of your "
                                        "tablet's screen; look at it before you send it\n"))
      << outcome.err;
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("report.tar.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const Outcome listed = run({.argv = {"tar", "-tzvf", dir_.file("report.tar.gz")}});
  ASSERT_EQ(describe(listed.exit), "exit status 0") << listed.err;
  std::istringstream lines(listed.out);
  std::vector<std::string> modes, listed_names;
  for (std::string mode, owner, size, date, time, name;
       lines >> mode >> owner >> size >> date >> time >> name;) {
    modes.push_back(mode);
    listed_names.push_back(name);
  }
  std::vector<std::string> expected_names;
  for (const std::string& file : c.files) expected_names.push_back("pixrelay-report/" + file);
  EXPECT_EQ(listed_names, expected_names);
  EXPECT_EQ(modes, std::vector<std::string>(c.files.size(), "-rw-r--r--"));
  std::filesystem::create_directories(dir_.file("unpacked"));
  const Outcome unpacked =
      run({.argv = {"tar", "-xzf", dir_.file("report.tar.gz"), "-C", dir_.file("unpacked")}});
  ASSERT_EQ(describe(unpacked.exit), "exit status 0") << unpacked.err;
  const auto unpacked_file = [this](const std::string& name) {
    return dir_.file("unpacked/pixrelay-report/" + name);
  };

  // The tablet's answers, and none of the login's secrets.
  const std::string report = read_file(unpacked_file("report.txt"));
  EXPECT_TRUE(contains(report, "pixrelay-view " PIXRELAY_VERSION ", report made ")) << report;
  EXPECT_TRUE(contains(report, "  model: reMarkable 2.0\n")) << report;
  EXPECT_TRUE(contains(report, "  processor (uname -m): armv7l\n")) << report;
  EXPECT_TRUE(contains(report, "    os-release: VERSION_ID=20240101\n")) << report;
  EXPECT_TRUE(contains(report, " " + dir_.file("dev/fb0") + "\n")) << report;
  EXPECT_TRUE(contains(report, "the tablet answered: machine=reMarkable 2.0")) << report;
  EXPECT_FALSE(contains(report, read_file(sshd_.key()))) << "the login's key is in the report";
  EXPECT_FALSE(contains(report, "PRIVATE KEY"));

  // The stand-in maps whole pages; pixrelay reads from 8 bytes into the mapping.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t window = (8 + c.layout.pass_length + c.extra + page - 1) / page * page - 8;
  std::string chosen = c.chosen;
  if (const std::size_t at = chosen.find("WINDOW"); at != std::string::npos) {
    chosen.replace(at, 6, view::with_commas(window));
  }
  const std::string layout = read_file(unpacked_file("layout.txt"));
  EXPECT_EQ(line_after(layout, "How it was chosen: "), chosen) << layout;
  const std::string replay = line_after(layout, "shown.png again from pass.lz4: pixrelay-view ");
  EXPECT_EQ(replay, "--input pass.lz4 " + c.replay + " --snapshot again.png") << layout;

  // pass.lz4 and calibration.lz4 are whole LZ4 frames, as `lz4` reads them, of exactly the
  // bytes pixrelay read: the stand-in's pass, and for the calibration the rest of its mapping
  // (zeros) too.
  const auto decoded = [](const std::string& path) {
    const Outcome lz4 = run({.argv = {"lz4", "-d", "-c", path}});
    EXPECT_EQ(describe(lz4.exit), "exit status 0") << path << lz4.err;
    return lz4.out;
  };
  const std::string stored = read_file(dir_.file("pass0"));
  EXPECT_TRUE(decoded(unpacked_file("pass.lz4")) == stored)
      << "pass.lz4 is not the stand-in's pass";
  if (c.extra > 0) {
    EXPECT_TRUE(decoded(unpacked_file("calibration.lz4")) ==
                stored + std::string(window - stored.size(), '\0'))
        << "calibration.lz4 is not the stand-in's mapping";
  }

  std::vector<std::string> replay_args{VIEWER, "--input", unpacked_file("pass.lz4")};
  std::istringstream options(c.replay);
  for (std::string option; options >> option;) replay_args.push_back(option);
  replay_args.insert(replay_args.end(), {"--snapshot", dir_.file("again.png")});
  const Outcome replayed = run({.argv = replay_args});
  ASSERT_EQ(describe(replayed.exit), "exit status 0") << replayed.err;
  const auto kind = [](const std::string& path) {
    return run({.argv = {"identify", "-format", "%w %h %[channels]", path}}).out;
  };
  EXPECT_EQ(kind(dir_.file("again.png")), kind(unpacked_file("shown.png")));
  EXPECT_EQ(differing(png_rgb(dir_.file("again.png")), png_rgb(unpacked_file("shown.png"))), 0u)
      << "the replay differs from shown.png";
  if (colour) {
    EXPECT_EQ(kind(unpacked_file("shown.png")), "1404 1872 srgb");
    std::string rgb;
    for (std::size_t i = 0; i < view::SCREEN_PIXELS; ++i) {
      for (const int channel : {2, 1, 0}) {
        rgb += static_cast<char>(fixtures::colour_screen().pixels[i * 4 + channel]);
      }
    }
    EXPECT_EQ(differing(png_rgb(unpacked_file("shown.png")), rgb), 0u)
        << "shown.png is not the stand-in's screen";
    return;
  }
  Orientation turn;
  if (c.args.size() == 2 && c.args[0] == "--rotate") turn.rotate = std::stoi(c.args[1]);
  const Picture expected =
      fixtures::turned(fixtures::quantised(fixtures::sample_screen(), c.layout.format), turn);
  std::size_t width = 0, height = 0;
  const std::string shown = png_pixels(unpacked_file("shown.png"), width, height);
  EXPECT_EQ(width, expected.width);
  EXPECT_EQ(height, expected.height);
  EXPECT_EQ(differing(shown, as_bytes(expected)), 0u) << "shown.png is not the stand-in's screen";
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Report,
    ::testing::Values(
        ReportCase{
            "firmware_row",
            "3.24.0.149",
            known("bgra"),
            0,
            {},
            "--layout bgra",
            "the table's row for the tablet's firmware 3.24.0.149, and one pass looked right "
            "in it",
            {"report.txt", "layout.txt", "pass.lz4", "shown.png"}},
        // Calibrated: the pass it was found in comes too, and the pass under the other layout of
        // its length.
        ReportCase{"calibrated_and_turned",
                   std::nullopt,
                   known("rgb565"),
                   1 << 20,
                   {"--rotate", "90"},
                   "--layout rgb565 --rotate 90",
                   "found in one pass over xochitl's WINDOW bytes of screen memory "
                   "(calibration.lz4), because the tablet names no firmware",
                   {"report.txt", "layout.txt", "pass.lz4", "calibration.lz4", "shown.png",
                    "layout-rgb565-portrait.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 3.24 tablet's screen in colour (a yellow highlighter stroke, a red pen line), held as the
// tablet holds it (rows in order, top row first): the snapshot is an RGB PNG of exactly its
// colours, and with --gray an 8-bit gray one.

}  // namespace
}  // namespace pixrelay::testing
