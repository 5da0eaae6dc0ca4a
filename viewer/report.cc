/*
 * Gathers what a problem report needs while a stream is being shown, then turns it into the files
 * of a report folder. During the run, the callbacks from recording and keeping_shown feed messages
 * and the first shown pass into one ReportEvidence, whose mutex guards the contents they share.
 * When the run is over, take hands those contents to report_files, which works on them without a
 * lock. There the kept pass is compressed, drawn again under other layouts and searched afresh.
 * The two text files are composed after that, because they describe the results.
 */
#include "report.h"

#include <lz4frame.h>

#include "detect.h"
#include "png_writer.h"

namespace pixrelay::view {
namespace {

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One LZ4 frame with its content checksum, as pixrelay writes its stream (4 MiB blocks), so that
// `lz4 -d` and `--input` read it and verify it at its end.
std::expected<std::vector<std::uint8_t>, std::string> lz4_frame(
    std::span<const std::uint8_t> bytes) {
  // Zeroed preferences mean the library's defaults, so only the two fields set below differ from
  // them. The bound and the compression must get the same preferences, because the worst-case size
  // depends on them.
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max4MB;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(bytes.size(), &preferences));
  const std::size_t size =
      LZ4F_compressFrame(frame.data(), frame.size(), bytes.data(), bytes.size(), &preferences);
  // LZ4F returns errors through the same integer as the size, so this test has to come before the
  // resize, which would otherwise take an error code for a length.
  if (LZ4F_isError(size)) return std::unexpected(std::string(LZ4F_getErrorName(size)));
  frame.resize(size);
  return frame;
}

// Each option brings its own leading space, so the result can be appended straight to other
// options. A rotate of 90 with flip gives " --rotate 90 --flip"; no turn gives an empty string.
std::string turn_options(Orientation turn) {
  std::string options;
  if (turn.rotate != 0) options += " --rotate " + std::to_string(turn.rotate);
  if (turn.flip) options += " --flip";
  return options;
}

// The name alone does not decide: a layout that carries a table name but does not compare equal to
// that table entry counts as one made by hand.
bool is_table_row(const Layout& layout) {
  const Layout* known = layout_named(layout.name);
  return known && *known == layout;
}

// Each line after `prefix`; a line that holds line breaks (a script in a command line) goes on
// indented further.
std::string with_prefix(const std::string& prefix, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += prefix;
    // With a prefix of two spaces, a line holding "a", a break and "b" comes out as "a" after two
    // spaces and "b" after four, so a continuation cannot be taken for a new line.
    for (const char c : line) text += c == '\n' ? "\n" + prefix + "  " : std::string(1, c);
    text += "\n";
  }
  return text;
}

// A PNG of the pass under `layout`, as the viewer would show it with `turn` and `colours`.
std::expected<std::vector<std::uint8_t>, std::string> picture_under(
    std::span<const std::uint8_t> pass, const Layout& layout, Orientation turn,
    ColourMode colours) {
  Picture picture;
  convert_pass(pass, layout, turn, picture, colours);
  return encode_png(picture);
}

std::string probe_text(const ProbeReport& probe) {
  std::string text = "The tablet's answers:\n";
  text += "  model: " + probe.machine + "\n";
  text += "  processor (uname -m): " +
          (probe.processor.empty() ? std::string("not named") : probe.processor) + "\n";
  text +=
      "  firmware: " + (probe.firmware.empty() ? std::string("unknown") : probe.firmware) + "\n";
  text += with_prefix("    ", probe.firmware_lines);
  text += "  pixrelay there: " +
          (probe.pixrelay_present ? probe.pixrelay_version + " (exit status " +
                                        std::to_string(probe.pixrelay_status) + ")"
                                  : std::string("none")) +
          "\n";
  text +=
      "  xochitl: " + (probe.xochitl.empty() ? "not running" : "process " + probe.xochitl) + "\n";
  // Unreadable is tested before empty, so maps that could not be read are not reported as having
  // no screen mappings.
  text +=
      "  xochitl's screen mappings (each /dev/fb0 and /dev/dri/card0 line of its maps, and the "
      "line after it):" +
      std::string(probe.maps_unreadable       ? " unreadable"
                  : probe.screen_maps.empty() ? " none"
                                              : "") +
      "\n";
  text += with_prefix("    ", probe.screen_maps);
  text += "  pen: " + probe.pen_device.value_or("none") +
          ", touch screen: " + probe.touch_device.value_or("none") + "\n";
  return text;
}

}  // namespace

ReportEvidence::ReportEvidence(std::string source) { contents_.source = std::move(source); }

void ReportEvidence::add_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  contents_.lines.push_back(line);
}

void ReportEvidence::keep_probe(const ProbeReport& report) {
  std::lock_guard lock(mutex_);
  contents_.probe = report;
}

void ReportEvidence::keep_choice(std::string how) {
  std::lock_guard lock(mutex_);
  contents_.choice = std::move(how);
}

// The span does not own its bytes, so they are copied; a later calibration pass replaces an
// earlier one.
void ReportEvidence::keep_calibration(std::span<const std::uint8_t> pass) {
  std::lock_guard lock(mutex_);
  contents_.calibration.assign(pass.begin(), pass.end());
}

// Without evidence the returned function is empty, which the pipeline's keep_shown setting takes
// as keeping nothing. Otherwise it holds the bare pointer, so the evidence must outlive it.
std::function<void(std::span<const std::uint8_t>, const Layout&, const Picture&)> keeping_shown(
    ReportEvidence* evidence) {
  if (!evidence) return {};
  return [evidence](std::span<const std::uint8_t> pass, const Layout& layout,
                    const Picture& shown) { evidence->keep_pass(pass, layout, shown); };
}

void ReportEvidence::keep_pass(std::span<const std::uint8_t> pass, const Layout& layout,
                               const Picture& shown) {
  std::lock_guard lock(mutex_);
  // The layout doubles as the mark that a pass is already kept. Later passes return here before
  // any copying, so pass, layout and picture stay those of one moment.
  if (contents_.layout) return;
  contents_.pass.assign(pass.begin(), pass.end());
  contents_.layout = layout;
  contents_.shown = shown;
}

// Moves the contents out rather than copying them, so call it once, after the last line and pass
// have been recorded.
ReportContents ReportEvidence::take() {
  std::lock_guard lock(mutex_);
  return std::move(contents_);
}

// Both sinks record a line even when the wrapped sink is empty, so details reach the report
// without being printed. add_line has released the mutex before the wrapped sink runs, so a slow
// sink does not hold up other recorders. The sinks keep `this`, so they must not outlive this
// object.
Messages ReportEvidence::recording(Messages messages) {
  const auto both = [this](MessageSink sink) {
    return [this, sink = std::move(sink)](const std::string& line) {
      add_line(line);
      if (sink) sink(line);
    };
  };
  return {.note = both(std::move(messages.note)), .detail = both(std::move(messages.detail))};
}

std::string replay_options(const Layout& layout, Orientation turn, ColourMode colours) {
  // Gray is asked for only where a picture could be in colour.
  const std::string gray =
      colours == ColourMode::gray && layout.format == PixelFormat::Bgra ? " --gray" : "";
  if (is_table_row(layout)) return pinning_options(layout) + turn_options(turn) + gray;
  // A layout by hand is shown as stored, and its pin carries its own turn: the two turns in one.
  Layout pinned = layout;
  // The order matters: the layout's own turn comes first and the asked one after it, as when the
  // picture was shown. No turn options are added below, since they would apply the asked turn
  // twice.
  pinned.upright = then(layout.upright, turn);
  return pinning_options(pinned) + gray;
}

// The files come out as report.txt, layout.txt, pass.lz4, calibration.lz4 if one was kept,
// shown.png, then the other candidates. The first failure to encode or compress ends the whole
// report with an error, so a caller never gets a partial list.
std::expected<std::vector<ArchiveFile>, std::string> report_files(const ReportContents& contents,
                                                                  Orientation turn,
                                                                  ColourMode colours,
                                                                  std::time_t now) {
  if (!contents.layout) return std::unexpected(std::string("no picture to report"));
  const Layout& used = *contents.layout;
  const std::string folder = std::string(REPORT_FOLDER) + "/";
  std::vector<ArchiveFile> files;
  std::vector<std::pair<std::string, std::string>> listed;  // name, what it holds
  const auto add = [&](const std::string& name, std::vector<std::uint8_t> bytes,
                       const std::string& what) {
    files.push_back({.name = folder + name, .bytes = std::move(bytes)});
    listed.emplace_back(name, what);
  };
  // Returns a bare std::unexpected, which converts both to this function's result and to the
  // candidate lambda's.
  const auto failed = [](const std::string& name, const std::string& why) {
    return std::unexpected("cannot make " + name + " for the report: " + why);
  };

  auto pass = lz4_frame(contents.pass);
  if (!pass) return failed("pass.lz4", pass.error());
  add("pass.lz4", std::move(*pass),
      "one pass of " + with_commas(contents.pass.size()) +
          " bytes as the stream brought it, in one LZ4 frame");
  if (!contents.calibration.empty()) {
    auto calibration = lz4_frame(contents.calibration);
    if (!calibration) return failed("calibration.lz4", calibration.error());
    add("calibration.lz4", std::move(*calibration),
        "the pass of " + with_commas(contents.calibration.size()) +
            " bytes of xochitl's screen memory the layout was looked for in");
  }
  // Encoded from the kept picture, not drawn again from the pass, so it shows what the viewer had
  // even if a replay came out differently.
  auto shown = encode_png(contents.shown);
  if (!shown) return failed("shown.png", shown.error());
  add("shown.png", std::move(*shown), "the picture as the viewer showed it");

  // The same pass under every other layout that fits it, so that the right one can be seen.
  std::string candidates;
  const auto candidate = [&](const std::string& name, const Layout& layout,
                             const std::string& what) -> std::expected<void, std::string> {
    auto png = picture_under(contents.pass, layout, turn, colours);
    if (!png) return failed(name, png.error());
    add(name, std::move(*png), "the pass under " + what);
    candidates += "  " + name + ": " + what + ": " + describe(layout) +
                  "; looks right: " + (looks_right(contents.pass, layout) ? "yes" : "no") +
                  "; replay with " + replay_options(layout, turn, colours) + "\n";
    return {};
  };
  for (const Layout& known : known_layouts()) {
    // The layout used is already in shown.png, and a layout with another pass length does not
    // describe these bytes.
    if (known == used || known.pass_length != contents.pass.size()) continue;
    if (auto made = candidate("layout-" + known.name + ".png", known, "layout " + known.name);
        !made) {
      return std::unexpected(made.error());
    }
  }
  std::string search;
  // A search that finds nothing is a result to report, not a failure of the report. A find that is
  // a table layout gets no picture here, because the loop above draws those of this pass length;
  // only a layout outside the table needs layout-found.png.
  if (auto found = find_picture(contents.pass); !found) {
    search = "the search finds no picture in the pass: " + found.error();
  } else if (*found == used) {
    search = "the search of the pass finds the layout used";
  } else if (is_table_row(*found)) {
    search = "the search of the pass finds layout " + found->name;
  } else {
    search = "the search of the pass finds another layout (layout-found.png)";
    if (auto made = candidate("layout-found.png", *found, "the layout the search finds"); !made) {
      return std::unexpected(made.error());
    }
  }

  std::string layout_text =
      "The layout used: " + (used.name.empty() ? std::string("by hand") : used.name) + ": " +
      describe(used) + "\n";
  layout_text += "Its pin: " + pinning_options(used) + "\n";
  layout_text += "How it was chosen: " + contents.choice + "\n";
  // No space follows the colon because both turn_options and " none" start with one.
  layout_text += "The turn asked for after its own:" +
                 (turn == Orientation{} ? std::string(" none") : turn_options(turn)) + "\n";
  layout_text += "shown.png again from pass.lz4: pixrelay-view --input pass.lz4 " +
                 replay_options(used, turn, colours) + " --snapshot again.png\n";
  layout_text +=
      "The pass under the other layouts (each turned upright as that layout is, then "
      "as asked):\n";
  // Read only after the search, which may have added a candidate of its own.
  layout_text +=
      candidates.empty() ? "  no other layout of the table has this pass length\n" : candidates;
  layout_text += "Searching the pass for the picture: " + search + "\n";
  // Put in front of both lists, so the index in report.txt follows the order of the files.
  files.insert(files.begin(), {.name = folder + "layout.txt", .bytes = text_bytes(layout_text)});
  listed.insert(listed.begin(), {"layout.txt", "the layout used, why, and the other layouts"});

  char made[64];
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // A time such as "2026-12-20 14:30:05 UTC" takes 23 characters and a terminator, well within the
  // buffer. UTC makes it read the same wherever the report is opened.
  std::strftime(made, sizeof made, "%Y-%m-%d %H:%M:%S UTC", &utc);
  std::string report = "pixrelay-view " PIXRELAY_VERSION ", report made " + std::string(made) +
                       "\n\nThe stream: " + contents.source + "\n\n";
  report += contents.probe ? probe_text(*contents.probe)
                           : "No tablet was asked: a stream read from a file has no probe "
                             "answers and no maps lines.\n";
  // report.txt names itself here because it is never entered in `listed`.
  report += "\nThe files:\n  report.txt: this file\n";
  for (const auto& [name, what] : listed) report += "  " + name + ": " + what + "\n";
  report += "\nThe viewer's lines, as --verbose prints them:\n" + with_prefix("  ", contents.lines);
  // Composed last, since it lists the other files, yet inserted first.
  files.insert(files.begin(), {.name = folder + "report.txt", .bytes = text_bytes(report)});
  return files;
}

}  // namespace pixrelay::view
