/*
 * Finds what changed between two pictures and serialises it, along with stream state and pen
 * positions, into messages held in strings. changed_rects marks a grid of cells and merges the
 * marks into rectangles, which picture_message can then encode one tile at a time. A whole picture
 * needs no comparison and bypasses that step. The functions share no state, so passing two
 * pictures that belong together is up to the caller.
 */
#include "outputs/web_changes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "png_writer.h"

namespace pixrelay::view {
namespace {

// Only the low 16 bits are written, low byte first: 0x1234 becomes the bytes 34 12.
void put16(std::string& out, std::size_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The return after the switch covers a value that is none of the enumerators.
const char* condition_name(StreamCondition condition) {
  switch (condition) {
    case StreamCondition::live:
      return "live";
    case StreamCondition::resting:
      return "resting";
    case StreamCondition::stale:
      return "stale";
    case StreamCondition::ended:
      return "ended";
    case StreamCondition::failed:
      return "failed";
  }
  return "live";
}

}  // namespace

std::vector<Rect> changed_rects(const Picture& before, const Picture& after) {
  const std::size_t width = after.width, height = after.height;
  // Rounded up so that a partial cell at the edge counts: a width of 100 gives (100 + 31) / 32 = 4
  // columns, the last 4 pixels wide.
  const std::size_t columns = (width + CHANGE_CELL - 1) / CHANGE_CELL;
  const std::size_t bands = (height + CHANGE_CELL - 1) / CHANGE_CELL;
  std::vector<std::uint8_t> changed(columns * bands, 0);
  const std::size_t pixel = bytes_of(after.kind), row_bytes = after.row_bytes();
  for (std::size_t y = 0; y < height; ++y) {
    // Both rows are located with the size and kind of `after`, so a smaller `before` would be read
    // past its end.
    const std::uint8_t* old_row = before.pixels.data() + y * row_bytes;
    const std::uint8_t* new_row = after.pixels.data() + y * row_bytes;
    // Most rows of a stroke's change are the same: one comparison skips them.
    if (std::memcmp(old_row, new_row, row_bytes) == 0) continue;
    std::uint8_t* band = changed.data() + (y / CHANGE_CELL) * columns;
    for (std::size_t column = 0; column < columns; ++column) {
      // An earlier row of this band has already marked the cell, and one differing row is enough.
      if (band[column]) continue;
      const std::size_t x = column * CHANGE_CELL;
      const std::size_t span = std::min(CHANGE_CELL, width - x);
      if (std::memcmp(old_row + x * pixel, new_row + x * pixel, span * pixel) != 0) {
        band[column] = 1;
      }
    }
  }
  // Each band's runs of changed cells; a run directly below one of the same span extends it.
  std::vector<Rect> rects;
  // Holds indexes, not pointers, because push_back may move the elements of `rects`.
  std::vector<std::size_t> open;  // rects that ended in the band above
  for (std::size_t band = 0; band < bands; ++band) {
    std::vector<std::size_t> now_open;
    const std::size_t y = band * CHANGE_CELL;
    const std::size_t rows = std::min(CHANGE_CELL, height - y);
    for (std::size_t column = 0; column < columns;) {
      if (!changed[band * columns + column]) {
        ++column;
        continue;
      }
      std::size_t end = column;
      while (end < columns && changed[band * columns + end]) ++end;
      const std::size_t x = column * CHANGE_CELL;
      // The right edge is clipped to the picture: columns 2 and 3 at width 100 give x = 64 and a
      // span of 100 - 64 = 36.
      const std::size_t span = std::min(end * CHANGE_CELL, width) - x;
      bool joined = false;
      for (std::size_t index : open) {
        Rect& above = rects[index];
        // Both edges must match exactly, or the extended rectangle would miss changed cells or
        // take in unchanged ones. Columns 1 and 2 changed in two full bands give one rectangle at
        // (32, 0) of 64 x 64.
        if (above.x == x && above.width == span) {
          above.height += rows;
          now_open.push_back(index);
          joined = true;
          break;
        }
      }
      if (!joined) {
        rects.push_back({.x = x, .y = y, .width = span, .height = rows});
        now_open.push_back(rects.size() - 1);
      }
      column = end;
    }
    // Only rectangles that reached this band stay open, so one is never extended across a band in
    // which its span was not repeated.
    open = std::move(now_open);
  }
  return rects;
}

std::expected<std::string, std::string> picture_message(const Picture& picture,
                                                        std::span<const Rect> rects, bool whole,
                                                        std::uint64_t number) {
  const Rect all{.x = 0, .y = 0, .width = picture.width, .height = picture.height};
  // With `whole` the span points at the local `all`, which therefore has to live until the loop is
  // done, and `rects` is ignored.
  const std::span<const Rect> tiles = whole ? std::span<const Rect>(&all, 1) : rects;
  std::string out;
  out += 'P';
  out += static_cast<char>(whole ? 1 : 0);
  put16(out, picture.width);
  put16(out, picture.height);
  put32(out, number);
  put16(out, tiles.size());
  for (const Rect& rect : tiles) {
    put16(out, rect.x);
    put16(out, rect.y);
    put16(out, rect.width);
    put16(out, rect.height);
    // The PNG's size is known only once it is appended, so four zero bytes hold its place. The
    // place is kept as an offset because appending may reallocate the string.
    const std::size_t length_at = out.size();
    put32(out, 0);
    if (auto added = append_png(picture, rect.x, rect.y, rect.width, rect.height, out); !added) {
      return std::unexpected("cannot encode a picture for the page: " + added.error());
    }
    // The 4 is the length field itself, which the count leaves out.
    const std::size_t length = out.size() - length_at - 4;
    for (int i = 0; i < 4; ++i) out[length_at + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  return out;
}

std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Bytes of 0x80 and above fall through to the last branch, so UTF-8 text is copied unchanged;
    // the unsigned cast keeps them from being taken for control characters.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string state_message(const StreamState& state) {
  const StreamCondition condition = state.condition();
  std::string reason;
  // Live and resting streams get an empty reason, even if the state still holds a text.
  if (condition == StreamCondition::failed) {
    reason = state.failure;
  } else if (condition == StreamCondition::stale || condition == StreamCondition::ended) {
    reason = state.stale_reason;
  }
  return std::string("{\"state\":\"") + condition_name(condition) + "\",\"reason\":\"" +
         json_escaped(reason) + "\"}";
}

std::string pen_message(std::span<const PenReport> reports, Orientation turn,
                        std::size_t upright_width, std::size_t upright_height) {
  std::string out = "{\"pen\":[";
  const double w = static_cast<double>(upright_width), h = static_cast<double>(upright_height);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const PenReport& pen = reports[i];
    // Clockwise turns of a point in a w x h picture; the turned picture is h x w after 90 and
    // 270 degrees.
    double x = pen.x, y = pen.y, turned_height = h;
    // For the point (10, 20) in a 100 x 50 picture, 90 gives (30, 10), 180 gives (90, 30) and 270
    // gives (20, 90). The original pen.x and pen.y are read throughout, since x and y are
    // overwritten in turn.
    switch (turn.rotate) {
      case 90:
        x = h - pen.y;
        y = pen.x;
        turned_height = w;
        break;
      case 180:
        x = w - pen.x;
        y = h - pen.y;
        break;
      case 270:
        x = pen.y;
        y = w - pen.x;
        turned_height = w;
        break;
      default:
        break;
    }
    // The flip comes after the turn and mirrors top to bottom, so it needs the turned height: (30,
    // 10) after 90 degrees becomes (30, 90).
    if (turn.flip) y = turned_height - y;
    // The flags are independent bits: a pen in range and touching gives 3.
    const int flags = (pen.in_range ? 1 : 0) | (pen.touching ? 2 : 0) | (pen.eraser ? 4 : 0);
    char entry[96];
    std::snprintf(entry, sizeof entry, "%s[%.1f,%.1f,%.3f,%d]", i == 0 ? "" : ",", x, y,
                  std::clamp(pen.pressure, 0.0, 1.0), flags);
    out += entry;
  }
  out += "]}";
  return out;
}

}  // namespace pixrelay::view
