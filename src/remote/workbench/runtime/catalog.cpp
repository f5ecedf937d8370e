// What the runtime offers before any session operation: the one workspace it serves, the models
// and modes a new session may choose ("catalog/workspace"), the live sessions ("session/list") and
// one session's commands, skills, MCP servers and plugins ("catalog/session").
//
// Every query runs under requestMu. mu is held only while the session table is read and the
// summaries are made (the controller's status reads); the broker is asked without it.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unicode.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/history.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace {

// The last element of a path ("/" for the root, "." for nothing), trailing slashes ignored.
std::string lastPathElement(std::string_view path) {
  // Without this an empty path would fall through to the last line and come back empty instead of
  // as ".".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" is cut down to "/" by the loop, which stops at one character; the search below would
  // then find slash 0 and return an empty name.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  // "/srv/ws/" is "/srv/ws" by now and gives "ws"; a path with no slash is its own last element.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The content of the newest user message that is not blank; empty when there is none.
std::string userPreview(const provider::SharedMessages& shared) {
  const std::vector<provider::Message>& history = shared.get();
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role != provider::RoleUser) continue;
    // Trimming is just the test for blankness; the text returned below keeps its spaces and line
    // breaks.
    if (base::TrimUnicodeSpace(it->Content).empty()) continue;
    return it->Content;
  }
  return {};
}

}  // namespace

// Cuts at the first slash, so the model part may hold more of them: "p/m/x" gives "p" and "m/x". A
// ref without a slash serves as both parts. Either part can come back empty ("/m", "p/"), and the
// caller has to fill it in.
std::pair<std::string, std::string> Server::splitModelRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return {std::string(ref), std::string(ref)};
  return {std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

base::Result<protocol::WorkspaceListResult> Server::workspaceList(
    const protocol::WorkspaceListParams& p) {
  if (base::Error err = checkHost(p.ExpectedHostEpoch)) return base::Fail(err);
  protocol::WorkspaceListResult out;
  // The cursor and limit of the request are not read, as one item is the whole answer. The name
  // comes from the trimmed path, while DisplayPath keeps the configured text as it is.
  out.Items.push_back({.WorkspaceID = protocol::WorkspaceID(workspaceID),
                       .Name = lastPathElement(base::TrimUnicodeSpace(opts.Workspace)),
                       .DisplayPath = opts.Workspace});
  out.HasMore = false;
  return out;
}

base::Result<protocol::WorkspaceCatalogResult> Server::workspaceCatalog(
    const base::Context& ctx, const protocol::WorkspaceCatalogParams& p) {
  // Checked before the broker is asked, so a request with a stale epoch or a foreign workspace
  // does not wait for it.
  if (base::Error err = checkHostWorkspace(p.ExpectedHostEpoch, p.WorkspaceID)) {
    return base::Fail(err);
  }
  // The broker bounds its own wait (10 s) and answers an empty catalogue on any failure.
  const std::vector<provider::Descriptor> catalog =
      broker ? broker->Catalog(ctx) : std::vector<provider::Descriptor>{};

  protocol::WorkspaceCatalogResult out;
  // The revision is random, not a digest of the content: two answers with the same models still
  // carry different revisions.
  out.Revision = protocol::CatalogRevision("catalog_" + randomHex(8));
  out.Models.reserve(catalog.size());
  for (const provider::Descriptor& d : catalog) {
    auto [provider_part, model_part] = splitModelRef(d.Ref);
    protocol::ModelCatalogItem& item = out.Models.emplace_back();
    item.Ref = protocol::ModelRef(d.Ref);
    // An empty part falls back to the descriptor: "/bare" takes its display name here, and
    // "local/" takes its model on the next line.
    item.Provider = provider_part.empty() ? d.DisplayName : std::move(provider_part);
    item.Model = model_part.empty() ? d.Model : std::move(model_part);
    // Support follows from the list of levels alone; a default effort without levels is still
    // copied but reported as unsupported.
    item.Effort.Supported = !d.Efforts.empty();
    item.Effort.Default = d.DefaultEffort;
    item.Effort.Levels = d.Efforts;
  }
  out.CollaborationModes = {protocol::CollaborationMode("normal"),
                            protocol::CollaborationMode("plan"),
                            protocol::CollaborationMode("goal")};
  out.TokenModes = {protocol::TokenMode("full"), protocol::TokenMode("economy"),
                    protocol::TokenMode("delivery")};
  out.ToolApprovalModes = {protocol::ToolApprovalMode("ask"), protocol::ToolApprovalMode("auto"),
                           protocol::ToolApprovalMode("yolo")};
  // The first descriptor is the default model, so the order of the broker's answer matters. An
  // empty catalogue still gives a filled profile, with "unavailable" as its model.
  out.DefaultProfile.Model = catalog.empty() ? std::string("unavailable") : catalog.front().Ref;
  out.DefaultProfile.Effort = catalog.empty() || catalog.front().DefaultEffort.empty()
                                  ? std::string("default")
                                  : catalog.front().DefaultEffort;
  out.DefaultProfile.CollaborationMode = protocol::CollaborationMode("normal");
  out.DefaultProfile.TokenMode = protocol::TokenMode("full");
  out.DefaultProfile.ToolApprovalMode = protocol::ToolApprovalMode("ask");
  return out;
}

base::Result<protocol::SessionListResult> Server::list(const base::Context& ctx,
                                                       const protocol::SessionListParams& p) {
  if (base::Error err = checkHostWorkspace(p.ExpectedHostEpoch, p.WorkspaceID)) {
    return base::Fail(err);
  }
  // Must come before the table is read, or sessions known just to the registry would be missing
  // from the list. The cause goes to the log; the client gets the error code.
  if (base::Error err = ensureSessionsRestored(ctx)) {
    logf("restore sessions for list", err);
    return base::Fail(protocol::MustRemoteError(protocol::errcode::kSessionPersistFailed));
  }
  protocol::SessionListResult out;
  {
    // The block ends the lock before the sort, which works on finished summaries and needs nothing
    // from the table.
    std::lock_guard l(mu);
    out.Items.reserve(sessions.size());
    for (const auto& [id, s] : sessions) out.Items.push_back(summaryLocked(*s));
  }
  // Newest activity first; sessions with equal times stay in the order the table gave them.
  std::stable_sort(out.Items.begin(), out.Items.end(),
                   [](const protocol::SessionSummary& a, const protocol::SessionSummary& b) {
                     return a.LastActivityAtMs > b.LastActivityAtMs;
                   });
  out.HasMore = false;
  return out;
}

base::Result<protocol::SessionCatalogResult> Server::sessionCatalog(
    const base::Context& ctx, const protocol::SessionCatalogParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    // The controller pointer is copied under mu and the catalogue is built from the copy, after
    // the lock is released.
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
  }
  return buildSessionCatalog(ctx, ctrl);
}

// The caller holds mu: the session's fields and its controller pointer are read here without
// taking a lock.
protocol::SessionSummary Server::summaryLocked(const session& s) const {
  protocol::SessionSummary out;
  out.Target = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), s.id};
  out.TopicID = s.topicID;
  out.Title = s.title;
  out.CreatedAtMs = s.createdAt;
  out.LastActivityAtMs = s.updatedAt;
  out.RecoveryInterrupted = false;
  protocol::SessionRuntimeSummary runtime;
  runtime.RuntimeEpoch = s.runtimeEpoch;
  // A session without a controller still gets a summary with its runtime epoch; preview, turns and
  // the running flag keep their defaults.
  if (s.ctrl) {
    out.Preview = userPreview(s.ctrl->History());
    out.Turns = s.ctrl->Turn();
    runtime.Running = s.ctrl->Running();
  }
  // Fixed values, whatever the controller reports about prompts and jobs.
  runtime.PendingPrompt = false;
  runtime.ActiveJobs = 0;
  out.Runtime = std::move(runtime);
  return out;
}

}  // namespace kestovan::remote::workbench::runtime
