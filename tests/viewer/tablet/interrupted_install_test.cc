// An install cut off midway.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// An install cut off midway leaves no partial copy on the tablet, however it is cut off: the
// user's Ctrl-C or SIGTERM, or the connection killed on the tablet's side (the shell there is
// then killed by a signal, which skips its EXIT trap).
enum class Cut { CtrlC, Term, ConnectionKilled };

class InterruptedInstall : public TabletTest, public ::testing::WithParamInterface<Cut> {};

TEST_P(InterruptedInstall, LeavesNoPartialCopyAndSaysWhy) {
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  // Large enough that the copy is still on its way when it is cut off; sparse, so cheap here.
  const std::string build = dir_.file("big-build");
  { std::ofstream file(build); }
  std::filesystem::resize_file(build, std::uintmax_t{4} << 30);
  std::vector<std::string> argv =
      viewer({"--install-from", build, "--snapshot", dir_.file("a.png")});
  argv.insert(argv.begin(), "setsid");
  Command cmd = command(argv);
  cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
  Child view(cmd);
  const auto partial = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(root("home/root"))) {
      if (entry.path().filename().string().ends_with(".tmp")) return entry.path().string();
    }
    return std::string();
  };
  ASSERT_TRUE(eventually(
      [&] {
        const std::string path = partial();
        std::error_code error;
        return !path.empty() && std::filesystem::file_size(path, error) > (1u << 20);
      },
      30s))
      << read_file(dir_.file("viewer.err"));
  switch (GetParam()) {
    case Cut::CtrlC:
      ::kill(-view.pid(), SIGINT);
      break;
    case Cut::Term:
      view.kill(SIGTERM);
      break;
    case Cut::ConnectionKilled:
      // Every process serving a connection: the server's children.
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == sshd_.pid()) {
          ::kill(std::stoi(name), SIGKILL);
        }
      }
      break;
  }
  const auto exit = view.wait_for(20s);
  ASSERT_TRUE(exit) << "the viewer did not end: " << read_file(dir_.file("viewer.err"));
  const std::string said = read_file(dir_.file("viewer.err"));
  // Status 1 either way: no snapshot was written.
  EXPECT_EQ(describe(*exit), "exit status 1") << said;
  if (GetParam() == Cut::ConnectionKilled) {
    // The reason, not a bare "cannot install".
    EXPECT_TRUE(contains(said,
                         "pixrelay-view: cannot install pixrelay on the tablet: the ssh "
                         "connection to 127.0.0.1 ended"))
        << said;
  }
  EXPECT_TRUE(eventually([&] { return partial().empty(); }, 5s))
      << "left on the tablet: " << partial() << "\n"
      << said;
}

INSTANTIATE_TEST_SUITE_P(Tablet, InterruptedInstall,
                         ::testing::Values(Cut::CtrlC, Cut::Term, Cut::ConnectionKilled),
                         [](const auto& info) {
                           switch (info.param) {
                             case Cut::CtrlC:
                               return "ctrl_c";
                             case Cut::Term:
                               return "sigterm";
                             case Cut::ConnectionKilled:
                               return "connection_killed";
                           }
                           return "";
                         });

}  // namespace
}  // namespace pixrelay::testing
