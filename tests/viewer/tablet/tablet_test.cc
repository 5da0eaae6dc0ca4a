// The stand-in tablet's colour screen, saved in colour and in gray; the tablet builds of pixrelay
// as the tablet's.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// A tablet build of pixrelay and its companion (`build` and `build`-companion), copied into `dir`
// and each run by `emulator` through a two-line wrapper of its own, the companion's beside
// pixrelay's as the install looks for it. Returns pixrelay's wrapper.
std::string under_emulator(TempDir& dir, const std::string& emulator, const std::string& build) {
  const auto wrap = [&](const std::string& program, const std::string& name) {
    const std::string copy = dir.file(name + "-build");
    std::filesystem::copy_file(program, copy);
    const std::string wrapper =
        dir.write(name, "#!/bin/sh\nexec " + emulator + " " + copy + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
  };
  wrap(build + "-companion", "pixrelay-companion");
  return wrap(build, "pixrelay-under-qemu");
}

TEST_F(TabletTest, AColourScreenIsSavedInColourAndInGrayWithGray) {
  set_firmware("3.24.0.149");
  const auto pass = fixtures::tablet_bgra_pass(fixtures::colour_screen());
  const std::string file = dir_.write("pass0", std::string(pass.begin(), pass.end()));
  stand_in_ = std::make_unique<StandIn>(dir_, std::vector<std::string>{file}, 8 + pass.size());
  const Outcome colour = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(colour.exit), "exit status 0") << colour.err << sshd_.log();
  const std::string png = dir_.file("out.png");
  EXPECT_EQ(run({.argv = {"identify", "-format", "%[channels]", png}}).out, "srgb");
  std::string rgb;
  for (std::size_t i = 0; i < view::SCREEN_PIXELS; ++i) {
    for (const int channel : {2, 1, 0}) {
      rgb += static_cast<char>(fixtures::colour_screen().pixels[i * 4 + channel]);
    }
  }
  EXPECT_EQ(differing(run({.argv = {"convert", png, "-depth", "8", "rgb:-"}}).out, rgb), 0u)
      << "the snapshot's colours differ from the stand-in's";

  const Outcome gray = snapshot({"--install-from", pixrelay_build(), "--gray"});
  ASSERT_EQ(describe(gray.exit), "exit status 0") << gray.err;
  EXPECT_EQ(run({.argv = {"identify", "-format", "%[channels]", png}}).out, "gray");
}

// The program users get on the tablet: the ARM build, installed as the tablet's pixrelay and run
// by qemu-arm through a two-line wrapper (no binfmt handler is assumed on this machine). Its copy
// is in the run's directory, so that the search for leftovers finds anything of it still running.
TEST_F(TabletTest, TheArmBuildAsTheTabletsPixrelayShowsTheScreen) {
  const std::string arm = PIXRELAY_ARMHF_BUILD, qemu = PIXRELAY_ARMHF_EMULATOR;
  if (arm.empty() || !std::filesystem::is_regular_file(arm)) {
    GTEST_SKIP() << "no tablet build at \"" << arm
                 << "\": build it with cmake --preset armhf && cmake --build --preset armhf";
  }
  if (qemu.empty() || qemu.ends_with("-NOTFOUND")) GTEST_SKIP() << "qemu-arm is not installed";
  const std::string wrapper = under_emulator(dir_, qemu, arm);
  set_firmware("3.24.0.149");
  hold(known("bgra"), {&fixtures::sample_screen()});

  const Outcome outcome = snapshot({"--install-from", wrapper});
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err << sshd_.log();
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Bgra));
  // The version the install asked of the installed program is the ARM build's own answer.
  const Outcome version = run({.argv = {qemu, arm, "-V"}});
  ASSERT_EQ(describe(version.exit), "exit status 0") << version.err;
  EXPECT_TRUE(contains(outcome.err, "installed " + version.out.substr(0, version.out.find('\n')) +
                                        " from " + wrapper))
      << outcome.err;
}

// The Paper tablets' program: the 64-bit ARM build, run by qemu-aarch64 through a wrapper, is
// what the install runs and puts in place on a Paper Pro; the run then ends with its one line.
TEST_F(TabletTest, The64BitArmBuildIsInstalledOnAPaperPro) {
  const std::string arm = PIXRELAY_AARCH64_BUILD, qemu = PIXRELAY_AARCH64_EMULATOR;
  if (arm.empty() || !std::filesystem::is_regular_file(arm)) {
    GTEST_SKIP() << "no 64-bit tablet build at \"" << arm
                 << "\": build it with cmake --preset aarch64 && cmake --build --preset aarch64";
  }
  if (qemu.empty() || qemu.ends_with("-NOTFOUND")) GTEST_SKIP() << "qemu-aarch64 is not installed";
  const std::string wrapper = under_emulator(dir_, qemu, arm);
  set_machine("reMarkable Ferrari");
  sshd_.set_processor("aarch64");
  set_firmware("3.20.0.92");

  const Outcome outcome = snapshot({"--install-from", wrapper});
  EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
  EXPECT_TRUE(contains(outcome.err,
                       "pixrelay-view: the reMarkable Paper Pro (\"reMarkable "
                       "Ferrari\") is recognized, but pixrelay cannot read its "
                       "picture yet"))
      << outcome.err;
  const Outcome version = run({.argv = {qemu, arm, "-V"}});
  ASSERT_EQ(describe(version.exit), "exit status 0") << version.err;
  EXPECT_TRUE(contains(outcome.err, "installed " + version.out.substr(0, version.out.find('\n')) +
                                        " from " + wrapper))
      << outcome.err;
  EXPECT_EQ(read_file(installed()), read_file(wrapper));
}

}  // namespace
}  // namespace pixrelay::testing
