/*
 * Runs the delivery worktree calls against a real Git repository in the fixture's work folder, and
 * swaps in fake functions where a failure or an untouched disk has to be shown. Results are
 * checked three ways: in the returned value, in the app's tab map and in git's own worktree list.
 * The last test covers the note in the capability diagnostics about a missing MCP runtime.
 */
#include "desktop/delivery_worktree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "capdiag/capdiag.h"
#include "desktop/app.h"
#include "desktop/blank_tabs.h"
#include "desktop/git_script_test.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/test_files_test.h"
#include "desktop/topic_sessions_test.h"
#include "mcp/host.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;
using testing::gitScript;

// Gives each test a repository with one commit that holds pkg/app/main.txt, so a project can be
// the repository root or a subfolder of it.
class DeliveryWorktreeTest : public testing::OpeningTest {
 protected:
  void SetUp() override {
    OpeningTest::SetUp();
    base::env::Set("PATH", "/usr/local/bin:/usr/bin:/bin");  // the fixture's environment has none
    repo_ = work_ + "/repo";
    fs::create_directories(repo_ + "/pkg/app");
    put(repo_ + "/pkg/app/main.txt", "main\n");
    // The commit matters: a new worktree receives committed files only, and the tests look for
    // main.txt in it.
    gitScript(repo_, "$G init -q; $G add -A; $G commit -qm one");
  }
  void TearDown() override {
    // The slots outlive the test, and the fakes capture its local variables by reference, so they
    // must be emptied before another test runs.
    swapDeliveryWorktreeInspector(nullptr);
    swapDeliveryWorktreeCreator(nullptr);
    OpeningTest::TearDown();
  }
  std::string worktreeList() { return gitScript(repo_, "$G worktree list --porcelain"); }
  size_t tabCount() {
    std::shared_lock lock(app_->mu);
    return app_->tabs.size();
  }

  std::string repo_;
};

TEST_F(DeliveryWorktreeTest, AvailabilityIsTheInspectionsAnswer) {
  // The work folder is the repository's parent, so it lies outside any repository.
  worktree::Availability a = app_->DeliveryWorktreeAvailability(work_);
  EXPECT_FALSE(a.Available);
  EXPECT_TRUE(a.Reason.starts_with("project folder is not inside a Git repository")) << a.Reason;
  // An unavailable answer has exactly these two keys in its JSON; the empty fields are left out.
  EXPECT_EQ(ToJson(a), (base::Json{{"available", false}, {"reason", a.Reason}}));

  a = app_->DeliveryWorktreeAvailability(repo_ + "/pkg/app");
  EXPECT_TRUE(a.Available) << a.Reason;
  EXPECT_EQ(a.RepoRoot, repo_);
  EXPECT_EQ(a.Branch, "trunk");
  EXPECT_FALSE(a.SourceDirty);

  std::string asked;
  // The fake records the path it receives, which shows that the surrounding spaces are not trimmed
  // on this route.
  swapDeliveryWorktreeInspector([&](const base::Context&, std::string_view path) {
    asked = path;
    return worktree::Availability{.Reason = "replaced"};
  });
  EXPECT_EQ(app_->DeliveryWorktreeAvailability(" as given ").Reason, "replaced");
  EXPECT_EQ(asked, " as given ");
}

TEST_F(DeliveryWorktreeTest, ASubfolderProjectOpensAtTheSameSubfolderOfTheWorktree) {
  // An uncommitted file does two jobs: it makes the source dirty, and it must be missing from the
  // new worktree.
  put(repo_ + "/draft.txt", "not committed\n");
  // The spaces and the newline around the path have to be trimmed before the creator sees it.
  auto r = app_->CreateDeliveryWorktree("  " + repo_ + "/pkg/app\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->WorkspaceRoot, r->WorktreeRoot + "/pkg/app");
  EXPECT_TRUE(r->WorktreeRoot.starts_with(paths::DeliveryWorktreeDir() + "/")) << r->WorktreeRoot;
  EXPECT_TRUE(fs::exists(r->WorkspaceRoot + "/main.txt"));
  EXPECT_FALSE(fs::exists(r->WorktreeRoot + "/draft.txt"));
  EXPECT_EQ(r->SourceRoot, repo_);
  EXPECT_TRUE(r->Branch.starts_with("kestovan/delivery-")) << r->Branch;
  EXPECT_TRUE(r->SourceDirty);
  // Git is asked as well, so the worktree and its branch are known to be registered and not merely
  // present as a folder.
  EXPECT_NE(worktreeList().find("worktree " + r->WorktreeRoot + "\n"), std::string::npos);
  EXPECT_NE(worktreeList().find("branch refs/heads/" + r->Branch + "\n"), std::string::npos);

  EXPECT_EQ(r->Tab.Scope, "project");
  EXPECT_EQ(r->Tab.WorkspaceRoot, r->WorkspaceRoot);
  EXPECT_EQ(r->Tab.TokenMode, "delivery");
  {
    std::shared_lock lock(app_->mu);
    // Asserted before at(), which would throw for an unknown ID.
    ASSERT_EQ(app_->tabs.count(r->Tab.ID), 1u);
    EXPECT_EQ(app_->tabs.at(r->Tab.ID)->WorkspaceRoot, r->WorkspaceRoot);
  }
  const base::Json j = ToJson(*r);
  EXPECT_EQ(j.at("workspaceRoot"), r->WorkspaceRoot);
  EXPECT_EQ(j.at("sourceDirty"), true);
  EXPECT_EQ(j.at("tab").at("id"), r->Tab.ID);
}

TEST_F(DeliveryWorktreeTest, ATabThatCannotOpenKeepsTheWorktreeAndSaysWhere) {
  const std::string taken = work_ + "/taken.jsonl";
  put(taken, "{}\n");
  // Every attempt is given the same file, which already exists, so the search for a free name runs
  // out and the tab cannot open.
  swapEmptySessionPathGenerator([&](std::string_view, std::string_view) { return taken; });
  const size_t tabsBefore = tabCount();

  auto failed = app_->CreateDeliveryWorktree(repo_);
  ASSERT_FALSE(failed);
  const std::string msg = failed.error().Message();
  const std::string prefix = "isolated worktree was created at ";
  const std::string suffix =
      " but Kestovan could not open it: create empty session file: exhausted filename retries";
  // Must hold before the cut below, whose unsigned subtraction would wrap on a shorter message.
  // With a prefix of 33 and a suffix of 86 characters, a message of 169 leaves a path of 50.
  ASSERT_TRUE(msg.starts_with(prefix) && msg.ends_with(suffix)) << msg;
  const std::string first = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
  EXPECT_TRUE(fs::exists(first + "/pkg/app/main.txt")) << first;
  EXPECT_EQ(tabCount(), tabsBefore);

  // The next call makes another worktree on another branch, and opens it.
  swapEmptySessionPathGenerator(nullptr);
  auto second = app_->CreateDeliveryWorktree(repo_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(second->WorktreeRoot, first);
  // The project is the repository root this time, so the workspace and the worktree are the same
  // folder.
  EXPECT_EQ(second->WorkspaceRoot, second->WorktreeRoot);
  const std::string list = worktreeList();
  // The worktree left by the failed call is still registered beside the new one.
  EXPECT_NE(list.find("worktree " + first + "\n"), std::string::npos) << list;
  EXPECT_NE(list.find("worktree " + second->WorktreeRoot + "\n"), std::string::npos) << list;
}

TEST_F(DeliveryWorktreeTest, CreationFailuresAreReturnedUnchangedAndOpenNothing) {
  std::string storage;
  // Fails without touching the disk and records the storage folder it was handed.
  swapDeliveryWorktreeCreator([&](const base::Context&, std::string_view,
                                  std::string_view dir) -> base::Result<worktree::Worktree> {
    storage = dir;
    return base::Fail(base::NewError("could not allocate a unique Delivery worktree"));
  });
  const size_t tabsBefore = tabCount();
  auto r = app_->CreateDeliveryWorktree(repo_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not allocate a unique Delivery worktree");
  EXPECT_EQ(storage, paths::DeliveryWorktreeDir());
  EXPECT_EQ(tabCount(), tabsBefore);

  swapDeliveryWorktreeCreator(nullptr);
  // With the real creator back, its own refusal must come through unchanged too, with no prefix
  // added.
  r = app_->CreateDeliveryWorktree(work_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("project folder is not inside a Git repository"))
      << r.error().Message();
}

TEST_F(DeliveryWorktreeTest, ARemoteTargetIsRefusedWithoutLookingAtThisDisk) {
  // Both fakes count here and both would succeed, so a count of 0 proves that the refusal comes
  // before either is called.
  int calls = 0;
  swapDeliveryWorktreeInspector([&](const base::Context&, std::string_view) {
    ++calls;
    return worktree::Availability{.Available = true};
  });
  swapDeliveryWorktreeCreator([&](const base::Context&, std::string_view,
                                  std::string_view) -> base::Result<worktree::Worktree> {
    ++calls;
    return worktree::Worktree{.WorkspaceRoot = repo_, .WorktreeRoot = repo_};
  });
  auto seam = std::make_shared<testing::FakeRemoteSeam>();
  seam->view.ok = true;
  app_->remoteWorkbench = seam;
  const size_t tabsBefore = tabCount();

  const std::string refusal =
      "CAPABILITY_UNAVAILABLE: Remote Workbench does not expose delivery worktrees";
  const worktree::Availability a = app_->DeliveryWorktreeAvailability(repo_);
  EXPECT_EQ(ToJson(a), (base::Json{{"available", false}, {"reason", refusal}}));
  auto r = app_->CreateDeliveryWorktree(repo_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), refusal);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(tabCount(), tabsBefore);
  std::lock_guard lock(seam->mu);
  // Nothing is sent to the remote side either: the refusal is made locally.
  EXPECT_TRUE(seam->requests.empty());
}

// ---- capability diagnostics ----

bool hasRuntimeNote(const capdiag::Report& r) {
  return std::any_of(r.Issues.begin(), r.Issues.end(),
                     [](const capdiag::Issue& i) { return i.Code == "mcp.runtime_unavailable"; });
}

TEST_F(DeliveryWorktreeTest, DiagnosticsSayWhenNoRuntimeCanBeShown) {
  // No tab at all.
  const capdiag::Report plain = app_->CapabilityDiagnostics(false);
  EXPECT_FALSE(hasRuntimeNote(plain));
  const capdiag::Report runtime = app_->CapabilityDiagnostics(true);
  ASSERT_TRUE(hasRuntimeNote(runtime));
  // The note adds exactly one info and leaves the warnings and errors as they were.
  EXPECT_EQ(runtime.Summary.Infos, plain.Summary.Infos + 1);
  EXPECT_EQ(runtime.Summary.Warnings, plain.Summary.Warnings);
  EXPECT_EQ(runtime.Summary.Errors, plain.Summary.Errors);
  const auto note = std::find_if(runtime.Issues.begin(), runtime.Issues.end(),
                                 [](const auto& i) { return i.Code == "mcp.runtime_unavailable"; });
  // The iterator can be dereferenced because the assertion above has already found the note.
  EXPECT_EQ(*note, capdiag::runtimeUnavailableIssue());
  EXPECT_EQ(note->Severity, "info");
  EXPECT_EQ(note->SettingsTab, "mcp");
  // The issues stay sorted: errors, then warnings, then infos.
  std::vector<capdiag::Issue> sorted = runtime.Issues;
  capdiag::sortIssues(sorted);
  // Sorting a copy changes nothing, so the note was put in its place and not just appended.
  EXPECT_EQ(sorted, runtime.Issues);

  // A tab whose controller has no host: the same note; with a host, none.
  put(repo_ + "/AGENTS.md", "be brief\n");
  opened t = addTab("tab_d");
  {
    std::unique_lock lock(app_->mu);
    // Written under the exclusive lock because the app's own code reads tab fields under mu.
    t.tab->WorkspaceRoot = repo_;
  }
  capdiag::Report r = app_->CapabilityDiagnostics(true);
  EXPECT_TRUE(hasRuntimeNote(r));
  EXPECT_EQ(r.Summary.Instructions, plain.Summary.Instructions + 1);  // the tab's root was read
  auto host = mcp::NewHost({});
  t.ctrl->SetHost(host);
  r = app_->CapabilityDiagnostics(true);
  EXPECT_FALSE(hasRuntimeNote(r));
  // The controller has a host here, and without the runtime request there is no note either.
  EXPECT_FALSE(hasRuntimeNote(app_->CapabilityDiagnostics(false)));
  // The host is taken off the controller before it is closed, so the controller is not left with a
  // closed host.
  t.ctrl->SetHost(nullptr);
  host->Close();
}

}  // namespace
}  // namespace kestovan::desktop
