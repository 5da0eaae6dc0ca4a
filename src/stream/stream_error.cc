#include <array>

#include "stream/stream.h"

namespace pixrelay::stream {
namespace {

// Indexed by StreamError::Kind.
constexpr std::array<std::string_view, 3> KIND_TEXTS = {
    "error reading from the input you gave me",
    "error writing to the output you gave me",
    "the block size you asked for is not supported",
};

}  // namespace

std::string_view StreamError::text() const { return KIND_TEXTS[static_cast<std::size_t>(kind_)]; }

ChainedError StreamError::to_chained() const {
  std::string own_text(text());
  // A failed read keeps its system error to itself: the report names the kind alone.
  if (kind_ == Kind::WriteFailed && cause_)
    return ChainedError::context(std::move(own_text), *cause_);
  return ChainedError::message(std::move(own_text));
}

}  // namespace pixrelay::stream
