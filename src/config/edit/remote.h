// Remote host entries of the user configuration ([[remote.hosts]]) and the credential variables
// generated for their passwords and key passphrases.
//
// Secrets never live in the entries: `password_env` and `passphrase_env` only name variables of
// the credentials file. EditUserConfigWithCredentials changes the user configuration and the
// credentials file as one unit: the credentials are put back when a credential change or the
// save fails, and the configuration file is written only after every credential change worked.
// The other functions work on a record the caller owns and take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Entries.

// serve_install trimmed and lower-cased; "auto" when that is empty.
std::string ServeInstallMode(const RemoteHostEntry& host);
// port, or 22 when port is 0 or below.
int64_t PortOrDefault(const RemoteHostEntry& host);

// A copy of the first host whose name equals name byte for byte; none when no host does.
std::optional<RemoteHostEntry> RemoteHost(const Config& cfg, std::string_view name);
// Validates the entry (validateRemoteHost; a refusal changes nothing), then overwrites the first
// host with the same name in its place, or appends it. Names compare byte for byte (letter case
// counts). The entry is stored as given, not normalised.
base::Error UpsertRemoteHost(Config& cfg, const RemoteHostEntry& entry);
// Removes the first host named name, keeping the order of the others; false when none matched.
bool RemoveRemoteHost(Config& cfg, std::string_view name);

// The first failure of the entry, checked in this order: the name (required; no blank, tab, "/",
// ":" or "@"), the host, the port (0 to 65535), serve_install (auto, npm, upload, never), then each
// forward: its type ("local" or "remote"), bind and target present, the bind, the target, and no
// second forward of the same type on the same normalised bind.
base::Error validateRemoteHost(const RemoteHostEntry& host);
// The normalised "host:port" of a forward address. A bind without ":" is a bare port and listens
// on loopback ("8080" -> "127.0.0.1:8080"); a bind may have an empty host and port 0, a target
// needs both ("host is required", "port out of range").
base::Result<std::string> validateRemoteForwardAddress(std::string_view address, bool is_bind);

// ---------------------------------------------------------------------------------------------
// Generated credential variables.

// "KESTOVAN_REMOTE_<16 upper-case hex digits>_<suffix>": the first 8 bytes of the SHA-256 of the
// trimmed host name.
std::string remoteCredentialEnvName(std::string_view host_name, std::string_view suffix);
std::string RemotePasswordCredentialEnvName(std::string_view host_name);    // ..._PASSWORD
std::string RemotePassphraseCredentialEnvName(std::string_view host_name);  // ..._KEY_PASSPHRASE
// Whether the trimmed variable name is one the host's names are generated as.
bool IsGeneratedRemoteCredential(std::string_view host_name, std::string_view env_name);

// The secret source of a credential variable a remote host names (its password_env or
// passphrase_env): the variable's resolved value, "" when the name is blank or the variable unset
// (the SSH client then asks its prompt).
std::function<base::Result<std::string>()> RemoteCredentialSupplier(std::string env_name);

// One edit of the credentials file.
struct CredentialChange {
  std::string Key;
  std::string Value;  // a secret: never logged; ignored when Remove is set
  bool Remove = false;

  bool operator==(const CredentialChange&) const = default;
};

// Removals of the candidates (trimmed, blanks and repeats dropped) that no remote host of cfg
// names any more as its password_env or passphrase_env. Nothing without a configuration or
// candidates. Callers pass only names for which IsGeneratedRemoteCredential held.
std::vector<CredentialChange> UnusedGeneratedRemoteCredentialChanges(const Config* cfg,
                                                                     const StringList& candidates);

// An edit of the loaded user configuration and the credential changes it implies.
using CredentialConfigEdit = std::function<base::Result<std::vector<CredentialChange>>(Config&)>;

// Under the user configuration's edit lock (the credentials file's lock is taken inside it, never
// the other way round): loads the user file for editing, runs edit (its error is returned as it
// is, before any credential is touched), applies the changes in order (blank keys skipped) and
// saves the file. When a change fails ("update remote credential <KEY>: <cause>") or the save
// fails (its error), every applied change is undone first: the credentials file gets back what it
// held itself for those keys (an entry with its value, or no entry), never a value that only the
// process environment or a project ".env" held, and the process environment its values. When
// nobody else wrote the credentials file in between, it is put back byte for byte.
base::Error EditUserConfigWithCredentials(const base::Context& ctx,
                                          const CredentialConfigEdit& edit);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

// The credentials file's bytes (none: no file). Unreadable: the file is never restored whole.
struct CredentialFileBytes {
  bool readable = false;
  std::optional<std::string> bytes;
};

// Credential changes applied as one unit, and their undoing. The snapshot of each key is the
// file's own entry (and the process environment's value), so undoing never copies into the file a
// value that only the environment or a project ".env" held.
class CredentialEditJournal {
 public:
  explicit CredentialEditJournal(std::string path) : path_(std::move(path)) {}

  // Applies the changes in order (blank keys skipped) under one hold of the credentials edit
  // lock. On a failure ("update remote credential <KEY>: <cause>") the applied ones are undone
  // before the lock is given back.
  base::Error Apply(const base::Context& ctx, const std::vector<CredentialChange>& changes);
  // Undoes every applied change, under the lock taken again (not cut short by ctx's end).
  // Failures are ignored.
  void Undo(const base::Context& ctx);

 private:
  struct Snapshot {
    std::optional<std::string> file_value;  // the file's own entry; none: no entry
    std::optional<std::string> env_value;   // the process environment's value
  };
  void undoHoldingLock(const base::Context& ctx, bool file_untouched_since);

  std::string path_;
  CredentialFileBytes before_;  // when the lock was first taken
  CredentialFileBytes after_;   // after the last change, still under that lock
  std::map<std::string, Snapshot, std::less<>> snapshots_;
  StringList applied_;  // in the order first applied, each once
};

}  // namespace kestovan::config
