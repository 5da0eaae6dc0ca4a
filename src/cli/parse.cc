#include "cli/parse.h"

#include <algorithm>
#include <optional>

#include "cli/option_table.h"
#include "error/number.h"
#include "error/utf8.h"

namespace pixrelay::cli {
namespace {

std::optional<std::size_t> find_long(std::string_view name) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].long_name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_short(char letter) {
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (OPTIONS[i].short_name != '\0' && OPTIONS[i].short_name == letter) return i;
  }
  return std::nullopt;
}

// The bytes of the first character of `text`: a whole UTF-8 sequence, or the bad sequence that
// stands in for a character, so a message never shows half a character nor bytes after it.
std::string_view first_character(std::string_view text) {
  return text.substr(0, decode_utf8_front(text).length);
}

// One appearance of an option on the command line.
struct Occurrence {
  std::size_t option;
  std::optional<std::string_view> value;  // absent: the option got no value
};

UsageError usage_error(UsageErrorKind kind, std::size_t option) {
  UsageError error{.kind = kind};
  error.option = option;
  return error;
}

}  // namespace

std::string display_form(const OptionSpec& option) {
  std::string form = "--";
  form.append(option.long_name);
  if (option.takes_value) {
    form.append(" <");
    form.append(option.id);
    form.push_back('>');
  }
  return form;
}

std::variant<std::size_t, std::string> check_number(std::string_view text) {
  auto value = parse_unsigned_as<std::size_t>(text, 10);
  if (!value) return std::string(number_error_text(value.error()));
  return *value;
}

std::string invoked_name(std::string_view first_word) {
  // The last component of the path, as a path library reads it: trailing slashes and "."
  // components do not count, and a path with no name in it ("/", "..") gives the program's own.
  std::string_view path = first_word;
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::string(PROGRAM_NAME);
  return std::string(name);
}

ParseOutcome parse_words(std::span<const std::string_view> words) {
  std::vector<Occurrence> occurrences;
  std::optional<std::size_t> waiting;  // index into occurrences of an option awaiting its value
  bool listen_read = false;
  bool options_ended = false;  // after "--" every word is a stray word

  const auto unknown = [&](std::string_view word, bool long_option) {
    UsageError error{.kind = UsageErrorKind::UnknownArgument};
    error.word = std::string(word);
    error.long_option = long_option;
    error.listen_read = listen_read;
    return error;
  };
  const auto record = [&](std::size_t option, std::optional<std::string_view> value) {
    if (option == PORT) listen_read = true;
    occurrences.push_back({option, value});
  };

  for (const std::string_view word : words) {
    const bool looks_like_option = !options_ended && word.size() > 1 && word.front() == '-';
    if (waiting && !looks_like_option) {
      occurrences[*waiting].value = word;
      waiting.reset();
      continue;
    }
    waiting.reset();

    if (!looks_like_option) return unknown(word, false);

    if (word == "--") {
      options_ended = true;
      continue;
    }

    std::size_t option;
    std::optional<std::string_view> attached;
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        attached = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      const auto found = find_long(name);
      if (!found) return unknown(word.substr(0, 2 + name.size()), true);
      option = *found;
    } else {
      const auto found = find_short(word[1]);
      if (!found) {
        std::string shown = "-";
        shown.append(first_character(word.substr(1)));
        return unknown(shown, false);
      }
      option = *found;
      if (word.size() > 2) {
        attached = word.substr(2);
        // One leading "=" separates an attached value: -h=1404.
        if (attached->front() == '=') attached->remove_prefix(1);
      }
    }

    if (option == HELP) return HelpRequested{};
    if (option == VERSION) return VersionRequested{};

    if (attached) {
      if (attached->empty()) {
        return usage_error(UsageErrorKind::MissingValue, option);
      }
      record(option, attached);
    } else {
      record(option, std::nullopt);
      waiting = occurrences.size() - 1;
    }
  }

  UsageError missing{.kind = UsageErrorKind::MissingRequired};
  missing.listen_read = listen_read;
  for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
    if (!OPTIONS[i].required) continue;
    bool present = false;
    for (const auto& occurrence : occurrences) present = present || occurrence.option == i;
    if (!present) missing.missing.push_back(i);
  }
  if (!missing.missing.empty()) return missing;

  // An option still waiting for its value when the words ran out is reported before anything
  // else given is examined.
  if (waiting) return usage_error(UsageErrorKind::MissingValue, occurrences[*waiting].option);

  // Each given option, in order of its first appearance.
  Options options;
  std::vector<bool> examined(OPTIONS.size(), false);
  for (const auto& first : occurrences) {
    const std::size_t option = first.option;
    if (examined[option]) continue;
    examined[option] = true;

    std::size_t count = 0;
    for (const auto& occurrence : occurrences) {
      if (occurrence.option != option) continue;
      ++count;
      if (!occurrence.value || occurrence.value->empty()) {
        return usage_error(UsageErrorKind::MissingValue, option);
      }
      if (OPTIONS[option].check == ValueCheck::UnsignedNumber) {
        auto checked = check_number(*occurrence.value);
        if (auto* rejection = std::get_if<std::string>(&checked)) {
          UsageError error = usage_error(UsageErrorKind::InvalidValue, option);
          error.rejection = std::move(*rejection);
          return error;
        }
      }
    }
    if (count > 1) return usage_error(UsageErrorKind::Duplicate, option);

    const std::string_view value = *first.value;
    const auto number = [&] { return std::get<std::size_t>(check_number(value)); };
    switch (option) {
      case PORT:
        options.port = number();
        break;
      case HEIGHT:
        options.height = number();
        break;
      case WIDTH:
        options.width = number();
        break;
      case BYTES:
        options.bytes = number();
        break;
      case PATH:
        options.path = std::string(value);
        break;
      default:
        break;
    }
  }
  return options;
}

}  // namespace pixrelay::cli
