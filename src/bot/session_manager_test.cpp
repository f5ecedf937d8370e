// Tests of chat session keys and the per-chat turn queue. The last test drives the manager from
// several threads at once (it also runs under ThreadSanitizer).
#include "bot/session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "bot/model.h"

namespace kestovan::bot {
namespace {

using namespace std::chrono_literals;

InboundMessage msgText(std::string text, std::string id = "") {
  InboundMessage m;
  m.Platform = "qq";
  m.ChatType = "dm";
  m.ChatID = "c1";
  m.Text = std::move(text);
  m.MessageID = std::move(id);
  return m;
}

// Texts handed out by Release until the slot is free.
std::vector<std::string> drain(SessionManager& sm, const std::string& key, uint64_t gen) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto next = sm.Release(key, gen);
    if (!next) return out;
    out.push_back(next->Text);
  }
  ADD_FAILURE() << "release never freed the slot";
  return out;
}

TEST(SessionKey, KeyTextsByChatType) {
  struct Case {
    SessionSource src;
    std::string text;
  };
  const Case cases[] = {
      {{"qq", "main", "", "group", "g1", "u1", ""}, "main:group:g1:u1"},
      {{"feishu", "", "lark", "dm", "c1", "u1", ""}, "feishu:lark:dm:c1"},
      {{"feishu", "", "", "dm", "c1", "u1", ""}, "feishu:dm:c1"},
      {{"qq", "main", "", "guild", "ch", "u2", ""}, "main:guild:ch:u2"},
      {{"qq", "main", "", "direct", "d1", "u2", "t"}, "main:direct:d1"},
      {{"feishu", "main", "", "thread", "g1", "u1", "th"}, "main:thread:th"},
      {{"feishu", "main", "", "thread", "g1", "u1", ""}, "main:thread:g1"},
      {{"qq", "main", "", "room", "g1", "u1", ""}, "main:room:g1:u1"},
      // Fields go in as they stand: blanks are part of the key.
      {{"qq", "main", "", "dm", " c1", "u1", ""}, "main:dm: c1"},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    std::string key = BuildSessionKey(c.src);
    EXPECT_EQ(key, base::Sha256Hex(c.text).substr(0, 16)) << c.text;
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(cases));
}

TEST(SessionKey, SlashBypassAndNormalisers) {
  struct Case {
    std::string text;
    bool bypass;
  };
  const Case cases[] = {
      {"/status", true},
      {"/status now", true},
      {"/recovery-continue-task abc", true},
      {"/recovery-stop", true},
      {"/STATUS", false},
      {" /status", false},
      {"/statusx", false},
      {"/status\tnow", false},  // only U+0020 ends the word
      {"/unknown", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSlashBypass(c.text), c.bypass) << "[" << c.text << "]";
  EXPECT_EQ(botCommandSet().size(), 21u);

  EXPECT_EQ(NormalizeQueueMode(" Collect "), "collect");
  EXPECT_EQ(NormalizeQueueMode("FOLLOWUP"), "followup");
  EXPECT_EQ(NormalizeQueueMode("interrupt"), "interrupt");
  EXPECT_EQ(NormalizeQueueMode(""), "steer");
  EXPECT_EQ(NormalizeQueueMode("bogus"), "steer");
  EXPECT_EQ(NormalizeOptionalQueueMode(" STEER"), "steer");
  EXPECT_EQ(NormalizeOptionalQueueMode("bogus"), "");
  EXPECT_EQ(NormalizeOptionalQueueMode(""), "");
  EXPECT_EQ(NormalizeQueueDrop(" New"), "new");
  EXPECT_EQ(NormalizeQueueDrop("old"), "old");
  EXPECT_EQ(NormalizeQueueDrop("whatever"), "summarize");
}

TEST(SessionKey, QueueSummary) {
  EXPECT_EQ(queueSummary(std::string(200, 'x')), std::string(180, 'x') + "...");
  EXPECT_EQ(queueSummary(std::string(180, 'x')), std::string(180, 'x'));
  // Counted in code points, not bytes.
  std::string wide;
  for (int i = 0; i < 181; ++i) wide += "\xe4\xbd\xa0";  // 你
  std::string want;
  for (int i = 0; i < 180; ++i) want += "\xe4\xbd\xa0";
  EXPECT_EQ(queueSummary(wide), want + "...");
  EXPECT_EQ(queueSummary(" \t\n "), "(empty message)");
  EXPECT_EQ(queueSummary("  hi  "), "hi");
}

// A queue outcome in one line: "queued 2 followup", "rejected 2 followup", "queued dropped ...".
std::string describe(const QueueResult& r) {
  std::string out = r.Acquired   ? "acquired"
                    : r.Queued   ? "queued"
                    : r.Rejected ? "rejected"
                                 : "none";
  if (r.Dropped) out += " dropped";
  return out + " " + std::to_string(r.Pending) + " " + r.Mode;
}

// Modes, caps and overflow policies: the key is busy, then `texts` arrive in order.
TEST(SessionManager, QueueTable) {
  struct Case {
    std::string name;
    QueueOptions opts;
    std::vector<std::string> texts;
    std::string last;  // the outcome of the last arrival
    // What the turn task is handed, turn after turn.
    std::vector<std::string> released;
  };
  const std::string note1 =
      "[Queue note: 1 older pending message(s) were dropped because this bot session reached its "
      "queue cap. Dropped summaries:\n- a]\n\nb";
  const Case cases[] = {
      {"followup", {"followup", 0, ""}, {"a", "b", "c"}, "queued 3 followup", {"a", "b", "c"}},
      {"steer", {"steer", 0, ""}, {"a"}, "queued 1 followup", {"a"}},
      {"interrupt", {"interrupt", 0, ""}, {"a"}, "queued 1 followup", {"a"}},
      {"unknown mode", {"bogus", 0, ""}, {"a", "b"}, "queued 2 followup", {"a", "b"}},
      {"new", {"followup", 2, "new"}, {"a", "b", "c"}, "rejected 2 followup", {"a", "b"}},
      {"old", {"followup", 2, "old"}, {"a", "b", "c"}, "queued 2 followup", {"b", "c"}},
      {"summarize", {"followup", 2}, {"a", "b", "c"}, "queued dropped 2 followup", {note1, "c"}},
      {"cap 1", {"followup", 1, "summarize"}, {"a", "b"}, "queued dropped 1 followup", {note1}},
      {"collect", {"collect", 0, ""}, {"a", "b", "c"}, "queued 1 collect", {"a\nb\nc"}},
      // At the cap the oldest entry leaves first, so there is nothing left to merge into.
      {"collect cap 1", {"collect", 1, ""}, {"a", "b"}, "queued dropped 1 collect", {note1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    SessionManager sm(1500ms, &clock);
    QueueResult first = sm.TryAcquireWithQueue("k", c.opts, msgText("run"));
    ASSERT_TRUE(first.Acquired);
    QueueResult last;
    for (const auto& t : c.texts) last = sm.TryAcquireWithQueue("k", c.opts, msgText(t));
    EXPECT_EQ(describe(last), c.last);
    EXPECT_EQ(first.Mode, last.Mode);
    EXPECT_EQ(sm.PendingCount("k"), last.Pending);
    EXPECT_EQ(drain(sm, "k", first.Generation), c.released);
    EXPECT_FALSE(sm.IsActive("k"));
    EXPECT_EQ(sm.ActiveCount(), 0);
  }
}

TEST(SessionManager, CapOfZeroIsTwenty) {
  for (int cap : {0, -3}) {
    SessionManager sm(0ns);
    QueueOptions opts{"followup", cap, "new"};
    ASSERT_TRUE(sm.TryAcquireWithQueue("k", opts, msgText("run")).Acquired);
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(sm.TryAcquireWithQueue("k", opts, msgText(std::to_string(i))).Queued);
    }
    auto r = sm.TryAcquireWithQueue("k", opts, msgText("over"));
    EXPECT_TRUE(r.Rejected);
    EXPECT_EQ(r.Pending, 20);
  }
}

TEST(SessionManager, QueueNoteListsThreeAndCountsTheRest) {
  SessionManager sm(0ns);
  QueueOptions opts{"followup", 1, "summarize"};
  auto first = sm.TryAcquireWithQueue("k", opts, msgText("run"));
  for (const std::string& t :
       std::vector<std::string>{"one", "  two  ", "", "four", std::string(200, 'z'), "last"}) {
    sm.TryAcquireWithQueue("k", opts, msgText(t));
  }
  auto next = sm.Release("k", first.Generation);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text,
            "[Queue note: 5 older pending message(s) were dropped because this bot session "
            "reached its queue cap. Dropped summaries:\n- one\n- two\n- (empty message)\n- ... "
            "and 2 more]\n\nlast");
  // The summaries are told once.
  sm.TryAcquireWithQueue("k", opts, msgText("again"));
  next = sm.Release("k", first.Generation);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "again");
}

TEST(SessionManager, CollectMergesOnlyWithinTheDebounce) {
  base::FakeClock clock;
  SessionManager sm(1500ms, &clock);
  QueueOptions collect{"collect", 0, ""};
  auto first = sm.TryAcquireWithQueue("k", collect, msgText("run"));

  InboundMessage a = msgText("a", "m-a");
  a.MediaURLs = {"https://x/a.png"};
  sm.TryAcquireWithQueue("k", collect, a);
  clock.Advance(1s);
  InboundMessage b = msgText("b", "m-b");
  b.MediaURLs = {"https://x/b.png"};
  EXPECT_EQ(sm.TryAcquireWithQueue("k", collect, b).Pending, 1);
  // The window counts from the last merge.
  clock.Advance(1s);
  EXPECT_EQ(sm.TryAcquireWithQueue("k", collect, msgText("c")).Pending, 1);
  clock.Advance(2s);
  EXPECT_EQ(sm.TryAcquireWithQueue("k", collect, msgText("d")).Pending, 2);
  // Attachments only: never merged into an earlier entry, and joined without a blank line.
  EXPECT_EQ(sm.TryAcquireWithQueue("k", collect, msgText("")).Pending, 3);
  EXPECT_EQ(sm.TryAcquireWithQueue("k", collect, msgText("e")).Pending, 3);

  auto next = sm.Release("k", first.Generation);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "a\nb\nc\nd\ne");
  EXPECT_EQ(next->MessageID, "m-a");
  EXPECT_EQ(next->MediaURLs, std::vector<std::string>{"https://x/a.png"});
  EXPECT_EQ(sm.PendingCount("k"), 0);
  EXPECT_FALSE(sm.Release("k", first.Generation));
}

TEST(SessionManager, CollectOldestEntryDecidesTheRelease) {
  base::FakeClock clock;
  SessionManager sm(1500ms, &clock);
  auto first = sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("run"));
  sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("f"));
  clock.Advance(5s);
  sm.TryAcquireWithQueue("k", {"collect", 0, ""}, msgText("c1"));
  clock.Advance(5s);
  sm.TryAcquireWithQueue("k", {"collect", 0, ""}, msgText("c2"));
  EXPECT_EQ(drain(sm, "k", first.Generation), (std::vector<std::string>{"f", "c1\nc2"}));

  // A followup entry that a collect message merges into becomes a collect entry.
  first = sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("run"));
  sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("f"));
  sm.TryAcquireWithQueue("k", {"collect", 0, ""}, msgText("c"));
  clock.Advance(5s);
  sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("g"));
  EXPECT_EQ(drain(sm, "k", first.Generation), (std::vector<std::string>{"f\nc\ng"}));
}

// The desktop's shorthand: collect, cap 20, older messages summarised; and the totals it shows.
TEST(SessionManager, TryAcquireCollectsAndSnapshotCountsEveryTable) {
  base::FakeClock clock;
  SessionManager sm(1500ms, &clock);
  EXPECT_EQ(sm.Snapshot(), QueueSnapshot{});
  EXPECT_EQ(sm.TryAcquire("a", msgText("run")), std::make_pair(true, false));
  EXPECT_EQ(sm.TryAcquire("a", msgText("x")), std::make_pair(false, true));
  // Collected into the last entry within the debounce.
  EXPECT_EQ(sm.TryAcquire("a", msgText("y")), std::make_pair(false, true));
  EXPECT_EQ(sm.PendingCount("a"), 1);
  for (int i = 0; i < 21; ++i) {
    clock.Advance(2s);
    EXPECT_EQ(sm.TryAcquire("a", msgText("m" + std::to_string(i))), std::make_pair(false, true));
  }
  // 22 entries against a cap of 20: the two oldest dropped and summarised.
  EXPECT_EQ(sm.PendingCount("a"), 20);
  EXPECT_EQ(sm.TryAcquire("b", msgText("run")), std::make_pair(true, false));
  // "a" is both running and queued (counted twice), "b" only running.
  EXPECT_EQ(sm.Snapshot(),
            (QueueSnapshot{.Active = 2, .Pending = 20, .Dropped = 2, .Sessions = 3}));

  sm.Release("b", sm.Generation("b"));
  EXPECT_EQ(sm.Snapshot(),
            (QueueSnapshot{.Active = 1, .Pending = 20, .Dropped = 2, .Sessions = 2}));
  // The release of "a" hands on the whole collected queue with the note.
  auto next = sm.Release("a", sm.Generation("a"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Text.starts_with("[Queue note: 2 older pending message(s)"));
  EXPECT_EQ(sm.Snapshot(), (QueueSnapshot{.Active = 1, .Pending = 0, .Dropped = 0, .Sessions = 1}));
}

TEST(SessionManager, ReplacePending) {
  SessionManager sm(0ns);
  QueueOptions opts{"followup", 1, "summarize"};
  auto first = sm.TryAcquireWithQueue("k", opts, msgText("run"));
  for (std::string t : {"a", "b", "c"}) sm.TryAcquireWithQueue("k", opts, msgText(t));
  auto r = sm.ReplacePending("k", msgText("now"));
  EXPECT_TRUE(r.Queued);
  EXPECT_EQ(r.Pending, 1);
  EXPECT_EQ(r.Mode, "interrupt");
  EXPECT_EQ(r.Generation, first.Generation);
  // The dropped summaries went with the queue: no note.
  EXPECT_EQ(drain(sm, "k", first.Generation), std::vector<std::string>{"now"});

  auto idle = sm.ReplacePending("k", msgText("fresh"));
  EXPECT_TRUE(idle.Acquired);
  EXPECT_EQ(idle.Mode, "interrupt");
  EXPECT_TRUE(sm.IsActive("k"));
  EXPECT_EQ(sm.PendingCount("k"), 0);
}

// The interrupt mark belongs to the slot's holder at the time: it is read with while_busy under
// the lock, and goes when the slot is handed on, freed, force-released or taken afresh.
TEST(SessionManager, InterruptMarksOnlyTheHolderOfTheSlot) {
  SessionManager sm(0ns);
  QueueOptions opts{"followup", 0, ""};
  auto first = sm.TryAcquireWithQueue("k", opts, msgText("run"));
  EXPECT_FALSE(sm.Interrupted("k", first.Generation));
  bool seen = false;
  sm.ReplacePending("k", msgText("now"), [&] { seen = true; });
  EXPECT_TRUE(seen);
  EXPECT_TRUE(sm.Interrupted("k", first.Generation));
  EXPECT_FALSE(sm.Interrupted("k", first.Generation + 1));
  EXPECT_FALSE(sm.Interrupted("other", first.Generation));
  // Handed on: the newest message's turn holds the same generation, uninterrupted.
  ASSERT_TRUE(sm.Release("k", first.Generation));
  EXPECT_FALSE(sm.Interrupted("k", first.Generation));
  sm.ReplacePending("k", msgText("again"));
  EXPECT_TRUE(sm.Interrupted("k", first.Generation));
  sm.ForceRelease("k");
  EXPECT_FALSE(sm.Interrupted("k", first.Generation));

  // An idle key is acquired, not marked; a freed slot leaves no mark for its next holder.
  auto idle = sm.ReplacePending("k", msgText("fresh"), [&] { ADD_FAILURE() << "not busy"; });
  ASSERT_TRUE(idle.Acquired);
  EXPECT_FALSE(sm.Interrupted("k", idle.Generation));
  sm.ReplacePending("k", msgText("x"));
  ASSERT_TRUE(sm.Release("k", idle.Generation));
  EXPECT_FALSE(sm.Release("k", idle.Generation));
  auto later = sm.TryAcquireWithQueue("k", opts, msgText("later"));
  EXPECT_FALSE(sm.Interrupted("k", later.Generation));
}

TEST(SessionManager, CommandsNeverQueue) {
  SessionManager sm(0ns);
  QueueOptions opts{"followup", 0, ""};
  auto first = sm.TryAcquireWithQueue("k", opts, msgText("run"));
  sm.TryAcquireWithQueue("k", opts, msgText("waiting"));
  auto cmd = sm.TryAcquireWithQueue("k", opts, msgText("/status"));
  EXPECT_TRUE(cmd.Acquired);
  EXPECT_FALSE(cmd.Queued);
  EXPECT_EQ(cmd.Generation, first.Generation);
  EXPECT_EQ(sm.PendingCount("k"), 1);
  EXPECT_TRUE(sm.IsActive("k"));
  for (std::string t : {"/STATUS", " /status", "/statusx"}) {
    EXPECT_TRUE(sm.TryAcquireWithQueue("k", opts, msgText(t)).Queued) << t;
  }
  EXPECT_EQ(sm.PendingCount("k"), 4);
}

TEST(SessionManager, QueueModeOverrides) {
  SessionManager sm(0ns);
  EXPECT_EQ(sm.QueueMode("k", ""), "steer");
  EXPECT_EQ(sm.QueueMode("k", " Followup"), "followup");
  sm.SetQueueMode("k", " Collect ");
  EXPECT_EQ(sm.QueueMode("k", "followup"), "collect");
  sm.SetQueueMode("k", "bogus");
  EXPECT_EQ(sm.QueueMode("k", "followup"), "collect");
  sm.SetQueueMode("k", "steer");
  EXPECT_EQ(sm.QueueMode("k", "followup"), "steer");
  EXPECT_EQ(sm.QueueMode("other", "interrupt"), "interrupt");
  // Overrides outlive the key's turns.
  auto g = sm.TryAcquireWithQueue("k", {}, msgText("x")).Generation;
  EXPECT_FALSE(sm.Release("k", g));
  EXPECT_EQ(sm.QueueMode("k", "followup"), "steer");
  sm.ClearQueueMode("k");
  EXPECT_EQ(sm.QueueMode("k", "followup"), "followup");
}

TEST(SessionManager, RunIfIdle) {
  SessionManager sm(0ns);
  int calls = 0;
  auto fnTrue = [&] {
    ++calls;
    return true;
  };
  EXPECT_FALSE(sm.runIfIdle("k", nullptr));
  EXPECT_TRUE(sm.runIfIdle("k", fnTrue));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sm.runIfIdle("k", [&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 2);

  auto first = sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("run"));
  sm.TryAcquireWithQueue("k", {"followup", 0, ""}, msgText("a"));
  EXPECT_FALSE(sm.runIfIdle("k", fnTrue));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sm.PendingCount("k"), 1);
  // Another key is not held up by this one.
  EXPECT_TRUE(sm.runIfIdle("other", fnTrue));
  (void)first;
}

TEST(SessionManager, ForceReleaseMakesTheOldTurnsReleaseStale) {
  SessionManager sm(0ns);
  QueueOptions opts{"followup", 1, "summarize"};
  auto stopped = sm.TryAcquireWithQueue("k", opts, msgText("long turn"));
  ASSERT_TRUE(stopped.Acquired);
  EXPECT_EQ(sm.Generation("k"), stopped.Generation);
  sm.TryAcquireWithQueue("k", opts, msgText("a"));
  sm.TryAcquireWithQueue("k", opts, msgText("b"));  // drops "a" with a summary
  sm.ForceRelease("k");
  EXPECT_FALSE(sm.IsActive("k"));
  EXPECT_EQ(sm.PendingCount("k"), 0);
  EXPECT_EQ(sm.Generation("k"), 0u);

  // The next message takes the slot with a generation of its own.
  auto next = sm.TryAcquireWithQueue("k", opts, msgText("after stop"));
  ASSERT_TRUE(next.Acquired);
  EXPECT_NE(next.Generation, stopped.Generation);
  sm.TryAcquireWithQueue("k", opts, msgText("queued behind"));

  // The stopped turn ends late: its Release changes nothing, and says it was stale.
  bool stale = false;
  EXPECT_FALSE(sm.Release("k", stopped.Generation, &stale));
  EXPECT_TRUE(stale);
  EXPECT_TRUE(sm.IsActive("k"));
  EXPECT_EQ(sm.PendingCount("k"), 1);
  // The queue was dropped with its summaries: no note on the next turn.
  EXPECT_EQ(drain(sm, "k", next.Generation), std::vector<std::string>{"queued behind"});
  EXPECT_FALSE(sm.IsActive("k"));
  // A Release of a freed slot is stale too; the last turn's own Release was not.
  EXPECT_FALSE(sm.Release("k", next.Generation, &stale));
  EXPECT_TRUE(stale);
  auto last = sm.TryAcquireWithQueue("k", opts, msgText("alone"));
  EXPECT_FALSE(sm.Release("k", last.Generation, &stale));
  EXPECT_FALSE(stale);
}

// Several dispatch tasks push messages for a few keys while turn tasks release them: every
// message runs exactly once and never two turns of one key at a time.
TEST(SessionManager, ConcurrentAcquireAndReleaseLoseNothing) {
  SessionManager sm(0ns);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 300;
  const std::vector<std::string> keys = {"k0", "k1", "k2"};
  std::atomic<int> ran{0};
  std::vector<std::atomic<int>> running(keys.size());
  std::atomic<bool> overlap{false};
  auto turn = [&](size_t k, uint64_t gen) {
    // Runs the acquired message and every message the queue hands on.
    do {
      if (running[k].fetch_add(1) != 0) overlap = true;
      ran.fetch_add(1);
      running[k].fetch_sub(1);
    } while (sm.Release(keys[k], gen));
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        size_t k = static_cast<size_t>(i + p) % keys.size();
        auto r = sm.TryAcquireWithQueue(keys[k], {"followup", 100000, "new"},
                                        msgText("p" + std::to_string(p) + "-" + std::to_string(i)));
        ASSERT_FALSE(r.Rejected);
        if (r.Acquired) turn(k, r.Generation);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), kProducers * kPerProducer);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(sm.ActiveCount(), 0);
}

}  // namespace
}  // namespace kestovan::bot
