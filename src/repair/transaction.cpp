/*
 * Carries a repair change through two files: the change is published as a prepared journal, the
 * caller then touches the file system, and the commit writes the undo state with the journal-only
 * marks cleared before the journal is moved aside. The undo state decides: once it equals the
 * journal without those marks, a leftover journal needs nothing but clearing. Reconciling makes
 * that decision after a crash, from the two files and from node state ids on disk. Both files go
 * through one decoder and one change validation before paths in them are acted on. Without a state
 * root, persisting, clearing and reconciling succeed and do nothing, while publishing and reading
 * fail.
 */
#include "repair/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/json_put.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "repair/repair.h"

namespace kestovan::repair {

using base::Json;
using base::jsondecode::DecodeBool;
using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeString;
using base::jsondecode::Field;

namespace {

// Each lock call gets the full five seconds, so a reconcile that runs after lockRepairTransaction
// can wait up to ten in total.
constexpr auto kRepairLockTimeout = std::chrono::seconds(5);

// Supplies the field part of decoder errors; for example "RepairTransaction" and "id" give "Go
// struct field RepairTransaction.id". The unit tests compare such messages word for word.
std::string fieldPath(std::string_view record, std::string_view key) {
  return fmt::format("Go struct field {}.{}", record, key);
}

// Fills c from one list item. A null item is accepted and leaves c at its defaults, so [null]
// decodes to one empty change, which validateRepairChange later refuses for its empty scope.
base::Error decodeChange(const Json& v, RepairChange& c) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    // No member of the item was reached, so the error names the list field itself.
    return base::jsondecode::TypeError(v, fieldPath("RepairTransaction", "changes"),
                                       "repair.RepairChange");
  }
  // Members of a change carry the list's key in front: "scope" is reported as
  // "RepairChange.changes.scope".
  const auto p = [](std::string_view key) {
    return fieldPath("RepairChange", fmt::format("changes.{}", key));
  };
  // Each assignment is tested as it is made and || stops at the first failure, so err holds the
  // first error in this order and later members stay undecoded.
  base::Error err;
  (err = DecodeString(Field(v, "scope"), c.Scope, p("scope"))) ||
      (err = DecodeString(Field(v, "targetPath"), c.TargetPath, p("targetPath"))) ||
      (err = DecodeString(Field(v, "previousPath"), c.PreviousPath, p("previousPath"))) ||
      (err = DecodeString(Field(v, "previousStateId"), c.PreviousStateID, p("previousStateId"))) ||
      (err = DecodeBool(Field(v, "removeOnUndo"), c.RemoveOnUndo, p("removeOnUndo"))) ||
      (err = DecodeString(Field(v, "createdStateId"), c.CreatedStateID, p("createdStateId"))) ||
      (err = DecodeBool(Field(v, "prepared"), c.Prepared, p("prepared"))) ||
      (err = DecodeBool(Field(v, "undone"), c.Undone, p("undone")));
  return err;
}

base::Result<RepairTransaction> readTransactionFile(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return decodeRepairTransaction(*data);
}

// name in the "repair" folder; "" without a state root.
std::string inRepairStateDir(std::string_view name) {
  // An empty root is caught before joining, so callers can test for "" and don't receive a path
  // that lacks its root.
  const std::string root = paths::MemoryUserDir();
  return root.empty() ? "" : paths::Join({root, "repair", name});
}

// Carries ENOENT, so a caller testing isRepairNotExist treats an unknown state root like a file
// that isn't there.
base::Error notExistError(std::string_view what) {
  return base::ErrnoError(fmt::format("{}: state directory is unknown", what), ENOENT);
}

}  // namespace

// ---- JSON ----

Json ToJson(const RepairChange& c) {
  Json out = Json::object();
  base::PutText(out, "scope", c.Scope);
  out["targetPath"] = c.TargetPath;
  base::PutText(out, "previousPath", c.PreviousPath);
  base::PutText(out, "previousStateId", c.PreviousStateID);
  base::PutTrue(out, "removeOnUndo", c.RemoveOnUndo);
  base::PutText(out, "createdStateId", c.CreatedStateID);
  // A false flag leaves no key at all, so clearing Prepared for the commit also removes "prepared"
  // from the undo file's text.
  base::PutTrue(out, "prepared", c.Prepared);
  base::PutTrue(out, "undone", c.Undone);
  return out;
}

Json ToJson(const RepairTransaction& x) {
  Json out = Json::object();
  out["schemaVersion"] = x.SchemaVersion;
  out["id"] = x.ID;
  out["createdAt"] = x.CreatedAt;
  // Starts as an explicit array because a default Json value is null and would be written as such
  // for a transaction without changes.
  Json changes = Json::array();
  for (const RepairChange& c : x.Changes) changes.push_back(ToJson(c));
  out["changes"] = std::move(changes);
  base::PutText(out, "preparedLastRepairStateId", x.PreparedLastRepairStateID);
  base::PutTrue(out, "undone", x.Undone);
  base::PutText(out, "undoneAt", x.UndoneAt);
  return out;
}

std::string repairTransactionFileText(const RepairTransaction& x) {
  return base::WriteJson(ToJson(x), {.indent = "  ", .trailing_newline = true});
}

// Checks JSON types only. Schema version, completeness and paths are left to ReadLastRepair and
// reconcilePreparedRepairTransaction, so a decoded record is not yet fit to act on.
base::Result<RepairTransaction> decodeRepairTransaction(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& v = *parsed;
  RepairTransaction x;
  // A decoded record starts from zero values, as the files' readers expect.
  x.SchemaVersion = 0;
  // The text "null" gives a zero record without an error; its schema version 0 makes both
  // ReadLastRepair and the reconcile refuse it.
  if (v.is_null()) return x;
  if (!v.is_object()) {
    return base::Fail(base::jsondecode::TypeError(v, "Go value", "repair.RepairTransaction"));
  }
  const auto p = [](std::string_view key) { return fieldPath("RepairTransaction", key); };
  base::Error err;
  (err = DecodeInt(Field(v, "schemaVersion"), x.SchemaVersion, p("schemaVersion"))) ||
      (err = DecodeString(Field(v, "id"), x.ID, p("id"))) ||
      (err = DecodeString(Field(v, "createdAt"), x.CreatedAt, p("createdAt"))) ||
      (err = DecodeString(Field(v, "preparedLastRepairStateId"), x.PreparedLastRepairStateID,
                          p("preparedLastRepairStateId"))) ||
      (err = DecodeBool(Field(v, "undone"), x.Undone, p("undone"))) ||
      (err = DecodeString(Field(v, "undoneAt"), x.UndoneAt, p("undoneAt")));
  if (err) return base::Fail(err);
  // An absent list and a null one both mean no changes. The list comes after the other fields, so
  // when several types are wrong the error of the plain field wins.
  if (const Json* list = Field(v, "changes"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(base::jsondecode::TypeError(*list, p("changes"), "[]repair.RepairChange"));
    }
    for (const Json& item : *list) {
      RepairChange c;
      // One bad item fails the whole record; a partly filled list is not returned.
      if (base::Error e = decodeChange(item, c)) return base::Fail(e);
      x.Changes.push_back(std::move(c));
    }
  }
  return x;
}

// ---- Paths ----

std::string repairStateDir() {
  const std::string root = paths::MemoryUserDir();
  if (root.empty()) return "";
  return paths::Join({root, "repair"});
}

std::string lastRepairPath() { return inRepairStateDir("last-repair.json"); }
std::string pendingRepairPath() { return inRepairStateDir("pending-repair.json"); }
std::string repairLogPath() { return inRepairStateDir("repair-log.jsonl"); }
std::string restoreBackupDir() { return inRepairStateDir("restore-backups"); }

// The two roots are tested apart: with an unknown home folder "tabs" and "projects" are missing
// while "window" and "zoom" may remain. validateRepairChange refuses a change that names a missing
// entry.
std::map<std::string, std::string> derivedStatePaths() {
  std::map<std::string, std::string> out;
  if (const std::string home = paths::KestovanHomeDir(); !home.empty()) {
    out["tabs"] = paths::Join({home, "desktop-tabs.json"});
    out["projects"] = paths::Join({home, "desktop-projects.json"});
  }
  if (const std::string state = paths::MemoryUserDir(); !state.empty()) {
    out["window"] = paths::Join({state, "desktop-window.json"});
    out["zoom"] = paths::Join({state, "desktop-zoom.json"});
  }
  return out;
}

// Trimming serves this check alone. The caller keeps the id as it was given, and later comparisons
// use the untrimmed text.
bool validRepairStateID(std::string_view id) {
  const std::string_view t = base::TrimSpace(id);
  if (t.size() != 64) return false;
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isRepairNotExist(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// lstat examines the entry itself, so a dangling symbolic link counts as existing.
base::Result<bool> repairNodeExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Saved at once, because building the error text may overwrite errno.
  const int e = errno;
  // ENOTDIR means a parent of the path is not a folder, so nothing can exist there.
  if (e == ENOENT || e == ENOTDIR) return false;
  return base::Fail(base::ErrnoError("lstat " + path, e));
}

// ---- Transactions ----

RepairTransaction newRepairTransaction(base::Time t) {
  RepairTransaction x;
  // The id holds the whole nanosecond count: 2026-12-16T01:30:00.123456789Z gives
  // "repair-1797384600123456789".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  x.ID = fmt::format("repair-{}", ns.count());
  x.CreatedAt = base::FormatRfc3339(t);
  return x;
}

// Checks the undo state before publishing, so that a repair doesn't start when its commit would
// overwrite an undo state that can't be read.
base::Error persistPreparedRepairTransaction(RepairTransaction& x) {
  // Looks at the last change alone. Reconciling is stricter and also demands that the earlier
  // changes are not prepared.
  if (x.Changes.empty() || !x.Changes.back().Prepared) {
    return base::NewError("pending repair transaction is incomplete");
  }
  const std::string pending = pendingRepairPath();
  if (pending.empty()) return base::NewError("pending repair state path is unavailable");

  const std::string last = lastRepairPath();
  auto exists = repairNodeExists(last);
  if (!exists)
    return base::Errorf("prepare repair: inspect current undo state: {}", exists.error());
  // Existence is settled first, so an error from ReadLastRepair here means a damaged file and not
  // a first repair.
  if (*exists) {
    if (auto current = ReadLastRepair(); !current) {
      return base::Errorf("prepare repair: current undo state is invalid: {}", current.error());
    }
  }
  // Taken whether or not the file exists; absence has a valid state id too. Reconciling compares
  // this id to learn whether the undo state was replaced in the meantime. It stays set in x even
  // if publishing fails below.
  x.PreparedLastRepairStateID = repairPlanReleaseNodeStateFor(last, last);
  // Creates and never replaces: a journal already at this path describes another unfinished
  // change, and overwriting it would lose the record needed to settle that change.
  if (base::Error err = fileutil::AtomicCreateFile(pending, repairTransactionFileText(x), 0600)) {
    return base::Errorf("publish pending repair transaction: {}", err);
  }
  return {};
}

// A result with written true and an error set means the change is committed but clearing the
// journal failed; x then keeps its cleared fields.
RepairCommitResult commitPreparedRepairTransaction(RepairTransaction& x, size_t i) {
  // The range test comes before the index is used: with one change, i = 1 fails here and x is
  // untouched.
  if (i >= x.Changes.size() || !x.Changes[i].Prepared) {
    return {false, base::NewError("prepared repair transaction is incomplete")};
  }
  // Copied before the marks are cleared, because clearing the journal compares the file with the
  // transaction exactly as it was published.
  const RepairTransaction journalled = x;
  x.Changes[i].Prepared = false;
  x.PreparedLastRepairStateID.clear();
  // The undo state must be written before the journal goes. A crash between the two leaves a
  // journal that reconciling recognises as committed; the reverse order would leave a changed file
  // system with no record of how to undo it.
  if (base::Error err = persistRepairTransaction(x)) {
    // Putting both fields back makes x equal to the journal again, so the commit can be tried once
    // more.
    x.Changes[i].Prepared = true;
    x.PreparedLastRepairStateID = journalled.PreparedLastRepairStateID;
    return {false, err};
  }
  return {true, clearPreparedRepairTransaction(&journalled)};
}

base::Error persistRepairTransaction(const RepairTransaction& x) {
  // ReadLastRepair applies the same two refusals, so journal-only state is stopped both on writing
  // and on reading.
  if (!base::TrimSpace(x.PreparedLastRepairStateID).empty()) {
    return base::NewError("last repair transaction contains pending-only state");
  }
  for (const RepairChange& c : x.Changes) {
    if (c.Prepared) return base::NewError("last repair transaction contains a prepared change");
  }
  const std::string path = lastRepairPath();
  // Succeeds without writing. No journal can have been published in this case either, as its path
  // is empty too.
  if (path.empty()) return {};
  return fileutil::AtomicWriteFile(base::Background(), path, repairTransactionFileText(x), 0600);
}

// Moves first and compares afterwards. Reading the journal in place and then moving it would leave
// a gap in which another process could swap the file, and the wrong journal would be put aside.
base::Error clearPreparedRepairTransaction(const RepairTransaction* c) {
  if (c == nullptr) return base::NewError("pending repair transaction identity is incomplete");
  const std::string pending = pendingRepairPath();
  if (pending.empty()) return {};

  auto moved = moveRepairNodeToUniqueCleanup(pending);
  if (!moved) return moved.error();
  if (moved->empty()) return {};  // already clear

  // An unreadable file, an undecodable one and a different transaction all end up here, so a
  // single path below puts the file back.
  base::Error mismatch;
  if (auto data = fileutil::ReadFile(*moved); !data) {
    mismatch = base::Errorf("read displaced pending repair: {}", data.error());
  } else if (auto decoded = decodeRepairTransaction(*data); !decoded) {
    mismatch =
        base::Errorf("pending repair transaction changed before cleanup: {}", decoded.error());
  } else if (!(*decoded == *c)) {
    // The decoded records are compared, not the bytes, so other spacing or key order is no
    // mismatch.
    mismatch = base::NewError("pending repair transaction changed before cleanup");
  }
  if (mismatch) {
    // The rename refuses to replace because a new journal may have been published at the old name
    // meanwhile. In that case both files survive, and the error names the one moved aside.
    if (base::Error back = renameRepairNodeNoReplace(*moved, pending)) {
      return base::Errorf("{}; displaced pending repair retained at {}: {}", mismatch, *moved,
                          back);
    }
    return mismatch;
  }

  // The right journal is already aside at this point. A new one in its place belongs to another
  // transaction, so it is reported and left alone.
  auto appeared = repairNodeExists(pending);
  if (!appeared) return appeared.error();
  if (*appeared) return base::NewError("a new pending repair transaction appeared during cleanup");
  return {};
}

// Settles a leftover journal in one of three ways: the undo state already holds the change, so the
// journal is just cleared; the change is on disk, so the undo state is written first; or it never
// happened, and the journal is dropped. No journal means success. Refusals before the final
// clearing leave the journal in place.
base::Error reconcilePreparedRepairTransaction() {
  const std::string pending = pendingRepairPath();
  if (pending.empty()) return {};
  auto data = fileutil::ReadFile(pending);
  if (!data) return isRepairNotExist(data.error()) ? base::Error() : data.error();
  auto decoded = decodeRepairTransaction(*data);
  if (!decoded) return base::Errorf("pending repair transaction is invalid: {}", decoded.error());
  const RepairTransaction journal = std::move(*decoded);

  // A valid id is required even for a first repair, because a missing undo state has an id as
  // well.
  if (journal.SchemaVersion != 1 || journal.ID.empty() || journal.Changes.empty() ||
      !validRepairStateID(journal.PreparedLastRepairStateID)) {
    return base::NewError("pending repair transaction is incomplete");
  }
  for (const RepairChange& c : journal.Changes) {
    if (base::Error err = validateRepairChange(c)) return err;
  }
  // Just the last change may be open: with three changes the flags must read false, false, true.
  // That leaves a single change to look for on disk.
  for (size_t i = 0; i < journal.Changes.size(); ++i) {
    const bool last = i + 1 == journal.Changes.size();
    if (journal.Changes[i].Prepared != last) {
      return base::NewError("pending repair transaction has an invalid prepared prefix");
    }
  }

  const RepairChange& change = journal.Changes.back();
  // Both paths are locked because the check below looks at the target and at the place its old
  // content was moved to.
  auto locks =
      lockRepairMutationsTimeout(kRepairLockTimeout, {change.TargetPath, change.PreviousPath});
  if (!locks) return locks.error();

  // The journal may have been finished or replaced while the locks were awaited.
  auto again = fileutil::ReadFile(pending);
  // Unlike on the first read, a missing journal is an error here: it disappeared while this run
  // was waiting.
  if (!again) return again.error();
  auto redecoded = decodeRepairTransaction(*again);
  if (!redecoded) {
    return base::Errorf("pending repair transaction changed while waiting: {}", redecoded.error());
  }
  if (!(*redecoded == journal)) {
    return base::NewError("pending repair transaction changed while waiting");
  }

  // Builds what a finished commit would have written, with the same two edits as
  // commitPreparedRepairTransaction.
  RepairTransaction committed = journal;
  committed.Changes.back().Prepared = false;
  committed.PreparedLastRepairStateID.clear();

  auto current = ReadLastRepair();
  // Covers a crash after the undo state was written but before the journal was moved. The disk is
  // not examined in this case, so later edits to the saved content don't matter.
  const bool already_committed = current && *current == committed;
  if (!already_committed) {
    // A missing undo state is normal before the first repair. A damaged one is kept for inspection
    // and not overwritten.
    if (!current && !isRepairNotExist(current.error())) {
      return base::Errorf("pending repair transaction cannot replace invalid undo state: {}",
                          current.error());
    }
    const std::string last = lastRepairPath();
    // A different id means the undo state was replaced after the journal was published; writing
    // this change over it would lose the newer record.
    if (repairPlanReleaseNodeStateFor(last, last) != journal.PreparedLastRepairStateID) {
      return base::NewError("pending repair transaction no longer matches the previous undo state");
    }
    auto applied = preparedRepairChangeApplied(change);
    if (!applied) return applied.error();
    // If the change never happened, the undo state stays as it is and the journal is still cleared
    // below.
    if (*applied) {
      if (base::Error err = persistRepairTransaction(committed)) return err;
    }
  }
  return clearPreparedRepairTransaction(&journal);
}

base::Error appendRepairLog(const RepairTransaction& x) {
  const std::string path = repairLogPath();
  if (path.empty()) return {};
  // O_CREAT makes the file but not its folder.
  if (base::Error err = fileutil::MkdirAll(repairStateDir(), 0700)) return err;
  const std::string line = base::CompactJson(ToJson(x)) + "\n";
  // O_APPEND places each write at the current end of the file, so earlier entries are kept; the
  // mode applies only when the file is created.
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::ErrnoError("open " + path);
  if (int e = fileutil::WriteAll(fd.get(), line); e != 0) {
    return base::ErrnoError("write " + path, e);
  }
  // Checked because a delayed write failure may first show up on close.
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

// Read errors are passed on unwrapped, so callers can still tell a missing file from a damaged
// one. Changes are validated against the current paths, so an undo state recorded for another user
// configuration path is refused.
base::Result<RepairTransaction> ReadLastRepair() {
  const std::string path = lastRepairPath();
  if (path.empty()) return base::Fail(notExistError("read last repair"));
  auto x = readTransactionFile(path);
  if (!x) return x;
  if (x->SchemaVersion != 1 || x->ID.empty() || x->Changes.empty()) {
    return base::Fail(base::NewError("last repair transaction is incomplete"));
  }
  if (!base::TrimSpace(x->PreparedLastRepairStateID).empty()) {
    return base::Fail(base::NewError("last repair transaction contains pending-only state"));
  }
  for (const RepairChange& c : x->Changes) {
    if (c.Prepared) {
      return base::Fail(base::NewError("last repair transaction contains a prepared change"));
    }
    if (base::Error err = validateRepairChange(c)) return base::Fail(err);
  }
  return x;
}

// Ties both recorded paths to places a repair may use: the target must fit its scope, and the old
// content must lie beside the target or among the restore backups. Paths are cleaned first, so
// "/h/./sub/../config.toml" equals "/h/config.toml".
base::Error validateRepairChange(const RepairChange& c) {
  const std::string target = paths::CleanPath(c.TargetPath);
  if (c.Scope == "global") {
    const std::string user = paths::UserConfigPath();
    if (user.empty() || target != paths::CleanPath(user)) {
      return base::NewError("repair transaction global target is invalid");
    }
  } else if (c.Scope == "project") {
    // A project can lie in any folder, so the file name is all that can be checked.
    if (paths::Base(target) != "kestovan.toml") {
      return base::NewError("repair transaction project target is invalid");
    }
  } else if (c.Scope.starts_with("derived:")) {
    const auto derived = derivedStatePaths();
    // Cuts the eight characters of the prefix: "derived:zoom" looks up "zoom".
    const auto it = derived.find(c.Scope.substr(std::string_view("derived:").size()));
    if (it == derived.end() || target != paths::CleanPath(it->second)) {
      return base::NewError("repair transaction derived-state target is invalid");
    }
  } else {
    return base::NewError("repair transaction scope is invalid");
  }

  // Undoing such a change deletes the target, so there is no old content and PreviousPath must be
  // empty. A created state id is required while the change is prepared; once committed it may be
  // absent, but if present it must be well formed.
  if (c.RemoveOnUndo) {
    if (c.Scope != "global" || !c.PreviousPath.empty()) {
      return base::NewError("repair transaction remove-on-undo action is invalid");
    }
    const std::string_view created = base::TrimSpace(c.CreatedStateID);
    if (c.Prepared && created.empty()) {
      return base::NewError("repair transaction prepared create state is invalid");
    }
    if (!created.empty() && !validRepairStateID(created)) {
      return base::NewError("repair transaction created state is invalid");
    }
    return {};
  }

  // preparedRepairChangeApplied can't judge a prepared change without this id. A committed change
  // may lack it.
  if (c.Prepared && base::TrimSpace(c.PreviousStateID).empty()) {
    return base::NewError("repair transaction prepared state is invalid");
  }
  // A sibling the repair made beside the target (a quarantine), or a restore backup.
  const std::string previous = paths::CleanPath(c.PreviousPath);
  // For "/h/config.toml" the prefix is "config.toml.kestovan-", so
  // "config.toml.kestovan-quarantine-1" in the same folder passes, while "config.toml.bak" and
  // "config.tomlx.kestovan-quarantine-1" don't.
  const std::string sibling_prefix = paths::Base(target) + ".kestovan-";
  if (paths::Dir(previous) == paths::Dir(target) &&
      paths::Base(previous).starts_with(sibling_prefix)) {
    return {};
  }
  // Reached only when the path is no sibling, so an unknown state root doesn't block a quarantine
  // beside the target.
  const std::string backups = restoreBackupDir();
  if (backups.empty()) return base::NewError("repair transaction state directory is unavailable");
  if (repairNodeInsideResolvedRoot(backups, previous)) return {};
  return base::NewError("repair transaction previous path is invalid");
}

base::Result<bool> preparedRepairChangeApplied(const RepairChange& c) {
  if (!c.Prepared) return true;
  // For a created file, an entry at the target is proof enough; its content is not compared with
  // CreatedStateID.
  if (c.RemoveOnUndo) return repairNodeExists(c.TargetPath);
  if (base::TrimSpace(c.PreviousStateID).empty()) {
    return base::Fail(base::NewError("prepared previous state identity is missing"));
  }
  auto target_exists = repairNodeExists(c.TargetPath);
  if (!target_exists) return base::Fail(target_exists.error());
  // The target is examined first: if it still has the recorded state, the move didn't happen. A
  // missing target or one with new content says nothing yet, so the previous path decides.
  if (*target_exists &&
      repairPlanReleaseNodeStateFor(c.TargetPath, c.TargetPath) == c.PreviousStateID) {
    return false;  // still in place: the change never happened
  }
  auto previous_exists = repairNodeExists(c.PreviousPath);
  if (!previous_exists) return base::Fail(previous_exists.error());
  // The old content is in neither place, so neither finishing nor dropping the change can be
  // justified.
  if (!*previous_exists) {
    return base::Fail(
        base::NewError("prepared state is not present at its target or previous path"));
  }
  // The id was recorded with the target path as identity, so the content is read at its new place
  // but checked under the old name.
  if (base::Error err =
          verifyRepairPlanReleaseNodeStateFor(c.PreviousPath, c.TargetPath, c.PreviousStateID)) {
    return base::Fail(base::Errorf("prepared previous state changed: {}", err));
  }
  return true;
}

// ---- Confirmed states ----

base::Error verifyRepairPlanFileState(const std::string& path,
                                      const std::optional<RepairStateMap>& expected) {
  // An empty map counts as no preview. A map with entries for other files does not: the preview
  // then never covered this path, and the check fails.
  if (!expected || expected->empty()) return {};
  const auto it = expected->find(path);
  if (it == expected->end()) {
    return base::NewError(
        "repair plan preview did not bind target state; re-preview and re-confirm");
  }
  return verifyRepairPlanStateID(path, it->second);
}

base::Error verifyRepairPlanFileStates(const std::optional<RepairStateMap>& expected) {
  if (!expected) return {};
  // std::map iterates in ascending key order.
  for (const auto& [path, id] : *expected) {
    if (base::Error err = verifyRepairPlanStateID(path, id)) return err;
  }
  return {};
}

base::Error verifyRepairPlanStateID(const std::string& path, std::string_view expected) {
  return verifyRepairPlanStateIDFor(path, path, expected);
}

// ---- Transaction lock ----

base::Result<base::Releaser> lockRepairTransaction() {
  const std::string pending = pendingRepairPath();
  // Taken before the wait. The id also covers absence, so a journal that appears or disappears in
  // the meantime shows as a difference.
  const std::string before = repairPlanReleaseNodeStateFor(pending, pending);
  auto lock = lockRepairMutationsTimeout(kRepairLockTimeout, {lastRepairPath()});
  if (!lock) return base::Fail(base::Errorf("lock repair transaction: {}", lock.error()));
  if (repairPlanReleaseNodeStateFor(pending, pending) != before) {
    // Given up here because the caller receives no releaser along with the error.
    lock->Release();
    return base::Fail(base::NewError(
        "lock repair transaction: pending repair transaction changed while waiting"));
  }
  return std::move(*lock);
}

}  // namespace kestovan::repair
