// The tablet build must run on a userland older than the build machine's and without a package
// manager: a 32-bit ARM program that loads nothing at start-up.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/process.h"

namespace pixrelay::testing {
namespace {

TEST(TabletBinary, IsA32BitArmProgramLinkedStatically) {
  if (!testing_32_bit_build()) GTEST_SKIP() << "not the tablet build";
  const char* path = std::getenv("PIXRELAY_BIN");
  ASSERT_NE(path, nullptr);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  Elf32_Ehdr header{};
  const bool header_read = ::pread(fd, &header, sizeof header, 0) == sizeof header;
  std::vector<Elf32_Phdr> segments;
  if (header_read && header.e_ident[EI_CLASS] == ELFCLASS32 &&
      header.e_phentsize == sizeof(Elf32_Phdr)) {
    segments.resize(header.e_phnum);
    const auto size = static_cast<ssize_t>(segments.size() * sizeof(Elf32_Phdr));
    if (::pread(fd, segments.data(), static_cast<size_t>(size), header.e_phoff) != size) {
      segments.clear();
    }
  }
  ::close(fd);

  ASSERT_TRUE(header_read);
  ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG), ELFMAG);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(header.e_machine, EM_ARM);
  EXPECT_EQ(header.e_type, ET_EXEC);  // not position-independent: static-pie still relocates
  ASSERT_EQ(segments.size(), header.e_phnum);
  for (const Elf32_Phdr& segment : segments) {
    // An interpreter or a dynamic section means a run-time loader and shared libraries.
    EXPECT_NE(segment.p_type, PT_INTERP);
    EXPECT_NE(segment.p_type, PT_DYNAMIC);
  }
}

}  // namespace
}  // namespace pixrelay::testing
