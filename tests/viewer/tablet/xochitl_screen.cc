// A stand-in for the tablet's user-interface process that holds a screen, built under the name
// xochitl so that the real pidof finds it. It maps the file given first (whose path ends in
// /dev/fb0) at a fixed low address, as the locator's stand-in does, and right after it a region
// of REGION_LENGTH bytes; the window that pixrelay's :mem: reads starts 8 bytes into that
// region, and the stand-in copies the first PASS_FILE there. It says "ready"; each 'n' on its
// standard input copies the next file (round the list) and answers "picture <i>"; the end of
// its input ends it.
//
// With --picture OFFSET:BYTES the picture is those bytes of each file, and it can move as
// xochitl 3.26 and 3.27 move theirs while they run: "m<N>\n" moves it N bytes further into the
// region (back for a negative N), copying it there, while its old place keeps what it held (as
// memory given back does); it answers "moved <offset>", and from then on 'n' draws there. With
// --back OFFSET xochitl keeps a second buffer there: 'n' draws into it first, and into the
// picture's own place (the one shown) a moment later.
//
//   xochitl <path ending in /dev/fb0> <REGION_LENGTH> [--picture OFFSET:BYTES [--back OFFSET]]
//           <PASS_FILE>...
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "locator/framebuffer_pattern.h"
#include "locator/stand_in.h"

namespace {

using namespace pixrelay::testing;

constexpr std::size_t WINDOW_START = 8;
// Between drawing into the back buffer and into the one shown.
constexpr auto BACK_FIRST = std::chrono::milliseconds(1500);

// `room` bytes of the file from byte `from` on (fewer when it ends first).
void copy_file(const char* path, std::uint8_t* to, std::size_t room, std::size_t from = 0) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(std::string("cannot open ") + path);
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) fail(std::string("cannot seek ") + path);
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

// The test's next command: 'n', or 'm' with its number (the digits up to a newline); 0 once the
// input has ended. Other bytes are ignored.
char next_command(long long& number) {
  for (;;) {
    char command = 0;
    const ssize_t got = ::read(STDIN_FILENO, &command, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read a command");
    if (got == 0) return 0;
    if (command == 'n') return command;
    if (command != 'm') continue;
    std::string digits;
    for (char c = 0; ::read(STDIN_FILENO, &c, 1) == 1 && c != '\n';) digits += c;
    number = std::strtoll(digits.c_str(), nullptr, 10);
    return command;
  }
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

  int first_pass = 3;
  std::size_t place = 0, bytes = 0;  // the picture's, with --picture
  std::optional<std::size_t> back;
  if (argc > first_pass + 1 && std::string(argv[first_pass]) == "--picture") {
    char* colon = nullptr;
    place = std::strtoull(argv[first_pass + 1], &colon, 10);
    bytes = std::strtoull(colon + 1, nullptr, 10);
    first_pass += 2;
  }
  if (argc > first_pass + 1 && std::string(argv[first_pass]) == "--back") {
    back = std::strtoull(argv[first_pass + 1], nullptr, 10);
    first_pass += 2;
  }
  const std::size_t source = place;  // where each file holds the picture
  std::vector<const char*> passes(argv + first_pass, argv + argc);
  if (passes.empty()) fail("no pass files");
  std::uint8_t* window = region + WINDOW_START;
  const std::size_t room = region_length - WINDOW_START;
  const auto draw = [&](std::size_t file, std::size_t at) {
    if (at + bytes > room) {
      errno = ERANGE;
      fail("the picture at " + std::to_string(at) + " does not fit in the region");
    }
    copy_file(passes[file], window + at, bytes, source);
  };
  std::size_t shown = 0;
  copy_file(passes[shown], window, room);
  if (back) draw(shown, *back);
  say("ready\n");
  for (long long number = 0;;) {
    const char command = next_command(number);
    if (command == 0) break;
    if (command == 'm') {
      if (bytes == 0) {
        errno = EINVAL;
        fail("a move needs --picture");
      }
      place = static_cast<std::size_t>(static_cast<long long>(place) + number);
      draw(shown, place);
      say("moved " + std::to_string(place) + "\n");
      continue;
    }
    shown = (shown + 1) % passes.size();
    if (bytes == 0) {
      copy_file(passes[shown], window, room);
    } else {
      if (back) {
        draw(shown, *back);
        std::this_thread::sleep_for(BACK_FIRST);
      }
      draw(shown, place);
    }
    say("picture " + std::to_string(shown) + "\n");
  }
  return 0;
}
