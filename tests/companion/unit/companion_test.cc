// The companion's pure parts: finding the devices, the records it passes on and drops, the
// link's queue, the picture's place and the lease.
#include "companion.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace pixrelay::companion {
namespace {

// Records as the tablet's kernel writes them: seconds, microseconds (4 bytes each on the 32-bit
// tablets, 8 on the 64-bit ones), type, code, value.
std::vector<std::uint8_t> bytes_of(std::vector<Record> records,
                                   std::size_t record_bytes = RECORD_BYTES) {
  // The time bytes fill whatever is left of a record after its last 8 bytes (type 2, code 2, value
  // 4). They hold 0x00, 0x11, 0x22 and so on, not zeros, so a filter that reads from the wrong
  // offset gets wrong records rather than plausible empty ones. The largest, 0x11 * 15 = 0xFF,
  // still fits a byte.
  std::vector<std::uint8_t> out;
  for (const Record& record : records) {
    for (std::size_t i = 0; i < record_bytes - 8; ++i) {
      out.push_back(static_cast<std::uint8_t>(0x11 * i));
    }
    // Low byte first: a value of 15725 (0x3D6D) becomes 6D 3D 00 00.
    const auto put = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(record.type, 2);
    put(record.code, 2);
    // The cast turns -5 into 0xFFFFFFFB, so the sign survives as FB FF FF FF.
    put(static_cast<std::uint32_t>(record.value), 4);
  }
  return out;
}

// Comparing as text makes a failed check print the records themselves. Type, code and value all
// appear in the line, so no difference is hidden.
std::string text_of(const std::vector<Record>& records) { return pen_line(records); }

constexpr std::string_view REMARKABLE_2 =
    "I: Bus=0019 Vendor=0000 Product=0000 Version=0000\n"
    "N: Name=\"30370000.snvs:snvs-powerkey\"\n"
    "P: Phys=snvs-pwrkey/input0\n"
    "H: Handlers=kbd event0 \n"
    "B: EV=3\n\n"
    "I: Bus=0018 Vendor=056a Product=0000 Version=0036\n"
    "N: Name=\"Wacom I2C Digitizer\"\n"
    "H: Handlers=event1 \n\n"
    "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\n"
    "N: Name=\"pt_mt\"\n"
    "H: Handlers=event2 \n\n";

TEST(FindDevices, ByNameInTheInputDevicesList) {
  // Each missing device is expected as nullopt, independently of the others. Cases that leave out
  // `names` run with the default device names.
  struct Case {
    std::string_view list;
    std::optional<std::string> pen, touch, keys;
    DeviceNames names = {};
  };
  const Case cases[] = {
      {REMARKABLE_2, "/dev/input/event1", "/dev/input/event2", "/dev/input/event0"},
      // The reMarkable 1's keys, and the touch screen listed before the pen.
      {"N: Name=\"gpio-keys\"\nH: Handlers=kbd event2\n\nN: Name=\"cyttsp5_mt\"\nH: "
       "Handlers=event1\n\nN: Name=\"pt_mt\"\nH: Handlers=mouse0 event3\n\n"
       "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event0\n",
       "/dev/input/event0", "/dev/input/event3", "/dev/input/event2"},
      // A name that only starts like the pen's, and a handlers line with no name before it.
      {"N: Name=\"Wacom I2C Digitizer 2\"\nH: Handlers=event4\n\nH: Handlers=event5\n",
       std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      // Another model's names.
      {"N: Name=\"Elan marker input\"\nH: Handlers=event2\n\nN: Name=\"pt_mt\"\nH: "
       "Handlers=event3\n\nN: Name=\"elan_touchscreen\"\nH: Handlers=event4\n",
       "/dev/input/event2", "/dev/input/event4", std::nullopt,
       DeviceNames{.pen = "Elan marker input", .touch = "elan_touchscreen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    const DeviceNodes found = find_devices(c.list, c.names);
    EXPECT_EQ(found.pen, c.pen);
    EXPECT_EQ(found.touch, c.touch);
    EXPECT_EQ(found.keys, c.keys);
    // Looking a node up by device must agree with reading the field.
    EXPECT_EQ(found.of(Device::pen), c.pen);
  }
}

TEST(RecordFilter, PassesWholeRecordsAndDropsFromSynDroppedToTheNextReport) {
  const Record pen_in{.type = 1, .code = 0x140, .value = 1};
  const Record x{.type = 3, .code = 0, .value = -5};
  const Record y{.type = 3, .code = 1, .value = 15725};
  const Record report{};
  // The kernel's SYN_DROPPED: the reader fell behind and events were lost, so what follows up to
  // the next report is incomplete.
  const Record dropped{.type = 0, .code = 3, .value = 0};
  struct Case {
    const char* name;
    std::vector<Record> in;
    std::vector<Record> out;
  };
  // In the second case pen_in has already gone out when the drop arrives and is not taken back.
  // The x, y and report after it vanish, and the next y and report pass again.
  const Case cases[] = {
      {"plain", {pen_in, x, y, report}, {pen_in, x, y, report}},
      {"dropped up to and with the report",
       {pen_in, dropped, x, y, report, y, report},
       {pen_in, y, report}},
      {"dropped at the end stays dropping", {x, report, dropped, x}, {x, report}},
  };
  for (const Case& c : cases) {
    // 16 bytes with 4-byte times, 24 with 8-byte ones; the same records must come out of both
    // layouts.
    for (const std::size_t record_bytes : {RECORD_BYTES, RECORD_BYTES_64}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(record_bytes) + "-byte records");
      const auto bytes = bytes_of(c.in, record_bytes);
      // Whole, and a byte at a time.
      for (const std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
        // A new filter for each read size, because half a record or a drop in progress carries
        // over from one feed to the next.
        RecordFilter filter(record_bytes);
        std::vector<Record> got;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
          // Feeding appends to `got`. The last read is cut to what is left, since a span must not
          // reach past its end. Steps of 7 share no factor with 16 or 24, so over the seven-record
          // case reads begin at every offset within a record.
          filter.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)), got);
        }
        EXPECT_EQ(text_of(got), text_of(c.out)) << "in reads of " << step;
      }
    }
  }
  // Opened again: a record begun before is forgotten, and so is dropping.
  RecordFilter filter;
  std::vector<Record> got;
  const auto first = bytes_of({dropped, x});
  // 29 of the 32 bytes: the whole drop marker and 13 bytes of x, which leaves the filter both
  // dropping and in the middle of a record.
  filter.feed(std::span(first).first(first.size() - 3), got);
  // Without this the first 3 bytes of y would complete x, and the records after it would be read
  // out of step.
  filter.reset();
  const auto after = bytes_of({y, report});
  filter.feed(after, got);
  EXPECT_EQ(text_of(got), text_of({y, report}));
}

TEST(PenLine, IsTypeCodeValueInDecimal) {
  EXPECT_EQ(pen_line(std::vector<Record>{
                {.type = 1, .code = 320, .value = 1}, {.type = 3, .code = 0, .value = -7}, {}}),
            "p 1:320:1 3:0:-7 0:0:0\n");
}

TEST(SendQueue, OfTheEstablishedConnectionWithThePorts) {
  // Ports and queue sizes are hexadecimal: 0016 is port 22. The state follows the two addresses,
  // with 01 for established, 0A for listening and 06 for time-wait. The bytes waiting to be sent
  // stand before the colon of the next field.
  constexpr std::string_view TABLE =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0\n"
      "   1: 0100007F:0016 0100007F:C350 01 0001A2B3:00000000 01:00000014 00000000     0\n"
      "   2: 0100007F:0016 0100007F:C351 01 00000010:00000000 01:00000014 00000000     0\n"
      "   3: 0100007F:1F90 0100007F:C352 06 00000400:00000000 01:00000014 00000000     0\n";
  // No `remote` means that any peer will do; no `queued` means that no established row matches.
  struct Case {
    unsigned local;
    std::optional<unsigned> remote;
    std::optional<std::uint64_t> queued;
  };
  // Row 0 also has port 22 but only listens, so the search without a peer passes it and takes row
  // 1's 0x1A2B3. Peer 0xC352 exists, but on another local port.
  const Case cases[] = {
      {22, 0xC350, 0x1A2B3},           {22, 0xC351, 0x10},
      {22, std::nullopt, 0x1A2B3},  // the first established one
      {22, 0xC352, std::nullopt},      {0x1F90, std::nullopt, std::nullopt},  // not established
      {23, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(send_queue(TABLE, c.local, c.remote), c.queued) << c.local;
  }
  // tcp6's longer addresses.
  EXPECT_EQ(send_queue("   0: 0000000000000000FFFF00000100007F:0016 "
                       "0000000000000000FFFF00000100007F:D431 01 00000200:00000000 00:0 0 0\n",
                       22, 0xD431),
            0x200u);
}

TEST(SshPorts, AreTheServersAndTheClients) {
  // The client's address and port come first, then the server's, so the local port is the fourth
  // field and the remote one the second.
  const auto ports = ssh_ports("10.11.99.2 51234 10.11.99.1 22");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->local, 22u);
  EXPECT_EQ(ports->remote, 51234u);
  // No fields, a missing server port, and ports that are not numbers.
  for (const std::string_view bad : {"", "10.11.99.2 51234 10.11.99.1", "a b c d"}) {
    EXPECT_FALSE(ssh_ports(bad)) << bad;
  }
}

TEST(ParsePicture, FileStartRowBytesAndRows) {
  // The start may be hexadecimal with 0x or plain decimal, as the 16 further down shows.
  const auto mem = parse_picture("/proc/812/mem:0x7f01a008:5616:1872");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->file, "/proc/812/mem");
  EXPECT_EQ(mem->start, 0x7f01a008u);
  EXPECT_EQ(mem->row_bytes, 5616u);
  EXPECT_EQ(mem->rows, 1872u);
  // Every 32nd row: 59 rows of 1872 (the last one is row 1856).
  EXPECT_EQ(mem->bytes(), 59u * 5616);
  // The three numbers are taken from the right, so a path may hold colons itself.
  const auto colons = parse_picture("a:b:16:2:3");
  ASSERT_TRUE(colons);
  EXPECT_EQ(colons->file, "a:b");
  EXPECT_EQ(colons->start, 16u);
  // Refused are missing fields, an empty path, zero row bytes or rows, a negative start, and a 0x
  // without digits.
  for (const std::string_view bad : {"", "file", "file:1:2", ":1:2:3", "f:x:2:3", "f:1:0:3",
                                     "f:1:2:0", "f:-1:2:3", "f:0x:2:3"}) {
    EXPECT_FALSE(parse_picture(bad)) << bad;
  }
}

TEST(Lease, StopsUntilItRunsOutOrWakes) {
  Lease lease;
  EXPECT_FALSE(lease.stopped(0));
  // Start and length: 1000 + 3000 ends the rest at 4000, so 3999 is the last stopped moment.
  lease.rest(1000, 3000);
  EXPECT_TRUE(lease.stopped(3999));
  lease.rest(3000, 3000);  // renewed
  // The renewal counts from its own start, 3000 + 3000 = 6000, and replaces the earlier end at
  // 4000. The end itself is no longer stopped.
  EXPECT_TRUE(lease.stopped(5999));
  EXPECT_FALSE(lease.stopped(6000));
  EXPECT_FALSE(lease.stopped(6001));
  lease.rest(7000, 3000);
  // Waking ends the rest at once, though it would have run to 10000.
  lease.wake();
  EXPECT_FALSE(lease.stopped(7001));
}

}  // namespace
}  // namespace pixrelay::companion
