/*
 * Runs an X server for as long as an Xvfb object lives, and finds the viewer's window on it. The
 * constructor returns only after the server has written its display number, so display() is usable
 * at once; x11_env puts that name into the environment that viewer_window's xdotool calls need as
 * well as the viewer.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/process.h"

namespace pixrelay::testing {

Xvfb::Xvfb(const std::string& screen) {
  // -displayfd: Xvfb finds a free display itself and writes its number, once it listens.
  // -noreset: tests open and close windows one after another; a server reset between them
  // would race the next one's connection.
  Command command{
      .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      .err = Stream::file(dir_.file("xvfb.log"), O_WRONLY | O_CREAT | O_TRUNC)};
  server_ = std::make_unique<Child>(command);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    // The time left is worked out anew for each byte, so the 20 seconds cover the whole number and
    // not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = server_->out, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char byte = 0;
    if (::read(server_->out, &byte, 1) != 1) break;
    number += byte;
  }
  // A digit and the newline are the least that counts: "3" and a newline become ":3", while a
  // number cut short by the deadline or the end of the pipe is refused.
  if (number.size() < 2 || number.back() != '\n') {
    server_->kill(SIGKILL);
    server_->wait_for(std::chrono::milliseconds(2000));
    const std::string said = read_file(dir_.file("xvfb.log"));
    throw std::runtime_error("Xvfb did not start: " + (said.empty() ? "no display number" : said));
  }
  number.pop_back();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  server_->kill(SIGTERM);
  if (!server_->wait_for(std::chrono::milliseconds(5000))) server_->kill(SIGKILL);
}

Env x11_env(const Xvfb& display) {
  Env env = {{"DISPLAY", display.display()}, {"SDL_VIDEODRIVER", "x11"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    // Appended last, because the later of two equal options wins in ASAN_OPTIONS.
    env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  return env;
}

std::string viewer_window(const Env& env) {
  std::string id;
  eventually(
      [&] {
        const Outcome found =
            run({.argv = {"xdotool", "search", "--onlyvisible", "--name", "^pixrelay-view"},
                 .set_env = env},
                std::chrono::seconds(10));
        // xdotool exits with a failure while no window matches, so that means trying again, not
        // giving up.
        if (found.exit.status != 0 || found.out.empty()) return false;
        id = found.out.substr(0, found.out.find('\n'));
        return true;
      },
      std::chrono::seconds(30));
  return id;
}

}  // namespace pixrelay::testing
