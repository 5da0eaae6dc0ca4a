// Streaming from the tablet, reconnecting, stopping.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

class Streaming : public TabletTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<Child> start_viewer() {
    set_firmware("3.20.0.92");
    std::vector<std::string> args{
        "--install-from", pixrelay_build(), "--no-window", "--y4m", "-", "--fps", "4"};
    if (GetParam()) args.insert(args.end(), {"--tcp", std::to_string(free_port())});
    // In a process group of its own, as a terminal's foreground job is: Ctrl-C there reaches
    // the whole group, the viewer and the ssh that logged in.
    std::vector<std::string> argv = viewer(args);
    argv.insert(argv.begin(), "setsid");
    Command cmd = command(argv);
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    return std::make_unique<Child>(cmd);
  }
  std::string said() const { return read_file(dir_.file("viewer.err")); }
  // The viewer started on the sample screen (held in the rgb565 layout).
  std::unique_ptr<Child> start_viewer_on_sample() {
    hold(known("rgb565"), {&fixtures::sample_screen()});
    return start_viewer();
  }
  // Whether the video shows the sample screen within 30 s.
  static bool shows_sample(VideoReader& video) {
    return video.wait_for(
        as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s);
  }
  // Ends a viewer whose video is no longer read: the video is closed first, so that the
  // viewer's writer is not left blocked.
  void end_unread(Child& view) const {
    view.close_out();
    view.kill(SIGTERM);
    ASSERT_TRUE(view.wait_for(10s)) << said();
  }
};

TEST_P(Streaming, CtrlCEndsEverythingOnBothSides) {
  auto view = start_viewer_on_sample();
  VideoReader video(view->out);
  ASSERT_TRUE(shows_sample(video)) << said();
  // The remote pixrelay runs while the viewer streams: the check below would see it.
  EXPECT_FALSE(leftovers(installed(), -1, -1).empty()) << "no pixrelay is streaming";

  // Ctrl-C on a terminal: SIGINT to the foreground process group.
  ASSERT_EQ(::kill(-view->pid(), SIGINT), 0);
  const auto exit = view->wait_for(10s);
  ASSERT_TRUE(exit) << "the viewer did not end after Ctrl-C: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
  // The fixture's end checks that neither ssh nor pixrelay is left running.
}

TEST_P(Streaming, ReconnectsAfterXochitlRestartsAndShowsTheNewScreen) {
  auto view = start_viewer_on_sample();
  VideoReader video(view->out);
  ASSERT_TRUE(shows_sample(video)) << said();

  // The tablet's UI restarts, showing another screen.
  stand_in_->end();
  std::this_thread::sleep_for(500ms);
  hold(known("rgb565"), {&fixtures::sample_screen_stroked()});
  EXPECT_TRUE(video.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen_stroked(), PixelFormat::Rgb565)), 60s))
      << said();
  const std::string text = said();
  EXPECT_TRUE(contains(text, "; connecting again in 1 s\n")) << text;
  EXPECT_TRUE(contains(text, "pixrelay-view: streaming again\n")) << text;

  view->kill(SIGTERM);
  const auto exit = view->wait_for(10s);
  ASSERT_TRUE(exit) << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

// The tablet has 1 GB: a pixrelay left from each connection (the layout check's, the one whose
// stream broke) would add up over a day of reconnects. Dropbear keeps a command's channel open
// until the command ends, so only the viewer can end them.
TEST_P(Streaming, OnePixrelayRunsOnTheTabletAfterFiveXochitlRestarts) {
  auto view = start_viewer_on_sample();
  VideoReader video(view->out);
  const Picture* screens[2] = {&fixtures::sample_screen(), &fixtures::sample_screen_stroked()};
  ASSERT_TRUE(shows_sample(video)) << said();
  for (int restart = 1; restart <= 5; ++restart) {
    stand_in_->end();
    std::this_thread::sleep_for(300ms);
    const Picture& shown = *screens[restart % 2];
    hold(known("rgb565"), {&shown});
    ASSERT_TRUE(video.wait_for(as_bytes(fixtures::quantised(shown, PixelFormat::Rgb565)), 60s))
        << "restart " << restart << ": " << said();
  }
  std::vector<std::string> running;
  const bool one = eventually(
      [&] {
        running.clear();
        // The installed program itself, not the ssh clients that name it.
        for (const std::string& found : leftovers(installed(), -1, -1)) {
          if (contains(found, ": " + installed() + " ")) running.push_back(found);
        }
        return running.size() == 1;
      },
      5s);
  EXPECT_TRUE(one) << "pixrelay processes on the tablet: " << ::testing::PrintToString(running);

  view->kill(SIGTERM);
  ASSERT_TRUE(view->wait_for(10s)) << said();
}

// to the viewer): marked stale with the reason within seconds, and streamed again.
TEST_P(Streaming, ASilentStreamIsNoticedWithinSecondsAndReplaced) {
  auto view = start_viewer_on_sample();
  VideoReader video(view->out);
  ASSERT_TRUE(shows_sample(video)) << said();
  std::vector<pid_t> streaming;
  ASSERT_TRUE(
      eventually([&] { return (streaming = streaming_pixrelays(installed())).size() == 1; }, 10s));
  const pid_t stopped = streaming[0];
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return contains(said(), "no data from the tablet for 5 s"); }, 15s))
      << said();
  EXPECT_LT(std::chrono::steady_clock::now() - since, 10s);
  EXPECT_TRUE(eventually([&] { return contains(said(), "pixrelay-view: streaming again\n"); }, 20s))
      << said();
  // The stopped one is ended on the tablet, not left there stopped.
  EXPECT_TRUE(eventually([&] { return ::kill(stopped, 0) != 0; }, 10s)) << said();
  end_unread(*view);
}

// The ssh connection killed on the tablet's side while the stream goes on (over --tcp the
// stream's own connection outlives it): said at once, and connected again.
TEST_P(Streaming, AConnectionKilledOnTheTabletIsNoticedAndMadeAgain) {
  auto view = start_viewer_on_sample();
  VideoReader video(view->out);
  ASSERT_TRUE(shows_sample(video)) << said();
  for (const std::string& name : leftovers("", sshd_.pid(), -1)) {
    const pid_t pid = std::stoi(name);
    const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == sshd_.pid()) {
      ::kill(pid, SIGKILL);
    }
  }
  EXPECT_TRUE(
      eventually([&] { return contains(said(), "the ssh connection to 127.0.0.1 ended"); }, 10s))
      << said();
  EXPECT_TRUE(eventually([&] { return contains(said(), "pixrelay-view: streaming again\n"); }, 30s))
      << said();
  end_unread(*view);
}

// A link slower than the tablet makes the stream: the note says so, and says again when the
// link keeps up, on a stand-in whose kernel has no I/O accounting to read (as the tablet's):
// the viewer uses the tablet's clock, its TCP queue and the time pixrelay waited for the
// viewer's grants only. Over ssh only: the cap is the ssh
// connection's (a ProxyCommand), and --tcp's stream goes around it.
TEST_P(Streaming, ASlowLinkIsNotedAndSoIsItsRecovery) {
  if (GetParam()) GTEST_SKIP() << "the cap is on the ssh connection";
  hold(known("rgb565"), {&fixtures::sample_screen()});
  const std::string cap = dir_.write("cap", "1000000\n");  // bytes a second
  set_firmware("3.20.0.92");
  std::vector<std::string> args{
      "--install-from",
      pixrelay_build(),
      "--no-window",
      "--y4m",
      "-",
      "--fps",
      "4",
      "--ssh-option",
      "ProxyCommand=" THROTTLE_PROXY " 127.0.0.1 " + std::to_string(sshd_.port()) + " " + cap};
  std::vector<std::string> argv = viewer(args);
  argv.insert(argv.begin(), "setsid");
  Command cmd = command(argv);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  auto view = std::make_unique<Child>(cmd);
  // The video is drained all along, as a player would.
  std::atomic<bool> reading = true;
  std::thread drain([&] {
    char buffer[1 << 16];
    while (reading && ::read(view->out, buffer, sizeof buffer) > 0) {
    }
  });
  // Whichever way the test leaves, the viewer ends and the drain with it (a thread left
  // joinable would end the whole test binary without saying what failed).
  struct Ending {
    std::unique_ptr<Child>& view;
    std::atomic<bool>& reading;
    std::thread& drain;
    ~Ending() {
      if (!drain.joinable()) return;
      view->kill(SIGKILL);
      (void)view->wait_for(10s);
      reading = false;
      drain.join();
    }
  } ending{view, reading, drain};
  // The tablet's kernel has no /proc/PID/io: hidden here for the streaming pixrelay, where the
  // server's commands see /proc. A pixrelay that ends between being seen and being hidden (one
  // that read a pass for the layout's check) is looked for again.
  std::string last_error;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> streaming = streaming_pixrelays(installed());
        if (streaming.size() != 1) return false;
        const Outcome hidden =
            run({.argv = {"nsenter", "--mount", "--target", std::to_string(sshd_.pid()), "mount",
                          "--bind", "/dev/null", "/proc/" + std::to_string(streaming[0]) + "/io"}});
        last_error = describe(hidden.exit) + ": " + hidden.err;
        return describe(hidden.exit) == "exit status 0" && ::kill(streaming[0], 0) == 0;
      },
      20s))
      << last_error << said();
  // The stream waits on the tablet for the viewer's grants, not in the server's buffers: the
  // note says the link is slow and what it carries.
  EXPECT_TRUE(eventually(
      [&] {
        return contains(said(), "pixrelay-view: falling behind: the link is slow, carrying about ");
      },
      40s))
      << said();
  std::filesystem::remove(cap);
  EXPECT_TRUE(
      eventually([&] { return contains(said(), "pixrelay-view: keeping up again\n"); }, 30s))
      << said();
  view->kill(SIGTERM);
  const auto exit = view->wait_for(10s);
  reading = false;
  drain.join();
  ASSERT_TRUE(exit) << said();
}

TEST_P(Streaming, QInTheWindowEndsEverythingOnBothSides) {
  hold(known("rgb565"), {&fixtures::sample_screen()});
  set_firmware("3.20.0.92");
  std::vector<std::string> args{"--install-from", pixrelay_build()};
  if (GetParam()) args.insert(args.end(), {"--tcp", std::to_string(free_port())});
  const auto shown = windowed(args);
  Child& view = shown->viewer;
  const auto x_tool = [&](std::vector<std::string> argv) { return shown->x_tool(std::move(argv)); };
  const Outcome found = x_tool({"xdotool", "search", "--sync", "--name", "^pixrelay-view"});
  ASSERT_EQ(found.exit.status, 0) << found.err << said();
  const std::string window = found.out.substr(0, found.out.find('\n'));
  // Streaming: the window shows the stream's pictures while pixrelay runs on the tablet. (A
  // pixrelay alone is not enough: the one that reads the pass checking the layout ends before
  // the stream's own starts.)
  bool streaming = false;
  for (int i = 0; i < 600 && !streaming; ++i) {
    const std::string title = x_tool({"xdotool", "getwindowname", window}).out;
    streaming =
        title.find("passes/s") != std::string::npos && !leftovers(installed(), -1, -1).empty();
    if (!streaming) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(streaming) << "no pixrelay is streaming: " << said();

  x_tool({"xdotool", "windowfocus", "--sync", window, "key", "q"});
  const auto exit = view.wait_for(10s);
  ASSERT_TRUE(exit) << "the viewer did not end after q: " << said();
  EXPECT_EQ(describe(*exit), "exit status 0") << said();
}

INSTANTIATE_TEST_SUITE_P(Tablet, Streaming, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "stdout"; });

}  // namespace
}  // namespace pixrelay::testing
