/*
 * Keeps a table of hosts by key and counts their holders: acquiring creates an entry or adds a
 * reference, and the release that brings the count to zero closes the host. A tab's key stands for
 * its one reference, so taking the key off the tab keeps it from being released twice. Hosts are
 * closed only after sharedHostsMu is let go.
 */
#include "desktop/shared_host.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "mcp/host.h"

namespace kestovan::desktop {

std::string sharedHostKeyForRoot(std::string_view workspaceRoot) {
  return workspaceRoot.empty() ? std::string("__global__") : std::string(workspaceRoot);
}

std::string takeTabSharedHostKey(WorkspaceTab* tab) {
  return tab ? std::exchange(tab->SharedHostKey, std::string()) : std::string();
}

std::shared_ptr<mcp::Host> App::acquireSharedHost(std::string_view key) {
  std::lock_guard lock(sharedHostsMu);
  auto it = sharedHosts.find(std::string(key));
  if (it != sharedHosts.end()) {
    ++it->second.refs;
    base::log::Debug("shared host acquired (reused)", {{"root", key}, {"refs", it->second.refs}});
    return it->second.host;
  }
  sharedPluginHost entry{.host = mcp::NewHost(), .refs = 1};
  // Copied first, because the move below leaves entry.host null.
  auto host = entry.host;
  sharedHosts.emplace(std::string(key), std::move(entry));
  base::log::Debug("shared host acquired (new)", {{"root", key}});
  return host;
}

// Adds no reference: the pointer keeps the object alive, but the last release still closes it.
std::shared_ptr<mcp::Host> App::lookupSharedHost(std::string_view key) const {
  std::lock_guard lock(sharedHostsMu);
  auto it = sharedHosts.find(std::string(key));
  return it == sharedHosts.end() ? nullptr : it->second.host;
}

void App::releaseSharedHost(std::string_view key) {
  std::shared_ptr<mcp::Host> last;
  {
    std::lock_guard lock(sharedHostsMu);
    auto it = sharedHosts.find(std::string(key));
    // Also the path of a release that comes after closeAllSharedHosts emptied the table.
    if (it == sharedHosts.end()) return;
    // With two holders the first release leaves 1 and returns; the second reaches 0 and goes on to
    // close.
    if (--it->second.refs > 0) {
      base::log::Debug("shared host released (still in use)",
                       {{"root", key}, {"refs", it->second.refs}});
      return;
    }
    last = std::move(it->second.host);
    sharedHosts.erase(it);
  }
  // Closing ends every server connection of the host and can take seconds: the table stays
  // open to other tabs meanwhile. The entry is already gone, so a new acquisition of the key
  // gets a fresh host.
  last->Close();
  base::log::Debug("shared host closed", {{"root", key}});
}

void App::releaseTabSharedHost(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  std::string key;
  {
    std::unique_lock lock(mu);
    key = takeTabSharedHostKey(tab.get());
  }
  if (!key.empty()) releaseSharedHost(key);
}

void App::closeAllSharedHosts() {
  std::map<std::string, sharedPluginHost> all;
  {
    std::lock_guard lock(sharedHostsMu);
    // Empties the table in one step, whatever the counts, so the closing below needs no lock.
    all.swap(sharedHosts);
  }
  for (auto& [key, entry] : all) {
    if (entry.host) entry.host->Close();
    base::log::Debug("shared host closed (shutdown)", {{"root", key}});
  }
}

}  // namespace kestovan::desktop
