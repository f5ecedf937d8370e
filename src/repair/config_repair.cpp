/*
 * Checks the user and project configuration files and, on an applying run, moves an invalid one
 * aside and puts the user file back from captured snapshot content. InspectAndRepairConfig records
 * the state of the target paths, takes the transaction lock, settles a change left pending
 * earlier, takes the target locks and compares the states before handing over to
 * inspectAndRepairConfigUnlocked. There a change is persisted as prepared, then the file is
 * renamed, then the change is committed, so a later run can settle one that stopped halfway. A
 * failure in that loop comes back in Err beside the report built so far.
 */
#include "repair/config_repair.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/inspect.h"
#include "config/lkg.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "repair/repair.h"

namespace kestovan::repair {

using base::Json;

namespace {

// Limits the wait for the target locks only; lockRepairTransaction is called without it.
constexpr auto kConfigRepairLockTimeout = std::chrono::seconds(5);

base::Error unknownScope(const std::string& scope) {
  return base::Errorf("unknown config repair scope {}", base::Quote(scope));
}

// The empty scope stands for both files. A new scope has to be added here, in
// configRepairTargetPaths and in the targets table of inspectAndRepairConfigUnlocked.
bool knownScope(const std::string& scope) {
  return scope.empty() || scope == "global" || scope == "project";
}

// The journal keeps absolute paths, so a run from another working folder can still tell whether
// a change left behind took effect.
std::string absoluteForJournal(const std::string& path) {
  // A path that cannot be made absolute is journalled as given instead of failing the repair.
  auto abs = paths::Abs(path);
  return abs ? *abs : path;
}

}  // namespace

Json ToJson(const ConfigCheck& c) {
  Json out = Json::object();
  out["scope"] = c.Scope;
  out["path"] = c.Path;
  out["exists"] = c.Exists;
  out["valid"] = c.Valid;
  if (!c.Error.empty()) out["error"] = c.Error;
  if (!c.SnapshotPath.empty()) out["snapshotPath"] = c.SnapshotPath;
  return out;
}

Json ToJson(const ConfigReport& r) {
  Json checks = Json::array();
  for (const ConfigCheck& c : r.Checks) checks.push_back(ToJson(c));
  Json applied = Json::array();
  for (const std::string& line : r.Applied) applied.push_back(line);
  Json out = Json::object();
  out["checks"] = std::move(checks);
  out["applied"] = std::move(applied);
  return out;
}

std::string configReportJsonText(const ConfigReport& r) {
  return base::WriteJson(ToJson(r), {.indent = "  ", .trailing_newline = true});
}

std::string configRepairProjectPath(const std::string& root) {
  if (root.empty() || root == ".") return "kestovan.toml";
  return paths::Join({root, "kestovan.toml"});
}

std::string configQuarantinePath(const std::string& target, base::Time now) {
  // Rounds down to the whole second, so 01:30:00.9 is stamped 013000. Two calls within one second
  // therefore give the same name, and the second rename is refused rather than replacing the first
  // quarantined file.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // The stamp takes 16 characters and a terminator, as in 20261216T013000Z, so 32 bytes leave
  // room.
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return target + ".kestovan-quarantine-" + std::string(stamp, n);
}

RepairChange configQuarantineChange(const std::string& scope, const std::string& target,
                                    const std::string& quarantine) {
  // Call this while the target is still in place: the state id is taken from the entry now at that
  // path, which the rename moves away.
  const std::string journal_target = absoluteForJournal(target);
  return RepairChange{
      .Scope = scope,
      .TargetPath = journal_target,
      .PreviousPath = absoluteForJournal(quarantine),
      .PreviousStateID = repairPlanReleaseNodeStateFor(journal_target, journal_target),
      .Prepared = true};
}

base::Result<std::vector<std::string>> configRepairTargetPaths(const ConfigRepairOptions& o) {
  const std::string global = paths::UserConfigPath();
  const std::string snapshot = config::LastKnownGoodConfigPath();
  std::vector<std::string> out;
  if (o.Scope.empty()) {
    out.push_back(global);
    // The snapshot is a target although it is only read, so that it is locked and its state
    // checked like the file it may replace.
    if (!snapshot.empty()) out.push_back(snapshot);
    if (o.AllowProject) out.push_back(configRepairProjectPath(o.Root));
  } else if (o.Scope == "global") {
    out.push_back(global);
    if (!snapshot.empty()) out.push_back(snapshot);
  } else if (o.Scope == "project") {
    // Listed even without AllowProject; the repair loop then still skips the project file.
    out.push_back(configRepairProjectPath(o.Root));
  } else {
    return base::Fail(unknownScope(o.Scope));
  }
  return out;
}

ConfigCheck inspectConfig(const std::string& scope, const std::string& path) {
  ConfigCheck check{.Scope = scope, .Path = path};
  // An empty path counts as missing and valid, so it is never repaired.
  if (path.empty()) return check;
  auto exists = repairNodeExists(path);
  if (!exists || !*exists) {
    if (!exists) {
      // When existence cannot be determined the check is invalid but Exists stays false, so the
      // error is reported and the repair loop leaves the path alone.
      check.Valid = false;
      check.Error = exists.error().Message();
    }
    return check;
  }
  check.Exists = true;
  // As the configuration loader reads them: a project's file only when it is a regular file (a
  // link to one followed), since a pipe or a device link in a project from elsewhere would block
  // the check or never end; the user's own file through whatever it names (a link to /dev/null
  // is an empty configuration).
  auto data = scope == "project" ? fileutil::ReadRegularFile(path) : fileutil::ReadFile(path);
  // A failed read counts as invalid just as a failed decode does, so an existing entry that cannot
  // be read is also a candidate for quarantine.
  base::Error err = data ? config::ValidateBytes(*data) : data.error();
  if (err) {
    check.Valid = false;
    check.Error = err.Message();
  }
  return check;
}

ConfigRepairResult inspectAndRepairConfigUnlocked(ConfigRepairOptions o) {
  ConfigRepairResult result;
  ConfigReport& report = result.Report;
  if (!knownScope(o.Scope)) {
    result.Err = unknownScope(o.Scope);
    return result;
  }
  if (!o.Now) o.Now = [] { return base::RealClock().Now(); };
  RepairTransaction own;
  // o is this function's own copy, so pointing it at the local transaction does not reach the
  // caller.
  if (o.Transaction == nullptr) {
    own = newRepairTransaction(o.Now());
    o.Transaction = &own;
  }
  RepairTransaction& tx = *o.Transaction;
  const std::string snapshot = config::LastKnownGoodConfigPath();
  // Set once a change of this run is committed: a run that ends in a failure after that still
  // logs the transaction, so the log holds every committed change. It logs what was committed
  // only: a change prepared for a later target that failed never took effect (its journal stays
  // for the next run to settle).
  bool committed = false;
  const auto fail = [&](base::Error err) {
    if (committed) {
      // Works on a copy because tx may belong to the caller and its prepared entries have to stay.
      RepairTransaction done = tx;
      std::erase_if(done.Changes, [](const RepairChange& c) { return c.Prepared; });
      done.PreparedLastRepairStateID.clear();
      (void)appendRepairLog(done);
    }
    result.Err = std::move(err);
    return result;
  };

  // This order is also the order of the report. A failure on the user file ends the run before the
  // project file is checked.
  const std::pair<std::string, std::string> targets[] = {
      {"global", paths::UserConfigPath()},
      {"project", configRepairProjectPath(o.Root)},
  };
  for (const auto& [scope, target] : targets) {
    const bool global = scope == "global";
    const auto inspect = [&, &scope = scope, &target = target] {
      ConfigCheck check = inspectConfig(scope, target);
      if (global) check.SnapshotPath = snapshot;
      return check;
    };
    report.Checks.push_back(inspect());
    // Refers into the vector, so nothing may be appended to Checks while it is in use.
    const ConfigCheck& seen = report.Checks.back();
    // The check is already in the report here, so a file that may not be repaired is still shown.
    // With scope "global" and both files broken, only the user file goes on.
    if (!o.Apply || !seen.Exists || seen.Valid || !(o.Scope.empty() || o.Scope == scope) ||
        (!global && !o.AllowProject)) {
      continue;
    }

    if (base::Error err = verifyRepairPlanFileState(target, o.ExpectedStates)) return fail(err);
    if (global && !snapshot.empty()) {
      if (base::Error err = verifyRepairPlanFileState(snapshot, o.ExpectedStates)) {
        return fail(err);
      }
    }

    const std::string quarantine = configQuarantinePath(target, o.Now());
    // The transaction may already hold changes from the caller or from the user file, so the
    // position of this one is kept for the commit.
    const size_t index = tx.Changes.size();
    tx.Changes.push_back(configQuarantineChange(scope, target, quarantine));
    if (base::Error err = persistPreparedRepairTransaction(tx)) {
      return fail(base::Errorf("prepare quarantine {} config: {}", scope, err));
    }

    // Never replaces an existing quarantine file. On failure the target stays where it was and the
    // prepared journal is left for the next run.
    if (base::Error err = renameRepairNodeNoReplace(target, quarantine)) {
      return fail(base::Errorf("quarantine {} config: {}", scope, err));
    }

    // The file could have changed between the check above and the rename, so the moved file is
    // compared once more, under its original name. On a mismatch it goes back, unless something
    // new has appeared at the target.
    if (o.ExpectedStates) {
      const auto it = o.ExpectedStates->find(target);
      if (it != o.ExpectedStates->end() && !it->second.empty()) {
        if (base::Error mismatch = verifyRepairPlanStateIDFor(quarantine, target, it->second)) {
          if (base::Error back = restoreRepairNodeIfAbsent(quarantine, target)) {
            return fail(
                base::Errorf("quarantine {} config changed after confirmation and restore "
                             "failed: {}: {}",
                             scope, back, mismatch));
          }
          return fail(mismatch);
        }
      }
    }

    // An error with written set means the undo state is stored and only the journal cleanup
    // failed, so the quarantine stands. Without it there is no undo record, and the file is moved
    // back.
    if (auto [written, err] = commitPreparedRepairTransaction(tx, index); err) {
      if (written) {
        committed = true;
        return fail(base::Errorf(
            "commit quarantine {} config undo state: cleanup pending journal: {}", scope, err));
      }
      if (base::Error back = restoreRepairNodeIfAbsent(quarantine, target)) {
        return fail(
            base::Errorf("commit quarantine {} config undo state: {}; confirmed config "
                         "retained at {}: {}",
                         scope, err, quarantine, back));
      }
      return fail(base::Errorf("commit quarantine {} config undo state: {}", scope, err));
    }
    committed = true;

    // Something else may have created a new file at the target since the rename. It is left
    // untouched and the snapshot is not restored over it.
    auto recreated = repairNodeExists(target);
    if (!recreated) return fail(recreated.error());
    if (*recreated) {
      committed = false;  // logged here
      (void)appendRepairLog(tx);
      return fail(base::Errorf(
          "repair plan preview changed since confirmation; target was recreated during "
          "quarantine; confirmed state remains at {}",
          quarantine));
    }
    report.Applied.push_back("quarantined " + scope + " config at " + quarantine);

    if (global && o.LastKnownGoodCaptured) {
      // Validated before writing, so a broken snapshot never becomes the user file. By now the
      // quarantine is committed and a failure here does not undo it.
      base::Error err = config::ValidateBytes(o.LastKnownGood);
      if (!err) err = fileutil::AtomicCreateFile(target, o.LastKnownGood, 0600);
      if (err) return fail(base::Errorf("restore confirmed last-known-good config: {}", err));
      report.Applied.push_back("restored global config from last-known-good snapshot");
    }

    report.Checks.back() = inspect();
  }

  if (!tx.Changes.empty()) (void)appendRepairLog(tx);
  return result;
}

ConfigRepairResult InspectAndRepairConfig(const ConfigRepairOptions& o) {
  if (!o.Apply) return inspectAndRepairConfigUnlocked(o);

  auto targets = configRepairTargetPaths(o);
  if (!targets) return {.Err = targets.error()};

  ConfigRepairOptions run = o;
  // A caller that supplies ExpectedStates must also supply LastKnownGood and its flag, or the user
  // file is quarantined without being restored.
  if (!run.ExpectedStates) {
    // The snapshot's content is kept from the same reading its state id comes from.
    const std::string snapshot = config::LastKnownGoodConfigPath();
    std::optional<repairFileSnapshot> snapshot_read;
    RepairStateMap states;
    for (const std::string& path : *targets) {
      if (path.empty()) continue;
      repairFileSnapshot read = repairPlanFileSnapshotFor(path, path);
      states[path] = read.state_id;
      if (path == snapshot) snapshot_read = std::move(read);
    }
    // With scope "project" the snapshot is not among the targets, so it is read here for its
    // content and no state is recorded for it.
    if (!snapshot.empty() && !snapshot_read) {
      snapshot_read = repairPlanFileSnapshotFor(snapshot, snapshot);
    }
    if (snapshot_read) {
      run.LastKnownGood = std::move(snapshot_read->content);
      run.LastKnownGoodCaptured = snapshot_read->read;
    }
    run.ExpectedStates = std::move(states);
  }

  auto transaction_lock = lockRepairTransaction();
  if (!transaction_lock) return {.Err = transaction_lock.error()};
  // Runs before the states are compared, so a target altered by settling the old change is noticed
  // below.
  if (base::Error err = reconcilePreparedRepairTransaction()) {
    return {.Err = base::Errorf("repair config: reconcile pending mutation: {}", err)};
  }
  auto target_locks = lockRepairMutationsTimeout(kConfigRepairLockTimeout, *targets);
  if (!target_locks) return {.Err = target_locks.error()};
  // The states were captured before waiting for the locks. Comparing them now ends the run if a
  // file changed meanwhile, before anything is moved.
  if (base::Error err = verifyRepairPlanFileStates(run.ExpectedStates)) return {.Err = err};

  ConfigRepairResult result = inspectAndRepairConfigUnlocked(std::move(run));
  target_locks->Release();
  transaction_lock->Release();
  return result;
}

}  // namespace kestovan::repair
