/*
 * Waits for a run's first complete picture, then packs the shared evidence into a gzipped tar at a
 * path or on standard output. `start` tests the destination and subscribes, `run` only notes in
 * `taken_` that a picture came, and `finish` builds, packs, compresses and writes, stopping at the
 * first step that fails. The order matters: `run` dereferences the subscription `start` made, and
 * `finish` reads what `run` left.
 */
#include "outputs/report_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "archive.h"
#include "error/error.h"
#include "file_writer.h"
#include "os_text.h"

namespace pixrelay::view {
namespace {

// Whether a file can be made beside `path`, before anything is asked of the tablet: a missing
// folder or one without write permission fails at once. The system's reason otherwise.
std::expected<void, std::string> can_write(const std::string& path) {
  if (path == "-") return {};
  const auto replace = replaced_by_write_file(path);
  if (!replace) return std::unexpected(os_text(replace.error()));
  // False means the path is written through, not replaced, so no file beside it is needed and none
  // is tried.
  if (!*replace) return {};
  // mkostemp overwrites the six X's in place, so the string must be writable, and afterwards it
  // holds the name to unlink.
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
    auto first = first_picture(*subscription_, "no report was written");
    if (!first) {
      // An empty error leaves `failure_` unset, so `finish` then reports neither a failure nor a
      // report.
      if (!first.error().empty()) failure_ = first.error();
      return;
    }
    taken_ = true;
  }

  // Written here, once the producer is done, so that the run's last lines are in it.
  OutputResult finish() override {
    subscription_.reset();
    if (!taken_) return {.failure = failure_, .done_before_stream_fault = false, .notes = {}};
    // One clock reading serves both the files and the archive, so their times cannot differ.
    const std::time_t now = std::time(nullptr);
    auto files = report_files(evidence_->take(), turn_, colours_, now);
    if (!files) return fail(files.error());
    auto archive = ustar(*files, now);
    if (!archive) return fail(archive.error());
    auto compressed = gzip(*archive);
    if (!compressed) return fail(compressed.error());
    if (auto written = write_file(path_, *compressed, FileMode::private_to_user); !written) {
      return fail(cannot(written.error()));
    }
    std::string names;
    for (const ArchiveFile& file : *files) {
      // Drops the folder: "a/b.png" gives "b.png". Without a slash, find returns npos, which plus
      // 1 wraps to 0, and the whole name stays.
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
  // Called only once a picture was taken, hence the flag is true although the report failed.
  static OutputResult fail(std::string line) {
    return {.failure = std::move(line), .done_before_stream_fault = true, .notes = {}};
  }

  std::string path_;
  Orientation turn_;
  ColourMode colours_;
  std::shared_ptr<ReportEvidence> evidence_;
  std::unique_ptr<Subscription> subscription_;
  std::optional<std::string> failure_;
  // Set by `run` and read by `finish`; while false, the evidence is left untouched and nothing is
  // written.
  bool taken_ = false;
};

}  // namespace

std::unique_ptr<Output> make_report_output(std::string path, Orientation turn, ColourMode colours,
                                           std::shared_ptr<ReportEvidence> evidence) {
  return std::make_unique<ReportOutput>(std::move(path), turn, colours, std::move(evidence));
}

}  // namespace pixrelay::view
