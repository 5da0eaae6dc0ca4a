// A stand-in for the tablet's user-interface process, built under the name xochitl so that the
// real pidof finds it. It maps the file given as its argument (whose path ends in /dev/fb0) at a
// fixed low address and a framebuffer region right after it, fills the region with generation 0
// of the pattern and says "ready". Each 'n' on its standard input refills the region with the
// next generation and answers "generation <g>"; end of input ends it.
//
//   xochitl <path ending in /dev/fb0>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "locator/framebuffer_pattern.h"
#include "locator/stand_in.h"

using namespace pixrelay::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    errno = EINVAL;
    fail("usage: xochitl <path ending in /dev/fb0>");
  }
  // Where Yama restricts ptrace to descendants, let the program under test, a sibling, read
  // this process's memory.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int device = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (device < 0) fail(std::string("cannot open ") + argv[1]);
  map_at(DEVICE_MAPPING_ADDRESS, page, PROT_READ, MAP_SHARED, device);
  ::close(device);  // the mapping keeps the file

  const std::size_t region_length = (REGION_LENGTH + page - 1) / page * page;
  auto* region =
      static_cast<std::uint8_t*>(map_at(DEVICE_MAPPING_ADDRESS + page, region_length,
                                        PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1));
  std::uint32_t generation = 0;
  const auto fill = [&] {
    for (std::uint32_t offset = 0; offset < REGION_LENGTH; ++offset) {
      region[offset] = pattern_byte(offset, generation);
    }
  };
  fill();
  say("ready\n");

  while (next_picture_asked()) {
    ++generation;
    fill();
    say("generation " + std::to_string(generation) + "\n");
  }
  return 0;
}
