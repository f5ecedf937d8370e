/*
 * Settles a Spec's run mode and start-up limit, and builds a Spec from a configured plugin entry.
 */
#include "mcp/server_spec.h"

#include "config/config.h"

namespace kestovan::mcp {

MCPProcessMode Spec::ResolvedProcessMode() const {
  return ProcessMode == kProcessModeConfined ? MCPProcessMode(kProcessModeConfined)
                                             : MCPProcessMode(kProcessModeHost);
}

base::Duration Spec::ResolvedStartupTimeout() const {
  // A negative limit falls through like zero: with -1 s here and 45 s host-wide, the result is 45
  // s.
  if (StartupTimeout > base::Duration::zero()) return StartupTimeout;
  if (DefaultStartupTimeout > base::Duration::zero()) return DefaultStartupTimeout;
  return kDefaultStartupTimeout;
}

base::Duration startupTimeout(const Spec& spec) { return spec.ResolvedStartupTimeout(); }

Spec SpecFromPluginEntry(const config::PluginEntry& entry) {
  Spec s;
  s.Name = entry.name;
  s.Type = entry.type;
  s.Command = entry.command;
  s.Args = entry.args;
  s.Env = entry.env;
  s.URL = entry.url;
  s.Headers = entry.headers;
  return s;
}

}  // namespace kestovan::mcp
