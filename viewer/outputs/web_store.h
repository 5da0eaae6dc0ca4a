// What the browser view keeps of the stream for its pages: the newest picture, the last
// changes, each encoded once as a picture message (outputs/web_changes.h), the whole newest
// picture for a page that has nothing or is too far behind, and the snapshot. Used on the
// server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "layout.h"

namespace pixrelay::view::web {

/// A message as sent to every page that needs it: encoded once, held while any page sends it.
using Message = std::shared_ptr<const std::string>;

/// Changes kept for pages that are behind; beyond these a page gets the whole newest picture.
inline constexpr std::size_t KEPT_CHANGES = 64;
inline constexpr std::size_t KEPT_CHANGE_BYTES = 8 * 1024 * 1024;
/// A change that covers more than this part of the picture, or is cut into more rectangles,
/// is sent as the whole picture.
inline constexpr double WHOLE_ABOVE_AREA = 0.5;
inline constexpr std::size_t WHOLE_ABOVE_RECTS = 400;

class ChangeStore {
 public:
  /// Takes picture `number` (numbers grow) as the newest. With `pages` (some page may want the
  /// change) the change from the newest before is encoded and kept, or, when it is most of the
  /// picture, the picture is encoded whole; without, the kept changes are let go (a page that
  /// comes gets the whole picture, encoded then). A change that fails to encode is printed and
  /// lets every kept message go: without it the pages' pictures would be wrong.
  void add(std::shared_ptr<const Picture> picture, std::uint64_t number, bool pages);

  /// The newest picture, or null before the first.
  [[nodiscard]] const Picture* newest() const { return newest_.get(); }
  /// The newest picture's number (0: none yet).
  [[nodiscard]] std::uint64_t newest_number() const { return newest_number_; }

  /// The message that brings a page from picture `from` (0: none) on towards the newest, and
  /// sets `from` to the picture it brings: the kept change from `from` when the changes from it
  /// to the newest are all kept and weigh no more than the whole picture, the whole newest
  /// picture otherwise. Null when there is no picture yet or it fails to encode (printed).
  [[nodiscard]] Message message_for(std::uint64_t& from);

  /// The newest picture as PNG, as --snapshot writes it, encoded once per picture; null without
  /// one or when it fails to encode (printed).
  [[nodiscard]] const std::vector<std::uint8_t>* snapshot();

  /// The size of the last whole picture message (0: none yet), to fit a page's send buffer to
  /// and to weigh changes against.
  [[nodiscard]] std::size_t whole_size() const { return whole_size_; }

 private:
  struct Change {
    std::uint64_t from = 0, to = 0;
    Message message;
  };
  void forget_changes();

  std::shared_ptr<const Picture> newest_;
  std::uint64_t newest_number_ = 0;
  std::deque<Change> changes_;
  std::size_t change_bytes_ = 0;
  Message whole_;  // the whole picture number whole_number_
  std::uint64_t whole_number_ = 0;
  std::size_t whole_size_ = 0;
  std::vector<std::uint8_t> snapshot_;
  std::uint64_t snapshot_number_ = 0;
};

}  // namespace pixrelay::view::web
