#include <fcntl.h>

#include <array>
#include <cstdint>
#include <string>

#include "error/agreements.h"
#include "error/number.h"
#include "error/utf8.h"
#include "source/child_process.h"
#include "source/maps_reader.h"
#include "source/source.h"

namespace pixrelay::source {
namespace {

constexpr std::string_view MEMORY_SENTINEL = ":mem:";
// The framebuffer starts this many bytes into the mapping that follows the device's.
constexpr std::uint32_t FRAMEBUFFER_OFFSET = agreed::MEM_FRAMEBUFFER_OFFSET;

// The process id /bin/pidof prints for xochitl.
Result<std::uint32_t> find_xochitl_pid(const std::string& pidof_program) {
  static const std::array<std::string, 1> ARGUMENTS{"xochitl"};
  auto run = run_and_capture(pidof_program, ARGUMENTS);
  if (!run) {
    return std::unexpected(
        ChainedError::context("Failed to run `/bin/pidof xochitl`", ChainedError::os(run.error())));
  }
  if (!run->succeeded()) {
    return std::unexpected(
        ChainedError::message("Could not find pid of xochitl, is xochitl running?"));
  }
  const std::string& output = run->standard_output;
  if (const auto bad = find_utf8_error(output)) {
    return std::unexpected(ChainedError::message(utf8_error_text(*bad)));
  }
  // Several ids separated by a space fail here too: the program cannot tell which one to read.
  const std::string_view text = trim_white_space(output);
  const auto pid = parse_unsigned_as<std::uint32_t>(text, 10);
  if (!pid) {
    return std::unexpected(ChainedError::context(
        "Failed to parse xochitl's pid: " + std::string(text), number_error_cause(pid.error())));
  }
  return *pid;
}

}  // namespace

Result<FramebufferSource> locate_framebuffer(std::string_view path) {
  return locate_framebuffer(path, "/bin/pidof", "/proc");
}

Result<FramebufferSource> locate_framebuffer(std::string_view path,
                                             const std::string& pidof_program,
                                             const std::string& proc_root) {
  if (path != MEMORY_SENTINEL) return FramebufferSource{std::string(path), 0};

  const auto pid = find_xochitl_pid(pidof_program);
  if (!pid) return std::unexpected(pid.error());
  const std::string process_dir = proc_root + "/" + std::to_string(*pid);

  const std::string maps_path = process_dir + "/maps";
  UniqueFd maps(::open(maps_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps.valid()) return std::unexpected(ChainedError::os(SystemError::last()));
  // The maps file is closed by the time the line comes back.
  const auto line = select_framebuffer_line(LineReader(std::move(maps)), maps_path);
  if (!line) return std::unexpected(line.error());

  const auto address = mapping_start_address(*line);
  if (!address) return std::unexpected(address.error());
  // A 32-bit sum on purpose: the tablet's addresses are 32 bits wide, and user memory there ends
  // well below 4 GiB, so a sum that wraps cannot come from a real maps file.
  return FramebufferSource{process_dir + "/mem",
                           static_cast<std::uint32_t>(*address + FRAMEBUFFER_OFFSET)};
}

}  // namespace pixrelay::source
