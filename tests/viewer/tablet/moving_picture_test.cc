// A picture that moves in xochitl's memory, and a second buffer.

#include <cstdio>

#include "tablet/pen_fixture.h"
#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

constexpr std::size_t BGRA_PICTURE = view::SCREEN_PIXELS * 4;

// A window of `length` bytes as the tablet holds it from 3.24 on, with `upright` at `offset`:
// rows in order from the top, each pixel blue, green, red, 255; zeros around it.
std::string stored_bgra(const Picture& upright, std::size_t offset, std::size_t length) {
  std::string pass(length, '\0');
  for (std::size_t i = 0; i < upright.pixels.size(); ++i) {
    char* pixel = pass.data() + offset + 4 * i;
    pixel[0] = pixel[1] = pixel[2] = static_cast<char>(upright.pixels[i]);
    pixel[3] = static_cast<char>(0xFF);
  }
  return pass;
}

// The pen down on the screen at the digitizer's ABS_X, ABS_Y.
std::string pen_down_at(std::int32_t abs_x, std::int32_t abs_y) {
  return records({{.type = EV_KEY, .code = 0x140, .value = 1},
                  {.type = EV_KEY, .code = 0x14a, .value = 1},
                  {.type = EV_ABS, .code = 0, .value = abs_x},
                  {.type = EV_ABS, .code = 1, .value = abs_y},
                  {.type = EV_ABS, .code = 0x18, .value = 2000},
                  {}});
}

// The pixrelay processes on the stand-in tablet (not the ssh clients that name them).
std::vector<std::string> pixrelays(const std::string& installed) {
  std::vector<std::string> running;
  for (const std::string& found : leftovers(installed, -1, -1)) {
    if (contains(found, ": " + installed + " ")) running.push_back(found);
  }
  return running;
}

struct MoveCase {
  const char* name;
  long long move;        // bytes further into xochitl's memory
  bool write_with_pen;   // after the move, the pen writes (a move that leaves the window still)
  std::string found_at;  // where the note says the picture is
  bool resting = false;  // the move comes while the tablet rests, and the pen wakes it
  bool tcp = false;      // the stream goes over --tcp
  friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
};

class MovingPicture : public PenAndRest, public ::testing::WithParamInterface<MoveCase> {};

// xochitl moves its picture while the viewer streams: the viewer finds it again within seconds,
// in a new window, and the video goes on to show the screen whole, with one pixrelay on the
// tablet.
TEST_P(MovingPicture, IsFoundAgainInANewWindowAndTheVideoGoesOn) {
  const MoveCase& c = GetParam();
  add_input_devices();
  const Layout& table = known("bgra");
  const std::string first =
      dir_.write("pass0", stored_bgra(fixtures::sample_screen(), table.offset, table.pass_length));
  const std::string second = dir_.write(
      "pass1", stored_bgra(fixtures::sample_screen_stroked(), table.offset, table.pass_length));
  // Room after the window for a picture moved past its end, as xochitl's mapping has.
  stand_in_ = std::make_unique<StandIn>(
      dir_, std::vector{first, second}, 8 + 3 * table.pass_length,
      std::vector<std::string>{"--picture",
                               std::to_string(table.offset) + ":" + std::to_string(BGRA_PICTURE)});
  // The video in gray, as the stand-in's pictures are.
  std::vector<std::string> more{"--gray"};
  if (c.resting) more.insert(more.end(), {"--rest-after", "1", "--rest-check", "60"});
  if (c.tcp) more.insert(more.end(), {"--tcp", std::to_string(free_port())});
  auto view = start_viewer(more, "3.27.0.1");
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 30s)) << said();
  if (c.resting) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto running = pixrelays(installed());
          return running.size() == 1 && process_state(std::stoi(running[0])) == 'T';
        },
        10s))
        << said();
  }

  stand_in_->move(c.move);
  const auto moved = std::chrono::steady_clock::now();
  stand_in_->next();
  if (c.write_with_pen) write_to(pen_, pen_down_at(5000, 5000));
  if (c.resting) write_to(pen_, hover_at(5000, 5000));
  const std::string note =
      "pixrelay-view: the picture moved in xochitl's memory; found it again at " + c.found_at +
      " bytes into xochitl's screen memory\n";
  // Within a few seconds on an idle machine (the test prints how long it took); judged only by
  // the wait, which a loaded machine may stretch.
  ASSERT_TRUE(eventually([&] { return contains(said(), note); }, 20s)) << said();
  std::printf("found again %.1f s after the move\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - moved).count());
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen_stroked()), 10s)) << said();
  // Drawn again at the new place: the window follows it.
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 10s)) << said();
  std::vector<std::string> running;
  EXPECT_TRUE(eventually([&] { return (running = pixrelays(installed())).size() == 1; }, 5s))
      << ::testing::PrintToString(running);
  const std::string text = said();
  EXPECT_EQ(text.find(note), text.rfind(note)) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  stop(*view);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, MovingPicture,
    ::testing::Values(
        // The window then holds the old place's top half above the new place's: the top of
        // the screen twice, its edges meeting in the middle.
        MoveCase{"by_half_the_picture", BGRA_PICTURE / 2, false, "7,886,208"},
        // The window keeps the old place's bytes, which no longer change as the pen writes.
        MoveCase{"past_the_end_of_the_window", BGRA_PICTURE + 1'000'000, true, "14,142,784"},
        // Found when the pen wakes the tablet.
        MoveCase{"while_resting", BGRA_PICTURE / 2, false, "7,886,208", true},
        MoveCase{"over_tcp", BGRA_PICTURE / 2, false, "7,886,208", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// xochitl keeps a second buffer, written before it is shown: both are named with --verbose, and
// the viewer shows the one whose pixels change first.
TEST_F(PenAndRest, OfTwoBuffersTheOneThatChangesFirstIsShown) {
  constexpr std::size_t FRONT = 1'000'000, BACK = FRONT + BGRA_PICTURE + 1'000'000;
  const std::size_t window = BACK + BGRA_PICTURE;
  const std::string first =
      dir_.write("pass0", stored_bgra(fixtures::sample_screen(), FRONT, window));
  const std::string second =
      dir_.write("pass1", stored_bgra(fixtures::sample_screen_stroked(), FRONT, window));
  stand_in_ = std::make_unique<StandIn>(
      dir_, std::vector{first, second}, 8 + window + 4096,
      std::vector<std::string>{"--picture",
                               std::to_string(FRONT) + ":" + std::to_string(BGRA_PICTURE), "--back",
                               std::to_string(BACK)});
  auto view = start_viewer({"--gray"}, std::nullopt);
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 40s)) << said();
  std::string text = said();
  for (const char* place : {"1,000,000", "12,513,152"}) {
    EXPECT_TRUE(contains(text, std::string("pixrelay-view: a picture at ") + place +
                                   " bytes into xochitl's screen memory: 4-byte pixels"))
        << text;
  }
  EXPECT_TRUE(contains(text, "the same pixels as at ")) << text;
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen_stroked()), 10s)) << said();
  const std::string chosen =
      "pixrelay-view: of the 2 pictures in xochitl's memory, showing the one at 12,513,152 bytes "
      "into xochitl's screen memory: its pixels changed first";
  EXPECT_TRUE(eventually([&] { return contains(said(), chosen); }, 10s)) << said();
  stand_in_->next();
  EXPECT_TRUE(video.wait_for(as_bytes(fixtures::sample_screen()), 10s)) << said();
  text = said();
  EXPECT_EQ(text.find(chosen), text.rfind(chosen)) << "said more than once: " << text;
  std::vector<std::string> running;
  EXPECT_TRUE(eventually([&] { return (running = pixrelays(installed())).size() == 1; }, 5s))
      << ::testing::PrintToString(running);
  stop(*view);
}

}  // namespace
}  // namespace pixrelay::testing
