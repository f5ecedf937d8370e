/*
 * Exercises the configuration repair on real files in a test folder, comparing the report, the
 * files left behind, the undo record and the log. Most runs use a fixed clock, which makes
 * quarantine names and transaction ids predictable, and a test that repairs repeatedly advances
 * the seconds to get a new name. One test stops a child process between the rename and the commit
 * to show that a later run settles the change.
 */
#include "repair/config_repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "repair/repair.h"
#include "repair/transaction.h"
#include "repair/transaction_testing.h"
#include "testsupport/child.h"

namespace kestovan::repair {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kBrokenConfig;
using testing::kGoodConfig;
using testing::RepairTestTime;
using testing::ScopedWorkingDir;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The base fixture supplies the paths of the user file, snapshot, journal and log; this one adds a
// project folder. The folder is created in the constructor body, after project_ has been
// initialised, so tests can write the project file at once.
class ConfigRepairTest : public testing::RepairStateTest {
 protected:
  ConfigRepairTest() { std::filesystem::create_directories(project_); }

  // An applying run at the fixed repair time (plus extra seconds).
  static ConfigRepairOptions Applying(ConfigRepairOptions o = {}, int extra_seconds = 0) {
    // Overrides only Apply and Now; the scope, root, permission and states passed in are kept.
    o.Apply = true;
    o.Now = [extra_seconds] { return RepairTestTime(extra_seconds); };
    return o;
  }
  // Pass the same extra seconds as to Applying, or the names differ: 0 ends in 013000Z, 5 in
  // 013005Z.
  static std::string Quarantine(const std::string& target, int extra_seconds = 0) {
    return configQuarantinePath(target, RepairTestTime(extra_seconds));
  }
  // Gets the id the same way InspectAndRepairConfig does when it captures states, so the two can
  // be compared.
  static std::string StateOf(const std::string& path) {
    return repairPlanFileSnapshotFor(path, path).state_id;
  }

  // Must stay declared before project_config_, which is built from it.
  const std::string project_ = dir_ / "project";
  const std::string project_config_ = project_ + "/kestovan.toml";
};

TEST_F(ConfigRepairTest, DryRunOnlyReports) {
  Write(user_config_, kBrokenConfig);
  Write(project_config_, kBrokenConfig);
  const ConfigRepairResult r = InspectAndRepairConfig({.Root = project_});
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_THAT(r.Report.Checks, SizeIs(2));
  const ConfigCheck& global = r.Report.Checks[0];
  EXPECT_EQ(global.Scope, "global");
  EXPECT_EQ(global.Path, user_config_);
  EXPECT_TRUE(global.Exists);
  EXPECT_FALSE(global.Valid);
  EXPECT_THAT(global.Error, StartsWith("config: "));
  EXPECT_EQ(global.SnapshotPath, snapshot_);
  // The project file is inspected although AllowProject is off, since that flag only governs
  // repair.
  EXPECT_EQ(r.Report.Checks[1].Path, project_config_);
  EXPECT_FALSE(r.Report.Checks[1].Valid);
  EXPECT_THAT(r.Report.Applied, IsEmpty());

  EXPECT_EQ(Read(user_config_), kBrokenConfig);
  EXPECT_EQ(Read(project_config_), kBrokenConfig);
  EXPECT_FALSE(Exists(repair_dir_));
  EXPECT_FALSE(Exists(dir_ / "cache/kestovan"));  // no lock taken

  // Compares the whole text, so the order of the keys counts too. Paths and the error go through
  // CompactJson to be quoted and escaped as in the real output.
  EXPECT_EQ(base::CompactJson(ToJson(r.Report.Checks[0])),
            "{\"scope\":\"global\",\"path\":" + base::CompactJson(base::Json(user_config_)) +
                ",\"exists\":true,\"valid\":false,\"error\":" +
                base::CompactJson(base::Json(global.Error)) +
                ",\"snapshotPath\":" + base::CompactJson(base::Json(snapshot_)) + "}");
  // An empty report still has both arrays, not null or absent keys.
  EXPECT_EQ(base::IndentJson(ToJson(ConfigReport{})), "{\n  \"checks\": [],\n  \"applied\": []\n}");
}

TEST_F(ConfigRepairTest, MissingFilesAreValidAndNeverRepaired) {
  const ConfigRepairResult r = InspectAndRepairConfig(Applying({.Root = project_}));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  ASSERT_THAT(r.Report.Checks, SizeIs(2));
  for (const ConfigCheck& c : r.Report.Checks) {
    EXPECT_FALSE(c.Exists) << c.Scope;
    EXPECT_TRUE(c.Valid) << c.Scope;
    EXPECT_EQ(c.Error, "") << c.Scope;
  }
  EXPECT_THAT(r.Report.Applied, IsEmpty());
  // No change was added to the transaction, so there is no undo state to commit and nothing to
  // log.
  EXPECT_FALSE(Exists(last_repair_));
  EXPECT_FALSE(Exists(log_));
}

TEST_F(ConfigRepairTest, QuarantinesAndRestoresTheSnapshot) {
  Write(user_config_, kBrokenConfig);
  Write(snapshot_, kGoodConfig);
  // Taken before the repair, while the broken file is still at its path, because the journal must
  // hold the state from before the move.
  const std::string previous_state = repairPlanReleaseNodeStateFor(user_config_, user_config_);
  const ConfigRepairResult r = InspectAndRepairConfig(Applying());
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Spelled out instead of using Quarantine, so the stamp format itself is tested and not just
  // compared with the function that makes it.
  const std::string q = user_config_ + ".kestovan-quarantine-20261216T013000Z";
  EXPECT_THAT(r.Report.Applied,
              ElementsAre("quarantined global config at " + q,
                          "restored global config from last-known-good snapshot"));
  EXPECT_EQ(Read(q), kBrokenConfig);
  EXPECT_EQ(Read(user_config_), kGoodConfig);
  EXPECT_EQ(Mode(user_config_), 0600u);
  ASSERT_THAT(r.Report.Checks, SizeIs(2));
  // The check describes the file after the repair: the entry made before it was invalid and has
  // been replaced.
  EXPECT_TRUE(r.Report.Checks[0].Exists);
  EXPECT_TRUE(r.Report.Checks[0].Valid);
  EXPECT_EQ(r.Report.Checks[0].SnapshotPath, snapshot_);

  auto last = ReadLastRepair();
  ASSERT_TRUE(last) << last.error().Message();
  // The number is the repair time in nanoseconds since 1970: 2026-12-16T01:30:00Z is 1797384600
  // seconds.
  EXPECT_EQ(last->ID, "repair-1797384600000000000");
  EXPECT_EQ(last->CreatedAt, "2026-12-16T01:30:00Z");
  // Prepared is not set in the expected entry, unlike in the one configQuarantineChange makes,
  // because this change has been committed.
  EXPECT_THAT(last->Changes, ElementsAre(RepairChange{.Scope = "global",
                                                      .TargetPath = user_config_,
                                                      .PreviousPath = q,
                                                      .PreviousStateID = previous_state}));
  // The log holds one line, the same transaction as the undo record, so the run logged it exactly
  // once.
  EXPECT_EQ(Read(log_), base::CompactJson(ToJson(*last)) + "\n");
  EXPECT_EQ(Mode(log_), 0600u);
  EXPECT_FALSE(Exists(pending_));
  // After the commit the journal is gone from its pending name and one entry with a cleanup name
  // remains in the folder.
  EXPECT_THAT(Named(repair_dir_, "pending-repair.json.kestovan-cleanup-"), SizeIs(1));
}

TEST_F(ConfigRepairTest, WithoutSnapshotTheDefaultsApply) {
  Write(user_config_, kBrokenConfig);
  const ConfigRepairResult r = InspectAndRepairConfig(Applying());
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_THAT(r.Report.Applied,
              ElementsAre("quarantined global config at " + Quarantine(user_config_)));
  EXPECT_FALSE(Exists(user_config_));
  // The second inspection finds no file, and a missing file is valid, so a successful repair can
  // end with Exists false.
  EXPECT_FALSE(r.Report.Checks[0].Exists);
  EXPECT_TRUE(r.Report.Checks[0].Valid);
}

TEST_F(ConfigRepairTest, InvalidSnapshotLeavesTheQuarantineAndNoFile) {
  Write(user_config_, kBrokenConfig);
  Write(snapshot_, "[[[\n");
  const ConfigRepairResult r = InspectAndRepairConfig(Applying());
  // The first "config: " ends the repair's own prefix and the second begins the validator's
  // message. The snapshot was readable, so it was captured and only failed when validated.
  EXPECT_THAT(r.Err.Message(), StartsWith("restore confirmed last-known-good config: config: "));
  EXPECT_EQ(Read(Quarantine(user_config_)), kBrokenConfig);
  EXPECT_FALSE(Exists(user_config_));
  // The report so far: the check made before the repair, and the quarantine.
  ASSERT_THAT(r.Report.Checks, SizeIs(1));
  EXPECT_FALSE(r.Report.Checks[0].Valid);
  EXPECT_THAT(r.Report.Applied,
              ElementsAre("quarantined global config at " + Quarantine(user_config_)));
  // The committed quarantine is the undo state and is logged.
  auto last = ReadLastRepair();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Read(log_), base::CompactJson(ToJson(*last)) + "\n");
}

TEST_F(ConfigRepairTest, ScopeAndProjectPermission) {
  // The columns are the scope, the project permission, and whether the user and project files are
  // expected to be quarantined. The last row shows that naming the project in the scope is not
  // enough without the permission.
  const struct {
    std::string scope;
    bool allow_project;
    bool global_repaired, project_repaired;
  } cases[] = {
      {"", false, true, false},         {"", true, true, true},
      {"global", true, true, false},    {"project", true, false, true},
      {"project", false, false, false},
  };
  int second = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + (c.allow_project ? " allow project" : ""));
    ++second;  // a fresh quarantine name each run
    // Both files are written anew because the previous round may have moved either of them away.
    Write(user_config_, kBrokenConfig);
    Write(project_config_, kBrokenConfig);
    const ConfigRepairResult r = InspectAndRepairConfig(
        Applying({.Root = project_, .AllowProject = c.allow_project, .Scope = c.scope}, second));
    ASSERT_FALSE(r.Err) << r.Err.Message();
    std::vector<std::string> want;
    if (c.global_repaired) {
      want.push_back("quarantined global config at " + Quarantine(user_config_, second));
    }
    if (c.project_repaired) {
      want.push_back("quarantined project config at " + Quarantine(project_config_, second));
    }
    EXPECT_EQ(r.Report.Applied, want);
    // There is no snapshot in this test, so a repaired user file is gone rather than replaced.
    EXPECT_EQ(Exists(user_config_), !c.global_repaired);
    EXPECT_EQ(Exists(project_config_), !c.project_repaired);
    // A quarantined project file is inspected again as missing and so valid; one left in place is
    // still broken.
    EXPECT_EQ(r.Report.Checks[1].Valid, c.project_repaired);
  }

  // Both modes are tried because they refuse the scope in different places: a dry run in
  // inspectAndRepairConfigUnlocked, an applying run already in configRepairTargetPaths.
  for (bool apply : {false, true}) {
    const ConfigRepairResult r = InspectAndRepairConfig({.Apply = apply, .Scope = "both"});
    EXPECT_EQ(r.Err.Message(), "unknown config repair scope \"both\"");
    EXPECT_THAT(r.Report.Checks, IsEmpty());
  }
}

TEST_F(ConfigRepairTest, FileChangedSinceConfirmationIsNotQuarantined) {
  Write(user_config_, kBrokenConfig);
  ConfigRepairOptions o = Applying();
  RepairStateMap confirmed;
  const std::vector<std::string> targets = configRepairTargetPaths(o).value();
  for (const std::string& path : targets) {
    confirmed[path] = StateOf(path);
  }
  o.ExpectedStates = confirmed;
  // Stands for an edit made between preview and confirmation; it is invalid too, so only the state
  // comparison can keep it from being quarantined.
  Write(user_config_, "edited = [\n");
  ConfigRepairResult r = InspectAndRepairConfig(o);
  EXPECT_EQ(r.Err.Message(),
            "repair plan preview changed since confirmation; re-preview and re-confirm (expected " +
                confirmed[user_config_] + ", got " + StateOf(user_config_) + ")");
  // The states are compared before any inspection, so the report is still empty.
  EXPECT_THAT(r.Report.Checks, IsEmpty());
  EXPECT_EQ(Read(user_config_), "edited = [\n");
  EXPECT_THAT(Named(home_, "config.toml.kestovan-"), IsEmpty());

  // A confirmation that did not cover the file binds nothing for it.
  o.ExpectedStates = RepairStateMap{{snapshot_, StateOf(snapshot_)}};
  r = InspectAndRepairConfig(o);
  EXPECT_EQ(r.Err.Message(),
            "repair plan preview did not bind target state; re-preview and re-confirm");
  EXPECT_THAT(r.Report.Checks, SizeIs(1));
  EXPECT_EQ(Read(user_config_), "edited = [\n");
}

TEST_F(ConfigRepairTest, SecondRepairInTheSameSecond) {
  Write(user_config_, kBrokenConfig);
  ASSERT_FALSE(InspectAndRepairConfig(Applying()).Err);
  Write(user_config_, "second = [\n");
  // The clock has not moved, so this run wants the quarantine name the first one used. The rename
  // must fail, keeping both the earlier quarantined file and the new one.
  const ConfigRepairResult r = InspectAndRepairConfig(Applying());
  EXPECT_THAT(r.Err.Message(), StartsWith("quarantine global config: rename " + user_config_));
  EXPECT_EQ(Read(user_config_), "second = [\n");
  EXPECT_EQ(Read(Quarantine(user_config_)), kBrokenConfig);
  EXPECT_TRUE(Exists(pending_));  // the prepared change stays for the next run

  // The next run drops it (the file never moved) and repairs.
  const ConfigRepairResult next = InspectAndRepairConfig(Applying({}, 1));
  ASSERT_FALSE(next.Err) << next.Err.Message();
  EXPECT_THAT(next.Report.Applied,
              ElementsAre("quarantined global config at " + Quarantine(user_config_, 1)));
  EXPECT_EQ(Read(Quarantine(user_config_, 1)), "second = [\n");
  EXPECT_FALSE(Exists(pending_));
  EXPECT_EQ(ReadLastRepair().value().Changes.at(0).PreviousPath, Quarantine(user_config_, 1));
}

TEST_F(ConfigRepairTest, RootEmptyOrDotIsTheWorkingFolder) {
  Write(project_config_, kBrokenConfig);
  // The reported path is relative, so the file is only found from inside the project folder.
  ScopedWorkingDir cwd(project_);
  for (const char* root : {"", "."}) {
    const ConfigRepairResult r = InspectAndRepairConfig({.Root = root});
    EXPECT_EQ(r.Report.Checks.at(1).Path, "kestovan.toml") << root;
    EXPECT_TRUE(r.Report.Checks.at(1).Exists) << root;
    EXPECT_FALSE(r.Report.Checks.at(1).Valid) << root;
  }

  const ConfigRepairResult r =
      InspectAndRepairConfig(Applying({.AllowProject = true, .Scope = "project"}));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The report keeps the relative path the run worked with, while the journal checked below has
  // the absolute one.
  EXPECT_THAT(r.Report.Applied,
              ElementsAre("quarantined project config at " + Quarantine("kestovan.toml")));
  // The journal names the files absolutely.
  const RepairChange change = ReadLastRepair().value().Changes.at(0);
  EXPECT_EQ(change.TargetPath, project_config_);
  EXPECT_EQ(change.PreviousPath, Quarantine(project_config_));
}

// Journals and performs the quarantine of "kestovan.toml" in the working folder args[0], as the
// repair does, and stops before committing.
KESTOVAN_TEST_CHILD(project_repair_crash) {
  std::filesystem::current_path(args[0]);
  RepairTransaction x = newRepairTransaction(RepairTestTime());
  const std::string q = configQuarantinePath("kestovan.toml", RepairTestTime());
  x.Changes.push_back(configQuarantineChange("project", "kestovan.toml", q));
  // The differing exit codes show which step failed when the parent compares the code with 0.
  if (persistPreparedRepairTransaction(x)) return 3;
  if (renameRepairNodeNoReplace("kestovan.toml", q)) return 4;
  // Ends the process without running destructors, so the pending journal stays behind as after a
  // crash.
  std::_Exit(0);
}

TEST_F(ConfigRepairTest, CrashedRepairIsFinishedFromAnotherFolder) {
  Write(project_config_, kBrokenConfig);
  ASSERT_EQ(testsupport::WaitChild(testsupport::SpawnChild("project_repair_crash", {project_})), 0);
  ASSERT_TRUE(Exists(pending_));

  // A relative "kestovan.toml" would now point into the wrong folder; the absolute paths in the
  // journal still lead to the project file.
  ScopedWorkingDir cwd(dir_.path());
  // Neither a root nor the project permission is given, so this run cannot quarantine the project
  // file itself. The change recorded below comes from settling the child's journal.
  const ConfigRepairResult r = InspectAndRepairConfig(Applying({}, 5));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_FALSE(Exists(pending_));
  auto last = ReadLastRepair();
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_THAT(last->Changes, SizeIs(1));
  EXPECT_EQ(last->Changes[0].Scope, "project");
  EXPECT_EQ(last->Changes[0].TargetPath, project_config_);
  // The name carries the child's time, not that of this run five seconds later, so the original
  // move was kept and not repeated.
  EXPECT_EQ(last->Changes[0].PreviousPath, Quarantine(project_config_));
  EXPECT_EQ(Read(Quarantine(project_config_)), kBrokenConfig);
}

}  // namespace
}  // namespace kestovan::repair
