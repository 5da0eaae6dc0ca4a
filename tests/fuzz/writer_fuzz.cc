// The compressed-stream writer round trip: arbitrary input, delivered in arbitrary read sizes
// with interrupted reads and short blocks among them, must come out as one complete LZ4 frame
// that liblz4's frame decoder turns back into exactly the bytes delivered.
//
// The fuzzer's input picks the frame settings, a list of read results and a payload, which is
// repeated a chosen number of times so that inputs of a few kilobytes span several blocks.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "stream/stream.h"
#include "support/lz4_frame.h"

namespace {

using namespace pixrelay;
using namespace pixrelay::stream;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::abort();
}

// One scripted read: a count of at most `size` bytes, an interruption, or a 0 that ends the
// block being gathered (and the frame, when the block is still empty).
struct Step {
  enum class Kind { Bytes, Interrupted, Zero } kind;
  std::size_t size;
};

// Everything the reader handed out, in order.
struct Delivered {
  Bytes bytes;
};

// Plays the steps in a loop over `input`; returns 0 once all of it has been delivered.
class ScriptedReader {
 public:
  ScriptedReader(const Bytes& input, const std::vector<Step>& steps,
                 std::shared_ptr<Delivered> delivered)
      : input_(&input), steps_(&steps), delivered_(std::move(delivered)) {}

  std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) finding("a read into an empty buffer");
    const std::size_t left = input_->size() - position_;
    std::size_t count = std::min(buffer.size(), left);
    if (!steps_->empty()) {
      const Step& step = (*steps_)[next_++ % steps_->size()];
      if (step.kind == Step::Kind::Interrupted) return std::unexpected(SystemError{EINTR});
      if (step.kind == Step::Kind::Zero) return 0;
      count = std::min(count, step.size);
    }
    std::copy_n(input_->begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
    delivered_->bytes.insert(delivered_->bytes.end(), buffer.begin(),
                             buffer.begin() + static_cast<std::ptrdiff_t>(count));
    position_ += count;
    return count;
  }

 private:
  const Bytes* input_;
  const std::vector<Step>* steps_;
  std::shared_ptr<Delivered> delivered_;
  std::size_t position_ = 0;
  std::size_t next_ = 0;
};

class RecordingSink {
 public:
  explicit RecordingSink(std::shared_ptr<Bytes> output) : output_(std::move(output)) {}
  Result<void> write_all(std::span<const std::uint8_t> data) {
    output_->insert(output_->end(), data.begin(), data.end());
    return {};
  }

 private:
  std::shared_ptr<Bytes> output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  StreamSettings settings;
  // Mostly the smallest block size, where a few kilobytes of input already make many blocks;
  // now and then the program's own 4 MiB.
  static constexpr std::uint32_t SIZES[] = {65536, 65536, 65536, 65536, 65536, 65536,
                                            262144, 1048576, 4194304};
  settings.block_max_size = SIZES[provider.ConsumeIntegralInRange<std::size_t>(0, 8)];
  settings.block_independence = provider.ConsumeBool();
  settings.block_checksum = provider.ConsumeBool();
  settings.content_checksum = provider.ConsumeBool();
  if (provider.ConsumeBool()) settings.dictionary_id = provider.ConsumeIntegral<std::uint32_t>();
  const auto repeats = provider.ConsumeIntegralInRange<std::size_t>(1, 2048);

  std::vector<Step> steps(provider.ConsumeIntegralInRange<std::size_t>(0, 24));
  for (Step& step : steps) {
    const auto pick = provider.ConsumeIntegral<std::uint16_t>();
    if (pick % 16 == 0) {
      step = {Step::Kind::Interrupted, 0};
    } else if (pick % 61 == 1) {
      step = {Step::Kind::Zero, 0};
    } else {
      step = {Step::Kind::Bytes, 1 + static_cast<std::size_t>(pick) * (pick % 3 == 0 ? 64 : 1)};
    }
  }
  // Interruptions alone would be repeated for ever.
  if (std::all_of(steps.begin(), steps.end(),
                  [](const Step& step) { return step.kind == Step::Kind::Interrupted; })) {
    steps.clear();
  }
  const Bytes payload = provider.ConsumeRemainingBytes<std::uint8_t>();
  Bytes input;
  input.reserve(payload.size() * repeats);
  for (std::size_t i = 0; i < repeats; ++i) input.insert(input.end(), payload.begin(), payload.end());

  auto delivered = std::make_shared<Delivered>();
  auto output = std::make_shared<Bytes>();
  const auto written = write_compressed_stream(settings, ScriptedReader(input, steps, delivered),
                                               RecordingSink(output));
  if (!written) finding("the writer failed: " + std::string(written.error().text()));

  const testing::DecodedFrame frame = testing::decode_lz4_frame(*output);
  if (!frame.error.empty()) finding("liblz4 refuses the frame: " + frame.error);
  if (!frame.complete) finding("the frame is unfinished");
  if (frame.content != delivered->bytes) {
    finding("the frame decodes to " + std::to_string(frame.content.size()) +
            " bytes other than the " + std::to_string(delivered->bytes.size()) + " delivered");
  }
  // Without a 0 among the steps the reader is read to its end.
  const bool zero_step = std::any_of(steps.begin(), steps.end(),
                                     [](const Step& step) { return step.kind == Step::Kind::Zero; });
  if (!zero_step && delivered->bytes.size() != input.size()) finding("input left unread");
  return 0;
}
