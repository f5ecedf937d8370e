// Workspace trust: whether the user has agreed that a workspace's own settings files may run
// commands and loosen the gates.
//
// A workspace is often a repository someone else wrote. Two of its files can do that: the project
// configuration "kestovan.toml" (permission mode and allow rules, sandbox settings, plan-mode
// read-only commands, language-server and status-line commands) and the project hook settings
// ".kestovan/settings.json". Trusting a workspace records the SHA-256 of both as they are at that
// moment (a missing file as "absent"); the workspace is trusted only while both files still have
// those digests, so any change made outside the program asks for trust again. The program's own
// writes to these files go through WriteKeepingTrust and keep the trust.
//
// The records of every workspace live in "workspace-trust.json" in the user's state folder, keyed
// by the workspace fingerprint that MCP launch grants use. Changes are read-modify-write cycles
// under the lock file beside it ("workspace-trust.json.lock"), written atomically with mode 0600;
// queries read the file without the lock, relying on the atomic replacement. A state file that
// does not decode trusts nothing; the next change moves it aside (name + ".kestovan-quarantine-" +
// UTC time, as broken configuration files are quarantined) with a warning and starts afresh, so a
// damaged file is never overwritten blindly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::trust {

// The digest recorded for a file that does not exist.
inline constexpr std::string_view kAbsent = "absent";

// The project files whose content trust covers.
enum class ProjectFile {
  kConfig,        // "kestovan.toml"
  kHookSettings,  // ".kestovan/settings.json"
};

// The path of the file inside workspace.
std::string ProjectFilePath(std::string_view workspace, ProjectFile file);

// The digests of a workspace's two files: lower-case hex SHA-256 of the bytes, or kAbsent.
struct Digests {
  std::string config;
  std::string hook_settings;

  bool operator==(const Digests&) const = default;
};

// Reads both files the way the configuration load reads a project file (links must stay inside
// the file's folder; only a regular file is read). A missing file is kAbsent; any other failure
// is an error.
base::Result<Digests> CurrentDigests(std::string_view workspace);

// What TrustExpected refuses with (wrapped) when the files are no longer the ones expected.
inline const base::Error ErrProjectFilesChanged =
    base::NewError("project files changed; review them again");

// What a write through WriteKeepingTrustExact read and stored, filled in by the write.
struct ProjectFileWrite {
  std::optional<std::string> read;     // the bytes the new content was made from; none: absent
  std::optional<std::string> written;  // the bytes stored; none: nothing was stored
};

// One trusted workspace.
struct Record {
  std::string WorkspaceFingerprint;  // JSON "workspace_fingerprint"
  Digests digests;                   // JSON "kestovan_toml_sha256", "settings_json_sha256"
  base::Time TrustedAt;              // JSON "trusted_at" (RFC 3339)

  bool operator==(const Record&) const = default;
};

// The content of "workspace-trust.json".
struct State {
  int64_t Version = 1;
  std::vector<Record> Workspaces;  // sorted by fingerprint, one record each

  bool operator==(const State&) const = default;
};

// "" for a blank folder, else folder + "/workspace-trust.json".
std::string StatePath(std::string_view folder);

// The trust records of one state file.
class Store {
 public:
  // `clock` gives the times of records and quarantine names and paces the lock's wait.
  explicit Store(std::string path, base::Clock& clock = base::RealClock());

  const std::string& Path() const { return path_; }

  // The state file; empty for a blank path or a missing file. Errors: the read error, "workspace
  // trust: parse <path>: <cause>", "workspace trust: unsupported state version N".
  base::Result<State> Load() const;

  // True when the state holds a record of workspace whose digests equal the files' now. Any
  // failure (unreadable or broken state, unreadable file) counts as untrusted and is logged.
  bool Trusted(std::string_view workspace) const;

  // Records workspace with the current digests and time (replacing an older record). Changes
  // wait up to 5 seconds (within ctx) for the lock file; their errors begin "workspace trust: ".
  base::Error Trust(const base::Context& ctx, std::string_view workspace);
  // Trust, but only when the files' digests, taken under the lock, equal `expected` (the ones
  // the user reviewed); otherwise nothing is recorded and the error wraps ErrProjectFilesChanged.
  base::Error TrustExpected(const base::Context& ctx, std::string_view workspace,
                            const Digests& expected);
  // Removes the record of workspace; nothing to remove is no error.
  base::Error Revoke(const base::Context& ctx, std::string_view workspace);

  // For the program's own writes to a project file: runs `write`, which changes `file` of
  // workspace, and when the workspace was trusted before it, records the file's new digest, so
  // that the program's own edits never revoke the trust. Call it under the file's edit lock, so
  // that no other writer of the program comes between the check and the record. The record is
  // only updated while it is still the one that trusted the workspace before the write (a
  // concurrent Revoke or Trust wins). Returns the write's error, else the record's.
  base::Error WriteKeepingTrust(const base::Context& ctx, std::string_view workspace,
                                ProjectFile file, const std::function<base::Error()>& write);
  // WriteKeepingTrust for a write that reports what it read and stored: the trust is kept only
  // when the bytes read are the ones the record trusts (a change from outside that came between
  // the check and the write's read is not blessed), and the digest recorded is that of exactly
  // the bytes stored (not of whatever the file holds afterwards).
  base::Error WriteKeepingTrustExact(const base::Context& ctx, std::string_view workspace,
                                     ProjectFile file,
                                     const std::function<base::Error(ProjectFileWrite&)>& write);

 private:
  // Records `digest` for file in the record of fingerprint while it still holds `before`.
  base::Error keepTrust(const base::Context& ctx, const std::string& fingerprint,
                        const Record& before, ProjectFile file, const std::string& digest);
  // The record that trusts workspace now, if any (nothing on any failure).
  std::optional<Record> trustingRecord(const std::string& fingerprint,
                                       std::string_view workspace) const;
  // Under the lock file: load (setting a broken file aside), change, and write when change
  // returns true.
  base::Error update(const base::Context& ctx, const std::function<bool(State&)>& change);

  std::string path_;
  base::Clock& clock_;
};

// The store of the user's state folder (paths: KESTOVAN_STATE_HOME, else the home folder), as
// the environment names it at the call.
Store UserStore();

// Trusted, Trust, TrustExpected, Revoke, WriteKeepingTrustExact and WriteKeepingTrust of
// UserStore().
bool Trusted(std::string_view workspace);
base::Error Trust(const base::Context& ctx, std::string_view workspace);
base::Error TrustExpected(const base::Context& ctx, std::string_view workspace,
                          const Digests& expected);
base::Error Revoke(const base::Context& ctx, std::string_view workspace);
base::Error WriteKeepingTrustExact(const base::Context& ctx, std::string_view workspace,
                                   ProjectFile file,
                                   const std::function<base::Error(ProjectFileWrite&)>& write);
base::Error WriteKeepingTrust(const base::Context& ctx, std::string_view workspace,
                              ProjectFile file, const std::function<base::Error()>& write);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

base::Result<State> decodeState(std::string_view data);
std::string encodeState(const State& state);
// The quarantine name of a broken state file set aside at t: path + ".kestovan-quarantine-" +
// t in UTC as YYYYMMDDTHHMMSSZ.
std::string quarantinePath(std::string_view path, base::Time t);

}  // namespace kestovan::trust
