// What the browser view keeps for its pages: a page that follows the messages it is given ends
// with the newest picture, by the changes when they are kept and weigh less than the whole
// picture, by the whole picture otherwise; and the snapshot is the newest picture.
#include "outputs/web_store.h"

#include <png.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/picture_messages.h"

namespace pixrelay::view::web {
namespace {

using fixtures::Applied;
using fixtures::apply;

constexpr std::size_t SIDE = 256;

Picture white() {
  return {.width = SIDE, .height = SIDE, .pixels = std::vector<std::uint8_t>(SIDE * SIDE, 255)};
}

// `picture` with a `side` x `side` square of noise at (x, y).
Picture with_noise(Picture picture, std::size_t x, std::size_t y, std::size_t side, unsigned seed) {
  std::mt19937 random(seed);
  for (std::size_t row = y; row < y + side; ++row) {
    for (std::size_t column = x; column < x + side; ++column) {
      picture.pixels[row * picture.width + column] = static_cast<std::uint8_t>(random());
    }
  }
  return picture;
}

// A page as the server serves it: it asks for the next message until it has the newest
// picture, applying each; what it was given, in order.
struct FollowingPage {
  Picture shown;
  std::uint64_t number = 0;
  std::vector<Applied> given;

  void catch_up(ChangeStore& store) {
    while (number != store.newest_number()) {
      const std::uint64_t before = number;
      const Message message = store.message_for(number);
      ASSERT_NE(message, nullptr);
      ASSERT_NE(number, before) << "a message that brings nothing";
      given.push_back(apply(*message, shown));
      EXPECT_EQ(given.back().number, static_cast<std::uint32_t>(number));
    }
  }
};

std::vector<bool> wholes(const std::vector<Applied>& given) {
  std::vector<bool> out;
  for (const Applied& applied : given) out.push_back(applied.whole);
  return out;
}

TEST(ChangeStore, NothingToSendBeforeTheFirstPicture) {
  ChangeStore store;
  std::uint64_t from = 0;
  EXPECT_EQ(store.message_for(from), nullptr);
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(store.snapshot(), nullptr);
  EXPECT_EQ(store.newest(), nullptr);
}

// Small changes on a noisy picture (whose whole message is large): a page that is behind gets
// each kept change in turn and ends with the newest picture.
TEST(ChangeStore, APageBehindGetsTheKeptChangesInTurn) {
  ChangeStore store;
  std::vector<Picture> pictures{with_noise(white(), 0, 0, SIDE, 1)};
  for (unsigned i = 1; i <= 3; ++i) {
    pictures.push_back(with_noise(pictures.back(), 40 * i, 40 * i, 8, 100 + i));
  }
  FollowingPage early, late;
  store.add(std::make_shared<const Picture>(pictures[0]), 1, true);
  early.catch_up(store);
  for (std::size_t i = 1; i < pictures.size(); ++i) {
    store.add(std::make_shared<const Picture>(pictures[i]), i + 1, true);
  }
  early.catch_up(store);
  late.catch_up(store);
  EXPECT_EQ(wholes(early.given), (std::vector<bool>{true, false, false, false}));
  for (const Applied& change : std::vector(early.given.begin() + 1, early.given.end())) {
    EXPECT_EQ(change.tiles, 1u) << "one cell changed";
  }
  EXPECT_EQ(wholes(late.given), (std::vector<bool>{true})) << "a page with nothing";
  EXPECT_TRUE(early.shown.pixels == pictures.back().pixels);
  EXPECT_TRUE(late.shown.pixels == pictures.back().pixels);
}

// Where a page behind gets the whole newest picture instead of changes: the changes since its
// picture were not kept, or weigh more than the whole picture, or the change was most of it.
TEST(ChangeStore, APageGetsTheWholePictureWhenChangesWouldNotDo) {
  struct Case {
    const char* name;
    Picture first;
    std::vector<Picture> then;
    bool pages_while_changing = true;
  };
  const Picture noise = with_noise(white(), 0, 0, SIDE, 1);
  std::vector<Picture> many{noise};
  for (std::size_t i = 0; i < KEPT_CHANGES + 1; ++i) {
    Picture next = many.back();
    next.pixels[(i % SIDE) * SIDE + 7] ^= 0xff;
    many.push_back(std::move(next));
  }
  many.erase(many.begin());
  Picture wider{.width = SIDE + 1, .height = SIDE, .pixels = {}};
  wider.pixels.assign(wider.width * SIDE, 200);
  const Case cases[] = {
      {"changes made while no page watched", noise, {with_noise(noise, 0, 0, 8, 2)}, false},
      {"more changes than are kept", noise, many},
      // A white picture's whole message is small; one cell of noise weighs more.
      {"changes that weigh more than the whole", white(), {with_noise(white(), 64, 64, 32, 3)}},
      {"a change over most of the picture", noise, {with_noise(noise, 0, 0, 200, 4)}},
      {"a picture of another size", noise, {wider}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeStore store;
    FollowingPage page;
    store.add(std::make_shared<const Picture>(c.first), 1, true);
    page.catch_up(store);
    std::uint64_t number = 1;
    for (const Picture& next : c.then) {
      store.add(std::make_shared<const Picture>(next), ++number, c.pages_while_changing);
    }
    page.catch_up(store);
    EXPECT_EQ(wholes(page.given), (std::vector<bool>{true, true}));
    EXPECT_EQ(page.shown.width, c.then.back().width);
    EXPECT_TRUE(page.shown.pixels == c.then.back().pixels);
  }
}

// The snapshot, read back by libpng: the newest picture, a new one once the picture changes.
TEST(ChangeStore, TheSnapshotIsTheNewestPicture) {
  ChangeStore store;
  const Picture first = with_noise(white(), 0, 0, 16, 5);
  const Picture second = with_noise(first, 100, 100, 16, 6);
  for (const auto& [number, picture] : {std::pair{1u, &first}, std::pair{2u, &second}}) {
    store.add(std::make_shared<const Picture>(*picture), number, false);
    const std::vector<std::uint8_t>* png = store.snapshot();
    ASSERT_NE(png, nullptr);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
    image.format = PNG_FORMAT_GRAY;
    ASSERT_EQ(image.width, SIDE);
    ASSERT_EQ(image.height, SIDE);
    std::vector<std::uint8_t> pixels(SIDE * SIDE);
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    EXPECT_TRUE(pixels == picture->pixels) << "picture " << number;
  }
}

}  // namespace
}  // namespace pixrelay::view::web
