// A folder of small files as one gzip-compressed POSIX ustar archive (FILE.tar.gz), which `tar
// -xzf` and every archive tool unpack.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pixrelay::view {

/// One regular file of an archive: its path inside it ("folder/name") and its bytes.
struct ArchiveFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

/// `files` as a POSIX ustar archive, in order: each a regular file of mode 0644, owned by uid and
/// gid 0 with no user or group names (the archive says nothing of who made it), modified at
/// `mtime`; then the two zero blocks that end an archive. A name longer than 100 bytes is split
/// at a '/' into ustar's prefix (at most 155 bytes) and name (at most 100); an error text naming
/// the file when it cannot be (no such '/'), or when it is empty or a file is 8 GiB or more.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> ustar(
    std::span<const ArchiveFile> files, std::time_t mtime);

/// `bytes` compressed by zlib's deflate in a gzip wrapper (as `gzip` writes it); zlib's reason
/// otherwise.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> gzip(
    std::span<const std::uint8_t> bytes);

}  // namespace pixrelay::view
