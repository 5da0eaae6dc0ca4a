// The report's archive read back by GNU tar: names, modes, owners, times and bytes, and the names
// ustar cannot hold.
#include "archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::view {
namespace {

using testing::Command;
using testing::Outcome;
using testing::TempDir;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Outcome tar(std::vector<std::string> args) {
  args.insert(args.begin(), "tar");
  return testing::run(Command{.argv = std::move(args), .set_env = {{"TZ", "UTC"}}});
}

TEST(Ustar, TarListsAndUnpacksEveryFileAsWritten) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  // A name of exactly 100 bytes fills ustar's name field with no NUL after it; longer ones are
  // split into its prefix (up to 155 bytes) and name at a '/'.
  const std::string hundred = "pixrelay-report/" + std::string(100 - 16, 'n');
  const std::string split = "pixrelay-report/" + std::string(60, 'd') + "/" + std::string(90, 'f');
  const std::string widest = std::string(155, 'p') + "/" + std::string(100, 'q');
  const std::vector<ArchiveFile> files{
      {.name = "pixrelay-report/report.txt", .bytes = bytes_of("a report\n")},
      {.name = "pixrelay-report/empty", .bytes = {}},
      {.name = "pixrelay-report/block", .bytes = bytes_of(std::string(512, 'b'))},
      {.name = "pixrelay-report/block-and-one", .bytes = bytes_of(std::string(513, 'c'))},
      {.name = "pixrelay-report/binary", .bytes = bytes_of(every_byte)},
      {.name = hundred, .bytes = bytes_of("hundred")},
      {.name = split, .bytes = bytes_of("split")},
      {.name = widest, .bytes = bytes_of("widest")},
  };
  const std::time_t mtime = 1767225600;  // 2026-01-01 00:00:00 UTC
  auto archive = ustar(files, mtime);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->size() % 512, 0u);
  auto compressed = gzip(*archive);
  ASSERT_TRUE(compressed) << compressed.error();

  const TempDir dir;
  const std::string path =
      dir.write("report.tar.gz", std::string(compressed->begin(), compressed->end()));
  const Outcome listed = tar({"--full-time", "--numeric-owner", "-tzvf", path});
  ASSERT_EQ(describe(listed.exit), "exit status 0") << listed.err;
  EXPECT_EQ(listed.err, "");
  std::string expected;
  for (const ArchiveFile& file : files) {
    char size[32];
    std::snprintf(size, sizeof size, "%zu", file.bytes.size());
    expected += "-rw-r--r-- 0/0 " + std::string(size) + " 2026-01-01 00:00:00 " + file.name + "\n";
  }
  // tar pads the size column to a width of its own: compare with the spaces squeezed.
  const auto squeezed = [](std::string text) {
    std::string out;
    for (const char c : text) {
      if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    }
    return out;
  };
  EXPECT_EQ(squeezed(listed.out), squeezed(expected));

  const Outcome unpacked = tar({"-xzf", path, "-C", dir.path()});
  ASSERT_EQ(describe(unpacked.exit), "exit status 0") << unpacked.err;
  for (const ArchiveFile& file : files) {
    const std::string contents = testing::read_file(dir.file(file.name));
    EXPECT_EQ(contents, std::string(file.bytes.begin(), file.bytes.end())) << file.name;
  }
}

TEST(Ustar, NamesUstarCannotHoldAreRefusedNamingThem) {
  const std::vector<std::string> refused{
      "", std::string(101, 'a'),                           // no '/' to split at
      "pixrelay-report/" + std::string(101, 'b'),          // the part after the '/' is too long
      std::string(156, 'c') + "/" + std::string(10, 'd'),  // the part before it is too long
  };
  for (const std::string& name : refused) {
    const std::vector<ArchiveFile> files{{.name = "pixrelay-report/ok", .bytes = {}},
                                         {.name = name, .bytes = bytes_of("x")}};
    auto archive = ustar(files, 0);
    ASSERT_FALSE(archive) << name;
    const std::string start = name.empty() ? "cannot archive a file without a name"
                                           : "cannot archive " + name + ": a name of " +
                                                 std::to_string(name.size()) + " bytes";
    EXPECT_TRUE(archive.error().starts_with(start)) << archive.error();
  }
}

}  // namespace
}  // namespace pixrelay::view
