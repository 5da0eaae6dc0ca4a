#include <charconv>

#include "companion.h"

namespace pixrelay::companion {
namespace {

// The next word of `text` (spaces before it skipped), taken off it.
std::string_view next_word(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const std::size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

template <class T>
bool number(std::string_view text, T& into, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into, base);
  return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// The port of "0100007F:0016" (an address and a port in hex).
std::optional<unsigned> port_of(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  unsigned port = 0;
  if (colon == std::string_view::npos || !number(address.substr(colon + 1), port, 16)) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::optional<std::uint64_t> send_queue(std::string_view table, unsigned local,
                                        std::optional<unsigned> remote) {
  constexpr std::string_view ESTABLISHED = "01";
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // "  1: 0100007F:0016 0100007F:B2C4 01 00000000:00000000 ..."
    (void)next_word(line);
    const auto here = port_of(next_word(line));
    const auto there = port_of(next_word(line));
    const std::string_view state = next_word(line);
    const std::string_view queues = next_word(line);
    if (!here || *here != local || !there || (remote && *there != *remote)) continue;
    if (state != ESTABLISHED) continue;
    std::uint64_t queued = 0;
    if (number(queues.substr(0, queues.find(':')), queued, 16)) return queued;
  }
  return std::nullopt;
}

std::optional<Ports> ssh_ports(std::string_view ssh_connection) {
  (void)next_word(ssh_connection);
  const std::string_view client_port = next_word(ssh_connection);
  (void)next_word(ssh_connection);
  const std::string_view server_port = next_word(ssh_connection);
  Ports ports;
  unsigned remote = 0;
  if (!number(server_port, ports.local, 10) || !number(client_port, remote, 10)) {
    return std::nullopt;
  }
  ports.remote = remote;
  return ports;
}

std::optional<PictureSample> parse_picture(std::string_view text) {
  // The last three fields are numbers, which hold no colons; the file before them may.
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[i] = text.substr(colon + 1);
    text = text.substr(0, colon);
  }
  PictureSample sample{.file = std::string(text)};
  const bool hex = fields[0].starts_with("0x");
  if (text.empty() || !number(hex ? fields[0].substr(2) : fields[0], sample.start, hex ? 16 : 10) ||
      !number(fields[1], sample.row_bytes, 10) || !number(fields[2], sample.rows, 10) ||
      sample.row_bytes == 0 || sample.rows == 0) {
    return std::nullopt;
  }
  return sample;
}

}  // namespace pixrelay::companion
