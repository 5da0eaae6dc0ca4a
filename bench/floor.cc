// The least work a stream of pixrelay's layout costs, for the benchmark to compare pixrelay
// with: 4 MiB reads straight into one block buffer, XXH32 of the input through libxxhash, each
// block encoded by liblz4 with its length as the limit (stored when that does not fit; the
// encoder's state set up by the same entry point pixrelay uses), and one
// writev per block of its size word and data. No reader, sink or error chain in between. Its
// output is the same LZ4 frame pixrelay writes for the same input, so the two can be compared
// byte for byte.
//
//   pixrelay_floor FILE      the frame of FILE's bytes on standard output
#include <fcntl.h>
#include <lz4.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "stream/stream.h"

namespace {

constexpr std::size_t BLOCK = pixrelay::stream::DEFAULT_BLOCK_MAX_SIZE;
constexpr std::uint32_t STORED = 0x80000000;
constexpr auto HEADER = pixrelay::stream::DEFAULT_FRAME_HEADER;

void put_le32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool write_out(iovec* parts, int count) {
  while (count > 0) {
    ssize_t written = ::writev(STDOUT_FILENO, parts, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    for (; count > 0 && static_cast<std::size_t>(written) >= parts->iov_len; ++parts, --count) {
      written -= static_cast<ssize_t>(parts->iov_len);
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + written;
      parts->iov_len -= static_cast<std::size_t>(written);
    }
  }
  return true;
}

// Fills `block` from `fd` until it is full or the file ends; -1 on a read error.
ssize_t gather(int fd, unsigned char* block) {
  std::size_t filled = 0;
  while (filled < BLOCK) {
    const ssize_t got = ::read(fd, block + filled, BLOCK - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

int fail(const char* what) {
  std::fprintf(stderr, "pixrelay_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pixrelay_floor FILE\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("opening the input");
  const auto block = std::make_unique_for_overwrite<unsigned char[]>(BLOCK);
  const auto output = std::make_unique_for_overwrite<char[]>(BLOCK);
  const auto encoder = std::make_unique<LZ4_stream_t>();
  XXH32_state_t* checksum = XXH32_createState();
  XXH32_reset(checksum, 0);

  iovec header{const_cast<std::uint8_t*>(HEADER.data()), HEADER.size()};
  if (!write_out(&header, 1)) return fail("writing the output");
  for (;;) {
    const ssize_t n = gather(fd, block.get());
    if (n < 0) return fail("reading the input");
    if (n == 0) break;
    XXH32_update(checksum, block.get(), static_cast<std::size_t>(n));
    const int length =
        LZ4_compress_fast_extState(encoder.get(), reinterpret_cast<const char*>(block.get()),
                                   output.get(), static_cast<int>(n), static_cast<int>(n), 1);
    unsigned char word[4];
    iovec parts[2] = {{word, sizeof word}, {}};
    if (length > 0) {
      put_le32(word, static_cast<std::uint32_t>(length));
      parts[1] = {output.get(), static_cast<std::size_t>(length)};
    } else {
      put_le32(word, static_cast<std::uint32_t>(n) | STORED);
      parts[1] = {block.get(), static_cast<std::size_t>(n)};
    }
    if (!write_out(parts, 2)) return fail("writing the output");
  }
  unsigned char end[8] = {};
  put_le32(end + 4, XXH32_digest(checksum));
  iovec tail{end, sizeof end};
  if (!write_out(&tail, 1)) return fail("writing the output");
  XXH32_freeState(checksum);
  ::close(fd);
  return 0;
}
