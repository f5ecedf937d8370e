// The capability route gate and the delivery review gate. Routing marks capabilities as required
// or preferred for a turn; the agent records every invocation in its capability ledger, and a
// final answer is refused while a required capability has not succeeded or a preferred one has
// been neither used nor declined. Under the delivery profile, risky changes after the latest
// mutation need structured review reports (medium risk: a review; high risk: a review and a
// security review) that cover the changed production files.
//
// Both gates are functions over explicit handles and state; a null state pointer asks for the
// answer alone (no reminder marked, no miss or block counted, no warning stored), which the
// controller's goal check uses. The ledgers and the audit lock themselves.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capability/ledger.h"
#include "evidence/ledger.h"
#include "evidence/review.h"

namespace kestovan::agent {

// The capability identifier a tool call invokes: "skill:<name>" for the skill tools,
// "mcp-tool:<server>/<tool>" for MCP tool names, the "capability_id" of use_capability; "" when
// the call invokes none.
std::string CapabilityIDFromToolCall(std::string_view name, std::string_view args);

// Records a call's outcome in the capability ledger and counts it in the audit (either may be
// absent).
void RecordCapabilityInvocation(capability::Ledger ledger, capability::Audit audit,
                                std::string_view name, std::string_view args,
                                const base::Error& err);

// The reminder and miss flags of the capability gate, cleared by every seeding.
struct CapabilityGateState {
  bool prefer_reminded = false;
  bool require_miss_seen = false;
  bool prefer_miss_seen = false;
};

// The capability gate's refusal, "" when it passes. `mutated`: the turn's evidence holds a
// successful mutation (required capabilities the host proved unavailable then refuse).
std::string CapabilityGateFailure(capability::Ledger ledger, capability::Audit audit,
                                  CapabilityGateState* state, bool mutated);

// The review warnings that let the review gate pass, each line kept once per report.
struct ReviewWarningLog {
  std::vector<std::string>* lines = nullptr;
  std::set<std::string>* seen = nullptr;  // report identity, NUL, line

  void Add(const evidence::ReviewReport& report);
};

// The review gate's refusal, "" when it passes. `review_tool` / `security_tool`: the registry
// offers a review / security review tool. With a null log nothing is counted or stored.
std::string DeliveryReviewGateFailure(const evidence::Ledger& ledger, bool review_tool,
                                      bool security_tool, capability::Audit audit,
                                      ReviewWarningLog* log);

// The paths that are neither tests ("_test.go") nor documentation ("/docs/"), empty ones dropped;
// the whole list when nothing remains.
std::vector<std::string> ProductionPaths(std::span<const std::string> paths);

}  // namespace kestovan::agent
