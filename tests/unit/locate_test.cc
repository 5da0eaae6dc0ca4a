// The locator against fake /bin/pidof scripts and fake /proc roots.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "source/maps_reader.h"
#include "source/source.h"
#include "support/temp_dir.h"

namespace pixrelay::source {
namespace {

using pixrelay::testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

// One run of the locator: what the fake pidof does, what the fake /proc holds, and the outcome.
// The rows use designated initializers, so the fields they name must follow the declaration order.
struct LocateCase {
  const char* name;
  std::string pidof;  // body of the fake pidof shell script
  Files proc;         // files under the fake /proc root; a name ending in "/" is a directory
  std::string path;   // expected path ("{proc}" stands for the root), empty when it fails
  // The start address from the result line plus 8, kept to 32 bits. A line starting with 5000
  // gives 0x5008.
  std::uint32_t offset = 0;
  // Outermost message first, and compared as a whole, so a missing or extra link fails the row.
  std::vector<std::string> error;  // expected message chain when it fails
  mode_t pidof_mode = 0755;
  // When false, no script is written and the path given to the locator names nothing, which is a
  // different failure from a script without execute permission.
  bool pidof_exists = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const LocateCase& row, std::ostream* out) { *out << row.name; }

// A maps file in the kernel's layout. The line that ends with /dev/fb0 only marks the place; the
// address comes from the line after it, so 20400000 yields the offset 0x20400008.
const std::string MAPS =
    "00010000-000a0000 r-xp 00000000 b3:03 1234       /usr/bin/xochitl\n"
    "20000000-20400000 rw-s 00000000 00:06 321        /dev/fb0\n"
    "20400000-20c00000 rw-p 00000000 00:00 0\n"
    "7e000000-7e021000 rw-p 00000000 00:00 0          [stack]\n";

Files maps(const std::string& pid, std::string contents) {
  return {{pid + "/maps", std::move(contents)}};
}

// Searches from the start again after each replacement, so it ends only if the root itself does
// not contain "{proc}".
std::string replace_root(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{proc}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. That
// surplus is the same on every call, so two counts can be compared with each other, but one alone
// is not the exact number of open descriptors.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A signal that is ignored stays ignored across exec. Ignoring SIGPIPE here is therefore what
// gives the GetsSigpipeAtItsDefault row its meaning: the child sees the default action only if the
// locator puts it back when it starts the program.
class Locate : public ::testing::TestWithParam<LocateCase> {
 protected:
  // The program ignores SIGPIPE; so does every test of it.
  void SetUp() override { previous_ = ::signal(SIGPIPE, SIG_IGN); }
  // Puts the earlier action back so that later tests in the same process do not inherit the
  // ignored signal.
  void TearDown() override { ::signal(SIGPIPE, previous_); }

 private:
  sighandler_t previous_ = SIG_DFL;
};

// Builds a directory with the fake program and the fake /proc tree, runs the locator on it once,
// and compares either the path and offset or the full error chain. Both outcomes then go through
// the same check for leftover descriptors and children, so error paths have to clean up as well.
TEST_P(Locate, FollowsPidofAndTheMapsFile) {
  const LocateCase& row = GetParam();
  TempDir dir;
  const std::string pidof = dir.file("pidof");
  // The mode is set explicitly after writing, since the row decides whether the script can be
  // executed. With 0644 exec fails with "Permission denied".
  if (row.pidof_exists) {
    dir.write("pidof", "#!/bin/sh\n" + row.pidof + "\n");
    ASSERT_EQ(::chmod(pidof.c_str(), row.pidof_mode), 0);
  }
  const std::string root = dir.file("proc");
  // The root is created even for rows without files, so a missing maps file is reported for a root
  // that does exist.
  std::filesystem::create_directories(root);
  for (const auto& [name, contents] : row.proc) {
    const std::filesystem::path full = root + "/" + name;
    // A name ending in "/" becomes a directory itself; for other names only the parent is made and
    // the file is written next. The row with "7/maps/" relies on this to put a directory where the
    // maps file belongs: it can be opened, but reading it fails.
    std::filesystem::create_directories(name.ends_with('/') ? full : full.parent_path());
    if (!name.ends_with('/')) dir.write("proc/" + name, contents);
  }

  // Taken after all the set-up and right before the call, so that a difference afterwards can only
  // come from the locator.
  const std::size_t descriptors_before = open_descriptor_count();
  const auto located = locate_framebuffer(":mem:", pidof, root);

  // An empty expected path is what marks a row as a failure; there is no separate flag.
  if (row.path.empty()) {
    ASSERT_FALSE(located.has_value()) << located->path;
    std::vector<std::string> expected;
    // The messages name the maps file by its full path, which is known only once the temporary
    // directory exists, so the placeholder is filled in here.
    for (const auto& link : row.error) expected.push_back(replace_root(link, root));
    EXPECT_EQ(located.error().links(), expected);
  } else {
    ASSERT_TRUE(located.has_value()) << located.error().links().front();
    EXPECT_EQ(located->path, replace_root(row.path, root));
    EXPECT_EQ(located->start_offset, row.offset);
  }
  // Nothing stays open and the child has been reaped.
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  // Cleared first so that an old ECHILD cannot satisfy the check. waitpid returns 0 for a child
  // still running and a positive pid for one that ended but was not reaped; only -1 with ECHILD
  // shows that no child is left.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

const std::string NOT_FOUND = "Could not find pid of xochitl, is xochitl running?";
// Names pid 7, so rows that expect it must have their pidof print 7.
const std::string NO_LINE = "No line containing /dev/fb0 in {proc}/7/maps file";
const std::string ADDRESS = "Error parsing framebuffer address";
const std::string EMPTY = "cannot parse integer from empty string";
const std::string DIGIT = "invalid digit found in string";
// Expected for the pid and for the address alike, because both have to fit in 32 bits.
const std::string LARGE = "number too large to fit in target type";

// Maps of pid 7 whose result line (after the /dev/fb0 one) is `line`.
Files result_line(const std::string& line) {
  // The text is appended as it is, without a line feed, so a row can leave its last line
  // unterminated or add more lines. The /dev/fb0 line before it starts at 3000, so an offset of
  // 0x3008 would mean the wrong line was used.
  return maps("7", "1000-2000 r-xp 0 0:0 1 /bin/x\n3000-4000 rw-s 0 0:6 2 /dev/fb0\n" + line);
}

// The length covers the tail with its line feed: 9000 and "r-xp\n" give 8995 times 'x' followed by
// those five characters. The tail must not be longer than the length, or the unsigned subtraction
// wraps around.
std::string long_line(std::size_t length, const std::string& tail) {
  return std::string(length - tail.size(), 'x') + tail;
}

// These rows cover starting the program and turning its output into a pid. The exit status counts
// before the output: a script that prints 42 and then exits with 1 is reported as not found,
// although maps for 42 exist. White space around the number is trimmed, but UTF-8 error positions
// refer to the raw output, so in " 42" followed by a bad byte the index is 3, with the leading
// space counted. 4294967295 is the largest pid accepted, and one more is too large.
INSTANTIATE_TEST_SUITE_P(
    PidofRuns, Locate,
    ::testing::Values(
        LocateCase{.name = "Found",
                   .pidof = "echo 1234",
                   .proc = maps("1234", MAPS),
                   .path = "{proc}/1234/mem",
                   .offset = 0x20400008},
        LocateCase{.name = "PidWithUnicodeSpaceSignAndZeros",
                   .pidof = R"(printf '\302\240\342\200\200 \t+0042\r\n\343\200\200')",
                   .proc = maps("42", MAPS),
                   .path = "{proc}/42/mem",
                   .offset = 0x20400008},
        LocateCase{.name = "LargestPid",
                   .pidof = "echo 4294967295",
                   .proc = maps("4294967295", MAPS),
                   .path = "{proc}/4294967295/mem",
                   .offset = 0x20400008},
        LocateCase{.name = "GetsOnlyTheNameAndTheNullDevice",
                   .pidof = "[ \"$#\" -eq 1 ] && [ \"$1\" = xochitl ] || exit 3\n"
                            "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 4\n"
                            "echo 7",
                   .proc = result_line("5000-6000\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0x5008},
        LocateCase{.name = "GetsSigpipeAtItsDefault",
                   .pidof = "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                            "[ $((0x$ignored & 0x1000)) -eq 0 ] || exit 5\n"
                            "echo 7",
                   .proc = result_line("5000-6000\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0x5008},
        // Far more than a pipe holds, on both streams in turn: reading one stream to its end
        // before the other would leave the child blocked for good.
        LocateCase{.name = "ChattyOnBothStreams",
                   .pidof = "head -c 300000 /dev/zero >&2\n"
                            "head -c 300000 /dev/zero | tr '\\0' ' '\n"
                            "head -c 300000 /dev/zero >&2\n"
                            "echo 7",
                   .proc = result_line("5000-6000\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0x5008},
        LocateCase{.name = "TwoPids",
                   .pidof = "echo 12 34",
                   .error = {"Failed to parse xochitl's pid: 12 34", DIGIT}},
        LocateCase{.name = "OnlyWhiteSpace",
                   .pidof = R"(printf ' \n\t')",
                   .error = {"Failed to parse xochitl's pid: ", EMPTY}},
        LocateCase{.name = "NothingAtAll",
                   .pidof = "true",
                   .error = {"Failed to parse xochitl's pid: ", EMPTY}},
        LocateCase{.name = "PidTooLarge",
                   .pidof = "echo 4294967296",
                   .error = {"Failed to parse xochitl's pid: 4294967296", LARGE}},
        LocateCase{.name = "NegativePid",
                   .pidof = "echo -5",
                   .error = {"Failed to parse xochitl's pid: -5", DIGIT}},
        LocateCase{.name = "LoneSign",
                   .pidof = "echo +",
                   .error = {"Failed to parse xochitl's pid: +", DIGIT}},
        LocateCase{.name = "ZeroWidthSpaceIsNotTrimmed",
                   .pidof = R"(printf '7\342\200\213\n')",
                   .error = {"Failed to parse xochitl's pid: 7\u200b", DIGIT}},
        LocateCase{.name = "InvalidUtf8",
                   .pidof = R"(printf ' 42\355\240\200\n')",
                   .error = {"invalid utf-8 sequence of 1 bytes from index 3"}},
        LocateCase{.name = "InvalidUtf8OfThreeBytes",
                   .pidof = R"(printf '\360\237\230x')",
                   .error = {"invalid utf-8 sequence of 3 bytes from index 0"}},
        LocateCase{.name = "IncompleteUtf8",
                   .pidof = R"(printf '42\342\202')",
                   .error = {"incomplete utf-8 byte sequence from index 2"}},
        LocateCase{.name = "ExitStatusOne",
                   .pidof = "echo 42; exit 1",
                   .proc = maps("42", MAPS),
                   .error = {NOT_FOUND}},
        LocateCase{.name = "KilledBySignal",
                   .pidof = "echo 42; kill -9 $$",
                   .proc = maps("42", MAPS),
                   .error = {NOT_FOUND}},
        LocateCase{
            .name = "NotExecutable",
            .pidof = "echo 42",
            .error = {"Failed to run `/bin/pidof xochitl`", "Permission denied (os error 13)"},
            .pidof_mode = 0644},
        LocateCase{.name = "NoSuchProgram",
                   .error = {"Failed to run `/bin/pidof xochitl`",
                             "No such file or directory (os error 2)"},
                   .pidof_exists = false}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows cover finding the result line. The device line must end with /dev/fb0, so "/dev/fb0
// (deleted)" and "/dev/fb01" do not count. The first match decides: with two device lines in a
// row, the second is taken as the result line and gives 0x3008. A device line with nothing after
// it is treated as not found. A maps file that cannot be opened gives the bare system error, while
// a failed read is wrapped in a message with the file name.
INSTANTIATE_TEST_SUITE_P(
    MapsFiles, Locate,
    ::testing::Values(
        LocateCase{.name = "NoMapsFile",
                   .pidof = "echo 7",
                   .error = {"No such file or directory (os error 2)"}},
        LocateCase{.name = "MapsCannotBeRead",
                   .pidof = "echo 7",
                   .proc = {{"7/maps/", ""}},
                   .error = {"Error reading file {proc}/7/maps", "Is a directory (os error 21)"}},
        LocateCase{.name = "NoDeviceLine",
                   .pidof = "echo 7",
                   .proc = maps("7", "1000-2000 r-xp\n3000-4000 /dev/fb0 (deleted)\n5-6 /dev/fb01"),
                   .error = {NO_LINE}},
        LocateCase{
            .name = "EmptyMaps", .pidof = "echo 7", .proc = maps("7", ""), .error = {NO_LINE}},
        LocateCase{.name = "DeviceLineIsLast",
                   .pidof = "echo 7",
                   .proc = maps("7", "1000-2000 r-xp\n3000-4000 rw-s /dev/fb0\n"),
                   .error = {NO_LINE}},
        LocateCase{.name = "DeviceLineIsLastWithoutLineFeed",
                   .pidof = "echo 7",
                   .proc = maps("7", "1000-2000 r-xp\n3000-4000 rw-s /dev/fb0"),
                   .error = {NO_LINE}},
        LocateCase{.name = "LastLineWithoutLineFeedIsTheResult",
                   .pidof = "echo 7",
                   .proc = result_line("5000-6000"),
                   .path = "{proc}/7/mem",
                   .offset = 0x5008},
        LocateCase{.name = "TwoDeviceLinesTakeTheSecond",
                   .pidof = "echo 7",
                   .proc = maps("7", "1000-2000 /dev/fb0\n3000-4000 /dev/fb0\n5000-6000\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0x3008},
        LocateCase{.name = "LineOfOnlyTheDevice",
                   .pidof = "echo 7",
                   .proc = maps("7", "/dev/fb0\nabc-def\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0xAC4},
        LocateCase{.name = "DeviceLineWithCarriageReturn",
                   .pidof = "echo 7",
                   .proc = maps("7", "1000-2000 /dev/fb0\r\nfffffff0\r\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0xFFFFFFF8},
        // A line that is not UTF-8 cannot be the device's mapping, even when its bytes end
        // with the device's name: it is skipped like any other, and the search goes on.
        LocateCase{.name = "InvalidLinesBeforeTheDeviceLineAreSkipped",
                   .pidof = "echo 7",
                   .proc = maps("7",
                                "1000-2000 \xFF\n3000-4000 rw\n5000-6000 \xC3 /dev/fb0\n"
                                "7000-8000\n9000-a000 /dev/fb0\nb000-c000\n"),
                   .path = "{proc}/7/mem",
                   .offset = 0xB008},
        LocateCase{
            .name = "InvalidResultLine",
            .pidof = "echo 7",
            .proc = result_line("5000-6000 \xC3\x28\n7000-8000\n"),
            .error = {"Error reading file {proc}/7/maps", "stream did not contain valid UTF-8"}},
        LocateCase{.name = "LinesLongerThanTheBuffer",
                   .pidof = "echo 7",
                   .proc = maps("7", long_line(9000, "r-xp\n") + long_line(9000, "/dev/fb0\n") +
                                         "9abc-" + long_line(9000, "rw-p\n")),
                   .path = "{proc}/7/mem",
                   .offset = 0x9AC4}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows cover reading the address, which is the text before the first dash, or the whole line
// if there is none. It is hexadecimal without a 0x prefix, in either case, with an optional plus
// sign and no surrounding space. The value itself must fit in 32 bits, so 100000000 is too large,
// but adding 8 wraps around: fffffffc gives 4.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Locate,
    ::testing::Values(LocateCase{.name = "NoDashIsTheWholeLine",
                                 .pidof = "echo 7",
                                 .proc = result_line("fff\n"),
                                 .path = "{proc}/7/mem",
                                 .offset = 0x1007},
                      LocateCase{.name = "NoDashAndNotHex",
                                 .pidof = "echo 7",
                                 .proc = result_line("fff rw-p\n"),
                                 .error = {ADDRESS, DIGIT}},
                      LocateCase{.name = "UpperCaseAndSign",
                                 .pidof = "echo 7",
                                 .proc = result_line("+ABCDEF00-ABCDF000 rw-p\n"),
                                 .path = "{proc}/7/mem",
                                 .offset = 0xABCDEF08},
                      LocateCase{.name = "LeadingZerosAreNotSignificant",
                                 .pidof = "echo 7",
                                 .proc = result_line("0000000000001000-2000\n"),
                                 .path = "{proc}/7/mem",
                                 .offset = 0x1008},
                      LocateCase{.name = "SumKeepsTheLow32Bits",
                                 .pidof = "echo 7",
                                 .proc = result_line("fffffffc-ffffffff rw-p\n"),
                                 .path = "{proc}/7/mem",
                                 .offset = 4},
                      LocateCase{.name = "StartsWithDash",
                                 .pidof = "echo 7",
                                 .proc = result_line("-1000 rw-p\n"),
                                 .error = {ADDRESS, EMPTY}},
                      LocateCase{.name = "EmptyLine",
                                 .pidof = "echo 7",
                                 .proc = result_line("\n"),
                                 .error = {ADDRESS, EMPTY}},
                      LocateCase{.name = "HexPrefix",
                                 .pidof = "echo 7",
                                 .proc = result_line("0x1000-2000\n"),
                                 .error = {ADDRESS, DIGIT}},
                      LocateCase{.name = "LeadingSpace",
                                 .pidof = "echo 7",
                                 .proc = result_line(" 1000-2000\n"),
                                 .error = {ADDRESS, DIGIT}},
                      LocateCase{.name = "CarriageReturnNotBeforeLineFeedStays",
                                 .pidof = "echo 7",
                                 .proc = result_line("3000\r"),
                                 .error = {ADDRESS, DIGIT}},
                      LocateCase{.name = "NineSignificantDigits",
                                 .pidof = "echo 7",
                                 .proc = result_line("100000000-100001000 rw-p\n"),
                                 .error = {ADDRESS, LARGE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocateFramebuffer, AnyOtherValueIsAFileNameReturnedUnchecked) {
  // The fake pidof cannot run, so reaching it would fail.
  TempDir dir;
  // Near misses of ":mem:" that differ in case, spacing or a single character, together with the
  // empty string and a path that does not exist. Each must come back unchanged with offset 0,
  // which also shows that nothing is trimmed or looked up.
  for (const std::string& path :
       std::vector<std::string>{":MEM:", ":mem: ", " :mem:", ":mem:/", ":mem", "mem:", "",
                                "/dev/fb0", dir.file("absent")}) {
    const auto located = locate_framebuffer(path, dir.file("no-pidof"), dir.file("no-proc"));
    ASSERT_TRUE(located.has_value()) << path;
    EXPECT_EQ(located->path, path);
    EXPECT_EQ(located->start_offset, 0u);
  }
  // An embedded NUL makes it longer than the sentinel, so not the sentinel.
  const std::string with_nul(":mem:\0", 6);
  // The string was built with an explicit length of 6, since a plain literal would end at the NUL
  // and be equal to ":mem:". The returned path must keep the NUL too.
  EXPECT_EQ(locate_framebuffer(with_nul, dir.file("no-pidof"), dir.file("no-proc"))->path,
            with_nul);
}

TEST(LocateFramebuffer, StopsReadingAndClosesTheMapsFileAtTheResultLine) {
  // The maps file is a pipe whose writer never ends it: a locator that read on past the result
  // line would block until the writer gives up, and the writer sees when the reader closes.
  TempDir dir;
  dir.write("pidof", "#!/bin/sh\necho 7\n");
  ASSERT_EQ(::chmod(dir.file("pidof").c_str(), 0755), 0);
  std::filesystem::create_directories(dir.file("proc/7"));
  const std::string fifo = dir.file("proc/7/maps");
  // Opening a FIFO blocks until the other end is opened as well, which is why the writing side
  // runs in a thread of its own while the locator reads here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  bool reader_closed = false;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = "1000-2000 /dev/fb0\n3000-4000 rw-p\n5000-6000 rw-p\n";
    // All three lines go out in one write, so the text beyond the result line is already there for
    // a reader that wants it. The descriptor then stays open, so such a reader would wait for more
    // instead of seeing the end of the file.
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
      pollfd event{fd, 0, 0};  // a pipe's writer gets POLLERR once no reader is left
      // No events are requested because POLLERR is reported regardless. The wait is limited to ten
      // seconds; after that poll returns 0, the flag stays false, and closing the descriptor
      // releases a reader that is still waiting, so the test fails instead of hanging.
      reader_closed = ::poll(&event, 1, 10000) == 1 && (event.revents & POLLERR) != 0;
    }
    ::close(fd);
  });
  const auto located = locate_framebuffer(":mem:", dir.file("pidof"), dir.file("proc"));
  // Must come before the assertions. A failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the process. Joining also makes the writer's value of
  // reader_closed visible here without a lock.
  writer.join();
  ASSERT_TRUE(located.has_value()) << located.error().links().front();
  EXPECT_EQ(located->start_offset, 0x3008u);
  EXPECT_TRUE(reader_closed) << "the maps file was read on past the result line";
}

}  // namespace
}  // namespace pixrelay::source
