#include "out/report_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <span>

#include "archive.h"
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
    if (wrote == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return 0;
}

// 0 or the errno of close.
int close_keeping_errno(UniqueFd& fd) { return ::close(fd.release()) == 0 ? 0 : errno; }

// Whether `path` is replaced by a file of ours (a regular file, or a name not taken yet) rather
// than written through; the errno of lstat when neither can be told.
std::expected<bool, int> replaced(const std::string& path) {
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0) return S_ISREG(there.st_mode);
  if (errno == ENOENT) return true;
  return std::unexpected(errno);
}

// The archive into `path`: written beside it under a name of its own, mode 0600 (mkstemp's), and
// renamed into place, so that nothing partial is ever at `path`; written through to anything that
// is not a regular file; "-" is standard output. The system's reason otherwise.
std::expected<void, std::string> write_private(const std::string& path,
                                               std::span<const std::uint8_t> bytes) {
  if (path == "-") {
    if (const int error = write_all(STDOUT_FILENO, bytes); error != 0) {
      return std::unexpected(os_text(error));
    }
    return {};
  }
  const auto replace = replaced(path);
  if (!replace) return std::unexpected(os_text(replace.error()));
  if (!*replace) {
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid()) return std::unexpected(os_text(errno));
    if (const int error = write_all(out.get(), bytes); error != 0) {
      return std::unexpected(os_text(error));
    }
    if (const int error = close_keeping_errno(out); error != 0) {
      return std::unexpected(os_text(error));
    }
    return {};
  }
  std::string temporary = path + ".XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_text(errno));
  const auto failed = [&](int error) {
    file.reset();
    ::unlink(temporary.c_str());
    return std::unexpected(os_text(error));
  };
  if (const int error = write_all(file.get(), bytes); error != 0) return failed(error);
  if (::fsync(file.get()) != 0) return failed(errno);
  if (const int error = close_keeping_errno(file); error != 0) return failed(error);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  return {};
}

// Whether a file can be made beside `path`, before anything is asked of the tablet: a missing
// folder or one without write permission fails at once. The system's reason otherwise.
std::expected<void, std::string> can_write(const std::string& path) {
  if (path == "-") return {};
  const auto replace = replaced(path);
  if (!replace) return std::unexpected(os_text(replace.error()));
  if (!*replace) return {};
  std::string temporary = path + ".XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return std::unexpected(os_text(errno));
  ::unlink(temporary.c_str());
  return {};
}

class ReportOutput final : public Output {
 public:
  ReportOutput(std::string path, Orientation turn, ColourMode colours,
               std::shared_ptr<ReportEvidence> evidence)
      : path_(std::move(path)), turn_(turn), colours_(colours), evidence_(std::move(evidence)) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    if (auto writable = can_write(path_); !writable)
      return std::unexpected(cannot(writable.error()));
    subscription_ = exchange.subscribe({.keep = Keep::newest});
    return {};
  }

  void run() override {
    TakenPicture taken;
    for (;;) {
      const StreamState state = subscription_->state();
      if (subscription_->take(taken)) break;
      if (subscription_->stopping()) {
        failure_ = "stopped before the first complete picture; no report was written";
        return;
      }
      if (state.ended) {
        // A failing stream says why itself.
        if (state.failure.empty()) {
          failure_ = "the stream ended before its first complete picture; no report was written";
        }
        return;
      }
      subscription_->wait();
    }
    taken_ = true;
  }

  // Written here, once the producer is done, so that the run's last lines are in it.
  OutputResult finish() override {
    subscription_.reset();
    if (!taken_) return {.failure = failure_, .done_before_stream_fault = false, .notes = {}};
    const std::time_t now = std::time(nullptr);
    auto files = report_files(evidence_->take(), turn_, colours_, now);
    if (!files) return fail(files.error());
    auto archive = ustar(*files, now);
    if (!archive) return fail(archive.error());
    auto compressed = gzip(*archive);
    if (!compressed) return fail(compressed.error());
    if (auto written = write_private(path_, *compressed); !written) {
      return fail(cannot(written.error()));
    }
    std::string names;
    for (const ArchiveFile& file : *files) {
      names += (names.empty() ? "" : ", ") + file.name.substr(file.name.find('/') + 1);
    }
    const std::string shown = path_ == "-" ? std::string("standard output") : path_;
    return {.failure = std::nullopt,
            .done_before_stream_fault = true,
            .notes = {"wrote the report to " + shown + ": " + std::string(REPORT_FOLDER) +
                          "/ with " + names,
                      "this archive holds a picture of your tablet's screen; look at it before "
                      "you send it"}};
  }

  bool ends_run() const override { return true; }
  bool ends_after_first_picture() const override { return true; }

 private:
  std::string cannot(const std::string& why) const {
    return "cannot write " + (path_ == "-" ? std::string("the report to standard output") : path_) +
           ": " + why;
  }
  static OutputResult fail(std::string line) {
    return {.failure = std::move(line), .done_before_stream_fault = true, .notes = {}};
  }

  std::string path_;
  Orientation turn_;
  ColourMode colours_;
  std::shared_ptr<ReportEvidence> evidence_;
  std::unique_ptr<Subscription> subscription_;
  std::optional<std::string> failure_;
  bool taken_ = false;
};

}  // namespace

std::unique_ptr<Output> make_report_output(std::string path, Orientation turn, ColourMode colours,
                                           std::shared_ptr<ReportEvidence> evidence) {
  return std::make_unique<ReportOutput>(std::move(path), turn, colours, std::move(evidence));
}

}  // namespace pixrelay::view
