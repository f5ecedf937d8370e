// The install_source tool: construction, arguments, the plan/apply/uninstall flows, the plan id
// and the dispatch of actions to their apply routines.
#include "installsource/tool.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "config/load/load_edit.h"
#include "config/tables.h"
#include "installsource/classify.h"
#include "installsource/errors.h"
#include "installsource/mcp.h"
#include "installsource/packages.h"
#include "installsource/plan.h"
#include "installsource/scopes.h"
#include "installsource/skills.h"
#include "paths/expand.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {

namespace {

// Turns the JSON arguments of one tool call into a JSON response that plans, installs or
// uninstalls. Execute decodes and normalizes the request, and executeRequest then either hands an
// uninstall to executeUninstall or builds a plan and, with apply set, runs it through
// executeApply. Nothing is remembered between the two install calls: the plan is rebuilt each time
// and matched by the hash from computePlanID. Both flows end in apply, which picks a routine by an
// action's Kind and Action. Actions carry their own status and error, so one failure does not hide
// the results of the others.
constexpr std::string_view kDescription =
    "Plan, install, or uninstall a Kestovan skill, MCP server, or plugin package from a URL, local "
    "file/folder, .mcp.json, executable, or package name. Two-phase: with apply=false (default) "
    "returns a deterministic plan with per-action risk level; with apply=true copies/registers "
    "skills, connects/persists MCP servers, or installs plugin packages after validation. "
    "op='uninstall' removes a previously installed skill, MCP server, or plugin package by name.";

// The kNext texts fill the Next field that tells the caller what to do after each outcome. They go
// out in the response, so a change here changes what the calling model or user is told.
constexpr std::string_view kNextPlanned =
    "Review the plan (especially each action's riskLevel). Call install_source again with "
    "apply=true and the same planId to install.";
constexpr std::string_view kNextNothingInstallable =
    "No installable Kestovan skill, MCP server, or plugin package was detected. Ask the user for a "
    "direct SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.";
constexpr std::string_view kNextIncompatible =
    "Choose a plugin that exports a supported skill, command, agent, hook, or MCP server.";
constexpr std::string_view kNextDenied =
    "Ask the user to confirm, or run with a less risky plan (e.g. lower scope, fewer actions).";
constexpr std::string_view kNextDone = "Installed and verified.";
constexpr std::string_view kNextPartial =
    "Some actions succeeded; the failed ones are listed in actions[].status=failed. Re-plan those "
    "and retry.";
constexpr std::string_view kNextFailed =
    "No action succeeded. Fix the first failed action[] entry and retry install_source with "
    "apply=true.";
constexpr std::string_view kNextUninstallNone =
    "No installed skill or MCP server matched that name in the chosen scope.";
// Set on a single failed action, whereas the two uninstall texts below describe the response as a
// whole.
constexpr std::string_view kNextUninstallFailedAction =
    "Inspect the error, then retry op=uninstall.";
constexpr std::string_view kNextRemoved = "Removed.";
constexpr std::string_view kNextUninstallFailed =
    "No removal succeeded. Inspect the first failed action[] entry, then retry op=uninstall.";
constexpr std::string_view kNextUninstallPartial =
    "Some removals failed; the failed ones are listed in actions[].status=failed. Inspect their "
    "errors, then retry op=uninstall.";

// One schema property: its JSON object as text.
struct schemaProperty {
  std::string_view name;
  base::Json body;
};

// Only the planId description depends on the policy; names, types and enums are the same for both.
// The order of this vector is the order in which the properties appear in the schema text.
std::vector<schemaProperty> schemaProperties(ApprovalPolicy policy) {
  const auto text = [](std::string_view desc) {
    return base::Json{{"type", "string"}, {"description", desc}};
  };
  const auto choice = [](std::initializer_list<std::string_view> values, std::string_view desc) {
    base::Json list = base::Json::array();
    for (std::string_view v : values) list.push_back(v);
    return base::Json{{"type", "string"}, {"enum", std::move(list)}, {"description", desc}};
  };
  const auto flag = [](std::string_view desc) {
    return base::Json{{"type", "boolean"}, {"description", desc}};
  };
  // The nested braces around type and string make the JSON library build an object, so
  // additionalProperties becomes a schema that limits the table's values to strings.
  const auto table = [](std::string_view desc) {
    return base::Json{
        {"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", desc}};
  };
  return {
      {"op", choice({"install", "uninstall"}, "Whether to install (default) or uninstall.")},
      {"source", text("URL, local file/folder path, .mcp.json path, or package name to install "
                      "from. Ignored when op=uninstall (use name instead).")},
      {"kind", choice({"auto", "skill", "mcp", "plugin"}, "Capability kind. Defaults to auto.")},
      {"apply", flag("false (default) only returns an install plan; true performs the planned "
                     "writes/connects. Ignored for op=uninstall.")},
      {"scope",
       choice({"project", "global"},
              "Where to persist config or copy skills. MCP installs default to global so every "
              "project can use them; project-root .mcp.json imports default to project; skills "
              "default to project when a workspace exists, otherwise global.")},
      {"mode", choice({"auto", "copy", "link", "register"},
                      "Skill install mode. auto registers multi-skill roots and copies single "
                      "skills into the canonical <skill-name>/SKILL.md layout; copy copies skill "
                      "files/folders; link creates symlinks; register adds a skill root to "
                      "[skills].paths.")},
      {"name", text("Optional override for the installed MCP server or single skill name. "
                    "Required for op=uninstall when removing by name.")},
      {"transport", choice({"auto", "stdio", "http", "sse"},
                           "MCP transport override. URL sources default to http unless "
                           "--sse-like; package sources default to stdio.")},
      {"command",
       text("Optional stdio MCP command override for package/local executable installs.")},
      {"args", base::Json{{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"description", "Optional stdio MCP args override."}}},
      {"env", table("Environment variables for stdio MCP servers.")},
      {"headers",
       table("HTTP headers for remote MCP servers. Prefer ${VAR} placeholders for secrets.")},
      {"tier",
       choice({"background", "eager"}, "Persisted MCP startup tier. Defaults to background.")},
      {"replace", flag("Allow replacing an existing MCP config entry with the same name. Skills "
                       "still refuse to overwrite existing files.")},
      {"strict", flag("Skill install strictness. true (default) requires name+description "
                      "frontmatter; false copies the file as-is (use only for files you trust).")},
      {"planId",
       text(policy == ApprovalPolicy::kApprovalRequired
                ? "Required with apply=true. Echoed from a previous planned response to confirm "
                  "the host is approving the same plan."
                : "Optional. Echoed from a previous planned response to confirm the host is "
                  "approving the same plan.")},
  };
}

// The schema text: one property per line, indented by two spaces.
std::string buildSchemaText(ApprovalPolicy policy) {
  base::JsonWriteOptions opts;
  // Descriptions contain angle brackets, as in the skill-name path of the mode property, and these
  // stay literal with HTML escaping off.
  opts.escape_html = false;
  std::string out = "{\"type\":\"object\",\"properties\":{\n";
  const std::vector<schemaProperty> props = schemaProperties(policy);
  for (size_t i = 0; i < props.size(); ++i) {
    out += "  ";
    base::AppendJsonString(out, props[i].name, false);
    out += ':';
    out += base::WriteJson(props[i].body, opts);
    // JSON allows no trailing comma, so the last property gets only the line break.
    if (i + 1 < props.size()) out += ',';
    out += '\n';
  }
  // The required list stays empty because what is needed depends on op: install needs source and
  // uninstall needs name. decodeToolRequest enforces that instead.
  out += "},\"required\":[]}";
  return out;
}

// Responses, the approval callback and the plan id work on these copies, while the original
// actions keep the cleanup callbacks that still have to run.
std::vector<action> publicCopies(const std::vector<action>& actions) {
  std::vector<action> out;
  out.reserve(actions.size());
  for (const action& a : actions) out.push_back(a.publicCopy());
  return out;
}

// Runs each action's cleanup on every way out of an install execution.
class actionCleanupGuard {
 public:
  // Holds a reference, so the vector must outlive the guard. In executeRequest the plan is
  // declared before the guard and is therefore destroyed after it.
  explicit actionCleanupGuard(std::vector<action>& actions) : actions_(actions) {}
  ~actionCleanupGuard() { cleanupActionResources(actions_); }
  // A copied guard would run a second cleanup pass over the same vector when the first copy dies,
  // possibly while the actions are still in use.
  actionCleanupGuard(const actionCleanupGuard&) = delete;
  actionCleanupGuard& operator=(const actionCleanupGuard&) = delete;

 private:
  std::vector<action>& actions_;
};

// Joins the fields with colons and puts ConfigPath last, giving for example
// skill:foo:copy_skill:SOURCE:TARGET:CONFIG. The key serves only to order actions before hashing;
// the full action goes into the hash separately.
std::string planIDSortKey(const action& a) {
  std::string key;
  for (const std::string* part : {&a.Kind, &a.Name, &a.Action, &a.Source, &a.Target}) {
    key += *part;
    key += ':';
  }
  key += a.ConfigPath;
  return key;
}

// The apply refusals of a tool the model calls; nothing is planned or fetched for them.
base::Error approvalPolicyRefusal(const installSourceTool& t, const request& req) {
  // Checked before the plan id, because without an approval callback no plan id could make the
  // apply acceptable, and asking for one would send the caller round in a circle.
  if (!t.approval) {
    return MakeKindError(errHostDenied,
                         "this session cannot ask the user to approve an install; show the user "
                         "the plan and let them install it themselves");
  }
  if (req.PlanID.empty()) {
    return MakeKindError(errHostDenied,
                         "apply needs the planId of an earlier plan call; call install_source "
                         "with apply=false first, review the plan, then apply with its planId");
  }
  // An empty error means no refusal; the caller tests it as a boolean.
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction.

installSourceTool newInstallSourceFields(const ToolOptions& opts) {
  installSourceTool t;
  t.root = opts.root;
  // An empty root falls back to the working directory. If that cannot be read either, root stays
  // empty and uninstallSearchScopes later leaves out the project scope.
  if (t.root.empty()) {
    if (auto cwd = currentDir()) t.root = *cwd;
  }
  // When the path cannot be made absolute, the root is kept as given. The empty test keeps an
  // unknown root empty instead of replacing it with whatever an empty path resolves to.
  if (auto abs = paths::Abs(t.root); abs && !t.root.empty()) t.root = *abs;
  t.home = opts.home;
  if (t.home.empty()) {
    if (auto home = userHomeDir()) t.home = *home;
  }
  // An explicit home wins over the configured Kestovan directory, so a caller that passes its own
  // home gets its .kestovan folder there. After that come the configured directory and then the
  // user's home. If none is available the field stays empty, which resolveSkillPath treats as
  // having no global skills.
  if (!opts.home.empty()) {
    t.kestovanHome = paths::Join({opts.home, ".kestovan"});
  } else if (std::string configured = paths::KestovanHomeDir(); !configured.empty()) {
    t.kestovanHome = configured;
  } else if (auto home = userHomeDir(); home && !home->empty()) {
    t.kestovanHome = paths::Join({*home, ".kestovan"});
  }
  t.httpClient = ssrfDuvedClient(opts.net);
  t.connectMCP = opts.connect;
  t.onDisconnect = opts.onDisconnect;
  t.approval = opts.approval;
  return t;
}

// The policy is kept beside the fields and not inside them, so executeRequest has to be handed it
// as a separate argument.
std::shared_ptr<InstallSourceTool> NewTool(const ToolOptions& opts) {
  return std::make_shared<InstallSourceTool>(newInstallSourceFields(opts), opts.policy);
}

std::string InstallSourceTool::Description() const { return std::string(kDescription); }

// Both texts are function-local statics, so the first call builds them and later calls only copy
// the one that fits the policy.
std::string InstallSourceTool::Schema() const {
  // A tool the model calls needs the plan id for every apply; its schema says so.
  static const std::string userSchema = buildSchemaText(ApprovalPolicy::kUserInitiated);
  static const std::string modelSchema = buildSchemaText(ApprovalPolicy::kApprovalRequired);
  return policy_ == ApprovalPolicy::kApprovalRequired ? modelSchema : userSchema;
}

// A failed Result means the request could not be decoded or was refused outright. Outcomes such as
// blocked, denied or partial come back as a successful Result whose JSON has OK false, so callers
// must look at the status as well.
base::Result<std::string> InstallSourceTool::Execute(const base::Context& ctx,
                                                     std::string_view args) {
  auto req = decodeToolRequest(args);
  if (!req) return base::Fail(req.error());
  auto resp = executeRequest(fields_, ctx, *req, policy_);
  if (!resp) return base::Fail(resp.error());
  return base::CompactJson(ToJson(*resp));
}

// ---------------------------------------------------------------------------------------------
// Arguments.

base::Result<request> decodeToolRequest(std::string_view args) {
  auto decoded = DecodeRequest(args);
  if (!decoded)
    return base::Fail(base::Errorf("install_source: invalid args: {}", decoded.error()));
  request req = std::move(*decoded);
  // Trimming comes before the emptiness test below, so a source made only of spaces is rejected
  // like a missing one.
  req.Source = std::string(base::TrimUnicodeSpace(req.Source));
  // The default is filled in before validation, so leaving op out means install and the later
  // comparisons need not handle an empty value.
  if (req.Op.empty()) req.Op = "install";
  if (req.Op != "install" && req.Op != "uninstall") {
    return base::Fail(base::NewError(fmt::format(
        "install_source: op {} is not supported (want install|uninstall)", base::Quote(req.Op))));
  }
  if (req.Op == "install" && req.Source.empty()) {
    return base::Fail(base::NewError("install_source requires a non-empty source"));
  }
  if (req.Op == "uninstall" && base::TrimUnicodeSpace(req.Name).empty()) {
    return base::Fail(base::NewError("install_source: op=uninstall requires a non-empty name"));
  }
  req.Kind = normalizeKind(req.Kind);
  const normalized scope = normalizeScope(req.Scope);
  req.Scope = scope.value;
  // Records whether normalizeScope accepted the caller's scope. uninstallSearchScopes relies on
  // it: an accepted scope limits the search to that one place, otherwise several are tried.
  req.scopeExplicit = scope.accepted;
  req.Mode = normalizeMode(req.Mode);
  req.Transport = normalizeTransport(req.Transport);
  // Unlike the fields above, tier is replaced only when its value is accepted; otherwise the
  // caller's text stays in the request and also enters the plan id.
  if (const normalized tier = normalizeTier(req.Tier); tier.accepted) req.Tier = tier.value;
  return req;
}

// ---------------------------------------------------------------------------------------------
// Summaries.

namespace {

// The value every action has in one field, "mixed" when they differ, "" for no actions.
std::string commonActionField(const std::vector<action>& actions, std::string action::*field) {
  // Without this return, front() would be called on an empty vector, which is undefined behaviour.
  if (actions.empty()) return "";
  for (const action& a : actions) {
    if (a.*field != actions.front().*field) return "mixed";
  }
  return actions.front().*field;
}

}  // namespace

// One skill and one mcp action give "mixed", while two skills give "skill". countActionKinds
// supplies the breakdown that "mixed" hides.
std::string actionsKind(const std::vector<action>& actions) {
  return commonActionField(actions, &action::Kind);
}

// Counts actions, not the things inside them: registering one root that holds five skills adds 1
// to Skill. A Kind other than the three tested is left out of the tally.
kindTally countActionKinds(const std::vector<action>& actions) {
  kindTally k;
  for (const action& a : actions) {
    if (a.Kind == "skill") ++k.Skill;
    if (a.Kind == "mcp") ++k.MCP;
    if (a.Kind == "plugin") ++k.Plugin;
  }
  return k;
}

std::string commonActionScope(const std::vector<action>& actions) {
  return commonActionField(actions, &action::Scope);
}

void cleanupActionResources(std::vector<action>& actions) {
  for (action& a : actions) {
    // The callback is swapped for null before it is called, so a second pass over the same
    // actions, or a callback that leads back here, cannot run it twice.
    if (auto cleanup = std::exchange(a.cleanup, nullptr)) cleanup();
  }
}

// ---------------------------------------------------------------------------------------------
// Plan id.

std::string computePlanID(const std::vector<action>& actions, const request& req) {
  std::vector<action> sorted = publicCopies(actions);
  std::vector<std::string> keys;
  std::vector<size_t> order(sorted.size());
  keys.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    keys.push_back(planIDSortKey(sorted[i]));
    order[i] = i;
  }
  // Sorts indices by key so that the id does not depend on the order in which the planner found
  // the actions. With keys c, a, b the order becomes 1, 2, 0. Actions with equal keys keep their
  // planned order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  base::Json record = base::Json::object();
  record["op"] = req.Op;
  record["source"] = req.Source;
  record["kind"] = req.Kind;
  // Uses the scope the actions really got, not the one requested, so a default that resolves
  // differently on the second call changes the id. Actions in both project and global are recorded
  // as "mixed".
  record["scope"] = commonActionScope(actions);
  record["mode"] = req.Mode;
  record["name"] = req.Name;
  record["transport"] = req.Transport;
  record["command"] = req.Command;
  // Empty args, env and headers are left out, so omitting one hashes the same as sending it empty.
  if (!req.Args.empty()) record["args"] = req.Args;
  // Tables: std::map keeps the keys sorted.
  if (!req.Env.empty()) record["env"] = req.Env;
  if (!req.Headers.empty()) record["headers"] = req.Headers;
  record["tier"] = req.Tier;
  record["replace"] = req.Replace;
  // An absent strict counts as true, so leaving it out and sending true give the same id.
  record["strict"] = req.Strict.value_or(true);
  base::Json list = base::Json::array();
  for (size_t i : order) list.push_back(ToJson(sorted[i]));
  record["actions"] = std::move(list);
  return "sha256:" + base::Sha256Hex(base::CompactJson(record), 16);
}

// ---------------------------------------------------------------------------------------------
// Dispatch.

base::Error apply(const installSourceTool& t, const base::Context& ctx, action& a, request req,
                  skillVerifier& verifier) {
  // The routines receive the action by mutable reference, and executeApply afterwards reads the
  // Next and Warnings found on it. An unknown Kind or Action returns an error, which marks that
  // one action as failed and lets the remaining ones run. A new action type must be added here as
  // well as where it is planned.
  if (a.Kind == "skill") {
    if (a.Action == "copy_skill") return applyCopySkill(t, ctx, a, req, verifier);
    if (a.Action == "link_skill") return applyLinkSkill(t, ctx, a, req, verifier);
    if (a.Action == "remove_skill") return applyRemoveSkill(t, ctx, a, req, verifier);
    if (a.Action == "remove_skill_root") return applyRemoveSkillRoot(t, ctx, a, req, verifier);
    if (a.Action == "register_skill_root") return applySkillRoot(t, ctx, a, req, verifier);
    return base::NewError(fmt::format("unknown skill action {}", base::Quote(a.Action)));
  }
  if (a.Kind == "mcp") {
    if (a.Action == "install_mcp_server") return applyInstallMCP(t, ctx, a, req);
    if (a.Action == "remove_mcp_server") return applyRemoveMCP(t, ctx, a, req);
    return base::NewError(fmt::format("unknown mcp action {}", base::Quote(a.Action)));
  }
  if (a.Kind == "plugin") {
    if (a.Action == "install_plugin_package") return applyInstallPluginPackage(t, ctx, a, req);
    if (a.Action == "remove_plugin_package") return applyRemovePluginPackage(t, a, req);
    return base::NewError(fmt::format("unknown plugin action {}", base::Quote(a.Action)));
  }
  return base::NewError(fmt::format("unknown install action kind {}", base::Quote(a.Kind)));
}

// ---------------------------------------------------------------------------------------------
// Install.

base::Result<response> executeRequest(const installSourceTool& t, const base::Context& ctx,
                                      const request& req, ApprovalPolicy policy) {
  // Uninstall branches off before planning, so the apply flag has no effect on it, as the schema
  // says.
  if (req.Op == "uninstall") return executeUninstall(t, ctx, req);
  // The refusal must come before plan() so that a refused apply costs no planning work. A plain
  // plan call passes through under either policy.
  if (req.Apply && policy == ApprovalPolicy::kApprovalRequired) {
    if (base::Error refusal = approvalPolicyRefusal(t, req)) return base::Fail(refusal);
  }

  // An apply call plans again from scratch, so what it runs is the current plan, and the id
  // comparison further down detects a difference from the one that was shown.
  planResult planned = plan(t, ctx, req);
  // Placed directly after planning so that the error, blocked, planned, denied and applied returns
  // all release what the actions hold. It runs after executeApply has finished, so the routines
  // can still use those resources.
  actionCleanupGuard guard(planned.actions);
  if (planned.err) {
    // An incompatible plugin is an answer about the source and becomes a blocked response with
    // advice; other planning errors fail the call.
    if (!base::Is(planned.err, errPluginIncompatible)) return base::Fail(planned.err);
    response r;
    r.Status = "blocked";
    r.Op = req.Op;
    r.Source = req.Source;
    r.Kind = "plugin";
    r.Scope = req.Scope;
    r.Mode = req.Mode;
    r.Warnings = std::move(planned.warnings);
    r.Error = planned.err.Message();
    r.Next = kNextIncompatible;
    return r;
  }

  // Computed before a Status is written to the actions. Setting "planned" first would feed the
  // status into the hash on the plan call but not on the apply call.
  const std::string planID = computePlanID(planned.actions, req);
  if (planned.actions.empty()) {
    // Kind stays unset because there are no actions to derive it from, and the scope is the
    // requested one for the same reason.
    response r;
    r.Status = "blocked";
    r.Op = req.Op;
    r.Source = req.Source;
    r.Scope = req.Scope;
    r.Mode = req.Mode;
    r.PlanID = planID;
    r.Warnings = std::move(planned.warnings);
    r.Next = kNextNothingInstallable;
    return r;
  }

  if (!req.Apply) {
    response r;
    r.OK = true;
    r.Status = "planned";
    r.Op = req.Op;
    r.Source = req.Source;
    r.Kind = actionsKind(planned.actions);
    r.Kinds = countActionKinds(planned.actions);
    r.Scope = commonActionScope(planned.actions);
    r.Mode = req.Mode;
    r.PlanID = planID;
    // The status has to be set before the copies are made, since the response carries the copies.
    for (action& a : planned.actions) a.Status = "planned";
    r.Actions = publicCopies(planned.actions);
    r.Warnings = std::move(planned.warnings);
    r.Next = kNextPlanned;
    return r;
  }

  // An empty planId skips the comparison, which can happen only for user-initiated calls because
  // approvalPolicyRefusal has already turned it away otherwise. If a plan was made with
  // replace=false and the apply sends replace=true, the hashes differ and nothing is applied.
  if (!req.PlanID.empty() && req.PlanID != planID) {
    return base::Fail(MakeKindError(
        errHostDenied, fmt::format("planId mismatch (got {}, expected {}); re-plan and re-approve",
                                   req.PlanID, planID)));
  }
  // The host is asked last, after the id matched, so it is shown the same plan that will run. An
  // error from the callback means denial and yields a response, not a failed call. Without a
  // callback the apply goes straight on.
  if (t.approval) {
    std::vector<action> copies = publicCopies(planned.actions);
    if (base::Error denied = t.approval(ctx, copies)) {
      response r;
      r.Status = "denied";
      r.Op = req.Op;
      r.Source = req.Source;
      r.Kind = actionsKind(planned.actions);
      r.Kinds = countActionKinds(planned.actions);
      r.Scope = req.Scope;
      r.Mode = req.Mode;
      r.PlanID = planID;
      r.Actions = std::move(copies);
      r.Warnings = std::move(planned.warnings);
      r.Warnings.push_back("host approval was denied: " + denied.Message());
      r.Next = kNextDenied;
      return r;
    }
  }
  return executeApply(t, ctx, planned.actions, req, std::move(planned.warnings), planID);
}

response executeApply(const installSourceTool& t, const base::Context& ctx,
                      std::vector<action>& actions, const request& req,
                      std::vector<std::string> warnings, const std::string& planID) {
  // One verifier serves the whole batch and is passed to each skill action in turn.
  skillVerifier verifier(t);
  size_t succeeded = 0;
  for (action& a : actions) {
    if (base::Error err = apply(t, ctx, a, req, verifier)) {
      a.Status = "failed";
      a.Error = err.Message();
      // A routine that already left more specific advice on the action keeps it; only an empty
      // Next is filled from the error.
      if (a.Next.empty()) a.Next = nextForError(err);
      continue;
    }
    a.Status = "done";
    ++succeeded;
    // Only actions that succeeded add their warnings to the response; a failed one reports through
    // its Error and Next.
    warnings.insert(warnings.end(), a.Warnings.begin(), a.Warnings.end());
  }
  response r;
  // With three actions, three successes give done, one or two give partial and none gives failed.
  // An empty list would count as done, but executeRequest returns before this point when nothing
  // was planned.
  r.OK = succeeded == actions.size();
  if (r.OK) {
    r.Status = "done";
    r.Next = kNextDone;
  } else if (succeeded > 0) {
    r.Status = "partial";
    r.Next = kNextPartial;
  } else {
    r.Status = "failed";
    r.Next = kNextFailed;
  }
  // Means that applying was attempted, not that it worked, so it is true even when the status is
  // failed.
  r.Applied = true;
  r.Op = req.Op;
  r.Source = req.Source;
  r.Mode = req.Mode;
  r.Kind = actionsKind(actions);
  r.Kinds = countActionKinds(actions);
  r.Scope = commonActionScope(actions);
  r.PlanID = planID;
  r.Actions = publicCopies(actions);
  r.Warnings = std::move(warnings);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Uninstall.

std::vector<std::string> uninstallSearchScopes(const installSourceTool& t, const request& req) {
  // The order matters because executeUninstall stops at the first scope with a match: project is
  // searched before global, and a blank root removes project from the list.
  if (req.scopeExplicit && !req.Scope.empty()) return {req.Scope};
  std::vector<std::string> scopes;
  if (!base::TrimUnicodeSpace(t.root).empty()) scopes.emplace_back("project");
  scopes.emplace_back("global");
  return scopes;
}

std::string resolveSkillPath(const installSourceTool& t, std::string_view name,
                             std::string_view scope) {
  // The name becomes part of a path below, so it must pass as a skill name before it is joined to
  // the skills folder.
  if (!config::IsSkillName(name)) return "";
  std::string dir;
  if (scope == "global") {
    if (t.kestovanHome.empty()) return "";
    dir = paths::Join({t.kestovanHome, "skills"});
  } else {
    dir = paths::Join({t.root, ".kestovan", "skills"});
  }
  // A single file such as foo.md takes precedence over a folder foo. The folder counts only if it
  // contains SKILL.md, and then the folder itself is returned so that the removal covers the whole
  // skill. An empty string means nothing was found.
  const std::string file = paths::Join({dir, std::string(name) + ".md"});
  if (lstatPath(file)) return file;
  const std::string folder = paths::Join({dir, name});
  if (lstatPath(paths::Join({folder, "SKILL.md"}))) return folder;
  return "";
}

bool resolveRegisteredSkillRoot(const installSourceTool& t, std::string_view name,
                                std::string_view scope, std::string_view cfgPath,
                                const config::Config& cfg, action& out) {
  if (!config::IsSkillName(name)) return false;
  // Searches the folders registered in the config for one that contains the named skill and takes
  // the first in config order. The out action is written only on a match.
  for (const std::string& entry : cfg.skills.paths) {
    const std::string folder = t.resolvePath(paths::ExpandVars(entry));
    auto scanned = scanSkillRoot(folder, true);
    // A registered folder that cannot be scanned is passed over, so one broken entry does not
    // block finding the skill in a later one.
    if (!scanned) continue;
    std::vector<std::string> names;
    bool found = false;
    for (const skillCandidate& c : *scanned) {
      // The loop goes on after the match because removing the root affects its other skills too.
      // Removing b from a root holding c, b and a reports Skills a, b, c with SkillCount 3.
      names.push_back(c.Name);
      found = found || c.Name == name;
    }
    if (!found) continue;
    std::sort(names.begin(), names.end());
    out = action{};
    out.Kind = "skill";
    out.Action = "remove_skill_root";
    out.RiskLevel = riskMedium;
    out.RiskReasons = {
        "removes a registered skill root from [skills].paths and may hide every skill in that "
        "folder"};
    out.Name = name;
    // Keeps the entry as the config spells it, variables included, and not the expanded folder
    // that was scanned.
    out.Target = entry;
    out.Scope = scope;
    out.ConfigPath = cfgPath;
    out.SkillCount = static_cast<int64_t>(names.size());
    out.Skills = std::move(names);
    return true;
  }
  return false;
}

std::vector<action> uninstallActionsForScope(const installSourceTool& t, std::string_view name,
                                             std::string_view scope) {
  std::vector<action> out;
  const std::string cfgPath = t.configPath(scope);
  const config::Config cfg = config::LoadForEdit(cfgPath);

  // A skill in the scope's own folder comes first; a registered root is considered only when there
  // is none, because dropping a root reaches further than the one skill, as the low and medium
  // risk levels show.
  if (std::string path = resolveSkillPath(t, name, scope); !path.empty()) {
    action a;
    a.Kind = "skill";
    a.Action = "remove_skill";
    a.RiskLevel = riskLow;
    a.Name = name;
    a.Target = path;
    a.Scope = scope;
    a.ConfigPath = cfgPath;
    out.push_back(std::move(a));
  } else if (action root; resolveRegisteredSkillRoot(t, name, scope, cfgPath, cfg, root)) {
    out.push_back(std::move(root));
  }

  for (const config::PluginEntry& entry : cfg.plugins) {
    if (entry.name != name) continue;
    action a;
    a.Kind = "mcp";
    a.Action = "remove_mcp_server";
    a.RiskLevel = riskMedium;
    a.RiskReasons = {"disconnects a running server and drops its tools from the active session"};
    a.Name = name;
    a.Target = entry.url;
    const std::string transport = normalizeTransport(entry.type);
    // Transports other than sse and http are reported as stdio, including an entry with no usable
    // type.
    a.Transport = transport == "sse" || transport == "http" ? transport : "stdio";
    a.Scope = scope;
    a.ConfigPath = cfgPath;
    out.push_back(std::move(a));
    // At most one server action is produced per scope, for the first entry with this name.
    break;
  }

  // Plugin packages are looked up in the state under kestovanHome and not per project, so a
  // project search skips them. If the state cannot be loaded, no plugin action is added and the
  // other matches still stand.
  if (scope == "global" || scope.empty()) {
    if (auto state = pluginpkg::LoadState(t.kestovanHome)) {
      for (const pluginpkg::InstalledPlugin& p : state->Plugins) {
        if (p.Name != name) continue;
        action a;
        a.Kind = "plugin";
        a.Action = "remove_plugin_package";
        a.RiskLevel = riskMedium;
        a.RiskReasons = {
            "removes a plugin package and disables its skills, hooks, and MCP servers"};
        a.Name = name;
        a.Target = pluginpkg::ResolveRoot(t.kestovanHome, p.Root);
        a.ConfigPath = paths::Join({t.kestovanHome, pluginpkg::StateFileName});
        a.Scope = "global";
        a.ManifestKind = p.ManifestKind;
        a.Version = p.Version;
        out.push_back(std::move(a));
        break;
      }
    }
  }
  return out;
}

response executeUninstall(const installSourceTool& t, const base::Context& ctx,
                          const request& req) {
  const std::vector<std::string> scopes = uninstallSearchScopes(t, req);
  std::vector<action> actions;
  // Only the first scope with a match is handled: when foo exists in both project and global, one
  // call removes the project copy and a second call the global one.
  for (const std::string& scope : scopes) {
    actions = uninstallActionsForScope(t, req.Name, scope);
    // A named kind removes only what is of that kind: removing plugin "foo" leaves a skill and an
    // MCP server called "foo" alone.
    if (req.Kind != "auto") {
      // Filtering has to come before the emptiness test. With kind plugin and a project skill of
      // the same name, the project list becomes empty and the search moves on to global, where the
      // plugin is.
      std::erase_if(actions, [&](const action& a) { return a.Kind != req.Kind; });
    }
    if (!actions.empty()) break;
  }

  response r;
  r.Op = req.Op;
  r.Source = req.Source;
  r.Name = req.Name;
  if (actions.empty()) {
    r.Status = "blocked";
    std::string joined;
    // Lists the searched scopes for the caller, for example "project/global".
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : "/") + s;
    r.Scope = joined;
    r.Next = kNextUninstallNone;
    return r;
  }

  // A removal half done is worse than one finished after the caller gave up on it.
  const base::Context applyCtx = base::WithoutCancel(ctx);
  skillVerifier verifier(t);
  size_t succeeded = 0;
  for (action& a : actions) {
    if (base::Error err = apply(t, applyCtx, a, req, verifier)) {
      a.Status = "failed";
      a.Error = err.Message();
      // Overwrites whatever advice the routine left, unlike the install flow, since the advice
      // there is about installing.
      a.Next = kNextUninstallFailedAction;
      continue;
    }
    a.Status = "done";
    ++succeeded;
  }
  // Follows the same rule as executeApply: full success is done, some is partial, none is failed.
  // The actions list cannot be empty here because of the blocked return above.
  r.OK = succeeded == actions.size();
  r.Status = r.OK ? "done" : succeeded > 0 ? "partial" : "failed";
  r.Next = r.OK ? kNextRemoved : succeeded > 0 ? kNextUninstallPartial : kNextUninstallFailed;
  r.Applied = true;
  r.Kind = actionsKind(actions);
  r.Kinds = countActionKinds(actions);
  r.Scope = commonActionScope(actions);
  r.Actions = publicCopies(actions);
  return r;
}

}  // namespace kestovan::installsource
