// The tablet builds must run on a userland older than the build machine's and without a package
// manager: an ARM program of the tablet's width that loads nothing at start-up.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"

namespace pixrelay::testing {
namespace {

// Checks that `path` is a fixed-address ELF program of `elf_class` for `machine` that names no
// run-time loader and no shared libraries.
template <typename Header, typename Segment>
void expect_static_program(const char* path, unsigned char elf_class, Elf32_Half machine) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  Header header{};
  const bool header_read = ::pread(fd, &header, sizeof header, 0) == sizeof header;
  std::vector<Segment> segments;
  if (header_read && header.e_ident[EI_CLASS] == elf_class &&
      header.e_phentsize == sizeof(Segment)) {
    segments.resize(header.e_phnum);
    const auto size = static_cast<ssize_t>(segments.size() * sizeof(Segment));
    if (::pread(fd, segments.data(), static_cast<size_t>(size),
                static_cast<off_t>(header.e_phoff)) != size) {
      segments.clear();
    }
  }
  ::close(fd);

  ASSERT_TRUE(header_read);
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG), ELFMAG);
  EXPECT_EQ(header.e_ident[EI_CLASS], elf_class);
  EXPECT_EQ(header.e_machine, machine);
  EXPECT_EQ(header.e_type, ET_EXEC);  // not position-independent: static-pie still relocates
  ASSERT_EQ(segments.size(), header.e_phnum);
  for (const Segment& segment : segments) {
    // An interpreter or a dynamic section means a run-time loader and shared libraries.
    EXPECT_NE(segment.p_type, PT_INTERP);
    EXPECT_NE(segment.p_type, PT_DYNAMIC);
  }
}

TEST(TabletBinary, IsAnArmProgramOfTheTabletsWidthLinkedStatically) {
  const char* target = std::getenv("PIXRELAY_TARGET");
  if (target == nullptr || *target == '\0') GTEST_SKIP() << "not a tablet build";
  const char* path = std::getenv("PIXRELAY_BIN");
  ASSERT_NE(path, nullptr);
  const std::string build = target;
  if (build == "armhf") {
    expect_static_program<Elf32_Ehdr, Elf32_Phdr>(path, ELFCLASS32, EM_ARM);
  } else if (build == "aarch64") {
    expect_static_program<Elf64_Ehdr, Elf64_Phdr>(path, ELFCLASS64, EM_AARCH64);
  } else {
    FAIL() << "unknown tablet build " << build;
  }
}

}  // namespace
}  // namespace pixrelay::testing
