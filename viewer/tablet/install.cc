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

// What the install script says once the new program has taken the old one's place.
constexpr std::string_view INSTALLED_NOTE = "pixrelay-view: installed";

std::optional<std::string> default_tablet_build() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return (self.parent_path().parent_path() / "armhf" / "pixrelay").string();
}

}  // namespace

std::expected<void, Failure> Tablet::install(const ProbeReport& report) {
  if (install_checked_) return {};
  install_checked_ = true;
  const Installable pixrelay{.name = agreed::PROGRAM_NAME,
                             .tablet_path = TABLET_PIXRELAY,
                             .wanted = agreed::version_line(),
                             .present = report.pixrelay_present,
                             .status = report.pixrelay_status,
                             .version = report.pixrelay_version};
  const Installable companion{.name = agreed::COMPANION_NAME,
                              .tablet_path = TABLET_COMPANION,
                              .wanted = agreed::companion_version_line(),
                              .present = report.companion_present,
                              .status = report.companion_status,
                              .version = report.companion_version};
  std::string source;
  if (options_.install_from) {
    source = *options_.install_from;
  } else if (auto built = default_tablet_build()) {
    source = *built;
  }
  if (auto installed = install_program(pixrelay, source); !installed) return installed;
  // The companion is the one beside pixrelay's build.
  const std::string beside =
      source.empty()
          ? std::string()
          : (std::filesystem::path(source).parent_path() / agreed::COMPANION_NAME).string();
  return install_program(companion, beside);
}

std::expected<void, Failure> Tablet::install_program(const Installable& program,
                                                     const std::string& source) {
  const bool current = program.present && program.status == 0 && program.version == program.wanted;
  if (current) return {};
  const std::string name(program.name), path(program.tablet_path);
  const std::string had =
      !program.present ? "it had none"
      : program.status != 0
          ? "the one there does not run: " + (program.version.empty()
                                                  ? "exit status " + std::to_string(program.status)
                                                  : program.version)
          : "it had " + program.version;
  if (options_.no_install) {
    return std::unexpected(Failure{"the tablet needs " + program.wanted + " as " + path + " (" +
                                       had + "), and --no-install forbids installing it",
                                   true});
  }
  struct stat info {};
  const int fd = source.empty() ? -1 : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  UniqueFd file(fd);
  const bool readable = file.valid() && ::fstat(file.get(), &info) == 0;
  if (!readable || !S_ISREG(info.st_mode)) {
    const std::string why = source.empty() ? ""
                            : readable     ? " (" + source + " is not a file)"
                                           : " (" + source + ": " + os_text(errno) + ")";
    const std::string how = program.name == agreed::PROGRAM_NAME
                                ? "name one with --install-from FILE"
                                : "it is taken from beside the pixrelay installed";
    return std::unexpected(Failure{"no tablet build of " + name + " to install" + why +
                                       " and the tablet needs one (" + had +
                                       "): build it with scripts/setup.sh --armhf, or " + how,
                                   true});
  }
  // Into a temporary name first, checked, then renamed over the old one: a copy cut off midway
  // never takes the program's place, and one still running keeps its file. Nothing else on the
  // tablet is written. A shell killed by a signal runs no EXIT trap (BusyBox's sh, dash), so
  // the signals that end it when the copy is cut off (the connection gone, the viewer stopped)
  // exit through it.
  const std::string directory = root_ + path.substr(0, path.rfind('/'));
  std::string script = R"sh(d=@DIR@
t="$d/.pixrelay-view.$$.tmp"
trap 'rm -f "$t"' EXIT
trap 'exit 1' HUP PIPE TERM INT
cat > "$t" || exit 1
n=$(wc -c < "$t")
if [ $n -ne @SIZE@ ]; then echo "only $n of @SIZE@ bytes arrived" >&2; exit 1; fi
chmod 755 "$t" && mv -f "$t" "$d/@NAME@" || exit 1
echo @NOTE@
"$d/@NAME@" -V 2>&1
)sh";
  const auto fill = [&script](std::string_view placeholder, const std::string& value) {
    for (std::size_t at; (at = script.find(placeholder)) != std::string::npos;) {
      script.replace(at, placeholder.size(), value);
    }
  };
  fill("@DIR@", sh_quote(directory));
  fill("@SIZE@", std::to_string(info.st_size));
  fill("@NAME@", path.substr(path.rfind('/') + 1));
  fill("@NOTE@", sh_quote(INSTALLED_NOTE));
  auto ran = ssh_->run(script, ChildStream::descriptor(file.get()), 120s);
  if (stopping()) return std::unexpected(Failure{});
  const std::string cannot = "cannot install " + name + " on the tablet: ";
  if (!ran) return std::unexpected(Failure{cannot + broken_connection(ran.error()).text});
  // The note parts copying (its errors on standard error) from the new program's answer.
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
    return std::unexpected(Failure{"installed " + source + " as " + path +
                                       ", but it does not run on the tablet (" + what +
                                       "): is it the tablet build, from scripts/setup.sh --armhf?",
                                   true});
  }
  say("installed " + answer + " from " + source + " as " + path + " on the tablet (" + had + ")");
  if (answer != program.wanted) {
    say("note: the viewer wants " + program.wanted + "; the installed one is " + answer);
  }
  return {};
}

}  // namespace pixrelay::view::tablet_side
