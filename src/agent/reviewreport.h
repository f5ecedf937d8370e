// The "review_report" tool: a review subagent submits its structured verdict (kind, verdict,
// reviewed paths, findings). A report is accepted only when the host itself saw the child read
// every path it claims to have reviewed: the evidence ledger of the running agent, taken from the
// call's context, must hold read evidence for each one. The accepted call's receipt is what the
// host later counts as the submitted review (Agent::HasSuccessfulReviewReport).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::agent {

class ReviewReportTool final : public tool::Tool {
 public:
  std::string Name() const override { return "review_report"; }
  bool ReadOnly() const override { return true; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
};

}  // namespace kestovan::agent
