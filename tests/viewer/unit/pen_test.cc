// The pen's records as the tablet's kernel writes them (16 bytes, or 24 on a 64-bit kernel,
// little-endian) turned into pen reports: positions, pressure, range, the eraser, and what is done
// with bad input.
#include "tablet/pen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tablet/model.h"
#include "tablet/probe.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// linux/input-event-codes.h, written out here as the tablet's kernel has them.
constexpr std::uint16_t SYN = 0, KEY = 1, ABS = 3;
// These codes go with KEY, where 1 means pressed or near and 0 means released or gone; those on
// the next line go with ABS. A code says nothing without its type: 0 is the report under SYN but
// the X axis under ABS.
constexpr std::uint16_t TOOL_PEN = 0x140, TOOL_RUBBER = 0x141, TOUCH = 0x14a, STYLUS = 0x14b;
constexpr std::uint16_t X = 0, Y = 1, PRESSURE = 0x18, DISTANCE = 0x19, TILT_X = 0x1a;

// The time stamp is the same in every record. The decoder's tests compare a report's `arrived`,
// which comes from the call to feed, so they do not depend on it.
InputRecord rec(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  return {
      .seconds = 1700000000, .microseconds = 250000, .type = type, .code = code, .value = value};
}
// Closes a group: the changes since the last one become a single report. Records with no such end
// give no report at all.
InputRecord report() { return rec(SYN, 0, 0); }

TEST(InputRecords, AreSixteenLittleEndianBytesReadFieldByField) {
  // Written out byte by byte: the computer's own struct input_event is 24 bytes.
  const std::uint8_t bytes[16] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x80,
                                  0x03, 0x00, 0x18, 0x00, 0xff, 0xff, 0xff, 0xff};
  // Low byte first: 78 56 34 12 reads as 0x12345678. The microseconds have their top bit set and
  // must stay positive, while four bytes of ff in the value must come out as -1.
  const InputRecord record = read_input_record(bytes);
  EXPECT_EQ(record.seconds, 0x12345678u);
  EXPECT_EQ(record.microseconds, 0x80000001u);
  EXPECT_EQ(record.type, 3);
  EXPECT_EQ(record.code, 0x18);
  EXPECT_EQ(record.value, -1);
  // The tests below build their streams with this encoder, so it is held to the same sixteen bytes
  // as the reader.
  const std::vector<std::uint8_t> again = encode_input_records(std::vector{record});
  EXPECT_EQ(again, std::vector<std::uint8_t>(bytes, bytes + 16));
}

TEST(InputRecords, OfA64BitKernelAre24BytesWithWideTimes) {
  // u64 seconds, u64 microseconds, then type, code and value as on a 32-bit kernel.
  const std::uint8_t bytes[24] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00,
                                  0x40, 0x42, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x03, 0x00, 0x01, 0x00, 0xfe, 0xff, 0xff, 0xff};
  const InputRecord record = read_input_record(bytes, INPUT_RECORD_BYTES_64);
  EXPECT_EQ(record.seconds, 0x112345678u);
  EXPECT_EQ(record.microseconds, 1000000u);
  EXPECT_EQ(record.type, 3);
  EXPECT_EQ(record.code, 1);
  EXPECT_EQ(record.value, -2);
  EXPECT_EQ(encode_input_records(std::vector{record}, INPUT_RECORD_BYTES_64),
            std::vector<std::uint8_t>(bytes, bytes + 24));
}

// Each model's pen, its records in the model's size, fed in pieces that split records: the
// pointer lands where the pen is on that model's upright screen.
TEST(PenRecords, EachModelsPenLandsWhereItIsOnItsUprightScreen) {
  const struct {
    const char* machine;
    std::size_t record_bytes;
    std::int32_t abs_x, abs_y;
    double x, y;  // in the upright screen's pixels
  } cases[] = {
      // Lying on its side: ABS_X up the long side from the bottom, ABS_Y across from the left.
      {"reMarkable 2.0", 16, 20966, 0, 0, 0},
      {"reMarkable 2.0", 16, 0, 15725, 1404, 1872},
      {"reMarkable 1.0", 16, 10483, 15725, 1404, 936},
      // Upright already: ABS_X across from the left, ABS_Y down from the top.
      {"reMarkable Ferrari", 24, 5590, 15340, 810, 2160},
      {"reMarkable Ferrari", 24, 11180, 0, 1620, 0},
      {"reMarkable Chiappa", 24, 6760, 5980, 954, 848},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + std::to_string(c.abs_x) + "," +
                 std::to_string(c.abs_y));
    const TabletModel* model = model_of_machine(c.machine);
    ASSERT_NE(model, nullptr);
    const auto bytes = encode_input_records(
        std::vector{rec(KEY, TOOL_PEN, 1), rec(ABS, X, c.abs_x), rec(ABS, Y, c.abs_y), report()},
        c.record_bytes);
    PenDecoder decoder(model->pen, c.record_bytes);
    std::vector<PenReport> reports;
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      decoder.feed({bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at)}, Clock::now(),
                   reports);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NEAR(reports[0].x, c.x, 1e-9);
    EXPECT_NEAR(reports[0].y, c.y, 1e-9);
    EXPECT_TRUE(reports[0].in_range);
    EXPECT_EQ(decoder.take_problem(), std::nullopt);
  }
}

struct PenCase {
  const char* name;
  std::vector<InputRecord> records;
  std::size_t cut = 0;  // bytes taken off the end of the stream
  std::size_t reports;
  // The last report.
  double x, y, pressure;
  bool in_range, touching, eraser;
  std::optional<std::string> problem;
  // The case's name in test names and failures, not its bytes.
  friend void PrintTo(const PenCase& c, std::ostream* out) { *out << c.name; }
};

class PenRecords : public ::testing::TestWithParam<PenCase> {};

TEST_P(PenRecords, GiveTheReportsAndOneProblem) {
  const PenCase& c = GetParam();
  std::vector<std::uint8_t> bytes = encode_input_records(c.records);
  // The cut must not exceed the stream, or the unsigned size wraps round. Five records are 80
  // bytes; taking off 5 leaves four whole records and 11 bytes of the fifth.
  bytes.resize(bytes.size() - c.cut);
  // Whole, and in reads of 1, 7 and 17 bytes: the same reports.
  for (const std::size_t read : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{17}}) {
    SCOPED_TRACE("reads of " + std::to_string(read));
    // New for each read size: a decoder keeps the pen's state and any unfinished record from one
    // feed to the next.
    PenDecoder decoder;
    std::vector<PenReport> reports;
    const auto arrived = Clock::now();
    // Reads of 1 and 7 bytes never hold a whole record, so it has to be pieced together; 17 bytes
    // hold one record and the first byte of the next. The last read is shortened to what is left.
    for (std::size_t at = 0; at < bytes.size(); at += read) {
      decoder.feed(std::span(bytes).subspan(at, std::min(read, bytes.size() - at)), arrived,
                   reports);
    }
    // Bytes left over could be a record still on its way, so only the end of the stream shows that
    // it was cut short.
    decoder.finish();
    ASSERT_EQ(reports.size(), c.reports);
    if (!reports.empty()) {
      const PenReport& last = reports.back();
      // Positions are divided and scaled as doubles, so they are compared with a small tolerance
      // instead of exactly.
      EXPECT_NEAR(last.x, c.x, 1e-9);
      EXPECT_NEAR(last.y, c.y, 1e-9);
      EXPECT_NEAR(last.pressure, c.pressure, 1e-9);
      EXPECT_EQ(last.in_range, c.in_range);
      EXPECT_EQ(last.touching, c.touching);
      EXPECT_EQ(last.eraser, c.eraser);
      EXPECT_EQ(last.arrived, arrived);
    }
    // In out_of_range_clamps three values are bad (30000, -5 and 9000), but just the first in the
    // stream is named; the other two are clamped without a word.
    EXPECT_EQ(decoder.take_problem(), c.problem);
    EXPECT_EQ(decoder.take_problem(), std::nullopt) << "a problem is said once";
  }
}

// The tablet's axes lie across the picture's: ABS_Y gives x, and ABS_X gives y counted from the
// far end. ABS_Y 3145 is a fifth of 15725, so x is 280.8; ABS_X 10483 is half of 20966, so y is
// 936. The tool keys decide the range: a touch without a tool does not count, and a pen that
// leaves keeps its last position. Pressure is a share of 4095 and is passed on even when nothing
// touches.
INSTANTIATE_TEST_SUITE_P(
    Pen, PenRecords,
    ::testing::Values(
        // x = ABS_Y x 1404 / 15725, y = (20966 - ABS_X) x 1872 / 20966.
        PenCase{"hover_in_the_middle",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 10483), rec(ABS, Y, 3145),
                 rec(ABS, DISTANCE, 40), rec(ABS, TILT_X, -2300), report()},
                0,
                1,
                280.8,
                936,
                0,
                true,
                false,
                false,
                std::nullopt},
        PenCase{"touch_with_pressure",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 10483), rec(ABS, Y, 3145), report(),
                 rec(KEY, TOUCH, 1), rec(ABS, PRESSURE, 4095), report(), rec(ABS, PRESSURE, 1365),
                 rec(KEY, STYLUS, 1), report()},
                0,
                3,
                280.8,
                936,
                1365.0 / 4095,
                true,
                true,
                false,
                std::nullopt},
        PenCase{"eraser",
                {rec(KEY, TOOL_RUBBER, 1), rec(ABS, X, 20966), rec(ABS, Y, 15725), report(),
                 rec(KEY, TOUCH, 1), rec(ABS, PRESSURE, 100), report()},
                0,
                2,
                1404,
                0,
                100.0 / 4095,
                true,
                true,
                true,
                std::nullopt},
        PenCase{"leaving_range",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 0), rec(ABS, Y, 0), report(),
                 rec(KEY, TOOL_PEN, 0), report()},
                0,
                2,
                0,
                1872,
                0,
                false,
                false,
                false,
                std::nullopt},
        PenCase{"touch_without_a_tool_is_not_touching",
                {rec(KEY, TOUCH, 1), rec(ABS, X, 0), rec(ABS, Y, 15725), report()},
                0,
                1,
                1404,
                1872,
                0,
                false,
                false,
                false,
                std::nullopt},
        PenCase{"corner_top_left",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 20966), rec(ABS, Y, 0), report()},
                0,
                1,
                0,
                0,
                0,
                true,
                false,
                false,
                std::nullopt},
        PenCase{"out_of_range_clamps",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 30000), rec(ABS, Y, -5),
                 rec(ABS, PRESSURE, 9000), report()},
                0,
                1,
                0,
                0,
                1,
                true,
                false,
                false,
                std::string("ABS_X 30000 is outside 0 to 20966; clamped")},
        PenCase{"unknown_type_and_code",
                {rec(KEY, TOOL_PEN, 1), rec(0x15, 7, 1), rec(ABS, 0x2f, 3), rec(ABS, X, 10483),
                 rec(ABS, Y, 3145), report()},
                0,
                1,
                280.8,
                936,
                0,
                true,
                false,
                false,
                std::string("unknown event type 0x15 code 0x7; skipped")},
        PenCase{"a_record_cut_short",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 10483), rec(ABS, Y, 3145), report(),
                 rec(ABS, X, 1)},
                5,
                1,
                280.8,
                936,
                0,
                true,
                false,
                false,
                std::string("a record cut short after 11 of its 16 bytes")},
        PenCase{"nothing_before_a_report",
                {rec(KEY, TOOL_PEN, 1), rec(ABS, X, 5)},
                0,
                0,
                0,
                0,
                0,
                false,
                false,
                false,
                std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PenRecords, AFloodOfReportsIsDecodedWhole) {
  // The tool is pressed once and holds for all the reports that follow.
  std::vector<InputRecord> records{rec(KEY, TOOL_PEN, 1)};
  for (int i = 0; i < 20000; ++i) {
    // The remainder keeps ABS_X within 0 to 20966 however long the loop is made, as a clamped
    // value would leave a problem behind and fail the last check.
    records.push_back(rec(ABS, X, i % 20967));
    records.push_back(report());
  }
  const auto bytes = encode_input_records(records);
  PenDecoder decoder;
  std::vector<PenReport> reports;
  // All 40001 records, 640016 bytes, go in with one call, and none of the reports may be dropped
  // or merged.
  decoder.feed(bytes, Clock::now(), reports);
  ASSERT_EQ(reports.size(), 20000u);
  // The last ABS_X is 19999, so y is 967 x 1872 / 20966, about 86.34. No ABS_Y was sent, so x is
  // not checked.
  EXPECT_NEAR(reports.back().y, (20966.0 - 19999 % 20967) * 1872 / 20966, 1e-9);
  EXPECT_EQ(decoder.take_problem(), std::nullopt);
}

// The probe's script run by BusyBox's sh (the tablet's) over a device list as each model shows
// it: the model's pen and touch screen are found by name, not by number.
TEST(ProbeDevices, FindsTheModelsPenAndTouchScreenByName) {
  const struct {
    const char* name;
    std::string devices;  // none: no such file
    std::optional<std::string> pen, touch;
    const char* machine = "reMarkable 2.0";
  } cases[] = {
      {"remarkable_1",
       "I: Bus=0018 Vendor=056a Product=0000 Version=0036\nN: Name=\"Wacom I2C Digitizer\"\n"
       "H: Handlers=event0 \n\nN: Name=\"cyttsp5_mt\"\nH: Handlers=event1 \n\n"
       "N: Name=\"gpio-keys\"\nH: Handlers=kbd event2 \n\n",
       "/dev/input/event0", "/dev/input/event1", "reMarkable 1.0"},
      {"paper_pro",
       "N: Name=\"Elan touch input\"\nH: Handlers=event3 \n\n"
       "N: Name=\"Elan marker input\"\nH: Handlers=event2 \n\n",
       "/dev/input/event2", "/dev/input/event3", "reMarkable Ferrari"},
      {"another_models_names", "N: Name=\"Elan marker input\"\nH: Handlers=event2\n", std::nullopt,
       std::nullopt},
      {"remarkable_2",
       "I: Bus=0019 Vendor=0000 Product=0000 Version=0000\nN: "
       "Name=\"30370000.snvs:snvs-powerkey\"\n"
       "H: Handlers=kbd event0 \n\n"
       "I: Bus=0018 Vendor=056a Product=0000 Version=0036\nN: Name=\"Wacom I2C Digitizer\"\n"
       "P: Phys=\nH: Handlers=event1 \nB: EV=b\n\n"
       "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\nN: Name=\"pt_mt\"\n"
       "H: Handlers=mouse0 event2 \n\n",
       "/dev/input/event1", "/dev/input/event2"},
      {"numbered_otherwise",
       "N: Name=\"pt_mt\"\nH: Handlers=event0\n\nN: Name=\"Wacom I2C Digitizer\"\n"
       "H: Handlers=mouse1 event7\n",
       "/dev/input/event7", "/dev/input/event0"},
      {"no_pen", "N: Name=\"pt_mt\"\nH: Handlers=event2\n", std::nullopt, "/dev/input/event2"},
      {"a_name_that_only_begins_alike", "N: Name=\"Wacom I2C Digitizer 2\"\nH: Handlers=event1\n",
       std::nullopt, std::nullopt},
      {"no_list", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    std::filesystem::create_directories(dir.file("sys/devices/soc0"));
    dir.write("sys/devices/soc0/machine", std::string(c.machine) + "\n");
    if (!c.devices.empty()) {
      std::filesystem::create_directories(dir.file("proc/bus/input"));
      dir.write("proc/bus/input/devices", c.devices);
    }
    const testing::Outcome ran =
        testing::run({.argv = {"busybox", "sh", "-c", probe_script(dir.path())}});
    ASSERT_EQ(testing::describe(ran.exit), "exit status 0") << ran.err;
    const ProbeReport report = parse_probe(ran.out);
    EXPECT_EQ(report.pen_device, c.pen) << ran.out;
    EXPECT_EQ(report.touch_device, c.touch) << ran.out;
  }
}

// The command that streams a device, for real under both shells, over a FIFO that plays the
// pen: the records come through as written; the viewer's side closing, or TERM, ends it and its
// cat (which, blocked reading a still pen, would never notice by itself); a device that cannot
// be read ends it with cat's words.
class InputStream : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<std::string> argv(const std::string& device) const {
    std::vector<std::string> argv;
    // The parameter is a char pointer, so it is made a string to compare the text and not the
    // address. Any value other than busybox runs /bin/sh.
    if (std::string(GetParam()) == "busybox")
      argv = {"busybox", "sh"};
    else
      argv = {"/bin/sh"};
    // After -c and the script, the shell takes "input" as $0 and the device as $1.
    argv.insert(argv.end(), {"-c", input_stream_script(), "input", device});
    return argv;
  }
  // Processes whose command line names `mark`.
  static std::size_t naming(const std::string& mark) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only the entries of /proc made of digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = testing::read_file(entry.path() / "cmdline");
      // A zombie has ended and merely waits to be reaped, so it no longer holds the device and is
      // not counted.
      if (cmdline.find(mark) != std::string::npos &&
          testing::process_state(std::stoi(name)) != 'Z') {
        ++count;
      }
    }
    return count;
  }
  const testing::TempDir dir_;
};

TEST_P(InputStream, PassesTheRecordsAndEndsWithTheViewersSide) {
  for (const bool by_term : {false, true}) {
    SCOPED_TRACE(by_term ? "ended by TERM" : "ended by closing its input");
    const std::string device = dir_.file(by_term ? "event1" : "event2");
    ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
    testing::Child stream({.argv = argv(device), .in = testing::Stream::pipe()});
    const int pen = ::open(device.c_str(), O_WRONLY);
    ASSERT_GE(pen, 0);
    const auto bytes = encode_input_records(
        std::vector{rec(KEY, TOOL_PEN, 1), rec(ABS, X, 10483), rec(ABS, Y, 3145), report()});
    ASSERT_EQ(::write(pen, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::string got = testing::read_up_to(stream.out, bytes.size(), 5s);
    EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
    // The pen stays still: nothing more is written, the FIFO stays open.
    if (by_term) {
      stream.kill(SIGTERM);
    } else {
      stream.close_in();
    }
    // Promptly, but a loaded machine may take seconds to run a shell's few commands.
    const auto exit = stream.wait_for(10s);
    EXPECT_TRUE(exit) << "still streaming";
    EXPECT_TRUE(testing::eventually([&] { return naming(device) == 0; }, 10s))
        << "its cat is left reading the device";
    ::close(pen);
  }
}

TEST_P(InputStream, ADeviceThatCannotBeReadEndsItWithCatsWords) {
  // Its input stays open, as the viewer keeps it.
  testing::Child stream({.argv = argv(dir_.file("no-such-event")), .in = testing::Stream::pipe()});
  const std::string said = testing::read_until_closed(stream.err, 5s);
  const auto exit = stream.wait_for(5s);
  ASSERT_TRUE(exit) << "it did not end";
  EXPECT_NE(testing::describe(*exit), "exit status 0");
  // Only the file's name is looked for, as the rest of the message may differ from one cat to
  // another.
  EXPECT_NE(said.find("no-such-event"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Pen, InputStream, ::testing::Values("busybox", "dash"));

}  // namespace
}  // namespace pixrelay::view
