/*
 * Pins the exact names that the store derives from a session's transcript path and from a remote
 * workspace path. The session tests run a table of path functions, then the combined sidecar list,
 * then the check that tells transcripts from side logs sharing the .jsonl ending. The remote tests
 * fix the slug, a flattened path followed by a hash, and the file names built around it. Most
 * expectations are literals rather than values computed by the code under test, so a changed
 * suffix, trimming rule or hash shows up as a failure.
 */
#include "store/naming.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/format.h"

namespace kestovan::store {
namespace {

TEST(SessionNaming, SideFileNames) {
  using Namer = std::function<std::string(std::string_view)>;
  // One row: fn applied to path must give want, and op only labels a failure. The functions share
  // the Namer signature, so one table can hold those that trim and those that do not.
  struct Case {
    const char* op;
    Namer fn;
    std::string path;
    std::string want;
  };
  // Some names append to the whole path (a/b.jsonl.meta), others replace the .jsonl ending
  // (a/b.goal-state.json). Only one ending is removed, so the stem of a/b.jsonl.jsonl is
  // a/b.jsonl. The match is case-sensitive, so a/b.JSONL keeps its ending.
  const Case cases[] = {
      {"stem", sessionStem, "a/b.jsonl", "a/b"},
      {"stem", sessionStem, "a/b.jsonl.jsonl", "a/b.jsonl"},
      {"meta", SessionMeta, "a/b.jsonl", "a/b.jsonl.meta"},
      {"goal", SessionGoalState, "a/b.jsonl", "a/b.goal-state.json"},
      {"events", SessionEventLog, "a/b.jsonl", "a/b.events.jsonl"},
      {"damaged", SessionEventLogDamaged, "a/b.jsonl", "a/b.events.jsonl.damaged"},
      {"index", SessionEventIndex, "a/b.jsonl", "a/b.event-index.json"},
      {"conflicts", SessionConflictLog, "a/b.jsonl", "a/b.conflicts.jsonl"},
      {"guardian", SessionGuardianLog, "a/b.jsonl", "a/b.guardian.jsonl"},
      {"guardian", SessionGuardianLog, "a/b.JSONL", "a/b.JSONL.guardian.jsonl"},
      {"ckpt", SessionCheckpointDir, "a/b.jsonl", "a/b.ckpt"},
      {"ckpt", SessionCheckpointDir, "a/b", "a/b.ckpt"},
      {"recovery", SessionRecoveryState, " a/b.jsonl ", "a/b.recovery.json"},
      {"jobs", SessionJobsDir, "a/b.jsonl", "a/b.jobs"},
      {"cleanup", SessionCleanupPending, "\ta/b.jsonl\n", "a/b.cleanup-pending.json"},
      {"lease info", SessionLeaseInfo, "a/b.jsonl", "a/b.jsonl.lease.json"},
      {"lease lock", SessionLeaseLock, "a/b.jsonl", "a/b.jsonl.lease.lock"},
      {"lock", SessionLockFile, "a/b.jsonl", "a/b.jsonl.lock"},
      // Untrimmed operations keep white space as part of the path.
      {"meta spaces", SessionMeta, "   ", "   .meta"},
      {"events spaces", SessionEventLog, " a.jsonl", " a.events.jsonl"},
      {"jobs spaces", SessionJobsDir, "   ", ""},
      {"recovery spaces", SessionRecoveryState, " ", ""},
      {"cleanup spaces", SessionCleanupPending, " ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.path), c.want) << c.op << " of " << base::Quote(c.path);
  }
  // Every operation gives nothing for an empty path.
  const Namer all[] = {sessionStem,
                       SessionMeta,
                       SessionGoalState,
                       SessionEventLog,
                       SessionEventLogDamaged,
                       SessionEventIndex,
                       SessionConflictLog,
                       SessionGuardianLog,
                       SessionCheckpointDir,
                       SessionRecoveryState,
                       SessionJobsDir,
                       SessionCleanupPending,
                       SessionLeaseInfo,
                       SessionLeaseLock,
                       SessionLockFile};
  // An empty path must not turn into a bare suffix such as ".meta".
  for (const Namer& fn : all) EXPECT_EQ(fn(""), "");
}

TEST(SessionNaming, SidecarFiles) {
  EXPECT_TRUE(SessionSidecarFiles("  ").empty());
  // Comparing vectors fixes the order as well as the names. The guardian log, the directories and
  // the lease and lock files are not part of this list.
  EXPECT_EQ(SessionSidecarFiles(" s/x.jsonl "),
            (std::vector<std::string>{"s/x.jsonl.meta", "s/x.goal-state.json", "s/x.events.jsonl",
                                      "s/x.events.jsonl.damaged", "s/x.event-index.json",
                                      "s/x.conflicts.jsonl", "s/x.recovery.json"}));
}

TEST(SessionNaming, TranscriptNames) {
  // x.guardian.jsonl.jsonl counts because only its final .jsonl is the transcript ending; what
  // precedes it may itself look like a side log.
  for (const char* yes : {"x.jsonl", "x.guardian.jsonl.jsonl", " dir/x.jsonl \n", ".jsonl"}) {
    EXPECT_TRUE(IsSessionTranscriptName(yes)) << base::Quote(yes);
  }
  for (const char* no :
       {"x.events.jsonl", "x.conflicts.jsonl", "x.guardian.jsonl", "x.json", "x.jsonl.meta", ""}) {
    EXPECT_FALSE(IsSessionTranscriptName(no)) << base::Quote(no);
  }
}

TEST(RemoteServeNaming, Slugs) {
  EXPECT_EQ(RemoteWorkspaceSlug("/"), "root-cbf29ce484222325");
  EXPECT_EQ(RemoteWorkspaceSlug(""), "root-cbf29ce484222325");
  // The same slug with and without the closing slash means that the slash is gone before the path
  // is hashed.
  EXPECT_EQ(RemoteWorkspaceSlug("/home/u/proj"), "home-u-proj-143becae573131b5");
  EXPECT_EQ(RemoteWorkspaceSlug("/home/u/proj/"), "home-u-proj-143becae573131b5");
  // ":" is replaced too, and distinct paths that flatten alike still get distinct slugs.
  std::string a = RemoteWorkspaceSlug("C:/w/a-b");
  std::string b = RemoteWorkspaceSlug("C:/w/a/b");
  EXPECT_TRUE(a.starts_with("C--w-a-b-")) << a;
  EXPECT_TRUE(b.starts_with("C--w-a-b-")) << b;
  // Both paths flatten to C--w-a-b, so only the hash of the unflattened path can tell them apart.
  EXPECT_NE(a, b);

  EXPECT_EQ(RemoteServeStateName("w"), "serve-w.json");
  EXPECT_EQ(RemoteServeTokenName("w"), "serve-w.token");
  EXPECT_EQ(RemoteServeLogName("w"), "serve-w.log");
  EXPECT_EQ(RemoteServePortName("w"), "serve-w.port");
  EXPECT_EQ(RemoteServePidName("w"), "serve-w.pid");
  EXPECT_EQ(RemoteServeLockName("w"), "serve-w.lock");
}

bool isHex16(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(RemoteServeNaming, LongComponentsAreBoundedWithoutSplittingCharacters) {
  // 100 two-byte characters: 200 bytes, longer than the 180-byte bound. 163 bytes would end in
  // the middle of a character, so the kept prefix is 162 bytes.
  std::string path = "/";
  for (int i = 0; i < 100; ++i) path += "\xc3\xa9";
  std::string slug = RemoteWorkspaceSlug(path);
  // The 17 bytes beyond the bound are a dash and the 16 hex digits of the slug's hash.
  ASSERT_LE(slug.size(), 180u + 17u);
  std::string component = slug.substr(0, slug.size() - 17);
  EXPECT_EQ(slug[slug.size() - 17], '-');
  EXPECT_LE(component.size(), 180u);
  EXPECT_TRUE(base::ValidUTF8(component)) << component;
  // A shortened component carries a dash and hash of its own: 180 - 17 leaves 163 bytes for the
  // prefix, cut to 162 (81 characters), so the component has 179 bytes.
  EXPECT_EQ(component.size(), 162u + 17u);
  EXPECT_EQ(component[162], '-');
  EXPECT_TRUE(isHex16(component.substr(163)));
  EXPECT_TRUE(isHex16(slug.substr(slug.size() - 16)));

  // At the bound the component is kept whole.
  std::string exact(180, 'x');
  EXPECT_EQ(boundRemoteComponent(exact, 180), exact);
  // The slash is not counted in the bound, so the 180 bytes are followed directly by the slug's
  // dash with no second hash between.
  EXPECT_EQ(RemoteWorkspaceSlug("/" + exact).substr(0, 181), exact + "-");
}

}  // namespace
}  // namespace kestovan::store
