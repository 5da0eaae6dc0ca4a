/*
 * Turns the viewer's command line into a ViewOptions, and a ViewOptions into the screen layout its
 * options name. parse_view_options registers the options with CLI11, each bound to a field, then
 * rewrites the arguments, parses them and makes the checks that CLI11's own rules do not cover. It
 * hands back either the filled options or the exit code to end with. The small helpers above it
 * supply the help's wrapping, the strict number checks and the table of outputs, which serves both
 * those later checks and their messages. named_layout runs on the result and gives no layout when
 * none was asked for.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <vector>

#include "outputs/record.h"
#include "outputs/record_file.h"
#include "outputs/web_access.h"

namespace pixrelay::view {
namespace {

// PulseAudio's own name for its default source, which a bare --audio stands for.
constexpr std::string_view DEFAULT_AUDIO_SOURCE = "@DEFAULT_SOURCE@";

// The outputs besides the window, each named by the option that asks for it. A new output is one
// row here (and its factory line in `build_outputs`): `--no-window` needs one of them, and
// `--pointer-in-video` one that is a video.
struct OutputOption {
  // Only text for error messages. The option is registered under the same spelling in
  // parse_view_options, by hand in both places, so a renamed option has to change here too.
  const char* name;
  // A pointer to the option's field, read as options.*output.file. The field is an optional, so
  // having a value means that the option was given, whatever the value is.
  std::optional<std::string> ViewOptions::*file;
  bool video;  // it writes the pictures as frames, so the pointer can be drawn into them
};
// The order here is the order in which the error messages list the options.
constexpr OutputOption OUTPUTS[] = {
    {"--snapshot", &ViewOptions::snapshot, false}, {"--y4m", &ViewOptions::y4m, true},
    {"--record", &ViewOptions::record, true},      {"--serve", &ViewOptions::serve, false},
    {"--report", &ViewOptions::report, false},
};

// "--a, --b or --c": the outputs, or only the videos.
std::string output_names(bool video) {
  // With `video` false every row passes; with it true only the rows marked as video do, which
  // gives "--y4m or --record".
  std::vector<const char*> names;
  for (const OutputOption& output : OUTPUTS) {
    if (!video || output.video) names.push_back(output.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before a name, so the first has none and the last gets " or ". Of three
    // names, i = 1 adds ", " and i = 2, where i + 1 equals the size, adds " or "; of two names, i
    // = 1 is already the last.
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// Help as "  --option VALUE   what it does", the description wrapped beside the names, without
// CLI11's notes on types, checks and exclusions (the descriptions say what matters).
class HelpFormatter : public CLI::Formatter {
 public:
  // What stands after an option's names in the help. A type size of 0 marks a flag, which takes no
  // value. CLI11 appends the non-empty descriptions of an option's checks to its type name, which
  // is why the validators in this file are given empty ones: PORT stays PORT, without its range.
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0) return "";
    return " " + option->get_type_name();
  }
  // The width of 64 goes with the column of 36 set for the names in parse_view_options: together
  // the help is 100 columns wide. Change one with the other in mind.
  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap(option->get_description(), 64);
  }

 private:
  // Fills lines greedily, one '\n'-separated paragraph at a time, so line breaks in the text are
  // kept. A wrapped line starts with the paragraph's indent and two more spaces: a layout's entry,
  // indented by 2, goes on at column 4. A word longer than `width` is not cut but stands out over
  // the edge.
  static std::string wrap(const std::string& text, std::size_t width) {
    std::string out, line;
    std::size_t start = 0;
    while (start <= text.size()) {
      // For the last paragraph find gives npos, which min brings down to the text's size; the
      // break below recognises that value and ends the loop without adding a newline.
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string paragraph = text.substr(start, end - start);
      // Keep a paragraph's own indent on the lines it wraps onto.
      const std::size_t indent = paragraph.find_first_not_of(' ');
      // A paragraph of nothing but spaces has no first other character. It gets an empty lead and
      // comes out as an empty line.
      const std::string lead(indent == std::string::npos ? 0 : indent, ' ');
      line.clear();
      std::size_t at = lead.size();
      while (at < paragraph.size()) {
        std::size_t next = paragraph.find(' ', at);
        if (next == std::string::npos) next = paragraph.size();
        const std::string word = paragraph.substr(at, next - at);
        // The 1 is the space before the word. At width 64 a line of 60 takes a word of 3 (60 + 1 +
        // 3 = 64), while a word of 4 makes 65 and moves to the next line. The test for an empty
        // line keeps a paragraph's first word from being preceded by a break.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
          out += line + "\n";
          line = lead + "  ";
        } else if (!line.empty()) {
          line += ' ';
        } else {
          line = lead;
        }
        line += word;
        // Steps over one space only. A second space in a row then yields an empty word, which adds
        // just its separator, so double spaces inside a line survive.
        at = next + 1;
      }
      out += line;
      if (end == text.size()) break;
      out += "\n";
      start = end + 1;
    }
    return out;
  }
};

// Builds the description of --layout from known_layouts(), so a layout added there shows up in the
// help by itself. Each one begins on its own line with two spaces, the indent that
// HelpFormatter::wrap carries on to the lines it wraps onto.
std::string layouts_help() {
  std::string text = "layout by name:";
  for (const Layout& layout : known_layouts()) {
    text += "\n  " + layout.name + ": firmware " + std::string(firmwares_of(layout)) + ", " +
            std::to_string(bytes_of(layout.format)) + "-byte pixels, rows of " +
            std::to_string(layout.width) + ", pixrelay " + pixrelay_geometry(layout);
  }
  return text;
}

// Every number on the command line is written one way: unsigned decimal digits, nothing else
// (no sign, no 0x, no spaces), as in --picture; CLI11 alone would also take "0x1000" or "-1"
// and wrap the latter. A value too large for its option is refused by the conversion.
std::string decimal_error(const std::string& text) {
  // Runs before the conversion so that from_chars meets digits only. What can still fail there is
  // the size, and the message below can say so.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "\"" + text + "\" is not an unsigned decimal number";
  }
  std::uint64_t value = 0;
  // The limit here is that of 64 bits: 18446744073709551615 passes, one more is out of range.
  // Narrower limits come from the option's own Range check or from the conversion to its field's
  // type.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return "\"" + text + "\" is too large";
  }
  // To CLI11 an empty string from a validator means that the value is accepted; anything else is
  // the error text.
  return "";
}

// decimal_error as a CLI11 check. Where an option also has a Range or IsMember check, this one is
// added first: CLI11 runs checks in the order they were added and stops at the first error, so
// "-1" is answered with this message and not with one about the range.
CLI::Validator decimal() {
  return CLI::Validator([](std::string& text) { return decimal_error(text); }, "", "DECIMAL");
}

// OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], four or five numbers written as every other.
CLI::Validator picture_fields() {
  // Checks only the form: the number of fields and the digits in each. Whether the numbers make a
  // usable picture is left to layout_by_hand, which named_layout calls and whose error it passes
  // on.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::size_t fields = 0;
        // The <= matters for a colon at the end: `at` then equals the size, and the empty field
        // found there is refused by decimal_error. For "0:1404:1872:2", 13 characters long, the
        // fields end at 1, 6, 11 and 13; `at` becomes 14, the loop stops, and `fields` is 4.
        for (std::size_t at = 0; at <= text.size(); ++fields) {
          const std::size_t colon = std::min(text.find(':', at), text.size());
          if (std::string why = decimal_error(text.substr(at, colon - at)); !why.empty()) {
            return "\"" + text +
                   "\" must be OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], for example 0:1404:1872:2: " +
                   why;
          }
          at = colon + 1;
        }
        if (fields != 4 && fields != 5) {
          return "\"" + text +
                 "\" must be OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES], for example 0:1404:1872:2";
        }
        return "";
      },
      "", "PICTURE");
}

}  // namespace

// Gives the options, or the exit code when the run should end here: 0 after help or version, 2
// after a usage error. CLI11 holds references to the fields of `options` and fills them during
// app.parse, so this object has to stay in place until parsing is done.
std::variant<ViewOptions, int> parse_view_options(int argc, char** argv) {
  ViewOptions options;
  CLI::App app(
      "Shows a reMarkable 2's screen upright: starts pixrelay on the tablet over ssh (or reads a\n"
      "pixrelay stream given with --input), and shows it in a window, saves it as PNG, writes\n"
      "it as video or serves it to web browsers (--serve).\n\n"
      "Keys in the window: r turns the picture 90 degrees, f fullscreen, s saves a PNG into the\n"
      "current folder, p hides or shows the pen's pointer, q or Esc quits. Space pauses and\n"
      "resumes the recording; R (shift-r) starts and stops one when --record named none, into\n"
      "pixrelay-YYYY-MM-DD_HHMMSS.mp4 in the current folder.",
      "pixrelay-view");
  // CLI11 reports --version, like --help, by throwing from app.parse. It is a ParseError too, so
  // it reaches the catch at the end, where app.exit prints the text and gives 0.
  app.set_version_flag("-V,--version", "pixrelay-view " PIXRELAY_VERSION);
  app.formatter(std::make_shared<HelpFormatter>());
  // Comes after the formatter is set: the width belongs to the formatter object, and one set
  // earlier would be lost with the object being replaced.
  app.get_formatter()->column_width(36);

  auto* host = app.add_option("host", options.host,
                              "the tablet to connect to over ssh (default 10.11.99.1, over USB)")
                   ->type_name("");
  auto* input = app.add_option("--input", options.input,
                               "read a pixrelay stream from PATH (a file, or - for standard "
                               "input) instead of the tablet; such a stream has no pen: no "
                               "pointer, no resting")
                    ->type_name("PATH");
  // excludes works both ways in CLI11, so one call is enough for a pair, whichever option comes
  // first on the command line.
  input->excludes(host);

  const std::string tablet = "Tablet";
  app.add_option("-u,--user", options.user, "ssh user name (default root)")
      ->type_name("USER")
      ->group(tablet);
  // The digits are checked before the range, on the text as typed; see decimal().
  app.add_option("-p,--port", options.ssh_port, "ssh port")
      ->type_name("PORT")
      ->group(tablet)
      ->check(decimal())
      ->check(CLI::Range(1, 65535).description(""));
  app.add_option("--identity", options.identity, "ssh key, given to ssh as -i KEY")
      ->type_name("KEY")
      ->group(tablet);
  app.add_option("--ssh-option", options.ssh_options,
                 "an ssh option, given to ssh as -o OPT (repeatable)")
      ->type_name("OPT")
      ->group(tablet)
      ->take_all();
  auto* install_from =
      app.add_option("--install-from", options.install_from,
                     "the tablet build of pixrelay to install (default: the one for the "
                     "tablet's processor next to this viewer's build, build/armhf/pixrelay or "
                     "build/aarch64/pixrelay)")
          ->type_name("FILE")
          ->group(tablet);
  app.add_flag("--no-install", options.no_install,
               "refuse to install or update pixrelay on the tablet")
      ->group(tablet)
      ->excludes(install_from);
  // The value is optional to CLI11, but a bare --tcp is rewritten below with its port written out.
  // The 9000 in this description is typed by hand, so a change of DEFAULT_TCP_PORT has to change
  // it as well.
  app.add_option("--tcp", options.tcp_port,
                 "stream over TCP on PORT (default 9000) instead of through ssh: less work for "
                 "the tablet, but unauthenticated and unencrypted: whoever connects first gets "
                 "the screen; use it only on a network you trust, such as the USB link")
      ->expected(0, 1)
      ->type_name("[PORT]")
      ->default_str(std::to_string(DEFAULT_TCP_PORT))
      ->check(decimal())
      ->check(CLI::Range(1, 65535).description(""))
      ->group(tablet);
  // An empty group name keeps the option out of the help, while it is still parsed.
  app.add_option("--tablet-root", options.tablet_root)->group("");  // for the tests only

  const std::string layout = "Layout (default: the tablet's firmware's, or found from the stream)";
  auto* firmware = app.add_option("--firmware", options.firmware,
                                  "the tablet's firmware version, e.g. 3.24.0.149")
                       ->type_name("VERSION")
                       ->group(layout);
  // Taken from the same table as layouts_help(), so the names accepted are the names listed.
  std::vector<std::string> names;
  for (const Layout& known : known_layouts()) names.push_back(known.name);
  auto* named = app.add_option("--layout", options.layout, layouts_help())
                    ->type_name("NAME")
                    ->check(CLI::IsMember(names).description(""))
                    ->group(layout);
  // The length of one pass in bytes. Despite the name it has nothing to do with the viewer's
  // window, which --no-window turns off.
  auto* window = app.add_option("--window", options.window,
                                "bytes a pass (pixrelay's height x width x bytes), with --picture")
                     ->type_name("LENGTH")
                     ->check(decimal())
                     ->group(layout);
  auto* picture = app.add_option("--picture", options.picture,
                                 "where the picture lies in a pass: byte offset, pixels a row, "
                                 "rows, bytes a pixel (1, 2 or 4), and for padded rows the bytes "
                                 "from one row's start to the next")
                      ->type_name("OFFSET:WIDTH:HEIGHT:BYTES[:ROW_BYTES]")
                      ->check(picture_fields())
                      ->group(layout);
  // Unlike excludes, needs works one way only, so it takes both calls to make --window and
  // --picture a pair that is given together or not at all.
  window->needs(picture);
  picture->needs(window);
  // There are three ways to state the layout: by firmware, by name, or by hand with --window and
  // --picture. These two lines rule out each mix of them, so named_layout finds at most one way
  // used in options that were parsed here.
  firmware->excludes(named)->excludes(window)->excludes(picture);
  named->excludes(window)->excludes(picture);
  app.add_option("--rotate", options.turn.rotate,
                 "turn the picture this many degrees clockwise: 0, 90, 180 or 270")
      ->check(decimal())
      ->check(CLI::IsMember({0, 90, 180, 270}).description(""))
      ->type_name("DEGREES")
      ->group(layout);
  // With Throw a second --flip is a usage error. Otherwise a repeated flag would be accepted and
  // still flip once, although two flips could be read as none.
  app.add_flag("--flip", options.turn.flip,
               "flip the picture top to bottom after the layout's own turn and --rotate (for a "
               "screen its owner turned, as in a keyboard folio)")
      ->group(layout)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  const std::string output = "Output (default: a window)";
  app.add_option("--snapshot", options.snapshot,
                 "save the first complete picture as a PNG and exit (- for standard output): RGB "
                 "for the 4-byte layout, which holds colour, 8-bit gray otherwise and with "
                 "--gray; from a file, only once the whole file has been read and its checksum "
                 "holds; a live stream cannot be verified until it ends")
      ->type_name("FILE.png")
      ->group(output);
  auto* report =
      app.add_option("--report", options.report,
                     "when the picture looks wrong: save what it takes to mend it into one archive "
                     "and exit: the tablet's answers (model, firmware, xochitl's screen "
                     "mappings), one pass as pixrelay sent it, the picture as shown and under "
                     "each other layout that fits, the layout used and why, and the viewer's "
                     "lines; no keys, passwords or environment. The file is readable by you "
                     "only (0600): it holds a picture of your screen, look at it before you "
                     "send it")
          ->type_name("FILE.tar.gz")
          ->group(output);
  app.add_option("--y4m", options.y4m,
                 "write the pictures as YUV4MPEG2 video (- for standard output), for ffmpeg, OBS "
                 "or a v4l2loopback device")
      ->type_name("FILE")
      ->group(output);
  app.add_option("--fps", options.fps, "frames a second of the video (default 30)")
      ->check(decimal())
      ->check(CLI::Range(1, 240).description(""))
      ->type_name("N")
      ->group(output);
  app.add_option("--record", options.record,
                 "record the screen into FILE.mp4 (fragmented MP4, H.264) or FILE.mkv (Matroska): "
                 "a frame only when the screen changes, with the time it came, and once a second "
                 "while it is still; playable up to its last second or two even if the viewer "
                 "dies. An existing file is refused (see --force). The name may hold the time the "
                 "recording starts: %Y, %m, %d, %H, %M, %S (lecture-%Y-%m-%d_%H%M.mp4). From a "
                 "file read at full speed the times are the reading's, so the recording is "
                 "short: pace it with --input-rate")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            // Both calls serve only to refuse a bad name before the run starts; the option keeps
            // the text as typed, with its % fields.
            const auto container = container_of(path);
            if (!container) return container.error();
            // The time 0 is just some time to try the expansion with. The expanded name is thrown
            // away.
            const auto expanded = expand_record_name(path, 0);
            return expanded ? "" : expanded.error();
          },
          "", "FILE"))
      ->group(output);
  app.add_flag("--lossless", options.lossless,
               "record pixel for pixel (H.264 lossless, High 4:4:4 Predictive) instead of "
               "H.264 at CRF 21")
      ->group(output);
  app.add_flag("--force", options.force, "let --record overwrite an existing file")->group(output);
  // expected(1) makes CLI11 ask for a value each time. The bare form works because the loop before
  // app.parse turns it into --audio=SOURCE with the default source's name.
  app.add_option("--audio", options.audio,
                 "record sound too, from PulseAudio's (or PipeWire's) default source, the "
                 "microphone, or from SOURCE given as --audio=SOURCE (pactl list short sources): "
                 "AAC in .mp4, Opus in .mkv, on the pictures' clock. A source that cannot be "
                 "opened is said in one line and the pictures are recorded without sound")
      ->expected(1)
      ->type_name("[=SOURCE]")
      ->group(output);
  app.add_option("--keyframe-interval", options.keyframe_interval,
                 "seconds between keyframes of the recording at most (default 60): what seeking "
                 "costs, since a player decodes from the keyframe before; a crash loses at most "
                 "about 2 seconds whatever it is")
      ->check(decimal())
      ->check(CLI::Range(1, 3600).description(""))
      ->type_name("SECONDS")
      ->group(output);
  app.add_option("--time-limit", options.time_limit,
                 "end the run after this many seconds, as q or Ctrl-C would")
      ->check(decimal())
      ->check(CLI::Range(1, 1000000000).description(""))
      ->type_name("SECONDS");
  app.add_option("--input-rate", options.input_rate,
                 "read --input at this many passes a second, as the tablet sends them, instead "
                 "of as fast as it comes (for recordings and demos from a file)")
      ->check(decimal())
      ->check(CLI::Range(1, 1000).description(""))
      ->type_name("PASSES");
  auto* serve =
      app.add_option("--serve", options.serve,
                     "serve the screen to web browsers at http://ADDR:PORT/ (ADDR 127.0.0.1 "
                     "by default; 0.0.0.0 for every address, then with a token in the URL); "
                     "the traffic is not encrypted")
          ->type_name("[ADDR:]PORT")
          ->check(CLI::Validator(
              [](std::string& text) {
                // Parsed for its error alone: options.serve is a string and keeps the address as
                // typed.
                auto parsed = parse_serve_address(text);
                return parsed ? std::string() : parsed.error();
              },
              "", "ADDRESS"))
          ->group(output);
  app.add_option("--serve-token", options.serve_token,
                 "the token the page's URL must carry (?token=TOKEN), instead of a new random "
                 "one each run: pages opened with it keep working when the viewer is started "
                 "again with the same token; asked on the loopback address too")
      ->type_name("TOKEN")
      ->check(CLI::Validator([](std::string& text) { return token_error(text); }, "", "TOKEN"))
      ->needs(serve)
      ->group(output);
  // Local on purpose: the file is read after parsing and its token put into options.serve_token,
  // so the caller finds the token in one place however it was given. The exclusion of
  // --serve-token below means the file cannot replace a token typed on the command line.
  std::optional<std::string> token_file;
  app.add_option("--serve-token-file", token_file,
                 "read the token from the first line of FILE, as --serve-token takes it: a token "
                 "on the command line can be read by the computer's other users (ps)")
      ->type_name("FILE")
      ->excludes(app.get_option("--serve-token"))
      ->needs(serve)
      ->group(output);
  app.add_option("--serve-frame-ancestors", options.serve_frame_ancestors,
                 "the pages that may embed the served page (a Content-Security-Policy "
                 "frame-ancestors list, such as \"'self' https://course.example.org\", or "
                 "\"'none'\"); by default any page may")
      ->type_name("SOURCES")
      ->check(CLI::Validator([](std::string& text) { return frame_ancestors_error(text); }, "",
                             "SOURCES"))
      ->needs(serve)
      ->group(output);
  app.add_flag("--gray", options.gray,
               "show and write every picture in gray, as for the 1- and 2-byte layouts, also "
               "where the tablet's screen holds colour")
      ->group(output);
  // Which outputs satisfy it is checked after parsing, with OUTPUTS: needs() demands each option
  // it is given, and here one out of several is enough.
  app.add_flag("--no-window", options.no_window,
               "show no window (with --snapshot, --y4m, --record, --serve or --report)")
      ->group(output);
  const std::string pen = "Pen and rest (with the tablet only)";
  app.add_flag("--no-pointer", options.no_pointer,
               "show no pointer where the pen is (p in the window shows it again)")
      ->group(pen);
  app.add_flag("--pointer-in-video", options.pointer_in_video,
               "draw the pointer into the --y4m frames and the --record recording too "
               "(never into --snapshot)")
      ->group(pen);
  // Has no Range check, since 0 is a valid value here.
  auto* rest_after =
      app.add_option("--rest-after", options.rest_after,
                     "stop pixrelay's work on the tablet once neither pen nor touch has reported "
                     "for this many seconds (default 30; 0 never); the pen, the touch screen or a "
                     "key in the window wakes it")
          ->check(decimal())
          ->type_name("SECONDS")
          ->group(pen);
  app.add_flag("--no-rest", options.no_rest, "never rest the tablet (as --rest-after 0)")
      ->group(pen)
      ->excludes(rest_after);
  app.add_option("--rest-check", options.rest_check,
                 "while resting, take one fresh pass this often (default 60: once a minute), "
                 "for a change without pen or finger that the tablet's once-a-second look at "
                 "every 32nd row of the picture (shown within about 2 s) misses")
      ->check(decimal())
      ->check(CLI::Range(1, 3600).description(""))
      ->type_name("SECONDS")
      ->group(pen);
  app.add_flag("-v,--verbose", options.verbose,
               "say more: the commands run on the tablet and its answers, the layout's checks, "
               "for a report of a problem");

  // Options that only the tablet or only the video use are refused where they would do
  // nothing, rather than ignored without a word.
  for (const char* tablet_only :
       {"--user", "--port", "--identity", "--ssh-option", "--install-from", "--no-install", "--tcp",
        "--rest-after", "--no-rest", "--rest-check"}) {
    // get_option throws when no option of that name is registered, so these loops and the needs
    // below have to follow the add_option calls. A new option that makes sense only with a tablet
    // belongs in this list.
    input->excludes(app.get_option(tablet_only));
  }
  // One way again: --fps without --y4m is refused, while --y4m alone is fine.
  app.get_option("--fps")->needs(app.get_option("--y4m"));
  app.get_option("--lossless")->needs(app.get_option("--record"));
  app.get_option("--force")->needs(app.get_option("--record"));
  app.get_option("--audio")->needs(app.get_option("--record"));
  app.get_option("--keyframe-interval")->needs(app.get_option("--record"));
  app.get_option("--input-rate")->needs(input);
  // A report ends the run with its one picture, which it holds as shown.png itself.
  for (const char* output_option : {"--snapshot", "--y4m", "--record", "--serve"}) {
    // Options that only change the picture or the window, such as --gray and --no-window, may
    // still be combined with --report.
    report->excludes(app.get_option(output_option));
  }

  // The try covers the checks after app.parse as well: they throw CLI::ValidationError, which is a
  // ParseError, so their messages are printed and end the run just as CLI11's own do.
  try {
    // `--tcp` takes its port only when one follows: CLI11 would take the host of
    // "--tcp 10.11.99.1" for the port. A bare --tcp becomes --tcp=9000 before parsing. For the
    // same reason `--audio` takes a source only as --audio=SOURCE: a bare one is the default.
    std::vector<std::string> args;
    // Walks from the last argument to the first, which gives the reversed order app.parse wants,
    // and leaves out argv[0]. For "--tcp tablet", "tablet" is pushed first; then --tcp sees that
    // what follows it is not a number, and "--tcp=9000" is pushed. For "--tcp 9001" both go in
    // unchanged, and CLI11 takes 9001 as the port.
    for (int i = argc - 1; i >= 1; --i) {
      const std::string arg = argv[i];
      // The test for an empty argument is needed because find_first_not_of gives npos for an empty
      // string as well, which would pass for a number. The comparison with argc has to stay first,
      // as it guards the reads of argv[i + 1].
      const bool port_follows =
          i + 1 < argc && argv[i + 1][0] != '\0' &&
          std::string_view(argv[i + 1]).find_first_not_of("0123456789") == std::string_view::npos;
      if (arg == "--tcp" && !port_follows) {
        args.push_back("--tcp=" + std::to_string(DEFAULT_TCP_PORT));
      } else if (arg == "--audio") {
        args.push_back("--audio=" + std::string(DEFAULT_AUDIO_SOURCE));
      } else {
        args.push_back(arg);
      }
    }
    // CLI11 takes a vector of arguments last one first.
    app.parse(std::move(args));
    // Makes a bare --audio and the default source's name typed out end up the same in the options.
    if (options.audio == DEFAULT_AUDIO_SOURCE) options.audio = "";
    // Two outputs on standard output would interleave a PNG with video frames: neither file
    // would be readable.
    if (token_file) {
      std::ifstream file(*token_file);
      std::string token;
      // An empty file fails here, since getline finds nothing to read. A file whose first line is
      // empty gets past this and is judged by token_error.
      if (!file || !std::getline(file, token)) {
        throw CLI::ValidationError("--serve-token-file", "cannot read a token from " + *token_file);
      }
      // getline removes the '\n' only. In a file with CRLF line ends the '\r' would otherwise
      // become part of the token.
      if (!token.empty() && token.back() == '\r') token.pop_back();
      // The same rule that --serve-token is checked with, so a token is accepted or refused alike
      // from either place.
      if (const std::string why = token_error(token); !why.empty()) {
        throw CLI::ValidationError("--serve-token-file", *token_file + ": " + why);
      }
      options.serve_token = token;
    }
    // An option that was not given compares unequal to "-", so this holds only when both were
    // given as "-".
    if (options.snapshot == "-" && options.y4m == "-") {
      throw CLI::ValidationError("--y4m -", "cannot share standard output with --snapshot -");
    }
    // Whether an output was asked for: any of them, or with `video` only one that writes frames.
    // With --snapshot alone, asked(false) is true and asked(true) is false, so --no-window is
    // allowed and --pointer-in-video refused.
    const auto asked = [&options](bool video) {
      return std::ranges::any_of(OUTPUTS, [&](const OutputOption& output) {
        return (!video || output.video) && (options.*output.file).has_value();
      });
    };
    if (options.no_window && !asked(false)) {
      throw CLI::ValidationError(
          "--no-window", "needs " + output_names(false) + ": there would be nothing to see");
    }
    if (options.pointer_in_video && !asked(true)) {
      throw CLI::ValidationError("--pointer-in-video", "needs " + output_names(true) +
                                                           ": there is no video to draw it into");
    }
    if (options.pointer_in_video && options.no_pointer) {
      throw CLI::ValidationError("--pointer-in-video",
                                 "cannot draw the pointer that --no-pointer hides");
    }
  } catch (const CLI::ParseError& error) {
    // Help and the version end with 0; every usage error with 2, whatever CLI11's own code.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return options;
}

// Has three outcomes: a layout, an error text when the options name one that cannot be had, and an
// empty optional when they name none, which is not an error. The order of the tests decides only
// for a ViewOptions filled in some other way, as parse_view_options lets through one way at most.
std::expected<std::optional<Layout>, std::string> named_layout(const ViewOptions& options) {
  if (options.firmware) {
    auto layout = layout_for_firmware(*options.firmware);
    if (!layout) return std::unexpected(layout.error());
    return *layout;
  }
  if (options.layout) {
    const Layout* known = layout_named(*options.layout);
    // parse_view_options has already held the name against known_layouts(). The test keeps a null
    // pointer from being dereferenced when the options come from elsewhere.
    if (!known) return std::unexpected("unknown layout " + *options.layout);
    return *known;
  }
  // Takes both halves. One without the other, which the command line refuses, would fall through
  // to no layout.
  if (options.window && options.picture) {
    auto layout = layout_by_hand(*options.window, *options.picture);
    if (!layout) return std::unexpected(layout.error());
    return *layout;
  }
  return std::nullopt;
}

}  // namespace pixrelay::view
