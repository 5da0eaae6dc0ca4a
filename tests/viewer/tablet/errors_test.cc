// What ends a run against the tablet with one line.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// Runs the viewer once per table row against a tablet fixture set up to fail in one way, and
// checks its exit status, its last message and that no snapshot was written. A row's `prepare`
// does two jobs: it arranges the fixture and returns the command line, to which the test adds
// --snapshot before running it. It takes a TabletTest because Errors, which needs this type as its
// parameter, is defined later; the functions cast back to Errors to reach the fixture's members.
// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct ErrorCase {
  const char* name;
  std::string expected;                                          // in the viewer's last line
  std::function<std::vector<std::string>(TabletTest&)> prepare;  // the viewer's command line
  bool report = false;  // pixrelay's report, of several lines
  friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }
};

// Makes these fixture members public, since the `prepare` functions are lambdas outside the class.
// A new case that needs another protected member has to add it here. The casts to Errors are valid
// because the test body passes itself.
class Errors : public TabletTest, public ::testing::WithParamInterface<ErrorCase> {
 public:
  using TabletTest::dir_;
  using TabletTest::hold;
  using TabletTest::installed;
  using TabletTest::root;
  using TabletTest::second_stand_in_;
  using TabletTest::set_firmware;
  using TabletTest::set_machine;
  using TabletTest::sshd_;
  using TabletTest::viewer;
};

TEST_P(Errors, EndWithOnePlainLineAndStatusOne) {
  const ErrorCase& c = GetParam();
  // Set before `prepare`, so that a case could still change it; the not_a_remarkable case expects
  // this very version in its message.
  set_firmware("2.15.1.1189");
  std::vector<std::string> argv = c.prepare(*this);
  argv.insert(argv.end(), {"--snapshot", dir_.file("out.png")});
  const Outcome outcome = run(command(argv), 60s);
  EXPECT_EQ(describe(outcome.exit), "exit status 1") << outcome.err;
  // The viewer's last message: one line, but for pixrelay's own report, forwarded as it is.
  const std::size_t last = outcome.err.rfind("pixrelay-view: ");
  ASSERT_NE(last, std::string::npos) << outcome.err;
  const std::string message = outcome.err.substr(last);
  EXPECT_TRUE(contains(message, c.expected)) << outcome.err;
  if (!c.report) {
    // The first newline must be the message's last character: a second line fails, and so does a
    // message with no newline at all.
    EXPECT_EQ(message.find('\n'), message.size() - 1) << outcome.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out.png")));
}

// Puts --install-from after the case's own options: {"--layout", "bgra"} becomes {"--layout",
// "bgra", "--install-from", BUILD}.
std::vector<std::string> with_build(TabletTest& test, std::vector<std::string> more = {}) {
  auto& t = static_cast<Errors&>(test);
  more.insert(more.end(), {"--install-from", pixrelay_build()});
  return t.viewer(more);
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Errors,
    ::testing::Values(
        ErrorCase{"unreachable", "pixrelay-view: cannot reach the tablet at 127.0.0.1 (",
                  [](TabletTest& test) {
                    auto argv = with_build(test);
                    // A port nothing listens on.
                    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
                      // Replaces the value that follows --port; the loop's bound keeps i + 1
                      // inside the list.
                      if (argv[i] == "--port") argv[i + 1] = std::to_string(free_port());
                    }
                    return argv;
                  }},
        ErrorCase{"login_refused", "pixrelay-view: the tablet refused the login as ",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    // Calls viewer directly, as with_build has no way to pass on another key.
                    return t.viewer({"--install-from", pixrelay_build()}, &t.sshd_.wrong_key());
                  }},
        ErrorCase{"not_a_remarkable",
                  "pixrelay-view: 127.0.0.1 is not a reMarkable (found \"Raspberry Pi 4 Model B "
                  "Rev 1.4\", firmware 2.15.1.1189): not supported yet",
                  [](TabletTest& test) {
                    static_cast<Errors&>(test).set_machine("Raspberry Pi 4 Model B Rev 1.4");
                    return with_build(test);
                  }},
        ErrorCase{"unknown_remarkable", "pixrelay-view: the reMarkable 9.0 is not supported yet",
                  [](TabletTest& test) {
                    static_cast<Errors&>(test).set_machine("reMarkable 9.0");
                    return with_build(test);
                  }},
        ErrorCase{"unknown_processor",
                  "pixrelay-view: the reMarkable 2 at 127.0.0.1 runs on \"x86_64\" (uname -m), "
                  "and pixrelay is built for 32-bit ARM (armv7l, armv6l) and 64-bit ARM "
                  "(aarch64) only",
                  [](TabletTest& test) {
                    static_cast<Errors&>(test).sshd_.set_processor("x86_64");
                    return with_build(test);
                  }},
        ErrorCase{"build_of_the_other_width",
                  "other-width is the 64-bit ARM build of pixrelay, and the reMarkable 2 "
                  "(armv7l) needs the 32-bit ARM one: build it with scripts/setup.sh --armhf",
                  [](TabletTest& test) {
                    // An ELF header of a 64-bit ARM program is all the check reads.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    // The literal is split because E is a hex digit and would otherwise be read as
                    // part of the \x7f escape. After the magic, 2 means 64-bit, 1 little-endian
                    // and 1 the ELF version.
                    std::string elf(
                        "\x7f"
                        "ELF\x02\x01\x01",
                        7);
                    elf.resize(18, '\0');
                    // The machine field starts at byte 18, hence the padding before it; b7 00 is
                    // little-endian 183, AArch64. The explicit length keeps the zero byte, which a
                    // plain C string would drop.
                    elf += std::string("\xb7\x00", 2);
                    elf.resize(64, '\0');
                    return t.viewer({"--install-from", t.dir_.write("other-width", elf)});
                  }},
        ErrorCase{"xochitl_not_running",
                  "pixrelay-view: xochitl, the tablet's user interface, is not running on "
                  "127.0.0.1",
                  [](TabletTest& test) { return with_build(test); }},
        ErrorCase{"no_tablet_build_named", "pixrelay-view: no tablet build of pixrelay to install",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    // A screen is held so that the run gets as far as looking for the build;
                    // without one it ends as in the xochitl_not_running case.
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    return t.viewer({"--install-from", t.dir_.file("no-such-build")});
                  }},
        ErrorCase{"no_tablet_build_beside_the_viewer",
                  "pixrelay-view: no tablet build of pixrelay to install",
                  [](TabletTest& test) {
                    // A viewer with no armhf build beside its own build folder.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    std::filesystem::create_directories(t.dir_.file("build/host"));
                    std::filesystem::copy_file(VIEWER, t.dir_.file("build/host/pixrelay-view"));
                    auto argv = t.viewer({});
                    // The copy has to be the program that runs, because the search for a build
                    // starts from the viewer's own place; no --install-from is given, which would
                    // name one.
                    argv[0] = t.dir_.file("build/host/pixrelay-view");
                    return argv;
                  }},
        ErrorCase{"no_install",
                  "pixrelay-view: the tablet needs pixrelay " PIXRELAY_VERSION
                  " as /home/root/pixrelay (it had none), and --no-install forbids installing it",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    return t.viewer({"--no-install"});
                  }},
        ErrorCase{"pixrelays_own_report", "pixrelay-view: pixrelay on the tablet: Error: ",
                  [](TabletTest& test) {
                    // A window longer than xochitl's mapping: pixrelay's read fails.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    // Forces the larger layout onto the gray8 screen held above. The message is
                    // pixrelay's own and may span lines, hence the `true` that turns off the
                    // one-line check.
                    return with_build(test, {"--layout", "bgra"});
                  },
                  true},
        ErrorCase{"two_xochitls", "pixrelay-view: several xochitl processes run on 127.0.0.1 (",
                  [](TabletTest& test) {
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    const std::string pass = t.dir_.file("pass0");
                    // Only names pass0 and does not write it, so `hold` must come first. The
                    // fixture owns this second process, which keeps it running beside the first
                    // until the viewer has looked.
                    t.second_stand_in_ = std::make_unique<StandIn>(t.dir_, std::vector{pass},
                                                                   8 + known("gray8").pass_length);
                    return with_build(test);
                  }},
        ErrorCase{"build_that_does_not_run",
                  "other-build does not run on the tablet (exit status 3), so it was not "
                  "installed",
                  [](TabletTest& test) {
                    // A build for another machine: the tablet cannot run it.
                    auto& t = static_cast<Errors&>(test);
                    t.hold(known("gray8"), {&fixtures::sample_screen()});
                    // The script's status is the 3 in the expected message.
                    const std::string build = t.dir_.write("other-build", "#!/bin/sh\nexit 3\n");
                    return t.viewer({"--install-from", build});
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
