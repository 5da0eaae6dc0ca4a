#include "tablet/pen_fixture.h"

namespace pixrelay::testing {

long cpu_ticks(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name before this bracket may itself hold spaces or brackets, so fields are counted
  // from the last one.
  const std::size_t close = stat.rfind(')');
  // An unreadable stat file, as when the process has gone, leaves the text empty and gives -1.
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 on: state is 3, utime 14, stime 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stol(field);
    if (number == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::vector<std::string> processes_naming(const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : leftovers(part, -1, -1)) {
    // stoi stops at the first non-digit, so the line must start with the pid.
    const pid_t pid = std::stoi(line);
    found.push_back(std::string(1, process_state(pid)) + " " + line);
  }
  return found;
}

std::string records(std::vector<InputRecord> list) {
  const auto bytes = view::encode_input_records(list);
  return {bytes.begin(), bytes.end()};
}

// Key 0x140 at 1 brings the pen into range; it stays there until a record sets it to 0.
std::string hover_at(std::int32_t abs_x, std::int32_t abs_y) {
  return records({{.type = EV_KEY, .code = 0x140, .value = 1},
                  {.type = EV_ABS, .code = 0, .value = abs_x},
                  {.type = EV_ABS, .code = 1, .value = abs_y},
                  {}});
}

std::string finger() {
  return records({{.type = EV_ABS, .code = 0x2f, .value = 0},
                  {.type = EV_ABS, .code = 0x35, .value = 700},
                  {.type = EV_ABS, .code = 0x36, .value = 900},
                  {}});
}

// Frames are compared byte for byte, so the picture first loses the precision rgb565 cannot hold.
std::string screen(const Picture& picture) {
  return as_bytes(fixtures::quantised(picture, PixelFormat::Rgb565));
}

}  // namespace pixrelay::testing
