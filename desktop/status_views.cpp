// The status views of a tab's session: context use and cost, the account balance, background
// jobs, the metadata record of the status bar and composer, and the research-task views. They
// copy what they need under mu (shared) and call the controller after releasing it. The views
// never fail: a missing tab or controller gives the empty record or list.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_put.h"
#include "billing/balance.h"
#include "boot/tokenmode.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/pricing/presets.h"
#include "control/controller.h"
#include "dedozevuzere/store.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/git_branch.h"
#include "desktop/projects.h"
#include "desktop/session_runtime.h"
#include "desktop/tab.h"
#include "desktop/tab_runtime.h"
#include "desktop/views.h"
#include "desktop/workbench.h"
#include "desktop/workspace.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"

namespace kestovan::desktop {

namespace {

// Sets key only when the value is not its zero value.

std::string processWorkingDir() {
  // The overload with an error code does not throw. When the folder cannot be read, for instance
  // because it was deleted, the result is an empty string.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

// ---- JSON of the records ----

base::Json ToJson(const ContextInfo& c) {
  // The first three keys are written even when they are 0, so a reader can rely on them. The key
  // "sources" appears only when the map has an entry.
  base::Json j = base::Json::object();
  j["used"] = c.Used;
  j["window"] = c.Window;
  j["sessionTokens"] = c.SessionTokens;
  base::PutNumber(j, "compactRatio", c.CompactRatio);
  base::PutNumber(j, "sessionCost", c.SessionCost);
  base::PutText(j, "sessionCurrency", c.SessionCurrency);
  base::PutNumber(j, "cacheHitTokens", c.CacheHitTokens);
  base::PutNumber(j, "cacheMissTokens", c.CacheMissTokens);
  if (!c.Sources.empty()) {
    base::Json sources = base::Json::object();
    for (const auto& [name, stats] : c.Sources) sources[name] = ToJson(stats);
    j["sources"] = std::move(sources);
  }
  return j;
}

// The keys "available" and "display" are in the record in all cases, also when the request failed
// or there was no balance to show.
base::Json ToJson(const BalanceInfo& b) {
  base::Json j = base::Json::object();
  j["available"] = b.Available;
  j["display"] = b.Display;
  base::PutText(j, "err", b.Err);
  return j;
}

base::Json ToJson(const JobView& v) {
  return base::Json{{"id", v.ID},
                    {"kind", v.Kind},
                    {"label", v.Label},
                    {"status", v.Status},
                    {"startedAt", v.StartedAt}};
}

base::Json ToJson(const DedoZevuzereCompactView& v) {
  return base::Json{{"taskId", v.TaskID},
                    {"status", v.Status},
                    {"iteration", v.Iteration},
                    {"pivotRequired", v.PivotRequired},
                    {"staleCount", v.StaleCount}};
}

base::Json ToJson(const DedoZevuzereCriterionView& v) {
  return base::Json{{"id", v.ID},
                    {"description", v.Description},
                    {"required", v.Required},
                    {"evidenceCount", v.EvidenceCount},
                    {"status", v.Status}};
}

base::Json ToJson(const DedoZevuzereStatusView& v) {
  // Made as an array from the start, so a task without open criteria gives [] and not null.
  base::Json criteria = base::Json::array();
  for (const auto& c : v.OpenCriteria) criteria.push_back(ToJson(c));
  base::Json j = base::Json::object();
  j["taskId"] = v.TaskID;
  j["goal"] = v.Goal;
  j["status"] = v.Status;
  j["iteration"] = v.Iteration;
  j["currentDirection"] = v.CurrentDirection;
  j["staleCount"] = v.StaleCount;
  j["pivotCount"] = v.PivotCount;
  j["pivotRequired"] = v.PivotRequired;
  j["lastHeartbeatAt"] = v.LastHeartbeatAt;
  j["findingCount"] = v.FindingCount;
  j["openCriteria"] = std::move(criteria);
  j["blocker"] = v.Blocker;
  j["taskPath"] = v.TaskPath;
  j["nextRequiredAction"] = v.NextRequiredAction;
  return j;
}

base::Json ToJson(const DedoZevuzereFindingView& v) {
  base::Json j = base::Json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["summary"] = v.Summary;
  j["source"] = v.Source;
  base::PutText(j, "command", v.Command);
  if (!v.Paths.empty()) j["paths"] = v.Paths;
  j["accepted"] = v.Accepted;
  j["createdAt"] = v.CreatedAt;
  return j;
}

// Resets out and then fills it key by key. A missing or null key keeps its default, and unknown
// keys are ignored. After an error out may be partly filled, so a caller must use it only on
// success.
base::Error FromJson(const base::Json& j, DedoZevuzereEvidenceView& out) {
  if (!j.is_object()) return base::NewError("evidence: want an object");
  out = {};
  // The type is checked before get, which would throw on a mismatch. So {"id": 5} gives the error
  // "evidence: id: want a string" instead of an exception. An empty Error means success, also for
  // an absent key.
  auto text = [&](const char* key, std::string& into) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string())
      return base::NewError(std::string("evidence: ") + key + ": want a string");
    into = it->get<std::string>();
    return {};
  };
  // The keys are checked in this order and the first bad one ends the parse: if both "kind" and
  // "command" are numbers, the message names "kind".
  for (auto [key, into] :
       {std::pair{"id", &out.ID}, std::pair{"kind", &out.Kind}, std::pair{"summary", &out.Summary},
        std::pair{"source", &out.Source}, std::pair{"command", &out.Command}}) {
    if (base::Error err = text(key, *into)) return err;
  }
  // One element that is not a string fails the whole list: ["a", 1] is refused, although "a" has
  // been stored in out by then.
  if (auto it = j.find("paths"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::NewError("evidence: paths: want a list of strings");
    for (const auto& p : *it) {
      if (!p.is_string()) return base::NewError("evidence: paths: want a list of strings");
      out.Paths.push_back(p.get<std::string>());
    }
  }
  // No conversion takes place: 1 or "true" is refused. Null counts as absent and leaves the
  // default in place.
  if (auto it = j.find("accepted"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::NewError("evidence: accepted: want a boolean");
    out.Accepted = it->get<bool>();
  }
  return {};
}

base::Json ToJson(const TodoView& t) {
  base::Json j = base::Json::object();
  j["content"] = t.Content;
  j["status"] = t.Status;
  base::PutText(j, "activeForm", t.ActiveForm);
  base::PutNumber(j, "level", t.Level);
  return j;
}

base::Json ToJson(const Meta& m) {
  base::Json j = base::Json::object();
  j["label"] = m.Label;
  j["ready"] = m.Ready;
  j["runtime"] = ToJson(m.Runtime);
  base::PutText(j, "startupErr", m.StartupErr);
  j["eventChannel"] = m.EventChannel;
  j["cwd"] = m.Cwd;
  base::PutText(j, "workspaceRoot", m.WorkspaceRoot);
  base::PutText(j, "workspaceName", m.WorkspaceName);
  base::PutText(j, "workspacePath", m.WorkspacePath);
  base::PutText(j, "gitBranch", m.GitBranch);
  j["imageInputEnabled"] = m.ImageInputEnabled;
  j["autoApproveTools"] = m.AutoApproveTools;
  j["bypass"] = m.Bypass;
  j["collaborationMode"] = m.CollaborationMode;
  j["toolApprovalMode"] = m.ToolApprovalMode;
  j["tokenMode"] = m.TokenMode;
  base::PutText(j, "goal", m.Goal);
  base::PutText(j, "goalStatus", m.GoalStatus);
  if (m.DedoZevuzere) j["dedoZevuzere"] = ToJson(*m.DedoZevuzere);
  if (m.CanonicalTodos) {
    base::Json todos = base::Json::array();
    for (const auto& t : *m.CanonicalTodos) todos.push_back(ToJson(t));
    j["canonicalTodos"] = std::move(todos);
  }
  return j;
}

// ---- context use ----

ContextInfo App::ContextUsage() { return ContextUsageForTab(""); }

ContextInfo App::ContextUsageForTab(std::string_view tabID) {
  ContextInfo out;
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // Both shared pointers are copied under the lock, so tab and controller stay alive for the
    // calls below even if the tab is closed in the meantime.
    std::shared_lock lock(mu);
    tab = tabByIDLocked(tabID);
    if (tab) ctrl = tab->Ctrl;
  }
  if (!tab) return out;
  if (ctrl) {
    const std::string path = ctrl->SessionPath();
    // This has to come before the snapshot is taken, so that the totals read below belong to the
    // session the controller has open now. A session without a path is left alone.
    if (!base::TrimSpace(path).empty()) tab->syncTelemetryToSession(path);
  }
  // The snapshot is a local value and usage refers into it, so the figures cannot change while
  // they are being copied out.
  const tabTelemetrySnapshot telemetry = tab->telemetrySnapshot();
  const sessionUsageStats& usage = telemetry.Usage;
  out.SessionTokens = usage.TotalTokens;
  out.SessionCost = usage.SessionCost;
  out.SessionCurrency = usage.SessionCurrency;
  out.CacheHitTokens = usage.CacheHitTokens;
  out.CacheMissTokens = usage.CacheMissTokens;
  out.Sources = usage.Sources;
  // Without a controller the tab's recorded totals are still returned; only Used, Window and
  // CompactRatio keep their defaults.
  if (ctrl) {
    // For example, a snapshot of 0 used in a window of 200000 with LastUsedTokens 42000 gives Used
    // 42000 and leaves Window as it is. A snapshot with 1200 used is kept, whatever the saved
    // figure says.
    std::tie(out.Used, out.Window) = ctrl->ContextSnapshot();
    // Right after a restart no request has been made in this process yet: the saved totals
    // still know how full the context was.
    if (out.Used == 0 && usage.LastUsedTokens > 0) out.Used = usage.LastUsedTokens;
    out.CompactRatio = ctrl->CompactRatio();
  }
  return out;
}

// ---- balance ----

std::string App::balanceDisplayCurrency() {
  // A user configuration that fails to load gives an empty currency instead of an error, and
  // BalanceForTab goes on with that.
  auto cfg = loadDesktopUserConfigForView();
  if (!cfg) return "";
  return desktopEffectivePricingCurrency(&*cfg);
}

BalanceInfo App::Balance() { return BalanceForTab(""); }

// There are three outcomes. No controller or no balance gives the empty record, a failed request
// gives only Err, and a balance gives Available with its text in the user's currency.
BalanceInfo App::BalanceForTab(std::string_view tabID) {
  BalanceInfo out;
  const std::string currency = balanceDisplayCurrency();
  std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  if (!ctrl) return out;
  // The controller bounds the request itself (no request without a balance address).
  auto balance = ctrl->Balance(bootContext());
  if (!balance) {
    out.Err = balance.error().Message();
    return out;
  }
  // The result wraps an optional: the test above caught a failed request, this one catches a
  // successful call that brought no balance. Err stays empty here, and the second dereference
  // below depends on this test.
  if (!*balance) return out;
  out.Available = true;
  out.Display = billing::DisplayForCurrency(**balance, currency);
  return out;
}

// ---- background jobs ----

std::shared_ptr<control::SessionAPI> App::ctrlForRuntimeTabID(std::string_view id) const {
  // The job calls look a tab up among the detached ones as well as the open ones, so jobs of a
  // detached session can still be listed and cancelled. The lock covers just the lookup; the
  // returned shared pointer keeps the controller alive after it.
  std::shared_lock lock(mu);
  // Trimming only decides whether the id is blank. An id that is not blank is passed on as given,
  // with its spaces.
  std::shared_ptr<WorkspaceTab> tab =
      base::TrimSpace(id).empty() ? activeTabLocked() : openOrDetachedTabLocked(std::string(id));
  return tab ? tab->Ctrl : nullptr;
}

// Takes a plain pointer and keeps nothing of it, so the caller must hold the controller for the
// length of the call. Null gives an empty list.
std::vector<JobView> App::jobsForCtrl(control::SessionAPI* ctrl) {
  std::vector<JobView> out;
  if (!ctrl) return out;
  for (const jobs::View& j : ctrl->Jobs()) {
    out.push_back({.ID = j.ID,
                   .Kind = j.Kind,
                   .Label = j.Label,
                   .Status = j.Status,
                   .StartedAt = j.StartedAt});
  }
  return out;
}

std::vector<JobView> App::Jobs() { return JobsForTab(""); }

std::vector<JobView> App::JobsForTab(std::string_view tabID) {
  // The temporary shared pointer lives until the end of the whole expression, so the pointer from
  // get() stays valid throughout jobsForCtrl.
  return jobsForCtrl(ctrlForRuntimeTabID(tabID).get());
}

base::Result<bool> App::cancelJobForController(control::SessionAPI* ctrl, std::string_view jobID) {
  // A missing controller is a successful false, not an error, so a caller can tell "nothing was
  // cancelled" from a request that failed.
  if (!ctrl) return false;
  return ctrl->CancelJob(jobID);
}

base::Result<bool> App::CancelJob(std::string_view jobID) { return CancelJobForTab("", jobID); }

base::Result<bool> App::CancelJobForTab(std::string_view tabID, std::string_view jobID) {
  // The id is trimmed once here and passed on in that form: " job-1 " becomes "job-1". A blank id
  // is refused before a tab is looked up.
  const std::string id(base::TrimSpace(jobID));
  if (id.empty()) return base::Fail(base::NewError("job id is required"));
  // A blank tab id is the active tab's runtime (ctrlForRuntimeTabID); a vanished runtime has no
  // job to stop.
  return cancelJobForController(ctrlForRuntimeTabID(tabID).get(), id);
}

// ---- metadata ----

std::string App::tabWorkspaceNameForScope(std::string_view scope, std::string_view root) const {
  // The global scope has one title for all its tabs, and root is ignored there. For other scopes
  // the name comes from root.
  return scope == "global" ? globalProjectTitle() : workspaceName(root);
}

std::optional<DedoZevuzereCompactView> App::compactDedoZevuzereFromController(
    control::SessionAPI* ctrl) {
  if (!ctrl) return std::nullopt;
  auto [summary, found] = ctrl->DedoZevuzereSummary();
  // An empty task id counts as no task here. DedoZevuzereStatus is less strict: it tests only
  // found and the pointer, and returns such a summary as a view.
  if (!found || !summary || summary->TaskID.empty()) return std::nullopt;
  return DedoZevuzereCompactView{.TaskID = summary->TaskID,
                                 .Status = summary->Status,
                                 .Iteration = summary->Iteration,
                                 .PivotRequired = summary->PivotRequired,
                                 .StaleCount = summary->StaleCount};
}

std::optional<DedoZevuzereCompactView> App::compactDedoZevuzere(const WorkspaceTab* tab) {
  // Takes no lock, although tab->Ctrl is read under mu elsewhere, so the caller must make sure
  // that it does not change meanwhile. A null tab and a tab without a controller both give no
  // value.
  return compactDedoZevuzereFromController(tab ? tab->Ctrl.get() : nullptr);
}

std::optional<std::vector<TodoView>> App::ctrlTodos(control::SessionAPI* ctrl) {
  if (!ctrl) return std::nullopt;
  std::vector<TodoView> out;
  for (const evidence::TodoItem& t : ctrl->Todos()) {
    out.push_back(
        {.Content = t.Content, .Status = t.Status, .ActiveForm = t.ActiveForm, .Level = t.Level});
  }
  return out;
}

bool App::imageInputEnabledForTab(std::string_view tabID) {
  std::string model, root;
  {
    std::shared_lock lock(mu);
    auto tab = tabByIDLocked(tabID);
    if (!tab) return false;
    // Model and root are copied so that the configuration can be loaded after the lock is
    // released; loading it under mu would hold up writers for that long.
    model = tab->model;
    root = tab->WorkspaceRoot;
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return false;
  // A tab without its own model uses the default of the configuration just loaded for its root. A
  // model that resolves to no entry gives false, as do a missing tab and a failed load.
  if (base::TrimSpace(model).empty()) model = cfg->default_model;
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&*cfg, model);
  return entry && config::EffectiveVision(&*entry);
}

desktop::Meta App::Meta() { return MetaForTab(""); }

desktop::Meta App::MetaForTab(std::string_view tabID) {
  // The remote session's view, whatever the tab id.
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    return workbenchMeta(remote.workspace, *remote.snapshot);
  }
  desktop::Meta m;
  desktop::tabRuntimeSnapshot snap;
  {
    std::shared_lock lock(mu);
    auto tab = tabByIDLocked(tabID);
    if (!tab) return m;
    // The snapshot and the runtime view are taken under one lock, so the phase in m.Runtime and
    // the controller in snap belong to the same moment. Everything below works on these copies.
    snap = snapshotTabRuntimeLocked(tab.get());
    m.Runtime = sessionRuntimeViewLocked(tab);
  }
  m.Label = snap.label;
  m.StartupErr = snap.startupErr;
  // Both conditions are needed: a runtime in the ready phase whose controller is gone is not
  // reported as ready, since there would be nothing to send a request to.
  m.Ready = m.Runtime.Phase == kRuntimeReady && snap.ctrl != nullptr;
  // A tab without a root falls back to the folder of the process, and the path fields, the name
  // and the branch all follow from that one value. It can still be empty if that folder cannot be
  // read.
  const std::string dir = snap.workspaceRoot.empty() ? processWorkingDir() : snap.workspaceRoot;
  m.Cwd = dir;
  m.WorkspaceRoot = dir;
  m.WorkspacePath = dir;
  m.WorkspaceName = tabWorkspaceNameForScope(snap.scope, dir);
  // The helper receives the app's task context, a way to start work through goSafe, and the app's
  // clock, so it can run a refresh as one of the app's tasks.
  m.GitBranch = workspaceGitBranchForMeta(
      dir, tasksContext(),
      [this](std::function<void()> fn) {
        return goSafe("refreshWorkspaceGitBranchForMeta", std::move(fn));
      },
      *clock);
  // Takes mu again by itself, so it must stay outside the locked block above: locking a
  // shared_mutex twice on one thread is undefined. If the tab was closed in between, the answer is
  // false.
  m.ImageInputEnabled = imageInputEnabledForTab(tabID);
  if (snap.ctrl) {
    // Both flags come from a single call and so cannot differ within one record. Without a
    // controller they keep their defaults.
    m.AutoApproveTools = snap.ctrl->AutoApproveTools();
    m.Bypass = m.AutoApproveTools;
  }
  m.CollaborationMode = snap.collaborationMode();
  m.ToolApprovalMode = snap.currentToolApprovalMode();
  m.TokenMode = boot::NormalizeTokenMode(snap.tokenMode);
  m.Goal = snap.currentGoal();
  m.GoalStatus = snap.currentGoalStatus();
  m.DedoZevuzere = compactDedoZevuzereFromController(snap.ctrl.get());
  m.CanonicalTodos = ctrlTodos(snap.ctrl.get());
  return m;
}

// ---- research tasks ----

// A time never set is written as the zero time ("0001-01-01T00:00:00Z").
DedoZevuzereStatusView App::dedoZevuzereStatusView(const dedozevuzere::Summary& s) {
  DedoZevuzereStatusView v{.TaskID = s.TaskID,
                           .Goal = s.Goal,
                           .Status = s.Status,
                           .Iteration = s.Iteration,
                           .CurrentDirection = s.CurrentDirection,
                           .StaleCount = s.StaleCount,
                           .PivotCount = s.PivotCount,
                           .PivotRequired = s.PivotRequired,
                           .LastHeartbeatAt = base::FormatRfc3339OrZero(s.LastHeartbeatAt),
                           .FindingCount = s.FindingCount,
                           .Blocker = s.Blocker,
                           .TaskPath = s.TaskPath,
                           .NextRequiredAction = s.NextRequiredAction};
  // The criteria have a type of their own on the view side, so they are copied one by one, in the
  // order of the summary.
  for (const auto& c : s.OpenCriteria) {
    v.OpenCriteria.push_back({.ID = c.ID,
                              .Description = c.Description,
                              .Required = c.Required,
                              .EvidenceCount = c.EvidenceCount,
                              .Status = c.Status});
  }
  return v;
}

DedoZevuzereStatusView App::DedoZevuzereCurrent() { return DedoZevuzereStatus(""); }

DedoZevuzereStatusView App::DedoZevuzereStatus(std::string_view tabID) {
  // The research task lives with the local runtime: a remote target shows none.
  if (activeWorkbenchTargetIsRemote()) return {};
  std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  if (!ctrl) return {};
  auto [summary, found] = ctrl->DedoZevuzereSummary();
  if (!found || !summary) return {};
  return dedoZevuzereStatusView(*summary);
}

std::vector<DedoZevuzereStatusView> App::DedoZevuzereList(std::string_view tabID) {
  std::vector<DedoZevuzereStatusView> out;
  if (activeWorkbenchTargetIsRemote()) return out;
  std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  if (!ctrl) return out;
  auto [summaries, available] = ctrl->DedoZevuzereList();
  // "Not available" and "available but empty" look alike to the caller: both give an empty list
  // and no error.
  if (!available) return out;
  for (const auto& s : summaries) out.push_back(dedoZevuzereStatusView(s));
  return out;
}

std::vector<DedoZevuzereFindingView> App::DedoZevuzereFindings(std::string_view tabID, int limit) {
  std::vector<DedoZevuzereFindingView> out;
  if (activeWorkbenchTargetIsRemote()) return out;
  std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  if (!ctrl) return out;
  // The limit goes to the controller as it came; zero and negative values are not handled here.
  auto [findings, available] = ctrl->DedoZevuzereFindings(limit);
  if (!available) return out;
  for (const auto& f : findings) {
    // A finding without a path list gets an empty one, and ToJson then leaves out the key "paths".
    // The creation time follows the same zero-time rule as the heartbeat above.
    out.push_back({.ID = f.ID,
                   .Kind = f.Kind,
                   .Summary = f.Summary,
                   .Source = f.Source,
                   .Command = f.Command,
                   .Paths = f.Paths.value_or(std::vector<std::string>{}),
                   .Accepted = f.Accepted,
                   .CreatedAt = base::FormatRfc3339OrZero(f.CreatedAt)});
  }
  return out;
}

namespace {

// The research task lives with the local runtime: a remote target offers none.
base::Error remoteDedoZevuzereUnavailableErr() {
  return base::NewError("CAPABILITY_UNAVAILABLE: Remote Auto Research is not available in V1");
}

}  // namespace

base::Error App::DedoZevuzereOpenTask(std::string_view tabID) {
  // This test must come first. For a remote target DedoZevuzereStatus returns an empty view, so
  // without it the caller would get ErrInvalidArgument instead of the reason.
  if (activeWorkbenchTargetIsRemote()) return remoteDedoZevuzereUnavailableErr();
  // The view needs a name of its own because path below points into its TaskPath; taken from a
  // temporary, path would dangle by the time RevealPath uses it.
  const DedoZevuzereStatusView status = DedoZevuzereStatus(tabID);
  const std::string_view path = base::TrimSpace(status.TaskPath);
  // One test covers a missing controller, a session without a task and a task without a path,
  // since the view has a blank path in these cases.
  if (path.empty()) return ErrInvalidArgument;
  return RevealPath(path);
}

base::Error App::DedoZevuzereRecordEvidence(std::string_view tabID, std::string_view criterionID,
                                            const DedoZevuzereEvidenceView& evidence) {
  if (activeWorkbenchTargetIsRemote()) return remoteDedoZevuzereUnavailableErr();
  std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  // Unlike the read-only views, a missing controller is an error here: an empty answer would look
  // as if the evidence had been recorded.
  if (!ctrl) return ErrInvalidArgument;
  // Copies the fields unchecked, and the criterion id is passed on unchecked too, so the
  // controller's error is the one the caller sees.
  control::DedoZevuzereEvidenceInput in{.ID = evidence.ID,
                                        .Kind = evidence.Kind,
                                        .Summary = evidence.Summary,
                                        .Source = evidence.Source,
                                        .Command = evidence.Command,
                                        .Paths = evidence.Paths,
                                        .Accepted = evidence.Accepted};
  return ctrl->RecordDedoZevuzereEvidence(criterionID, in);
}

// ---- bound operations ----

namespace {

// Works for element types that have a ToJson overload in their own namespace, as the views here
// do. An empty list gives [] and not null.
template <class T>
base::Json jsonList(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// Binds the operations under the names by which the front end calls them, so renaming one breaks
// its callers. Single records are returned as they are, and lists go through jsonList. The lambdas
// capture this, so the App must outlive any call through the bridge.
void App::bindStatusOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("ContextUsage", [this] { return ContextUsage(); });
  bridge.Bind("ContextUsageForTab", [this](S tab) { return ContextUsageForTab(tab); });
  bridge.Bind("Balance", [this] { return Balance(); });
  bridge.Bind("BalanceForTab", [this](S tab) { return BalanceForTab(tab); });
  bridge.Bind("Jobs", [this] { return jsonList(Jobs()); });
  bridge.Bind("JobsForTab", [this](S tab) { return jsonList(JobsForTab(tab)); });
  bridge.Bind("CancelJob", [this](S job) { return CancelJob(job); });
  bridge.Bind("CancelJobForTab", [this](S tab, S job) { return CancelJobForTab(tab, job); });
  bridge.Bind("Meta", [this] { return Meta(); });
  bridge.Bind("MetaForTab", [this](S tab) { return MetaForTab(tab); });
  bridge.Bind("DedoZevuzereCurrent", [this] { return DedoZevuzereCurrent(); });
  bridge.Bind("DedoZevuzereStatus", [this](S tab) { return DedoZevuzereStatus(tab); });
  bridge.Bind("DedoZevuzereList", [this](S tab) { return jsonList(DedoZevuzereList(tab)); });
  bridge.Bind("DedoZevuzereFindings",
              [this](S tab, int limit) { return jsonList(DedoZevuzereFindings(tab, limit)); });
  bridge.Bind("DedoZevuzereOpenTask", [this](S tab) { return DedoZevuzereOpenTask(tab); });
  bridge.Bind("DedoZevuzereRecordEvidence",
              [this](S tab, S criterion, const base::Json& evidence) -> base::Error {
                // The evidence arrives as plain JSON and is parsed here, so a wrong field comes
                // back with FromJson's message. On an error the partly filled view is dropped and
                // nothing is recorded.
                DedoZevuzereEvidenceView view;
                if (base::Error err = FromJson(evidence, view)) return err;
                return DedoZevuzereRecordEvidence(tab, criterion, view);
              });
}

}  // namespace kestovan::desktop
