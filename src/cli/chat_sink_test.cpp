// The chat's event sink under concurrency: Emit waits on a full queue, and Discard wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "cli/chat_tui.h"
#include "event/event.h"

namespace kestovan::cli {
namespace {

event::Event numbered(int i) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::to_string(i);
  return e;
}

// Waits up to a bound for cond; no fixed sleeps.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EventSinkTest, EmitWaitsWhileTheQueueIsFull) {
  auto ch = std::make_shared<agentEventQueue>(2);
  eventSink sink(ch);
  sink.Emit(numbered(1));
  sink.Emit(numbered(2));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    sink.Emit(numbered(3));
    sent = true;
  });
  // The producer stays blocked until the reader takes one event; nothing is dropped.
  EXPECT_FALSE(sent.load());
  auto first = ch->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "1");
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  producer.join();
  EXPECT_EQ(ch->Recv()->Text, "2");
  EXPECT_EQ(ch->Recv()->Text, "3");
}

TEST(EventSinkTest, DiscardWakesABlockedEmitAndDropsLaterEvents) {
  auto ch = std::make_shared<agentEventQueue>(1);
  eventSink sink(ch);
  sink.Emit(numbered(1));
  std::atomic<int> done{0};
  std::thread a([&] {
    sink.Emit(numbered(2));
    ++done;
  });
  std::thread b([&] {
    sink.Emit(numbered(3));
    ++done;
  });
  sink.Discard();
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
  a.join();
  b.join();
  sink.Emit(numbered(4));  // returns at once
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(ch->Recv()->Text, "1");
  EXPECT_FALSE(ch->Recv(ctx).has_value());  // nothing else was queued
}

// The update thread reads the queue itself, so an event it emits (a controller call made from a
// key) never waits there for room: it arrives once the reader has made room, in order after what
// was queued, and Discard ends a wait that nobody will serve.
TEST(EventSinkTest, TheConsumerThreadNeverWaitsForItsOwnQueue) {
  auto ch = std::make_shared<agentEventQueue>(1);
  eventSink sink(ch);
  sink.SetConsumerThread(std::this_thread::get_id());
  sink.Emit(numbered(1));
  sink.Emit(numbered(2));  // the queue is full: returns at once
  EXPECT_EQ(ch->Recv()->Text, "1");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto second = ch->Recv(ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Text, "2");

  sink.Emit(numbered(3));
  sink.Emit(numbered(4));  // waits on a helper thread
  sink.Discard();
  EXPECT_EQ(ch->Recv()->Text, "3");
  auto [ended, stop] = base::WithCancel(base::Background());
  stop();
  // The helper's wait ended without queueing: eventually nothing more arrives.
  EXPECT_TRUE(eventually([&] { return !ch->Recv(ended).has_value(); }));
  cancel();
}

}  // namespace
}  // namespace kestovan::cli
