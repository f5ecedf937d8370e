/*
 * Looks up, validates and changes remote host entries, derives the names of their credential
 * variables, and saves a configuration edit together with its credential changes.
 * EditUserConfigWithCredentials drives that edit: it holds the configuration lock, loads the file,
 * runs the callback, lets a CredentialEditJournal apply the credential changes, and saves last.
 * The journal records file bytes and per-key values before it writes, so that a failed change or a
 * failed save can be rolled back. Its lock is released between Apply and Undo, which is why Undo
 * compares the file with what Apply left behind.
 */
#include "config/edit/remote.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/credentials.h"
#include "config/credentials/dotenv.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "fileutil/atomic.h"
#include "netclient/url.h"
#include "paths/locations.h"

namespace kestovan::config {

// ---------------------------------------------------------------------------------------------
// Entries.

std::string ServeInstallMode(const RemoteHostEntry& host) {
  std::string mode = base::LowerTrimmed(host.serve_install);
  return mode.empty() ? "auto" : mode;
}

// validateRemoteHost accepts port 0, so a valid entry may leave the port unset and still get 22
// here.
int64_t PortOrDefault(const RemoteHostEntry& host) { return host.port <= 0 ? 22 : host.port; }

std::optional<RemoteHostEntry> RemoteHost(const Config& cfg, std::string_view name) {
  for (const RemoteHostEntry& host : cfg.remote.hosts) {
    if (host.name == name) return host;
  }
  return std::nullopt;
}

base::Error UpsertRemoteHost(Config& cfg, const RemoteHostEntry& entry) {
  // Validation comes before the loop, so a refused entry leaves the list as it was.
  if (base::Error err = validateRemoteHost(entry)) return err;
  for (RemoteHostEntry& host : cfg.remote.hosts) {
    if (host.name == entry.name) {
      host = entry;
      return {};
    }
  }
  cfg.remote.hosts.push_back(entry);
  return {};
}

bool RemoveRemoteHost(Config& cfg, std::string_view name) {
  auto& hosts = cfg.remote.hosts;
  for (auto it = hosts.begin(); it != hosts.end(); ++it) {
    if (it->name == name) {
      // erase invalidates the iterator, so the loop must not go on after it.
      hosts.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// A port as written: a decimal integer with an optional sign, within 0..65535.
std::optional<int> parseForwardPort(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars reads a minus sign but no plus, so one plus is taken off first: "+80" gives
  // 80.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "80a", which from_chars alone would read as 80.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < 0 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

base::Result<std::string> validateRemoteForwardAddress(std::string_view address, bool is_bind) {
  std::string addr = base::Trimmed(address);
  // A bare port listens on loopback only, never on every interface.
  if (is_bind && addr.find(':') == std::string::npos) addr = "127.0.0.1:" + addr;
  auto split = netclient::SplitHostPort(addr);
  if (!split) return base::Fail(split.error());
  const auto& [host, port_text] = *split;
  // A bind may leave its host empty, as in ":8080"; a target has to say where to connect.
  if (!is_bind && base::TrimSpace(host).empty()) {
    return base::Fail(base::NewError("host is required"));
  }
  std::optional<int> port = parseForwardPort(port_text);
  // Port 0 passes for a bind alone, where it customarily asks the system for a free port.
  if (!port || (!is_bind && *port == 0)) return base::Fail(base::NewError("port out of range"));
  return netclient::JoinHostPort(host, std::to_string(*port));
}

base::Error validateRemoteHost(const RemoteHostEntry& host) {
  const std::string& name = host.name;
  if (base::TrimSpace(name).empty()) return base::NewError("remote host: name is required");
  const std::string q = base::Quote(name);
  if (name.find_first_of(" \t/:@") != std::string::npos) {
    return base::NewError(
        fmt::format("remote host {}: name must not contain spaces, '/', ':' or '@'", q));
  }
  if (base::TrimSpace(host.host).empty()) {
    return base::NewError(fmt::format("remote host {}: host is required", q));
  }
  if (host.port < 0 || host.port > 65535) {
    return base::NewError(fmt::format("remote host {}: port {} out of range", q, host.port));
  }
  // The check sees the trimmed, lower-cased mode, so " NPM " passes and a blank value counts as
  // auto.
  const std::string mode = ServeInstallMode(host);
  if (mode != "auto" && mode != "npm" && mode != "upload" && mode != "never") {
    return base::NewError(
        fmt::format("remote host {}: serve_install must be one of auto|npm|upload|never", q));
  }
  std::set<std::string, std::less<>> seen;
  for (const RemoteForwardEntry& fwd : host.forwards) {
    const std::string type = base::LowerTrimmed(fwd.type);
    if (type != "local" && type != "remote") {
      return base::NewError(
          fmt::format("remote host {}: forward type must be \"local\" or \"remote\"", q));
    }
    if (base::TrimSpace(fwd.bind).empty() || base::TrimSpace(fwd.target).empty()) {
      return base::NewError(fmt::format("remote host {}: forward needs both bind and target", q));
    }
    auto bind = validateRemoteForwardAddress(fwd.bind, true);
    if (!bind) {
      return base::Errorf("remote host {}: invalid forward bind {}: {}", q, base::Quote(fwd.bind),
                          bind.error());
    }
    if (auto target = validateRemoteForwardAddress(fwd.target, false); !target) {
      return base::Errorf("remote host {}: invalid forward target {}: {}", q,
                          base::Quote(fwd.target), target.error());
    }
    std::string key = type;
    key += '\0';
    key += *bind;
    if (!seen.insert(std::move(key)).second) {
      return base::NewError(fmt::format("remote host {}: duplicate {} forward bind {}", q, type,
                                        base::Quote(fwd.bind)));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Generated credential variables.

std::function<base::Result<std::string>()> RemoteCredentialSupplier(std::string env_name) {
  // The closure owns its copy of the name and resolves it at each call, not when the supplier is
  // made.
  return [name = std::move(env_name)]() -> base::Result<std::string> {
    if (base::TrimSpace(name).empty()) return std::string();
    return ResolveCredential(name).Value;
  };
}

std::string remoteCredentialEnvName(std::string_view host_name, std::string_view suffix) {
  // Hashing yields a fixed-length name of hex digits whatever characters the host name holds.
  // Letter case counts, and a renamed host gets different variable names.
  const std::string digest = base::Sha256(base::TrimSpace(host_name));
  return fmt::format("KESTOVAN_REMOTE_{}_{}",
                     base::ToUpperASCII(base::HexEncode(std::string_view(digest).substr(0, 8))),
                     suffix);
}

std::string RemotePasswordCredentialEnvName(std::string_view host_name) {
  return remoteCredentialEnvName(host_name, "PASSWORD");
}

std::string RemotePassphraseCredentialEnvName(std::string_view host_name) {
  return remoteCredentialEnvName(host_name, "KEY_PASSPHRASE");
}

bool IsGeneratedRemoteCredential(std::string_view host_name, std::string_view env_name) {
  const std::string_view name = base::TrimSpace(env_name);
  if (name.empty()) return false;
  // The digest cannot be turned back into a host name, so both names are generated again and
  // compared.
  return name == RemotePasswordCredentialEnvName(host_name) ||
         name == RemotePassphraseCredentialEnvName(host_name);
}

std::vector<CredentialChange> UnusedGeneratedRemoteCredentialChanges(const Config* cfg,
                                                                     const StringList& candidates) {
  std::vector<CredentialChange> out;
  if (cfg == nullptr || candidates.empty()) return out;
  // Names are collected from all hosts, so a variable shared by two hosts is kept until neither
  // refers to it. A blank reference adds an empty string, which does no harm because blank
  // candidates are skipped below.
  std::set<std::string, std::less<>> referenced;
  for (const RemoteHostEntry& host : cfg->remote.hosts) {
    referenced.insert(base::Trimmed(host.password_env));
    referenced.insert(base::Trimmed(host.passphrase_env));
  }
  std::set<std::string, std::less<>> emitted;
  for (const std::string& candidate : candidates) {
    std::string name = base::Trimmed(candidate);
    if (name.empty() || referenced.contains(name) || emitted.contains(name)) continue;
    emitted.insert(name);
    out.push_back(CredentialChange{.Key = std::move(name), .Value = {}, .Remove = true});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The edit with credentials.

namespace {

// The credentials file's bytes; none when it does not exist (or cannot be read: then the file is
// never restored whole).
CredentialFileBytes readCredentialFileBytes(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (data) return {true, std::move(*data)};
  // Known absence must stay distinct from a failed read: undoHoldingLock deletes the file when the
  // earlier state was "no file", and would otherwise delete one that merely could not be read.
  if (base::ErrnoOf(data.error()) == ENOENT) return {true, std::nullopt};
  return {};
}

}  // namespace

base::Error CredentialEditJournal::Apply(const base::Context& ctx,
                                         const std::vector<CredentialChange>& changes) {
  std::string first_key;
  for (const CredentialChange& change : changes) {
    if (first_key.empty()) first_key = base::Trimmed(change.Key);
  }
  // With nothing but blank keys there is no work, so neither the lock nor the file is touched.
  if (first_key.empty()) return {};
  auto lock = LockUserCredentialEdits(ctx);
  if (!lock) return base::Errorf("update remote credential {}: {}", first_key, lock.error());
  // Read under the lock, so that no other holder of it can write between this copy and the first
  // change.
  before_ = readCredentialFileBytes(path_);
  for (const CredentialChange& change : changes) {
    const std::string key = base::Trimmed(change.Key);
    if (key.empty()) continue;
    // The snapshot is taken once per key, before its first change. If a key appears twice, a
    // second snapshot would record this edit's own value as the one to restore.
    if (!snapshots_.contains(key)) {
      snapshots_.emplace(key, Snapshot{envFileValue(path_, key), base::env::Lookup(key)});
    }
    base::Error err = change.Remove ? removeCredentialHoldingLock(ctx, key)
                                    : setCredentialHoldingLock(ctx, key, change.Value);
    if (err) {
      // Nobody else can have written the file while the lock is held.
      undoHoldingLock(base::WithoutCancel(ctx), /*file_untouched_since=*/true);
      return base::Errorf("update remote credential {}: {}", key, err);
    }
    // A repeated key keeps its first position, so the undo handles it once.
    if (std::find(applied_.begin(), applied_.end(), key) == applied_.end()) {
      applied_.push_back(key);
    }
  }
  // Taken before the lock is released; Undo compares against it to notice writes by others.
  after_ = readCredentialFileBytes(path_);
  return {};
}

void CredentialEditJournal::Undo(const base::Context& ctx) {
  if (applied_.empty()) return;
  // The save may have failed because ctx was cancelled, and the credentials must still be put back
  // then.
  const base::Context undo_ctx = base::WithoutCancel(ctx);
  auto lock = LockUserCredentialEdits(undo_ctx);
  if (!lock) return;  // failures of the undo are ignored
  const CredentialFileBytes now = readCredentialFileBytes(path_);
  // Two absent files also compare equal. If either read failed, the file counts as touched and the
  // undo goes key by key.
  const bool untouched = now.readable && after_.readable && now.bytes == after_.bytes;
  undoHoldingLock(undo_ctx, untouched);
}

void CredentialEditJournal::undoHoldingLock(const base::Context& ctx, bool file_untouched_since) {
  if (applied_.empty()) return;
  // With the file as this edit left it, its earlier bytes go back whole (a file this edit
  // created is removed). Otherwise each key, last applied first, gets its entry back or loses it,
  // and what others wrote in between stays.
  bool whole = false;
  if (file_untouched_since && before_.readable) {
    if (before_.bytes) {
      // An empty error means success. If the write fails, whole stays false and the loop below
      // restores the keys one by one.
      whole = !fileutil::AtomicWriteFile(ctx, path_, *before_.bytes, 0600);
    } else {
      whole = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    }
  }
  // The loop runs even after a whole-file restore, because the process environment still has to be
  // reset for each key.
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    const std::string& key = *it;
    const Snapshot& snap = snapshots_.at(key);
    if (!whole) {
      if (snap.file_value) {
        (void)storeCredentialsInFile(ctx, path_, StringMap{{key, *snap.file_value}});
      } else {
        (void)removeCredentialFromFile(ctx, path_, key);
      }
    }
    // Two empty optionals compare equal, so env_value is tested first. With "x" in both file and
    // environment the value is pinned to the file's path; with "x" in the file and "y" in the
    // environment, "y" is set directly; with no earlier environment value the variable is unset.
    if (snap.env_value && snap.file_value == snap.env_value) {
      pinCredentialAssignments(path_, StringMap{{key, *snap.env_value}});
    } else if (snap.env_value) {
      base::env::Set(key, *snap.env_value);
    } else {
      base::env::Unset(key);
    }
  }
  // Emptying the list makes a further Undo return at once.
  applied_.clear();
}

base::Error EditUserConfigWithCredentials(const base::Context& ctx,
                                          const CredentialConfigEdit& edit) {
  // Calling an empty std::function would throw, so it is refused before any lock is taken.
  if (!edit) return base::NewError("edit user config: nil callback");
  // Once the process mutex is held a lock-file failure is recorded and the save refuses to write;
  // without the mutex nothing would keep other edits out.
  auto lock = LockUserConfigEdits(ctx);
  // The lock lives until the function returns, so load, edit, credential changes, save and any
  // undo form one unit for other holders of it.
  if (!lock) return lock.error();
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) return base::NewError("cannot resolve user config path");
  // A file that fails to load gives defaults carrying the failure; the save refuses them.
  Config cfg = loadForEdit(path, true);
  auto changes = edit(cfg);
  // The callback worked on a local copy, so returning here leaves both files unchanged.
  if (!changes) return changes.error();

  CredentialEditJournal journal(paths::UserCredentialsPath());
  // No Undo is needed on this path, since Apply rolls back its own changes before it returns an
  // error.
  if (base::Error err = journal.Apply(ctx, *changes)) return err;
  // Saving last means the file on disk does not name new credentials before they are stored. If
  // the save fails, its error is returned after the undo, whose own failures are not reported.
  if (base::Error err = SaveTo(ctx, &cfg, path)) {
    journal.Undo(ctx);
    return err;
  }
  return {};
}

}  // namespace kestovan::config
