// Installing pixrelay on the tablet.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// `before` is either the literal word "build", which stands for the exact bytes of the program's
// own build, or the text of a script in which @NAME@ becomes the program's name. `said` is checked
// only when `installs` is true.
struct InstallCase {
  const char* name;
  std::optional<std::string> before;  // what /home/root/pixrelay holds first; none: nothing
  bool installs;
  std::string said;
  friend void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }
};

class Install : public TabletTest, public ::testing::WithParamInterface<InstallCase> {};

// Every file under the tablet root but pixrelay and its companion, with its contents.
std::vector<std::string> tablet_files(const std::string& root, const std::string& pixrelay) {
  // Directories are listed too, with a trailing "/", so a new empty folder counts as a change. The
  // skipped paths are compared whole: a temporary copy under a longer name would still be listed.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path() == pixrelay || entry.path() == pixrelay + "-companion") continue;
    files.push_back(entry.path().string() +
                    (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
  }
  // Directory iteration has no specified order, so two listings compare equal only once sorted.
  std::sort(files.begin(), files.end());
  return files;
}

// Each of pixrelay and its companion (taken from beside the pixrelay named), in the same state
// before: installed when missing or not the viewer's, left alone when up to date.
TEST_P(Install, PixrelayIsInstalledWhenMissingOrNotTheViewersAndNothingElseChanges) {
  const InstallCase& c = GetParam();
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  const std::string companion_build = pixrelay_build() + "-companion";
  struct Program {
    std::string name, path, build;
    // Stays all zeros when the program is missing, as stat then fails; it is read back only in
    // cases that expect no install.
    struct stat first {};
  };
  Program programs[] = {
      {"pixrelay", installed(), read_file(pixrelay_build())},
      {"pixrelay-companion", installed() + "-companion", read_file(companion_build)}};
  // A case's text for one of them.
  const auto named = [](std::string text, const std::string& name) {
    // Ends because neither program name contains @NAME@ itself.
    for (std::size_t at; (at = text.find("@NAME@")) != std::string::npos;)
      text.replace(at, 6, name);
    return text;
  };
  for (Program& program : programs) {
    if (c.before) {
      dir_.write("tablet/home/root/" + program.name,
                 *c.before == "build" ? program.build : named(*c.before, program.name));
      ::chmod(program.path.c_str(), 0755);
    }
    ::stat(program.path.c_str(), &program.first);
  }
  // Taken after the setup and before the viewer runs, so that a difference at the end comes from
  // the run.
  const auto others = tablet_files(root(), installed());

  const Outcome outcome = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err;
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Gray8));

  for (const Program& program : programs) {
    SCOPED_TRACE(program.name);
    EXPECT_EQ(read_file(program.path), program.build);
    struct stat after {};
    ASSERT_EQ(::stat(program.path.c_str(), &after), 0);
    EXPECT_TRUE(after.st_mode & S_IXUSR);
    // The space after the name matters: without it, "installed pixrelay" would also match the
    // companion's line.
    EXPECT_EQ(contains(outcome.err, "installed " + program.name + " "), c.installs) << outcome.err;
    if (c.installs) {
      // For the companion in "outdated", this expects "as /home/root/pixrelay-companion on the
      // tablet (it had pixrelay-companion 0.9.0)".
      EXPECT_TRUE(contains(outcome.err, "as /home/root/" + program.name + " on the tablet " +
                                            named(c.said, program.name)))
          << outcome.err;
    } else {
      // A reinstall would write the same bytes, so the contents cannot show it. A new inode
      // reveals a file swapped in, a later modification time one rewritten in place.
      EXPECT_EQ(after.st_ino, program.first.st_ino) << "an up-to-date program was replaced";
      EXPECT_EQ(after.st_mtim.tv_sec, program.first.st_mtim.tv_sec);
    }
  }
  EXPECT_EQ(tablet_files(root(), installed()), others) << "other files on the tablet changed";
}

// The scripts' behaviour reappears in the expected text: the version line "outdated" echoes, and
// the status 3 "broken" exits with.
INSTANTIATE_TEST_SUITE_P(
    Tablet, Install,
    ::testing::Values(InstallCase{"missing", std::nullopt, true, "(it had none)"},
                      InstallCase{"outdated", "#!/bin/sh\necho '@NAME@ 0.9.0'\n", true,
                                  "(it had @NAME@ 0.9.0)"},
                      InstallCase{"broken", "#!/bin/sh\nexit 3\n", true,
                                  "(the one there does not run: exit status 3)"},
                      InstallCase{"up_to_date", "build", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
