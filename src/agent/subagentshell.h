// The shell tools of subagents, both named "bash" and both wrapping the parent's shell tool: a
// writing subagent's shell runs foreground commands only (a background run, or one that keeps
// its processes alive, would outlive the child untracked); a read-only subagent's shell runs only
// commands the permission layer classifies as read-only. Neither holds state of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::agent {

inline constexpr std::string_view kSubagentBackgroundBashErr =
    "background bash is unavailable in subagents; run a foreground command or ask the parent "
    "agent to start a background job";
inline constexpr std::string_view kReadOnlyBashBlocked =
    "blocked: read-only subagents can run only permission-classified foreground read-only "
    "commands";

// A writing subagent's shell: refuses "run_in_background" and "preserve_background_processes"
// when true, otherwise runs the wrapped shell with the arguments unchanged.
class foregroundOnlyBash final : public tool::Tool {
 public:
  explicit foregroundOnlyBash(tool::ToolPtr inner);

  std::string Description() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override;
  std::string Schema() const override;

  const tool::ToolPtr& Inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// A read-only subagent's shell: a command the read-only policy (BashCommandIsReadOnly) rejects
// gets the blocked text as a successful result; others run on the wrapped shell unchanged.
class readOnlyBash final : public tool::Tool {
 public:
  explicit readOnlyBash(tool::ToolPtr inner);

  std::string Description() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;

  const tool::ToolPtr& Inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
};

// The shell a subagent wrapper runs; null when t is not one of the two wrappers.
tool::ToolPtr unwrapSubagentBash(const tool::ToolPtr& t);

}  // namespace kestovan::agent
