/*
 * Writes the first complete picture as a PNG from within `run`, so `finish` only drops the
 * subscription and reports the outcome. `start` must come first, as `run` dereferences the
 * subscription it makes.
 */
#include "outputs/snapshot.h"

#include "png_writer.h"

namespace pixrelay::view {
namespace {

class SnapshotOutput final : public Output {
 public:
  explicit SnapshotOutput(std::string path) : path_(std::move(path)) {}

  std::expected<void, std::string> start(PictureExchange& exchange) override {
    subscription_ = exchange.subscribe({.keep = Keep::newest});
    return {};
  }

  void run() override {
    auto first = first_picture(*subscription_, "no snapshot was written");
    if (!first) {
      // An empty error is not recorded: the result then carries no failure, though `saved_` stays
      // false.
      if (!first.error().empty()) failure_ = first.error();
      return;
    }
    const TakenPicture& taken = *first;
    if (auto saved = write_png(path_, *taken.picture); !saved) {
      failure_ = saved.error();
    } else {
      saved_ = true;
    }
  }

  OutputResult finish() override {
    subscription_.reset();
    // `saved_` is true only after write_png succeeded, so a failed write does not count as done
    // before a stream fault.
    return {.failure = failure_, .done_before_stream_fault = saved_, .notes = {}};
  }

  bool ends_run() const override { return true; }
  bool ends_after_first_picture() const override { return true; }

 private:
  std::string path_;
  std::unique_ptr<Subscription> subscription_;
  std::optional<std::string> failure_;
  bool saved_ = false;
};

}  // namespace

std::unique_ptr<Output> make_snapshot_output(std::string path) {
  return std::make_unique<SnapshotOutput>(std::move(path));
}

}  // namespace pixrelay::view
