#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "error/agreements.h"
#include "os_text.h"
#include "tablet/model.h"
#include "tablet/session.h"

namespace pixrelay::view::tablet_side {
namespace {

using namespace std::chrono_literals;

const std::string VIEWER_PIXRELAY = agreed::version_line();
// What the install script says once the new pixrelay has taken the old one's place, and when
// the copy did not run on the tablet and was removed.
constexpr std::string_view INSTALLED_NOTE = "pixrelay-view: installed";
constexpr std::string_view REFUSED_NOTE = "pixrelay-view: does not run";

// The build for the tablet's processor beside the viewer's own build folder: build/armhf or
// build/aarch64 next to build/host.
std::optional<std::string> default_tablet_build(TabletBuild build) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return (self.parent_path().parent_path() / build_name(build) / "pixrelay").string();
}

std::string setup_option(TabletBuild build) {
  return "scripts/setup.sh --" + std::string(build_name(build));
}

}  // namespace

std::expected<void, Failure> Tablet::install(const ProbeReport& report) {
  const bool current = report.pixrelay_present && report.pixrelay_status == 0 &&
                       report.pixrelay_version == VIEWER_PIXRELAY;
  if (current || install_checked_) return {};
  install_checked_ = true;
  const std::string had = !report.pixrelay_present ? "it had none"
                          : report.pixrelay_status != 0
                              ? "the one there does not run: " +
                                    (report.pixrelay_version.empty()
                                         ? "exit status " + std::to_string(report.pixrelay_status)
                                         : report.pixrelay_version)
                              : "it had " + report.pixrelay_version;
  if (options_.no_install) {
    return std::unexpected(Failure{"the tablet needs " + VIEWER_PIXRELAY + " as " +
                                       std::string(TABLET_PIXRELAY) + " (" + had +
                                       "), and --no-install forbids installing it",
                                   true});
  }
  const TabletBuild build = build_.value_or(TabletBuild::armhf);
  std::string source;
  if (options_.install_from) {
    source = *options_.install_from;
  } else if (auto built = default_tablet_build(build)) {
    source = *built;
  }
  struct stat info {};
  const int fd = source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  UniqueFd file(fd);
  const bool readable = file.valid() && ::fstat(file.get(), &info) == 0;
  if (!readable || !S_ISREG(info.st_mode)) {
    const std::string why = source.empty() ? ""
                            : readable     ? " (" + source + " is not a file)"
                                           : " (" + source + ": " + os_text(errno) + ")";
    return std::unexpected(Failure{
        "no tablet build of pixrelay to install" + why + " and the tablet needs one (" + had +
            "): build it with " + setup_option(build) + ", or name one with --install-from FILE",
        true});
  }
  // An ARM build of the other width is never copied: the tablet might even run it, and then
  // its addresses and input records would be the wrong size.
  std::uint8_t head[20] = {};
  const ssize_t got = ::pread(file.get(), head, sizeof head, 0);
  const auto made_for = build_of_program({head, got > 0 ? static_cast<std::size_t>(got) : 0});
  if (made_for && *made_for != build) {
    return std::unexpected(Failure{
        source + " is the " + std::string(build_kind(*made_for)) + " build of pixrelay, and the " +
            std::string(model_ ? model_->name : "tablet") + " (" + report.processor +
            ") needs the " + std::string(build_kind(build)) + " one: build it with " +
            setup_option(build) + ", or name it with --install-from FILE",
        true});
  }
  // Into a temporary name first, checked and run once, then renamed over the old one: a copy
  // cut off midway, or one that does not run there, never takes pixrelay's place, and a
  // pixrelay still running keeps its file. Nothing else on the tablet is written. A shell killed by
  // a signal runs no EXIT trap (BusyBox's sh, dash), so the signals that end it when the copy is
  // cut off (the connection gone, the viewer stopped) exit through it.
  const std::string directory =
      root_ + std::string(TABLET_PIXRELAY.substr(0, TABLET_PIXRELAY.rfind('/')));
  std::string script = R"sh(d=@DIR@
t="$d/.pixrelay-view.$$.tmp"
trap 'rm -f "$t"' EXIT
trap 'exit 1' HUP PIPE TERM INT
cat > "$t" || exit 1
n=$(wc -c < "$t")
if [ $n -ne @SIZE@ ]; then echo "only $n of @SIZE@ bytes arrived" >&2; exit 1; fi
chmod 755 "$t" || exit 1
v=$("$t" -V 2>&1); s=$?
if [ $s -ne 0 ]; then echo @REFUSED@; printf '%s\n' "$v"; exit $s; fi
mv -f "$t" "$d/pixrelay" || exit 1
echo @NOTE@
printf '%s\n' "$v"
)sh";
  const auto fill = [&script](std::string_view name, const std::string& value) {
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
      script.replace(at, name.size(), value);
    }
  };
  fill("@DIR@", sh_quote(directory));
  fill("@SIZE@", std::to_string(info.st_size));
  fill("@NOTE@", sh_quote(INSTALLED_NOTE));
  fill("@REFUSED@", sh_quote(REFUSED_NOTE));
  auto ran = ssh_->run(script, ChildStream::descriptor(file.get()), 120s);
  if (stopping()) return std::unexpected(Failure{});
  const std::string cannot = "cannot install pixrelay on the tablet: ";
  if (!ran) return std::unexpected(Failure{cannot + broken_connection(ran.error()).text});
  // The note parts copying (its errors on standard error) from the new pixrelay's answer.
  const std::string note = std::string(INSTALLED_NOTE) + "\n";
  const std::string refused = std::string(REFUSED_NOTE) + "\n";
  if (ran->out.starts_with(refused)) {
    const std::string answer = trimmed(ran->out.substr(refused.size()));
    const std::string what = !answer.empty() ? answer
                             : ran->exit.exited
                                 ? "exit status " + std::to_string(ran->exit.status)
                                 : "killed by signal " + std::to_string(ran->exit.signal);
    return std::unexpected(Failure{
        source + " does not run on the tablet (" + what + "), so it was not installed: is it the " +
            std::string(build_kind(build)) + " build, from " + setup_option(build) + "?",
        true});
  }
  if (!ran->out.starts_with(note)) {
    const std::string said = trimmed(ran->err);
    // A connection cut off ends the copy before the master has noticed: a moment to see it.
    if (said.empty()) ssh_->wait_for_end(1000ms);
    const std::string why = !ssh_->alive()  ? ssh_->failure()
                            : !said.empty() ? said
                            : ran->exit.exited
                                ? "exit status " + std::to_string(ran->exit.status)
                                : "killed by signal " + std::to_string(ran->exit.signal);
    return std::unexpected(Failure{cannot + why});
  }
  const std::string answer = trimmed(ran->out.substr(note.size()));
  say("installed " + answer + " from " + source + " as " + std::string(TABLET_PIXRELAY) +
      " on the tablet (" + had + "); nothing else on the tablet was changed");
  if (answer != VIEWER_PIXRELAY) {
    say("note: the viewer is " + VIEWER_PIXRELAY + "; the installed one is " + answer);
  }
  return {};
}

}  // namespace pixrelay::view::tablet_side
