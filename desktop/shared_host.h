// The MCP hosts that the tabs of one workspace root share: one host (and with it one set of
// server connections) per key, counted by the references the tabs' builds took. The table lives
// on App (sharedHosts under sharedHostsMu; shared_host.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestovan::mcp {
class Host;
}

namespace kestovan::desktop {

// One shared host and the references handed out and not yet released (at least 1).
struct sharedPluginHost {
  std::shared_ptr<mcp::Host> host;
  int refs = 0;
};

// The key of a tab's shared host: its workspace root exactly as stored, "__global__" when empty.
std::string sharedHostKeyForRoot(std::string_view workspaceRoot);

struct WorkspaceTab;
// The tab's SharedHostKey, emptied on the tab ("" for a null tab); the caller holds App::mu
// exclusively and releases the key after letting mu go.
std::string takeTabSharedHostKey(WorkspaceTab* tab);

}  // namespace kestovan::desktop
