// The one-shot channel between the acceptor thread and the main thread.
#include "sink/oneshot_channel.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace pixrelay::sink {
namespace {

using namespace std::chrono_literals;
using Token = std::shared_ptr<int>;

TEST(OneshotChannel, DeliversAValueSentFromAnotherThread) {
  auto [sender, receiver] = make_oneshot_channel<Token>();
  // The sender moves into the thread's closure. The 60 s given to the receiver is a ceiling for a
  // slow machine; the value normally ends the wait after about 10 ms.
  std::thread acceptor([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sender.send(std::make_shared<int>(7)));
  });
  auto received = receiver.receive_for(60s);
  acceptor.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(**received, 7);
}

TEST(OneshotChannel, AValueSentBeforeTheSenderWentAwayIsStillDelivered) {
  auto [sender, receiver] = make_oneshot_channel<Token>();
  {
    // Moving the sender into this block destroys it before the receive. The limit of 0 s then
    // leaves no time to wait, so the value must already be held by the channel.
    auto gone = std::move(sender);
    ASSERT_TRUE(gone.send(std::make_shared<int>(3)));
    EXPECT_FALSE(gone.send(std::make_shared<int>(4))) << "carries at most one value";
  }
  auto received = receiver.receive_for(0s);
  ASSERT_TRUE(received);
  EXPECT_EQ(**received, 3);
}

TEST(OneshotChannel, TellsAReleasedSenderFromATimeLimit) {
  {
    auto [sender, receiver] = make_oneshot_channel<Token>();
    // The closure owns the sender and is destroyed as the thread finishes, which releases it
    // without a send.
    std::thread acceptor([gone = std::move(sender)] { std::this_thread::sleep_for(10ms); });
    // Released without a value: the wait ends then, long before its limit.
    EXPECT_EQ(receiver.receive_for(60s).error(), ReceiveError::Disconnected);
    acceptor.join();
  }
  {
    auto [sender, receiver] = make_oneshot_channel<Token>();
    // The sender is still in scope and silent, so the limit has to be what ends this wait.
    EXPECT_EQ(receiver.receive_for(20ms).error(), ReceiveError::TimedOut);
  }
}

TEST(OneshotChannel, SendingAfterTheReceiverGaveUpFailsAndDropsTheValue) {
  auto [sender, receiver] = make_oneshot_channel<Token>();
  { auto gone = std::move(receiver); }
  Token value = std::make_shared<int>(1);
  // Watches the token without owning it. Once the value is moved into send, it expires only if the
  // channel lets go of the last reference.
  std::weak_ptr<int> watch = value;
  EXPECT_FALSE(sender.send(std::move(value)));
  EXPECT_TRUE(watch.expired()) << "an undeliverable connection must be closed, not kept";
}

}  // namespace
}  // namespace pixrelay::sink
