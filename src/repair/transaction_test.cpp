/*
 * Drives the journal, commit and reconcile steps on real files in the fixture's state folders and
 * checks both the error texts and what is left on disk. Crashes are produced by a child process
 * that stops at a chosen step, after which the parent reconciles what it finds. The locking is
 * tested by two children that repair the same broken file at once. The table tests derive their
 * inputs from one valid record, so a case fails because of what its edit changed.
 */
#include "repair/transaction.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "paths/locations.h"
#include "repair/config_repair.h"
#include "repair/repair.h"
#include "repair/transaction_testing.h"
#include "testsupport/child.h"

namespace kestovan::repair {
namespace {

using ::testing::HasSubstr;
using testing::kBrokenConfig;
using testing::kGoodConfig;
using testing::RepairTestTime;
using ::testing::StartsWith;

// Well formed, so it passes the form checks, yet not expected to equal the id of a file used here.
const std::string kStateA(64, 'a');

// The fixed test time makes the name predictable, so parent and child processes arrive at the same
// quarantine path.
std::string QuarantineOf(const std::string& target) {
  return configQuarantinePath(target, RepairTestTime());
}

// The change the configuration repair journals before it moves the user file aside.
RepairChange GlobalQuarantine() {
  const std::string target = paths::UserConfigPath();
  // The state id is taken from the file as it is now, so the user file must have its content
  // before this is called and must not be moved until afterwards.
  return {.Scope = "global",
          .TargetPath = target,
          .PreviousPath = QuarantineOf(target),
          .PreviousStateID = repairPlanReleaseNodeStateFor(target, target),
          .Prepared = true};
}

// Makes the same two edits as a commit. The argument is a copy, so the caller's journalled form
// stays intact.
RepairTransaction Committed(RepairTransaction x) {
  for (RepairChange& c : x.Changes) c.Prepared = false;
  x.PreparedLastRepairStateID.clear();
  return x;
}

class RepairTransactionTest : public testing::RepairStateTest {};

TEST_F(RepairTransactionTest, JsonForms) {
  // The odd nanoseconds show that no digit is lost: they appear in full both in the id and in the
  // timestamp.
  RepairTransaction fresh =
      newRepairTransaction(RepairTestTime() + std::chrono::nanoseconds(123'456'789));
  EXPECT_EQ(repairTransactionFileText(fresh),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"id\": \"repair-1797384600123456789\",\n"
            "  \"createdAt\": \"2026-12-16T01:30:00.123456789Z\",\n"
            "  \"changes\": []\n"
            "}\n");

  RepairTransaction full = fresh;
  // The first change sets every member and so shows each key in its order; the second has just a
  // target path and shows that the other keys disappear.
  full.Changes = {{.Scope = "global",
                   .TargetPath = "/h/<config>.toml",
                   .PreviousPath = "/h/q",
                   .PreviousStateID = "p",
                   .RemoveOnUndo = true,
                   .CreatedStateID = "c",
                   .Prepared = true,
                   .Undone = true},
                  {.TargetPath = "/t"}};
  full.PreparedLastRepairStateID = kStateA;
  full.Undone = true;
  full.UndoneAt = "2026-12-17T00:00:00Z";
  EXPECT_EQ(base::CompactJson(ToJson(full)),
            "{\"schemaVersion\":1,\"id\":\"repair-1797384600123456789\","
            "\"createdAt\":\"2026-12-16T01:30:00.123456789Z\",\"changes\":["
            "{\"scope\":\"global\",\"targetPath\":\"/h/\\u003cconfig\\u003e.toml\","
            "\"previousPath\":\"/h/q\",\"previousStateId\":\"p\",\"removeOnUndo\":true,"
            "\"createdStateId\":\"c\",\"prepared\":true,\"undone\":true},{\"targetPath\":\"/t\"}],"
            "\"preparedLastRepairStateId\":\"" +
                kStateA + "\",\"undone\":true,\"undoneAt\":\"2026-12-17T00:00:00Z\"}");
  // Goes through the indented file text, so the writer and the decoder have to agree on every
  // field.
  auto back = decodeRepairTransaction(repairTransactionFileText(full));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);

  // Keys as a record decoder matches them; a wrong type names the field.
  auto loose =
      decodeRepairTransaction(R"({"SchemaVersion":1,"ID":"x","extra":[1],"changes":null})");
  // Covers three tolerances at once: keys in other letter case, an unknown key and a null list.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->ID, "x");
  // The decoder resets the version to 0 before reading, so a 1 here must have come from the text
  // and not from the struct's default.
  EXPECT_EQ(loose->SchemaVersion, 1);
  // A quoted number is not converted; the error names the found type, the field and the wanted
  // type.
  auto wrong = decodeRepairTransaction(R"({"schemaVersion":"1"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into Go struct field RepairTransaction.schemaVersion "
            "of type int");
}

TEST_F(RepairTransactionTest, PublishingNeverReplacesAJournal) {
  Write(user_config_, kBrokenConfig);
  RepairTransaction x = newRepairTransaction(RepairTestTime());
  // Without changes there is nothing prepared; the next attempt has a change but no mark. Together
  // they cover both halves of the guard.
  EXPECT_EQ(persistPreparedRepairTransaction(x).Message(),
            "pending repair transaction is incomplete");
  x.Changes.push_back(GlobalQuarantine());
  x.Changes.back().Prepared = false;
  EXPECT_EQ(persistPreparedRepairTransaction(x).Message(),
            "pending repair transaction is incomplete");
  x.Changes.back().Prepared = true;

  // This text isn't even JSON, which shows that the mere existence of a file at the path blocks
  // publishing.
  Write(pending_, "an earlier journal\n");
  EXPECT_THAT(persistPreparedRepairTransaction(x).Message(),
              StartsWith("publish pending repair transaction: publish new file " + pending_));
  // The failed attempt must not have touched the earlier content.
  EXPECT_EQ(Read(pending_), "an earlier journal\n");

  std::filesystem::remove(pending_);
  // The same x is published after the failure; its state id is simply computed again.
  ASSERT_FALSE(persistPreparedRepairTransaction(x));
  // No undo state exists in this test, so this is the id of a missing file, and it still has the
  // valid form checked next.
  EXPECT_EQ(x.PreparedLastRepairStateID, repairPlanReleaseNodeStateFor(last_repair_, last_repair_));
  EXPECT_TRUE(validRepairStateID(x.PreparedLastRepairStateID));
  EXPECT_EQ(Read(pending_), repairTransactionFileText(x));
  EXPECT_EQ(Mode(pending_), 0600u);
}

TEST_F(RepairTransactionTest, CommitWritesTheUndoStateAndMovesTheJournalAside) {
  Write(user_config_, kBrokenConfig);
  RepairTransaction x = newRepairTransaction(RepairTestTime());
  x.Changes.push_back(GlobalQuarantine());
  // Index 1 is out of range for one change. The call fails before altering x, so x can still be
  // published below.
  EXPECT_EQ(commitPreparedRepairTransaction(x, 1).err.Message(),
            "prepared repair transaction is incomplete");
  ASSERT_FALSE(persistPreparedRepairTransaction(x));

  const RepairCommitResult r = commitPreparedRepairTransaction(x, 0);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.written);
  // The commit edits the caller's x too, which is why the file can be compared with x directly.
  EXPECT_FALSE(x.Changes[0].Prepared);
  EXPECT_TRUE(x.PreparedLastRepairStateID.empty());
  EXPECT_EQ(Read(last_repair_), repairTransactionFileText(x));
  EXPECT_EQ(Mode(last_repair_), 0600u);
  auto last = ReadLastRepair();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(*last, x);
  // The journal's own name is free again, while its content survives under exactly one cleanup
  // name.
  EXPECT_FALSE(Exists(pending_));
  EXPECT_EQ(Named(repair_dir_, "pending-repair.json.kestovan-cleanup-").size(), 1u);

  // The undo state refuses journal-only content.
  RepairTransaction pending_only = x;
  // The two kinds of journal-only state are tried one at a time. The id is cleared before the flag
  // is set, as otherwise the id check would answer first again.
  pending_only.PreparedLastRepairStateID = kStateA;
  EXPECT_EQ(persistRepairTransaction(pending_only).Message(),
            "last repair transaction contains pending-only state");
  pending_only.PreparedLastRepairStateID.clear();
  pending_only.Changes[0].Prepared = true;
  EXPECT_EQ(persistRepairTransaction(pending_only).Message(),
            "last repair transaction contains a prepared change");
}

TEST_F(RepairTransactionTest, DamagedUndoStateBlocksPreparingAndReconciling) {
  Write(user_config_, kBrokenConfig);
  // Cut off in the middle, so it fails in the JSON parser.
  Write(last_repair_, "{\"schemaVersion\": 1, \"id\": ");
  RepairTransaction x = newRepairTransaction(RepairTestTime());
  x.Changes.push_back(GlobalQuarantine());
  EXPECT_THAT(persistPreparedRepairTransaction(x).Message(),
              StartsWith("prepare repair: current undo state is invalid: json: "));
  // The undo state is checked before publishing, so the refusal leaves no journal behind.
  EXPECT_FALSE(Exists(pending_));

  // A journal left from before the damage.
  x.PreparedLastRepairStateID = kStateA;
  // The well-formed id lets the journal pass the completeness check, so the damaged undo state is
  // what stops the reconcile.
  Write(pending_, repairTransactionFileText(x));
  EXPECT_THAT(reconcilePreparedRepairTransaction().Message(),
              StartsWith("pending repair transaction cannot replace invalid undo state: json: "));
  EXPECT_EQ(Read(pending_), repairTransactionFileText(x));

  // Damage of the second kind: it parses but has the wrong schema and no changes, so
  // ReadLastRepair's own check must catch it.
  Write(last_repair_, "{\"schemaVersion\": 2, \"id\": \"x\", \"changes\": []}\n");
  EXPECT_EQ(persistPreparedRepairTransaction(x).Message(),
            "prepare repair: current undo state is invalid: last repair transaction is "
            "incomplete");
}

TEST_F(RepairTransactionTest, MalformedJournalsAreRefusedAndKept) {
  Write(user_config_, kBrokenConfig);
  RepairTransaction good = newRepairTransaction(RepairTestTime());
  good.Changes.push_back(GlobalQuarantine());
  // Makes the journal complete. The cases below are refused before this id is compared with the
  // real undo state.
  good.PreparedLastRepairStateID = kStateA;
  // Applies an edit to a copy and returns the file text, so the cases don't affect each other.
  const auto with = [&](auto edit) {
    RepairTransaction x = good;
    edit(x);
    return repairTransactionFileText(x);
  };
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"not json", "{\"schemaVersion\":", "pending repair transaction is invalid: json: "},
      {"schema 2", with([](RepairTransaction& x) { x.SchemaVersion = 2; }),
       "pending repair transaction is incomplete"},
      {"no changes", with([](RepairTransaction& x) { x.Changes.clear(); }),
       "pending repair transaction is incomplete"},
      {"no id", with([](RepairTransaction& x) { x.ID.clear(); }),
       "pending repair transaction is incomplete"},
      {"bad undo state id",
       with([](RepairTransaction& x) { x.PreparedLastRepairStateID = std::string(64, 'A'); }),
       "pending repair transaction is incomplete"},
      {"prepared first", with([](RepairTransaction& x) {
         // Duplicates the prepared change and clears the second mark, giving true, false. Both
         // changes are valid by themselves, so it is the order of the marks that is refused.
         x.Changes.push_back(x.Changes[0]);
         x.Changes[1].Prepared = false;
       }),
       "pending repair transaction has an invalid prepared prefix"},
      {"none prepared", with([](RepairTransaction& x) { x.Changes[0].Prepared = false; }),
       "pending repair transaction has an invalid prepared prefix"},
      {"invalid change", with([](RepairTransaction& x) { x.Changes[0].Scope = "user"; }),
       "repair transaction scope is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(pending_, c.text);
    // Compared by prefix because the parser adds its own details after "json: ".
    EXPECT_THAT(reconcilePreparedRepairTransaction().Message(), StartsWith(c.want));
    // A refused journal must stay byte for byte, so that nothing is lost for a later look.
    EXPECT_EQ(Read(pending_), c.text);
  }
}

TEST_F(RepairTransactionTest, ValidatesChanges) {
  // The backup folder has to exist for the cases that place the old content inside it. The
  // quarantine paths are never created, since siblings are judged by name alone.
  std::filesystem::create_directories(repair_dir_ + "/restore-backups");
  const std::string target = user_config_;
  const std::string q = target + ".kestovan-quarantine-20261216T013000Z";
  // Valid as it stands, and used unchanged as the first case.
  const RepairChange base{.Scope = "global",
                          .TargetPath = target,
                          .PreviousPath = q,
                          .PreviousStateID = kStateA,
                          .Prepared = true};
  // Edits a copy of the valid change. Members that an edit doesn't mention keep their valid
  // values.
  const auto with = [&](auto edit) {
    RepairChange c = base;
    edit(c);
    return c;
  };
  const struct {
    const char* name;
    RepairChange change;
    std::string want;  // "" valid
  } cases[] = {
      {"quarantine sibling", base, ""},
      {"target cleaned first",
       with([&](RepairChange& c) { c.TargetPath = home_ + "/./sub/../config.toml"; }), ""},
      {"other global target", with([&](RepairChange& c) { c.TargetPath = home_ + "/other.toml"; }),
       "repair transaction global target is invalid"},
      {"project by file name", with([](RepairChange& c) {
         // No such folder is needed: for a project the file name decides, and the old content is a
         // sibling by name.
         c.Scope = "project";
         c.TargetPath = "/work/p/kestovan.toml";
         c.PreviousPath = "/work/p/kestovan.toml.kestovan-quarantine-1";
       }),
       ""},
      {"project other name", with([](RepairChange& c) {
         c.Scope = "project";
         c.TargetPath = "/work/p/config.toml";
       }),
       "repair transaction project target is invalid"},
      {"derived tabs", with([&](RepairChange& c) {
         // "tabs" belongs to the home folder, and its old content may carry another ending than a
         // quarantine as long as the marker follows the file name.
         c.Scope = "derived:tabs";
         c.TargetPath = home_ + "/desktop-tabs.json";
         c.PreviousPath = home_ + "/desktop-tabs.json.kestovan-backup";
       }),
       ""},
      {"derived wrong path", with([&](RepairChange& c) {
         // Both the name and the path are known, but they belong to different entries.
         c.Scope = "derived:zoom";
         c.TargetPath = home_ + "/desktop-tabs.json";
       }),
       "repair transaction derived-state target is invalid"},
      {"derived unknown", with([](RepairChange& c) { c.Scope = "derived:cookies"; }),
       "repair transaction derived-state target is invalid"},
      {"empty scope", with([](RepairChange& c) { c.Scope = ""; }),
       "repair transaction scope is invalid"},
      {"scope case", with([](RepairChange& c) { c.Scope = "Global"; }),
       "repair transaction scope is invalid"},
      {"previous in another folder", with([&](RepairChange& c) {
         // The file name has the right form, but the folder is neither the target's nor the backup
         // folder.
         c.PreviousPath = dir_ / "elsewhere/config.toml.kestovan-quarantine-1";
       }),
       "repair transaction previous path is invalid"},
      {"sibling without marker", with([&](RepairChange& c) { c.PreviousPath = target + ".bak"; }),
       "repair transaction previous path is invalid"},
      {"sibling of a longer name",
       with([&](RepairChange& c) { c.PreviousPath = target + "x.kestovan-quarantine-1"; }),
       "repair transaction previous path is invalid"},
      {"inside restore backups", with([&](RepairChange& c) {
         // Not beside the target, so this passes through the backup folder rule. The case after
         // next shows that the folder itself is refused.
         c.PreviousPath = repair_dir_ + "/restore-backups/config.toml";
       }),
       ""},
      {"restore backups itself",
       with([&](RepairChange& c) { c.PreviousPath = repair_dir_ + "/restore-backups"; }),
       "repair transaction previous path is invalid"},
      {"prepared without state", with([](RepairChange& c) { c.PreviousStateID = "  "; }),
       "repair transaction prepared state is invalid"},
      {"committed without state", with([](RepairChange& c) {
         // The counterpart of the case before: without the mark, an empty state id is accepted.
         c.PreviousStateID.clear();
         c.Prepared = false;
       }),
       ""},
      {"remove on undo", with([](RepairChange& c) {
         // The spaces around the id are trimmed before its form is checked.
         c.RemoveOnUndo = true;
         c.PreviousPath.clear();
         c.CreatedStateID = " " + std::string(64, 'b') + " ";
       }),
       ""},
      {"remove on undo with previous", with([](RepairChange& c) {
         // PreviousPath is still the one from the valid base, which contradicts a change that has
         // nothing to put back.
         c.RemoveOnUndo = true;
         c.CreatedStateID = std::string(64, 'b');
       }),
       "repair transaction remove-on-undo action is invalid"},
      {"remove on undo of a project", with([](RepairChange& c) {
         // The target would be valid for a project, so the refusal comes from the scope not
         // allowing removal.
         c.Scope = "project";
         c.TargetPath = "/p/kestovan.toml";
         c.RemoveOnUndo = true;
         c.PreviousPath.clear();
       }),
       "repair transaction remove-on-undo action is invalid"},
      {"prepared create without state", with([](RepairChange& c) {
         // The base is prepared and has no created state id, which a prepared create must have.
         c.RemoveOnUndo = true;
         c.PreviousPath.clear();
       }),
       "repair transaction prepared create state is invalid"},
      {"created state upper case", with([](RepairChange& c) {
         // With the mark off, the id could be left out; since it is given, its form is checked all
         // the same.
         c.RemoveOnUndo = true;
         c.PreviousPath.clear();
         c.Prepared = false;
         c.CreatedStateID = std::string(64, 'B');
       }),
       "repair transaction created state is invalid"},
  };
  for (const auto& c : cases) {
    // A passing change gives an error with an empty message, which is why "" stands for valid in
    // the table.
    EXPECT_EQ(validateRepairChange(c.change).Message(), c.want) << c.name;
  }

  // Probes the edges of the rule: one character short, one too many, the letter just past "f",
  // upper case, and padding that is trimmed away.
  const struct {
    std::string id;
    bool valid;
  } ids[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {" \t" + kStateA + "\n", true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : ids) EXPECT_EQ(validRepairStateID(c.id), c.valid) << c.id;
}

TEST_F(RepairTransactionTest, ChangeOnDisk) {
  Write(user_config_, kBrokenConfig);
  // Must come before the rename below, because it records the state id of the file while it is
  // still at the target.
  const RepairChange change = GlobalQuarantine();
  EXPECT_EQ(preparedRepairChangeApplied(change).value(), false);  // still in place

  // The steps from here on build on each other; each one changes the files the previous one left.
  ASSERT_FALSE(renameRepairNodeNoReplace(change.TargetPath, change.PreviousPath));
  EXPECT_EQ(preparedRepairChangeApplied(change).value(), true);
  Write(change.TargetPath, kGoodConfig);  // a new file at the target does not hide the move
  EXPECT_EQ(preparedRepairChangeApplied(change).value(), true);

  // Editing the quarantined file changes its state, and the answer must be an error and not a
  // plain "not applied", because the move did take place.
  Write(change.PreviousPath, "edited\n");
  auto changed = preparedRepairChangeApplied(change);
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().Message(),
              StartsWith("prepared previous state changed: repair plan preview changed since "
                         "confirmation"));
  // With the old content at neither path, the function can't tell what happened and must say so.
  std::filesystem::remove(change.PreviousPath);
  std::filesystem::remove(change.TargetPath);
  EXPECT_EQ(preparedRepairChangeApplied(change).error().Message(),
            "prepared state is not present at its target or previous path");

  RepairChange no_state = change;
  // The missing id is reported before the disk is examined, so the absent files play no part.
  no_state.PreviousStateID.clear();
  EXPECT_EQ(preparedRepairChangeApplied(no_state).error().Message(),
            "prepared previous state identity is missing");
  // For a created file existence is the whole test. The target was removed above, so the answer is
  // false until the file is written again.
  RepairChange created{
      .Scope = "global", .TargetPath = user_config_, .RemoveOnUndo = true, .Prepared = true};
  EXPECT_EQ(preparedRepairChangeApplied(created).value(), false);
  Write(user_config_, kGoodConfig);
  EXPECT_EQ(preparedRepairChangeApplied(created).value(), true);
}

TEST_F(RepairTransactionTest, ConfirmedStates) {
  Write(user_config_, kGoodConfig);
  // These checks use the file state id, not the node state id that the journal records.
  const std::string id = repairPlanFileSnapshotFor(user_config_, user_config_).state_id;
  // No map and an empty map both mean that there is no preview to hold the file to.
  EXPECT_FALSE(verifyRepairPlanFileState(user_config_, std::nullopt));
  EXPECT_FALSE(verifyRepairPlanFileState(user_config_, RepairStateMap{}));
  EXPECT_FALSE(verifyRepairPlanFileState(user_config_, RepairStateMap{{user_config_, id}}));
  // The id is right but is filed under another path, so the user file counts as not covered by the
  // preview.
  EXPECT_EQ(verifyRepairPlanFileState(user_config_, RepairStateMap{{snapshot_, id}}).Message(),
            "repair plan preview did not bind target state; re-preview and re-confirm");

  // Every path is checked, in ascending order.
  const std::string missing = dir_ / "a-missing.toml";
  // A missing file has a state id too, so a preview can record that a file was absent.
  const std::string missing_id = repairPlanFileSnapshotFor(missing, missing).state_id;
  // Both entries are wrong on purpose. The error quotes the missing file's id, which proves that
  // its path was checked first although it is listed second here.
  const RepairStateMap both{{user_config_, kStateA}, {missing, kStateA}};
  EXPECT_EQ(verifyRepairPlanFileStates(both).Message(),
            "repair plan preview changed since confirmation; re-preview and re-confirm (expected " +
                kStateA + ", got " + missing_id + ")");
}

// ---- A repair that stopped between preparing and committing ----

// Journals the user file's quarantine and stops (no destructors, no exit handlers) after
// args[0]: "prepared" (before the rename), "renamed", or "committed" (the undo state written,
// the journal not yet moved).
KESTOVAN_TEST_CHILD(repair_crash) {
  // Exit codes 3, 4 and 5 tell which step failed. The parent expects 0, which is reached only
  // through the hard stop at the end.
  RepairTransaction x = newRepairTransaction(RepairTestTime());
  x.Changes.push_back(GlobalQuarantine());
  if (persistPreparedRepairTransaction(x)) return 3;
  if (args[0] != "prepared" &&
      renameRepairNodeNoReplace(x.Changes[0].TargetPath, x.Changes[0].PreviousPath)) {
    return 4;
  }
  // Writes the undo state directly, because commitPreparedRepairTransaction would go on to clear
  // the journal as well.
  if (args[0] == "committed" && persistRepairTransaction(Committed(x))) return 5;
  std::_Exit(0);
}

TEST_F(RepairTransactionTest, ReconcilesAfterACrash) {
  // The undo state of an earlier repair.
  RepairTransaction earlier = newRepairTransaction(RepairTestTime(-86400));
  // The change gets the quarantine name of a day before, so its old content doesn't share a path
  // with the repair that crashes later.
  earlier.Changes.push_back(GlobalQuarantine());
  earlier.Changes[0].PreviousPath = configQuarantinePath(user_config_, RepairTestTime(-86400));
  // persistRepairTransaction refuses prepared changes, so the marks have to go first.
  earlier = Committed(earlier);

  const struct {
    const char* crash;
    bool tamper_undo_state;  // another repair replaced the undo state since
    bool quarantined;        // the journalled change becomes the undo state
    std::string want;
  } cases[] = {
      {"prepared", false, false, ""},
      {"renamed", false, true, ""},
      {"committed", false, true, ""},
      {"renamed", true, false,
       "pending repair transaction no longer matches the previous undo state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.crash) + (c.tamper_undo_state ? " tampered" : ""));
    // Every case starts from empty repair state; a journal kept by an earlier case would block the
    // child from publishing.
    std::filesystem::remove_all(repair_dir_);
    // A quarantine left by the previous case would make the child's rename fail, as it doesn't
    // replace existing files.
    std::filesystem::remove(QuarantineOf(user_config_));
    Write(user_config_, kBrokenConfig);
    // Must be on disk before the child runs, because the child notes the state id of this file in
    // its journal.
    ASSERT_FALSE(persistRepairTransaction(earlier));
    const std::string earlier_text = Read(last_repair_);

    ASSERT_EQ(testsupport::WaitChild(testsupport::SpawnChild("repair_crash", {c.crash})), 0);
    const std::string journal_text = Read(pending_);
    auto journal = decodeRepairTransaction(journal_text);
    ASSERT_TRUE(journal) << journal.error().Message();
    // Done after the child has journalled. Changing just the id gives the undo state another state
    // id, so the journal's note no longer fits.
    if (c.tamper_undo_state) {
      RepairTransaction other = earlier;
      other.ID = "repair-1";
      ASSERT_FALSE(persistRepairTransaction(other));
    }

    const base::Error err = reconcilePreparedRepairTransaction();
    EXPECT_EQ(err.Message(), c.want);
    if (!c.want.empty()) {
      // A refused journal stays unchanged, and the remaining checks apply only to journals that
      // were settled.
      EXPECT_EQ(Read(pending_), journal_text);
      continue;
    }
    EXPECT_FALSE(Exists(pending_));
    // Both finishing and dropping end with the journal moved aside, not deleted.
    EXPECT_EQ(Named(repair_dir_, "pending-repair.json.kestovan-cleanup-").size(), 1u);
    if (c.quarantined) {
      // Holds for both crash points: after "renamed" the reconcile writes this text, and after
      // "committed" it finds it already there.
      EXPECT_EQ(Read(last_repair_), repairTransactionFileText(Committed(*journal)));
      EXPECT_EQ(Read(QuarantineOf(user_config_)), kBrokenConfig);
    } else {
      // The rename never happened, so the earlier undo state and the user file must be as before.
      EXPECT_EQ(Read(last_repair_), earlier_text);
      EXPECT_EQ(Read(user_config_), kBrokenConfig);
    }
    // Nothing is left to finish.
    EXPECT_FALSE(reconcilePreparedRepairTransaction());
  }
}

// ---- Two processes repairing the same file ----

// Waits for its input to close, then repairs and prints the number of applied lines and the error.
KESTOVAN_TEST_CHILD(race_config_repair) {
  char buf[16];
  // read returns 0 once the parent closes its end of the pipe. Until then the child blocks, so
  // both children can be started before either begins.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  const ConfigRepairResult r = InspectAndRepairConfig({.Apply = true});
  // A repair without an error prints the count, a space and an empty message, for example "2 " and
  // a newline.
  std::printf("%zu %s\n", r.Report.Applied.size(), r.Err.Message().c_str());
  std::fflush(stdout);
  return 0;
}

TEST_F(RepairTransactionTest, RacingRepairsQuarantineOnce) {
  Write(user_config_, kBrokenConfig);
  // Supplies the good content that the repaired user file is expected to hold at the end.
  Write(snapshot_, kGoodConfig);
  struct Racer {
    pid_t pid = -1;
    int go = -1, out = -1;
  } racers[2];
  for (Racer& r : racers) {
    int in[2], out[2];
    // Without O_CLOEXEC a child would inherit the write end of its own input pipe and wait forever
    // for it to close.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    r.pid = testsupport::SpawnChild("race_config_repair", {}, {.in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copy of the output's write end, so reading r.out ends when the
    // child is done.
    r.go = in[1];
    r.out = out[0];
    ASSERT_GT(r.pid, 0);
  }
  // The starting signal, given only after both children exist so that their repairs are likely to
  // overlap.
  for (Racer& r : racers) ::close(r.go);

  int repaired = 0;
  for (Racer& r : racers) {
    std::string line;
    char buf[512];
    // Collects the output until end of file, since a single read may return just a part of it.
    for (ssize_t n; (n = ::read(r.out, buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
    ::close(r.out);
    EXPECT_EQ(testsupport::WaitChild(r.pid), 0);
    // Two applied lines and no error mark the child that did the repair.
    if (line.starts_with("2 \n")) {
      ++repaired;
      continue;
    }
    // The other one found the file repaired, or saw it change under it.
    const bool saw_valid = line == "0 \n";
    // The loser may be refused in two ways: the file no longer matches its preview, or the journal
    // changed while it waited for the lock.
    const bool saw_change =
        line.starts_with("0 repair plan preview changed since confirmation") ||
        line.starts_with("0 lock repair transaction: pending repair transaction changed");
    EXPECT_TRUE(saw_valid || saw_change) << line;
  }
  // Exactly one winner. Two would mean that the second run repaired a file that was already good.
  EXPECT_EQ(repaired, 1);
  EXPECT_EQ(Named(home_, "config.toml.kestovan-quarantine-").size(), 1u);
  EXPECT_EQ(Read(user_config_), kGoodConfig);
  auto last = ReadLastRepair();
  ASSERT_TRUE(last) << last.error().Message();
  // The undo state holds the winner's single change; the other run must not have added to it or
  // replaced it with an empty one.
  EXPECT_EQ(last->Changes.size(), 1u);
  EXPECT_FALSE(Exists(pending_));
}

}  // namespace
}  // namespace kestovan::repair
