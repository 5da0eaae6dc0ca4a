// The companion as the viewer runs it: its words on standard input, its reports on standard
// output, over a process that plays pixrelay, the tablet's input devices as FIFOs under a root
// of the test's own, a loopback connection whose queue it reports, and a picture in a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  std::string bytes(8, '\x5a');  // the time, which the companion does not pass on
  const auto put = [&](std::uint32_t v, int count) {
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(type, 2);
  put(code, 2);
  put(static_cast<std::uint32_t>(value), 4);
  return bytes;
}

const std::string REPORT = record(0, 0, 0);

class Companion : public ::testing::Test {
 protected:
  Companion() : pixrelay_({.argv = {"sleep", "600"}, .out = Stream::inherit()}) {}
  ~Companion() override {
    ::kill(pixrelay_.pid(), SIGCONT);
    if (companion_) {
      companion_->close_in();
      EXPECT_TRUE(companion_->wait_for(5s)) << "the companion did not end with its input";
    }
  }
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pixrelay", std::to_string(pixrelay_.pid())});
    companion_ = std::make_unique<Child>(Command{.argv = pixrelay_argv(args),
                                                 .in = Stream::pipe(),
                                                 .err = Stream::inherit(),
                                                 .argv0 = "pixrelay-companion"});
  }
  void say(const std::string& line) {
    ASSERT_EQ(::write(companion_->in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next report that is not a queue report, within `timeout`; empty when none came.
  std::string next(std::chrono::milliseconds timeout, bool skip_queue = true) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      std::string line = read_line(companion_->out, left);
      if (line.empty() || !line.ends_with("\n")) return line;
      line.pop_back();
      if (!(skip_queue && line.starts_with("q "))) return line;
    }
  }
  bool state_within(char state, std::chrono::milliseconds timeout) {
    return eventually([&] { return process_state(pixrelay_.pid()) == state; }, timeout);
  }

  TempDir dir_;
  Child pixrelay_;
  std::unique_ptr<Child> companion_;
};

TEST_F(Companion, StopsOnRestGoesOnAtWakeAndWhenTheLeaseRunsOut) {
  start({});
  say("rest\n");
  EXPECT_EQ(next(5s), "s");
  EXPECT_EQ(process_state(pixrelay_.pid()), 'T');
  say("wake\n");
  EXPECT_EQ(next(5s), "g");
  EXPECT_NE(process_state(pixrelay_.pid()), 'T');

  // Renewed within the lease: stopped past it, and said once.
  say("rest\n");
  EXPECT_EQ(next(5s), "s");
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    say("rest\n");
  }
  EXPECT_EQ(process_state(pixrelay_.pid()), 'T');
  // Not renewed: goes on by itself when the lease runs out (3 s after the last word).
  const auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(next(6s), "g");
  EXPECT_GE(std::chrono::steady_clock::now() - since, 2s);
  EXPECT_NE(process_state(pixrelay_.pid()), 'T');
}

// However it is ended, a stopped pixrelay goes on first, and the companion exits.
TEST_F(Companion, EveryEndLetsAStoppedPixrelayGoOn) {
  for (const int how : {0, SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(how == 0 ? "standard input closed" : strsignal(how));
    start({});
    say("rest\n");
    ASSERT_EQ(next(5s), "s");
    if (how == 0) {
      companion_->close_in();
    } else {
      companion_->kill(how);
    }
    const auto exit = companion_->wait_for(5s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(describe(*exit), "exit status 0");
    EXPECT_NE(process_state(pixrelay_.pid()), 'T');
    companion_.reset();
  }
  // pixrelay gone: nothing to stay for.
  start({});
  pixrelay_.kill(SIGKILL);
  ASSERT_TRUE(pixrelay_.wait_for(5s));
  const auto exit = companion_->wait_for(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(describe(*exit), "exit status 0");
}

TEST_F(Companion, ReadsThePenTheTouchScreenAndTheKeysAndOpensThemAgain) {
  std::filesystem::create_directories(dir_.file("proc/bus/input"));
  std::filesystem::create_directories(dir_.file("dev/input"));
  dir_.write("proc/bus/input/devices",
             "N: Name=\"30370000.snvs:snvs-powerkey\"\nH: Handlers=kbd event0 \n\n"
             "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event1 \n\n"
             "N: Name=\"pt_mt\"\nH: Handlers=event2 \n\n");
  const auto device = [&](const char* name) {
    const std::string path = dir_.file(std::string("dev/input/") + name);
    if (!std::filesystem::exists(path)) {
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    // Read and write: records wait in the FIFO, and the companion sees its end when closed.
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  };
  int pen = device("event1");
  const int touch = device("event2");
  start({"--inputs", "--root", dir_.path()});
  EXPECT_EQ(next(5s), "o pen /dev/input/event1");
  EXPECT_EQ(next(5s), "o touch /dev/input/event2");
  EXPECT_EQ(next(5s), "n keys /dev/input/event0: No such file or directory (os error 2)");

  // After SYN_DROPPED nothing up to and with the next report.
  const std::string pen_records = record(1, 0x140, 1) + record(3, 0, 10) + record(0, 3, 0) +
                                  record(3, 0, 11) + REPORT + record(3, 1, 20) + REPORT;
  ASSERT_EQ(::write(pen, pen_records.data(), pen_records.size()),
            static_cast<ssize_t>(pen_records.size()));
  EXPECT_EQ(next(5s), "p 1:320:1 3:0:10 3:1:20 0:0:0");
  const std::string finger = record(3, 0x35, 700) + REPORT;
  ASSERT_EQ(::write(touch, finger.data(), finger.size()), static_cast<ssize_t>(finger.size()));
  EXPECT_EQ(next(5s), "t");

  // The pen's device ends, and is there again: read again.
  ::close(pen);
  std::this_thread::sleep_for(300ms);
  pen = device("event1");
  EXPECT_EQ(next(5s), "o pen /dev/input/event1");
  const std::string again = record(3, 0, 12) + REPORT;
  ASSERT_EQ(::write(pen, again.data(), again.size()), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(next(5s), "p 3:0:12 0:0:0");

  // The keys' device appears.
  const int keys = device("event0");
  EXPECT_EQ(next(5s), "o keys /dev/input/event0");
  const std::string key = record(1, 116, 1) + REPORT;
  ASSERT_EQ(::write(keys, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  EXPECT_EQ(next(5s), "k");
  for (const int fd : {pen, touch, keys}) ::close(fd);
}

// A loopback connection whose reader reads nothing until told: the sender's queue fills.
struct FullQueue {
  FullQueue() {
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(server, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(eventually(
        [&] {
          pollfd ready{.fd = client, .events = POLLOUT, .revents = 0};
          return ::poll(&ready, 1, 0) == 1;
        },
        5s));
    accepted = ::accept(server, nullptr, nullptr);
    const std::string block(64 << 10, 'x');
    while (::write(client, block.data(), block.size()) > 0) {
    }
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~FullQueue() {
    for (const int fd : {server, client, accepted}) ::close(fd);
  }
  // The reader takes everything.
  void drain() const {
    char buffer[1 << 16];
    while (::recv(accepted, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  int server = -1, client = -1, accepted = -1;
  unsigned port = 0;
};

struct QueueReport {
  double uptime = 0;
  unsigned long long queued = 0;
  long long held = -1;
};

std::optional<QueueReport> queue_report(const std::string& line) {
  QueueReport report;
  if (std::sscanf(line.c_str(), "q %lf %llx %lld", &report.uptime, &report.queued, &report.held) !=
      3) {
    return std::nullopt;
  }
  return report;
}

// The sender's queue, once a second while pixrelay streams, none while it rests.
TEST_F(Companion, ReportsTheQueueOnlyWhileStreaming) {
  FullQueue full;
  start({"--queue", std::to_string(full.port)});
  const std::string line = next(5s, false);
  const auto report = queue_report(line);
  ASSERT_TRUE(report) << line;
  EXPECT_GT(report->uptime, 0);
  EXPECT_GT(report->queued, 0u) << line;
  EXPECT_EQ(report->held, 0) << "held without --pace";
  say("rest\n");
  EXPECT_EQ(next(5s), "s");
  const std::string resting = next(2500ms, false);
  EXPECT_EQ(resting, "") << "a queue report while resting";
  say("wake\n");
  EXPECT_EQ(next(5s), "g");
  EXPECT_TRUE(next(3s, false).starts_with("q ")) << "no queue report after waking";
}

// Once asked to pace, pixrelay is held while the queue is above the --pace bound and goes on
// once it has drained; the reports say for how long it was held.
TEST_F(Companion, HoldsPixrelayWhileTheQueueIsAboveTheBound) {
  FullQueue full;
  start({"--queue", std::to_string(full.port), "--pace", "1000"});
  std::optional<QueueReport> before;
  for (int i = 0; i < 2; ++i) before = queue_report(next(3s, false));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->held, 0) << "held before it was asked to pace";
  EXPECT_NE(process_state(pixrelay_.pid()), 'T');
  say("pace\n");
  EXPECT_TRUE(state_within('T', 5s)) << "not held";
  std::optional<QueueReport> report;
  for (int i = 0; i < 3 && !(report && report->held > 500); ++i)
    report = queue_report(next(3s, false));
  ASSERT_TRUE(report);
  EXPECT_GT(report->held, 500) << "a held second";
  EXPECT_LE(report->held, 1500);
  full.drain();
  EXPECT_TRUE(state_within('S', 5s)) << "held after the queue drained";
  // A rest and its end leave the link's hold to the queue.
  say("rest\n");
  EXPECT_EQ(next(5s), "s");
  say("wake\n");
  EXPECT_EQ(next(5s), "g");
  EXPECT_TRUE(state_within('S', 2s));
}

// While resting, every 32nd row of the picture is looked at once a second: a change in one of
// them is said once; one between them is not.
TEST_F(Companion, SaysWhenASampledRowOfTheRestingPictureChanges) {
  constexpr std::size_t ROW = 100, ROWS = 64, START = 300;
  const std::string path = dir_.write("screen", std::string(START + ROW * ROWS, '\xff'));
  const auto paint = [&](std::size_t row) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, "ink", 3, static_cast<off_t>(START + row * ROW + 50)), 3);
    ::close(fd);
  };
  start({"--picture", path + ":" + std::to_string(START) + ":" + std::to_string(ROW) + ":" +
                          std::to_string(ROWS)});
  paint(0);  // while streaming: not the companion's to say
  EXPECT_EQ(next(1500ms), "");
  say("rest\n");
  EXPECT_EQ(next(5s), "s");
  std::this_thread::sleep_for(200ms);
  paint(33);
  EXPECT_EQ(next(2500ms), "") << "a row between the samples";
  say("rest\n");
  paint(32);
  EXPECT_EQ(next(2500ms), "c");
  say("rest\n");
  paint(0);
  EXPECT_EQ(next(2000ms), "") << "said twice";
  // A picture that cannot be read is said once.
  companion_->close_in();
  ASSERT_TRUE(companion_->wait_for(5s));
  start({"--picture", dir_.file("none") + ":0:10:10"});
  say("rest\n");
  // The sample to compare with is read before pixrelay is stopped: its trouble comes first.
  EXPECT_EQ(next(5s),
            "n picture " + dir_.file("none") + ": No such file or directory (os error 2)");
  EXPECT_EQ(next(5s), "s");
  say("rest\n");
  EXPECT_EQ(next(2500ms), "");
}

TEST_F(Companion, UsageErrorsAndVersion) {
  const auto ran = [](std::vector<std::string> args) {
    return run({.argv = pixrelay_argv(std::move(args)), .argv0 = "pixrelay-companion"});
  };
  const Outcome version = ran({"--version"});
  EXPECT_EQ(version.out, "pixrelay-companion " PIXRELAY_VERSION "\n");
  EXPECT_EQ(describe(version.exit), "exit status 0");
  const std::string usage =
      "Usage: pixrelay-companion --pixrelay PID [--inputs [--pen-name NAME] [--touch-name NAME]\n";
  for (const auto& [args, first] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "--pixrelay PID is required"},
           {{"--pixrelay", "0"}, "--pixrelay wants a process id, not \"0\""},
           {{"--pixrelay", "12", "--queue", "65536"}, "--queue wants ssh or a port, not \"65536\""},
           {{"--pixrelay", "12", "--picture", "f:1:2"},
            "--picture wants FILE:START:ROW_BYTES:ROWS, not \"f:1:2\""},
           {{"--pixrelay", "12", "--root"}, "--root needs a value"},
           {{"--pixrelay", "12", "--pace", "0", "--queue", "ssh"},
            "--pace wants a number of bytes, not \"0\""},
           {{"--pixrelay", "12", "--pace", "100"}, "--pace needs --queue"},
           {{"--pixrelay", "12", "--record-bytes", "20"},
            "--record-bytes wants 16 or 24, not \"20\""},
           {{"--pixrelay", "12", "--pen"}, "unknown argument \"--pen\""}}) {
    const Outcome outcome = ran(args);
    EXPECT_EQ(describe(outcome.exit), "exit status 2");
    EXPECT_TRUE(outcome.err.starts_with("pixrelay-companion: " + first + "\n" + usage))
        << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

// The relay as the stream's session runs it: what it passes on, and when it ends what it runs.
class Relay : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    relay_ = std::make_unique<Child>(
        Command{.argv = pixrelay_argv({"--relay", "--", "/bin/sh", "-c", script}),
                .in = Stream::pipe(),
                .argv0 = "pixrelay-companion"});
    // Its first line on standard error names the program it runs, not itself.
    std::string line;
    char c = 0;
    while (line.size() < 64 && ::read(relay_->err, &c, 1) == 1 && c != '\n') line += c;
    ASSERT_TRUE(line.starts_with("pixrelay-view pid ")) << line;
    program_ = std::stoi(line.substr(18));
    ASSERT_NE(program_, relay_->pid());
  }
  void grant(std::uint64_t total) {
    const std::string line = std::to_string(total) + "\n";
    ASSERT_EQ(::write(relay_->in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // What arrives on the relay's standard output until it is quiet for `quiet` (or ends).
  std::size_t read_until_quiet(std::chrono::milliseconds quiet) {
    std::size_t total = 0;
    char buffer[1 << 16];
    for (;;) {
      pollfd ready{.fd = relay_->out, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return total;
      const ssize_t got = ::read(relay_->out, buffer, sizeof buffer);
      if (got <= 0) return total;
      total += static_cast<std::size_t>(got);
    }
  }
  std::unique_ptr<Child> relay_;
  pid_t program_ = 0;
};

TEST_F(Relay, PassesOnNoMoreThanGrantedAndEndsWithTheProgramsStatus) {
  start("head -c 300000 /dev/zero");
  EXPECT_EQ(read_until_quiet(300ms), 0u) << "passed on before any grant";
  grant(1000);
  EXPECT_EQ(read_until_quiet(300ms), 1000u);
  grant(500);  // an older total takes nothing back and gives nothing more
  grant(250'000);
  EXPECT_EQ(read_until_quiet(300ms), 249'000u);
  grant(1'000'000);
  EXPECT_EQ(read_until_quiet(2s), 50'000u);
  const auto exit = relay_->wait_for(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(describe(*exit), "exit status 0");
  for (const auto& [script, status] : std::vector<std::pair<std::string, std::string>>{
           {"exit 3", "exit status 3"},
           {"kill -s TERM $$", "exit status 143"},  // as the shell says a signal's end
           {"exec /nonexistent/program", "exit status 127"}}) {
    start(script);
    grant(10);
    const auto ended = relay_->wait_for(5s);
    ASSERT_TRUE(ended) << script;
    EXPECT_EQ(describe(*ended), status) << script;
  }
}

TEST_F(Relay, TheViewerGoneEndsTheProgramStoppedOrNot) {
  // Each ignores its pipe's reader going away: one that never writes, one that is stopped, one
  // that writes and ignores TERM too.
  for (const std::string& script :
       {std::string("exec sleep 600"), std::string("kill -s STOP $$; exec sleep 600"),
        std::string("trap '' TERM PIPE; while :; do echo x || :; done")}) {
    start(script);
    grant(100);
    (void)read_until_quiet(200ms);
    relay_->close_in();
    const auto exit = relay_->wait_for(10s);
    ASSERT_TRUE(exit) << script;
    EXPECT_NE(describe(*exit), "exit status 0") << script;
    EXPECT_TRUE(::kill(program_, 0) != 0 && errno == ESRCH) << script << ": still there";
  }
}

}  // namespace
}  // namespace pixrelay::testing
