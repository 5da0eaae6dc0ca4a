// Reading a process's memory map (/proc/<pid>/maps) line by line and picking the mapping that
// follows the framebuffer device's.
#pragma once

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace pixrelay::source {

/// What took the place of a line in a line-by-line read.
struct LineError {
  enum class Kind {
    NotUtf8,     // a whole line, consumed, that is not UTF-8
    ReadFailed,  // a read of the file failed
  };
  Kind kind;
  /// "stream did not contain valid UTF-8", or the read's operating-system error.
  ChainedError error;
};

/// One element of a line-by-line read: a line, or what took its place.
using LineElement = std::expected<std::string, LineError>;

/// Splits a file into lines through one buffer, filled by reads of at most BUFFER_SIZE bytes.
/// A line is the bytes up to its line feed, without it and without a carriage return right
/// before it; a last line without a line feed counts too. A line that is not UTF-8 is consumed
/// and comes back as NotUtf8, and reading goes on after it. A failed read comes back as
/// ReadFailed with its operating-system error, dropping the part of the line read so far, and
/// ends the sequence: the file is not read again. Interrupted reads are retried. Owns the file:
/// destroying the reader closes it.
class LineReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;
  /// read(2) or a stand-in for it (tests).
  using ReadCall = ssize_t (*)(int fd, void* buffer, std::size_t count);

  explicit LineReader(UniqueFd file, ReadCall read_call = &::read)
      : file_(std::move(file)), read_call_(read_call) {}

  /// The next element; nothing at the end of the file and after a failed read.
  [[nodiscard]] std::optional<LineElement> next();

 private:
  UniqueFd file_;
  ReadCall read_call_;
  bool failed_ = false;  // a read failed: the sequence has ended
  std::array<char, BUFFER_SIZE> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

/// Reads `maps` (the lines of the file `maps_path`, which the messages name) up to the first line
/// that ends with "/dev/fb0", and returns the line right after it. A line that is not UTF-8 before
/// that is skipped like any other line: it cannot be the device's. Fails with "No line
/// containing /dev/fb0 in {maps_path} file" when the file ends first, or with "Error reading
/// file {maps_path}" around the error of a read that fails before the result line is whole, or
/// around "stream did not contain valid UTF-8" when the result line is not UTF-8. Reads nothing
/// after the result line; the file is closed when this returns.
[[nodiscard]] Result<std::string> select_framebuffer_line(LineReader maps,
                                                          std::string_view maps_path);

/// The start address of the mapping that `line` of a maps file describes: the text up to its
/// first "-" (all of it when it has none) as a 32-bit hexadecimal number. Fails with "Error
/// parsing framebuffer address" around the number's fault.
[[nodiscard]] Result<std::uint32_t> mapping_start_address(std::string_view line);

}  // namespace pixrelay::source
