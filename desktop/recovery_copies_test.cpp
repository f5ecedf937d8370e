#include "desktop/recovery_copies.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "provider/types.h"
#include "session/list.h"
#include "session/meta.h"
#include "session/recovery_gc.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "session/storage.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

using provider::Message;
using session::testutil::Msg;

constexpr const char* kCopyName = "p1-recovery-0123456789abcdef.jsonl";

TEST(RecoveryCopyNameTest, AnIdEndingInTheRecoveryMarkAndSixteenHexDigits) {
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/s/a-recovery-0123456789abcdef.jsonl", true},
      {"/s/a-recovery-0123456789ABCDEF.jsonl", true},
      {"a-recovery-0123456789abcdef", true},
      {"/s/x-recovery-1-recovery-0123456789abcdef.jsonl", true},  // the last mark counts
      {"/s/a-recovery-0123456789abcdef-recovery-1.jsonl", false},
      {"/s/-recovery-0123456789abcdef.jsonl", false},                // the mark at the very start
      {"/s/a-recovery-0123456789abcde.jsonl", false},                // 15 characters
      {"/s/a-recovery-0123456789abcdef0.jsonl", false},              // 17 characters
      {"/s/a-recovery-0123456789abcdeg.jsonl", false},               // not a hexadecimal digit
      {"/s/a-recovery-0123456789abcdef-0123456789ab.jsonl", false},  // a shutdown copy's name
      {"/s/a-recovery.jsonl", false},
      {"/s/plain.jsonl", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAutomaticRecoverySessionPath(c.path), c.want) << c.path;
}

TEST(RecoveryCopyNameTest, TheRecordOrTheNameMakesACopy) {
  session::SessionInfo info{.Path = "/s/plain.jsonl"};
  session::SessionOrderInfo order{.Path = "/s/plain.jsonl"};
  EXPECT_FALSE(sessionInfoIsAutomaticRecovery(info));
  EXPECT_FALSE(sessionOrderInfoIsAutomaticRecovery(order));
  info.RecoveryDigest = order.RecoveryDigest = " \t";
  EXPECT_FALSE(sessionInfoIsAutomaticRecovery(info));
  EXPECT_FALSE(sessionOrderInfoIsAutomaticRecovery(order));
  info.RecoveryDigest = order.RecoveryDigest = "ab";
  EXPECT_TRUE(sessionInfoIsAutomaticRecovery(info));
  EXPECT_TRUE(sessionOrderInfoIsAutomaticRecovery(order));
  info.RecoveryDigest = order.RecoveryDigest = "";
  info.Recovered = order.Recovered = true;
  EXPECT_TRUE(sessionInfoIsAutomaticRecovery(info));
  EXPECT_TRUE(sessionOrderInfoIsAutomaticRecovery(order));
  info.Recovered = order.Recovered = false;
  info.Path = order.Path = std::string("/s/") + kCopyName;
  EXPECT_TRUE(sessionInfoIsAutomaticRecovery(info));
  EXPECT_TRUE(sessionOrderInfoIsAutomaticRecovery(order));
}

// A parent transcript and its recovery copy, written by the session package.
class RecoveryCopyCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = write("p1.jsonl", {Msg("user", "fix the build"), Msg("assistant", "on it"),
                                 Msg("user", "and test")});
    copy_ = write(kCopyName, copyMessages_);
    setCopyDigest(copyMessages_);
  }

  std::string write(const std::string& name, std::vector<Message> msgs) {
    const std::string path = tmp_ / name;
    session::Session s;
    s.Replace(std::move(msgs));
    EXPECT_FALSE(session::Save(s, path));
    return path;
  }
  void setCopyDigest(const std::vector<Message>& msgs) {
    auto stored = session::LoadBranchMeta(copy_);
    ASSERT_TRUE(stored && *stored);
    session::BranchMeta meta = **stored;
    meta.Recovered = true;
    meta.ParentID = "p1";
    meta.RecoveryDigest = session::digestString(session::digestSessionMessages(msgs));
    ASSERT_FALSE(session::SaveBranchMeta(copy_, meta));
  }
  session::SessionInfo info() const { return {.Path = copy_, .Recovered = true}; }
  session::SessionOrderInfo orderInfo() const { return {.Path = copy_, .Recovered = true}; }

  testsupport::TempDir tmp_;
  const std::vector<Message> copyMessages_ = {Msg("user", "fix the build"),
                                              Msg("assistant", "on it")};
  std::string parent_;
  std::string copy_;
};

TEST_F(RecoveryCopyCoverageTest, ACopyIsUnmodifiedWhileItsParentHoldsIt) {
  EXPECT_TRUE(sessionInfoIsUnmodifiedRecoveryCopy(tmp_.path(), info()));
  EXPECT_TRUE(sessionOrderInfoIsUnmodifiedRecoveryCopy("", orderInfo()));
  // Not a recovery copy by its listing entry: not asked further.
  const std::string plain = write("plain.jsonl", copyMessages_);
  EXPECT_FALSE(sessionInfoIsUnmodifiedRecoveryCopy(tmp_.path(), {.Path = plain}));
  // A copy the user went on with holds what its parent lacks.
  write(kCopyName, {copyMessages_[0], copyMessages_[1], Msg("user", "only in the copy")});
  EXPECT_FALSE(sessionInfoIsUnmodifiedRecoveryCopy(tmp_.path(), info()));
  EXPECT_FALSE(sessionOrderInfoIsUnmodifiedRecoveryCopy(tmp_.path(), orderInfo()));
}

TEST_F(RecoveryCopyCoverageTest, AVerdictIsTakenAgainWhenOneOfItsFilesChanges) {
  const std::string dir = tmp_.path();
  ASSERT_TRUE(recoveryCopyCoveredByParent(dir, copy_));

  // The parent rewritten to the same size and given back its modification time: its change
  // time still tells, so the verdict is taken again.
  struct stat before {};
  ASSERT_EQ(::stat(parent_.c_str(), &before), 0);
  write("p1.jsonl",
        {Msg("user", "fix the build"), Msg("assistant", "no it"), Msg("user", "and test")});
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, parent_.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(parent_.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_FALSE(session::RecoveryBranchCoveredByParent(copy_, dir));
  EXPECT_FALSE(recoveryCopyCoveredByParent(dir, copy_));

  // A new modification time of the parent gives a fresh verdict.
  const struct timespec later[2] = {before.st_atim,
                                    {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, parent_.c_str(), later, 0), 0);
  EXPECT_FALSE(recoveryCopyCoveredByParent(dir, copy_));

  // The parent holds the copy again.
  write("p1.jsonl", {copyMessages_[0], copyMessages_[1], Msg("user", "later")});
  EXPECT_TRUE(recoveryCopyCoveredByParent(dir, copy_));
  // A change of the copy's record alone (its digest no longer that of its messages).
  setCopyDigest({Msg("user", "something else")});
  EXPECT_FALSE(recoveryCopyCoveredByParent(dir, copy_));
  setCopyDigest(copyMessages_);
  EXPECT_TRUE(recoveryCopyCoveredByParent(dir, copy_));
  // A change of the copy itself.
  write(kCopyName, {copyMessages_[0], Msg("assistant", "other")});
  EXPECT_FALSE(recoveryCopyCoveredByParent(dir, copy_));
  write(kCopyName, copyMessages_);
  EXPECT_TRUE(recoveryCopyCoveredByParent(dir, copy_));
  // The parent's deletion begins, and is given up.
  ASSERT_FALSE(session::MarkCleanupPending(parent_, "delete"));
  EXPECT_FALSE(recoveryCopyCoveredByParent(dir, copy_));
  ASSERT_FALSE(session::ClearCleanupPending(parent_));
  EXPECT_TRUE(recoveryCopyCoveredByParent(dir, copy_));
  // Verdicts are kept per folder: another folder has no parent.
  testsupport::TempDir other;
  EXPECT_FALSE(recoveryCopyCoveredByParent(other.path(), copy_));
  EXPECT_TRUE(recoveryCopyCoveredByParent(dir, copy_));
}

TEST_F(RecoveryCopyCoverageTest, ManyThreadsShareTheVerdictsAndTheirNumberIsBounded) {
  const std::string plain = write("plain.jsonl", copyMessages_);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        const bool covered = recoveryCopyCoveredByParent(tmp_.path(), copy_);
        const bool plainCovered = recoveryCopyCoveredByParent(tmp_.path(), plain);
        // Paths no one has seen yet: every thread adds verdicts of its own.
        recoveryCopyCoveredByParent(tmp_.path(), tmp_ / ("gone-" + std::to_string(t * 1000 + i)));
        if (!covered || plainCovered) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 4800 paths and more were judged; the oldest verdicts made room.
  EXPECT_EQ(recoveryCoverageCacheSize(), kRecoveryCoverageCacheEntries);
  EXPECT_TRUE(recoveryCopyCoveredByParent(tmp_.path(), copy_));
}

}  // namespace
}  // namespace kestovan::desktop
