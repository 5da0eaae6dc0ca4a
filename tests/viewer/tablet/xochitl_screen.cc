// A stand-in for the tablet's user-interface process that holds a screen, built under the name
// xochitl so that the real pidof finds it. It maps the file given first (whose path ends in
// /dev/fb0) at a fixed low address, as the locator's stand-in does, and right after it a region
// of REGION_LENGTH bytes; the window that pixrelay's :mem: reads starts 8 bytes into that
// region, and the stand-in copies the first PASS_FILE there. It says "ready"; each 'n' on its
// standard input copies the next file (round the list) and answers "picture <i>"; the end of
// its input ends it.
//
//   xochitl <path ending in /dev/fb0> <REGION_LENGTH> <PASS_FILE>...
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "locator/framebuffer_pattern.h"
#include "locator/stand_in.h"

namespace {

using namespace pixrelay::testing;

constexpr std::size_t WINDOW_START = 8;

void copy_file(const char* path, std::uint8_t* to, std::size_t room) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open ") + path);
  std::size_t done = 0;
  for (;;) {
    const ssize_t got = ::read(fd, to + done, room - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("cannot read ") + path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    if (done == room) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    errno = EINVAL;
    fail("usage: xochitl <path ending in /dev/fb0> <REGION_LENGTH> <PASS_FILE>...");
  }
  // pixrelay runs under sshd, not as a relative of this process: let it read this memory where
  // Yama restricts ptrace to descendants.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // A test killed outright must not leave a xochitl behind: the next one's pidof would find two.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int device = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (device < 0) fail(std::string("cannot open ") + argv[1]);
  map_at(pixrelay::testing::DEVICE_MAPPING_ADDRESS, page, PROT_READ, MAP_SHARED, device);
  ::close(device);

  const std::size_t wanted = std::strtoull(argv[2], nullptr, 10);
  const std::size_t region_length = (wanted + page - 1) / page * page;
  auto* region = static_cast<std::uint8_t*>(map_at(pixrelay::testing::DEVICE_MAPPING_ADDRESS + page,
                                                   region_length, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS, -1));

  std::vector<const char*> passes(argv + 3, argv + argc);
  std::size_t shown = 0;
  copy_file(passes[shown], region + WINDOW_START, region_length - WINDOW_START);
  say("ready\n");
  while (next_picture_asked()) {
    shown = (shown + 1) % passes.size();
    copy_file(passes[shown], region + WINDOW_START, region_length - WINDOW_START);
    say("picture " + std::to_string(shown) + "\n");
  }
  return 0;
}
