#include "archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pixrelay::view {
namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::size_t NAME_FIELD = 100;
constexpr std::size_t PREFIX_FIELD = 155;

// A number as ustar stores it: octal digits, zero-padded, ending with a NUL, filling the field.
// The callers' values fit.
void octal(std::uint8_t* field, std::size_t width, std::uint64_t value) {
  field[width - 1] = '\0';
  for (std::size_t i = width - 1; i-- > 0; value >>= 3) {
    field[i] = static_cast<std::uint8_t>('0' + (value & 7));
  }
}

// Where `name` is cut into ustar's prefix and name: the '/' that leaves the longest name of at
// most 100 bytes after it, with at most 155 bytes before it. npos when the name fits as it is;
// an error when no '/' will do.
std::expected<std::size_t, std::string> split_at(const std::string& name) {
  if (name.empty()) return std::unexpected(std::string("a file without a name"));
  if (name.size() <= NAME_FIELD) return std::string::npos;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (slash > PREFIX_FIELD) break;
    if (name.size() - slash - 1 <= NAME_FIELD && slash + 1 < name.size()) return slash;
  }
  return std::unexpected(name + ": a name of " + std::to_string(name.size()) +
                         " bytes that ustar cannot hold (at most 100 after a '/' that has at "
                         "most 155 before it)");
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> ustar(std::span<const ArchiveFile> files,
                                                            std::time_t mtime) {
  std::vector<std::uint8_t> out;
  for (const ArchiveFile& file : files) {
    const auto split = split_at(file.name);
    if (!split) return std::unexpected("cannot archive " + split.error());
    // The size field holds 11 octal digits.
    if (file.bytes.size() >= (std::uint64_t{1} << 33)) {
      return std::unexpected("cannot archive " + file.name + ": 8 GiB or more");
    }
    std::uint8_t header[BLOCK] = {};
    const std::string prefix = *split == std::string::npos ? "" : file.name.substr(0, *split);
    const std::string name = *split == std::string::npos ? file.name : file.name.substr(*split + 1);
    // Either may fill its field: ustar needs no NUL after a full name or prefix.
    std::memcpy(header, name.data(), name.size());
    octal(header + 100, 8, 0644);
    octal(header + 108, 8, 0);
    octal(header + 116, 8, 0);
    octal(header + 124, 12, file.bytes.size());
    octal(header + 136, 12, static_cast<std::uint64_t>(std::max<std::time_t>(mtime, 0)));
    header[156] = '0';  // a regular file
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memcpy(header + 345, prefix.data(), prefix.size());
    // The checksum: the header's bytes summed with its own field taken as eight spaces; six
    // octal digits, a NUL and a space.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (const std::uint8_t byte : header) sum += byte;
    octal(header + 148, 7, sum);
    header[155] = ' ';
    out.insert(out.end(), header, header + BLOCK);
    out.insert(out.end(), file.bytes.begin(), file.bytes.end());
    out.resize((out.size() + BLOCK - 1) / BLOCK * BLOCK, 0);
  }
  out.resize(out.size() + 2 * BLOCK, 0);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> gzip(std::span<const std::uint8_t> bytes) {
  z_stream stream{};
  // 15 + 16: the largest window, in a gzip header and trailer instead of zlib's.
  if (const int status =
          deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      status != Z_OK) {
    return std::unexpected(std::string("cannot compress: ") +
                           (stream.msg ? stream.msg : zError(status)));
  }
  // zlib counts in 32 bits: the input goes in in parts, the output comes out in chunks.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
  std::size_t at = 0;
  int flush = Z_NO_FLUSH;
  int status = Z_OK;
  while (flush != Z_FINISH) {
    const std::size_t part = std::min(bytes.size() - at, std::size_t{1} << 30);
    stream.next_in = const_cast<Bytef*>(bytes.data() + at);
    stream.avail_in = static_cast<uInt>(part);
    at += part;
    flush = at == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) break;
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    } while (stream.avail_out == 0);
    if (status == Z_STREAM_ERROR) break;
  }
  const std::string why = stream.msg ? stream.msg : zError(status);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::unexpected("cannot compress: " + why);
  return out;
}

}  // namespace pixrelay::view
