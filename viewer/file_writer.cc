/*
 * Writes a block of bytes to standard output, to a new or regular file, or through whatever else
 * bears the name. An lstat of the path picks the way: replacement goes through a temporary file
 * and a rename, the rest through a plain open and write. Errors travel inside as errno values and
 * become text on the way out of the writing functions.
 */
#include "file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "error/error.h"
#include "os_text.h"

namespace pixrelay::view {
namespace {

// 0 or the errno of the write that failed.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing sets no errno, and retrying it could loop forever, so it counts
    // as an I/O error.
    if (wrote == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

// 0 or the errno of close.
int close_keeping_errno(UniqueFd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

std::expected<void, std::string> replace_file(const std::string& path,
                                              std::span<const std::uint8_t> bytes,
                                              std::optional<mode_t> mode) {
  // Being in the same directory keeps the rename within one file system; mkostemp puts the real
  // name over the X's in place.
  std::string temporary = path + ".XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_text(errno));
  // The caller's errno comes in by value, so the cleanup calls cannot overwrite it.
  const auto failed = [&](int error) {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(os_text(error));
  };
  // mkstemp makes the file private (0600); `mode` when it is to have another.
  if (mode && ::fchmod(file.get(), *mode) != 0) return failed(errno);
  if (const int error = write_all(file.get(), bytes); error != 0) return failed(error);
  // Synced before the rename, so that the name never passes to data the disk has not yet taken.
  if (::fsync(file.get()) != 0) return failed(errno);
  if (const int error = close_keeping_errno(file); error != 0) return failed(error);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

}  // namespace

std::expected<bool, int> replaced_by_write_file(const std::string& path) {
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) return S_ISREG(there.st_mode);
  if (errno == ENOENT) return true;
  return std::unexpected(errno);
}

std::expected<void, std::string> write_file(const std::string& path,
                                            std::span<const std::uint8_t> bytes, FileMode mode) {
  if (path == "-") {
    if (const int error = write_all(STDOUT_FILENO, bytes); error != 0) {
      return std::unexpected(os_text(error));
    }
    return {};
  }
  struct stat there {};
  const bool exists = ::lstat(path.c_str(), &there) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(os_text(errno));
  const bool private_to_user = mode == FileMode::private_to_user;
  if (!exists || S_ISREG(there.st_mode)) {
    std::optional<mode_t> kept;
    if (!private_to_user) {
      if (exists) {
        kept = there.st_mode & 07777;
      } else {
        // The umask can only be read by setting it, hence the second call to restore it. With 022
        // a new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        kept = 0666 & ~mask;
      }
    }
    return replace_file(path, bytes, kept);
  }
  // The mode counts only if this open creates the file, as through a dangling link.
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY,
                      private_to_user ? 0600 : 0666));
  if (!out.valid()) return std::unexpected(os_text(errno));
  if (const int error = write_all(out.get(), bytes); error != 0) {
    return std::unexpected(os_text(error));
  }
  if (const int error = close_keeping_errno(out); error != 0) {
    return std::unexpected(os_text(error));
  }
  return {};
}

}  // namespace pixrelay::view
