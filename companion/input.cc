/*
 * Turns what the kernel says about input devices into what the companion's loop needs: which event
 * nodes to open, whole records from the bytes read there, and the text line that carries the pen's
 * records. The device search and the line builder keep nothing between calls. The record filter
 * does: a record cut short by one read and the dropping after an overrun both carry over to the
 * next feed, so each device needs its own filter, reset when its node is reopened.
 */
#include <cstring>

#include "companion.h"

namespace pixrelay::companion {
namespace {

// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int shifted by 24.
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::string_view device_word(Device device) {
  switch (device) {
    case Device::pen:
      return "pen";
    case Device::touch:
      return "touch";
    case Device::keys:
      return "keys";
  }
  return "";
}

// The reference points into this object, so it must not outlive it.
const std::optional<std::string>& DeviceNodes::of(Device device) const {
  switch (device) {
    case Device::pen:
      return pen;
    case Device::touch:
      return touch;
    case Device::keys:
      break;
  }
  return keys;
}

DeviceNodes find_devices(std::string_view list, const DeviceNames& names) {
  struct Named {
    std::string_view name;
    std::optional<std::string> DeviceNodes::*node;
  };
  const Named NAMES[] = {{names.pen, &DeviceNodes::pen},
                         {names.touch, &DeviceNodes::touch},
                         {"gpio-keys", &DeviceNodes::keys},
                         {"30370000.snvs:snvs-powerkey", &DeviceNodes::keys}};
  DeviceNodes found;
  std::optional<std::string> DeviceNodes::*current = nullptr;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    if (line.starts_with("N: Name=\"") && line.ends_with("\"")) {
      const std::string_view name = line.substr(9, line.size() - 10);
      current = nullptr;
      for (const Named& named : NAMES) {
        // No break: if two entries share a name, the later one in NAMES wins.
        if (named.name == name) current = named.node;
      }
    } else if (line.starts_with("N: ")) {
      current = nullptr;
    } else if (line.starts_with("H: Handlers=") && current) {
      line.remove_prefix(12);
      while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view handler = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        // The first node found stays, so of two blocks that both map to keys the one listed
        // earlier is used.
        if (handler.starts_with("event") && !(found.*current)) {
          found.*current = "/dev/input/" + std::string(handler);
        }
      }
      current = nullptr;
    }
  }
  return found;
}

void RecordFilter::take(const std::uint8_t* bytes, std::vector<Record>& out) {
  // 8 for 16-byte records, 16 for 24-byte ones; type, code and value follow at +0, +2 and +4.
  const std::size_t fields = record_bytes_ - 8;  // after the two times
  const Record record{.type = u16_at(bytes + fields),
                      .code = u16_at(bytes + fields + 2),
                      .value = static_cast<std::int32_t>(u32_at(bytes + fields + 4))};
  if (record.type == EV_SYN && record.code == SYN_DROPPED) {
    dropping_ = true;
    return;
  }
  if (dropping_) {
    // The closing SYN_REPORT is itself dropped; records pass again from the one after it.
    if (record.type == EV_SYN && record.code == SYN_REPORT) dropping_ = false;
    return;
  }
  out.push_back(record);
}

// With 16-byte records, 10 bytes pending and 30 arriving, 6 complete the first record, 16 make a
// second and 8 wait in partial_.
void RecordFilter::feed(std::span<const std::uint8_t> bytes, std::vector<Record>& out) {
  if (pending_ > 0) {
    const std::size_t taken = std::min(record_bytes_ - pending_, bytes.size());
    std::memcpy(partial_ + pending_, bytes.data(), taken);
    pending_ += taken;
    bytes = bytes.subspan(taken);
    if (pending_ < record_bytes_) return;
    take(partial_, out);
    pending_ = 0;
  }
  while (bytes.size() >= record_bytes_) {
    take(bytes.data(), out);
    bytes = bytes.subspan(record_bytes_);
  }
  std::memcpy(partial_, bytes.data(), bytes.size());
  pending_ = bytes.size();
}

std::string pen_line(std::span<const Record> records) {
  std::string line(1, 'p');
  for (const Record& record : records) {
    line += ' ';
    line += std::to_string(record.type);
    line += ':';
    line += std::to_string(record.code);
    line += ':';
    line += std::to_string(record.value);
  }
  line += '\n';
  return line;
}

}  // namespace pixrelay::companion
