#include "session/reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "fileutil/atomic.h"
#include "session/branch.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session_testing.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using testutil::Msg;

std::string reconcileReadFile(const std::string& path) {
  auto text = fileutil::ReadFile(path);
  EXPECT_TRUE(text) << path;
  return text.value_or("");
}

void reconcileTouch(const std::string& path, std::string_view text = "") {
  std::ofstream(path, std::ios::binary) << text;
}

// A session with one user turn, saved the way a live runtime saves it (event log, index, ".meta").
void reconcileSaveSession(const std::string& path, std::string_view text = "hello") {
  Session s;
  s.Replace(std::vector<Message>{Msg("user", std::string(text)), Msg("assistant", "hi")});
  ASSERT_FALSE(SaveSnapshot(s, path));
}

std::vector<std::string> reconcileNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The cleanup-pending marker.

TEST(CleanupMarkerTest, MarkListClear) {
  testsupport::TempDir tmp("kestovan-reconcile-");
  const std::string dir = tmp / "sessions";
  const std::string session = dir + "/s.jsonl";

  EXPECT_FALSE(MarkCleanupPending(" ", "delete"));
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ASSERT_FALSE(MarkCleanupPending(session, "  delete session "));
  EXPECT_EQ(CleanupPendingPath(session), dir + "/s.cleanup-pending.json");
  EXPECT_TRUE(IsCleanupPending(session));

  // Two-space JSON without a final line feed, private, and no temporary file left beside it.
  const std::string text = reconcileReadFile(CleanupPendingPath(session));
  const std::string head = "{\n  \"operation\": \"delete session\",\n  \"createdAt\": ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with("\n}")) << text;
  const int64_t created = std::stoll(text.substr(head.size()));
  EXPECT_GE(created, before);
  EXPECT_LE(created, before + 60'000);
  struct stat st {};
  ASSERT_EQ(::stat(CleanupPendingPath(session).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reconcileNames(dir), std::vector<std::string>{"s.cleanup-pending.json"});

  reconcileTouch(dir + "/b.cleanup-pending.json", " \n");
  reconcileTouch(dir + "/.cleanup-pending.json", "{\"Operation\":\"clear\",\"createdAt\":7}");
  fs::create_directory(dir + "/d.cleanup-pending.json");
  auto listed = ListCleanupPending(" " + dir + " ");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].SessionPath, dir + "/.jsonl");
  EXPECT_EQ((*listed)[0].MarkerPath, dir + "/.cleanup-pending.json");
  EXPECT_EQ((*listed)[0].Meta, (CleanupPendingMeta{"clear", 7}));
  EXPECT_EQ((*listed)[1].SessionPath, dir + "/b.jsonl");
  EXPECT_EQ((*listed)[1].Meta, CleanupPendingMeta{});
  EXPECT_EQ((*listed)[2].SessionPath, session);
  EXPECT_EQ((*listed)[2].Meta, (CleanupPendingMeta{"delete session", created}));

  ASSERT_FALSE(ClearCleanupPending(session));
  EXPECT_FALSE(IsCleanupPending(session));
  EXPECT_FALSE(ClearCleanupPending(session));
  EXPECT_FALSE(ClearCleanupPending(""));

  // One undecodable marker fails the listing as a whole.
  reconcileTouch(dir + "/bad.cleanup-pending.json", "{\"operation\": 3}");
  listed = ListCleanupPending(dir);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Message().starts_with("read cleanup-pending marker " + dir +
                                                   "/bad.cleanup-pending.json: "))
      << listed.error().Message();

  for (const std::string& none : {std::string(" "), tmp / "missing"}) {
    auto empty = ListCleanupPending(none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
}

TEST(CleanupMarkerTest, MarkedSessionIsHiddenFromListings) {
  testsupport::TempDir tmp("kestovan-reconcile-");
  const std::string session = tmp / "s.jsonl";
  reconcileSaveSession(session);
  auto counts = [&] {
    auto order = ListSessionOrder(tmp.path());
    auto branches = ListBranches(tmp.path());
    EXPECT_TRUE(order && branches);
    return std::pair{order ? order->size() : 99, branches ? branches->size() : 99};
  };
  EXPECT_EQ(counts(), std::pair(size_t{1}, size_t{1}));
  ASSERT_FALSE(MarkCleanupPending(session, "delete"));
  EXPECT_EQ(counts(), std::pair(size_t{0}, size_t{0}));
  ASSERT_FALSE(ClearCleanupPending(session));
  EXPECT_EQ(counts(), std::pair(size_t{1}, size_t{1}));
}

// ---------------------------------------------------------------------------------------------
// Reconciliation.

TEST(ReconcileTest, CleanupPendingRunsTheCallbackForEachDeletion) {
  testsupport::TempDir tmp("kestovan-reconcile-");
  const std::string a = tmp / "a.jsonl";
  const std::string b = tmp / "b.jsonl";
  reconcileSaveSession(a);
  reconcileSaveSession(b);
  ASSERT_FALSE(MarkCleanupPending(a, "delete"));
  ASSERT_FALSE(MarkCleanupPending(b, "clear"));
  reconcileTouch(tmp / "c.jsonl.lock");  // stale: nobody holds it

  // Without a callback only the side files are reconciled.
  EXPECT_FALSE(ReconcileCleanupPending(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp / "c.jsonl.lock"));
  EXPECT_TRUE(IsCleanupPending(a));

  std::vector<std::string> seen;
  base::Error err =
      ReconcileCleanupPending(tmp.path(),
                              [&](const std::string& session, const std::string& marker,
                                  const CleanupPendingMeta& meta) -> base::Error {
                                seen.push_back(session + " " + meta.Operation);
                                EXPECT_EQ(marker, CleanupPendingPath(session));
                                if (session == a) return base::NewError("boom");
                                fs::remove(session);
                                return ClearCleanupPending(session);
                              });
  EXPECT_EQ(seen, (std::vector<std::string>{a + " delete", b + " clear"}));
  EXPECT_EQ(err.Message(), a + ": boom");
  EXPECT_TRUE(IsCleanupPending(a));
  EXPECT_FALSE(IsCleanupPending(b));

  // An unreadable marker stops the callbacks but not the side-file work.
  reconcileTouch(tmp / "x.cleanup-pending.json", "{");
  reconcileTouch(tmp / "c.jsonl.lock");
  seen.clear();
  err = ReconcileCleanupPending(
      tmp.path(),
      [&](const std::string& s, const std::string&, const CleanupPendingMeta&) -> base::Error {
        seen.push_back(s);
        return {};
      });
  EXPECT_TRUE(err.Message().starts_with("read cleanup-pending marker ")) << err.Message();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(fs::exists(tmp / "c.jsonl.lock"));

  EXPECT_FALSE(ReconcileCleanupPending(tmp / "missing"));
  EXPECT_FALSE(ReconcileCleanupPending(" "));
}

TEST(ReconcileProcessTest, StaleSideFilesGoLiveOnesStay) {
  testsupport::TempDir tmp("kestovan-reconcile-");
  auto p = [&](std::string_view name) { return tmp / name; };
  // Nobody holds these.
  reconcileTouch(p("a.jsonl.lease.json"), "{}");
  reconcileTouch(p("b.jsonl.lease.json"), "{}");
  reconcileTouch(p("b.jsonl.lease.lock"));
  reconcileTouch(p("c.jsonl.lock"));
  reconcileTouch(p("c.lock"));  // not a session's: left alone
  // Another process holds d's lease; d's ".lock" itself is free.
  testutil::SessionLockHolder lease("hold_session_lease", p("d.jsonl"));
  ASSERT_TRUE(lease.locked());
  reconcileTouch(p("d.jsonl.lock"));
  // Another process holds e's ".lock".
  testutil::SessionLockHolder saver("hold_session_save_lock", p("e.jsonl"));
  ASSERT_TRUE(saver.locked());
  // This process claimed f's lease.
  auto own = TryAcquireSessionLease(p("f.jsonl"));
  ASSERT_TRUE(own);
  reconcileTouch(p("f.jsonl.lock"));

  EXPECT_FALSE(ReconcileSessionSidecars(tmp.path()));
  EXPECT_EQ(reconcileNames(tmp.path()),
            (std::vector<std::string>{"c.lock", "d.jsonl.lease.json", "d.jsonl.lease.lock",
                                      "d.jsonl.lock", "e.jsonl.lock", "f.jsonl.lease.json",
                                      "f.jsonl.lease.lock", "f.jsonl.lock"}));

  // Once the holders are gone their files are stale too.
  lease.Kill();
  saver.Kill();
  (*own)->Release();
  reconcileTouch(p("f.jsonl.lock"));
  EXPECT_FALSE(ReconcileSessionSidecars(tmp.path()));
  EXPECT_EQ(reconcileNames(tmp.path()), std::vector<std::string>{"c.lock"});
}

// ---------------------------------------------------------------------------------------------
// Overlong transcript names.

TEST(ReconcileTest, OverlongNamesAreBounded) {
  testsupport::TempDir tmp("kestovan-reconcile-");
  const std::string id = testsupport::Repeat("x", 219);
  const std::string old_path = tmp / (id + ".jsonl");                         // 225 bytes
  const std::string kept = tmp / (testsupport::Repeat("y", 218) + ".jsonl");  // 224 bytes
  const std::string child = tmp / "child.jsonl";
  reconcileSaveSession(old_path, "long one");
  reconcileSaveSession(kept, "kept");
  reconcileSaveSession(child, "child");
  BranchMeta child_meta;
  child_meta.ParentID = id;
  child_meta.Name = "fork";
  ASSERT_FALSE(SaveBranchMeta(child, child_meta));
  fs::create_directory(store::SessionCheckpointDir(old_path));
  reconcileTouch(store::SessionCheckpointDir(old_path) + "/0001", "snapshot");
  reconcileTouch(store::SessionGoalState(old_path), "{}");
  reconcileTouch(old_path + ".lock");
  reconcileTouch(old_path + ".lease.json", "{}");
  const std::string guardian = tmp / (id + ".guardian.jsonl");
  reconcileTouch(guardian);
  auto before = LoadBranchMeta(old_path);
  ASSERT_TRUE(before && *before);

  EXPECT_FALSE(ReconcileSessionSidecars(tmp.path()));

  const std::string stem = testsupport::Repeat("x", 80) + "-" + base::Sha256Hex(id, 6);
  const std::string new_path = tmp / (stem + ".jsonl");
  EXPECT_FALSE(fs::exists(old_path));
  auto moved = LoadSession(new_path);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ((*moved)->Snapshot().get().front().Content, "long one");
  EXPECT_TRUE(fs::exists(store::SessionEventLog(new_path)));
  EXPECT_TRUE(fs::exists(store::SessionEventIndex(new_path)));
  EXPECT_EQ(reconcileReadFile(store::SessionCheckpointDir(new_path) + "/0001"), "snapshot");
  EXPECT_TRUE(fs::exists(store::SessionGoalState(new_path)));
  EXPECT_TRUE(fs::exists(guardian));  // the guardian log stays where it is
  auto meta = LoadBranchMeta(new_path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->ID, stem);
  EXPECT_EQ((*meta)->Revision, (*before)->Revision);
  EXPECT_EQ((*meta)->UpdatedAt, (*before)->UpdatedAt);
  for (const std::string& gone :
       {old_path + ".meta", old_path + ".lock", old_path + ".lease.json",
        store::SessionEventLog(old_path), store::SessionCheckpointDir(old_path)}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  auto child_after = LoadBranchMeta(child);
  ASSERT_TRUE(child_after && *child_after);
  EXPECT_EQ((*child_after)->ParentID, stem);
  EXPECT_EQ((*child_after)->Name, "fork");
  EXPECT_TRUE(fs::exists(kept));
}

TEST(ReconcileProcessTest, OverlongNamesThatStay) {
  enum Hold { kTargetTaken, kPending, kOtherLease, kOtherLock, kOwnLease };
  for (Hold hold : {kTargetTaken, kPending, kOtherLease, kOtherLock, kOwnLease}) {
    SCOPED_TRACE(static_cast<int>(hold));
    testsupport::TempDir tmp("kestovan-reconcile-");
    const std::string id = testsupport::Repeat("z", 219);
    const std::string path = tmp / (id + ".jsonl");
    reconcileSaveSession(path);
    const std::string target = tmp / (recoveryParentStem(id) + ".jsonl");
    std::optional<testutil::SessionLockHolder> holder;
    std::shared_ptr<SessionLease> lease;
    switch (hold) {
      case kTargetTaken:
        reconcileTouch(target, "{}\n");
        break;
      case kPending:
        ASSERT_FALSE(MarkCleanupPending(path, "delete"));
        break;
      case kOtherLease:
        holder.emplace("hold_session_lease", path);
        ASSERT_TRUE(holder->locked());
        break;
      case kOtherLock:
        holder.emplace("hold_session_save_lock", path);
        ASSERT_TRUE(holder->locked());
        break;
      case kOwnLease:
        lease = *TryAcquireSessionLease(path);
        break;
    }
    base::Error err = reconcileOverlongSessionFilenames(tmp.path());
    if (hold == kTargetTaken) {
      EXPECT_EQ(err.Message(),
                path + ": rename target " + recoveryParentStem(id) + ".jsonl already exists");
      EXPECT_EQ(reconcileReadFile(target), "{}\n");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(store::SessionEventLog(path)));
  }
}

}  // namespace
}  // namespace kestovan::session
