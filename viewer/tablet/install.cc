#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "error/agreements.h"
#include "os_text.h"
#include "tablet/session.h"

namespace pixrelay::view::tablet_side {
namespace {

using namespace std::chrono_literals;

const std::string VIEWER_PIXRELAY = agreed::version_line();
// What the install script says once the new pixrelay has taken the old one's place.
constexpr std::string_view INSTALLED_NOTE = "pixrelay-view: installed";

std::optional<std::string> default_tablet_build() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return (self.parent_path().parent_path() / "armhf" / "pixrelay").string();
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
  std::string source;
  if (options_.install_from) {
    source = *options_.install_from;
  } else if (auto built = default_tablet_build()) {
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
            "): build it with scripts/setup.sh --armhf, or name one with --install-from FILE",
        true});
  }
  // Into a temporary name first, checked, then renamed over the old one: a copy cut off midway
  // never takes pixrelay's place, and a pixrelay still running keeps its file. Nothing else on
  // the tablet is written. A shell killed by a signal runs no EXIT trap (BusyBox's sh, dash), so
  // the signals that end it when the copy is cut off (the connection gone, the viewer stopped)
  // exit through it.
  const std::string directory =
      root_ + std::string(TABLET_PIXRELAY.substr(0, TABLET_PIXRELAY.rfind('/')));
  std::string script = R"sh(d=@DIR@
t="$d/.pixrelay-view.$$.tmp"
trap 'rm -f "$t"' EXIT
trap 'exit 1' HUP PIPE TERM INT
cat > "$t" || exit 1
n=$(wc -c < "$t")
if [ $n -ne @SIZE@ ]; then echo "only $n of @SIZE@ bytes arrived" >&2; exit 1; fi
chmod 755 "$t" && mv -f "$t" "$d/pixrelay" || exit 1
echo @NOTE@
"$d/pixrelay" -V 2>&1
)sh";
  const auto fill = [&script](std::string_view name, const std::string& value) {
    for (std::size_t at; (at = script.find(name)) != std::string::npos;) {
      script.replace(at, name.size(), value);
    }
  };
  fill("@DIR@", sh_quote(directory));
  fill("@SIZE@", std::to_string(info.st_size));
  fill("@NOTE@", sh_quote(INSTALLED_NOTE));
  auto ran = ssh_->run(script, ChildStream::descriptor(file.get()), 120s);
  if (stopping()) return std::unexpected(Failure{});
  const std::string cannot = "cannot install pixrelay on the tablet: ";
  if (!ran) return std::unexpected(Failure{cannot + broken_connection(ran.error()).text});
  // The note parts copying (its errors on standard error) from the new pixrelay's answer.
  const std::string note = std::string(INSTALLED_NOTE) + "\n";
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
  if (!ran->exit.exited || ran->exit.status != 0) {
    const std::string what =
        answer.empty() ? "exit status " + std::to_string(ran->exit.status) : answer;
    return std::unexpected(Failure{"installed " + source + " as " + std::string(TABLET_PIXRELAY) +
                                       ", but it does not run on the tablet (" + what +
                                       "): is it the tablet build, from scripts/setup.sh --armhf?",
                                   true});
  }
  say("installed " + answer + " from " + source + " as " + std::string(TABLET_PIXRELAY) +
      " on the tablet (" + had + "); nothing else on the tablet was changed");
  if (answer != VIEWER_PIXRELAY) {
    say("note: the viewer is " + VIEWER_PIXRELAY + "; the installed one is " + answer);
  }
  return {};
}

}  // namespace pixrelay::view::tablet_side
