// The check every writer of an MCP server declaration runs before it stores one: the name, the
// time-outs and whether the transport has what it needs to start. A failed check stops the write
// before any file is touched.
#pragma once

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// No error when the declaration may be stored; otherwise the first of:
//   "plugin: name is required"
//   "plugin %q: startup_timeout_seconds must be >= 0"   (and call_timeout_seconds)
//   "plugin %q: tool_timeout_seconds contains an empty tool name"
//   "plugin %q: tool_timeout_seconds[%q] must be >= 0"
//   "plugin %q: command is required for a stdio server"
//   "plugin %q: url is required for a %s server"
//   "plugin %q: unknown type %q (want stdio|http|sse)"
// Types are compared trimmed and lower-cased ("streamable-http" is accepted too); messages quote
// the name and the type as written.
base::Error validatePlugin(const PluginEntry& plugin);

}  // namespace kestovan::config
