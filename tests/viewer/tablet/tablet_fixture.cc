/*
 * Gives the tablet suite its shared helpers: picking the builds and server under test, searching
 * /proc for processes a run left behind, decoding and comparing pictures, and starting the viewer
 * on its own X display. The process search builds on one scan that returns "pid: command line"
 * strings; the search for streaming processes filters those strings and parses the ids back out,
 * so the two must agree on that format.
 */
#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {

// An empty PIXRELAY_BIN counts as unset.
std::string pixrelay_build() {
  const char* bin = std::getenv("PIXRELAY_BIN");
  return bin && *bin ? bin : PIXRELAY_HOST_BIN;
}

const Layout& known(const char* name) {
  const Layout* layout = view::layout_named(name);
  if (!layout) throw std::runtime_error(std::string("no layout ") + name);
  return *layout;
}

// The pass length is recomputed from the new offset, so the pass ends exactly where the moved
// picture does.
Layout moved_bgra() {
  Layout layout = known("bgra");
  layout.name.clear();
  layout.offset = 3'000'000;
  layout.pass_length = layout.offset + layout.picture_bytes();
  return layout;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  // A failed read discards what came before it, so callers never parse half an entry.
  return got < 0 ? std::string() : text;
}

std::vector<std::string> leftovers(const std::string& mark, pid_t sshd, pid_t except) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  // Reported as an entry, since an empty list would pass for a clean run.
  if (!proc) return {"cannot read /proc"};
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid() || pid == sshd || pid == except) continue;
    std::string cmdline = proc_file("/proc/" + name + "/cmdline");
    // The kernel separates arguments with NULs; spaces let callers match several arguments as one
    // string.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    const std::string stat = proc_file("/proc/" + name + "/stat");
    // The process name may itself hold spaces and parentheses, so fields count from the last one:
    // in "12 (a) b) S 7" the state S is 2 past it and the parent 7 starts 4 past it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 4) continue;
    if (stat[close + 2] == 'Z') continue;  // ended, only not yet reaped by its parent
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (contains(cmdline, mark) || parent == sshd) found.push_back(name + ": " + cmdline);
  }
  ::closedir(proc);
  return found;
}

std::string png_pixels(const std::string& path, std::size_t& width, std::size_t& height) {
  const Outcome size = run({.argv = {"identify", "-format", "%w %h", path}});
  if (size.exit.status != 0) return {};
  std::sscanf(size.out.c_str(), "%zu %zu", &width, &height);
  return run({.argv = {"convert", path, "-depth", "8", "gray:-"}}).out;
}

std::string as_bytes(const Picture& picture) {
  return {picture.pixels.begin(), picture.pixels.end()};
}

std::size_t differing(const std::string& a, const std::string& b) {
  // Different lengths never give 0, even when one is a prefix of the other.
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a[i] != b[i];
  return count;
}

SshServer tested_server() {
  const char* name = std::getenv("PIXRELAY_TEST_SSH_SERVER");
  return name && std::string(name) == "dropbear" ? SshServer::Dropbear : SshServer::OpenSsh;
}

std::string tablet_home(const TempDir& dir) { return dir.file("tablet/home/root"); }

std::vector<pid_t> streaming_pixrelays(const std::string& installed) {
  std::vector<pid_t> found;
  for (const std::string& line : leftovers(installed, -1, -1)) {
    // The leading ": " ties the path to the start of the command line, leaving out ssh clients
    // that name it later; stoi stops at the colon, so "412: ..." gives 412.
    if (contains(line, ": " + installed + " -h 1404 ")) found.push_back(std::stoi(line));
  }
  return found;
}

namespace {

Command on_display(Command cmd, const Xvfb& display) {
  cmd.set_env.insert(cmd.set_env.end(),
                     {{"DISPLAY", display.display()}, {"SDL_VIDEODRIVER", "x11"}});
  // Under AddressSanitizer: SDL's display libraries (X, D-Bus) keep allocations past SDL_Quit,
  // unloaded by exit, which the leak check cannot name; the window's own are freed.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    cmd.set_env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  return cmd;
}

}  // namespace

// The display is declared before the viewer, so it is up first and outlives it.
WindowedViewer::WindowedViewer(Command viewer) : viewer(on_display(std::move(viewer), display)) {}

Outcome WindowedViewer::x_tool(std::vector<std::string> argv) const {
  return run({.argv = std::move(argv), .set_env = {{"DISPLAY", display.display()}}}, 20s);
}

}  // namespace pixrelay::testing
