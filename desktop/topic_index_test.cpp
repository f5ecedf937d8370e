#include "desktop/topic_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_fixture_test.h"
#include "desktop/topic_sessions_test.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::desktop {
namespace {

KESTOVAN_TEST_CHILD(topic_index_hold_lease) {
  return session::testutil::HoldSessionLeaseChild(args);
}

using testing::topicSession;
using testing::writeTopicSession;

class TopicIndexTest : public testing::AppTest {
 protected:
  std::string dir() const { return home_ + "/sessions-a"; }
  std::string at(const std::string& name) const { return dir() + "/" + name; }
};

TEST_F(TopicIndexTest, NewestSessionOfATopicAndItsContent) {
  writeTopicSession(at("old.jsonl"), {.topic = "t1", .roles = {"user"}, .updatedSec = 100});
  writeTopicSession(at("b.jsonl"), {.topic = "t1", .roles = {"system"}, .updatedSec = 200});
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .roles = {"system"}, .updatedSec = 200});
  writeTopicSession(at("empty.jsonl"), {.topic = "t2"});
  writeTopicSession(at("sys.jsonl"), {.topic = "t3", .roles = {"system"}});
  // Not sessions: a side log, and a session whose removal is pending.
  writeTopicSession(at("x.events.jsonl"), {.topic = "t4", .roles = {"user"}});
  writeTopicSession(at("gone.jsonl"), {.topic = "t5", .roles = {"user"}});
  Write(at("gone.cleanup-pending.json"), "{}");

  // Equal times go to the smaller path.
  EXPECT_EQ(findTopicSession(dir(), "t1"), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), " t1 "), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t4"), "");
  EXPECT_EQ(findTopicSession(dir(), "t5"), "");
  EXPECT_EQ(findTopicSession(dir(), ""), "");
  EXPECT_EQ(findTopicSession(home_ + "/missing", "t1"), "");

  auto index = topicSessionIndexForDir(dir());
  ASSERT_TRUE(index);
  EXPECT_TRUE(topicSessionIndexHasContentTopic(**index, "t1"));   // the old one has a user turn
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**index, "t2"));  // 0 bytes
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**index, "t3"));  // only a system message
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**index, "nope"));
}

TEST_F(TopicIndexTest, TheCachedIndexFollowsTheFolder) {
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .updatedSec = 100});
  auto first = topicSessionIndexForDir(dir());
  ASSERT_TRUE(first);
  auto again = topicSessionIndexForDir(dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);  // nothing changed: the same index

  // A new file, a re-filed topic and content written later are all seen.
  writeTopicSession(at("b.jsonl"), {.topic = "t1", .updatedSec = 300});
  EXPECT_EQ(findTopicSession(dir(), "t1"), at("b.jsonl"));
  auto meta = session::LoadBranchMeta(at("b.jsonl"));
  ASSERT_TRUE(meta && *meta);
  (*meta)->TopicID = "t2";
  ASSERT_FALSE(session::SaveBranchMetaPreserveUpdated(at("b.jsonl"), **meta));
  EXPECT_EQ(findTopicSession(dir(), "t1"), at("a.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t2"), at("b.jsonl"));

  auto before = topicSessionIndexForDir(dir());
  ASSERT_TRUE(before);
  EXPECT_FALSE(topicSessionIndexHasContentTopic(**before, "t1"));
  writeTopicSession(at("a.jsonl"), {.topic = "t1", .roles = {"user"}, .updatedSec = 100});
  auto after = topicSessionIndexForDir(dir());
  ASSERT_TRUE(after);
  EXPECT_TRUE(topicSessionIndexHasContentTopic(**after, "t1"));

  std::filesystem::remove(at("b.jsonl"));
  EXPECT_EQ(findTopicSession(dir(), "t2"), "");
}

TEST_F(TopicIndexTest, AnUnlistableFolderFails) {
  Write(home_ + "/plain", "x");
  EXPECT_FALSE(topicSessionIndexForDir(home_ + "/plain"));
  auto missing = topicSessionIndexForDir(home_ + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->byTopic.empty());
}

TEST_F(TopicIndexTest, ALeaseOfAnotherProcessIsForeign) {
  writeTopicSession(at("held.jsonl"), {.topic = "t1"});
  writeTopicSession(at("mine.jsonl"), {.topic = "t2"});
  auto mine = session::TryAcquireSessionLease(at("mine.jsonl"));
  ASSERT_TRUE(mine);
  session::testutil::SessionLockHolder holder("topic_index_hold_lease", at("held.jsonl"));
  ASSERT_TRUE(holder.locked());

  auto index = topicSessionIndexForDir(dir());
  ASSERT_TRUE(index);
  EXPECT_TRUE(topicSessionIndexHasForeignLeaseTopic(**index, "t1"));
  EXPECT_FALSE(topicSessionIndexHasForeignLeaseTopic(**index, "t2"));
  session::ReleaseSessionLease(*mine);
}

}  // namespace
}  // namespace kestovan::desktop
