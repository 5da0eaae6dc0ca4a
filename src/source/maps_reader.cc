/*
 * Finds the one line of a memory map that matters and parses its address. Lines are pulled on
 * demand: select_framebuffer_line calls LineReader::next until the device's line, takes one more,
 * and mapping_start_address parses the start of that text. Between calls the reader keeps its
 * unread bytes in buffer_[begin_, end_), so a line may span several reads and one read may serve
 * several lines.
 */
#include "source/maps_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error/number.h"
#include "error/utf8.h"

namespace pixrelay::source {

std::optional<LineElement> LineReader::next() {
  // A failed read is not retried: a file that fails once may fail for ever.
  if (failed_) return std::nullopt;
  std::string line;
  bool consumed_any = false;
  bool ended_by_line_feed = false;
  while (!ended_by_line_feed) {
    if (begin_ == end_) {
      const ssize_t got = read_call_(file_.get(), buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return LineElement(std::unexpected(
            LineError{LineError::Kind::ReadFailed, ChainedError::os(SystemError::last())}));
      }
      // Leaving the loop here still returns a last line without a line feed, if any of it was
      // consumed.
      if (got == 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const char* const first = buffer_.data() + begin_;
    const char* const last = buffer_.data() + end_;
    const char* const line_feed = std::find(first, last, '\n');
    line.append(first, line_feed);
    // Tells an empty line, a lone line feed, from the end of the file; `line` is empty in both
    // cases.
    consumed_any = true;
    ended_by_line_feed = line_feed != last;
    begin_ = static_cast<std::size_t>((ended_by_line_feed ? line_feed + 1 : last) - buffer_.data());
  }
  if (!consumed_any) return std::nullopt;
  // Checked only once the line is whole, because a multi-byte sequence may be split between two
  // reads.
  if (find_utf8_error(line)) {
    return LineElement(std::unexpected(LineError{
        LineError::Kind::NotUtf8, ChainedError::message("stream did not contain valid UTF-8")}));
  }
  if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  return LineElement(std::move(line));
}

Result<std::string> select_framebuffer_line(LineReader reader, std::string_view maps_path) {
  static constexpr std::string_view DEVICE = "/dev/fb0";
  const auto no_line = [&] {
    return std::unexpected(ChainedError::message("No line containing /dev/fb0 in " +
                                                 std::string(maps_path) + " file"));
  };
  const auto read_error = [&](LineError& error) {
    return std::unexpected(ChainedError::context("Error reading file " + std::string(maps_path),
                                                 std::move(error.error)));
  };
  for (;;) {
    std::optional<LineElement> element = reader.next();
    if (!element) return no_line();
    if (*element) {
      if ((*element)->ends_with(DEVICE)) break;
      continue;
    }
    // A line that is not UTF-8 is not the device's. After a failed read nothing tells which
    // line would have come next, so the search cannot go on.
    if (element->error().kind == LineError::Kind::ReadFailed) return read_error(element->error());
  }
  std::optional<LineElement> result = reader.next();
  if (!result) return no_line();
  // Unlike in the loop, a line that is not UTF-8 fails too: skipping it would return a later
  // mapping.
  if (!*result) return read_error(result->error());
  return std::move(**result);
}

Result<std::uint32_t> mapping_start_address(std::string_view line) {
  // Without a "-", find gives npos and substr keeps the whole line. "7f3a1000-7f3b2000 rw-p" gives
  // 0x7f3a1000.
  const auto address = parse_unsigned_as<std::uint32_t>(line.substr(0, line.find('-')), 16);
  if (!address) {
    return std::unexpected(ChainedError::context("Error parsing framebuffer address",
                                                 number_error_cause(address.error())));
  }
  return *address;
}

}  // namespace pixrelay::source
