#include "mcp/server_spec.h"

namespace kestovan::mcp {

MCPProcessMode Spec::ResolvedProcessMode() const {
  return ProcessMode == kProcessModeConfined ? MCPProcessMode(kProcessModeConfined)
                                             : MCPProcessMode(kProcessModeHost);
}

base::Duration Spec::ResolvedStartupTimeout() const {
  if (StartupTimeout > base::Duration::zero()) return StartupTimeout;
  if (DefaultStartupTimeout > base::Duration::zero()) return DefaultStartupTimeout;
  return kDefaultStartupTimeout;
}

base::Duration startupTimeout(const Spec& spec) { return spec.ResolvedStartupTimeout(); }

}  // namespace kestovan::mcp
