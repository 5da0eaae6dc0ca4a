/*
 * Runs a headless Chromium and drives it over the DevTools protocol through two pipes, so that
 * tests can open pages, run scripts in them, send input and take screenshots. The constructor
 * forks the browser and attaches to a page; after that command() writes one message at a time and
 * reads until the reply with its id arrives. Picture events met on the way are kept in calls_ for
 * next_picture(). The pipe is read only inside these two, with no thread of its own and no locks,
 * so one object is for one thread at a time.
 */
#include "web/chromium.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "outputs/web_changes.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A JSON string of `text`, quoted.
std::string json_string(const std::string& text) {
  return "\"" + pixrelay::view::json_escaped(text) + "\"";
}

// Gathers 6 bits a character and gives out a byte whenever 8 are there: for "TWFu", T (19) and W
// (22) make 12 bits, of which the upper 8 are 77, 'M', and 4 wait for the next character. At most
// 12 bits are in use, so what shifts off the top of `bits` was already given out.
std::string base64_decode(const std::string& text) {
  static const std::string ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const std::size_t value = ALPHABET.find(c);
    if (value == std::string::npos) continue;  // padding, line breaks
    bits = bits << 6 | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

GrayImage decode_png_gray(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_GRAY;
  GrayImage out{.width = image.width, .height = image.height, .gray = {}};
  // The size macro works from image.format, so the format has to be set first. Grey is one byte a
  // pixel here, and libpng converts colours to it.
  out.gray.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.gray.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  return out;
}

Chromium::Chromium(int width, int height, std::vector<std::string> extra_args) {
  char profile[] = "/tmp/pixrelay-chromium-XXXXXX";
  if (::mkdtemp(profile) == nullptr) throw std::runtime_error("cannot make a profile folder");
  profile_ = profile;
  int to[2], from[2];
  // Close-on-exec keeps this process's ends out of the browser: holding its own copy of to[1], the
  // browser would never see its command pipe end.
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make the DevTools pipes");
  }
  std::vector<std::string> args = {
      "chromium",
      "--headless=new",
      "--no-sandbox",
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-gpu",
      "--disable-dev-shm-usage",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-extensions",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--force-device-scale-factor=1",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "about:blank"};
  args.insert(args.end() - 1, extra_args.begin(), extra_args.end());
  const std::string log = profile_ + "/chromium.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    // A process group of its own, so that its helpers end with it.
    ::setpgid(0, 0);
    // Out of the way first: dup2 onto the descriptor itself would keep its close-on-exec.
    const int commands = ::fcntl(to[0], F_DUPFD_CLOEXEC, 10);
    // Descriptors from 10 up are clear of 3 and 4, where --remote-debugging-pipe expects commands
    // and answers. Without this the first dup2 would close the answer pipe's end if that happened
    // to be 3.
    const int answers = ::fcntl(from[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(commands, 3);
    ::dup2(answers, 4);
    const int quiet = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(to[0]);
  ::close(from[1]);
  // The child's ends are closed just above, so a read meets end of file once the browser is gone
  // instead of waiting on a write end held here.
  to_browser_ = to[1];
  from_browser_ = from[0];

  // This and the attach go to the browser itself, since session_ is not known until the attach has
  // answered. With "flatten" the page's messages share this pipe, marked with the session's id.
  const auto target = command("Target.createTarget", R"({"url":"about:blank"})", false);
  const std::string target_id = target.get<std::string>("targetId");
  const auto attached = command("Target.attachToTarget",
                                R"({"targetId":")" + target_id + R"(","flatten":true})", false);
  session_ = attached.get<std::string>("sessionId");
  command("Page.enable", "{}");
  command("Runtime.enable", "{}");
  // The binding comes before the script that uses it: the script runs at the start of each new
  // document and hands the page's pixrelay-picture events to the binding, and each such call comes
  // back through the pipe for take_event().
  command("Runtime.addBinding", R"({"name":"pixrelayPicture"})");
  command(
      "Page.addScriptToEvaluateOnNewDocument",
      R"js({"source":"addEventListener('pixrelay-picture', e => pixrelayPicture(String(e.detail)))"})js");
  command("Emulation.setDeviceMetricsOverride", R"({"width":)" + std::to_string(width) +
                                                    R"(,"height":)" + std::to_string(height) +
                                                    R"(,"deviceScaleFactor":1,"mobile":false})");
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    try {
      // Sending size() + 1 bytes takes in the string's closing null, which ends a message on this
      // pipe. The reply is not read; the wait below watches the process instead.
      const std::string close = R"({"id":999999,"method":"Browser.close","params":{}})";
      (void)!::write(to_browser_, close.c_str(), close.size() + 1);
    } catch (...) {
    }
    int status = 0;
    const auto deadline = Clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Whatever of its group is left (the wrapper may have gone before its helpers).
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  std::error_code ignored;
  std::filesystem::remove_all(profile_, ignored);
}

bool Chromium::read_message(std::string& into, Clock::time_point deadline) {
  for (;;) {
    // Looked for before the time, so a message already read is given out even past the deadline.
    // One read may bring several messages or part of one; what is left over stays in pending_ for
    // the next call.
    const std::size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      into = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{.fd = from_browser_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::read(from_browser_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("Chromium closed its DevTools pipe");
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void Chromium::take_event(const boost::property_tree::ptree& message) {
  if (message.get<std::string>("method", "") != "Runtime.bindingCalled") return;
  if (message.get<std::string>("params.name", "") != "pixrelayPicture") return;
  // The time noted is when the event was read from the pipe, not when the page sent it.
  calls_.push_back({.payload = message.get<std::string>("params.payload", ""), .at = Clock::now()});
}

boost::property_tree::ptree Chromium::command(const std::string& method, const std::string& params,
                                              bool in_page) {
  const int id = next_id_++;
  std::string text =
      R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params;
  if (in_page) text += R"(,"sessionId":")" + session_ + "\"";
  text += "}";
  text.push_back('\0');
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = ::write(to_browser_, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("cannot write to Chromium's DevTools pipe");
    at += static_cast<std::size_t>(wrote);
  }
  const auto deadline = Clock::now() + 30s;
  std::string reply;
  while (read_message(reply, deadline)) {
    boost::property_tree::ptree message;
    std::istringstream in(reply);
    boost::property_tree::read_json(in, message);
    // Events carry no id and read as 0, which tells them from the reply; picture events among them
    // are kept and the wait goes on.
    if (message.get<int>("id", 0) != id) {
      take_event(message);
      continue;
    }
    if (message.get_child_optional("error")) {
      throw std::runtime_error(method +
                               " failed: " + message.get<std::string>("error.message", reply));
    }
    return message.get_child("result", {});
  }
  throw std::runtime_error(method + ": Chromium did not answer");
}

void Chromium::open(const std::string& url) {
  command("Page.navigate", R"({"url":)" + json_string(url) + "}");
  if (!wait_until("document.readyState === 'complete'", 20s)) {
    throw std::runtime_error("the page did not load: " + url);
  }
}

std::string Chromium::evaluate(const std::string& expression) {
  const auto result = command("Runtime.evaluate", R"({"expression":)" + json_string(expression) +
                                                      R"(,"returnByValue":true})");
  if (result.get_child_optional("exceptionDetails")) {
    throw std::runtime_error("the page threw on " + expression);
  }
  // The property tree keeps values as text: true comes back as "true", 12.5 as "12.5", and an
  // undefined result as an empty string.
  return result.get<std::string>("result.value", "");
}

// The reply comes once the promise settles, which must be within command()'s 30 seconds; a
// rejected promise throws here like any other exception in the page.
std::string Chromium::evaluate_awaited(const std::string& expression) {
  const auto result =
      command("Runtime.evaluate", R"({"expression":)" + json_string(expression) +
                                      R"(,"returnByValue":true,"awaitPromise":true})");
  if (result.get_child_optional("exceptionDetails")) {
    throw std::runtime_error("the page threw on " + expression);
  }
  return result.get<std::string>("result.value", "");
}

void Chromium::press(const std::string& key) {
  // A one-character key also types its text; a name such as "Enter" does not. Modifier 8 is Shift,
  // sent for capitals only, so "A" goes with it and "?" without.
  const bool printable = key.size() == 1;
  const std::string shift = printable && key[0] >= 'A' && key[0] <= 'Z' ? "8" : "0";
  const std::string fields = R"("key":)" + json_string(key) + R"(,"modifiers":)" + shift +
                             (printable ? R"(,"text":)" + json_string(key) : std::string());
  command("Input.dispatchKeyEvent", R"({"type":"keyDown",)" + fields + "}");
  command("Input.dispatchKeyEvent", R"({"type":"keyUp",)" + fields + "}");
}

void Chromium::mouse(double x, double y, bool click) {
  const std::string at = R"("x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y);
  command("Input.dispatchMouseEvent", R"({"type":"mouseMoved",)" + at + "}");
  if (!click) return;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    command("Input.dispatchMouseEvent", R"({"type":")" + std::string(type) + R"(",)" + at +
                                            R"(,"button":"left","clickCount":1})");
  }
}

void Chromium::wheel(double x, double y, double delta_y) {
  command("Input.dispatchMouseEvent",
          R"({"type":"mouseWheel","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
              R"(,"deltaX":0,"deltaY":)" + std::to_string(delta_y) + "}");
}

// Any value that JavaScript counts as true will do. The time is looked at between tries only, so a
// slow evaluation can overrun it, and a timeout of zero asks nothing.
bool Chromium::wait_until(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (evaluate("Boolean(" + expression + ")") == "true") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

GrayImage Chromium::screenshot(const std::string& name) {
  return decode_png_gray(screenshot_png(name));
}

std::string Chromium::screenshot_png(const std::string& name) {
  const auto result = command("Page.captureScreenshot", R"({"format":"png"})");
  const std::string png = base64_decode(result.get<std::string>("data"));
  if (const char* folder = std::getenv("PIXRELAY_WEB_SHOTS")) {
    std::ofstream(std::string(folder) + "/" + name + ".png", std::ios::binary) << png;
  }
  return png;
}

// The four sides are asked for separately, so they agree only if the page holds still meanwhile. A
// selector that matches nothing throws in the page and so in evaluate().
Box Chromium::box_of(const std::string& selector) {
  const std::string box =
      "document.querySelector(" + json_string(selector) + ").getBoundingClientRect()";
  return {.left = std::stod(evaluate(box + ".left")),
          .top = std::stod(evaluate(box + ".top")),
          .width = std::stod(evaluate(box + ".width")),
          .height = std::stod(evaluate(box + ".height"))};
}

// Calls kept while commands ran are given first, oldest first, whatever the timeout; only when
// there are none is the pipe read, until a picture event comes or the time is up.
std::optional<Chromium::Call> Chromium::next_picture(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string text;
  while (calls_.empty()) {
    if (!read_message(text, deadline)) return std::nullopt;
    boost::property_tree::ptree message;
    std::istringstream in(text);
    boost::property_tree::read_json(in, message);
    take_event(message);
  }
  Call call = calls_.front();
  calls_.pop_front();
  return call;
}

}  // namespace pixrelay::testing
