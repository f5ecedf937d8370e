/*
 * Checks that the listing cache serves fresh entries, refuses listings overtaken by an
 * invalidation and folds listings into session and topic maps correctly. The single-threaded cache
 * tests run on a fake clock and follow the order a real lister uses: take a version token, make
 * the listing, then put it under that token. A stress test races writers and readers against
 * invalidators and detects stale data by writing each token into the path of its listing. The last
 * fixture works through the app and the process-wide cache, checking which project tree
 * notifications drop cached folders and which events reach the shell.
 */
#include "desktop/session_list_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "desktop/app_fixture_test.h"
#include "desktop/tab.h"
#include "session/list.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

std::vector<session::SessionInfo> listing(const std::string& path) {
  return {session::SessionInfo{.Path = path}};
}

class SessionListCacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  base::FakeClock clock_;
  sessionListCache cache_{&clock_};

  bool has(const std::string& dir) { return cache_.get(dir) != nullptr; }
  // The token is taken in the same call, with no invalidation in between, so put stores the entry.
  void store(const std::string& dir) {
    cache_.put(dir, makeSessionListCacheEntry(listing(dir + "/s.jsonl"), {{"s.jsonl", "T"}}),
               cache_.versionToken(dir));
  }
};

TEST_F(SessionListCacheTest, AnEntryLivesJustUnder30Seconds) {
  store("/a");
  auto got = cache_.get("/a");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->infos.size(), 1u);
  EXPECT_EQ(got->infos[0].Path, "/a/s.jsonl");
  EXPECT_EQ(got->titles.at("s.jsonl"), "T");
  EXPECT_EQ(got->cachedAt, clock_.Now());
  clock_.Advance(29900ms);
  EXPECT_TRUE(has("/a"));
  // This brings the age from 29.9 s to exactly 30 s, the first age at which get drops the entry.
  clock_.Advance(100ms);
  EXPECT_FALSE(has("/a"));
  // Dropped, not merely hidden: a new listing is stored afresh.
  store("/a");
  // The first store is now 59 s old, so a hit shows that the second store set a new cachedAt.
  clock_.Advance(29s);
  EXPECT_TRUE(has("/a"));
  EXPECT_FALSE(has("/never"));
}

TEST_F(SessionListCacheTest, AListingBegunBeforeAnInvalidationIsNotStored) {
  // The step in between runs after the token is taken and before the put, where a slow listing
  // would be reading the folder. The last member tells whether the put should still be accepted.
  struct tc {
    const char* name;
    std::function<void(sessionListCache&)> between;
    bool stored;
  };
  for (const tc& c : std::vector<tc>{
           {"nothing", [](sessionListCache&) {}, true},
           {"invalidate", [](sessionListCache& c) { c.invalidate(); }, false},
           {"invalidateDirs of it", [](sessionListCache& c) { c.invalidateDirs({"/a/b"}); }, false},
           {"invalidateDirs of another spelling",
            [](sessionListCache& c) { c.invalidateDirs({"/a/x/../b/"}); }, false},
           {"forgetDirs of it", [](sessionListCache& c) { c.forgetDirs({"/a/b"}); }, false},
           {"invalidateDirs of another folder",
            [](sessionListCache& c) { c.invalidateDirs({"/a/c"}); }, true},
           {"forgetDirs of another folder", [](sessionListCache& c) { c.forgetDirs({"/a/c"}); },
            true},
           {"only blank paths",
            [](sessionListCache& c) {
              // Neither string yields a key, so the call returns before touching a version and the
              // token stays current.
              c.invalidateDirs({"", "  "});
            },
            true},
       }) {
    // A new cache for each case keeps the versions and entries of one case out of the next.
    sessionListCache cache(&clock_);
    const sessionListCacheToken token = cache.versionToken("/a/b");
    c.between(cache);
    auto put = cache.put("/a/b", makeSessionListCacheEntry(listing("/a/b/s.jsonl"), {}), token);
    // The listing comes back to the lister either way; stored, it is the one served.
    ASSERT_TRUE(put) << c.name;
    EXPECT_EQ(put->infos.at(0).Path, "/a/b/s.jsonl") << c.name;
    // Compares pointers, not contents: a stored listing must be the very object put returned, and
    // a refused one must leave nothing behind.
    EXPECT_EQ(cache.get("/a/b"), c.stored ? put : nullptr) << c.name;
  }
}

TEST_F(SessionListCacheTest, InvalidationsDropEntriesAndHandOutNewVersions) {
  store("/a/b");
  store("/a/c");
  // The two stores have already drawn versions 1 for /a/b and 2 for /a/c, so asking again returns
  // the existing 1.
  const uint64_t before = cache_.versionToken("/a/b").dirVersion;
  EXPECT_EQ(cache_.versionToken("/a/b/").dirVersion, before);  // one key for both spellings

  // Blank paths change nothing.
  EXPECT_FALSE(cache_.invalidateDirs({"", " "}));
  EXPECT_FALSE(cache_.forgetDirs({}));
  EXPECT_TRUE(has("/a/b"));
  EXPECT_EQ(cache_.versionToken("/a/b").dirVersion, before);

  // Two spellings of one folder: one key, one new version; the other folder is untouched.
  const uint64_t other = cache_.versionToken("/a/c").dirVersion;
  // The first two spellings collapse to one key and the empty string yields none, so the counter
  // moves once, from 2 to 3. A bump for each spelling would give 4 and fail the check below.
  EXPECT_TRUE(cache_.invalidateDirs({"/a/b", " /a/b/ ", ""}));
  EXPECT_FALSE(has("/a/b"));
  EXPECT_TRUE(has("/a/c"));
  const uint64_t after = cache_.versionToken("/a/b").dirVersion;
  EXPECT_EQ(after, std::max(before, other) + 1);
  EXPECT_EQ(cache_.versionToken("/a/c").dirVersion, other);

  // Forgotten: a new version on the next token.
  EXPECT_TRUE(cache_.forgetDirs({"/a/c/"}));
  EXPECT_FALSE(has("/a/c"));
  // The forgotten folder has no version left, so this call draws the next number, 4, instead of
  // returning its former 2.
  const uint64_t latest = cache_.versionToken("/a/c").dirVersion;
  EXPECT_GT(latest, after);

  // After a whole-cache invalidation versions keep growing and the global version moves on.
  store("/a/b");
  const sessionListCacheToken old = cache_.versionToken("/a/b");
  cache_.invalidate();
  EXPECT_FALSE(has("/a/b"));
  // The whole-cache invalidation cleared the folder versions but not the counter: /a/b had version
  // 3 and now gets 5, above the 4 handed out last.
  const sessionListCacheToken fresh = cache_.versionToken("/a/b");
  EXPECT_GT(fresh.dirVersion, latest);
  EXPECT_EQ(fresh.globalVersion, old.globalVersion + 1);
  cache_.put("/a/b", makeSessionListCacheEntry(listing("/a/b/s.jsonl"), {}), fresh);
  EXPECT_TRUE(has("/a/b"));
}

TEST(SessionListCacheKeys, FolderOfASessionAndKeys) {
  EXPECT_EQ(sessionListCacheDirForPath(""), "");
  EXPECT_EQ(sessionListCacheDirForPath("  "), "");
  EXPECT_EQ(sessionListCacheDirForPath(" /a/b/s.jsonl "), "/a/b");
  EXPECT_EQ(sessionListCacheDirKey("/a/b/"), "/a/b");
  // Keys are normalised, so spellings with ".." or a trailing slash meet in one entry, while
  // letter case is kept.
  EXPECT_EQ(sessionListCacheDirKey("/a/x/../b"), "/a/b");
  EXPECT_EQ(sessionListCacheDirKey("/a/B"), "/a/B");

  EXPECT_EQ(topicSummaryKey("global", "/r", "t1"), "global::t1");
  // The scope is matched exactly: with a capital letter it is not the global scope and falls into
  // the project form.
  EXPECT_EQ(topicSummaryKey("Global", "/r", "t1"), "project:/r:t1");
  // Only the root is normalised; the blank in front of the topic id stays in the key.
  EXPECT_EQ(topicSummaryKey("project", "/r/x/../", " t1"), "project:/r: t1");
  EXPECT_EQ(topicSummaryKey("project", "/R", "t1"), "project:/R:t1");
}

TEST(SessionListCacheMerge, SessionsTitlesAndTopicSummaries) {
  using session::SessionInfo;
  auto at = [](int64_t ms) { return base::Time(std::chrono::milliseconds(ms)); };
  // Two sessions share the topic t1, one has a project topic and a time before the epoch, and the
  // last has a blank topic id, so it must be listed without producing a summary.
  const std::vector<SessionInfo> infos = {
      {.Path = "/d/a.jsonl",
       .LastActivityAt = at(5000),
       .Turns = 3,
       .Scope = "global",
       .TopicID = "t1",
       .CustomTitle = "  Mine  "},
      // An automatic recovery copy whose parent is gone: adopted.
      {.Path = "/d/p-recovery-0123456789abcdef.jsonl",
       .LastActivityAt = at(9000),
       .Turns = 7,
       .Scope = "global",
       .TopicID = "t1",
       .Recovered = true,
       .ParentID = "p"},
      {.Path = "/d/b.jsonl",
       .LastActivityAt = at(-10),
       .Turns = 2,
       .Scope = "project",
       .WorkspaceRoot = "/r/",
       .TopicID = "t2"},
      {.Path = "/d/c.jsonl", .Turns = 4, .TopicID = "  "},
  };
  const sessionListCacheEntry listed =
      makeSessionListCacheEntry(infos, {{"a.jsonl", "stored"}, {"b.jsonl", " B "}});
  ASSERT_EQ(listed.keys.size(), infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    EXPECT_EQ(listed.keys[i], sessionRuntimeKey(infos[i].Path));
  }
  listedSessions sessions;
  std::map<std::string, topicSummary> summaries;
  mergeSessionInfos("/d", listed, sessions, summaries);

  EXPECT_EQ(sessions.size(), 4u);
  // The key is a temporary string, which is enough here because at() uses the view only during the
  // lookup.
  auto listedAt = [&](const std::string& path) { return sessions.at(sessionRuntimeKey(path)); };
  // Checks the address: sessions point into the listing itself, not into the vector it was copied
  // from.
  EXPECT_EQ(listedAt("/d/b.jsonl").info, &listed.infos[2]);
  EXPECT_EQ(listedAt("/d/a.jsonl").title(), "Mine");
  // The title stored for the file keeps its blanks, whereas the custom title above is trimmed.
  EXPECT_EQ(listedAt("/d/b.jsonl").title(), " B ");
  EXPECT_EQ(listedAt("/d/c.jsonl").title(), "");
  EXPECT_EQ(listedAt("/d/c.jsonl").info->Turns, 4);
  EXPECT_EQ(listedSession{}.title(), "");

  ASSERT_EQ(summaries.size(), 2u);
  const topicSummary& t1 = summaries.at("global::t1");
  EXPECT_EQ(t1.turns, 3);
  EXPECT_EQ(t1.adoptedRecoveryTurns, 7);
  // The larger of 3 normal turns and 7 adopted turns, not their sum.
  EXPECT_EQ(t1.displayTurns(), 7);
  EXPECT_TRUE(t1.hasNormalSession);
  EXPECT_TRUE(t1.hasAdoptedRecovery);
  EXPECT_FALSE(t1.hasRecoveryOnly);
  EXPECT_EQ(t1.lastActivityAt, 9000);
  // The root was given as "/r/"; the key holds its normalised form.
  const topicSummary& t2 = summaries.at("project:/r:t2");
  EXPECT_EQ(t2.turns, 2);
  EXPECT_EQ(t2.lastActivityAt, 0);  // never below 0
}

// Stores, reads and invalidations from many threads. Once an invalidation of a folder has
// returned, no listing made under an older version of it is ever served; at the end whatever is
// stored was listed under the folder's current versions.
TEST(SessionListCacheConcurrency, PutsRacingInvalidationsNeverServeStaleListings) {
  base::FakeClock clock;
  sessionListCache cache(&clock);
  const std::vector<std::string> dirs = {"/c/0", "/c/1", "/c/2"};
  // A listing names the versions it was made under.
  auto stamp = [](const sessionListCacheToken& t) {
    return std::to_string(t.globalVersion) + ":" + std::to_string(t.dirVersion);
  };
  auto stampOf = [](const sessionListCacheEntry& e) {
    const std::string& p = e.infos.at(0).Path;
    const size_t slash = p.rfind('/'), colon = p.rfind(':');
    return std::pair<uint64_t, uint64_t>{std::stoull(p.substr(slash + 1, colon - slash - 1)),
                                         std::stoull(p.substr(colon + 1))};
  };
  // The versions in force after the last invalidation that returned.
  std::atomic<uint64_t> globalFloor{0};
  std::vector<std::atomic<uint64_t>> dirFloor(dirs.size());
  // Raises the floor to v but never lowers it, since invalidators may get here out of order. A
  // failed exchange reloads cur, and the loop ends once another thread has set a value at least as
  // high.
  auto raise = [](std::atomic<uint64_t>& floor, uint64_t v) {
    uint64_t cur = floor.load();
    while (cur < v && !floor.compare_exchange_weak(cur, v)) {
    }
  };
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> invalidators, others;
  for (int w = 0; w < 4; ++w) {
    others.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string& dir = dirs[(w + i) % dirs.size()];
        const sessionListCacheToken t = cache.versionToken(dir);
        std::this_thread::yield();  // a slow listing
        cache.put(dir, makeSessionListCacheEntry(listing(dir + "/" + stamp(t)), {}), t);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    others.emplace_back([&, r] {
      for (int i = 0; !stop.load(); ++i) {
        const size_t d = (r + i) % dirs.size();
        // The floors must be read before the get. Read afterwards, they could have been raised by
        // an invalidation that came after the get, and a correctly served listing would count as
        // stale.
        const uint64_t g = globalFloor.load(), v = dirFloor[d].load();
        if (auto got = cache.get(dirs[d])) {
          const auto [gotG, gotV] = stampOf(*got);
          // Comparing folder versions with < works across forgetDirs and invalidate too, because
          // the counter behind them never goes back.
          if (gotG < g || gotV < v) ++stale;
        }
      }
    });
  }
  for (int v = 0; v < 3; ++v) {
    invalidators.emplace_back([&, v] {
      for (int i = 0; i < 400; ++i) {
        const size_t d = i % dirs.size();
        // For one thread the kind of invalidation is tied to the folder; the offset v shifts it,
        // so across the three threads each folder meets all three kinds.
        switch ((v + i) % 3) {
          case 0:
            cache.invalidate();
            // May already show a later invalidation by another thread. That is still a valid
            // floor: invalidate and versionToken both hold the mutex, so the clearing that belongs
            // to this number is complete.
            raise(globalFloor, cache.versionToken(dirs[d]).globalVersion);
            break;
          case 1:
            cache.invalidateDirs({dirs[d]});
            break;
          default:
            cache.forgetDirs({dirs[d]});
        }
        raise(dirFloor[d], cache.versionToken(dirs[d]).dirVersion);
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : invalidators) t.join();
  // Writers and readers are stopped only after the invalidators have finished, so the race lasts
  // through all their rounds.
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(stale.load(), 0);

  for (const std::string& dir : dirs) {
    const sessionListCacheToken now = cache.versionToken(dir);
    // A folder may have no entry, if its last invalidation came after its last accepted put. One
    // that is present must carry the current stamp.
    if (auto got = cache.get(dir)) {
      EXPECT_EQ(got->infos.at(0).Path, dir + "/" + stamp(now));
    }
  }
}

class TreeEventsTest : public testing::AppTest {
 protected:
  // Counts the tree events recorded by the shell and checks that each has an empty array as its
  // payload.
  size_t treeEvents() {
    size_t n = 0;
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "project-tree:changed") {
        EXPECT_EQ(payload, base::Json::array());
        ++n;
      }
    }
    return n;
  }
  bool cached(const std::string& dir) { return desktopSessionListCache().get(dir) != nullptr; }
  // Stores into the process-wide cache, the one the app's notifications act on, and confirms the
  // entry is there so that a later miss means it was dropped.
  void cache(const std::string& dir) {
    sessionListCache& c = desktopSessionListCache();
    c.put(dir, makeSessionListCacheEntry(listing(dir + "/s.jsonl"), {}), c.versionToken(dir));
    ASSERT_TRUE(cached(dir));
  }
  std::string a() const { return home_ + "/a"; }
  std::string b() const { return home_ + "/b"; }
};

TEST_F(TreeEventsTest, CachesAreDroppedBeforeTheEventEvenWithoutAShell) {
  cache(a());
  cache(b());
  // The trailing slash still names the folder's key, so only that folder is dropped.
  app_->emitProjectTreeChangedForSessionDirs({a() + "/"});
  EXPECT_FALSE(cached(a()));
  EXPECT_TRUE(cached(b()));
  app_->emitProjectTreeChangedForSessionDirs({" "});  // no key: everything
  EXPECT_FALSE(cached(b()));
  cache(a());
  app_->emitProjectTreeChanged();
  EXPECT_FALSE(cached(a()));
  cache(a());
  // The bare event leaves the caches alone, unlike the two calls above.
  app_->emitProjectTreeChangedEvent();
  EXPECT_TRUE(cached(a()));
  EXPECT_EQ(treeEvents(), 0u);

  // With a shell: the restored tab's build ends with its "agent:ready"; then all is quiet.
  app_->startup(shell_);
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 10s).first));
  ASSERT_TRUE(shell_->WaitForEvents(1));
  // Lets late startup events arrive before the record is cleared, so that the count below covers
  // only this test's calls.
  std::this_thread::sleep_for(20ms);
  shell_->ClearEvents();
  cache(b());
  // An empty list acts like one without keys: it drops everything, including the entry for a()
  // left from before startup.
  app_->emitProjectTreeChangedForSessionDirs({});
  EXPECT_FALSE(cached(a()));
  EXPECT_FALSE(cached(b()));
  app_->emitProjectTreeChangedEvent();
  ASSERT_TRUE(shell_->WaitForEvents(2));
  std::this_thread::sleep_for(20ms);
  // One event from the call for session folders and one from the bare event.
  EXPECT_EQ(treeEvents(), 2u);

  // The hook takes the event's place; the caches are dropped all the same.
  int hooked = 0;
  app_->projectTreeChangedHook = [&] { ++hooked; };
  cache(a());
  app_->emitProjectTreeChanged();
  EXPECT_FALSE(cached(a()));
  EXPECT_EQ(hooked, 1);
}

}  // namespace
}  // namespace kestovan::desktop
