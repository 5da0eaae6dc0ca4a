// The locator's reading of a maps file with arbitrary contents, delivered in arbitrary read
// sizes: the line it selects (or its failure) and the start address parsed from that line must
// be what the rules give when applied to the whole text at once.
//
// An input is 8 bytes that seed the read sizes, then the maps file's contents. The contents
// reach the reader through a SOCK_SEQPACKET socket, whose every read returns exactly one of the
// messages a writer thread sends, so the fuzzer decides where each read ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/error.h"
#include "source/maps_reader.h"

namespace {

using namespace pixrelay;
using namespace pixrelay::source;

constexpr std::string_view MAPS_PATH = "/proc/42/maps";

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// Well-formed UTF-8 by the Unicode standard's table of byte ranges, written independently of
// the program's checker.
bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = bytes[at];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead <= 0x7F) {
      ++at;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    if (bytes[at + 1] < low || bytes[at + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[at + k] < 0x80 || bytes[at + k] > 0xBF) return false;
    }
    at += length;
  }
  return true;
}

// The whole text as the elements a line reader yields: a line, or nothing for a line that is
// not UTF-8.
std::vector<std::optional<std::string>> reference_elements(std::string_view text) {
  std::vector<std::optional<std::string>> elements;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    std::string_view line = text.substr(at, feed == std::string_view::npos ? feed : feed - at);
    if (!is_utf8(line)) {
      elements.emplace_back(std::nullopt);
    } else {
      if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      elements.emplace_back(std::string(line));
    }
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  return elements;
}

// What selecting the framebuffer line must give: the line, or the failure's report.
Result<std::string> reference_selection(std::string_view text) {
  const auto elements = reference_elements(text);
  const auto no_line = std::unexpected(ChainedError::message(
      "No line containing /dev/fb0 in " + std::string(MAPS_PATH) + " file"));
  // A line that is not UTF-8 is no more the device's line than any other that does not end
  // with its name.
  std::size_t at = 0;
  while (at < elements.size() && !(elements[at] && elements[at]->ends_with("/dev/fb0"))) ++at;
  if (at + 1 >= elements.size()) return no_line;
  if (!elements[at + 1]) {
    return std::unexpected(
        ChainedError::context("Error reading file " + std::string(MAPS_PATH),
                              ChainedError::message("stream did not contain valid UTF-8")));
  }
  return *elements[at + 1];
}

// The start address rule written out: the text before the first "-", an optional "+", then
// hexadecimal digits whose value fits 32 bits, the first fault deciding.
Result<std::uint32_t> reference_address(std::string_view line) {
  const std::string_view text = line.substr(0, line.find('-'));
  const auto fault = [](const char* cause) {
    return std::unexpected(ChainedError::context("Error parsing framebuffer address",
                                                 ChainedError::message(cause)));
  };
  if (text.empty()) return fault("cannot parse integer from empty string");
  std::size_t at = text.front() == '+' ? 1 : 0;
  if (at == text.size()) return fault("invalid digit found in string");
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fault("invalid digit found in string");
    }
    value = value * 16 + digit;
    if (value > 0xFFFFFFFFu) return fault("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

template <class T>
std::string describe(const Result<T>& result) {
  if (!result) return "failure: " + exit_report(result.error());
  if constexpr (std::is_same_v<T, std::string>) {
    return "line \"" + *result + "\"";
  } else {
    return "address " + std::to_string(*result);
  }
}

template <class T>
void expect_same(const Result<T>& actual, const Result<T>& expected, const char* what) {
  const bool same = actual.has_value() == expected.has_value() &&
                    (actual ? *actual == *expected
                            : exit_report(actual.error()) == exit_report(expected.error()));
  if (!same) {
    finding(std::string(what) + ": got " + describe(actual) + ", expected " + describe(expected));
  }
}

// Sends `text` as messages of 1 to 8192 bytes (sizes drawn from `seed`, mostly small), then
// closes. Stops early when the reader has closed its end.
void send_in_pieces(UniqueFd socket, std::string_view text, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::size_t at = 0; at < text.size();) {
    const std::uint64_t pick = random();
    const std::size_t limit = pick % 4 == 0 ? 8192 : pick % 4 == 1 ? 512 : 16;
    const std::size_t piece = std::min<std::size_t>(1 + (pick >> 8) % limit, text.size() - at);
    const ssize_t sent = ::send(socket.get(), text.data() + at, piece, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent != static_cast<ssize_t>(piece)) return;
    at += piece;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return -1;
  std::uint64_t seed = 0;
  std::memcpy(&seed, data, 8);
  const std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    finding("no socket pair: " + os_error_text(errno));
  }
  std::thread writer(send_in_pieces, UniqueFd(ends[1]), text, seed);
  const Result<std::string> line = select_framebuffer_line(LineReader(UniqueFd(ends[0])), MAPS_PATH);
  writer.join();

  expect_same(line, reference_selection(text), "the selected line");
  if (line) expect_same(mapping_start_address(*line), reference_address(*line), "the address");
  return 0;
}
