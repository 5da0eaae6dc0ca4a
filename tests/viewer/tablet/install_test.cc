// Installing pixrelay on the tablet.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

struct InstallCase {
  const char* name;
  std::optional<std::string> before;  // what /home/root/pixrelay holds first; none: nothing
  bool installs;
  std::string said;
  friend void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }
};

class Install : public TabletTest, public ::testing::WithParamInterface<InstallCase> {};

// Every file under the tablet root but pixrelay, with its contents.
std::vector<std::string> tablet_files(const std::string& root, const std::string& except) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path() == except) continue;
    files.push_back(entry.path().string() +
                    (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_P(Install, PixrelayIsInstalledWhenMissingOrNotTheViewersAndNothingElseChanges) {
  const InstallCase& c = GetParam();
  set_firmware("2.15.1.1189");
  hold(known("gray8"), {&fixtures::sample_screen()});
  const std::string build = read_file(pixrelay_build());
  if (c.before) {
    dir_.write("tablet/home/root/pixrelay", *c.before == "build" ? build : *c.before);
    ::chmod(installed().c_str(), 0755);
  }
  struct stat first {};
  ::stat(installed().c_str(), &first);
  const auto others = tablet_files(root(), installed());

  const Outcome outcome = snapshot({"--install-from", pixrelay_build()});
  ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err;
  expect_snapshot(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Gray8));

  EXPECT_EQ(read_file(installed()), build);
  struct stat after {};
  ASSERT_EQ(::stat(installed().c_str(), &after), 0);
  EXPECT_TRUE(after.st_mode & S_IXUSR);
  EXPECT_EQ(contains(outcome.err, "installed pixrelay "), c.installs) << outcome.err;
  if (c.installs) {
    EXPECT_TRUE(contains(outcome.err, c.said)) << outcome.err;
  } else {
    EXPECT_EQ(after.st_ino, first.st_ino) << "an up-to-date pixrelay was replaced";
    EXPECT_EQ(after.st_mtim.tv_sec, first.st_mtim.tv_sec);
  }
  EXPECT_EQ(tablet_files(root(), installed()), others) << "other files on the tablet changed";
}

INSTANTIATE_TEST_SUITE_P(
    Tablet, Install,
    ::testing::Values(InstallCase{"missing", std::nullopt, true, "(it had none)"},
                      InstallCase{"outdated", "#!/bin/sh\necho 'pixrelay 0.9.0'\n", true,
                                  "(it had pixrelay 0.9.0)"},
                      InstallCase{"broken", "#!/bin/sh\nexit 3\n", true, "does not run"},
                      InstallCase{"up_to_date", "build", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::testing
