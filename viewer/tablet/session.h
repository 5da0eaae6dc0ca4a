// The tablet side's one run, shared by its files: tablet.cc (the session and the reconnect
// loop) and install.cc (pixrelay put on the tablet).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "layout.h"
#include "report.h"
#include "tablet/companion.h"
#include "tablet/model.h"
#include "tablet/probe.h"
#include "tablet/process.h"
#include "tablet/ssh.h"
#include "tablet/tablet.h"

namespace pixrelay::view::tablet_side {

// A failure of one attempt, and whether waiting cannot help (the next attempt would fail the
// same way whatever the tablet does).
struct Failure {
  std::string text;
  bool lasting = false;
};

/// `text` less the line ends and spaces at its end.
std::string trimmed(std::string text);

class Tablet {
 public:
  Tablet(const TabletSettings& settings, PictureExchange& exchange)
      : settings_(settings), options_(*settings.options), exchange_(exchange) {
    target_ = {.host = options_.host,
               .user = options_.user,
               .port = options_.ssh_port,
               .identity = options_.identity,
               .options = options_.ssh_options};
    root_ = options_.tablet_root.value_or("");
    pixrelay_ = root_ + std::string(TABLET_PIXRELAY);
    companion_ = root_ + std::string(TABLET_COMPANION);
  }

  std::expected<void, std::string> run();

 private:
  void say(const std::string& text) const {
    if (settings_.say) settings_.say(text);
  }
  bool stopping() const { return exchange_.stopping(); }
  // Waits `delay` before the next attempt to connect, or less when the user quits; false then.
  bool back_off(std::chrono::milliseconds delay) const;

  std::expected<void, Failure> connect();
  std::expected<ProbeReport, Failure> probe();
  // pixrelay and the companion, each installed when the tablet lacks the viewer's own.
  std::expected<void, Failure> install(const ProbeReport& report);
  struct Installable {
    std::string_view name;         // "pixrelay"
    std::string_view tablet_path;  // where it lives on the tablet
    std::string wanted;            // the version line the viewer installs
    bool present = false;          // what the probe found there
    int status = -1;
    std::string version;
  };
  std::expected<void, Failure> install_program(const ProbeReport& report,
                                               const Installable& program,
                                               const std::string& source);
  void announce(const ProbeReport& report);
  std::expected<Layout, Failure> choose_layout(const ProbeReport& report);
  std::expected<std::vector<std::uint8_t>, Failure> read_one_pass(std::size_t window);
  // `why`: why the layout is looked for, for a report.
  std::expected<Layout, Failure> calibrate(std::size_t mapping, const std::string& why);
  void keep_choice(const std::string& how) const {
    if (settings_.report) settings_.report->keep_choice(how);
  }
  // One calibration pass over xochitl's mapping: every picture in it, each in its own window.
  // `expected`, when it looks right there, stands for the search.
  std::expected<std::vector<Layout>, Failure> search_mapping(
      std::size_t mapping, const std::optional<Layout>& expected = std::nullopt);
  Layout covering(std::vector<Layout> regions);
  // The picture looked for over xochitl's mapping again while streaming `shown` (`why`; with
  // `copy_distance` when the shown picture was seen again that far on): the layout to stream
  // next.
  std::expected<Layout, Failure> look_again(const ProbeReport& report, const Layout& shown,
                                            const std::string& why,
                                            std::optional<std::size_t> copy_distance);
  // The place among the window's pictures whose pixels changed first, as its own window.
  Layout choose_changed_first(const Layout& chosen);
  // Streams until the stream ends (its reason) or the user quits (empty reason).
  std::expected<std::string, Failure> stream(const Layout& layout, const ProbeReport& report);

  // pixrelay on the tablet, reading `geometry` from xochitl's memory; `relayed`: under the
  // companion's relay, its standard output passed on only as far as the viewer grants.
  std::expected<std::unique_ptr<RemoteCommand>, Failure> start_pixrelay(
      const std::string& geometry, std::optional<unsigned> listen, ChildStream out,
      bool relayed = false);
  Failure broken_connection(const std::string& what);
  std::expected<UniqueFd, Failure> connect_tcp(unsigned port, ChildProcess& client);

  const TabletSettings& settings_;
  const ViewOptions& options_;
  PictureExchange& exchange_;
  SshTarget target_;
  std::string root_;
  std::string pixrelay_;
  std::string companion_;
  std::unique_ptr<SshConnection> ssh_;
  bool install_checked_ = false;
  const TabletModel* model_ = nullptr;  // the model the probe found
  std::optional<TabletBuild> build_;    // the build its processor runs
  std::string said_probe_;
  std::optional<Layout> found_;  // the layout calibration found, reused when it still fits
  // Other places calibration found a picture at, streamed beside found_ until one changes.
  std::vector<Layout> rivals_;
  // Why the last stream ended to look for the picture again, or the place that changed first.
  std::string look_again_;
  std::optional<std::size_t> copy_distance_;
  std::optional<Layout> changed_first_;
  bool continuing_ = false;  // the next stream goes on from the last without a break
  // Where the picture was before a look that found it at several places.
  std::optional<std::size_t> moved_from_;
  // A look that found the picture where it was: no other look before then.
  Clock::time_point look_quiet_until_{};
  bool streamed_ = false;  // a stream has delivered pictures since the start
  PenNotes pen_notes_;     // what was said about the pen, once a run
};

}  // namespace pixrelay::view::tablet_side
