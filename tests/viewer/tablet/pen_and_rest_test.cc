// The pen and resting.

#include "tablet/pen_fixture.h"
#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

TEST_F(PenAndRest, ThePointerIsInTheVideoOnlyWhenAskedAndWhereThePenIs) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  for (const bool in_video : {true, false}) {
    SCOPED_TRACE(in_video ? "--pointer-in-video" : "without it");
    std::vector<std::string> args{"--rotate", "90"};
    if (in_video) args.push_back("--pointer-in-video");
    auto view = start_viewer(args);
    FrameWatch video(*view);
    Picture upright = fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565);
    Picture picture;
    view::turn_picture(upright, {.rotate = 90, .flip = false}, picture);
    const std::string plain = as_bytes(picture);
    ASSERT_TRUE(video.wait_for(plain, 30s)) << said();
    // ABS_X 10483, ABS_Y 3145: (280.8, 936) in the upright picture.
    write_to(pen_, hover_at(10483, 3145));
    const view::PicturePoint at =
        view::turn_point({280.8, 936}, view::SCREEN_WIDTH, view::SCREEN_HEIGHT, {90, false});
    if (in_video) {
      std::string marked;
      ASSERT_TRUE(video.wait_for(
          [&](const std::string& frame) {
            marked = frame;
            return !frame.empty() && frame != plain;
          },
          10s))
          << said();
      // The changed pixels: all near the pen, centred on it.
      double sx = 0, sy = 0, farthest = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < marked.size(); ++i) {
        if (marked[i] == plain[i]) continue;
        const double x = static_cast<double>(i % picture.width) + 0.5;
        const double y = static_cast<double>(i / picture.width) + 0.5;
        sx += x;
        sy += y;
        farthest = std::max(farthest, std::hypot(x - at.x, y - at.y));
        ++count;
      }
      ASSERT_GT(count, 100u);
      EXPECT_NEAR(sx / static_cast<double>(count), at.x, 3);
      EXPECT_NEAR(sy / static_cast<double>(count), at.y, 3);
      EXPECT_LT(farthest, 26);
      // Leaving range: the picture again.
      write_to(pen_, records({{.type = EV_KEY, .code = 0x140, .value = 0}, {}}));
      EXPECT_TRUE(video.wait_for(plain, 10s));
    } else {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(video.newest(), plain) << "a pointer in the video that was not asked for";
    }
    EXPECT_FALSE(contains(said(), "no pointer")) << said();
    stop(*view);
  }
}

// A frame that differs from `plain`, within 10 s; empty when none came.
std::string marked_frame(FrameWatch& video, const std::string& plain) {
  std::string marked;
  video.wait_for(
      [&](const std::string& frame) {
        marked = frame;
        return !frame.empty() && frame != plain;
      },
      10s);
  return marked == plain ? std::string() : marked;
}

// A server that allows two sessions to a connection: the stream and the companion, which
// carries the pen, resting and the queue's reports. The pointer shows, the tablet rests and the
// pen wakes it; and a pen device that ends is read again, its pen still waking the tablet.
class TwoSessions : public PenAndRest {
 protected:
  TwoSessions() : PenAndRest(SshdSettings{.server = SshServer::OpenSsh, .max_sessions = 2}) {}
};

TEST_F(TwoSessions, CarryThePenTheRestAndAPenDeviceReadAgain) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer({"--pointer-in-video", "--rest-after", "2"});
  FrameWatch video(*view);
  const std::string plain = screen(fixtures::sample_screen());
  ASSERT_TRUE(video.wait_for(plain, 30s)) << said();
  write_to(pen_, hover_at(10483, 3145));
  const std::string first = marked_frame(video, plain);
  ASSERT_FALSE(first.empty()) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();

  end_and_renew_pen();
  write_to(pen_, hover_at(5000, 5000));
  EXPECT_TRUE(eventually([&] { return process_state(pixrelay) != 'T'; }, 5s))
      << "the pen read again did not wake the tablet: " << said();
  EXPECT_TRUE(video.wait_for(
      [&](const std::string& frame) { return !frame.empty() && frame != plain && frame != first; },
      10s))
      << "the pointer did not move with the pen read again: " << said();
  const std::string text = said();
  EXPECT_FALSE(contains(text, "no pointer")) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  stop(*view);
  EXPECT_FALSE(contains(sshd_.log(), "no more sessions")) << sshd_.log();
}

// No pen device, or one that cannot be read: one note, and the screen as ever.
TEST_F(PenAndRest, WithoutAPenANoteAndAWorkingScreen) {
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  for (const auto& [devices, note] :
       {std::pair{Devices::no_list, "pixrelay-view: no pointer: the tablet has no pen device"},
        std::pair{Devices::pen_without_node,
                  "pixrelay-view: no pointer: cannot read the pen on the tablet ("}}) {
    SCOPED_TRACE(note);
    add_input_devices(devices);
    auto view = start_viewer({});
    FrameWatch video(*view);
    ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
    stand_in_->next();
    EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 10s)) << said();
    EXPECT_TRUE(eventually([&] { return contains(said(), note); }, 5s)) << said();
    const std::string text = said();
    EXPECT_EQ(text.find(note), text.rfind(note)) << "said more than once: " << text;
    stop(*view);
    stand_in_->next();
    std::filesystem::remove_all(root("dev"));
    std::filesystem::remove_all(root("proc"));
  }
}

// Resting: pixrelay on the stand-in takes a small part of what it takes streaming; the stream
// is neither stale nor made again; and the first pen report shows the screen as it is now.
TEST_F(PenAndRest, RestingCostsLittleAndThePenWakesItToTheScreenAsItIsNow) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  auto view = start_viewer({"--rest-after", "2", "--rest-check", "5"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_GT(pixrelay, 0) << said();

  // Each cost over one window, longer than --rest-check so that resting's fresh look is in it.
  // The two are compared as a ratio, which the window's length does not change: 6 s of streaming
  // are some 500 ticks of 10 ms here, resting a few.
  constexpr auto WINDOW = 6s;
  // Writing: the pen hovers all along, and pixrelay streams.
  long before = cpu_ticks(pixrelay);
  for (int i = 0; i < WINDOW / 500ms; ++i) {
    write_to(pen_, hover_at(10000 + i, 5000));
    std::this_thread::sleep_for(500ms);
    ASSERT_NE(process_state(pixrelay), 'T') << "rested while the pen hovered";
  }
  const long streaming = cpu_ticks(pixrelay) - before;
  // The pen leaves; rest.
  write_to(pen_, records({{.type = EV_KEY, .code = 0x140, .value = 0}, {}}));
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  before = cpu_ticks(pixrelay);
  std::this_thread::sleep_for(WINDOW);
  const long resting = cpu_ticks(pixrelay) - before;
  EXPECT_GT(streaming, 100) << "pixrelay hardly worked while streaming";
  EXPECT_LE(resting * 20, streaming)
      << "resting took " << resting << " ticks, streaming " << streaming << "\n"
      << said();

  // A change on the tablet while it rests, then the pen: shown within a second or two.
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s));
  stand_in_->next();
  write_to(pen_, hover_at(5000, 5000));
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 3s)) << said();
  EXPECT_NE(process_state(pixrelay), 'T');
  // One pixrelay run all along, never stale.
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  const std::string text = said();
  EXPECT_TRUE(contains(text, "pixrelay-view: resting: nobody writes\n")) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  stop(*view);
}

// A change made while the tablet rests, without pen or finger: one in the rows the tablet samples
// once a second shows within about 2 s, long before the full look; one between them (column 1
// of the upright picture: a stored row that is not sampled) at the next full look,
// --rest-check. The touch screen wakes it as the pen does.
TEST_F(PenAndRest, AChangeDuringRestShowsThroughTheSampleOrTheFullLookAndAFingerWakesIt) {
  add_input_devices();
  Picture between = fixtures::sample_screen_stroked();
  for (std::size_t y = 100; y < 300; ++y) between.pixels[y * between.width + 1] = 0;
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked(), &between});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "8"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  stand_in_->next();
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 10s)) << said();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 4s) << said();
  // Resting again after the fresh pass.
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 5s)) << said();
  stand_in_->next();
  changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(video.wait_for(screen(between), 15s)) << said();
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 2s)
      << "shown before the full look: was it sampled?";
  EXPECT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 5s)) << said();

  // A finger: pixrelay goes on, and stays on while the finger moves.
  stand_in_->next();
  for (int i = 0; i < 6; ++i) {
    write_to(touch_, finger());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 3s)) << said();
  EXPECT_NE(process_state(pixrelay), 'T');
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  stop(*view);
}

// A rest longer than the stall watch's limit (5 s of silence) with no fresh look in it is no
// stall: the stream is neither cut off nor made again, and the pen still wakes it.
TEST_F(PenAndRest, ARestLongerThanTheStallLimitIsNoStall) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "60"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  // Past the stall limit, with room for a cut-off stream to be noticed.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(process_state(pixrelay), 'T') << said();
  stand_in_->next();
  write_to(pen_, hover_at(5000, 5000));
  EXPECT_TRUE(video.wait_for(screen(fixtures::sample_screen_stroked()), 3s)) << said();
  EXPECT_EQ(streaming_pixrelays(installed()), std::vector<pid_t>{pixrelay});
  const std::string text = said();
  EXPECT_FALSE(contains(text, "no data from the tablet")) << text;
  EXPECT_FALSE(contains(text, "connecting again")) << text;
  stop(*view);
}

// The viewer killed outright while the tablet rests: within 10 s nothing of it runs on the
// tablet, and nothing is left stopped there.
TEST_F(PenAndRest, KillingTheViewerWhileRestingLeavesNothingOnTheTablet) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  auto view = start_viewer({"--rest-after", "1", "--rest-check", "60"});
  FrameWatch video(*view);
  ASSERT_TRUE(video.wait_for(screen(fixtures::sample_screen()), 30s)) << said();
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  ASSERT_FALSE(processes_naming(installed() + "-companion --pixrelay").empty())
      << "no companion runs";
  view->kill(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  std::vector<std::string> left;
  const bool clean = eventually(
      [&] {
        left.clear();
        for (const std::string& line : leftovers(dir_.path(), sshd_.pid(), stand_in_->pid())) {
          left.push_back(std::string(1, process_state(std::stoi(line))) + " " + line);
        }
        return left.empty();
      },
      10s);
  EXPECT_TRUE(clean) << "after 10 s: " << ::testing::PrintToString(left);
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  // Killed outright, the viewer could not remove its private directory: the test does.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("tmp"))) {
    std::filesystem::remove_all(entry.path());
  }
}

// A key in the window wakes a resting tablet, and the title says when it rests.
TEST_F(PenAndRest, AKeyInTheWindowWakesIt) {
  add_input_devices();
  hold(known("rgb565"), {&fixtures::sample_screen()});
  set_firmware("3.20.0.92");
  const auto shown =
      windowed({"--install-from", pixrelay_build(), "--rest-after", "3", "--rest-check", "60"});
  Child& view = shown->viewer;
  const auto x_tool = [&](std::vector<std::string> argv) { return shown->x_tool(std::move(argv)); };
  const Outcome found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  ASSERT_EQ(found.exit.status, 0) << found.err << said();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const pid_t pixrelay = streaming_pixrelay();
  ASSERT_GT(pixrelay, 0) << said();
  ASSERT_TRUE(eventually([&] { return process_state(pixrelay) == 'T'; }, 10s)) << said();
  EXPECT_TRUE(eventually(
      [&] {
        return contains(x_tool({"xdotool", "getwindowname", window}).out, " - resting");
      },
      5s));
  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "space"});
  EXPECT_TRUE(eventually([&] { return process_state(pixrelay) != 'T'; }, 2s)) << said();
  EXPECT_TRUE(eventually(
      [&] {
        return !contains(x_tool({"xdotool", "getwindowname", window}).out, " - resting");
      },
      5s));
  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "q"});
  const auto exit = view.wait_for(10s);
  ASSERT_TRUE(exit) << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

}  // namespace
}  // namespace pixrelay::testing
