// Reading the probe's answers and xochitl's mapping line.
#include "tablet/probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pixrelay::view {
namespace {

// Feeds parse_probe and mapping_length fixed strings, so no tablet or child process is involved.
// The first test puts many keys into one answer, to show that they fill their own fields without
// disturbing each other; the second gives at most one line per case, so the fields left alone show
// their defaults. The last test measures lines of the form that the first expects to be kept word
// for word in the report.
TEST(ParseProbe, ReadsEachKeyAndIgnoresTheRest) {
  const ProbeReport report = parse_probe(
      "machine=reMarkable 2.0\n"
      "firmware=\"3.24.0.149\"\n"
      "pixrelay=0:pixrelay 1.1.0\n"
      "xochitl=612\n"
      "mapping=a0001000-a0d00000 rw-p 00000000 00:00 0 \n"
      "os-release=IMG_VERSION=\"3.24.0.149\"\n"
      "screen-map=a0000000-a0001000 rw-s 00000000 00:06 311 /dev/fb0\n"
      "update.conf=REMARKABLE_RELEASE_VERSION=3.5.2.1807\n"
      "screen-map=a0001000-a0d00000 rw-p 00000000 00:00 0 \n"
      "os-release=NAME=Codex\n"
      "unknown=whatever\n"
      "no equals sign\n");
  EXPECT_EQ(report.machine, "reMarkable 2.0");
  // The quotes around the whole value are gone, while the os-release line below keeps its own:
  // there the value starts at IMG_VERSION, after the first equals sign.
  EXPECT_EQ(report.firmware, "3.24.0.149");
  EXPECT_TRUE(report.pixrelay_present);
  EXPECT_EQ(report.pixrelay_status, 0);
  // The value splits at its first colon: "0:pixrelay 1.1.0" gives status 0 and this text.
  EXPECT_EQ(report.pixrelay_version, "pixrelay 1.1.0");
  EXPECT_EQ(report.xochitl, "612");
  // The blank at the end stays, as the line is not trimmed.
  EXPECT_EQ(report.mapping, std::optional<std::string>("a0001000-a0d00000 rw-p 00000000 00:00 0 "));
  EXPECT_FALSE(report.maps_unreadable);
  // As the files hold them, in order, each with the file it came from.
  EXPECT_EQ(report.firmware_lines,
            (std::vector<std::string>{"os-release: IMG_VERSION=\"3.24.0.149\"",
                                      "update.conf: REMARKABLE_RELEASE_VERSION=3.5.2.1807",
                                      "os-release: NAME=Codex"}));
  EXPECT_EQ(report.screen_maps,
            (std::vector<std::string>{"a0000000-a0001000 rw-s 00000000 00:06 311 /dev/fb0",
                                      "a0001000-a0d00000 rw-p 00000000 00:00 0 "}));
}

TEST(ParseProbe, ValuesAsTheTabletWritesThem) {
  struct Case {
    std::string output;
    std::string firmware;
    bool present;
    // -1 stands both for no pixrelay line and for a status that is no number ("x"); only `present`
    // tells the two apart.
    int status;
    std::string version;
    // Set by the exact value "unreadable"; "other" leaves it false.
    bool unreadable;
  };
  const std::vector<Case> cases{
      {"firmware=3.5.2.1807\n", "3.5.2.1807", false, -1, "", false},
      {"firmware='2.15.1.1189'\n", "2.15.1.1189", false, -1, "", false},
      {"firmware=\"3.20\n", "\"3.20", false, -1, "", false},  // an unmatched quote stays
      {"firmware=\n", "", false, -1, "", false},
      {"pixrelay=126:sh: pixrelay: Permission denied\n", "", true, 126,
       "sh: pixrelay: Permission denied", false},
      {"pixrelay=3:\n", "", true, 3, "", false},
      {"pixrelay=x\n", "", true, -1, "", false},
      {"maps=unreadable\n", "", false, -1, "", true},
      {"maps=other\n", "", false, -1, "", false},
      {"", "", false, -1, "", false}};
  for (const Case& c : cases) {
    const ProbeReport report = parse_probe(c.output);
    EXPECT_EQ(report.firmware, c.firmware) << c.output;
    EXPECT_EQ(report.pixrelay_present, c.present) << c.output;
    EXPECT_EQ(report.pixrelay_status, c.status) << c.output;
    EXPECT_EQ(report.pixrelay_version, c.version) << c.output;
    EXPECT_EQ(report.maps_unreadable, c.unreadable) << c.output;
  }
}

TEST(MappingLength, FromTheAddressRangeOnly) {
  // An empty range such as 1000-1000 has a length, 0, which differs from nullopt for a line that
  // cannot be read. The first case gives 0xcff000, 13,627,392 bytes; the second has addresses
  // wider than 32 bits.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"a0001000-a0d00000 rw-p 00000000 00:00 0", 0xa0d00000 - 0xa0001000},
      {"7f0000000000-7f0000001000 rw-s 00000000 00:05 12 /dev/fb0", 4096},
      {"1000-1000 rw-p", 0},
      {"00001000-00000fff rw-p", std::nullopt},  // ends before it starts
      {"a0001000-a0d00000", 0xa0d00000 - 0xa0001000},
      {"-a0d00000 rw-p", std::nullopt},
      {"a0001000- rw-p", std::nullopt},
      {"a000g000-a0d00000 rw-p", std::nullopt},
      {"a0001000 a0d00000", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [line, length] : cases) EXPECT_EQ(mapping_length(line), length) << line;
}

}  // namespace
}  // namespace pixrelay::view
