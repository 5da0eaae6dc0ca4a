// --report from a stream given with --input: what the archive says of a run without a tablet,
// the file it replaces, and the failures that leave nothing at its name. (The report from the
// stand-in tablet, replayed, is in the tablet suite.)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// Runs the viewer program as a child process and judges it from outside: by its exit status, its
// standard error, the files in its folder and what tar and lz4 make of its archive. Each test
// first has sample_stream write a compressed page into a TempDir, then passes that path to
// --input. The page's raw bytes stay beside the stream, so the exact folder listings include
// page.raw, and the first test compares the archived pass with them. A listing has to be taken
// before anything else is unpacked or written into the same folder.
const std::string VIEWER = PIXRELAY_VIEW_BIN;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One pass of the sample screen (2-byte pixels in rows of 1404) in one frame by the lz4 command.
std::string sample_stream(const TempDir& dir) {
  const Outcome page = run({.argv = {PIXRELAY_SAMPLE_PAGE, "1"}}, 60s);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string. After a failure the caller still goes on with
  // whatever output there was.
  EXPECT_EQ(describe(page.exit), "exit status 0") << page.err;
  const std::string raw = dir.write("page.raw", page.out);
  const Outcome compressed = run({.argv = {"lz4", "-q", "-c", raw}}, 60s);
  EXPECT_EQ(describe(compressed.exit), "exit status 0") << compressed.err;
  return dir.write("stream.lz4", compressed.out);
}

// Sorted because directory_iterator promises no order, so callers can compare with a fixed list in
// alphabetical order. Hidden files are listed too, while the contents of subfolders are not.
std::vector<std::string> folder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportFromAFile, SaysNoTabletWasAskedAndHowTheLayoutWasChosen) {
  struct Case {
    std::vector<std::string> args;
    std::string chosen;
  };
  const Case cases[] = {
      {{}, "found by the viewer in the stream's pixels (the viewer's lines in report.txt say how)"},
      {{"--layout", "rgb565-portrait"}, "given on the command line: --layout rgb565-portrait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // A new folder for each case: the unpacked archive and the report of the case before would
    // otherwise break the exact listing.
    const TempDir dir;
    const std::string stream = sample_stream(dir);
    // A file already there is replaced whole, and becomes the user's own.
    const std::string path = dir.write("report.tar.gz", "an older report");
    // Gives the old file a mode other than 0600, so the mode checked below cannot simply be left
    // over from it.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::vector<std::string> argv{VIEWER, "--input", stream, "--report", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome outcome = run({.argv = argv}, 60s);
    ASSERT_EQ(describe(outcome.exit), "exit status 0") << outcome.err;
    EXPECT_TRUE(contains(outcome.err,
                         "pixrelay-view: this archive holds a picture of your tablet's screen; "
                         "look at it before you send it\n"))
        << outcome.err;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Nothing but the report has been added, so a temporary file left behind would fail here. This
    // has to come before tar adds pixrelay-report to the same folder.
    EXPECT_EQ(folder(dir.path()),
              (std::vector<std::string>{"page.raw", "report.tar.gz", "stream.lz4"}));

    const Outcome unpacked = run({.argv = {"tar", "-xzf", path, "-C", dir.path()}});
    ASSERT_EQ(describe(unpacked.exit), "exit status 0") << unpacked.err;
    EXPECT_EQ(folder(dir.file("pixrelay-report")),
              (std::vector<std::string>{"layout-rgb565.png", "layout.txt", "pass.lz4", "report.txt",
                                        "shown.png"}));
    const std::string report = read_file(dir.file("pixrelay-report/report.txt"));
    EXPECT_TRUE(contains(report, "The stream: read from " + stream + " (--input)\n")) << report;
    EXPECT_TRUE(contains(report,
                         "No tablet was asked: a stream read from a file has no probe "
                         "answers and no maps lines.\n"))
        << report;
    const std::string layout = read_file(dir.file("pixrelay-report/layout.txt"));
    // The line breaks on both sides make this match a whole line, so extra words after the
    // expected text fail.
    EXPECT_TRUE(contains(layout, "\nHow it was chosen: " + c.chosen + "\n")) << layout;
    // The pass is the stream's, byte for byte.
    const Outcome pass = run({.argv = {"lz4", "-d", "-c", dir.file("pixrelay-report/pass.lz4")}});
    EXPECT_EQ(describe(pass.exit), "exit status 0") << pass.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary passes when they
    // differ.
    EXPECT_TRUE(pass.out == read_file(dir.file("page.raw"))) << "pass.lz4 is not the stream's pass";
  }
}

// "-" is standard output; a symbolic link is written through, as any program writes to a name,
// and stays a link.
TEST(ReportFromAFile, StandardOutputAndALinkAreWrittenThrough) {
  const TempDir dir;
  const std::string stream = sample_stream(dir);
  const Outcome to_stdout = run({.argv = {VIEWER, "--input", stream, "--report", "-"}}, 60s);
  ASSERT_EQ(describe(to_stdout.exit), "exit status 0") << to_stdout.err;
  EXPECT_TRUE(contains(to_stdout.err, "pixrelay-view: wrote the report to standard output: "))
      << to_stdout.err;
  const std::string piped = dir.write("piped.tar.gz", to_stdout.out);
  const Outcome listed = run({.argv = {"tar", "-tzf", piped}});
  EXPECT_EQ(describe(listed.exit), "exit status 0") << listed.err;
  EXPECT_TRUE(contains(listed.out, "pixrelay-report/pass.lz4\n")) << listed.out;

  const std::string link = dir.file("link.tar.gz");
  // The target does not exist yet, so the viewer has to create it through the link.
  std::filesystem::create_symlink(dir.file("target.tar.gz"), link);
  const Outcome through = run({.argv = {VIEWER, "--input", stream, "--report", link}}, 60s);
  ASSERT_EQ(describe(through.exit), "exit status 0") << through.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat info {};
  // stat follows the link, so the mode is that of the target file.
  ASSERT_EQ(::stat(dir.file("target.tar.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const Outcome target = run({.argv = {"tar", "-tzf", dir.file("target.tar.gz")}});
  EXPECT_EQ(describe(target.exit), "exit status 0") << target.err;
  // Compares only the entry names and their order, not the contents, with the archive from
  // standard output.
  EXPECT_EQ(target.out, listed.out);
}

TEST(ReportFromAFile, FailuresSayOneLineAndLeaveNothingAtTheName) {
  const TempDir dir;
  const std::string stream = sample_stream(dir);
  // A file of zero bytes, not a compressed frame with nothing in it.
  const std::string empty = dir.write("empty.lz4", "");
  struct Case {
    std::string input;
    std::string path;
    std::string said;
  };
  // The first case pairs a good stream with a folder that does not exist, the second an empty
  // stream with a path that could be written, so each has just one cause of failure.
  const Case cases[] = {
      {stream, dir.file("missing/report.tar.gz"),
       "pixrelay-view: cannot write " + dir.file("missing/report.tar.gz") +
           ": No such file or directory\n"},
      {empty, dir.file("report.tar.gz"),
       "pixrelay-view: the stream ended before the first complete picture: it holds no bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const Outcome outcome = run({.argv = {VIEWER, "--input", c.input, "--report", c.path}}, 60s);
    EXPECT_EQ(describe(outcome.exit), "exit status 1");
    EXPECT_EQ(outcome.err, c.said);
    // Both cases share the folder, so this list also shows that the missing directory was not
    // created and that no partial report remains.
    EXPECT_EQ(folder(dir.path()),
              (std::vector<std::string>{"empty.lz4", "page.raw", "stream.lz4"}));
  }
}

}  // namespace
}  // namespace pixrelay::testing
