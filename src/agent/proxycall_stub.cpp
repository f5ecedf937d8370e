// Placeholder bodies of the proxied-call members of UseCapabilityTool (action "call"), so that the
// package links before the real ones exist. proxycall.cpp defines them; this file is deleted when
// it lands.
#include "agent/capproxy.h"

namespace kestovan::agent {

namespace {
// Refuses proxied MCP calls without touching a server, a lock or the registry. The members that
// can return an error hand back this one shared value, so the message is the same whichever of
// them is reached first. The connect path has no error channel and carries the same text inside a
// resolved call, while binding a tool passes it through.
const base::Error errProxyCallsMissing =
    base::NewError("use_capability: MCP calls are not available in this build");
}  // namespace

base::Result<tool::ResolvedCall> UseCapabilityTool::resolveCall(const base::Context&,
                                                                std::string_view, std::string_view,
                                                                tool::ResolvedCall) {
  return tl::unexpected(errProxyCallsMissing);
}

// The return type has no room for an error, so the refusal travels as a resolved call marked
// unavailable. The view of the message stays valid throughout the call, since even a temporary
// lives to the end of the full expression.
tool::ResolvedCall UseCapabilityTool::resolveServerConnect(const base::Context&, std::string_view,
                                                           tool::ResolvedCall r) {
  return resolveUnavailable(std::move(r), errProxyCallsMissing.Message(), "", "");
}

// Overwrites only the outcome fields of r; whatever else the caller had filled in is returned
// unchanged. The views are copied into strings, so they need to live only until the return. A
// reason "x" gives the Result "capability unavailable: x".
tool::ResolvedCall UseCapabilityTool::resolveUnavailable(tool::ResolvedCall r,
                                                         std::string_view reason,
                                                         std::string_view target_name,
                                                         std::string_view) const {
  r.Unavailable = true;
  r.UnavailableReason = std::string(reason);
  r.SkipExecute = true;
  r.Result = "capability unavailable: " + std::string(reason);
  r.TargetName = std::string(target_name);
  return r;
}

// Fails before any dispatch hold is taken, so the caller has nothing to release.
base::Result<UseCapabilityTool::authorizedServer> UseCapabilityTool::lockAuthorizedRuntimeServer(
    const base::Context&, std::string_view) {
  return tl::unexpected(errProxyCallsMissing);
}

// The callback is never invoked, so the work it wraps does not start.
base::Error UseCapabilityTool::withRuntimeBoundMCP(const base::Context&, std::string_view,
                                                   const tool::ToolPtr&,
                                                   const std::function<base::Error()>&) {
  return errProxyCallsMissing;
}

tool::ToolPtr UseCapabilityTool::bindRuntimeMCP(tool::ToolPtr target, const mcp::Spec&) {
  return target;
}

// An error, not an empty list, keeps this distinct from a server that has no tools.
base::Result<mcp::ToolPtrs> UseCapabilityTool::ensureServerToolsForSpec(const base::Context&,
                                                                        std::string_view,
                                                                        const mcp::Spec&) {
  return tl::unexpected(errProxyCallsMissing);
}

base::Result<mcp::ToolPtrs> UseCapabilityTool::serverTools(const base::Context&, std::string_view) {
  return tl::unexpected(errProxyCallsMissing);
}

base::Result<mcp::ToolPtrs> UseCapabilityTool::serverToolsForSpec(const base::Context&,
                                                                  std::string_view,
                                                                  const mcp::Spec&) {
  return tl::unexpected(errProxyCallsMissing);
}

base::Result<std::string> UseCapabilityTool::listServerTools(const base::Context&,
                                                             std::string_view) {
  return tl::unexpected(errProxyCallsMissing);
}

base::Result<std::string> UseCapabilityTool::listServerToolsForSpec(const base::Context&,
                                                                    std::string_view,
                                                                    const mcp::Spec&) {
  return tl::unexpected(errProxyCallsMissing);
}

}  // namespace kestovan::agent
