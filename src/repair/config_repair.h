// Inspection and repair of the two configuration files a user can break: the user file
// "config.toml" in the program's home folder and a project's "kestovan.toml". An invalid file is
// moved aside under a quarantine name beside it (never deleted); the user file is then put back
// from the last-known-good snapshot when there is one, else the defaults apply. Every step is
// journalled in a repair transaction before it touches the file and is bound to the file states
// seen when the run began, so a file that changed in between is never quarantined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "repair/transaction.h"

namespace kestovan::repair {

struct ConfigRepairOptions {
  // Project root whose "kestovan.toml" is checked; "" or "." is the working folder.
  std::string Root;
  bool Apply = false;         // false only inspects (a dry run)
  bool AllowProject = false;  // without it the project file is only inspected
  // "" (both), "global" or "project": the only file that may be repaired.
  std::string Scope;
  std::function<base::Time()> Now;  // current time when empty
  // The state each target path must still have (a confirmed preview); captured at the start of an
  // applying run when absent.
  std::optional<RepairStateMap> ExpectedStates;
  std::string LastKnownGood;  // snapshot content captured with the expected states
  bool LastKnownGoodCaptured = false;
  RepairTransaction* Transaction = nullptr;  // extended in place; a new one when null
};

struct ConfigCheck {
  std::string Scope;  // "global" or "project"
  std::string Path;
  bool Exists = false;  // the entry itself, not a link's target
  bool Valid = true;    // missing, or decodes as a configuration
  std::string Error;
  std::string SnapshotPath;  // global only: the last-known-good snapshot's path
};

struct ConfigReport {
  std::vector<ConfigCheck> Checks;   // global, then project
  std::vector<std::string> Applied;  // one line per step performed
};

// "checks" and "applied" always arrays; "error" and "snapshotPath" left out when empty.
base::Json ToJson(const ConfigCheck& c);
base::Json ToJson(const ConfigReport& r);
// The report as the command line prints it: two-space indentation and a final newline.
std::string configReportJsonText(const ConfigReport& r);

struct ConfigRepairResult {
  ConfigReport Report;  // on failure, the checks and lines made so far
  base::Error Err;
};

// Inspects both files and, with Apply, repairs the invalid ones under the transaction lock and the
// targets' mutation locks. A dry run takes no lock and changes nothing.
ConfigRepairResult InspectAndRepairConfig(const ConfigRepairOptions& o);

// The same without locks and without capturing states.
ConfigRepairResult inspectAndRepairConfigUnlocked(ConfigRepairOptions o);

// The paths an applying run locks and captures: "" gives the user file, the snapshot (when known)
// and, with AllowProject, the project file; "global" the user file and the snapshot; "project"
// the project file. Fails on any other scope.
base::Result<std::vector<std::string>> configRepairTargetPaths(const ConfigRepairOptions& o);

// One check of the file at path.
ConfigCheck inspectConfig(const std::string& scope, const std::string& path);

// The project file of a root: "kestovan.toml" for "" and ".", else the root joined with it.
std::string configRepairProjectPath(const std::string& root);
// The prepared change that quarantines target at quarantine, both made absolute for the journal,
// with the target's current release-node state id.
RepairChange configQuarantineChange(const std::string& scope, const std::string& target,
                                    const std::string& quarantine);
// t followed by ".kestovan-quarantine-" and now in UTC as 20261216T013000Z.
std::string configQuarantinePath(const std::string& target, base::Time now);

}  // namespace kestovan::repair
