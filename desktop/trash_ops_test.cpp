#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/fake_session_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_list.h"
#include "desktop/tab.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/session_testing.h"
#include "session/storage.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using provider::Message;
using session::testutil::Msg;
using testing::FakeSession;

const std::vector<Message> kTalk = {Msg("user", "fix the build"), Msg("assistant", "on it")};

std::vector<Message> plus(std::vector<Message> a, const std::vector<Message>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

base::Time at(int64_t unixMillis) { return base::Time(std::chrono::milliseconds(unixMillis)); }

class trashRemoteTarget : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return {}; }
};

class TrashOpsTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    sdir_ = *paths::Abs(paths::SessionDir());
    fs::create_directories(sdir_);
    app_->projectTreeChangedHook = [this] { treeEvents_++; };
  }

  // A transcript saved by the session package, last active at updatedMillis (0: now).
  static std::string Save(const std::string& path, std::vector<Message> msgs,
                          int64_t updatedMillis = 0) {
    fs::create_directories(fs::path(path).parent_path());
    session::Session s;
    s.Replace(std::move(msgs));
    EXPECT_FALSE(session::Save(s, path));
    if (updatedMillis != 0) {
      auto stored = session::LoadBranchMeta(path);
      session::BranchMeta meta = stored && *stored ? **stored : session::BranchMeta{};
      meta.UpdatedAt = at(updatedMillis);
      EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, meta));
    }
    return path;
  }
  // A session in the trash of dir: in the item folder (named like the file when blank), with a
  // record when deletedAt is not negative.
  std::string Trash(const std::string& name, std::vector<Message> msgs, int64_t deletedAt,
                    int64_t updatedMillis = 0, std::string item = "", std::string dir = "") {
    if (dir.empty()) dir = sdir_;
    if (item.empty()) item = name;
    const std::string path =
        Save(dir + "/.trash/" + item + "/" + name, std::move(msgs), updatedMillis);
    if (deletedAt >= 0) {
      std::ofstream(dir + "/.trash/" + item + "/.trash-meta.json")
          << base::CompactJson(base::Json{{"key", name}, {"deletedAt", deletedAt}});
    }
    return path;
  }
  // Turns the trashed transcript into a recovery copy of the live session parentID.
  static void MakeRecoveryCopy(const std::string& path, const std::string& parentID) {
    auto stored = session::LoadBranchMeta(path);
    ASSERT_TRUE(stored && *stored);
    session::BranchMeta meta = **stored;
    meta.Recovered = true;
    meta.ParentID = parentID;
    meta.RecoveryDigest = session::digestString(session::digestSessionMessages(kTalk));
    ASSERT_FALSE(session::SaveBranchMeta(path, meta));
  }
  // A registered tab whose fake controller writes to dir and holds path.
  std::shared_ptr<FakeSession> AddTab(const std::string& path, const std::string& dir = "") {
    auto ctrl = std::make_shared<FakeSession>();
    ctrl->SetSessionDir(dir.empty() ? sdir_ : dir);
    ctrl->SetSessionPath(path);
    auto tab = app_->createTabEntry("global", "", "");
    std::unique_lock lock(app_->mu);
    tab->Ctrl = ctrl;
    tab->SessionPath = path;
    app_->tabs[tab->ID] = tab;
    app_->tabOrder.push_back(tab->ID);
    return ctrl;
  }

  std::string sdir_;
  std::atomic<int> treeEvents_ = 0;
};

TEST_F(TrashOpsTest, ListsEveryKnownFolderNewestDeletionFirst) {
  // Two deleted in the same millisecond: the later activity first.
  const std::string early = Trash("early.jsonl", kTalk, 5000, 1'700'000'000'000);
  const std::string late = Trash("late.jsonl", kTalk, 5000, 1'700'000'900'000);
  const std::string newest = Trash("newest.jsonl", kTalk, 9000, 1'600'000'000'000);
  // Without a record: listed, deletion time 0.
  const std::string unrecorded = Trash("unrecorded.jsonl", kTalk, -1);
  // A transcript without turns is left out.
  Trash("blank.jsonl", {Msg("system", "rules")}, 9999);
  // Titles: the custom one of the metadata, else the folder's title file under the file name.
  std::ofstream(sdir_ + "/.titles.json") << R"({"late.jsonl": "From file", "early.jsonl": "F"})";
  ASSERT_FALSE(session::RenameSession(early, " Custom "));

  // A folder known only through a tab's controller is listed too; the tab holding the live
  // session of that name does not mark the trashed one open.
  const std::string other = tmp_ + "/other-sessions";
  const std::string elsewhere = Trash("x.jsonl", kTalk, 7000, 0, "", other);
  AddTab(other + "/x.jsonl", other);

  const std::vector<SessionMeta> list = app_->ListTrashedSessions();
  std::vector<std::string> order;
  for (const SessionMeta& m : list) order.push_back(m.Path);
  EXPECT_EQ(order, (std::vector<std::string>{newest, elsewhere, late, early, unrecorded}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].DeletedAt, 9000);
  EXPECT_EQ(list[2].Title, "From file");
  EXPECT_EQ(list[3].Title, "Custom");
  EXPECT_EQ(list[4].DeletedAt, 0);
  for (const SessionMeta& m : list) {
    EXPECT_FALSE(m.Current || m.Open) << m.Path;
    EXPECT_EQ(m.Preview, "fix the build") << m.Path;
    EXPECT_EQ(m.Kind, "") << m.Path;
  }
  // The page's form carries the deletion time.
  EXPECT_EQ(ToJson(list[0]).value("deletedAt", int64_t{0}), 9000);
}

TEST_F(TrashOpsTest, RestoreBringsAUniquelyNamedItemBackUnderItsOwnName) {
  const std::string trashed = Trash("a.jsonl", kTalk, 100, 0, "a.jsonl-deleted-1700000000-00");
  // A relative path from the page is taken inside the trash.
  ASSERT_FALSE(app_->RestoreSession("a.jsonl-deleted-1700000000-00/a.jsonl"));
  EXPECT_TRUE(fs::exists(sdir_ + "/a.jsonl"));
  EXPECT_FALSE(fs::exists(fs::path(trashed).parent_path()));
  EXPECT_GE(treeEvents_.load(), 1);
  EXPECT_TRUE(app_->ListTrashedSessions().empty());
}

TEST_F(TrashOpsTest, ARestoredSessionIsAnnouncedEvenWhenItsTopicCannotBeFiled) {
  const std::string trashed = Trash("a.jsonl", kTalk, 100);
  std::ofstream(trashed + ".meta") << "{";  // the topic cannot be read back
  base::Error err = app_->RestoreSession(trashed);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("decode branch meta"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::exists(sdir_ + "/a.jsonl"));
  EXPECT_GE(treeEvents_.load(), 1);
}

TEST_F(TrashOpsTest, RestoreIsRefusedWhileATabHoldsOrTearsDownTheSession) {
  const std::string trashed = Trash("a.jsonl", kTalk, 100);
  const std::string live = sdir_ + "/a.jsonl";

  // A controller of that folder still destroying the session's jobs (it holds another session).
  auto other = AddTab(sdir_ + "/b.jsonl");
  other->SetDestroyingSession(live);
  base::Error err = app_->RestoreSession(trashed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "session cleanup is still in progress: a.jsonl");
  other->SetDestroyingSession("");

  // A tab still showing the session (a new, empty transcript of that name).
  auto showing = AddTab(live);
  err = app_->RestoreSession(trashed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "session is open: a.jsonl");

  EXPECT_TRUE(fs::exists(trashed));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_EQ(treeEvents_.load(), 0);

  // The same job teardown in a controller of another folder is no concern of this one: with the
  // showing tab gone, the session comes back.
  {
    std::unique_lock lock(app_->mu);
    for (auto it = app_->tabs.begin(); it != app_->tabs.end(); ++it) {
      if (it->second->Ctrl != showing) continue;
      std::erase(app_->tabOrder, it->first);
      app_->tabs.erase(it);
      break;
    }
  }
  AddTab(tmp_ + "/elsewhere/c.jsonl", tmp_ + "/elsewhere")->SetDestroyingSession(live);
  ASSERT_FALSE(app_->RestoreSession(trashed));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(trashed));
}

TEST_F(TrashOpsTest, ARecoveryCopyIsPurgedOnItsOwnOnlyWhileItsParentCoversIt) {
  const std::string parent = Save(sdir_ + "/p1.jsonl", {kTalk[0]});  // rewound: lacks an answer
  const std::string copy = Trash("p1-recovery-0123456789abcdef.jsonl", kTalk, 100);
  MakeRecoveryCopy(copy, "p1");

  base::Error err = app_->PurgeRecoveryCopy(copy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "recovery session contains content not preserved by its parent");
  EXPECT_TRUE(fs::exists(copy));

  // Covered, but the parent is held by a runtime: the in-use refusal.
  Save(parent, plus(kTalk, {Msg("user", "and test")}));
  {
    auto lease = session::TryAcquireSessionLease(parent);
    ASSERT_TRUE(lease) << lease.error().Message();
    err = app_->PurgeRecoveryCopy(copy);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "session is in use by another Kestovan window or process");
    EXPECT_TRUE(fs::exists(copy));
    (*lease)->Release();
  }

  ASSERT_FALSE(app_->PurgeRecoveryCopy(copy));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
  // The parent's guard went with the purge.
  auto lease = session::TryAcquireSessionLease(parent);
  EXPECT_TRUE(lease) << lease.error().Message();
  if (lease) (*lease)->Release();
}

TEST_F(TrashOpsTest, APurgeOfTheSessionDoesNotAskTheParent) {
  Save(sdir_ + "/p1.jsonl", {kTalk[0]});
  const std::string copy = Trash("p1-recovery-0123456789abcdef.jsonl", kTalk, 100);
  MakeRecoveryCopy(copy, "p1");
  ASSERT_TRUE(app_->PurgeRecoveryCopy(copy));
  ASSERT_FALSE(app_->PurgeTrashedSession(copy));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
  EXPECT_TRUE(fs::exists(sdir_ + "/p1.jsonl"));
}

TEST_F(TrashOpsTest, ARemoteTargetShowsNoTrashAndRefusesEveryChange) {
  const std::string trashed = Trash("a.jsonl", kTalk, 100);
  app_->remoteWorkbench = std::make_shared<trashRemoteTarget>();
  EXPECT_TRUE(app_->ListTrashedSessions().empty());
  const std::string want =
      "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1";
  base::Error errs[] = {app_->RestoreSession(trashed), app_->PurgeTrashedSession(trashed),
                        app_->PurgeRecoveryCopy(trashed)};
  for (const base::Error& err : errs) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), want);
  }
  EXPECT_TRUE(fs::exists(trashed));
  EXPECT_FALSE(fs::exists(sdir_ + "/a.jsonl"));
}

TEST_F(TrashOpsTest, PathsOutsideATrashMoveNothing) {
  const std::string trashed = Trash("a.jsonl", kTalk, 100);
  // A uniquely named item without its record proves nothing.
  const std::string unproven = Trash("b.jsonl", kTalk, -1, 0, "b.jsonl-deleted-1-00");
  const std::string live = Save(sdir_ + "/live.jsonl", kTalk);
  const std::string outside = Save(tmp_ + "/outside/o.jsonl", kTalk);
  fs::create_directories(sdir_ + "/.trash/link.jsonl");
  fs::create_symlink(outside, sdir_ + "/.trash/link.jsonl/link.jsonl");

  const std::string paths[] = {
      "",
      "  ",
      live,
      sdir_ + "/.trash/a.jsonl",                   // the item folder itself
      sdir_ + "/.trash/a.jsonl/a.jsonl.meta",      // no transcript
      sdir_ + "/.trash/a.jsonl/sub/a.jsonl",       // two folders deep
      sdir_ + "/.trash/a.jsonl/../../live.jsonl",  // back out of the trash
      "../live.jsonl",                             // the same, relative
      unproven,                                    // no record for the unique name
      sdir_ + "/.trash/link.jsonl/link.jsonl",     // a link out of the trash
      outside,
  };
  for (const std::string& p : paths) {
    const std::string want = "trashed session path outside known session dirs: " + p;
    base::Error errs[] = {app_->RestoreSession(p), app_->PurgeTrashedSession(p),
                          app_->PurgeRecoveryCopy(p)};
    for (const base::Error& err : errs) {
      ASSERT_TRUE(err) << p;
      EXPECT_EQ(err.Message(), want);
    }
  }
  EXPECT_TRUE(fs::exists(trashed));
  EXPECT_TRUE(fs::exists(unproven));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(treeEvents_.load(), 0);
}

TEST_F(TrashOpsTest, TheOperationsAreBound) {
  const std::string a = Trash("a.jsonl", kTalk, 100);
  const std::string b = Trash("b.jsonl", kTalk, 200);
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto call = [&](const std::string& op, const base::Json& args) {
    return bridge.Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  };
  auto listed = call("ListTrashedSessions", base::Json::array());
  ASSERT_TRUE(listed) << listed.error().Message();
  const base::Json list = base::Json::parse(*listed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], b);
  EXPECT_EQ(list[0]["deletedAt"], 200);
  EXPECT_EQ(list[1]["path"], a);

  EXPECT_TRUE(call("RestoreSession", {a}));
  EXPECT_TRUE(call("PurgeTrashedSession", {b}));
  EXPECT_TRUE(fs::exists(sdir_ + "/a.jsonl"));
  EXPECT_FALSE(fs::exists(b));
  // The restored session is no longer in the trash.
  auto refused = call("PurgeRecoveryCopy", {sdir_ + "/a.jsonl"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "trashed session path outside known session dirs: " + sdir_ + "/a.jsonl");
}

}  // namespace
}  // namespace kestovan::desktop
