// Stand-in for the tool round until the round and pipeline files are in the package: every call
// is answered with an error result and nothing runs.
#if !__has_include("agent/pipeline.h")
#include "agent/agent.h"
#include "tool/registry.h"

namespace kestovan::agent {

batchResult Agent::executeBatch(const base::Context&,
                                const std::vector<provider::ToolCall>& calls) {
  batchResult out;
  for (const provider::ToolCall& c : calls) {
    out.outputs.push_back("error: tool execution is not available: " + c.Name);
    out.images.emplace_back();
  }
  return out;
}

std::vector<provider::ToolCall> Agent::withPreviewFileDiffs(
    const std::vector<provider::ToolCall>& calls) const {
  return calls;
}

bool Agent::toolReadOnly(std::string_view name) const {
  auto tools = Tools();
  tool::ToolPtr t = tools ? tools->Get(name) : nullptr;
  return t && t->ReadOnly();
}

}  // namespace kestovan::agent
#endif
