// The "connect_tool_source" tool of the economy token mode: the model enables a group of optional
// tools (search, file operations, the task list, sessions, memory, skills, one MCP server, ...)
// for the current task, and they appear in the tool list of its next request. The tool only
// dispatches: each group's work is done by an enabler that runtime assembly supplies, which adds
// its tools at most once and reports what it did as a short text.
//
// Concurrency: enabling runs under the connector's one lock, so two calls of one step (read-only
// calls run concurrently) cannot enable a group twice or interleave their registry changes.
// Connecting an MCP server may start a process and wait for it, so it runs after the lock is let
// go and never holds up the other sources.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::boot {

inline constexpr std::string_view kConnectToolSourceName = "connect_tool_source";
inline constexpr std::string_view kConnectToolSourceDescription =
    "Economy mode only: enable optional tools for the current task. For mcp, pass a configured "
    "server name or omit it to list servers. Enabled tools are available on the next model "
    "request.";

// One source's enabler: what it enabled, as a text for the model.
using toolSourceEnabler = std::function<base::Result<std::string>(const base::Context& ctx)>;
// Connects the configured MCP server of that name.
using toolSourceMCPConnector =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view name)>;

// The enablers of one runtime. Any may be absent: its source is then unavailable and left out of
// the sources the tool names.
struct toolSourceEnablers {
  toolSourceEnabler skills;
  toolSourceEnabler readOnlySkill;
  toolSourceEnabler task;
  toolSourceEnabler readOnlyTask;
  toolSourceEnabler install;
  toolSourceEnabler webFetch;
  toolSourceEnabler lsp;
  toolSourceEnabler sessions;
  toolSourceEnabler memory;
  toolSourceEnabler commands;
  toolSourceEnabler search;
  toolSourceEnabler files;
  toolSourceEnabler workflow;
  toolSourceMCPConnector mcp;
  // The servers of the economy connection table: enabled configured servers, then the front
  // end's extra ones, each once.
  std::vector<std::string> mcpNames;
};

class toolSourceConnector final : public tool::Tool {
 public:
  explicit toolSourceConnector(toolSourceEnablers enablers) : e_(std::move(enablers)) {}

  std::string Name() const override { return std::string(kConnectToolSourceName); }
  std::string Description() const override { return std::string(kConnectToolSourceDescription); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  // The canonical names of the sources this runtime offers, in ascending byte order.
  std::vector<std::string> availableSources() const;

 private:
  // What executeLocked hands back: a result, or the MCP connector to call after the lock.
  struct lockedOutcome {
    base::Result<std::string> result;
    toolSourceMCPConnector connect;
  };
  lockedOutcome executeLocked(const base::Context& ctx, std::string_view source,
                              std::string_view name, std::string_view written);
  static base::Result<std::string> runSourceInstaller(const base::Context& ctx,
                                                      std::string_view source,
                                                      const toolSourceEnabler& enabler);

  std::mutex mu_;
  const toolSourceEnablers e_;
};

// The canonical source of a word the model wrote (trimmed, lower-cased), or "" when the word is
// not accepted.
std::string normalizeToolSource(std::string_view word);

// The connector over the enablers.
std::shared_ptr<toolSourceConnector> NewToolSourceConnector(toolSourceEnablers enablers);

}  // namespace kestovan::boot
