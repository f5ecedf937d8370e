/*
 * Persists approvals, either into one JSON store file per workspace or, for a blank workspace
 * root, into the user configuration file. The adding functions share one path: validate the input,
 * pick the target file, lock it, read it, stop if an existing entry already covers the new one,
 * otherwise append and write. The read has to happen after the lock is taken and the write before
 * it is released, or a concurrent addition would be lost. Results carry the outcome as a save, a
 * covering entry or an error. The load function reads the same store without locking, for use when
 * the runtime is put together.
 */
#include "boot/remember.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "permission/policy.h"

namespace kestovan::boot {

namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kRememberStoreFolder = "remembered-permissions";
// Written into new stores and compared on every decode. Raising it makes files with the old number
// fail to load unless decoding learns to accept them.
constexpr int64_t kRememberStoreVersion = 1;
// The store's lock file is waited for this long at most (within the caller's context), as long
// as the configuration edit lock waits.
constexpr auto kRememberStoreLockWait = 5s;
// Owner read and write only.
constexpr mode_t kRememberFileMode = 0600;

// The decoded store file of one workspace.
struct RememberStoreState {
  // The default matters for a missing file: the empty state made for it must encode with a version
  // that the decoder accepts again.
  int64_t version = kRememberStoreVersion;
  // Stays empty for a store that does not exist yet; rememberWriteStore fills it on the first
  // write.
  std::string workspace;
  std::vector<std::string> allow;
  std::vector<std::string> plan_mode_read_only_commands;
};

base::Result<RememberStoreState> rememberDecodeStore(std::string_view data) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(data);
  if (!parsed) return base::Fail(parsed.error());
  const Json& root = *parsed;
  RememberStoreState state;
  if (!root.is_object()) return base::Fail(jd::TypeError(root, "RememberedPermissions", "object"));
  constexpr std::string_view p = "RememberedPermissions";
  base::Error err;
  // The conditions short-circuit, so err holds the first field that failed and later fields are
  // not decoded.
  if ((err = jd::DecodeInt(jd::Field(root, "version"), state.version, p)) ||
      (err = jd::DecodeString(jd::Field(root, "workspace"), state.workspace, p)) ||
      (err = jd::DecodeStringList(jd::Field(root, "allow"), state.allow, p)) ||
      (err = jd::DecodeStringList(jd::Field(root, "plan_mode_read_only_commands"),
                                  state.plan_mode_read_only_commands, p))) {
    return base::Fail(err);
  }
  // A file with version 2 fails here with "unsupported version 2". Adding an entry then stops at
  // the read, so a file in another layout is not rewritten in this one.
  if (state.version != kRememberStoreVersion) {
    return base::Fail(base::NewError(fmt::format("unsupported version {}", state.version)));
  }
  return state;
}

// Keys come out in the order they are set here, and the tests compare the file's exact text, so
// reordering these lines changes the stored format.
std::string rememberEncodeStore(const RememberStoreState& state) {
  Json root = Json::object();
  root["version"] = state.version;
  root["workspace"] = state.workspace;
  root["allow"] = state.allow;
  root["plan_mode_read_only_commands"] = state.plan_mode_read_only_commands;
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(root, opts);
}

// The store file of path; a missing file is an empty store. Decode failures name the file.
base::Result<RememberStoreState> rememberReadStore(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  if (!data) {
    // Only a file that does not exist counts as empty. Treating another read error the same way
    // would let the next write replace a full store with just the new entry.
    if (base::ErrnoOf(data.error()) == ENOENT) return RememberStoreState{};
    return base::Fail(data.error());
  }
  auto state = rememberDecodeStore(*data);
  if (!state) {
    return base::Fail(base::Errorf("remembered permissions: parse {}: {}", path, state.error()));
  }
  return state;
}

// Takes the store's lock file (its folder made first, 0700).
base::Result<base::Releaser> rememberLockStore(const base::Context& ctx, const std::string& path) {
  // The lock file lies in this folder, so on first use the folder must exist before the lock can
  // be taken.
  if (base::Error err = fileutil::MkdirAll(paths::Dir(path), 0700)) {
    return base::Fail(base::Errorf("remembered permissions: {}", err));
  }
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kRememberStoreLockWait);
  // The lock is on a separate file because each write replaces the store file itself; a lock tied
  // to the old file would not hold off a process that opens the new one.
  auto held = filelock::Acquire(lock_ctx, path + ".lock");
  // The timeout covers only the wait. Once Acquire has returned it is no longer needed, and the
  // lock stays held through the returned releaser.
  cancel();
  if (!held) return base::Fail(base::Errorf("remembered permissions: {}", held.error()));
  return held;
}

// Call this only while holding the store's lock and with a state read under that lock, because the
// whole file is replaced by what state holds.
base::Error rememberWriteStore(const base::Context& ctx, const std::string& path,
                               std::string_view workspace_root, RememberStoreState& state) {
  // The path is recorded once. A workspace later reached through a link keeps the path stored
  // first, and a failure to make the root absolute falls back to its trimmed text.
  if (state.workspace.empty()) {
    auto abs = paths::Abs(base::TrimSpace(workspace_root));
    state.workspace = abs ? *abs : base::Trimmed(workspace_root);
  }
  if (base::Error err =
          fileutil::AtomicWriteFile(ctx, path, rememberEncodeStore(state), kRememberFileMode)) {
    return base::Errorf("remembered permissions: {}", err);
  }
  return {};
}

// The error a rule that does not parse gets when it is added to an allow list.
base::Error rememberRuleError(std::string_view rule) {
  // Adding to a throwaway configuration applies the same check as the real add, without a file or
  // a lock. The scratch object is discarded and only the error is used.
  config::Config scratch;
  return config::AddPermissionRule(scratch, "allow", rule);
}

// Sets the plan-mode list of [agent] in the user configuration file at text level (0600).
base::Error rememberWriteUserPlanModeList(const base::Context& ctx, std::string_view path,
                                          const std::vector<std::string>& prefixes) {
  return config::writeTableStringList(
      ctx, path, "agent", "plan_mode_read_only_commands", prefixes,
      [](const config::Config& cfg) -> const config::StringList& {
        return cfg.agent.plan_mode_read_only_commands;
      },
      "write plan-mode read-only commands");
}

// Expects r with Rule and Path already set, and returns it with Saved, CoveredBy or Err filled in.
// The lock is held by a local, so every return releases it.
control::RememberResult rememberRuleInUserFile(const base::Context& ctx, control::RememberResult r,
                                               const std::string& rule) {
  auto lock = config::LockConfigFileEdits(ctx, r.Path);
  if (!lock) {
    base::log::Warn("lock config for permission rule", {{"path", r.Path}, {"err", lock.error()}});
    r.Err = lock.error();
    return r;
  }
  // Loaded after the lock is taken, so the list includes what another process saved while this one
  // was waiting.
  auto cfg = config::LoadForEditReadOnlyStrict(r.Path);
  if (!cfg) {
    base::log::Warn("load config for permission rule", {{"path", r.Path}, {"err", cfg.error()}});
    r.Err = cfg.error();
    return r;
  }
  // A reference into cfg, not a copy: AddPermissionRule below appends through cfg, and the list
  // then handed to WritePermissionsAllow contains the new rule.
  config::StringList& allow = cfg->permissions.allow;
  if (std::string covered = coveredPermissionRule(allow, rule); !covered.empty()) {
    r.CoveredBy = std::move(covered);
    return r;
  }
  // Pruning before adding puts the new rule last. With "Bash(git status)" and "Read" stored,
  // adding "Bash" leaves "Read", then gives "Read", "Bash".
  allow = pruneCoveredPermissionRules(allow, rule);
  if (base::Error err = config::AddPermissionRule(*cfg, "allow", rule)) {
    base::log::Warn("persist permission rule", {{"rule", rule}, {"err", err}});
    r.Err = err;
    return r;
  }
  if (base::Error err = config::WritePermissionsAllow(ctx, r.Path, allow)) {
    base::log::Warn("save config after permission rule", {{"err", err}});
    r.Err = err;
    return r;
  }
  r.Saved = true;
  return r;
}

// Takes the same steps as rememberRuleInUserFile, but on the JSON store and under its own lock
// file.
control::RememberResult rememberRuleInStore(const base::Context& ctx, control::RememberResult r,
                                            std::string_view workspace_root,
                                            const std::string& rule) {
  auto lock = rememberLockStore(ctx, r.Path);
  if (!lock) {
    base::log::Warn("lock config for permission rule", {{"path", r.Path}, {"err", lock.error()}});
    r.Err = lock.error();
    return r;
  }
  auto state = rememberReadStore(r.Path);
  if (!state) {
    base::log::Warn("load config for permission rule", {{"path", r.Path}, {"err", state.error()}});
    r.Err = state.error();
    return r;
  }
  if (std::string covered = coveredPermissionRule(state->allow, rule); !covered.empty()) {
    r.CoveredBy = std::move(covered);
    return r;
  }
  state->allow = pruneCoveredPermissionRules(state->allow, rule);
  // Appended without a syntax check, because rememberPermissionRule has already refused rules that
  // do not parse. A new caller would have to check first.
  state->allow.push_back(rule);
  if (base::Error err = rememberWriteStore(ctx, r.Path, workspace_root, *state)) {
    base::log::Warn("save config after permission rule", {{"err", err}});
    r.Err = err;
    return r;
  }
  r.Saved = true;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths.

std::string rememberedPermissionsDir() {
  const std::string root = paths::MemoryUserDir();
  // With no state root there is no folder; callers take "" as unknown and must not build a path
  // from it.
  if (base::TrimSpace(root).empty()) return "";
  return paths::Join({root, kRememberStoreFolder});
}

std::string rememberedPermissionsPath(std::string_view workspace_root) {
  const std::string fingerprint = mcplaunch::WorkspaceFingerprint(base::TrimSpace(workspace_root));
  const std::string dir = rememberedPermissionsDir();
  // Without this check an empty fingerprint would give the bare name ".json", one file shared by
  // every such workspace.
  if (fingerprint.empty() || dir.empty()) return "";
  return paths::Join({dir, fingerprint + ".json"});
}

std::string rememberPermissionConfigPath(std::string_view workspace_root) {
  if (base::TrimSpace(workspace_root).empty()) return paths::userConfigLoadPath();
  return rememberedPermissionsPath(workspace_root);
}

// ---------------------------------------------------------------------------------------------
// Coverage.

std::string coveredPermissionRule(const std::vector<std::string>& existing, std::string_view rule) {
  for (const std::string& have : existing) {
    const std::string_view trimmed = base::TrimSpace(have);
    // The stored rule is the one that must be broader: "Bash" covers "Bash(git status)", not the
    // reverse. Blank entries are skipped before they reach the comparison.
    if (!trimmed.empty() && permission::RuleCoversString(trimmed, rule)) {
      return std::string(trimmed);
    }
  }
  return "";
}

std::vector<std::string> pruneCoveredPermissionRules(const std::vector<std::string>& existing,
                                                     std::string_view rule) {
  std::vector<std::string> kept;
  for (const std::string& have : existing) {
    // The arguments are the other way round from coveredPermissionRule: here the new rule is the
    // broader one. An entry equal to it would go too, which is why callers look for coverage
    // first.
    if (base::TrimSpace(have).empty() || permission::RuleCoversString(rule, have)) continue;
    kept.push_back(have);
  }
  return kept;
}

std::string coveredPlanModeReadOnlyCommand(const std::vector<std::string>& existing,
                                           std::string_view prefix) {
  const std::vector<std::string> want = base::UnicodeFields(prefix);
  if (want.empty()) return "";
  for (const std::string& have : existing) {
    const std::vector<std::string> words = base::UnicodeFields(have);
    // An entry without words would match every prefix. One with more words than the new prefix
    // cannot cover it, and comparing it would read past the end of want: "git log --oneline" has
    // three words, "git log" two.
    if (words.empty() || words.size() > want.size()) continue;
    if (std::equal(words.begin(), words.end(), want.begin())) {
      return fmt::format("{}", fmt::join(words, " "));
    }
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Remembering.

control::RememberResult rememberPermissionRule(const base::Context& ctx,
                                               std::string_view workspace_root,
                                               std::string_view rule) {
  control::RememberResult r;
  r.Rule = base::Trimmed(rule);
  // Set before any check, so a refused rule still reports the file it was meant for.
  r.Path = rememberPermissionConfigPath(workspace_root);
  // A rule the allow list would refuse is refused before any lock or file is touched.
  if (base::Error err = rememberRuleError(r.Rule)) {
    base::log::Warn("persist permission rule", {{"rule", r.Rule}, {"err", err}});
    r.Err = err;
    return r;
  }
  if (r.Path.empty()) {
    r.Err = base::NewError("remember permission rule: no folder for remembered rules");
    base::log::Warn("lock config for permission rule", {{"path", r.Path}, {"err", r.Err}});
    return r;
  }
  // A copy is needed because r is moved into the helper; a reference to r.Rule would then point at
  // a moved-from string.
  const std::string trimmed = r.Rule;
  if (base::TrimSpace(workspace_root).empty()) {
    return rememberRuleInUserFile(ctx, std::move(r), trimmed);
  }
  return rememberRuleInStore(ctx, std::move(r), workspace_root, trimmed);
}

control::RememberResult rememberPermissionRule(std::string_view workspace_root,
                                               std::string_view rule) {
  return rememberPermissionRule(base::Background(), workspace_root, rule);
}

control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(
    const base::Context& ctx, std::string_view workspace_root, std::string_view prefix) {
  control::PlanModeReadOnlyCommandTrustResult r;
  // Unicode blanks are trimmed to match the word splitting used for coverage. Blanks inside the
  // prefix stay, so "ls  -la" is stored as typed.
  r.Prefix = std::string(base::TrimUnicodeSpace(prefix));
  if (r.Prefix.empty()) {
    r.Err = base::NewError("empty plan-mode read-only command prefix");
    return r;
  }
  r.Path = rememberPermissionConfigPath(workspace_root);
  if (r.Path.empty()) {
    r.Err =
        base::NewError("remember plan-mode read-only command: no folder for remembered commands");
    return r;
  }
  const bool user_file = base::TrimSpace(workspace_root).empty();

  // Lock and load; neither failure is logged.
  std::vector<std::string> prefixes;
  // Each branch sets this to its own way of saving. The closures capture by reference, so they see
  // the prefix appended later, and everything they use must be declared outside the branches.
  std::function<base::Error()> write;
  // Declared here so that the lock outlives its branch; a releaser local to the branch would let
  // go before the write.
  base::Releaser lock;
  RememberStoreState state;
  if (user_file) {
    auto held = config::LockConfigFileEdits(ctx, r.Path);
    if (!held) {
      r.Err = held.error();
      return r;
    }
    lock = std::move(*held);
    auto cfg = config::LoadForEditReadOnlyStrict(r.Path);
    if (!cfg) {
      r.Err = cfg.error();
      return r;
    }
    prefixes = std::move(cfg->agent.plan_mode_read_only_commands);
    write = [&] { return rememberWriteUserPlanModeList(ctx, r.Path, prefixes); };
  } else {
    auto held = rememberLockStore(ctx, r.Path);
    if (!held) {
      r.Err = held.error();
      return r;
    }
    lock = std::move(*held);
    auto read = rememberReadStore(r.Path);
    if (!read) {
      r.Err = read.error();
      return r;
    }
    state = std::move(*read);
    // Only the prefixes leave state. Its workspace and allow rules stay behind and are written
    // back unchanged, since the file is saved as a whole.
    prefixes = std::move(state.plan_mode_read_only_commands);
    write = [&] {
      state.plan_mode_read_only_commands = prefixes;
      return rememberWriteStore(ctx, r.Path, workspace_root, state);
    };
  }
  if (std::string covered = coveredPlanModeReadOnlyCommand(prefixes, r.Prefix); !covered.empty()) {
    r.CoveredBy = std::move(covered);
    return r;
  }
  // Unlike rules, prefixes are not pruned: adding "git" after "git log" keeps both.
  prefixes.push_back(r.Prefix);
  if (base::Error err = write()) {
    base::log::Warn("persist plan-mode read-only command trust",
                    {{"prefix", r.Prefix}, {"err", err}});
    r.Err = err;
    return r;
  }
  r.Saved = true;
  return r;
}

control::PlanModeReadOnlyCommandTrustResult rememberPlanModeReadOnlyCommand(
    std::string_view workspace_root, std::string_view prefix) {
  return rememberPlanModeReadOnlyCommand(base::Background(), workspace_root, prefix);
}

// ---------------------------------------------------------------------------------------------
// Reading for runtime assembly.

base::Result<RememberedPermissions> loadRememberedPermissions(std::string_view workspace_root) {
  RememberedPermissions out;
  // A blank root has no store, so the result has an empty Path and empty lists; the user
  // configuration file is not read here.
  if (base::TrimSpace(workspace_root).empty()) return out;
  out.Path = rememberedPermissionsPath(workspace_root);
  if (out.Path.empty()) return out;
  auto state = rememberReadStore(out.Path);
  // The decode error already names the file, so it is passed on without another prefix.
  if (!state) return base::Fail(state.error());
  out.Allow = std::move(state->allow);
  out.PlanModeReadOnlyCommands = std::move(state->plan_mode_read_only_commands);
  return out;
}

}  // namespace kestovan::boot
