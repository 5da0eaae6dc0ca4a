/*
 * Encodes pictures as messages that pages share. `add` compares each picture with the one before
 * and appends the difference to a chain in which each change starts where the last ended; whatever
 * would break the chain empties it. `message_for` moves a page one link along, or jumps it to the
 * whole picture, encoded when first needed.
 */
#include "outputs/web_store.h"

#include <utility>

#include "messages.h"
#include "outputs/web_changes.h"
#include "png_writer.h"

namespace pixrelay::view::web {

void ChangeStore::forget_changes() {
  changes_.clear();
  change_bytes_ = 0;
}

void ChangeStore::add(std::shared_ptr<const Picture> picture, std::uint64_t number, bool pages) {
  const std::shared_ptr<const Picture> before = std::exchange(newest_, std::move(picture));
  const std::uint64_t from = std::exchange(newest_number_, number);
  const Picture& now = *newest_;
  if (!pages) {
    forget_changes();
    return;
  }
  bool whole = !before || before->width != now.width || before->height != now.height ||
               before->kind != now.kind;
  std::vector<Rect> rects;
  if (!whole) {
    rects = changed_rects(*before, now);
    std::size_t area = 0;
    for (const Rect& rect : rects) area += rect.width * rect.height;
    // In a picture of 1000 x 1000 pixels, rectangles covering 500,000 pixels stay a change; one
    // pixel more makes it whole.
    whole =
        rects.size() > WHOLE_ABOVE_RECTS ||
        static_cast<double>(area) > WHOLE_ABOVE_AREA * static_cast<double>(now.width * now.height);
  }
  auto encoded = picture_message(now, rects, whole, number);
  if (!encoded) {
    print_message(encoded.error());
    forget_changes();
    whole_.reset();
    // No picture has number 0, so the next `message_for` encodes the whole one afresh.
    whole_number_ = 0;
    return;
  }
  auto message = std::make_shared<const std::string>(std::move(*encoded));
  if (whole) {
    forget_changes();
    whole_ = message;
    whole_number_ = number;
    whole_size_ = message->size();
    return;
  }
  changes_.push_back({.from = from, .to = number, .message = message});
  change_bytes_ += message->size();
  // Dropping from the front keeps the rest unbroken up to the newest. A single message above the
  // byte limit drops itself too.
  while (changes_.size() > KEPT_CHANGES || change_bytes_ > KEPT_CHANGE_BYTES) {
    change_bytes_ -= changes_.front().message->size();
    changes_.pop_front();
  }
}

Message ChangeStore::message_for(std::uint64_t& from) {
  if (!newest_) return nullptr;
  if (from != 0) {
    std::size_t at = 0;
    while (at < changes_.size() && changes_[at].from != from) ++at;
    if (at < changes_.size()) {
      std::size_t bytes = 0;
      for (std::size_t i = at; i < changes_.size(); ++i) bytes += changes_[i].message->size();
      // Changes of 30, 30 and 50 KB still to come lose against a whole picture of 100 KB.
      if (whole_size_ == 0 || bytes <= whole_size_) {
        from = changes_[at].to;
        return changes_[at].message;
      }
    }
  }
  if (whole_number_ != newest_number_) {
    auto encoded = picture_message(*newest_, {}, true, newest_number_);
    if (!encoded) {
      print_message(encoded.error());
      return nullptr;
    }
    whole_ = std::make_shared<const std::string>(std::move(*encoded));
    whole_number_ = newest_number_;
    whole_size_ = whole_->size();
  }
  from = newest_number_;
  return whole_;
}

const std::vector<std::uint8_t>* ChangeStore::snapshot() {
  if (!newest_) return nullptr;
  // A failed encoding leaves the number as it was, so the next call tries again.
  if (snapshot_number_ != newest_number_) {
    auto encoded = encode_png(*newest_);
    if (!encoded) {
      print_message("cannot encode the snapshot: " + encoded.error());
      return nullptr;
    }
    snapshot_ = std::move(*encoded);
    snapshot_number_ = newest_number_;
  }
  return &snapshot_;
}

}  // namespace pixrelay::view::web
