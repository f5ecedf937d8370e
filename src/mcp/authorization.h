// Launch authorisation of MCP servers that need the user's approval, and the safety check of a
// tool's annotations against the ones remembered in the schema cache.
//
// Settings with RequireLaunchApproval starts no process and opens no connection until the
// workspace's launch manager holds a grant for exactly its launch identity: transport, resolved
// executable and its content, effective arguments, working folder, normalised address, the
// declared environment (names and values, hashed as declared), header names and the pinned
// launcher. Any change of these asks the user again.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/server_spec.h"
#include "mcplaunch/mcplaunch.h"
#include "tool/tool.h"

namespace kestovan::mcp {

inline const base::Error errLaunchStoreUnavailable =
    base::NewError("MCP launch authorization store is unavailable");

// ---- Granting -------------------------------------------------------------------------------

// Records a grant for the server's current identity (with the stored launcher lock in force).
// Settings that need no approval succeed without doing anything.
base::Error AuthorizeSpecLaunch(const base::Context& ctx, const Spec& spec);
// The same after pinning the server's package-runner launcher to an exact version: the lock is
// stored once the launch identity of the pinned settings is known, then the grant recorded.
base::Error AuthorizeProjectSpecLaunch(const base::Context& ctx, const Spec& spec);

// The grant step once the launcher is settled: the identity digest of prepared (the server settings
// as it will run), then new_lock stored when given, then the grant. Nothing is granted when storing
// the lock fails.
base::Error authorizePreparedSpecLaunch(const base::Context& ctx, const Spec& prepared,
                                        const std::optional<mcplaunch::LauncherLock>& new_lock);

// ---- Checking -------------------------------------------------------------------------------

// The settings with Authorized set when a grant covers it; the input settings unchanged on any
// failure (a missing grant included), so that its tools report not authorised and the next start
// fails with the precise reason.
Spec ResolveStoredAuthorization(const base::Context& ctx, const Spec& spec);

// The check of a client start: settings that needs no approval comes back unchanged; otherwise
// the settings with Authorized set, or the digest's error, or a launchApprovalError.
base::Result<Spec> resolveProjectLaunchAuthorization(const base::Context& ctx, const Spec& spec);
base::Result<Spec> applyEstablishedLaunchGrant(const Spec& spec, std::string_view digest);

// ---- The identity ---------------------------------------------------------------------------

base::Result<mcplaunch::ProjectLaunchIdentity> buildProjectLaunchIdentity(const base::Context& ctx,
                                                                          const Spec& spec);
base::Result<std::string> projectLaunchIdentityDigest(const base::Context& ctx, const Spec& spec);

// The arguments the identity binds: LauncherIdentityArgs when set, else effectiveLaunchArgs.
std::vector<std::string> identityLaunchArgs(const Spec& spec);

// The keys trimmed, blank ones dropped, sorted by byte value (repeats kept).
std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m);

// <state root>/mcp-state/<first 16 of the workspace fingerprint, or "global">/<slug of server>;
// "" for a blank state root.
std::string MCPStateDir(std::string_view state_root, std::string_view workspace_root,
                        std::string_view server);

// ---- Tool safety ----------------------------------------------------------------------------

// The annotations of one tool as the schema cache remembers them.
struct CachedToolSafety {
  bool ReadOnly = false;
  bool Destructive = false;
};

struct ToolSafety {
  bool readOnly = false;
  bool destructive = false;
};

// The live read-only and destructive flags of a tool: a remote tool's current flags (read
// together), another tool's ReadOnly and MCPDestructiveHint answers; none gives both false.
ToolSafety LiveToolSafety(const tool::Tool* t);

// The live flags, and an error when the tool became less safe than the cache said (no longer
// read-only, or newly destructive): the call must not be dispatched. Without a live tool: both
// false, no error.
std::pair<ToolSafety, base::Error> ReconcileCachedToolSafety(std::string_view server,
                                                             std::string_view raw_tool,
                                                             bool cached_read_only,
                                                             bool cached_destructive,
                                                             const tool::Tool* live);

// The cached annotations of the tool named raw_tool exactly, and whether it was found.
std::pair<CachedToolSafety, bool> CachedToolSafetyForSpec(std::string_view raw_tool,
                                                          const Spec& spec);

}  // namespace kestovan::mcp
