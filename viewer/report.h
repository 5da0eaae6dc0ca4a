// What `--report` puts into its archive: gathered while the run goes (the tablet's answers, how
// the layout was chosen, the pass behind the picture shown, the viewer's own lines), then laid
// out as the archive's files.
//
// Threads: the producer (the tablet side and the pipeline) keeps what it learns, any thread
// adds lines; the report output takes it all once the producer is done.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive.h"
#include "layout.h"
#include "messages.h"
#include "tablet/probe.h"

namespace pixrelay::view {

/// The folder every file of a report lies in, inside the archive.
inline constexpr const char* REPORT_FOLDER = "pixrelay-report";

struct ReportContents {
  /// Where the stream came from: "the tablet at HOST over ssh", "the stream read from FILE".
  std::string source;
  /// The tablet's answers; none for a stream given with --input (no tablet was asked).
  std::optional<ProbeReport> probe;
  /// How the layout was chosen: named on the command line, the firmware's row, found.
  std::string choice;
  /// The pass the layout was found from, when the tablet's memory was searched for it.
  std::vector<std::uint8_t> calibration;
  /// The first pass shown, exactly as pixrelay sent it, with its layout and its picture.
  std::vector<std::uint8_t> pass;
  std::optional<Layout> layout;
  Picture shown;
  /// Every line of the run, notes and --verbose details alike, in order.
  std::vector<std::string> lines;
};

/// Collects a report's contents from the threads of a run. Every member takes a lock.
class ReportEvidence {
 public:
  explicit ReportEvidence(std::string source);

  void add_line(const std::string& line);
  void keep_probe(const ProbeReport& report);
  void keep_choice(std::string how);
  void keep_calibration(std::span<const std::uint8_t> pass);
  /// The pass behind a picture the viewer shows; only the first one offered is kept.
  void keep_pass(std::span<const std::uint8_t> pass, const Layout& layout, const Picture& shown);
  /// Everything kept so far, moved out.
  [[nodiscard]] ReportContents take();

  /// `messages` that also keep every note and detail here (details even without --verbose).
  [[nodiscard]] Messages recording(Messages messages);

 private:
  std::mutex mutex_;
  ReportContents contents_;
};

/// What a pipeline gives the pass of each picture it shows: kept in `evidence`; none without.
[[nodiscard]] std::function<void(std::span<const std::uint8_t>, const Layout&, const Picture&)>
keeping_shown(ReportEvidence* evidence);

/// The report's files, each under REPORT_FOLDER: report.txt (the viewer's version, where the
/// stream came from, the tablet's answers, the list of files, the run's lines), layout.txt (the
/// layout used, why, and the command that replays pass.lz4), pass.lz4, calibration.lz4 when there
/// was a calibration, shown.png, and a PNG of the pass under each other layout of the table with
/// its pass length (layout-NAME.png) and under the one the search finds in it (layout-found.png)
/// when that is another. `turn` and `colours` are those asked for on the command line; every PNG
/// has them. `now` is the time the report is made. An error text when there is no pass or a
/// file cannot be encoded.
[[nodiscard]] std::expected<std::vector<ArchiveFile>, std::string> report_files(
    const ReportContents& contents, Orientation turn, ColourMode colours, std::time_t now);

/// The viewer's options that replay `layout`'s passes with `turn` and `colours` and show what the
/// run showed, e.g. "--layout bgra --rotate 90" ("--gray" after them for a 4-byte layout shown
/// gray).
[[nodiscard]] std::string replay_options(const Layout& layout, Orientation turn,
                                         ColourMode colours);

}  // namespace pixrelay::view
