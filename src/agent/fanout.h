// The fan-out tools: `parallel_tasks` runs 2 to 64 read-only research subagents at once and
// blocks until every one has finished; `fleet` runs 2 to 64 full subagent tasks (each described
// like a `task` call) after checking that the writers' claims do not overlap, while the call
// waits or as one background job of the session. Both answer with one combined report; one
// item's failure never stops the others.
//
// Both borrow configuration and execution from the `task` tool and leave the limit on concurrent
// subagents to its scheduler: every item is started at once on a task of its own, and the
// scheduler's slots queue them. Each item shows up in the event stream as a nested tool call
// named "task" (a dispatch and a result event) with its subagent's tool events nested below it.
//
// Per call, the item tasks share nothing but a results queue with one place per item (a late
// sender never blocks), the parent's sink and their task group; all per-item state is written by
// the collecting task alone. A blocking call returns only after every item task it started has
// ended, also after cancellation. A cancelled call fails with a tool::builtin::CommandOutputError
// whose output is the cancelled aggregate, so that the model sees it after the error line. The
// tools hold no state between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasktool.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "tool/tool.h"

namespace kestovan::agent {

// At most this many items per call.
inline constexpr int kMaxFanOutTasks = 64;

class ParallelTasksTool final : public tool::Tool, public tool::PlanModeClassifier {
 public:
  explicit ParallelTasksTool(std::shared_ptr<TaskTool> task) : taskTool(std::move(task)) {}

  std::string Name() const override { return "parallel_tasks"; }
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<TaskTool> taskTool;
};

class FleetTool final : public tool::Tool {
 public:
  explicit FleetTool(std::shared_ptr<TaskTool> task) : taskTool(std::move(task)) {}

  std::string Name() const override { return "fleet"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<TaskTool> taskTool;
};

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<TaskTool> task);
std::shared_ptr<FleetTool> NewFleetTool(std::shared_ptr<TaskTool> task);

// The reference of the first line of output that begins "Subagent reference: " (the prefix cut
// off, trimmed); "" when there is none.
std::string extractSubagentRef(std::string_view output);

}  // namespace kestovan::agent
