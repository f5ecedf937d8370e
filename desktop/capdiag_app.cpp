// The capability diagnostics view: the collector's report for the active tab's workspace. The
// desktop never asks for a live probe (it would start every configured MCP server) and passes no
// home folders, so the collector uses the user's.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "capdiag/capdiag.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "mcp/host.h"

namespace kestovan::desktop {

capdiag::Report App::CapabilityDiagnostics(bool includeRuntime) {
  std::string root;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (const std::shared_ptr<WorkspaceTab> tab = activeTabLocked()) {
      root = tab->WorkspaceRoot;
      if (includeRuntime) ctrl = tab->Ctrl;
    }
  }
  // The controller is asked outside mu; its host may be shared with other tabs and is only read.
  std::shared_ptr<mcp::Host> host = ctrl ? ctrl->Host() : nullptr;
  capdiag::CollectOptions opts{.Root = root, .Host = std::move(host)};
  if (includeRuntime && !opts.Host) return capdiag::CollectWithRuntimeUnavailable(opts);
  return capdiag::Collect(opts);
}

}  // namespace kestovan::desktop
