// The install_source model tool: plan, apply and uninstall of skills, MCP server entries and
// plugin packages.
//
// An install has two phases. A plan call (apply false) plans the source and answers with the
// actions, a risk level for each and a plan id; an apply call plans the same request again,
// checks the echoed plan id, asks for approval and runs the actions one after another. An
// uninstall removes what the name matches at once.
//
// Who asks for approval is the caller's choice (ApprovalPolicy): a tool the model calls needs a
// plan id from an earlier plan call and the approver's yes for every apply, and with no approver
// (a headless session) apply is refused. The plugin subcommands hold to that rule too: they plan,
// then apply that plan id with an approver that stands for the user's "--yes". A user-initiated
// install (the desktop panel) may apply without a plan id and without a callback.
//
// The operations below take the tool's construction fields first; the tool keeps nothing else
// between executions and may run from several tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/fetch.h"
#include "installsource/records.h"
#include "installsource/skills.h"
#include "tool/tool.h"

namespace kestovan::installsource {

inline constexpr std::string_view kToolName = "install_source";

// Whether an apply needs the host's approval.
enum class ApprovalPolicy {
  // The user started the install (the desktop panel): the approval callback is asked when there
  // is one, and an apply without a plan id runs.
  kUserInitiated,
  // The model started it: an apply must echo the plan id of an earlier plan call and is approved
  // by the callback; with no callback it is refused.
  kApprovalRequired,
};

// What NewTool builds the tool from.
struct ToolOptions {
  std::string root;  // workspace root; empty: the current folder
  std::string home;  // the user's home folder; empty: the account's
  FetchNet net;      // the network the guarded client reaches; empty members: the defaults
  MCPConnector connect;
  OnDisconnectFunc onDisconnect;
  ApprovalFunc approval;
  ApprovalPolicy policy = ApprovalPolicy::kUserInitiated;
};

// The tool's fields as NewTool settles them: the root made absolute, the home defaulted, the
// product home ".kestovan" in a given home (else the configured product home, else ".kestovan"
// in the account's home), the guarded client over opts.net.
installSourceTool newInstallSourceFields(const ToolOptions& opts);

// The tool object the registry holds.
class InstallSourceTool final : public tool::Tool {
 public:
  InstallSourceTool(installSourceTool fields, ApprovalPolicy policy)
      : fields_(std::move(fields)), policy_(policy) {}

  std::string Name() const override { return std::string(kToolName); }
  bool ReadOnly() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  // The response as compact JSON; errors only for bad arguments, planner failures other than an
  // incompatible plugin, a plan id mismatch and an apply the policy refuses.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  const installSourceTool& fields() const { return fields_; }
  ApprovalPolicy policy() const { return policy_; }

 private:
  installSourceTool fields_;
  ApprovalPolicy policy_;
};

std::shared_ptr<InstallSourceTool> NewTool(const ToolOptions& opts);

// ---------------------------------------------------------------------------------------------
// The flows (the tool's Execute is decode, normalise, then one of these).

// Decodes and normalises the arguments: source trimmed, op defaulted and checked, source or name
// required, kind, scope, mode and transport normalised, a recognised tier normalised.
base::Result<request> decodeToolRequest(std::string_view args);

// One normalised request: an uninstall, or an install's plan or apply.
base::Result<response> executeRequest(const installSourceTool& t, const base::Context& ctx,
                                      const request& req, ApprovalPolicy policy);

// Runs the planned actions in order (each failure recorded on its action) and sums them up.
response executeApply(const installSourceTool& t, const base::Context& ctx,
                      std::vector<action>& actions, const request& req,
                      std::vector<std::string> warnings, const std::string& planID);

// Removes what the request's name matches in the first scope where anything matches. When the
// request's kind is not "auto" only actions of that kind count. Runs to the end even when ctx is
// cancelled.
response executeUninstall(const installSourceTool& t, const base::Context& ctx, const request& req);

// ---------------------------------------------------------------------------------------------
// Pieces of the flows.

// "sha256:" and the first 16 digest bytes in hex of the request's hashed fields and the actions
// (public copies, sorted by kind, name, action, source, target and configPath), written compactly
// with "<", ">" and "&" escaped. apply and planId are not hashed.
std::string computePlanID(const std::vector<action>& actions, const request& req);

// Runs one action by its kind and action name; the routine may fill fields of the action. The
// skill routines look installed skills up through verifier, one per apply or uninstall.
base::Error apply(const installSourceTool& t, const base::Context& ctx, action& a, request req,
                  skillVerifier& verifier);

// Calls each action's cleanup once and clears it.
void cleanupActionResources(std::vector<action>& actions);

// The single kind of all actions, or "mixed" ("" when there are none).
std::string actionsKind(const std::vector<action>& actions);
// Actions whose kind is exactly "skill", "mcp" or "plugin".
kindTally countActionKinds(const std::vector<action>& actions);
// The first action's scope when all share it, "mixed" when they differ, "" when there are none.
std::string commonActionScope(const std::vector<action>& actions);

// The scopes an uninstall searches, in order.
std::vector<std::string> uninstallSearchScopes(const installSourceTool& t, const request& req);
// The removal actions for a name in one scope: a skill file or folder (else a registered skill
// root), an MCP server entry, and for "global" a plugin package.
std::vector<action> uninstallActionsForScope(const installSourceTool& t, std::string_view name,
                                             std::string_view scope);
// A skill file ("<name>.md") or skill folder ("<name>/SKILL.md") in the scope's skills folder;
// "" when there is none.
std::string resolveSkillPath(const installSourceTool& t, std::string_view name,
                             std::string_view scope);
// The first [skills].paths entry of cfg whose folder holds a skill of that name, as a
// "remove_skill_root" action; false when there is none.
bool resolveRegisteredSkillRoot(const installSourceTool& t, std::string_view name,
                                std::string_view scope, std::string_view cfgPath,
                                const config::Config& cfg, action& out);

}  // namespace kestovan::installsource
