/*
 * Tests that recovery branches get bounded names, hold the right content and metadata, and leave
 * the files of others alone. Most saving tests start from a fixture whose parent transcript holds
 * an unrelated conversation, call one of the save functions on a fresh in-memory session, then
 * check the outcome by reading the files back and not only from the returned info. Expected paths
 * come from recoverySessionPath and shutdownRecoverySessionPath, which the name tests first pin
 * down against literal strings. The last test runs the shutdown save in a second process too,
 * because the name it checks depends on the process's writer identifier.
 */
#include "session/branch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/digest.h"
#include "fileutil/atomic.h"
#include "session/eventlog.h"
#include "session/load.h"
#include "session/pathkey.h"
#include "session/save.h"
#include "session/session_testing.h"
#include "session/writer.h"
#include "store/naming.h"
#include "testsupport/child.h"
#include "testsupport/log_file.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using testutil::Msg;

// Both the tests and the child process use this conversation, so they compute the same digest and
// would meet on one branch name. Its one user turn and two messages are the source of the expected
// Turns of 1 and ForkMessageIndex of 2.
std::vector<Message> branchConversation() {
  return {Msg("user", "fix the build"), Msg("assistant", "on it")};
}

// The session is filled in memory and never loaded from or saved to a file here, so a test starts
// with no tie to the parent's transcript.
std::shared_ptr<Session> branchSessionOf(std::vector<Message> msgs) {
  auto s = std::make_shared<Session>();
  s->Replace(std::move(msgs));
  return s;
}

// Writes msgs as the transcript at path (a plain save).
void branchWriteTranscript(const std::string& path, std::vector<Message> msgs) {
  // A separate session does the writing, so the one under test is not bound to this path by the
  // save.
  auto s = branchSessionOf(std::move(msgs));
  ASSERT_FALSE(Save(*s, path));
}

// A failed load is recorded as a test failure and yields an empty list. EXPECT is used because the
// fatal ASSERT form needs a function returning void.
std::vector<Message> branchLoad(const std::string& path) {
  auto s = LoadSession(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  if (!s) return {};
  return (*s)->Snapshot();
}

// Identifies the file itself and not its content, so a transcript replaced by a new file with the
// same bytes can be told from one left in place.
ino_t branchInode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A parent on disk that does not hold the conversation (another runtime wrote it).
struct BranchFixture {
  // Declared before parent, whose initializer uses it: members are initialized in the order of
  // declaration.
  testsupport::TempDir dir{"kestovan-branch-"};
  std::string parent = dir / "20260101-parent.jsonl";
  // The parent shares no message with branchConversation, so the check for content already on disk
  // cannot end the recovery early.
  BranchFixture() { branchWriteTranscript(parent, {Msg("user", "something else")}); }
};

// ---------------------------------------------------------------------------------------------
// Names.

TEST(RecoveryBranchNameTest, TruncateUTF8Bytes) {
  // In "a\xff" followed by "bcd", the "a" counts 1 and the bad byte 3, so the prefix with both
  // needs a limit of 4 and a limit of 3 keeps just "a". The last case shows that the raw length is
  // looked at first: two bytes fit a limit of 2, although counting the bad byte as 3 would give 4.
  const struct {
    std::string text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},           // never half a character
      {"a\xc3\xa9z", 3, "a\xc3\xa9"},  // whole characters up to the limit
      {"a\xff"
       "bcd",
       3, "a"},  // an invalid byte counts as the three bytes of U+FFFD
      {"a\xff"
       "bcd",
       4, "a\xff"},
      {"a\xff", 2, "a\xff"},  // not longer than the limit: whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " " + std::to_string(c.limit));
    EXPECT_EQ(truncateUTF8Bytes(c.text, c.limit), c.want);
  }
}

TEST(RecoveryBranchNameTest, ParentStem) {
  // Six digest bytes give the 12 hex digits that follow the cut stem.
  auto hash = [](std::string_view id) { return base::Sha256Hex(id, 6); };
  // With "-b" added the id has 81 bytes. The cut to 80 leaves a trailing "-", which is trimmed, so
  // the stem goes back to the 79 letters before the hash is joined on.
  const std::string a79 = testsupport::Repeat("a", 79);
  // Two bytes a character, so the 80-byte cut falls exactly after the 40th. The case with a
  // leading "a" shifts this by one: the cut would split the 40th character, and 39 are kept.
  const std::string e41 = testsupport::Repeat("\xc3\xa9", 41);  // 82 bytes
  // Well under 80 bytes, yet it is still shortened and hashed, because the marker "-recovery-" is
  // enough. Without that, names would grow with each branch of a branch.
  const std::string recovered = "x-recovery-0123456789abcdef";
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"", "session"},
      {" \t", "session"},
      {" plain ", "plain"},
      {testsupport::Repeat("b", 80), testsupport::Repeat("b", 80)},
      {"_odd-edges.", "_odd-edges."},  // short names are kept as they are
      {a79 + "-b", a79 + "-" + hash(a79 + "-b")},
      {"a" + testsupport::Repeat("\xc3\xa9", 40),
       "a" + testsupport::Repeat("\xc3\xa9", 39) + "-" +
           hash("a" + testsupport::Repeat("\xc3\xa9", 40))},
      {e41, testsupport::Repeat("\xc3\xa9", 40) + "-" + hash(e41)},
      {recovered, "x-" + hash(recovered)},
      {"x-" + hash(recovered) + "-recovery-fedcba9876543210",
       "x-" + hash(recovered) + "-" + hash("x-" + hash(recovered) + "-recovery-fedcba9876543210")},
      {"__-recovery-00", "session-" + hash("__-recovery-00")},
      {testsupport::Repeat("c", 90) + "-recovery-1",
       testsupport::Repeat("c", 80) + "-" + hash(testsupport::Repeat("c", 90) + "-recovery-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(recoveryParentStem(c.id), c.want);
  }
}

TEST(RecoveryBranchNameTest, BranchPaths) {
  Digest d{};
  // The bytes become 00, 11, 22 and so on, so the expected name shows which were used: the first
  // eight, 00 to 77, in order.
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(recoverySessionPath("/s/a.jsonl", d), "/s/a-recovery-0011223344556677.jsonl");
  EXPECT_EQ(shutdownRecoverySessionPath("/s/a.jsonl", d),
            "/s/a-recovery-0011223344556677-" + base::Sha256Hex(sessionWriterID(), 6) + ".jsonl");
  // A branch of a branch is named after the first parent, plus a hash of the whole id.
  const std::string child = recoverySessionPath("/s/x-recovery-0123456789abcdef.jsonl", d);
  // The hash covers the whole parent id, marker and digits included, so branches of two different
  // branches of "x" do not share a stem.
  const std::string hash = base::Sha256Hex("x-recovery-0123456789abcdef", 6);
  EXPECT_EQ(child, "/s/x-" + hash + "-recovery-0011223344556677.jsonl");
}

// ---------------------------------------------------------------------------------------------
// Saving.

TEST(RecoveryBranchTest, WritesTheBranchAndRebindsTheSession) {
  BranchFixture f;
  auto s = branchSessionOf(branchConversation());
  const Digest digest = digestSessionMessages(branchConversation());
  BranchMeta start;
  start.Model = "m-large";
  start.Scope = "project";
  // The padded path and reason check that both are trimmed: the branch path and the stored
  // RecoveryReason below have no blanks around them.
  auto info = SaveRecoveryBranch(
      *s,
      {.OriginalPath = " " + f.parent + " ", .Reason = "  rewrite conflict ", .BranchMeta = start});
  ASSERT_TRUE(info) << info.error().Message();

  EXPECT_EQ(info->Path, recoverySessionPath(f.parent, digest));
  EXPECT_EQ(info->Digest, digestString(digest));
  EXPECT_FALSE(info->Existing);
  EXPECT_EQ(info->Preview, "fix the build");
  EXPECT_EQ(info->Turns, 1);
  EXPECT_EQ(branchLoad(info->Path), branchConversation());
  // The parent must come through with its own single message, since recovery writes beside it and
  // not over it.
  EXPECT_EQ(branchLoad(f.parent), std::vector<Message>{Msg("user", "something else")});

  auto stored = LoadBranchMeta(info->Path);
  ASSERT_TRUE(stored && *stored);
  const BranchMeta& m = **stored;
  // The returned record has to equal what a fresh load gives, so a caller can use info->Meta
  // without reading the file again.
  EXPECT_EQ(m, info->Meta);
  EXPECT_EQ(m.ID, BranchID(info->Path));
  EXPECT_EQ(m.Name, kDefaultRecoveryBranchName);
  EXPECT_EQ(m.ParentID, "20260101-parent");
  EXPECT_EQ(m.ForkTurn, -1);
  EXPECT_EQ(m.ForkMessageIndex, 2);
  EXPECT_EQ(m.Preview, "fix the build");
  EXPECT_EQ(m.Turns, 1);
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_TRUE(m.Recovered);
  EXPECT_EQ(m.RecoveryReason, "rewrite conflict");
  EXPECT_EQ(m.RecoveryDigest, info->Digest);
  EXPECT_EQ(m.RecoveryDepth, 1);
  EXPECT_EQ(m.Revision, 1);
  EXPECT_EQ(m.ContentDigest, info->Digest);
  EXPECT_EQ(m.WriterID, sessionWriterID());
  // Model and Scope came in through opts.BranchMeta; they must survive while the recovery fields
  // are filled in around them.
  EXPECT_EQ(m.Model, "m-large");
  EXPECT_EQ(m.Scope, "project");
  EXPECT_TRUE(m.UpdatedAt.has_value());

  // The event log holds the content as one replace record of reason "recovery".
  auto replay = replaySessionEventLog(store::SessionEventLog(info->Path));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->Applied, 1);
  EXPECT_EQ(replay->Messages, branchConversation());
  auto log = fileutil::ReadFile(store::SessionEventLog(info->Path));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("\"reason\":\"recovery\""), std::string::npos);

  // From now on the session saves onto the branch: the next snapshot appends there.
  s->Add(Msg("user", "and the tests"));
  // The save succeeds without a conflict only if recovery moved the session's baseline to the
  // branch. The branch then has three messages and the parent still one.
  ASSERT_FALSE(SaveSnapshot(*s, info->Path));
  EXPECT_EQ(branchLoad(info->Path).size(), 3u);
  EXPECT_EQ(branchLoad(f.parent).size(), 1u);
}

TEST(RecoveryBranchTest, IndexFailureKeepsTheBranch) {
  BranchFixture f;
  testsupport::LogFile log;
  const std::string branch =
      recoverySessionPath(f.parent, digestSessionMessages(branchConversation()));
  // A directory at the index path makes writing a file there fail, while the transcript and event
  // log can still be written. The recovery must count as done, with just a log line to tell of the
  // failure.
  fs::create_directories(store::SessionEventIndex(branch));  // the index cannot be written
  auto info =
      SaveRecoveryBranch(*branchSessionOf(branchConversation()), {.OriginalPath = f.parent});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Path, branch);
  EXPECT_EQ(branchLoad(branch), branchConversation());
  EXPECT_NE(log.Text().find("session: keeping recovery branch after event index write failure"),
            std::string::npos)
      << log.Text();
}

TEST(RecoveryBranchTest, SameContentTwiceReusesTheBranch) {
  BranchFixture f;
  auto first =
      SaveRecoveryBranch(*branchSessionOf(branchConversation()), {.OriginalPath = f.parent});
  ASSERT_TRUE(first) << first.error().Message();
  // Taken before the second save, to compare with afterwards.
  const ino_t inode = branchInode(first->Path);

  auto s = branchSessionOf(branchConversation());
  auto second = SaveRecoveryBranch(*s, {.OriginalPath = f.parent, .Name = " Mine "});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_TRUE(second->Existing);
  EXPECT_EQ(branchInode(second->Path), inode);  // the transcript was not written again
  EXPECT_EQ(second->Meta.Name, "Mine");
  // Finding the content already saved must still rebind the session, or its next save would not go
  // to the branch.
  EXPECT_EQ(s->persistedBaseline().path, canonicalSessionSavePath(first->Path));
}

TEST(RecoveryBranchTest, NothingToRecover) {
  // Used both as the session and as the start of the parents below. A parent that continues the
  // conversation already holds it, and system messages are left out of the comparison, whether
  // added or different.
  const std::vector<Message> conv = branchConversation();
  const struct {
    std::string name;
    std::vector<Message> session;
    std::vector<Message> parent;  // empty: no parent file
  } cases[] = {
      {"no user turn", {Msg("system", "rules"), Msg("assistant", "hello")}, {}},
      {"parent equal", conv, conv},
      {"parent longer", conv, {conv[0], conv[1], Msg("user", "more")}},
      {"parent adds a system message", conv, {Msg("system", "rules"), conv[0], conv[1]}},
      {"system messages differ",
       {Msg("system", "new rules"), conv[0], conv[1]},
       {Msg("system", "old rules"), conv[0], conv[1], Msg("user", "more")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("kestovan-branch-");
    const std::string parent = dir / "p.jsonl";
    if (!c.parent.empty()) branchWriteTranscript(parent, c.parent);
    // Counted after the parent is written, so an equal count later shows that the refused recovery
    // left no new file behind.
    const size_t files = std::distance(fs::directory_iterator(dir.path()), {});
    auto info = SaveRecoveryBranch(*branchSessionOf(c.session), {.OriginalPath = parent});
    ASSERT_FALSE(info);
    EXPECT_TRUE(base::Is(info.error(), ErrSessionRecoveryNotNeeded)) << info.error().Message();
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), files);
  }

  // A path of blanks is empty once trimmed and gives an error of its own, not the "not needed"
  // one.
  auto blank = SaveRecoveryBranch(*branchSessionOf(conv), {.OriginalPath = " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "empty original session path");
}

TEST(RecoveryBranchTest, ParentFolderGone) {
  const std::vector<Message> conv = branchConversation();
  // It holds nothing: the branch is made where the parent was.
  testsupport::TempDir dir("kestovan-branch-");
  // The folder "gone" is never created by the test, so the save must create it before the branch
  // can be loaded from there.
  auto gone = SaveRecoveryBranch(*branchSessionOf(conv), {.OriginalPath = dir / "gone/p.jsonl"});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(branchLoad(gone->Path), conv);
}

TEST(RecoveryBranchTest, ChainDepth) {
  // An ordinary parent gives depth 1. A recovered parent with a recorded depth of 0 counts as 1,
  // so its branch gets 2; a depth of 2 gives 3. From 3 on, the normal save refuses, while the
  // shutdown save stays at 3, even for a recorded 7.
  const struct {
    bool recovered;
    int64_t depth;
    bool shutdown;
    int64_t want;  // 0: the chain-depth error
  } cases[] = {
      {false, 0, false, 1}, {true, 0, false, 2}, {true, 2, false, 3},
      {true, 3, false, 0},  {true, 3, true, 3},  {true, 7, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.recovered << " " << c.depth << " " << c.shutdown);
    BranchFixture f;
    BranchMeta meta;
    meta.Recovered = c.recovered;
    meta.RecoveryDepth = c.depth;
    // The depth is read from the parent's ".meta", so this record alone makes the parent look like
    // a branch.
    ASSERT_FALSE(SaveBranchMeta(f.parent, meta));
    auto s = branchSessionOf(branchConversation());
    auto info = c.shutdown ? SaveShutdownRecoveryBranch(*s, {.OriginalPath = f.parent})
                           : SaveRecoveryBranch(*s, {.OriginalPath = f.parent});
    if (c.want == 0) {
      ASSERT_FALSE(info);
      EXPECT_TRUE(base::Is(info.error(), ErrSessionRecoveryChainDepth));
      EXPECT_EQ(info.error().Message(), "session recovery chain depth exceeded: " + f.parent +
                                            " is already 3 recovery forks deep");
      continue;
    }
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Meta.RecoveryDepth, c.want);
  }
}

// A branch name whose file went on under another runtime is never written over.
TEST(RecoveryBranchTest, TakenNamesAreSkipped) {
  BranchFixture f;
  const Digest digest = digestSessionMessages(branchConversation());
  const std::string normal = recoverySessionPath(f.parent, digest);
  const std::string own = shutdownRecoverySessionPath(f.parent, digest);
  // Both names are taken by a longer conversation. Although it begins with the content being
  // saved, its digest differs, so neither file counts as an existing branch.
  std::vector<Message> continued = branchConversation();
  continued.push_back(Msg("user", "continued elsewhere"));
  branchWriteTranscript(normal, continued);
  branchWriteTranscript(own, continued);

  auto info =
      SaveRecoveryBranch(*branchSessionOf(branchConversation()), {.OriginalPath = f.parent});
  ASSERT_TRUE(info) << info.error().Message();
  // Removing 6 characters strips ".jsonl", so that "-2" goes before the extension.
  EXPECT_EQ(info->Path, own.substr(0, own.size() - 6) + "-2.jsonl");
  EXPECT_FALSE(info->Existing);
  EXPECT_EQ(branchLoad(info->Path), branchConversation());
  EXPECT_EQ(branchLoad(normal), continued);
  EXPECT_EQ(branchLoad(own), continued);

  // The same content again finds its own branch further down the sequence.
  auto again =
      SaveRecoveryBranch(*branchSessionOf(branchConversation()), {.OriginalPath = f.parent});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Path, info->Path);
  EXPECT_TRUE(again->Existing);
}

TEST(RecoveryBranchTest, HeldLocksFail) {
  BranchFixture f;
  // A zero timeout makes a held lock fail at once instead of slowing the test by the normal wait.
  const SessionFileLockTiming once{.timeout = base::Duration::zero()};
  auto s = branchSessionOf(branchConversation());
  {
    testutil::SessionLockHolder holder("hold_session_save_lock", f.parent);
    ASSERT_TRUE(holder.locked());
    auto info = saveRecoveryBranch(*s, false, {.OriginalPath = f.parent}, once);
    ASSERT_FALSE(info);
    EXPECT_TRUE(base::Is(info.error(), ErrSessionFileLockHeld));
    // The prefix tells which of the two locks failed, since both can give the same underlying
    // error.
    EXPECT_TRUE(info.error().Message().starts_with("lock original session file: "));
  }
  const std::string branch =
      recoverySessionPath(f.parent, digestSessionMessages(s->Snapshot().get()));
  // The earlier holder went out of scope with its block, so the parent can be locked again and the
  // save gets as far as the branch's lock.
  testutil::SessionLockHolder holder("hold_session_save_lock", branch);
  ASSERT_TRUE(holder.locked());
  auto info = saveRecoveryBranch(*s, false, {.OriginalPath = f.parent}, once);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Message().starts_with("lock recovery session file: "));
  // The lock comes before any write of the transcript, so a failure to get it leaves no partial
  // branch.
  EXPECT_FALSE(fs::exists(branch));
  // At shutdown the parent is not read, so its lock does not matter; the branch's does not
  // either: the shutdown name is another file.
  auto shutdown = saveRecoveryBranch(*s, true, {.OriginalPath = f.parent}, once);
  ASSERT_TRUE(shutdown) << shutdown.error().Message();
  EXPECT_EQ(shutdown->Path,
            shutdownRecoverySessionPath(f.parent, digestSessionMessages(s->Snapshot().get())));
}

// Second process: saves the branch conversation as a shutdown branch of args[0] and writes the
// branch path on its output.
KESTOVAN_TEST_CHILD(shutdown_recovery_branch) {
  // Exit code 2 means wrong arguments and 1 a failed save or short write, so the waiting test
  // fails on either. The newline ending the path lets the reader see that the line arrived whole.
  if (args.size() != 1) return 2;
  auto s = branchSessionOf(branchConversation());
  auto info = SaveShutdownRecoveryBranch(*s, {.OriginalPath = args[0]});
  if (!info) return 1;
  const std::string line = info->Path + "\n";
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

TEST(RecoveryBranchTest, ShutdownBranchesOfTwoProcessesDiffer) {
  BranchFixture f;
  int out[2];
  // Close-on-exec keeps the raw pipe ends out of the child, which gets the write end only as its
  // standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid =
      testsupport::SpawnChild("shutdown_recovery_branch", {f.parent}, {.out = out[1]});
  ::close(out[1]);
  std::string theirs;
  char buf[512];
  // Reading ends when read returns 0, which happens only after every copy of the write end is
  // closed; that is why this process closes its own first. Draining the pipe before waiting also
  // keeps the child from blocking on a full one.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) theirs.append(buf, n);
  ::close(out[0]);
  ASSERT_EQ(testsupport::WaitChild(pid), 0);
  ASSERT_TRUE(theirs.ends_with("\n"));
  theirs.pop_back();

  auto ours = SaveShutdownRecoveryBranch(*branchSessionOf(branchConversation()),
                                         {.OriginalPath = f.parent});
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_NE(ours->Path, theirs);
  // The child has exited, so its branch with the same content and parent is already on disk. Not
  // finding it as existing shows that the writer part of the name keeps the two apart.
  EXPECT_FALSE(ours->Existing);
  EXPECT_EQ(branchLoad(theirs), branchConversation());
  EXPECT_EQ(branchLoad(ours->Path), branchConversation());
}

}  // namespace
}  // namespace kestovan::session
