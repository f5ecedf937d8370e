// Outside MCP servers that get special treatment: the code-graph server (declared as "codegraph")
// and the code-memory server ("codebase-memory-mcp"). Both run in the workspace folder at low
// priority; the code-graph daemon gets a short idle time-out, and at most
// kCodeGraphSlotCapacity code-graph stdio servers run in this process at a time (each holds many
// descriptors). isCodeGraphSpecName and acquireCodeGraphSlot are declared in launchenv.h.
#pragma once

#include <string>
#include <string_view>

#include "mcp/launchenv.h"
#include "mcp/server_spec.h"

namespace kestovan::mcp {

inline constexpr std::string_view kCodeGraphIdleTimeoutEnv = "CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kCodeGraphIdleTimeoutDefault = "5000";
inline constexpr int kCodeGraphSlotCapacity = 4;

// spec adjusted for the known servers: a code-graph server over stdio gets the trimmed workspace
// root as Dir when it has none and the idle time-out variable unless its Env names it (with any
// value); a code-memory server over stdio gets the workspace root as Dir when it has none; both
// are marked LowPriority. Other Specs come back unchanged.
Spec ApplyKnownOverrides(Spec spec, std::string_view workspace_root);

// Whether the trimmed, lower-cased type is empty or "stdio".
bool isStdioSpecType(std::string_view type);
// Whether text names the code-memory server: lower-cased and trimmed, without a trailing ".exe"
// and its publisher's registry namespace, it is "codebase-memory-mcp", "codebase-memory", or
// starts with "codebase-memory-mcp@".
bool isCodebaseMemoryID(std::string_view text);
// Whether the base name of the trimmed command ("\" read as "/") is a code-memory id.
bool isCodebaseMemoryCommand(std::string_view command);
// Whether the server's Name, its Command or one of its Args names the code-memory server.
bool isCodebaseMemorySpec(const Spec& spec);

// The number of code-graph slots taken now (tests and diagnostics).
int codeGraphSlotsInUse();

}  // namespace kestovan::mcp
