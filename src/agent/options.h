// The construction options of an agent (New). Defaults are applied by New, not here, so that a
// zero value means "use the default".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "capability/ledger.h"
#include "evidence/review.h"
#include "instruction/instruction.h"
#include "provider/types.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::jobs {
class Manager;
}
namespace kestovan::sandbox {
class EscapeApprover;
}
namespace kestovan::tool {
class ConfigWriteApprover;
}

namespace kestovan::agent {

class SubagentScheduler;

// What compaction always keeps (bits of Options::KeepPolicy).
enum KeepPolicyBits : uint32_t {
  KeepErrorResults = 1,
  KeepUserMarked = 2,
};

struct Options {
  // Tool-call round limit of one turn; 0 or less: no limit.
  int MaxSteps = 0;
  // The setting that holds the limit, quoted in limit messages; blank: "max_steps".
  std::string MaxStepsKey;
  // 0: no temperature is sent.
  double Temperature = 0;
  std::shared_ptr<const provider::Pricing> Pricing;
  // Label of usage events; blank: "executor".
  std::string UsageSource;
  std::shared_ptr<agent::Gate> Gate;
  bool ReadOnlyExecution = false;
  bool PlannerMCPExecution = false;
  std::shared_ptr<agent::PlanModeReadOnlyTrustGate> PlanModeReadOnlyTrustGate;
  std::shared_ptr<sandbox::EscapeApprover> SandboxEscapeApprover;
  std::shared_ptr<tool::ConfigWriteApprover> ConfigWriteApprover;
  // Model context window in tokens; 0 or less disables automatic compaction.
  int64_t ContextWindow = 0;
  double SoftCompactRatio = 0;     // 0 or less: 0.5
  double ToolResultSnipRatio = 0;  // 0 or less: 0.6; never above CompactRatio
  double CompactRatio = 0;         // 0 or less: 0.8
  double CompactForceRatio = 0;    // 0 or less: 0.9
  int RecentKeep = 0;              // 0 or less: 2
  std::string ArchiveDir;
  uint32_t KeepPolicy = 0;  // KeepPolicyBits
  std::shared_ptr<ToolHooks> Hooks;
  // Folder of the missing-reasoning warning state; blank: no state.
  std::string MissingReasoningWarnStateDir;
  std::shared_ptr<jobs::Manager> Jobs;
  // The runtime's subagent scheduler: the top-level agent reserves the claims of its own writes
  // there against writing subagents (none: no reservation). Claims are made against
  // WriteWorkspaceRoot.
  std::shared_ptr<SubagentScheduler> WriteScheduler;
  std::string WriteWorkspaceRoot;
  workspacelease::Owner WorkspaceLease;
  std::vector<instruction::VerifyCheck> ProjectChecks;
  bool DeliveryProfile = false;
  std::string ClassifierTaskText;
  capability::Ledger CapabilityLedger;
  capability::Audit CapabilityAudit;
  // Not read by New: the subagent runner reads it from the options it built.
  evidence::ReviewKind RequireReviewReportKind;
  std::string ReasoningLanguage;
  std::string ResponseLanguage;
  // Not read by New.
  std::vector<std::string> PlanModeReadOnlyCommands;
  std::shared_ptr<agent::RecoveryGate> RecoveryGate;
  std::string RecoveryAgentID;
  std::string RecoveryTaskID;
  int SubagentDepth = 0;     // negative: 0
  int MaxSubagentDepth = 0;  // 0: 2; negative: 1
};

}  // namespace kestovan::agent
