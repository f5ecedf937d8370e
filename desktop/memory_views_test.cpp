/*
 * Checks the memory page at three depths. Hand-built records go straight into the time formatters
 * and ToJson, fact files rendered into a temporary store folder go through memoryForCtrl with a
 * stub controller, and the app's tab operations run over a real controller with a project tab. In
 * that last group a change is made through the app or controller and then looked for in the next
 * view, on disk, or both, so the view, the store folders and the returned records must agree. Time
 * is fixed wherever an expected freshness is named, either by passing now or by advancing the
 * fixture's clock.
 */
#include "desktop/memory_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/test_files_test.h"
#include "memory/memory.h"
#include "memory/recall.h"
#include "memory/set.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_zone.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;
using testfiles::read;

// Takes the value out of the parse result without checking it, so it is meant for literals known
// to be valid RFC 3339.
base::Time at(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

// ---- records ----

TEST(MemoryTimes, UTCWithTheFractionTrimmed) {
  struct Case {
    base::Time in;
    std::string want;
  };
  // Covers the zero time, fraction trimming and conversion across a date line. 05:06:07.120+08:00
  // loses eight hours and lands on the day before at 21:06:07.12Z, while 00:30:00-05:30 gains five
  // and a half hours and becomes 06:00:00Z on the same day. The single nanosecond keeps its
  // leading zeros, since trailing ones alone may be dropped.
  const Case cases[] = {
      {base::Time{}, ""},
      {at("2025-03-04T05:06:07Z"), "2025-03-04T05:06:07Z"},
      {at("2025-03-04T05:06:07.250Z"), "2025-03-04T05:06:07.25Z"},
      {at("2025-03-04T05:06:07.000000001Z"), "2025-03-04T05:06:07.000000001Z"},
      {at("2025-03-04T05:06:07.120+08:00"), "2025-03-03T21:06:07.12Z"},
      {at("2025-03-04T00:30:00-05:30"), "2025-03-04T06:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMemoryTime(c.in), c.want) << c.want;
}

TEST(MemoryTimes, ArchiveTimesToTheSecondInTheirOwnZone) {
  memory::ArchivedMemory named;
  // The stamp in the file name, 20250304-050607.120, is the same instant as ArchivedAt below to
  // the millisecond. That match is what selects the UTC form.
  named.Path = "/s/memory/.archive/20250304-050607.120-deploy.md";
  named.ArchivedAt = at("2025-03-04T05:06:07.120Z");
  EXPECT_EQ(formatArchiveTime(named), "2025-03-04T05:06:07Z");

  // A time from the file's modification time is shown in the local zone, still to the second;
  // so is one whose name's time is not the one the store read.
  testsupport::ScopedTimeZone zone("XST-8");
  // POSIX zone strings count hours west of UTC, so the -8 set above means eight hours east and
  // 05:06:07Z reads as 13:06:07+08:00. This path has no stamp in its name, which leaves the local
  // zone as the one to show. The .999 fraction must be cut off, not rounded up to second 08.
  memory::ArchivedMemory touched;
  touched.Path = "/s/memory/.archive/deploy.md";
  touched.ArchivedAt = at("2025-03-04T05:06:07.999Z");
  EXPECT_EQ(formatArchiveTime(touched), "2025-03-04T13:06:07+08:00");
  // Now the name does carry a stamp, but it says .120 where ArchivedAt says .999. A stamp alone is
  // therefore not enough: it has to agree with the time that was read before UTC is chosen.
  touched.Path = named.Path;
  EXPECT_EQ(formatArchiveTime(touched), "2025-03-04T13:06:07+08:00");
  // The local zone is still eight hours east here, so this shows that a stamp that matches is not
  // shifted by it.
  EXPECT_EQ(formatArchiveTime(named), "2025-03-04T05:06:07Z");

  EXPECT_EQ(formatArchiveTime(memory::ArchivedMemory{}), "");
}

// Compares whole strings, so a list turning into null, an optional key appearing while empty, or a
// changed key order all fail. In the page, "storeGlobalDir" and the recall's "suppressed" are the
// optional keys that must be absent.
TEST(MemoryRecords, EmptyViewHasEveryListAndOnlyRequiredKeys) {
  EXPECT_EQ(base::CompactJson(ToJson(MemoryView{})),
            R"({"docs":[],"facts":[],"archives":[],"scopes":[],"instructionDiagnostics":[],)"
            R"("conflicts":[],"lastRecall":{"query":"","hits":[],"omitted":0,"charBudget":0,)"
            R"("usedChars":0},"storeDir":"","available":false})");
  // A fact with no values loses "id", "revision", both times and "title", while the remaining keys
  // stay as empty strings.
  EXPECT_EQ(base::CompactJson(ToJson(MemoryFact{})),
            R"({"name":"","description":"","type":"","scope":"","body":"","freshness":""})");
}

TEST(MemoryRecords, FullRecordsKeepTheirKeyOrder) {
  MemoryArchive a;
  // Designated initializers cannot name members of a base class, so the inherited part is assigned
  // through a reference to the base. This sets the fact's members and leaves Path and ArchivedAt
  // for the two lines below.
  static_cast<MemoryFact&>(a) = {.ID = "mem-1",
                                 .Revision = 2,
                                 .CreatedAt = "2025-03-04T05:06:07Z",
                                 .UpdatedAt = "2025-03-05T05:06:07Z",
                                 .Name = "deploy",
                                 .Title = "Deploy",
                                 .Description = "how",
                                 .Type = "project",
                                 .Scope = "project",
                                 .Body = "b",
                                 .Freshness = "stale"};
  a.Path = "/a.md";
  a.ArchivedAt = "2025-03-06T05:06:07Z";
  EXPECT_EQ(base::CompactJson(ToJson(a)),
            R"({"id":"mem-1","revision":2,"createdAt":"2025-03-04T05:06:07Z",)"
            R"("updatedAt":"2025-03-05T05:06:07Z","name":"deploy","title":"Deploy",)"
            R"("description":"how","type":"project","scope":"project","body":"b",)"
            R"("freshness":"stale","path":"/a.md","archivedAt":"2025-03-06T05:06:07Z"})");

  // The empty Directory must drop its key, whereas Depth 0 must stay in the output: not every zero
  // value is optional. Precedence is set by hand here because ToJson is tested alone, without the
  // conversion that derives it from Order.
  MemoryDoc d{.Path = "/w/AGENTS.md",
              .Scope = "project",
              .Directory = "",
              .Body = "x",
              .Imports = {{"/w/a.md", "/w/AGENTS.md"}},
              .Depth = 0,
              .Order = 3,
              .Precedence = 3};
  EXPECT_EQ(base::CompactJson(ToJson(d)),
            R"({"path":"/w/AGENTS.md","scope":"project","body":"x","imports":[{"path":"/w/a.md",)"
            R"("sourcePath":"/w/AGENTS.md"}],"depth":0,"order":3,"precedence":3})");
  EXPECT_EQ(base::CompactJson(ToJson(InstructionDiagnostic{"c", "/p", "/s", 4, "m"})),
            R"({"code":"c","path":"/p","sourcePath":"/s","line":4,"message":"m"})");
  EXPECT_EQ(base::CompactJson(ToJson(InstructionDiagnostic{"c", "/p", "", 0, "m"})),
            R"({"code":"c","path":"/p","message":"m"})");
  // Revision 0 is written out for a recall hit, although the same value is left out of a fact; the
  // empty title is dropped in both. The score 0.75 has an exact binary form, so its printed text
  // is stable.
  EXPECT_EQ(base::CompactJson(ToJson(MemoryRecallHit{.ID = "i",
                                                     .Revision = 0,
                                                     .Name = "n",
                                                     .Title = "",
                                                     .Type = "t",
                                                     .Scope = "s",
                                                     .Score = 0.75,
                                                     .Freshness = "fresh",
                                                     .Reason = "r",
                                                     .Snippet = "x"})),
            R"({"id":"i","revision":0,"name":"n","type":"t","scope":"s","score":0.75,)"
            R"("freshness":"fresh","reason":"r","snippet":"x"})");
}

// ---- the view over a memory set given by hand ----

// Only the memory calls of a controller: a fixed set and last recall.
class setOnlyMemory : public control::MemoryControl {
 public:
  // The changing calls answer with default values, since memoryForCtrl is expected to read from
  // the set and the last recall alone.
  base::Error ForgetMemory(std::string_view) override { return {}; }
  memory::RecallResult LastMemoryRecall() override { return recall; }
  // Shares ownership of the set with the caller. The pointer is null until a test assigns one,
  // which stands for a controller with memory turned off.
  std::shared_ptr<const memory::Set> Memory() override { return set; }
  std::vector<memory::Memory> MemoryRevisions(std::string_view) override { return {}; }
  void QueueMemory(std::string) override {}
  base::Result<std::string> QuickAdd(std::string_view, std::string_view) override { return {}; }
  base::Result<memory::Memory> RestoreArchivedMemory(std::string_view) override { return {}; }
  base::Result<memory::Memory> RestoreMemory(std::string_view, int64_t) override { return {}; }
  base::Result<std::string> SaveDoc(std::string_view, std::string_view) override { return {}; }
  base::Result<std::string> SaveMemory(const memory::Memory&) override { return {}; }

  std::shared_ptr<const memory::Set> set;
  memory::RecallResult recall;
};

class MemoryForCtrlTest : public ::testing::Test {
 protected:
  // A fact file written as the store writes it.
  void putFact(const std::string& dir, const memory::Memory& m) {
    // The file is named after the fact and its text comes from the store's own renderer, so the
    // tests follow the store's file format without repeating it.
    put(dir + "/" + m.Name + ".md", memory::render(m.Name, m));
  }
  testsupport::TempDir tmp_;
};

// A null controller and a controller whose set is null must both give exactly the zero view, with
// Available false, instead of a crash or a partly filled page.
TEST_F(MemoryForCtrlTest, NoControllerOrNoMemoryGivesTheEmptyView) {
  EXPECT_EQ(memoryForCtrl(nullptr, base::Time{}), MemoryView{});
  setOnlyMemory off;
  EXPECT_EQ(memoryForCtrl(&off, base::Time{}), MemoryView{});
}

TEST_F(MemoryForCtrlTest, SharedStoreFolderListsFactsOnceAndRecallIsCopied) {
  const std::string dir = tmp_.path() + "/store";
  const base::Time now = at("2025-06-01T00:00:00Z");
  // Counts in whole 24-hour steps back from the fixed now, so the ages do not depend on the zone
  // or the day the test runs.
  const auto daysAgo = [&](int d) { return now - std::chrono::hours(24 * d); };
  // All three facts were created 60 days ago and differ in their update: 1, 20 and 50 days back.
  // Since they must come out as fresh, current and stale, freshness has to follow UpdatedAt and
  // not CreatedAt.
  putFact(dir, {.ID = "mem-a",
                .Revision = 1,
                .CreatedAt = daysAgo(60),
                .UpdatedAt = daysAgo(1),
                .Name = "api-style",
                .Title = "",
                .Description = "d",
                .Type = "reference",
                .Scope = "project",
                .Body = "fresh"});
  putFact(dir, {.ID = "mem-b",
                .Revision = 3,
                .CreatedAt = daysAgo(60),
                .UpdatedAt = daysAgo(20),
                .Name = "build",
                .Title = "",
                .Description = "d",
                .Type = "reference",
                .Scope = "project",
                .Body = "current"});
  putFact(dir, {.ID = "mem-c",
                .Revision = 1,
                .CreatedAt = daysAgo(60),
                .UpdatedAt = daysAgo(50),
                .Name = "ci",
                .Title = "",
                .Description = "d",
                .Type = "reference",
                .Scope = "project",
                .Body = "stale"});
  auto set = std::make_shared<memory::Set>();
  // Both scopes point at one folder. Reading it once per scope would list six facts instead of
  // three and could report each fact as shadowing itself, which the size and conflict checks below
  // rule out.
  set->Store = {.Dir = dir, .GlobalDir = dir};
  set->CWD = tmp_.path();
  setOnlyMemory ctrl;
  ctrl.set = set;
  // The hit has the title "API" while the stored fact of the same id has none. The expected trace
  // keeps "API", so it must be copied from the recall result and not looked up in the store again.
  memory::RecallHit hit;
  hit.Memory = {.ID = "mem-a",
                .Revision = 1,
                .CreatedAt = {},
                .UpdatedAt = {},
                .Name = "api-style",
                .Title = "API",
                .Description = "d",
                .Type = "reference",
                .Scope = "project",
                .Body = "b"};
  hit.Score = 1.5;
  hit.Freshness = "fresh";
  hit.Reason = "matched api; project scope";
  hit.Snippet = "snip";
  ctrl.recall.Query = "api";
  ctrl.recall.Hits = {hit};
  ctrl.recall.Omitted = 2;
  ctrl.recall.CharBudget = 2400;
  ctrl.recall.UsedChars = 80;

  const MemoryView v = memoryForCtrl(&ctrl, now);
  EXPECT_TRUE(v.Available);
  EXPECT_EQ(v.StoreDir, dir);
  EXPECT_EQ(v.StoreGlobalDir, dir);
  // Stops the test on a wrong count, because the checks below index into the list. The order
  // api-style, build, ci is by name.
  ASSERT_EQ(v.Facts.size(), 3u);
  EXPECT_EQ(v.Facts[0].Name, "api-style");
  EXPECT_EQ(v.Facts[0].Freshness, "fresh");
  EXPECT_EQ(v.Facts[1].Freshness, "current");
  EXPECT_EQ(v.Facts[2].Freshness, "stale");
  // Fifty days before 2025-06-01: 31 days lead back to 1 May and the other 19 to 12 April.
  EXPECT_EQ(v.Facts[2].UpdatedAt, "2025-04-12T00:00:00Z");
  EXPECT_TRUE(v.Conflicts.empty());
  EXPECT_EQ(v.LastRecall, (MemoryRecallTrace{.Query = "api",
                                             .Hits = {{.ID = "mem-a",
                                                       .Revision = 1,
                                                       .Name = "api-style",
                                                       .Title = "API",
                                                       .Type = "reference",
                                                       .Scope = "project",
                                                       .Score = 1.5,
                                                       .Freshness = "fresh",
                                                       .Reason = "matched api; project scope",
                                                       .Snippet = "snip"}},
                                             .Omitted = 2,
                                             .CharBudget = 2400,
                                             .UsedChars = 80,
                                             .Suppressed = ""}));
  // Without a user folder there is no user scope.
  ASSERT_EQ(v.Scopes.size(), 2u);
  // The set has a working directory but no user folder, so the list starts at "project"; callers
  // cannot assume that index 0 is the user scope.
  EXPECT_EQ(v.Scopes[0].Scope, "project");
  EXPECT_EQ(v.Scopes[1].Scope, "local");
}

// ---- the operations over a real controller ----

// A remote workbench target that is connected and answers nothing.
class memoryRemoteSeam : public remoteWorkbenchSeam {
 public:
  bool targetIsRemote() const override { return true; }
  activeRemoteWorkbenchView active() const override { return view; }
  // A test fills this in before handing the seam to the app; active() returns a copy of it.
  activeRemoteWorkbenchView view;
};

class MemoryViewsTest : public testing::AppTest {
 protected:
  // The order matters. The vendor must be up before its URL goes into the configuration, and both
  // the configuration and AGENTS.md must exist before the runtime starts and the tab is opened,
  // because the tests expect the controller to have that document in its set from the beginning.
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_MEMORY_VIEWS_TEST_KEY", true);
    put(work_ + "/AGENTS.md", "# Project\n\nUse tabs.\n");
    StartWithRealRuntime();
    tab_ = OpenBuiltProjectTab(work_);
    // The tab's controller pointer is shared state of the app, so it is read under the app's lock.
    // The shared pointer copied here keeps the controller alive for the helpers below.
    std::shared_lock lock(app_->mu);
    ctrl_ = tab_->Ctrl;
    ASSERT_TRUE(ctrl_) << tab_->StartupErr;
    ASSERT_TRUE(ctrl_->Memory());
  }
  void TearDown() override {
    // Shuts the app down while the base fixture's resources still exist, then lets the base class
    // clean up.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  // Asks the controller for its set on each call and returns the store by value, since the shared
  // pointer it is read through is gone when the expression ends.
  memory::Store store() { return ctrl_->Memory()->Store; }
  // Saves a fact through the controller; its path.
  std::string save(std::string name, std::string scope, std::string body, std::string title = "") {
    // ID and Revision are left unset for the store to assign: a first save gives revision 1, and
    // saving the same name again adds a revision. The description reads m.Name, not name, because
    // name has been moved from by then.
    memory::Memory m;
    m.Name = std::move(name);
    m.Title = std::move(title);
    m.Description = "about " + m.Name;
    m.Type = "project";
    m.Scope = std::move(scope);
    m.Body = std::move(body);
    // A failed save is recorded but does not stop the test, and the caller gets an empty path.
    auto saved = ctrl_->SaveMemory(m);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? *saved : "";
  }
  // Joins scope and name, as in "project/lint-rule", so that one comparison checks which facts are
  // listed, their scopes and their order.
  static std::vector<std::string> names(const std::vector<MemoryFact>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts) out.push_back(f.Scope + "/" + f.Name);
    return out;
  }

  testvendor::Vendor vendor_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<control::SessionAPI> ctrl_;
};

TEST_F(MemoryViewsTest, ViewShowsDocumentsFactsConflictsArchivesAndScopes) {
  save("deploy-steps", "project", "run make deploy");
  // A global fact of the same name, as another project saved it.
  memory::Memory global;
  // Written to the global folder directly, bypassing the controller. The fact can then appear in
  // the page only if the page reads the folder itself.
  global.ID = "mem-00000000000000000000000000000001";
  global.Revision = 1;
  global.CreatedAt = global.UpdatedAt = at("2025-03-04T05:06:07Z");
  global.Name = "deploy-steps";
  global.Description = "elsewhere";
  global.Type = "project";
  global.Scope = "global";
  global.Body = "run the global deploy";
  put(store().GlobalDir + "/deploy-steps.md", memory::render(global.Name, global));
  save("old-notes", "project", "obsolete");
  // The scope prefix picks the project's fact. A base::Error that tests false means success, here
  // and in the other checks of this form.
  ASSERT_FALSE(app_->Forget("project/old-notes"));

  const MemoryView v = app_->MemoryForTab(tab_->ID);
  ASSERT_TRUE(v.Available);
  EXPECT_EQ(v.StoreDir, store().Dir);
  EXPECT_EQ(v.StoreGlobalDir, store().GlobalDir);
  EXPECT_FALSE(v.StoreGlobalDir.empty());

  ASSERT_FALSE(v.Docs.empty());
  const MemoryDoc& doc = v.Docs.back();
  EXPECT_EQ(fs::path(doc.Path).filename(), "AGENTS.md");
  EXPECT_EQ(doc.Scope, "project");
  EXPECT_NE(doc.Body.find("Use tabs."), std::string::npos);
  for (const auto& d : v.Docs) EXPECT_EQ(d.Precedence, d.Order);

  // Equal names are ordered by scope, and "global" sorts before "project". The conflict checks
  // below rely on this: index 1 is the project fact and index 0 the global one it shadows.
  EXPECT_EQ(names(v.Facts),
            (std::vector<std::string>{"global/deploy-steps", "project/deploy-steps"}));
  for (const auto& f : v.Facts) {
    EXPECT_FALSE(f.ID.empty());
    EXPECT_EQ(f.Revision, 1);
    EXPECT_TRUE(f.CreatedAt.ends_with("Z")) << f.CreatedAt;
    EXPECT_FALSE(f.Freshness.empty());
  }
  ASSERT_EQ(v.Conflicts.size(), 1u);
  EXPECT_EQ(v.Conflicts[0].Key, "name:deploy-steps");
  EXPECT_EQ(v.Conflicts[0].ProjectID, v.Facts[1].ID);
  EXPECT_EQ(v.Conflicts[0].GlobalID, v.Facts[0].ID);
  EXPECT_EQ(v.Conflicts[0].ProjectName, "deploy-steps");
  EXPECT_EQ(v.Conflicts[0].Resolution, "project_over_global");

  ASSERT_EQ(v.Archives.size(), 1u);
  EXPECT_EQ(v.Archives[0].Name, "old-notes");
  EXPECT_EQ(fs::path(v.Archives[0].Path).parent_path().filename(), ".archive");
  EXPECT_TRUE(fs::exists(v.Archives[0].Path));
  // Named by the store in UTC, shown to the second.
  EXPECT_EQ(v.Archives[0].ArchivedAt.size(), 20u) << v.Archives[0].ArchivedAt;
  // Together with the length of 20, as in "2025-03-04T05:06:07Z", this excludes both a fraction
  // and a numeric offset.
  EXPECT_TRUE(v.Archives[0].ArchivedAt.ends_with("Z"));

  ASSERT_EQ(v.Scopes.size(), 3u);
  EXPECT_EQ(v.Scopes[0].Scope, "user");
  // The project scope's target is the very AGENTS.md that was loaded as the last document, so a
  // quick note goes into a file the page already shows.
  EXPECT_EQ(v.Scopes[1], (MemoryScope{"project", doc.Path}));
  EXPECT_EQ(v.Scopes[2].Scope, "local");
  EXPECT_TRUE(v.LastRecall.Hits.empty());

  // The plain form is the active tab's, and over the bridge every list is an array.
  EXPECT_EQ(app_->Memory(), v);
}

TEST_F(MemoryViewsTest, FactTimesAndFreshnessFollowTheFileAndTheAppClock) {
  const std::string dir = store().Dir;
  // No fact has been saved in this test, so the store folder may not exist yet.
  fs::create_directories(dir);
  // Written as raw text instead of through the renderer, to get times with a +08:00 offset into
  // the file. The page must still show them in UTC: 05:06:07.120 becomes 21:06:07.12Z on the day
  // before.
  put(dir + "/zoned.md",
      "---\nid: mem-0123456789abcdef0123456789abcdef\nrevision: 1\n"
      "created_at: 2025-03-04T05:06:07.120+08:00\nupdated_at: 2025-03-04T05:06:07.120+08:00\n"
      "name: zoned\ndescription: z\nmetadata:\n  type: reference\n  scope: project\n---\n\nbody\n");
  // Ten days after the update: fresh for a reference; forty: current; fifty: stale.
  const base::Time updated = at("2025-03-03T21:06:07.12Z");
  // Advance takes a step, not a target, so the current reading is subtracted to land exactly ten
  // days after the update wherever the clock started.
  clock_.Advance(updated + std::chrono::hours(24 * 10) - clock_.Now());
  MemoryView v = app_->Memory();
  ASSERT_EQ(v.Facts.size(), 1u);
  EXPECT_EQ(v.Facts[0].CreatedAt, "2025-03-03T21:06:07.12Z");
  EXPECT_EQ(v.Facts[0].UpdatedAt, "2025-03-03T21:06:07.12Z");
  EXPECT_EQ(v.Facts[0].Freshness, "fresh");
  // The file stays untouched from here on. Ages of 40 and then 50 days change the answer, so
  // freshness is worked out again at each request and not stored.
  clock_.Advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(app_->Memory().Facts[0].Freshness, "current");
  clock_.Advance(std::chrono::hours(24 * 10));
  EXPECT_EQ(app_->Memory().Facts[0].Freshness, "stale");
}

TEST_F(MemoryViewsTest, QuickNotesGoToTheScopeWrittenExactly) {
  const MemoryView before = app_->Memory();
  ASSERT_EQ(before.Scopes.size(), 3u);
  const std::string user = before.Scopes[0].Path, project = before.Scopes[1].Path,
                    local = before.Scopes[2].Path;
  struct Case {
    std::string scope, note, file;
  };
  // The match is case-sensitive: "User", "LOCAL" and the empty scope are not refused but fall back
  // to the project file, and the returned path tells the caller where the note went.
  const Case cases[] = {
      {"project", "note for project", project},
      {"User", "capital user", project},
      {"", "no scope", project},
      {"LOCAL", "loud local", project},
      {"user", "note for user", user},
      {"local", "note for local", local},
  };
  for (const auto& c : cases) {
    auto path = app_->RememberForTab(tab_->ID, c.scope, c.note);
    ASSERT_TRUE(path) << c.scope << ": " << path.error().Message();
    EXPECT_EQ(*path, c.file) << c.scope;
    // Notes are appended as one-line list items, and several cases share the project file, so each
    // looks for its own text instead of comparing the whole file.
    EXPECT_NE(read(c.file).find("- " + c.note + "\n"), std::string::npos) << c.scope;
  }
  EXPECT_NE(read(project).find("Use tabs."), std::string::npos);  // appended, not replaced
}

TEST_F(MemoryViewsTest, ForgetThenRestoreTheArchive) {
  save("lint-rule", "project", "use the strict profile", "Lint rule");
  // An empty tab id stands for the active tab, and the fact may be named by its file name, ".md"
  // included.
  ASSERT_FALSE(app_->ForgetForTab("", "lint-rule.md"));
  MemoryView v = app_->Memory();
  EXPECT_TRUE(v.Facts.empty());
  ASSERT_EQ(v.Archives.size(), 1u);
  // The archive file's path is the handle for restoring it; there is no separate archive id.
  const std::string archive = v.Archives[0].Path;

  auto restored = app_->RestoreArchivedMemoryForTab(tab_->ID, archive);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Name, "lint-rule");
  EXPECT_EQ(restored->Title, "Lint rule");
  EXPECT_EQ(restored->Body, "use the strict profile");
  // Bringing a fact back counts as a change, so revision 1 returns as 2 and does not reuse its old
  // number.
  EXPECT_EQ(restored->Revision, 2);
  EXPECT_FALSE(restored->UpdatedAt.empty());
  v = app_->Memory();
  EXPECT_EQ(names(v.Facts), (std::vector<std::string>{"project/lint-rule"}));
  // The returned record equals the listed one in all fields, freshness included, so a caller can
  // use it without reloading the page. The archive entry is used up by the restore.
  EXPECT_EQ(v.Facts[0], *restored);
  EXPECT_TRUE(v.Archives.empty());

  // Archived again, then a new fact takes the name: the archive cannot come back over it.
  ASSERT_FALSE(app_->Forget("lint-rule"));
  const std::string again = app_->Memory().Archives.at(0).Path;
  save("lint-rule", "project", "a new rule");
  auto refused = app_->RestoreArchivedMemory(again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("memory name \"lint-rule\" is already active"))
      << refused.error().Message();
  // A refused restore must leave both sides alone: the archive file remains and the active fact
  // keeps its new body.
  EXPECT_TRUE(fs::exists(again));
  EXPECT_EQ(app_->Memory().Facts.at(0).Body, "a new rule");
}

TEST_F(MemoryViewsTest, RevisionsNewestFirstAndRestoreOfOne) {
  save("style", "project", "first");
  save("style", "project", "second");
  save("style", "project", "third");
  const std::vector<MemoryFact> revs = app_->MemoryRevisionsForTab(tab_->ID, "project/style");
  // At least two are needed for the loop below to compare anything; strict comparison also rules
  // out duplicate revision numbers.
  ASSERT_GE(revs.size(), 2u);
  for (size_t i = 1; i < revs.size(); ++i) EXPECT_GT(revs[i - 1].Revision, revs[i].Revision);
  int64_t firstRev = 0;
  // Finds the revision by its body, so the test does not assume its number. The starting 0 serves
  // as "not found".
  for (const auto& r : revs) {
    if (r.Body == "first") firstRev = r.Revision;
  }
  ASSERT_NE(firstRev, 0);

  auto restored = app_->RestoreMemoryRevision("style", firstRev);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Body, "first");
  // Three saves and one restore make revision 4: restoring copies the old content forward and does
  // not rewind the history.
  EXPECT_EQ(restored->Revision, 4);
  EXPECT_EQ(app_->Memory().Facts.at(0).Body, "first");

  // The store names the fact by its id.
  const std::string id = app_->Memory().Facts.at(0).ID;
  // The fact exists but the revision does not, so the error carries the fact's resolved id. An
  // unknown name, below, has no id to resolve to and is repeated as it was given.
  auto missing = app_->RestoreMemoryRevisionForTab(tab_->ID, "style", 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "memory \"" + id + "\" revision 99 not found");
  auto none = app_->RestoreMemoryRevision("nothing-here", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "memory \"nothing-here\" not found");
  EXPECT_TRUE(app_->MemoryRevisions("nothing-here").empty());
}

TEST_F(MemoryViewsTest, SaveDocWritesOnlyTheSetsOwnFiles) {
  const std::string project = app_->Memory().Scopes.at(1).Path;
  auto saved = app_->SaveDocForTab(tab_->ID, project, "# Project\n\nUse spaces.\n\n\n");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, project);
  // The three line breaks at the end are reduced to one, so the stored text can differ from what
  // was passed in.
  EXPECT_EQ(read(project), "# Project\n\nUse spaces.\n");
  EXPECT_NE(app_->Memory().Docs.back().Body.find("Use spaces."), std::string::npos);

  // Being inside the workspace is not enough to be writable; the path has to be one of the set's
  // own documents. The refusal comes before any file is created.
  const std::string other = work_ + "/notes.md";
  auto refused = app_->SaveDoc(other, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to write \"" + other + "\": not a recognized memory file");
  EXPECT_FALSE(fs::exists(other));
  auto blank = app_->SaveDoc("", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "no path given");
}

TEST_F(MemoryViewsTest, WithoutAControllerNothingHappens) {
  // A tab whose controller is still being built, and a tab that does not exist.
  auto building = app_->createTabEntry("project", work_, "");
  {
    // The tab map belongs to the app's shared state, so adding to it takes the exclusive lock.
    std::unique_lock lock(app_->mu);
    app_->tabs[building->ID] = building;
  }
  for (const std::string& id : {building->ID, std::string("no_such_tab")}) {
    EXPECT_EQ(app_->MemoryForTab(id), MemoryView{}) << id;
    // A missing controller is answered with quiet success and empty values, not an error. A caller
    // must look at the empty path or record to learn that nothing was stored.
    EXPECT_FALSE(app_->ForgetForTab(id, "anything")) << id;
    EXPECT_EQ(app_->RememberForTab(id, "project", "lost").value(), "") << id;
    EXPECT_EQ(app_->SaveDocForTab(id, work_ + "/AGENTS.md", "gone").value(), "") << id;
    EXPECT_EQ(app_->RestoreArchivedMemoryForTab(id, "/x.md").value(), MemoryFact{}) << id;
    EXPECT_EQ(app_->RestoreMemoryRevisionForTab(id, "x", 1).value(), MemoryFact{}) << id;
    EXPECT_TRUE(app_->MemoryRevisionsForTab(id, "x").empty()) << id;
  }
  // One of the calls above aimed at this existing document; its unchanged text shows that the save
  // did not fall through to another tab's controller.
  EXPECT_EQ(read(work_ + "/AGENTS.md"), "# Project\n\nUse tabs.\n");
}

TEST_F(MemoryViewsTest, RemoteTargetShowsNothingAndRefusesChanges) {
  // Must come before the remote target is installed, as changes are refused afterwards. It leaves
  // a real local fact that the page then has to hide.
  save("kept", "project", "stays");
  const std::string project = app_->Memory().Scopes.at(1).Path;
  auto seam = std::make_shared<memoryRemoteSeam>();
  seam->view.client = std::make_shared<testing::FakeHistoryClient>();
  seam->view.ok = true;
  app_->remoteWorkbench = seam;

  // Reads give empty results while changes give an error: the tab's local controller still holds
  // the fact, but showing it would present local memory as that of the remote host.
  EXPECT_EQ(app_->MemoryForTab(tab_->ID), MemoryView{});
  EXPECT_TRUE(app_->MemoryRevisions("kept").empty());
  const std::string want = "CAPABILITY_UNAVAILABLE: Remote Memory is not available in V1";
  EXPECT_EQ(app_->RememberForTab(tab_->ID, "project", "x").error().Message(), want);
  EXPECT_EQ(app_->Remember("project", "x").error().Message(), want);
  EXPECT_EQ(app_->ForgetForTab(tab_->ID, "kept").Message(), want);
  EXPECT_EQ(app_->RestoreArchivedMemory("/x.md").error().Message(), want);
  EXPECT_EQ(app_->RestoreMemoryRevisionForTab(tab_->ID, "kept", 1).error().Message(), want);
  EXPECT_EQ(app_->SaveDoc(project, "x").error().Message(), want);
  // No-controller tabs are refused too: the active target decides.
  EXPECT_EQ(app_->ForgetForTab("no_such_tab", "kept").Message(), want);

  // Going back to the local target makes the fact visible again, and the unchanged document proves
  // that the refused calls wrote nothing.
  app_->remoteWorkbench = nullptr;
  EXPECT_EQ(read(project), "# Project\n\nUse tabs.\n");
  EXPECT_EQ(names(app_->Memory().Facts), (std::vector<std::string>{"project/kept"}));
}

TEST_F(MemoryViewsTest, BoundOperationsAnswerInJson) {
  save("kept", "project", "stays");
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Wraps the operation and its arguments in the bridge's JSON message. Arguments are positional,
  // so a call without any passes an empty array, and the origin has to match the one allowed
  // above.
  auto call = [&](std::string_view op, const base::Json& args) {
    return bridge.Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  };
  auto view = base::ParseJson(call("MemoryForTab", {tab_->ID}).value()).value();
  EXPECT_EQ(view["available"], true);
  EXPECT_EQ(view["facts"][0]["name"], "kept");
  EXPECT_EQ(base::ParseJson(call("Memory", base::Json::array()).value()).value(), view);
  EXPECT_EQ(call("MemoryRevisionsForTab", {"no_such_tab", "kept"}).value(), "[]");
  // Success without a value is "null", whereas an empty path is the JSON string "" and an empty
  // list is "[]", so the front end can tell the three apart.
  EXPECT_EQ(call("ForgetForTab", {"no_such_tab", "kept"}).value(), "null");
  EXPECT_EQ(call("RememberForTab", {"no_such_tab", "project", "x"}).value(), R"("")");
  EXPECT_EQ(call("RestoreMemoryRevision", {"kept", 7}).error().Message(),
            "memory \"" + view["facts"][0]["id"].get<std::string>() + "\" revision 7 not found");
  // Arguments are counted from 1 and not converted: the string "1" is rejected as the third
  // argument before the revision is looked up.
  EXPECT_EQ(call("RestoreMemoryRevisionForTab", {"", "kept", "1"}).error().Message(),
            "bridge: RestoreMemoryRevisionForTab: argument 3: want integer");
  for (const char* op :
       {"Remember", "Forget", "RestoreArchivedMemory", "RestoreArchivedMemoryForTab",
        "MemoryRevisions", "SaveDoc", "SaveDocForTab"}) {
    // Keeps one list for the search, so both iterators come from the same container. These
    // operations are checked for being registered, not called.
    const auto names = bridge.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), op), names.end()) << op;
  }
}

}  // namespace
}  // namespace kestovan::desktop
