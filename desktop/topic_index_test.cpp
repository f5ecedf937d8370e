/*
 * Checks the per-folder topic index, and the lookups built on it, against real files. The tests
 * write transcripts with their metadata, change files directly on disk, then ask again and compare
 * the answers. Whether a stored index was reused is seen from pointer identity: an unchanged
 * folder has to hand back the same index object. The last fixture goes through the App and spreads
 * the sessions of one topic over two folders. Helpers that edit metadata run after
 * writeTopicSession, because they rewrite a file that must already exist.
 */
#include "desktop/topic_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/app_fixture_test.h"
#include "desktop/session_dirs.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_sessions_test.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

// A lease held by the test's own process is not foreign, so the clean-up test runs this body in a
// child process, which it starts under this name.
KESTOVAN_TEST_CHILD(topic_index_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

using testing::topicSession;
using testing::writeTopicSession;

std::vector<std::string> pathsOf(const std::vector<topicSessionMatch>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.path);
  return out;
}

// Rewrites the file in place (no rename) and sets its modification time.
void rewriteAt(const std::string& path, const std::string& bytes, int64_t mtimeSec) {
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // utimensat runs; a later flush would move the modification time again.
  std::ofstream(path, std::ios::trunc) << bytes;
  // Access and modification time both get zero nanoseconds, so a second call with the same
  // mtimeSec gives an exactly equal time.
  const struct timespec times[2] = {{mtimeSec, 0}, {mtimeSec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class TopicIndexFixture : public testing::AppTest {
 protected:
  // Leaves the session's metadata without an update time (saving would set one).
  void clearUpdatedAt(const std::string& transcript) {
    const std::string meta = session::BranchMetaPath(transcript);
    auto j = base::ParseJson(Read(meta));
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(j);
    (*j)["updated_at"] = base::FormatRfc3339OrZero(std::optional<base::Time>{});
    std::ofstream(meta, std::ios::trunc) << j->dump();
  }
};

class TopicIndexTest : public TopicIndexFixture {
 protected:
  std::string dir() const { return home_ + "/sessions-a"; }
  std::string at(const std::string& name) const { return dir() + "/" + name; }
};

// One folder covers equal update times, a padded id, a blank id, a missing update time and two
// names that look like transcripts but do not count as such.
TEST_F(TopicIndexTest, WhatTheIndexHoldsAndTheNewestSessionOfATopic) {
  writeTopicSession(at("old.jsonl"), {.topic = "t1", .updatedSec = 100});
  // The padded id must land under "t1", and the time equals that of a.jsonl, so only the file name
  // can decide between the two.
  writeTopicSession(at("b.jsonl"),
                    {.topic = " t1 ", .scope = "project", .root = "/r", .updatedSec = 200});
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .scope = "Project", .updatedSec = 200});
  writeTopicSession(at("zero.jsonl"), {.topic = "t2"});
  clearUpdatedAt(at("zero.jsonl"));
  writeTopicSession(at("untitled.jsonl"), {.topic = "  "});
  writeTopicSession(at("x.events.jsonl"), {.topic = "t4"});
  std::filesystem::create_directories(at("folder.jsonl"));

  // Blanks and a trailing slash are cleaned away, so the paths in the index still equal those
  // built by at().
  auto index = topicSessionIndexForDir(" " + dir() + "/ ");
  ASSERT_TRUE(index) << index.error().Message();
  std::vector<std::string> topics;
  // The map yields its keys in order. The blank id of untitled.jsonl and the "t4" of the side log
  // must not appear.
  for (const auto& [id, list] : (*index)->byTopic) topics.push_back(id);
  EXPECT_EQ(topics, (std::vector<std::string>{"t1", "t2"}));
  const auto& t1 = (*index)->byTopic.at("t1");
  // Sorted by file name, not by time: old.jsonl comes last for its name, not because 100 is the
  // earliest update.
  EXPECT_EQ(pathsOf(t1), (std::vector<std::string>{at("a.jsonl"), at("b.jsonl"), at("old.jsonl")}));
  EXPECT_EQ(t1[0].scope, "global");  // "Project" is not "project"
  EXPECT_EQ(t1[1].scope, "project");
  EXPECT_EQ(t1[1].workspaceRoot, "/r");
  EXPECT_EQ(t1[1].updatedAt, base::Time(std::chrono::seconds(200)));
  EXPECT_EQ((*index)->byTopic.at("t2")[0].updatedAt, base::Time{});
  // Transcripts and ".jsonl.meta" files are the signature; side logs and folders are not.
  std::vector<std::string> names;
  for (const auto& s : (*index)->signature) names.push_back(s.Name);
  // x.events.jsonl.meta is listed although x.events.jsonl is not: the metadata file counts by its
  // ending, while its log is no transcript. That is also why "t4" has no topic entry.
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "a.jsonl.meta", "b.jsonl", "b.jsonl.meta",
                                             "old.jsonl", "old.jsonl.meta", "untitled.jsonl",
                                             "untitled.jsonl.meta", "x.events.jsonl.meta",
                                             "zero.jsonl", "zero.jsonl.meta"}));

  // Equal times go to the smaller file name; a zero update time is never chosen.
  EXPECT_EQ(findTopicSession(dir(), "t1"), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), " t1 "), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t2"), "");
  EXPECT_EQ(findTopicSession(dir(), "t4"), "");
  EXPECT_EQ(findTopicSession(dir(), ""), "");
  EXPECT_EQ(findTopicSession("", "t1"), "");
  EXPECT_EQ(pathsOf(topicSessionMatches(dir(), " t1")), pathsOf(t1));
  EXPECT_TRUE(topicSessionMatches(dir(), "nope").empty());
}

TEST_F(TopicIndexTest, MissingBlankAndUnreadableFolders) {
  auto missing = topicSessionIndexForDir(home_ + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->byTopic.empty());
  auto blank = topicSessionIndexForDir("  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE((*blank)->byTopic.empty());
  Write(home_ + "/plain", "x");
  // A plain file where a folder is expected is an error, unlike a missing folder, which gives an
  // empty index. topicSessionMatches turns that error into an empty list.
  EXPECT_FALSE(topicSessionIndexForDir(home_ + "/plain"));
  EXPECT_TRUE(topicSessionMatches(home_ + "/plain", "t1").empty());
}

TEST_F(TopicIndexTest, TheStoredIndexServesWhileTheSignatureHolds) {
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .updatedSec = 100});
  writeTopicSession(at("b.jsonl"), {.topic = "t2", .updatedSec = 100});
  auto first = topicSessionIndexForDir(dir());
  ASSERT_TRUE(first);
  // Captures first by reference, so each reassignment of first below sets a new object to compare
  // with.
  auto same = [&] {
    auto again = topicSessionIndexForDir(dir());
    EXPECT_TRUE(again);
    // While first holds the old index alive, its address cannot be reused, so equal pointers
    // really mean the same object and not a rebuilt one at the same place.
    return again && again->get() == first->get();
  };
  EXPECT_TRUE(same());
  // Neither a side log nor a folder is part of the signature.
  Write(at("a.events.jsonl"), "{}\n");
  std::filesystem::create_directories(at("sub.jsonl"));
  EXPECT_TRUE(same());

  // The metadata file rewritten in place with the same size and a new time: read again.
  const std::string meta = at("a.jsonl.meta");
  std::string bytes = Read(meta);
  const size_t pos = bytes.find("\"t1\"");
  ASSERT_NE(pos, std::string::npos);
  // Both ids take 4 bytes with their quotes, so the file keeps its size and the size cannot reveal
  // the edit.
  bytes.replace(pos, 4, "\"t9\"");
  rewriteAt(meta, bytes, 1'600'000'000);
  EXPECT_FALSE(same());
  EXPECT_EQ(findTopicSession(dir(), "t9"), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t1"), "");
  EXPECT_EQ(findTopicSession(dir(), "t2"), at("b.jsonl"));  // the unchanged one is kept

  // Only the size, only the time: a new index each time.
  first = topicSessionIndexForDir(dir());
  // The added blank makes the file one byte longer while the modification time stays at
  // 1'600'000'000; the JSON still parses to the same topic.
  rewriteAt(meta, bytes + " ", 1'600'000'000);
  EXPECT_FALSE(same());
  first = topicSessionIndexForDir(dir());
  // The same bytes as before, dated one second later.
  rewriteAt(meta, bytes + " ", 1'600'000'001);
  EXPECT_FALSE(same());
  EXPECT_EQ(findTopicSession(dir(), "t9"), at("a.jsonl"));

  // A dropped index is built again; a removed transcript leaves it.
  first = topicSessionIndexForDir(dir());
  // No file changes here, so a new object can only come from the drop. Any session path in the
  // folder will do, not just one of a changed session.
  invalidateTopicSessionIndexForPath(at("b.jsonl"));
  EXPECT_FALSE(same());
  first = topicSessionIndexForDir(dir());
  // The trailing slash is cleaned away, so this reaches the index stored for dir().
  invalidateTopicSessionIndex(dir() + "/");
  EXPECT_FALSE(same());
  first = topicSessionIndexForDir(dir());
  invalidateTopicSessionIndexForPath("");
  invalidateTopicSessionIndex(" ");
  EXPECT_TRUE(same());
  // Only the transcript goes; b.jsonl.meta stays and still names "t2". The empty answer shows that
  // a session is listed through its transcript, not through its metadata file.
  std::filesystem::remove(at("b.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t2"), "");
}

TEST_F(TopicIndexTest, AMetadataFileReplacedByRenameWithTheSameSizeAndTimeIsReadAgain) {
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .updatedSec = 100});
  const std::string meta = at("a.jsonl.meta");
  // Gives the metadata a known time that the replacement can repeat exactly.
  rewriteAt(meta, Read(meta), 1'600'000'000);
  // This lookup also stores the index, which must then be found stale after the rename.
  ASSERT_EQ(findTopicSession(dir(), "t1"), at("a.jsonl"));

  std::string bytes = Read(meta);
  const size_t pos = bytes.find("\"t1\"");
  ASSERT_NE(pos, std::string::npos);
  bytes.replace(pos, 4, "\"t9\"");
  const std::string tmp = at("a.jsonl.meta.new");
  // Both files exist at the same moment, so their inodes differ although size and modification
  // time agree. The ".new" ending keeps the temporary file out of the signature.
  rewriteAt(tmp, bytes, 1'600'000'000);
  std::filesystem::rename(tmp, meta);
  EXPECT_EQ(findTopicSession(dir(), "t9"), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t1"), "");
}

TEST_F(TopicIndexTest, PendingCleanUpIsLeftOutOfLookupsButNotOutOfTheTopicTests) {
  // The session to be marked is the newer one, 300 against 100, so picking kept.jsonl below cannot
  // be a matter of time.
  writeTopicSession(at("held.jsonl"), {.topic = "t1", .roles = {"user"}, .updatedSec = 300});
  writeTopicSession(at("kept.jsonl"), {.topic = "t1", .roles = {"user"}, .updatedSec = 100});
  writeTopicSession(at("mine.jsonl"), {.topic = "t2", .roles = {"system"}});
  writeTopicSession(at("empty.jsonl"), {.topic = "t3"});
  ASSERT_FALSE(session::MarkCleanupPending(at("held.jsonl"), "delete"));

  EXPECT_EQ(pathsOf(topicSessionMatches(dir(), "t1")), std::vector<std::string>{at("kept.jsonl")});
  EXPECT_EQ(findTopicSession(dir(), "t1"), at("kept.jsonl"));

  auto mine = session::TryAcquireSessionLease(at("mine.jsonl"));
  ASSERT_TRUE(mine);
  // The child leases the session whose clean-up is pending, so a topic test that skipped pending
  // sessions would miss this lease.
  session::testutil::SessionLockHolder holder("topic_index_hold_lease", at("held.jsonl"));
  ASSERT_TRUE(holder.locked());
  auto index = topicSessionIndexForDir(dir());
  ASSERT_TRUE(index);
  EXPECT_TRUE(topicSessionIndexHasForeignLeaseTopic(**index, " t1 "));  // the pending one
  EXPECT_FALSE(topicSessionIndexHasForeignLeaseTopic(**index, "t2"));   // this process's
  EXPECT_FALSE(topicSessionIndexHasForeignLeaseTopic(**index, "nope"));
  EXPECT_TRUE(topicSessionIndexHasContentTopic(**index, "t1"));
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**index, "t2"));  // only a system message
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**index, "t3"));  // 0 bytes
  session::ReleaseSessionLease(*mine);
}

TEST_F(TopicIndexTest, ConcurrentBuildsOfOneFolderAgree) {
  for (int i = 0; i < 8; ++i) {
    writeTopicSession(at("s" + std::to_string(i) + ".jsonl"),
                      {.topic = "t" + std::to_string(i % 2), .updatedSec = 100 + i});
  }
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes only its own element and the vector never reallocates
  // under them.
  std::vector<std::string> found(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Threads 0 and 4 drop the index while others may be building or reading it.
      if (i % 4 == 0) invalidateTopicSessionIndex(dir());
      found[i] = findTopicSession(dir(), i % 2 == 0 ? "t0" : "t1");
    });
  }
  for (auto& t : threads) t.join();
  // Session i is updated at 100 + i, so the newest of the even ones is s6 (106) and of the odd
  // ones s7 (107).
  for (int i = 0; i < 8; ++i) EXPECT_EQ(found[i], at(i % 2 == 0 ? "s6.jsonl" : "s7.jsonl"));
}

TEST(TopicSessionMatch, MatchesTarget) {
  struct tc {
    std::string scope, root, matchScope, matchRoot;
    bool want;
  };
  // Roots are compared after cleaning, so "/r/x/.." equals "/r", but letter case counts, so "/R"
  // does not. The target "Project" is not exactly "project" and therefore takes global sessions,
  // whatever its root.
  for (const tc& c : std::vector<tc>{
           {"global", "", "global", "", true},
           {"global", "", "", "", true},
           {"global", "", "project", "/r", false},
           {"Project", "/r", "global", "", true},
           {"project", "/r", "project", "/r/", true},
           {"project", "/r", "project", "/r/x/..", true},
           {"project", "/r", "project", "/R", false},
           {"project", "/r", "global", "/r", false},
           {"project", "/r", "project", "", false},
       }) {
    topicSessionMatch m{.path = "/s/a.jsonl", .scope = c.matchScope, .workspaceRoot = c.matchRoot};
    EXPECT_EQ(topicSessionMatchMatchesTarget(m, c.scope, c.root), c.want)
        << c.scope << " " << c.root << " / " << c.matchScope << " " << c.matchRoot;
  }
}

// The App's lookup across its known session folders.
class TopicTargetTest : public TopicIndexFixture {
 protected:
  void SetUp() override {
    TopicIndexFixture::SetUp();
    user_ = paths::SessionDir();
    global_ = desktopSessionDir(globalWorkspaceRoot());
    // Were the two folders the same, the tie below would write one file twice and prove nothing.
    ASSERT_NE(paths::CleanPath(user_), paths::CleanPath(global_));
  }
  std::string user_, global_;
};

TEST_F(TopicTargetTest, NewestAcrossFoldersWithContentAndScope) {
  // Equally recent in two folders: the smaller path wins whichever folder is listed first.
  const std::string inUser = user_ + "/zz.jsonl";
  const std::string inGlobal = global_ + "/zz.jsonl";
  writeTopicSession(inUser, {.topic = "t1", .roles = {"user"}, .updatedSec = 500});
  writeTopicSession(inGlobal, {.topic = "t1", .roles = {"user"}, .updatedSec = 500});
  // Computed rather than fixed, because which folder sorts first depends on where the test's home
  // lies.
  const std::string smaller = std::min(inUser, inGlobal);
  const auto [path, dir] = app_->findTopicSessionForTarget("global", "", " t1 ");
  EXPECT_EQ(path, smaller);
  EXPECT_EQ(dir, paths::Dir(smaller));

  // The newest has no conversation: passed over only when content is required.
  const std::string blank = user_ + "/blank.jsonl";
  writeTopicSession(blank, {.topic = "t1", .updatedSec = 900});
  EXPECT_EQ(app_->findTopicSessionForTarget("global", "", "t1").first, blank);
  // With content required, blank.jsonl (900) gives way to the tied pair at 500.
  EXPECT_EQ(app_->findTopicSessionForTargetByContent("global", "", "t1", true).first, smaller);

  // A project session is not one of the global target, and a pending clean-up is never chosen.
  writeTopicSession(user_ + "/proj.jsonl",
                    {.topic = "t1", .scope = "project", .root = work_, .updatedSec = 990});
  // proj.jsonl is newer, 990 against 900, so only its scope keeps it from being chosen.
  EXPECT_EQ(app_->findTopicSessionForTarget("global", "", "t1").first, blank);
  EXPECT_EQ(app_->findTopicSessionForTarget("project", work_ + "/", "t1").first,
            user_ + "/proj.jsonl");
  ASSERT_FALSE(session::MarkCleanupPending(blank, "delete"));
  EXPECT_EQ(app_->findTopicSessionForTarget("global", "", "t1").first, smaller);

  // A zero update time is still a candidate here when nothing else fits.
  writeTopicSession(global_ + "/only.jsonl", {.topic = "t5"});
  clearUpdatedAt(global_ + "/only.jsonl");
  // findTopicSession would answer "" for such a session, as the index tests show for "t2".
  EXPECT_EQ(app_->findTopicSessionForTarget("global", "", "t5").first, global_ + "/only.jsonl");

  EXPECT_EQ(app_->findTopicSessionForTarget("global", "", "  "),
            (std::pair<std::string, std::string>{}));
  // The topic exists, but none of its sessions belongs to this root, so both path and folder are
  // empty.
  EXPECT_EQ(app_->findTopicSessionForTarget("project", "/elsewhere", "t1"),
            (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace kestovan::desktop
