// The background job tools: "bash_output" reads what a job printed since the last read,
// "kill_shell" stops a running job and "wait" blocks until jobs finish. The shell tool and the
// sub-agent task tool start the jobs through the job manager.
//
// The tools have no settings: they find the job manager, the session id, the turn's evidence
// ledger and the plan-mode mark in the call's context and work only on jobs of that session. When
// a tool sees a finished job it leases the job's published evidence and merges it into the turn
// ledger once per ledger (the ledger notes the lease; the turn loop commits it at the end of the
// turn), and never while plan mode is on.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

class bashOutput final : public Tool {
 public:
  bashOutput() = default;

  std::string Name() const override { return "bash_output"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

class killShell final : public Tool {
 public:
  killShell() = default;

  std::string Name() const override { return "kill_shell"; }
  bool ReadOnly() const override { return false; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

class waitJob final : public Tool {
 public:
  waitJob() = default;

  std::string Name() const override { return "wait"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

}  // namespace kestovan::tool::builtin
