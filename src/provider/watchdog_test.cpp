#include "provider/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "netclient/http.h"

namespace kestovan::provider {
namespace {

using namespace std::chrono_literals;

// A clock whose system time can be stepped (as by a time sync) while its monotonic reading and its
// timers follow a fake clock.
class SteppedClock final : public base::Clock {
 public:
  explicit SteppedClock(base::FakeClock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now() + base::Duration(step_.load()); }
  base::Duration Monotonic() const override { return inner_.Now().time_since_epoch(); }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    return inner_.Sleep(ctx, d);
  }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }
  void Step(base::Duration d) { step_ += d.count(); }

 private:
  base::FakeClock& inner_;
  std::atomic<base::Duration::rep> step_{0};
};

bool Closed(netclient::ResponseBody& body) {
  auto line = body.ReadLine(base::Background(), 1024);
  return !line && base::Is(line.error(), netclient::ErrBodyClosed);
}

TEST(StallWatchdogTest, ClosesTheBodyOnlyAfterTheLimitOfSilence) {
  base::FakeClock clock;
  auto body = netclient::NewStringBody("a\nb\n");
  StallWatchdog dog(clock, 120s, body);
  dog.Start();
  clock.Advance(100s);
  dog.Activity();
  clock.Advance(100s);  // the first timer found a line 20 s old and waits for the rest
  EXPECT_FALSE(dog.Stalled());
  clock.Advance(19s);
  EXPECT_FALSE(dog.Stalled());
  clock.Advance(1s);
  EXPECT_TRUE(dog.Stalled());
  EXPECT_TRUE(Closed(*body));
}

TEST(StallWatchdogTest, StepsOfTheSystemTimeNeitherFakeNorHideAStall) {
  base::FakeClock fake;
  SteppedClock clock(fake);
  auto body = netclient::NewStringBody("a\n");
  StallWatchdog dog(clock, 120s, body);
  dog.Start();
  fake.Advance(60s);
  dog.Activity();
  clock.Step(1h);  // forward: the line is still only 60 s old when the timer fires
  fake.Advance(60s);
  EXPECT_FALSE(dog.Stalled());
  clock.Step(-2h);  // backward: silence still counts
  fake.Advance(60s);
  EXPECT_TRUE(dog.Stalled());
  EXPECT_TRUE(Closed(*body));
}

TEST(StallWatchdogTest, StopAndTheContext) {
  base::FakeClock clock;
  {
    auto body = netclient::NewStringBody("a\n");
    StallWatchdog dog(clock, 1s, body);
    dog.Start();
    dog.Stop();
    clock.Advance(1h);
    EXPECT_FALSE(dog.Stalled());
    EXPECT_FALSE(Closed(*body));
  }
  auto body = netclient::NewStringBody("a\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  StallWatchdog dog(clock, 1h, body);
  dog.Start(ctx);
  cancel();
  EXPECT_FALSE(dog.Stalled());  // closed for the context, not for a stall
  EXPECT_TRUE(Closed(*body));
}

}  // namespace
}  // namespace kestovan::provider
