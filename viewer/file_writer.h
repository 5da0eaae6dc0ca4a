#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace pixrelay::view {

/// The mode a file written by write_file gets.
enum class FileMode {
  /// 0600, whatever was there before: only the user may read it.
  private_to_user,
  /// The mode of the regular file it replaces, or a new file's (0666 less the umask).
  as_usual,
};

/// `bytes` into `path`. A regular file, or a name not yet taken, is written beside it under a
/// name of its own (so that a stale temporary, even a directory, is never in the way), synced and
/// renamed into place: a failure never leaves a partial file behind and a reader never sees one.
/// Anything else (a device, a pipe, a symbolic link) is written through, as any program writes
/// to a name, never replaced by a file of ours. "-" is standard output. The system's reason
/// (os_text) when it fails.
[[nodiscard]] std::expected<void, std::string> write_file(const std::string& path,
                                                          std::span<const std::uint8_t> bytes,
                                                          FileMode mode);

/// Whether write_file replaces `path` by a file of its own (a regular file, or a name not taken
/// yet) rather than writing through; the errno of lstat when neither can be told.
[[nodiscard]] std::expected<bool, int> replaced_by_write_file(const std::string& path);

}  // namespace pixrelay::view
