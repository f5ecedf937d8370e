/*
 * Checks how a session's message list, its counters and the snapshots taken from it react to each
 * kind of change. Version goes up by one for Add, Replace, Rewrite, IncrementRewrite and an
 * accepted tool-call update; RewriteVersion moves for the last three only. NeedsRewriteSave
 * reports that the rewrite version is ahead of the one given to markRewritePersisted. The expected
 * numbers count the calls made so far in a test, so a call inserted midway shifts the later ones.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "session/session_testing.h"

namespace kestovan::session {
namespace {

using provider::Message;
using Msgs = std::vector<Message>;

Message sessCalls(std::vector<ToolCall> calls) {
  Message m = testutil::Msg("assistant", "");
  m.ToolCalls = std::move(calls);
  return m;
}

TEST(SessionTest, SnapshotsAreSharedAndNeverChange) {
  Session s;
  EXPECT_TRUE(s.Snapshot().empty());
  s.Add(testutil::Msg("user", "hi"));
  SharedMessages first = s.Snapshot();
  SharedMessages again = s.Snapshot();
  EXPECT_EQ(first.shared(), again.shared()) << "a snapshot of an unchanged list is not copied";

  // Both first and again still hold the list here, so the append must go to a copy: first keeps
  // one message while the session has two.
  s.Add(testutil::Msg("assistant", "hello"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(s.Len(), 2u);

  // Changing a snapshot leaves the session as it was.
  first.push_back(testutil::Msg("user", "mine"));
  first[0].Content = "changed";
  SharedMessages now = s.Snapshot();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Content, "hi");
  // Two Adds make version 2. The edits to first count for nothing, and appends leave the rewrite
  // version at 0.
  EXPECT_EQ(s.Version(), 2u);
  EXPECT_EQ(s.RewriteVersion(), 0);
}

// A list whose snapshots were all dropped is appended to in place: a save after every step
// must not copy the whole conversation per step. A caller's shared list is never changed.
TEST(SessionTest, AnAppendCopiesOnlyWhileASnapshotIsHeld) {
  Session s;
  s.Add(testutil::Msg("user", "hi"));
  // The temporary snapshot is gone at the end of this statement and only its address stays.
  // Keeping the SharedMessages itself would make the next Add copy and defeat the check. The
  // address is compared, not dereferenced.
  const auto* list = s.Snapshot().shared().get();
  s.Add(testutil::Msg("assistant", "hello"));
#if !defined(__SANITIZE_THREAD__)  // a ThreadSanitizer build always copies
  EXPECT_EQ(s.Snapshot().shared().get(), list) << "no snapshot was held: appended in place";
#else
  (void)list;
#endif

  SharedMessages held = s.Snapshot();
  s.Add(testutil::Msg("user", "more"));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_NE(s.Snapshot().shared().get(), held.shared().get());

  // Even a list handed over by move counts as the caller's: after Replace and one Add the
  // session's list lies at another address.
  SharedMessages mine = Msgs{testutil::Msg("user", "a")};
  const auto* theirs = mine.shared().get();
  s.Replace(std::move(mine));
  s.Add(testutil::Msg("assistant", "b"));
  EXPECT_NE(s.Snapshot().shared().get(), theirs);
}

TEST(SessionTest, ReplaceAndRewriteTakeTheList) {
  Session s;
  SharedMessages mine = Msgs{testutil::Msg("user", "a")};
  s.Replace(mine);
  s.Add(testutil::Msg("assistant", "b"));
  EXPECT_EQ(mine.size(), 1u) << "the caller's shared list is not changed by later appends";
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_FALSE(s.NeedsRewriteSave());

  s.Rewrite(Msgs{testutil::Msg("user", "summary")});
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.NeedsRewriteSave());
  EXPECT_EQ(s.Version(), 3u);
  EXPECT_EQ(s.RewriteVersion(), 1);
  s.markRewritePersisted(1);
  EXPECT_FALSE(s.NeedsRewriteSave());
  s.markRewritePersisted(0);  // never lowered
  EXPECT_EQ(s.persistedRewriteVersion(), 1);
  // Replace, even by an empty list, leaves the rewrite version at 1, equal to the persisted one,
  // so no rewrite save is due. IncrementRewrite then makes it 2 against 1.
  s.Replace(Msgs{});
  s.Add(testutil::Msg("user", "x"));
  EXPECT_FALSE(s.NeedsRewriteSave());
  s.IncrementRewrite();
  EXPECT_TRUE(s.NeedsRewriteSave());
  auto v = s.snapshotWithVersion();
  EXPECT_EQ(v.messages.size(), 1u);
  // Replace, Add, Rewrite, Replace, Add and IncrementRewrite make 6; markRewritePersisted does not
  // count.
  EXPECT_EQ(v.version, 6u);
  EXPECT_EQ(v.rewriteVersion, 2);
}

TEST(SessionTest, ToolCallUpdates) {
  Session s;
  s.Add(testutil::Msg("user", "go"));
  s.Add(sessCalls({{.ID = "x", .Name = "edit"}, {.ID = "y", .Name = "edit"}}));
  s.Add(testutil::Msg("tool", "done"));
  // The id "y" now occurs in two messages and twice within this one, so an update has to choose
  // among three calls.
  s.Add(sessCalls({{.ID = "y", .Name = "write"}, {.ID = "y", .Name = "write2"}}));
  SharedMessages before = s.Snapshot();
  const uint64_t version = s.Version();

  // Refused without a change.
  EXPECT_FALSE(s.UpdateToolCallPreview({.ID = "", .Diff = "d"}));
  EXPECT_FALSE(s.UpdateToolCallPreview({.ID = "nope", .Diff = "d"}));
  // This id exists, so the refusal comes from the fields left out; the accepted resolution below
  // also sets CapabilityID and ResolvedReadOnly.
  EXPECT_FALSE(s.UpdateToolCallResolution({.ID = "y", .ResolvedName = "r"}));
  EXPECT_EQ(s.Version(), version);
  EXPECT_EQ(s.RewriteVersion(), 0);

  // The later message, its first call with the id.
  ASSERT_TRUE(s.UpdateToolCallPreview({.ID = "y", .Diff = "+1", .Added = 1, .Removed = 2}));
  ASSERT_TRUE(s.UpdateToolCallResolution(
      {.ID = "y", .ResolvedName = "real", .CapabilityID = "cap", .ResolvedReadOnly = false}));
  ASSERT_TRUE(s.UpdateToolCallPreview({.ID = "x", .Diff = "+x"}));
  // Each of the three accepted updates raises both counters by one: four Adds gave version 4, so
  // it is now 7. An update edits a message already in the list, hence the rewrite save.
  EXPECT_EQ(s.Version(), version + 3);
  EXPECT_EQ(s.RewriteVersion(), 3);
  EXPECT_TRUE(s.NeedsRewriteSave());

  SharedMessages after = s.Snapshot();
  const ToolCall& y = after[3].ToolCalls[0];
  EXPECT_EQ(y.Diff, "+1");
  EXPECT_EQ(y.Added, 1);
  EXPECT_EQ(y.Removed, 2);
  EXPECT_EQ(y.ResolvedName, "real");
  EXPECT_EQ(y.CapabilityID, "cap");
  // An explicit false must be kept apart from an unset value, so the whole optional is compared.
  EXPECT_EQ(y.ResolvedReadOnly, std::optional<bool>(false));
  // Whole calls are compared here, so a write to any field of the two other "y" calls would show.
  EXPECT_EQ(after[3].ToolCalls[1], (ToolCall{.ID = "y", .Name = "write2"}));
  EXPECT_EQ(after[1].ToolCalls[1], (ToolCall{.ID = "y", .Name = "edit"}));
  EXPECT_EQ(after[1].ToolCalls[0].Diff, "+x");

  // The earlier snapshot still shows the old calls.
  EXPECT_EQ(before[3].ToolCalls[0], (ToolCall{.ID = "y", .Name = "write"}));
  EXPECT_EQ(before[1].ToolCalls[0].Diff, "");
}

TEST(SessionTest, ContentAndSystemMessage) {
  // Content means at least one message that is not a system message; a system message counts only
  // in first place. The last case separates the two rules.
  struct Case {
    const char* name;
    Msgs list;
    bool content;
    bool system;
  } cases[] = {
      {"empty", {}, false, false},
      {"system only", {testutil::Msg("system", "s"), testutil::Msg("system", "t")}, false, true},
      {"system first", {testutil::Msg("system", "s"), testutil::Msg("user", "u")}, true, true},
      {"system later", {testutil::Msg("user", "u"), testutil::Msg("system", "s")}, true, false},
  };
  for (auto& c : cases) {
    Session s;
    s.Replace(c.list);
    EXPECT_EQ(s.HasContent(), c.content) << c.name;
    EXPECT_EQ(s.HasSystemMessage(), c.system) << c.name;
  }
}

TEST(SessionTest, Clones) {
  EXPECT_EQ(Session::CloneWithMessages(nullptr, {}), nullptr);
  EXPECT_EQ(Session::CloneWithMessagesIfCompatible(nullptr, {}).first, nullptr);

  Session src;
  src.Add(testutil::Msg("system", "s", 1));
  src.Add(testutil::Msg("user", "u", 2));
  src.IncrementRewrite();
  src.markRewritePersisted(1);
  sessionPersistState baseline{.path = "/p.jsonl", .version = 3, .revision = 7, .ok = true};
  src.setPersistedBaseline(baseline);
  src.setEventLogDamaged(true);
  // The clone below takes over the dirty flag but not these raw messages.
  src.setNormalizedDirty(true, Msgs{testutil::Msg("user", "raw")});

  // Equal for storage (creation times differ): the version is kept.
  auto same = Session::CloneWithMessages(
      &src, {testutil::Msg("system", "s", 9), testutil::Msg("user", "u")});
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Version(), src.Version());
  EXPECT_EQ(same->RewriteVersion(), 1);
  EXPECT_EQ(same->persistedRewriteVersion(), 1);
  EXPECT_EQ(same->persistedBaseline(), baseline);
  EXPECT_TRUE(same->eventLogDamaged());
  EXPECT_TRUE(same->normalizedDirty());
  EXPECT_TRUE(same->rawMessages().empty());
  // The clone holds the messages passed in, with their own creation times, even when they equal
  // the source's for storage.
  EXPECT_EQ(same->Snapshot()[0].CreatedAt, 9);

  // Another system message: compatible, but a change.
  auto [other_system, ok] = Session::CloneWithMessagesIfCompatible(
      &src, {testutil::Msg("system", "t"), testutil::Msg("user", "u")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(other_system->Version(), src.Version() + 1);

  // Any other difference is not compatible.
  auto [none, compatible] = Session::CloneWithMessagesIfCompatible(
      &src, {testutil::Msg("system", "s"), testutil::Msg("user", "v")});
  EXPECT_FALSE(compatible);
  EXPECT_EQ(none, nullptr);
}

TEST(SessionTest, ReadersAndAWriterAtOnce) {
  Session s;
  s.Add(sessCalls({{.ID = "c0", .Name = "t"}}));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SharedMessages snap = s.Snapshot();
        size_t calls = 0;
        for (const Message& m : snap) calls += m.ToolCalls.size();
        // Each message is added with exactly one call and updates add none, so a snapshot with
        // unequal counts would be a half-made change.
        EXPECT_EQ(calls, snap.size());
        // Len is read after the snapshot and the list only grows here, so it can't be smaller.
        EXPECT_GE(s.Len(), snap.size());
      }
    });
  }
  for (int i = 1; i < 300; ++i) {
    const std::string id = "c" + std::to_string(i);
    s.Add(sessCalls({{.ID = id, .Name = "t"}}));
    s.UpdateToolCallPreview({.ID = id, .Diff = "d"});
  }
  stop = true;
  // Clearing the vector joins the threads. The flag must be set first, as the loops watch nothing
  // else and the join would not return.
  readers.clear();
  EXPECT_EQ(s.Len(), 300u);
  EXPECT_EQ(s.Snapshot()[299].ToolCalls[0].Diff, "d");
}

}  // namespace
}  // namespace kestovan::session
