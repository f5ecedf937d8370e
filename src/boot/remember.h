// Remembered permission rules and plan-mode command trust: what an "always allow" answer, or a
// shell command prefix trusted as read-only in plan mode, leaves behind for later sessions.
//
// Where it goes depends on the workspace root:
// - A workspace (a root that is not blank): the user's own state, never the workspace's
//   "kestovan.toml". An approval must not change a committed file, a project allow list would
//   hide the user's own list, and every write would change the digest workspace trust pins. Each
//   workspace has one JSON file, "<state root>/remembered-permissions/<fingerprint>.json" (the
//   fingerprint of mcplaunch::WorkspaceFingerprint), holding the workspace path, the "allow"
//   rules and the "plan_mode_read_only_commands" prefixes. It is written atomically with mode
//   0600, by read-modify-write cycles under the lock file beside it ("<file>.lock"), so two
//   processes adding at once lose neither. Runtime assembly joins the stored lists to the
//   effective ones after the workspace-trust filter: they are the user's own answers.
// - No workspace (a blank root): the user configuration file, edited at text level under its
//   configuration edit lock, so its comments and spacing stay; written with mode 0600.
//
// A rule is covered when an existing rule already grants everything it grants
// (permission::RuleCoversString); a covered rule is not written, and the rules a new broader rule
// makes redundant are pruned. A prefix is covered by an existing prefix that equals its first
// words. Blank rules and prefixes are refused before any lock is taken. Failures are returned in
// the result's Err (and, where said, logged as warnings); the files are then unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/approvals.h"

namespace kestovan::boot {

// Adds rule to the remembered allow rules of the workspace (see above). The ctx form bounds the
// lock waits by ctx too; the other waits at most the locks' own limits (5 seconds).
control::RememberResult rememberPermissionRule(const base::Context& ctx,
                                               std::string_view workspace_root,
                                               std::string_view rule);
control::RememberResult rememberPermissionRule(std::string_view workspace_root,
                                               std::string_view rule);

// Adds prefix to the remembered plan-mode read-only command prefixes of the workspace.
control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(
    const base::Context& ctx, std::string_view workspace_root, std::string_view prefix);
control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(
    std::string_view workspace_root, std::string_view prefix);

// The file remembering writes: the workspace's store file, or for a blank root the user
// configuration file to read (userConfigLoadPath). "" when the folder is unknown.
std::string rememberPermissionConfigPath(std::string_view workspace_root);

// The folder of the workspaces' store files: "remembered-permissions" in the user's state root
// (KESTOVAN_STATE_HOME, else the program's home); "" when unknown.
std::string rememberedPermissionsDir();
// The store file of a workspace; "" for a blank root or an unknown folder.
std::string rememberedPermissionsPath(std::string_view workspace_root);

// The first existing rule that covers rule, trimmed, or "".
std::string coveredPermissionRule(const std::vector<std::string>& existing, std::string_view rule);
// existing without blank entries and without the rules that rule covers, order and spelling kept.
std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& existing,
                                                     std::string_view rule);
// The first existing prefix whose words equal the first words of prefix (exact, case-sensitive),
// its words joined by single blanks; "" when none does or prefix is blank.
std::string coveredPlanModeReadOnlyCommand(const std::vector<std::string>& existing,
                                           std::string_view prefix);

// What a workspace's store file holds.
struct RememberedPermissions {
  std::string Path;  // the store file ("" for a blank root)
  std::vector<std::string> Allow;
  std::vector<std::string> PlanModeReadOnlyCommands;
};
// The stored rules and prefixes of a workspace, for runtime assembly: empty lists for a blank root
// or a missing file. A file that does not decode is an error naming it ("remembered permissions:
// parse <path>: <cause>") and is left as it is. Takes no lock: the file is replaced atomically.
base::Result<RememberedPermissions> loadRememberedPermissions(std::string_view workspace_root);

}  // namespace kestovan::boot
