/*
 * Exercises base::Broadcast through its senders and receivers: values are sent, then each receiver
 * is polled with try_recv, whose status tells a value, an empty queue, a lag or a closed channel
 * apart. All but the last test run on one thread, so their order of sends and receives is exact.
 */
#include "base/broadcast.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

using base::RecvStatus;

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterSubscribing) {
  base::Broadcast<int> tx(8);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  tx.send(1);
  auto b = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(a.try_recv().value, 1);
  EXPECT_EQ(a.try_recv().value, 2);
  EXPECT_EQ(a.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(b.try_recv().value, 2);
  EXPECT_EQ(b.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
  base::Broadcast<int> tx(16);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 20; ++i) {
    tx.send(i);
    // Reading after each send keeps this receiver from lagging, while the other falls behind on
    // the same channel.
    EXPECT_EQ(fast.try_recv().value, i);
  }
  auto r = slow.try_recv();
  EXPECT_EQ(r.status, RecvStatus::Lagged);
  // 20 values sent into 16 places push out 0 to 3, so 4 are missed and reading resumes at 4.
  EXPECT_EQ(r.missed, 4u);
  for (int i = 4; i < 20; ++i) EXPECT_EQ(slow.try_recv().value, i);
  EXPECT_EQ(slow.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, ClosedAfterTheLastSenderOnceDrained) {
  auto tx = std::make_unique<base::Broadcast<std::string>>(4);
  auto rx = tx->subscribe();
  {
    base::Broadcast<std::string> clone = *tx;
    clone.send("a");
  }
  EXPECT_EQ(rx.try_recv().value, "a");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // one sender still alive
  tx->send("b");
  tx.reset();
  EXPECT_EQ(rx.try_recv().value, "b");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Broadcast, WakerRunsOnSendAndOnClose) {
  std::atomic<int> wakes{0};
  auto tx = std::make_unique<base::Broadcast<int>>(4);
  auto rx = tx->subscribe();
  rx.set_waker([&] { ++wakes; });
  tx->send(1);
  tx->send(2);
  EXPECT_EQ(wakes, 2);
  tx.reset();
  // Two sends and the close make three.
  EXPECT_EQ(wakes, 3);
  rx.clear_waker();
}

TEST(Broadcast, DroppedReceiverNoLongerCountsAndStopsBeingWoken) {
  base::Broadcast<int> tx(4);
  int wakes = 0;
  {
    auto rx = tx.subscribe();
    rx.set_waker([&] { ++wakes; });
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  // The receiver went with its waker still set.
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send(1);
  EXPECT_EQ(wakes, 0);
}

TEST(Broadcast, ConcurrentSendersKeepPerSenderOrder) {
  // Room for more than the 40000 values sent, so the receiver cannot lag though it reads only
  // after the joins.
  base::Broadcast<std::pair<int, int>> tx(100000);
  auto rx = tx.subscribe();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([tx, s]() mutable {
      for (int i = 0; i < 10000; ++i) tx.send({s, i});
    });
  }
  for (auto& t : senders) t.join();
  std::vector<int> next(4, 0);
  int total = 0;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != RecvStatus::Value) break;
    // Senders may interleave freely; only each sender's own numbers must arrive without gap or
    // swap.
    EXPECT_EQ(r.value->second, next[r.value->first]++);
    ++total;
  }
  EXPECT_EQ(total, 40000);
}

}  // namespace
