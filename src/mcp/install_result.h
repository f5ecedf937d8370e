// The outcome of installing an MCP server and connecting it once to prove that it works, as front
// ends print it or send it as JSON: ready with so many tools, blocked until the user authorises
// the launch or authenticates, or an issue to retry. Host::InstallAndConnect produces it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::mcp {

struct MCPInstallResult {
  std::string Name;       // "name": trimmed
  std::string State;      // "state": "ready", "action_required" or "issue"
  int64_t ToolCount = 0;  // "toolCount": 0 unless ready
  std::string Action;     // "action": "none", "authorize", "authenticate" or "retry"
  std::string Message;    // "message": a sentence for the user

  bool operator==(const MCPInstallResult&) const = default;
};

// The JSON object with every key written: name, state, toolCount, action, message.
base::Json installResultJSON(const MCPInstallResult& result);

// "ready", "none", "%q is available with %d tools" over the trimmed name.
MCPInstallResult ReadyInstallResult(std::string_view name, int64_t tool_count);

// Without an error the ready record with 0 tools. A launch approval error (at any depth) asks to
// authorise; an error whose text mentions "auth" or "forbidden" (any case) asks to authenticate;
// any other is an issue to retry. The message is the error's text with credentials redacted.
MCPInstallResult InstallResultForError(std::string_view name, const base::Error& err);

}  // namespace kestovan::mcp
