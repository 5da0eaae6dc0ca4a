// The pen and resting suites' fixture: a stand-in tablet with a pen and a touch screen whose
// records the test writes, the viewer's video read all along, and the processes' costs.
#pragma once

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {

using view::InputRecord;

// Reads the viewer's YUV4MPEG2 stream on a thread of its own, all along (a resting tablet still
// gets its video read), keeping the newest frame.
class FrameWatch {
 public:
  explicit FrameWatch(Child& viewer) : viewer_(viewer), reader_(viewer.out) {
    thread_ = std::thread([this] {
      while (auto frame = reader_.next(60s)) {
        std::lock_guard lock(mutex_);
        newest_ = std::move(*frame);
        ++frames_;
      }
    });
  }
  // The reader ends with the video, which ends with the viewer. A check that failed has left
  // the viewer running: it is ended here (as the tests stop it, then outright), so that the
  // failure is reported at once rather than as the suite's timeout.
  ~FrameWatch() {
    if (!viewer_.wait_for(0ms)) {
      viewer_.kill(SIGTERM);
      if (!viewer_.wait_for(10s)) viewer_.kill(SIGKILL);
    }
    thread_.join();
  }
  std::string newest() {
    std::lock_guard lock(mutex_);
    return newest_;
  }
  // A frame for which `check` holds, within `timeout`.
  bool wait_for(const std::function<bool(const std::string&)>& check,
                std::chrono::milliseconds timeout) {
    return eventually([&] { return check(newest()); }, timeout);
  }
  bool wait_for(const std::string& wanted, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& frame) { return frame == wanted; }, timeout);
  }

 private:
  Child& viewer_;
  VideoReader reader_;
  std::mutex mutex_;
  std::string newest_;
  std::uint64_t frames_ = 0;
  std::thread thread_;
};

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid);

// Processes whose command line holds `part`, with their state letters.
std::vector<std::string> processes_naming(const std::string& part);

constexpr std::uint16_t EV_KEY = 1, EV_ABS = 3;

std::string records(std::vector<InputRecord> list);

// A hover report of the pen at the digitizer's ABS_X, ABS_Y.
std::string hover_at(std::int32_t abs_x, std::int32_t abs_y);

// A finger on the touch screen: one slot's position and a report.
std::string finger();

class PenAndRest : public TabletTest {
 protected:
  using TabletTest::TabletTest;
  ~PenAndRest() override {
    for (const int fd : devices_) ::close(fd);
  }
  enum class Devices { all, no_list, pen_without_node };
  // The stand-in's input devices as the reMarkable 2 lists them; the pen and the touch screen
  // are FIFOs this test writes records into.
  void add_input_devices(Devices which = Devices::all) {
    if (which == Devices::no_list) return;
    std::filesystem::create_directories(root("proc/bus/input"));
    std::filesystem::create_directories(root("dev/input"));
    dir_.write("tablet/proc/bus/input/devices",
               "I: Bus=0019 Vendor=0000 Product=0000 Version=0000\n"
               "N: Name=\"30370000.snvs:snvs-powerkey\"\nH: Handlers=kbd event0 \n\n"
               "I: Bus=0018 Vendor=056a Product=0000 Version=0036\n"
               "N: Name=\"Wacom I2C Digitizer\"\nH: Handlers=event1 \n\n"
               "I: Bus=0018 Vendor=0000 Product=0000 Version=0000\n"
               "N: Name=\"pt_mt\"\nH: Handlers=event2 \n\n");
    for (const char* name : {"event1", "event2"}) {
      if (which == Devices::pen_without_node && std::string(name) == "event1") continue;
      const std::string path = root(std::string("dev/input/") + name);
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // Read and write: opening does not wait for a reader, and records wait in the FIFO.
      devices_.push_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      (std::string(name) == "event1" ? pen_ : touch_) = devices_.back();
    }
  }
  // The pen's device ends (its writer goes) and is there again.
  void end_and_renew_pen() {
    const std::string path = root("dev/input/event1");
    std::erase(devices_, pen_);
    ::close(pen_);
    std::this_thread::sleep_for(300ms);
    pen_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    devices_.push_back(pen_);
  }
  void write_to(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::unique_ptr<Child> start_viewer(std::vector<std::string> more,
                                      std::optional<std::string> firmware = "3.20.0.92") {
    set_firmware(firmware);
    std::vector<std::string> args{
        "--install-from", pixrelay_build(), "--no-window", "--y4m", "-", "--fps", "10", "-v"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> argv = viewer(args);
    argv.insert(argv.begin(), "setsid");
    Command cmd = command(argv);
    cmd.err = Stream::file(dir_.file("viewer.err"), O_WRONLY | O_CREAT | O_TRUNC);
    return std::make_unique<Child>(cmd);
  }
  std::string said() const { return read_file(dir_.file("viewer.err")); }
  pid_t streaming_pixrelay() {
    std::vector<pid_t> found;
    eventually([&] { return (found = streaming_pixrelays(installed())).size() == 1; }, 20s);
    return found.size() == 1 ? found[0] : -1;
  }
  void stop(Child& view) {
    view.kill(SIGTERM);
    const auto exit = view.wait_for(10s);
    ASSERT_TRUE(exit) << said();
    EXPECT_EQ(describe(*exit), "exit status 0") << said();
  }

  std::vector<int> devices_;
  int pen_ = -1;
  int touch_ = -1;
};

std::string screen(const Picture& picture);

// The pen's records written on the stand-in come through ssh and put the pointer into the
// video where the pen is, turned with the picture; without --pointer-in-video the frames stay
// the picture.

}  // namespace pixrelay::testing
