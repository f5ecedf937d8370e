// The records the status, catalogue and switch views of a tab hand to the front end (as JSON with
// the keys given beside each member). Every view record is built fresh for each call.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/session_runtime.h"
#include "desktop/telemetry.h"

namespace kestovan::desktop {

// The refusal of a call whose argument names nothing to act on (a blank path, no task folder, no
// session to record evidence in).
inline const base::Error ErrInvalidArgument = base::NewError("invalid argument");
// The refusal of a path that leaves the folder it must stay in, and of one that names nothing.
inline const base::Error ErrPermission = base::NewError("permission denied");
inline const base::Error ErrNotExist = base::NewError("file does not exist");

// A list of texts as a JSON array (an empty list too, never null).
inline base::Json textList(const std::vector<std::string>& list) {
  base::Json out = base::Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// ---- model, effort (switches.cpp) ----

struct ModelInfo {
  std::string Ref;       // "ref": "provider/model"
  std::string Provider;  // "provider"
  std::string Model;     // "model"
  bool Current = false;  // "current"
  bool operator==(const ModelInfo&) const = default;
};

struct EffortInfo {
  bool Supported = false;           // "supported"
  std::string Current;              // "current": "auto" when none is set
  std::string Default;              // "default"
  std::vector<std::string> Levels;  // "levels"
  bool operator==(const EffortInfo&) const = default;
};

base::Json ToJson(const ModelInfo& m);
base::Json ToJson(const EffortInfo& e);

// ---- session status (status_views.cpp) ----

struct ContextInfo {
  int64_t Used = 0;                                 // "used"
  int64_t Window = 0;                               // "window"
  int64_t SessionTokens = 0;                        // "sessionTokens"
  double CompactRatio = 0;                          // "compactRatio", omitted when 0
  double SessionCost = 0;                           // "sessionCost", omitted when 0
  std::string SessionCurrency;                      // "sessionCurrency", omitted when empty
  int64_t CacheHitTokens = 0;                       // "cacheHitTokens", omitted when 0
  int64_t CacheMissTokens = 0;                      // "cacheMissTokens", omitted when 0
  std::map<std::string, usageSourceStats> Sources;  // "sources", omitted when empty
};

struct BalanceInfo {
  bool Available = false;  // "available"
  std::string Display;     // "display"
  std::string Err;         // "err", omitted when empty
};

struct JobView {
  std::string ID;         // "id"
  std::string Kind;       // "kind"
  std::string Label;      // "label"
  std::string Status;     // "status"
  int64_t StartedAt = 0;  // "startedAt": Unix ms
};

struct DedoZevuzereCompactView {
  std::string TaskID;          // "taskId"
  std::string Status;          // "status"
  int64_t Iteration = 0;       // "iteration"
  bool PivotRequired = false;  // "pivotRequired"
  int64_t StaleCount = 0;      // "staleCount"
};

struct DedoZevuzereCriterionView {
  std::string ID;             // "id"
  std::string Description;    // "description"
  bool Required = false;      // "required"
  int64_t EvidenceCount = 0;  // "evidenceCount"
  std::string Status;         // "status"
};

struct DedoZevuzereStatusView {
  std::string TaskID;            // "taskId"
  std::string Goal;              // "goal"
  std::string Status;            // "status"
  int64_t Iteration = 0;         // "iteration"
  std::string CurrentDirection;  // "currentDirection"
  int64_t StaleCount = 0;        // "staleCount"
  int64_t PivotCount = 0;        // "pivotCount"
  bool PivotRequired = false;    // "pivotRequired"
  std::string LastHeartbeatAt;   // "lastHeartbeatAt": RFC 3339 with the zone offset
  int64_t FindingCount = 0;      // "findingCount"
  std::vector<DedoZevuzereCriterionView> OpenCriteria;  // "openCriteria", never absent
  std::string Blocker;                                  // "blocker"
  std::string TaskPath;                                 // "taskPath"
  std::string NextRequiredAction;                       // "nextRequiredAction"
};

struct DedoZevuzereFindingView {
  std::string ID;                  // "id"
  std::string Kind;                // "kind"
  std::string Summary;             // "summary"
  std::string Source;              // "source"
  std::string Command;             // "command", omitted when empty
  std::vector<std::string> Paths;  // "paths", omitted when empty
  bool Accepted = false;           // "accepted"
  std::string CreatedAt;           // "createdAt": RFC 3339 with the zone offset
};

// The argument of DedoZevuzereRecordEvidence: a finding without its time.
struct DedoZevuzereEvidenceView {
  std::string ID;
  std::string Kind;
  std::string Summary;
  std::string Source;
  std::string Command;
  std::vector<std::string> Paths;
  bool Accepted = false;
};

// A to-do item of the agent's canonical list.
struct TodoView {
  std::string Content;     // "content"
  std::string Status;      // "status"
  std::string ActiveForm;  // "activeForm", omitted when empty
  int64_t Level = 0;       // "level", omitted when 0
};

// The record that drives a tab's status bar and composer.
struct Meta {
  std::string Label;                                    // "label"
  bool Ready = false;                                   // "ready"
  SessionRuntimeView Runtime;                           // "runtime"
  std::string StartupErr;                               // "startupErr", omitted when empty
  std::string EventChannel = "agent:event";             // "eventChannel"
  std::string Cwd;                                      // "cwd"
  std::string WorkspaceRoot;                            // "workspaceRoot", omitted when empty
  std::string WorkspaceName;                            // "workspaceName", omitted when empty
  std::string WorkspacePath;                            // "workspacePath", omitted when empty
  std::string GitBranch;                                // "gitBranch", omitted when empty
  bool ImageInputEnabled = false;                       // "imageInputEnabled"
  bool AutoApproveTools = false;                        // "autoApproveTools"
  bool Bypass = false;                                  // "bypass"
  std::string CollaborationMode;                        // "collaborationMode"
  std::string ToolApprovalMode;                         // "toolApprovalMode"
  std::string TokenMode;                                // "tokenMode"
  std::string Goal;                                     // "goal", omitted when empty
  std::string GoalStatus;                               // "goalStatus", omitted when empty
  std::optional<DedoZevuzereCompactView> DedoZevuzere;  // "dedoZevuzere", omitted when absent
  std::optional<std::vector<TodoView>> CanonicalTodos;  // "canonicalTodos", omitted when absent
};

base::Json ToJson(const ContextInfo& c);
base::Json ToJson(const BalanceInfo& b);
base::Json ToJson(const JobView& j);
base::Json ToJson(const DedoZevuzereCompactView& v);
base::Json ToJson(const DedoZevuzereCriterionView& v);
base::Json ToJson(const DedoZevuzereStatusView& v);
base::Json ToJson(const DedoZevuzereFindingView& v);
base::Error FromJson(const base::Json& j, DedoZevuzereEvidenceView& out);
base::Json ToJson(const TodoView& t);
base::Json ToJson(const Meta& m);

// ---- command and capability catalogue (catalogue_views.cpp) ----

struct CommandInfo {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Hint;         // "hint", omitted when empty
  std::string Kind;         // "kind": "builtin", "skill", "subagent", "custom" or "mcp"
  std::string Group;        // "group", omitted when empty
  std::string Plugin;       // "plugin", omitted when empty
  std::string Color;        // "color", omitted when empty
  bool operator==(const CommandInfo&) const = default;
};

struct SlashArgItem {
  std::string Label;     // "label"
  std::string Insert;    // "insert"
  std::string Hint;      // "hint"
  bool Descend = false;  // "descend"
};

struct SlashArgsResult {
  std::vector<SlashArgItem> Items;  // "items"
  int64_t From = 0;                 // "from": byte offset in the input
};

// The capability-management views gathered into one record; each list is a JSON value as the
// capability views give it.
struct CapabilitiesView {
  base::Json Servers = base::Json::array();     // "servers"
  base::Json Skills = base::Json::array();      // "skills"
  base::Json SkillRoots = base::Json::array();  // "skillRoots"
  base::Json Plugins = base::Json::array();     // "plugins"
};

// A plugin view standing in for the capability panel's (App::capabilities). Without one the
// plugin list is the plugins page's rows (App::Plugins).
class capabilityViews {
 public:
  virtual ~capabilityViews() = default;
  virtual base::Json Plugins() = 0;
};

base::Json ToJson(const CommandInfo& c);
base::Json ToJson(const SlashArgItem& i);
base::Json ToJson(const SlashArgsResult& r);
base::Json ToJson(const CapabilitiesView& v);

}  // namespace kestovan::desktop
