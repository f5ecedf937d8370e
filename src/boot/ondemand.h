// The on-demand built-in tool groups of a runtime: the task tools, session history, memory, web
// fetch, the language-server tools and the search, files and workflow groups of the built-in
// workspace tools. In the economy profile the model switches them on through
// "connect_tool_source"; in the other profiles runtime assembly calls the same operations at once,
// so that a family is never registered twice.
//
// Each operation registers its tools in the runtime's registry at most once and answers with a
// short text for the model ("enabled task.", "memory tools are already enabled.", ...). Only the
// language-server source fails, when the runtime has no language-server manager.
//
// Concurrency: the connector calls every enabler under its own lock and runtime assembly calls
// them on its task before any turn runs, so the once-only flags and the task-tool cell have no
// lock of their own; the registry guards itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasktool.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/toolsource.h"
#include "lsp/manager.h"
#include "memory/memory.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

namespace kestovan::boot {

class onDemandSkills;

// The built-in tool groups, in the order their tools are built.
inline constexpr std::string_view kOnDemandSearchGroup = "search";
inline constexpr std::string_view kOnDemandFilesGroup = "files";
inline constexpr std::string_view kOnDemandWorkflowGroup = "workflow";
std::vector<std::string> onDemandGroupTools(std::string_view group);

// Builds the runtime's task tool; called once, the first time a task source is enabled.
using newTaskToolFunc = std::function<std::shared_ptr<agent::TaskTool>()>;

// Whether the language-server tools are registered; shared by the "lsp" source and runtime
// assembly's own registration.
struct lspToolsFlag {
  bool added = false;
};

// Registers the four language-server tools over the manager unless flag is set already (then
// nothing); returns the registered names sorted, empty when nothing was registered.
std::vector<std::string> addLSPTools(tool::Registry& registry,
                                     const std::shared_ptr<lsp::Manager>& manager,
                                     lspToolsFlag& flag);

// What the built-in groups are made from, captured when the runtime is built.
struct onDemandInputs {
  std::shared_ptr<tool::Registry> registry;
  // `enabled` of [tools]: empty allows every built-in tool.
  std::vector<std::string> enabledTools;
  // The runtime's session folder, the global session folder and the archive folder.
  std::string sessionDir;
  std::string globalSessionDir;
  std::string archiveDir;
  // The project and global stores of the runtime's memory set.
  memory::Store memoryStore;
  newTaskToolFunc newTaskTool;
  // Null when language servers are switched off in the configuration.
  std::shared_ptr<lsp::Manager> lspManager;
  std::shared_ptr<lspToolsFlag> lspFlag;  // null: a flag of its own
  // The workspace tool configuration the built-in tools of the runtime were made with.
  tool::builtin::Workspace workspace;
};

class onDemandTools {
 public:
  explicit onDemandTools(onDemandInputs in);

  // The task tool with its parallel-tasks and fleet tools: "enabled task.", or "task tool is
  // already enabled.". Fails only when the task tool cannot be built (the flag stays clear).
  base::Result<std::string> enableTask();
  // The read-only task tool over the same task tool.
  base::Result<std::string> enableReadOnlyTask();
  // history, list_sessions, read_session.
  std::string enableSessions();
  // memory, remember, forget.
  std::string enableMemory();
  // web_fetch, unless [tools].enabled leaves it out or it is registered already.
  std::string enableWebFetch();
  // The language-server tools; fails with "LSP is disabled in config" without a manager.
  base::Result<std::string> enableLSP();
  // The group's allowed tools that are not registered yet.
  std::string enableGroup(std::string_view group, const std::vector<std::string>& names);
  // The workflow group; in plan mode (read from ctx) todo_write alone.
  std::string enableWorkflow(const base::Context& ctx);

  // The task tool once a task source made it; null before.
  std::shared_ptr<agent::TaskTool> taskTool() const { return task_tool_; }

 private:
  base::Error fillTaskTool();

  onDemandInputs in_;
  std::shared_ptr<agent::TaskTool> task_tool_;
  bool task_ = false;
  bool read_only_task_ = false;
  bool sessions_ = false;
  bool memory_ = false;
};

// Fills every enabler of the connector but `mcp` (and `install`, which is given): the built-in
// groups from tools, the skill and slash-command sources from skills. Both are kept alive by the
// enablers.
toolSourceEnablers onDemandEnablers(std::shared_ptr<onDemandTools> tools,
                                    std::shared_ptr<onDemandSkills> skills,
                                    toolSourceEnabler install);

}  // namespace kestovan::boot
