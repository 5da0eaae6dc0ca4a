#include "tablet/probe.h"

#include <charconv>

#include "tablet/model.h"
#include "tablet/ssh.h"

namespace pixrelay::view {

std::string probe_script(std::string_view root) {
  // printf, not echo: dash's echo would read backslashes in what it prints. The firmware's
  // version is in update.conf where that file exists (older firmware has no IMG_VERSION in
  // os-release; the tablet's own tools read update.conf first too). Both files' version lines
  // are passed on as they are too, for a report of a firmware the viewer does not know. The
  // maps file is read by the shell itself, as pixrelay reads it: the line after the first one
  // that ends with /dev/fb0; every line that ends with /dev/fb0 or /dev/dri/card0 (the screen's
  // device on other tablets) and the one after it are passed on for a report.
  // Every input device with an event handler is passed on with its name, for the model's pen
  // and touch screen to be found by name: a block's "N:" line names the device, its "H:" line
  // the handlers, eventN among them. `uname -m` names the processor the build must be for.
  std::string script = R"sh(r=@ROOT@
printf 'machine=%s\n' "$(cat "$r/sys/devices/soc0/machine" 2>/dev/null)"
printf 'processor=%s\n' "$(uname -m 2>/dev/null)"
u="$r/usr/share/remarkable/update.conf"
if [ -e "$u" ]; then
  printf 'firmware=%s\n' "$(sed -n 's/^REMARKABLE_RELEASE_VERSION=//p' "$u" 2>/dev/null | head -n 1)"
else
  printf 'firmware=%s\n' "$(sed -n 's/^IMG_VERSION=//p' "$r/etc/os-release" 2>/dev/null)"
fi
sed -n 's/^/os-release=/p' "$r/etc/os-release" 2>/dev/null
[ -e "$u" ] && sed -n 's/^REMARKABLE_RELEASE_VERSION=/update.conf=&/p' "$u" 2>/dev/null
p="$r@PIXRELAY@"
if [ -e "$p" ]; then
  v=$("$p" -V 2>&1); s=$?
  printf 'pixrelay=%s:%s\n' "$s" "$(printf '%s\n' "$v" | head -n 1)"
fi
x=$(/bin/pidof xochitl 2>/dev/null)
printf 'xochitl=%s\n' "$x"
case $x in
  ''|*' '*) ;;
  *) f= m=
    [ -r "/proc/$x/maps" ] || printf 'maps=unreadable\n'
    while IFS= read -r l; do
      s=
      case $l in */dev/fb0) s=fb0;; */dev/dri/card0) s=dri;; esac
      [ -n "$f$s" ] && printf 'screen-map=%s\n' "$l"
      if [ "$f" = fb0 ] && [ -z "$m" ]; then m=1; printf 'mapping=%s\n' "$l"; fi
      f=$s
    done < "/proc/$x/maps" 2>/dev/null;;
esac
d="$r/proc/bus/input/devices"
[ -r "$d" ] || d=/dev/null
n=
while IFS= read -r l; do
  case $l in
    'N: Name="'*'"') n=${l#N: Name=\"}; n=${n%\"};;
    'N: '*) n=;;
    'H: Handlers='*)
      if [ -n "$n" ]; then
        for h in ${l#H: Handlers=}; do
          case $h in event*) printf 'input=/dev/input/%s %s\n' "$h" "$n";; esac
        done
      fi
      n=;;
  esac
done < "$d"
)sh";
  script.replace(script.find("@ROOT@"), 6, sh_quote(root));
  script.replace(script.find("@PIXRELAY@"), 10, TABLET_PIXRELAY);
  return script;
}

ProbeReport parse_probe(std::string_view output) {
  ProbeReport report;
  std::vector<std::pair<std::string, std::string>> inputs;  // name, device
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    if (key == "machine") {
      report.machine = value;
    } else if (key == "firmware") {
      // IMG_VERSION="3.24.0.149" or IMG_VERSION=3.24.0.149
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      report.firmware = value;
    } else if (key == "pixrelay") {
      report.pixrelay_present = true;
      const std::size_t colon = value.find(':');
      const std::string status = value.substr(0, colon);
      int number = -1;
      std::from_chars(status.data(), status.data() + status.size(), number);
      report.pixrelay_status = number;
      report.pixrelay_version = colon == std::string::npos ? "" : value.substr(colon + 1);
    } else if (key == "xochitl") {
      report.xochitl = value;
    } else if (key == "mapping") {
      report.mapping = value;
    } else if (key == "os-release" || key == "update.conf") {
      report.firmware_lines.push_back(std::string(key) + ": " + value);
    } else if (key == "screen-map") {
      report.screen_maps.push_back(value);
    } else if (key == "processor") {
      report.processor = value;
    } else if (key == "input") {
      const std::size_t space = value.find(' ');
      if (space != std::string::npos) {
        inputs.emplace_back(value.substr(space + 1), value.substr(0, space));
      }
    } else if (key == "maps") {
      report.maps_unreadable = value == "unreadable";
    }
  }
  // The model's own names; the first device of each name, as the list orders them.
  if (const TabletModel* model = model_of_machine(report.machine)) {
    for (const auto& [name, device] : inputs) {
      if (name == model->pen_name && !report.pen_device) report.pen_device = device;
      if (name == model->touch_name && !report.touch_device) report.touch_device = device;
    }
  }
  return report;
}

std::optional<std::size_t> mapping_length(std::string_view line) {
  const std::size_t dash = line.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t space = line.find(' ', dash);
  const std::string_view start_text = line.substr(0, dash);
  const std::string_view end_text = line.substr(
      dash + 1, space == std::string_view::npos ? std::string_view::npos : space - dash - 1);
  std::uint64_t start = 0, end = 0;
  const auto parse = [](std::string_view text, std::uint64_t& into) {
    const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), into, 16);
    return error == std::errc{} && ptr == text.data() + text.size() && !text.empty();
  };
  if (!parse(start_text, start) || !parse(end_text, end) || end < start) return std::nullopt;
  return static_cast<std::size_t>(end - start);
}

}  // namespace pixrelay::view
