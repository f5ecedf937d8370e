/*
 * Remembers which workspaces the user trusts and decides whether one still counts as trusted. A
 * record ties a workspace fingerprint to the digests of its two project files, so a change to
 * either file ends the trust. Reading goes from Store::Load through decodeState to trustingRecord,
 * where a failure means untrusted. Changes go through Store::update, which holds a lock file while
 * it reads, changes and atomically rewrites the state. When the program itself writes a project
 * file, the two WriteKeepingTrust methods move the recorded digest along. The free functions at
 * the end do the same on the user's store.
 */
#include "trust/trust.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "config/editlock.h"
#include "config/load_workspace.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::trust {

namespace {

using namespace std::chrono_literals;
using base::Json;
using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeString;
using base::jsondecode::Field;
using base::jsondecode::TypeError;

constexpr std::string_view kStateFile = "workspace-trust.json";
// Changes wait this long for the lock file (within the caller's context).
constexpr auto kLockWait = 5s;

// The digest of one project file, or kAbsent when it does not exist.
base::Result<std::string> fileDigest(const std::string& path) {
  auto access = config::resolveConfigAccessPath(path, false);
  if (!access) return base::Fail(access.error());
  auto data = config::readProjectFile(*access);
  if (!data) {
    // Absence is a state of its own that can be trusted: creating the file later changes the
    // digest and ends the trust. Other read errors are passed on, so an unreadable file is not
    // taken for a missing one.
    if (base::ErrnoOf(data.error()) == ENOENT) return std::string(kAbsent);
    return base::Fail(data.error());
  }
  return base::Sha256Hex(*data);
}

// A missing or null time leaves `out` as it was and is no error; a value that is not a string or
// does not parse fails the whole state.
base::Error decodeTime(const Json* v, base::Time& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, path, "time");
  auto t = base::ParseRfc3339(v->get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// Sorted by fingerprint, records without one dropped, the last record of a fingerprint kept.
void normalizeState(State& state) {
  std::vector<Record> out;
  for (Record& r : state.Workspaces) {
    if (r.WorkspaceFingerprint.empty()) continue;
    // For fingerprints a, b, a the third record overwrites the first in place, which leaves two
    // records.
    auto same = std::find_if(out.begin(), out.end(), [&](const Record& e) {
      return e.WorkspaceFingerprint == r.WorkspaceFingerprint;
    });
    if (same == out.end()) {
      out.push_back(std::move(r));
    } else {
      *same = std::move(r);
    }
  }
  // Fingerprints are unique by now, so the order is fully determined and the same records are
  // written in the same order each time.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a.WorkspaceFingerprint < b.WorkspaceFingerprint;
  });
  state.Workspaces = std::move(out);
}

base::Error unsupportedVersion(const State& state) {
  if (state.Version == 1) return {};
  return base::NewError(
      fmt::format("workspace trust: unsupported state version {}", state.Version));
}

// The pointer goes into state.Workspaces: adding, erasing or normalizing records makes it invalid.
Record* findRecord(State& state, std::string_view fingerprint) {
  for (Record& r : state.Workspaces) {
    if (r.WorkspaceFingerprint == fingerprint) return &r;
  }
  return nullptr;
}

// Renames path to its quarantine name without replacing anything there (a second broken file in
// the same second gets "-1", "-2", ...). Returns the new name.
base::Result<std::string> setAside(const std::string& path, base::Time now) {
  // The time is taken once, so all attempts share one base name and differ only in the suffix.
  const std::string base_name = quarantinePath(path, now);
  // At most 100 names are tried, the plain one and "-1" to "-99"; after that the caller gets
  // EEXIST and the file stays where it is.
  for (int i = 0; i < 100; ++i) {
    const std::string aside = i == 0 ? base_name : fmt::format("{}-{}", base_name, i);
    // RENAME_NOREPLACE makes the check for a free name and the rename one step. A separate check
    // first could overwrite a file created in between.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    // Another name helps only against EEXIST; any other error would come back for each of them.
    if (errno != EEXIST) return base::Fail(base::ErrnoError("set aside " + path));
  }
  return base::Fail(base::ErrnoError("set aside " + path, EEXIST));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files and digests.

std::string ProjectFilePath(std::string_view workspace, ProjectFile file) {
  // An empty workspace means the current folder, so the result does not turn into a path from the
  // root.
  const std::string root = workspace.empty() ? std::string(".") : std::string(workspace);
  return file == ProjectFile::kConfig ? paths::Join({root, "kestovan.toml"})
                                      : paths::Join({root, ".kestovan", "settings.json"});
}

// Both files have to be readable or absent. If either fails there are no digests at all, so a
// half-filled pair cannot be compared or recorded.
base::Result<Digests> CurrentDigests(std::string_view workspace) {
  Digests out;
  auto config = fileDigest(ProjectFilePath(workspace, ProjectFile::kConfig));
  if (!config) return base::Fail(config.error());
  auto hooks = fileDigest(ProjectFilePath(workspace, ProjectFile::kHookSettings));
  if (!hooks) return base::Fail(hooks.error());
  out.config = std::move(*config);
  out.hook_settings = std::move(*hooks);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The state file.

std::string StatePath(std::string_view folder) {
  const std::string dir = base::Trimmed(folder);
  // An empty path stands for "no store": Load then gives an empty state and update refuses to
  // write.
  if (dir.empty()) return "";
  return paths::Join({dir, kStateFile});
}

std::string quarantinePath(std::string_view path, base::Time t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm utc {};
  ::gmtime_r(&secs, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 are written as 2000 and 01. UTC keeps
  // the name independent of the local time zone.
  return fmt::format("{}.kestovan-quarantine-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path,
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

base::Result<State> decodeState(std::string_view data) {
  // Does not judge the version beyond its type; the callers do that with unsupportedVersion, so
  // they can tell a broken file from one of another version.
  auto parsed = base::ParseJsonKeepNumbers(data);
  if (!parsed) return base::Fail(parsed.error());
  const Json& root = *parsed;
  State state;
  if (root.is_null()) return state;
  if (!root.is_object()) return base::Fail(TypeError(root, "State", "object"));
  if (base::Error err = DecodeInt(Field(root, "version"), state.Version, "State.version")) {
    return base::Fail(err);
  }
  const Json* list = Field(root, "workspaces");
  if (list == nullptr || list->is_null()) return state;
  if (!list->is_array()) return base::Fail(TypeError(*list, "State.workspaces", "list"));
  for (const Json& item : *list) {
    Record r;
    // A null item becomes an empty record, which normalizeState drops for its missing fingerprint.
    if (!item.is_null()) {
      if (!item.is_object()) return base::Fail(TypeError(item, "State.workspaces", "object"));
      constexpr std::string_view p = "Record";
      base::Error err;
      // The chain stops at the first field that fails, and one bad record fails the whole state
      // instead of being skipped.
      if ((err = DecodeString(Field(item, "workspace_fingerprint"), r.WorkspaceFingerprint, p)) ||
          (err = DecodeString(Field(item, "kestovan_toml_sha256"), r.digests.config, p)) ||
          (err = DecodeString(Field(item, "settings_json_sha256"), r.digests.hook_settings, p)) ||
          (err = decodeTime(Field(item, "trusted_at"), r.TrustedAt, p))) {
        return base::Fail(err);
      }
    }
    state.Workspaces.push_back(std::move(r));
  }
  // Next to a workspace list, version 0 is read as 1, so unsupportedVersion accepts it.
  if (state.Version == 0) state.Version = 1;
  normalizeState(state);
  return state;
}

// Writes the same field names that decodeState reads; change both together, or stored trust is
// lost. The records are written as they stand, and update normalizes them first.
std::string encodeState(const State& state) {
  Json root = Json::object();
  root["version"] = state.Version;
  Json list = Json::array();
  for (const Record& r : state.Workspaces) {
    Json o = Json::object();
    o["workspace_fingerprint"] = r.WorkspaceFingerprint;
    o["kestovan_toml_sha256"] = r.digests.config;
    o["settings_json_sha256"] = r.digests.hook_settings;
    o["trusted_at"] = base::FormatRfc3339(r.TrustedAt);
    list.push_back(std::move(o));
  }
  root["workspaces"] = std::move(list);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(root, opts);
}

// ---------------------------------------------------------------------------------------------
// Store.

Store::Store(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}

// Reads without the lock and changes nothing on disk: a broken file is an error here, and only
// update moves it aside. No path or no file means that nothing is trusted yet.
base::Result<State> Store::Load() const {
  if (base::Trimmed(path_).empty()) return State{};
  auto data = fileutil::ReadFile(path_);
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return State{};
    return base::Fail(data.error());
  }
  auto state = decodeState(*data);
  if (!state) {
    return base::Fail(base::Errorf("workspace trust: parse {}: {}", path_, state.error()));
  }
  if (base::Error err = unsupportedVersion(*state)) return base::Fail(err);
  return state;
}

// Returns the record only if the workspace is trusted at this moment. Every doubt ends in nullopt:
// no fingerprint, unreadable state, no record, unreadable project files or a digest that differs.
std::optional<Record> Store::trustingRecord(const std::string& fingerprint,
                                            std::string_view workspace) const {
  if (fingerprint.empty()) return std::nullopt;
  auto state = Load();
  if (!state) {
    base::log::Warn("trust: state unreadable; workspace untrusted",
                    {{"path", path_}, {"err", state.error()}});
    return std::nullopt;
  }
  Record* record = findRecord(*state, fingerprint);
  if (record == nullptr) return std::nullopt;
  auto now = CurrentDigests(workspace);
  if (!now) {
    base::log::Warn("trust: project files unreadable; workspace untrusted", {{"err", now.error()}});
    return std::nullopt;
  }
  // Both digests must match. A workspace trusted without a settings file loses its trust when one
  // appears, even if the configuration file is the same.
  if (*now != record->digests) return std::nullopt;
  return *record;
}

bool Store::Trusted(std::string_view workspace) const {
  return trustingRecord(mcplaunch::WorkspaceFingerprint(workspace), workspace).has_value();
}

// Runs `change` on the current state under the lock and writes the result if it returns true. On
// false it writes nothing and reports success, so a caller that refuses has to keep its own error.
base::Error Store::update(const base::Context& ctx, const std::function<bool(State&)>& change) {
  if (base::Trimmed(path_).empty()) {
    return base::NewError("workspace trust: state path is unavailable");
  }
  // Comes before the lock, because the lock file lies in the same folder.
  if (base::Error err = fileutil::MkdirAll(paths::Dir(path_), 0700)) {
    return base::Errorf("workspace trust: {}", err);
  }
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kLockWait, clock_);
  auto held = filelock::Acquire(lock_ctx, path_ + ".lock", clock_);
  // The time limit covers only the wait for the lock; the write below runs under the caller's own
  // context. `held` stays in scope to the end, so reading, changing and writing happen in one
  // locked stretch.
  cancel();
  if (!held) return base::Errorf("workspace trust: {}", held.error());

  State state;
  auto data = fileutil::ReadFile(path_);
  if (data) {
    auto decoded = decodeState(*data);
    if (decoded) {
      // A newer program's file is not broken: left alone.
      if (base::Error err = unsupportedVersion(*decoded)) return err;
      state = std::move(*decoded);
    } else {
      // Never overwritten blindly: the broken file is kept under a name of its own.
      auto aside = setAside(path_, clock_.Now());
      if (!aside) return base::Errorf("workspace trust: {}", aside.error());
      base::log::Warn("trust: state file is invalid; set aside, starting with no trusted workspace",
                      {{"path", path_}, {"moved_to", *aside}, {"err", decoded.error()}});
    }
  } else if (base::ErrnoOf(data.error()) != ENOENT) {
    return base::Errorf("workspace trust: {}", data.error());
  }
  if (!change(state)) return {};
  state.Version = 1;
  normalizeState(state);
  if (base::Error err = fileutil::AtomicWriteFile(ctx, path_, encodeState(state), 0600)) {
    return base::Errorf("workspace trust: {}", err);
  }
  return {};
}

// Trusts the files as they are on disk now, without comparing them with what the user was shown;
// TrustExpected does that. Trusting again replaces the record with fresh digests and time.
base::Error Store::Trust(const base::Context& ctx, std::string_view workspace) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(workspace);
  if (fingerprint.empty()) return base::NewError("workspace trust: workspace path is empty");
  auto digests = CurrentDigests(workspace);
  if (!digests) return base::Errorf("workspace trust: {}", digests.error());
  Record record{fingerprint, std::move(*digests), clock_.Now()};
  return update(ctx, [&](State& state) {
    if (Record* r = findRecord(state, fingerprint)) {
      *r = record;
    } else {
      state.Workspaces.push_back(record);
    }
    return true;
  });
}

// Trusts only if the files still have the digests the caller expects, for example those of the
// content shown to the user.
base::Error Store::TrustExpected(const base::Context& ctx, std::string_view workspace,
                                 const Digests& expected) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(workspace);
  if (fingerprint.empty()) return base::NewError("workspace trust: workspace path is empty");
  // Carries the refusal out of the callback, since update returns no error when the callback
  // returns false.
  base::Error refused;
  base::Error err = update(ctx, [&](State& state) {
    // Under the lock: no other trust change of the program comes between this look and the record.
    auto digests = CurrentDigests(workspace);
    if (!digests) {
      refused = base::Errorf("workspace trust: {}", digests.error());
      return false;
    }
    if (*digests != expected) {
      refused = base::Errorf("workspace trust: {}", ErrProjectFilesChanged);
      return false;
    }
    Record record{fingerprint, std::move(*digests), clock_.Now()};
    if (Record* r = findRecord(state, fingerprint)) {
      *r = std::move(record);
    } else {
      state.Workspaces.push_back(std::move(record));
    }
    return true;
  });
  // An error of update itself comes first; `refused` is set only when the callback ran and turned
  // the change down.
  return err ? err : refused;
}

base::Error Store::Revoke(const base::Context& ctx, std::string_view workspace) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(workspace);
  if (fingerprint.empty()) return base::NewError("workspace trust: workspace path is empty");
  return update(ctx, [&](State& state) {
    // Returns true only if a record was removed, so revoking a workspace that is not trusted
    // succeeds without a write.
    return std::erase_if(state.Workspaces, [&](const Record& r) {
             return r.WorkspaceFingerprint == fingerprint;
           }) > 0;
  });
}

// Replaces the digest of one file in an existing record; it never creates a record.
base::Error Store::keepTrust(const base::Context& ctx, const std::string& fingerprint,
                            const Record& before, ProjectFile file, const std::string& digest) {
  return update(ctx, [&](State& state) {
    Record* r = findRecord(state, fingerprint);
    // The state may have changed since `before` was read without the lock. If the trust was
    // revoked or given to other contents meanwhile, that decision stands and nothing is written.
    if (r == nullptr || r->digests != before.digests) return false;
    std::string& slot = file == ProjectFile::kConfig ? r->digests.config : r->digests.hook_settings;
    // The same contents were written again, so the state file needs no update.
    if (slot == digest) return false;
    slot = digest;
    return true;
  });
}

base::Error Store::WriteKeepingTrust(const base::Context& ctx, std::string_view workspace,
                                     ProjectFile file, const std::function<base::Error()>& write) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(workspace);
  // Has to be read before the write: afterwards the file's digest differs and the workspace would
  // look untrusted. For a workspace that was not trusted this stays empty, and the write does not
  // make it trusted.
  const std::optional<Record> before = trustingRecord(fingerprint, workspace);
  base::Error write_err = write();
  if (!before) return write_err;
  // Also after a failed write: whatever reached the file came from this program.
  auto digest = fileDigest(ProjectFilePath(workspace, file));
  if (!digest) {
    return write_err ? write_err : base::Errorf("workspace trust: {}", digest.error());
  }
  base::Error record_err = keepTrust(ctx, fingerprint, *before, file, *digest);
  // The caller sees the write's own error first; a failure to record the digest is reported only
  // if the write succeeded.
  return write_err ? write_err : record_err;
}

// Works from the bytes the writer reports as read and written, not from another look at the disk.
// If someone else changes the file after the write, its digest differs from the recorded one and
// the workspace is untrusted.
base::Error Store::WriteKeepingTrustExact(
    const base::Context& ctx, std::string_view workspace, ProjectFile file,
    const std::function<base::Error(ProjectFileWrite&)>& write) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(workspace);
  const std::optional<Record> before = trustingRecord(fingerprint, workspace);
  ProjectFileWrite done;
  base::Error write_err = write(done);
  // With nothing reported as written there is no new digest to record, whatever the write
  // returned.
  if (!before || !done.written) return write_err;
  const std::string& trusted =
      file == ProjectFile::kConfig ? before->digests.config : before->digests.hook_settings;
  // No bytes read stands for a file that did not exist, which matches a record made while it was
  // absent. A first write therefore keeps the trust.
  const std::string read = done.read ? base::Sha256Hex(*done.read) : std::string(kAbsent);
  // The writer started from contents other than the trusted ones, so its output may carry them on.
  // The write stands, but the record keeps the old digest.
  if (read != trusted) {
    base::log::Warn("trust: project file changed before the program's write; trust not kept",
                    {{"path", ProjectFilePath(workspace, file)}});
    return write_err;
  }
  base::Error record_err =
      keepTrust(ctx, fingerprint, *before, file, base::Sha256Hex(*done.written));
  return write_err ? write_err : record_err;
}

// ---------------------------------------------------------------------------------------------
// The user's store.

Store UserStore() { return Store(StatePath(paths::MemoryUserDir())); }

bool Trusted(std::string_view workspace) { return UserStore().Trusted(workspace); }

base::Error Trust(const base::Context& ctx, std::string_view workspace) {
  return UserStore().Trust(ctx, workspace);
}

base::Error TrustExpected(const base::Context& ctx, std::string_view workspace,
                          const Digests& expected) {
  return UserStore().TrustExpected(ctx, workspace, expected);
}

base::Error Revoke(const base::Context& ctx, std::string_view workspace) {
  return UserStore().Revoke(ctx, workspace);
}

base::Error WriteKeepingTrustExact(const base::Context& ctx, std::string_view workspace,
                                   ProjectFile file,
                                   const std::function<base::Error(ProjectFileWrite&)>& write) {
  return UserStore().WriteKeepingTrustExact(ctx, workspace, file, write);
}

base::Error WriteKeepingTrust(const base::Context& ctx, std::string_view workspace,
                              ProjectFile file, const std::function<base::Error()>& write) {
  return UserStore().WriteKeepingTrust(ctx, workspace, file, write);
}

}  // namespace kestovan::trust
