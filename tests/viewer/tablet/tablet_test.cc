// The stand-in tablet's colour screen, saved in colour and in gray.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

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

}  // namespace
}  // namespace pixrelay::testing
