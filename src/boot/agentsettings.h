// The [agent] compaction settings every agent of a runtime is made with: the executor, the task
// tool's subagents and the skill runners' subagents.
#pragma once

#include "config/config.h"
#include "paths/locations.h"

namespace kestovan::boot {

// Copies the compaction ratios, the recent-message count and the archive folder into the options
// of an agent or of the task tool (both have these fields).
template <class AgentOptions>
void applyAgentCompaction(AgentOptions& o, const config::AgentConfig& a) {
  o.SoftCompactRatio = a.soft_compact_ratio;
  o.ToolResultSnipRatio = a.tool_result_snip_ratio;
  o.CompactRatio = a.compact_ratio;
  o.CompactForceRatio = a.compact_force_ratio;
  o.RecentKeep = static_cast<int>(a.recent_keep);
  o.ArchiveDir = paths::ArchiveDir();
}

}  // namespace kestovan::boot
