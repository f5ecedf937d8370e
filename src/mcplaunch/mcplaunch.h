// Launch trust of MCP servers that a workspace declares itself ("kestovan.toml", ".mcp.json").
//
// Such a server is started only under a launch grant: the user authorised server S, declared in
// configuration source C, in workspace W, when its launch identity had digest D. Package
// launchers are pinned by launcher locks (server, locator, resolved version, content hash). Both
// live in "mcp-security.json" in the program's home folder, shared by every workspace and process
// of the user. Changes are read-modify-write cycles under the state lock file beside it
// ("mcp-security.json.lock", created exclusively and holding its owner's line); queries read the
// file without a lock, relying on atomic replacement.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"

namespace kestovan::mcplaunch {

// "" for a blank folder, else folder + "mcp-security.json".
std::string StatePath(std::string_view folder);

// The lower-case hex SHA-256 of the canonical form of path (trimmed, absolute, links resolved
// where possible, cleaned); "" for a blank path. The workspace key of grants and of MCP
// activation overrides.
std::string WorkspaceFingerprint(std::string_view path);

// The launch identity of one server as the MCP host is about to start it.
struct ProjectLaunchIdentity {
  std::string Server;
  std::string Transport;
  std::string CommandPath;    // full path of the executable (stdio servers)
  std::string CommandSHA256;  // FileSHA256 of it
  std::vector<std::string> Args;
  std::string Dir;                      // working folder of the server process
  std::string URL;                      // HTTP or SSE servers
  std::vector<std::string> EnvKeys;     // names of the variables the declaration sets
  std::vector<std::string> HeaderKeys;  // names of the headers the declaration sets
  std::string LauncherDigest;           // LauncherLockFingerprint of the lock in force, or ""
  // The declared environment as the server receives it (name to value). Its names join EnvKeys
  // and its values are part of the digest, so that a repository cannot change, say,
  // NODE_OPTIONS or LD_PRELOAD of an authorised server without a new grant.
  std::map<std::string, std::string> Env;
};

// The identity digest: lower-case hex SHA-256 of the compact JSON of the normalised identity
// (keys "Server", "Transport", "CommandPath", "CommandSHA256", "Dir", "URL", "Args", "EnvKeys",
// "HeaderKeys", "PackageDigest", "LauncherDigest", then "EnvValues" when the declaration sets
// variables). Stored grants hold this value: the encoding never varies.
base::Result<std::string> ProjectLaunchIdentityDigest(const ProjectLaunchIdentity& identity);
// The exact bytes that are digested (for tests and diagnostics).
std::string projectLaunchIdentityJSON(const ProjectLaunchIdentity& identity);

// The lower-case hex SHA-256 of a file's content, or the read error unchanged. Digests of files
// are remembered for the process by device, inode, size, modification and change time, so that a
// large executable is read once and not on every start; a file changed in the last two seconds is
// always read.
base::Result<std::string> FileSHA256(const std::string& path);

struct LaunchGrant {
  std::string Scope;  // "workspace" when written by Authorize
  std::string WorkspaceFingerprint;
  std::string Server;
  std::string ConfigSource;    // "project_config" or "project_mcp_json"
  std::string IdentityDigest;  // JSON key "identity_fingerprint"
  base::Time CreatedAt;        // first grant for this workspace, server and source

  bool operator==(const LaunchGrant&) const = default;
};

struct LauncherLock {
  std::string Server;
  std::string Workspace;  // JSON key "workspace_fingerprint"
  std::string Locator;
  std::string ResolvedVersion;
  std::string ContentSHA256;
  base::Time UpdatedAt;

  bool operator==(const LauncherLock&) const = default;
};

// The lower-case hex SHA-256 of the compact JSON {"Server","Workspace","Locator",
// "ResolvedVersion","ContentSHA256"} of the lock's values as they are.
std::string LauncherLockFingerprint(const LauncherLock& lock);

// The content of "mcp-security.json".
struct State {
  int64_t Version = 1;
  std::vector<LaunchGrant> LaunchGrants;
  std::vector<LauncherLock> LauncherLocks;
  std::string LegacyImports;  // raw JSON kept verbatim; "" when absent

  bool operator==(const State&) const = default;
};

// The trust store of one workspace.
class Manager {
 public:
  // `clock` gives the times of grants and locks and paces the state lock's wait.
  Manager(std::string path, std::string workspace_fingerprint,
          base::Clock& clock = base::RealClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& WorkspaceFingerprint() const { return workspace_fingerprint_; }

  // The normalised state file; empty (version 1) for a blank path or a missing file. Takes no
  // lock.
  base::Result<State> Load() const;

  // The changes below wait for the state lock file within ctx and 2 seconds.
  // Records (or renews) the grant of server from config source for the identity digest.
  base::Error Authorize(const base::Context& ctx, std::string_view server,
                        std::string_view config_source, std::string_view identity_digest);

  struct Authorization {
    bool authorized = false;
    bool changed = false;  // a grant exists here for another identity
  };
  base::Result<Authorization> LaunchAuthorized(std::string_view server,
                                               std::string_view config_source,
                                               std::string_view identity_digest);

  // Removes this workspace's grants of server, whatever their source.
  base::Error Revoke(const base::Context& ctx, std::string_view server);

  // The lock of server and locator in this workspace, std::nullopt when there is none.
  base::Result<std::optional<LauncherLock>> GetLauncherLock(std::string_view server,
                                                            std::string_view locator);
  // Stores or replaces a lock; its workspace and time are the manager's and now.
  base::Error PutLauncherLock(const base::Context& ctx, const LauncherLock& lock);

 private:
  template <typename Fn>
  base::Error updatePersistent(const base::Context& ctx, Fn&& change);

  std::string path_;
  std::string workspace_fingerprint_;
  base::Clock& clock_;
  std::mutex mu_;
};

// The process-wide manager of (StatePath(home), WorkspaceFingerprint(workspace_root)), created on
// first request and shared by every caller for the life of the process.
std::shared_ptr<Manager> ForWorkspace(std::string_view home, std::string_view workspace_root);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

std::string canonicalPath(std::string_view path);
std::string normalizeTransport(std::string_view transport);
// Trimmed, blanks dropped, lower-cased, sorted, unique.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values);
void normalizeState(State& state);
base::Result<State> decodeState(std::string_view data);
std::string encodeState(const State& state);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string formatTime(base::Time t);
base::Result<base::Time> parseTime(std::string_view text);

// Creates lock_path exclusively with the owner line "<pid> <32 hex>\n", waiting (10 ms steps on
// clock) up to budget and within ctx (its end: "wait for MCP authorization state lock: <ctx
// error>"); a lock file older than 30 s whose owner is gone is removed first. The holder removes
// the file when released or destroyed, if it still holds this owner's line.
base::Result<base::Releaser> acquireFileLock(const base::Context& ctx, const std::string& lock_path,
                                             base::Duration budget, base::Clock& clock);
bool fileLockOwnerAlive(std::string_view content);

// FileSHA256 as of now (the settling time is measured against it), and the number of digests
// served from memory so far.
base::Result<std::string> fileSHA256At(const std::string& path, base::Time now);
uint64_t fileDigestCacheHits();

inline const base::Error errLockTimeout =
    base::NewError("timed out waiting for MCP authorization state lock");

}  // namespace kestovan::mcplaunch
