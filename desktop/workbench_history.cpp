// The tab meta view of a remote workbench session, from the committed snapshot and the active
// target's workspace. Pure: no input or output, no lock, no failure.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/views.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"

namespace kestovan::desktop {

std::string workbenchBaseName(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

bool canonicalTodoStatus(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "completed";
}

}  // namespace

Meta workbenchMeta(std::string_view workspace, const remote::protocol::SessionSnapshot& snapshot) {
  const remote::protocol::ResolvedProfile& profile = snapshot.Meta.ResolvedProfile;
  Meta m;
  m.Ready = true;
  m.Label = profile.Model;
  m.Cwd = std::string(workspace);
  m.WorkspaceRoot = m.Cwd;
  m.WorkspacePath = m.Cwd;
  m.WorkspaceName = workbenchBaseName(workspace);
  const std::string_view approval = profile.ToolApprovalMode;
  m.AutoApproveTools = approval == "auto" || approval == "yolo";
  m.Bypass = approval == "yolo";
  m.CollaborationMode = profile.CollaborationMode;
  m.ToolApprovalMode = profile.ToolApprovalMode;
  m.TokenMode = profile.TokenMode;
  m.Goal = snapshot.Meta.Goal.value_or("");
  m.GoalStatus = snapshot.Meta.GoalStatus;
  // The record's todo list is never absent: an empty one is an empty list here too.
  std::vector<TodoView> todos;
  for (const remote::protocol::TodoItem& t : snapshot.Todos) {
    if (!canonicalTodoStatus(t.Status)) continue;
    todos.push_back({.Content = t.Content.value_or(""),
                     .Status = t.Status,
                     .ActiveForm = t.ActiveForm,
                     .Level = t.Level < 0 ? 0 : t.Level});
  }
  m.CanonicalTodos = std::move(todos);
  return m;
}

}  // namespace kestovan::desktop
