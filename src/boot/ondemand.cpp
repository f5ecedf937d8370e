/*
 * Adds groups of tools to a running session's registry on request and answers each request with a
 * line of text saying what was enabled. onDemandEnablers wraps the methods of onDemandTools and
 * onDemandSkills as callbacks of one shape for the tool-source connector. A repeated request adds
 * nothing twice: the task, session, memory and LSP sources remember it in a flag, while web_fetch
 * and the named groups look in the registry. The task and read-only task sources share one task
 * tool, made when either is first enabled.
 */
#include "boot/ondemand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "agent/fanout.h"
#include "boot/ondemand_skills.h"
#include "boot/tokenmode.h"
#include "history/history.h"
#include "lsp/tools.h"
#include "memory/tools.h"
#include "planmode/planmode.h"
#include "sessiontool/sessiontool.h"

namespace kestovan::boot {

namespace {

constexpr std::string_view kOnDemandWebFetch = "web_fetch";
// Starts with a space because it is appended directly to the finished sentence from enableGroup.
constexpr std::string_view kOnDemandPlanModeNote =
    " complete_step stays blocked in plan mode; connect workflow again after plan approval to "
    "enable it.";

// "enabled a, b." over the names as given.
std::string onDemandEnabledText(const std::vector<std::string>& names) {
  return fmt::format("enabled {}.", fmt::join(names, ", "));
}

}  // namespace

// Gives the names a group may offer, not those it will add; enableGroup still drops names that are
// disabled or already registered. An unknown group gives an empty list.
std::vector<std::string> onDemandGroupTools(std::string_view group) {
  if (group == kOnDemandSearchGroup) return {"code_index", "glob", "grep", "ls"};
  if (group == kOnDemandFilesGroup) {
    return {"delete_range", "delete_symbol", "move_file", "multi_edit", "notebook_edit"};
  }
  if (group == kOnDemandWorkflowGroup) return {"complete_step", "todo_write"};
  return {};
}

std::vector<std::string> addLSPTools(tool::Registry& registry,
                                     const std::shared_ptr<lsp::Manager>& manager,
                                     lspToolsFlag& flag) {
  // A null manager returns before the flag is set, so a later call with a manager can still add
  // the tools. Callers get an empty list in both cases and must tell them apart themselves, as
  // enableLSP does.
  if (flag.added || !manager) return {};
  flag.added = true;
  return addTools(registry, lsp::NewTools(manager));
}

onDemandTools::onDemandTools(onDemandInputs in) : in_(std::move(in)) {
  // enableLSP dereferences the flag unchecked, so one must exist even when the caller shares none.
  if (!in_.lspFlag) in_.lspFlag = std::make_shared<lspToolsFlag>();
}

// Makes the task tool on first need and keeps it. With no factory, or one that returns null,
// task_tool_ stays null and the caller gets an error; the next call tries again.
base::Error onDemandTools::fillTaskTool() {
  if (task_tool_) return {};
  if (in_.newTaskTool) task_tool_ = in_.newTaskTool();
  if (!task_tool_) return base::NewError("the task tool is unavailable in this session");
  return {};
}

base::Result<std::string> onDemandTools::enableTask() {
  if (task_) return std::string("task tool is already enabled.");
  if (base::Error err = fillTaskTool()) return base::Fail(err);
  // Set only after fillTaskTool has succeeded, so a failed request can be repeated and is not
  // answered with "already enabled".
  task_ = true;
  in_.registry->Add(task_tool_);
  in_.registry->Add(agent::NewParallelTasksTool(task_tool_));
  in_.registry->Add(agent::NewFleetTool(task_tool_));
  return std::string("enabled task.");
}

// Has its own flag, so it can be enabled before or after the task source. It uses the shared task
// tool only as the base of the read-only one and does not register the task tool itself.
base::Result<std::string> onDemandTools::enableReadOnlyTask() {
  if (read_only_task_) return std::string("read_only_task tool is already enabled.");
  if (base::Error err = fillTaskTool()) return base::Fail(err);
  read_only_task_ = true;
  in_.registry->Add(agent::NewReadOnlyTaskTool(task_tool_));
  return std::string("enabled read_only_task.");
}

std::string onDemandTools::enableSessions() {
  if (sessions_) return "sessions are already enabled.";
  sessions_ = true;
  // History search covers the session, global and archive folders, while the list and read tools
  // below are given the session folder only.
  in_.registry->Add(history::NewHistoryTool(
      history::Searcher(in_.sessionDir, in_.globalSessionDir, in_.archiveDir)));
  in_.registry->Add(std::make_shared<sessiontool::ListSessionsTool>(in_.sessionDir));
  in_.registry->Add(std::make_shared<sessiontool::ReadSessionTool>(in_.sessionDir));
  return "enabled history, list_sessions, read_session.";
}

std::string onDemandTools::enableMemory() {
  if (memory_) return "memory tools are already enabled.";
  memory_ = true;
  in_.registry->Add(memory::NewRecallTool(in_.memoryStore));
  in_.registry->Add(memory::NewRememberTool(in_.memoryStore));
  in_.registry->Add(memory::NewForgetTool(in_.memoryStore));
  return "enabled memory, remember, forget.";
}

std::string onDemandTools::enableWebFetch() {
  // Checked before the registry, so a tool switched off in the configuration is reported as
  // disabled and not as already enabled.
  if (!builtinToolEnabled(in_.enabledTools, kOnDemandWebFetch)) {
    return "web_fetch is disabled by [tools].enabled.";
  }
  constexpr std::string_view kUnavailable = "web_fetch is already enabled or unavailable.";
  if (in_.registry->Get(kOnDemandWebFetch)) return std::string(kUnavailable);
  const tool::builtin::Workspace& full = in_.workspace;
  // Copies just these fields, so every other workspace setting keeps its default for the tool
  // built here.
  tool::builtin::Workspace ws{.WorkDir = full.WorkDir,
                              .WriteRoots = full.WriteRoots,
                              .Sandbox = full.Sandbox,
                              .BashTimeout = full.BashTimeout,
                              .Search = full.Search,
                              .Proxy = full.Proxy};
  std::vector<std::string> names =
      addTools(*in_.registry, ws.Tools({std::string(kOnDemandWebFetch)}));
  if (names.empty()) return std::string(kUnavailable);
  return onDemandEnabledText(names);
}

base::Result<std::string> onDemandTools::enableLSP() {
  // A missing manager is an error result, but a repeated request is an ordinary answer. Checking
  // it first means that an empty list below does not stand for disabled LSP.
  if (!in_.lspManager) return base::Fail(base::NewError("LSP is disabled in config"));
  std::vector<std::string> names = addLSPTools(*in_.registry, in_.lspManager, *in_.lspFlag);
  if (names.empty()) return std::string("LSP tools are already enabled.");
  return onDemandEnabledText(names);
}

// Filters before building. If the search group is asked for while glob is registered and all names
// are allowed, wanted becomes code_index, grep, ls. No flag is kept, so a tool that has left the
// registry can be added again by a later request.
std::string onDemandTools::enableGroup(std::string_view group,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const std::string& name : names) {
    if (builtinToolEnabled(in_.enabledTools, name) && !in_.registry->Get(name)) {
      wanted.push_back(name);
    }
  }
  std::vector<std::string> added;
  if (!wanted.empty()) added = addTools(*in_.registry, in_.workspace.Tools(wanted));
  if (added.empty()) {
    return std::string(group) + " tools are already enabled or disabled by [tools].enabled.";
  }
  return onDemandEnabledText(added);
}

std::string onDemandTools::enableWorkflow(const base::Context& ctx) {
  if (planmode::Active(ctx)) {
    return enableGroup(kOnDemandWorkflowGroup, {"todo_write"}) + std::string(kOnDemandPlanModeNote);
  }
  return enableGroup(kOnDemandWorkflowGroup, onDemandGroupTools(kOnDemandWorkflowGroup));
}

// Each callback holds its own shared pointer, so the enablers keep the tools and skills objects
// alive. A null tools or skills leaves the matching fields empty.
toolSourceEnablers onDemandEnablers(std::shared_ptr<onDemandTools> tools,
                                    std::shared_ptr<onDemandSkills> skills,
                                    toolSourceEnabler install) {
  toolSourceEnablers e;
  // The sources that take no context of their own answer through a forwarder.
  auto text = [](std::function<std::string()> f) -> toolSourceEnabler {
    // Wraps plain text as a successful result, whereas the result forwarder below passes errors
    // through as well.
    return [f = std::move(f)](const base::Context&) -> base::Result<std::string> { return f(); };
  };
  auto result = [](std::function<base::Result<std::string>()> f) -> toolSourceEnabler {
    return [f = std::move(f)](const base::Context&) { return f(); };
  };
  if (tools) {
    e.task = result([tools] { return tools->enableTask(); });
    e.readOnlyTask = result([tools] { return tools->enableReadOnlyTask(); });
    e.sessions = text([tools] { return tools->enableSessions(); });
    e.memory = text([tools] { return tools->enableMemory(); });
    e.webFetch = text([tools] { return tools->enableWebFetch(); });
    e.lsp = result([tools] { return tools->enableLSP(); });
    // Sets two fields through pointers to members. The group is captured by value because the
    // callback runs long after the loop variable is gone.
    for (auto [field, group] : {std::pair{&toolSourceEnablers::search, kOnDemandSearchGroup},
                                std::pair{&toolSourceEnablers::files, kOnDemandFilesGroup}}) {
      e.*field =
          text([tools, group] { return tools->enableGroup(group, onDemandGroupTools(group)); });
    }
    // Takes the context directly, since enableWorkflow has to see whether the calling turn is in
    // plan mode.
    e.workflow = [tools](const base::Context& ctx) -> base::Result<std::string> {
      return tools->enableWorkflow(ctx);
    };
  }
  if (skills) {
    e.skills = text([skills] { return skills->enableSkills(); });
    e.readOnlySkill = text([skills] { return skills->enableReadOnlySkill(); });
    e.commands = text([skills] { return skills->enableSlashCommands(false); });
  }
  e.install = std::move(install);
  return e;
}

}  // namespace kestovan::boot
