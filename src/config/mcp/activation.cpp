/*
 * Keeps on/off decisions for MCP servers in a JSON file and combines them with a declaration's own
 * auto_start to pick the servers to start. A declaration is first turned into an identity, whose
 * parts joined with the server name form the key by which overrides are compared. Lookups decode
 * the file anew, normalize and compact its entries, then search them for that key. Updates take
 * the store's mutex, then the lock file, then load, edit and rewrite the whole list; loading
 * inside both locks is what stops one writer from dropping another's change.
 */
#include "config/mcp/activation.h"

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "config/mcp/json.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "mcplaunch/mcplaunch.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

using base::Json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kActivationFile = "mcp-activation.json";
// The lock is a file of its own because the data file is replaced on each save: a lock held on the
// data file would not carry over to its successor.
constexpr std::string_view kActivationLock = ".mcp-activation.lock";
constexpr auto kUpdateLockWait = 5s;

// Returned by updates only. Reads treat a blank path as an empty store instead.
const base::Error errNoActivationPath = base::NewError("mcp activation: store path is empty");

// Turns the file's text into a struct without normalizing or merging anything; loadLocked does
// that afterwards. Unknown fields are ignored, while a known field of the wrong type fails the
// whole file, so a partly understood list is not passed on.
base::Result<MCPActivationFile> decodeActivationFile(std::string_view data) {
  auto root = base::ParseJsonKeepNumbers(data);
  if (!root) return base::Fail(root.error());
  MCPActivationFile file;
  // Replaces the struct's default of 1, so that a file without a version comes out as 0 and
  // loadLocked settles both cases in one place.
  file.Version = 0;
  if (root->is_null()) return file;
  if (!root->is_object())
    return base::Fail(mcpjson::TypeError(*root, "MCPActivationFile", "object"));
  if (base::Error err = mcpjson::DecodeInt(mcpjson::Field(*root, "version"), file.Version,
                                           "MCPActivationFile.version")) {
    return base::Fail(err);
  }
  const Json* list = mcpjson::Field(*root, "overrides");
  // A null list counts as an absent one, which matters because encodeActivationFile itself writes
  // null when it is given no list.
  if (list == nullptr || list->is_null()) return file;
  if (!list->is_array()) {
    return base::Fail(mcpjson::TypeError(*list, "MCPActivationFile.overrides", "list"));
  }
  for (const Json& item : *list) {
    MCPActivationOverride o;
    // A null entry becomes a default override with a blank server, which
    // compactActivationOverrides later drops, so it does not make the file unreadable.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return base::Fail(mcpjson::TypeError(item, "MCPActivationFile.overrides", "object"));
      }
      using mcpjson::DecodeString, mcpjson::Field;
      constexpr std::string_view p = "MCPActivationOverride";
      base::Error err;
      // Each step assigns err and tests it, so the chain stops at the first field that fails and
      // err holds that field's error.
      if ((err = DecodeString(Field(item, "scope"), o.Scope, p)) ||
          (err = DecodeString(Field(item, "workspace"), o.Workspace, p)) ||
          (err = DecodeString(Field(item, "source"), o.Source, p)) ||
          (err = DecodeString(Field(item, "owner"), o.Owner, p)) ||
          (err = DecodeString(Field(item, "server"), o.Server, p)) ||
          (err = mcpjson::DecodeBool(Field(item, "enabled"), o.Enabled, p))) {
        return base::Fail(err);
      }
    }
    file.Overrides.push_back(std::move(o));
  }
  return file;
}

// No list is written as null and an empty list as []. Keys appear in the file in the order they
// are set here, and the tests compare the exact text, so reordering these lines changes the
// format.
std::string encodeActivationFile(const std::optional<std::vector<MCPActivationOverride>>& list) {
  Json root = Json::object();
  root["version"] = 1;
  if (!list) {
    root["overrides"] = nullptr;
  } else {
    root["overrides"] = Json::array();
    for (const MCPActivationOverride& o : *list) {
      Json item = Json::object();
      item["scope"] = o.Scope;
      // Blank workspace, source and owner are left out and decode back to blank, so the key
      // survives the round trip. Scope, server and enabled are written even when blank or false.
      if (!o.Workspace.empty()) item["workspace"] = o.Workspace;
      if (!o.Source.empty()) item["source"] = o.Source;
      if (!o.Owner.empty()) item["owner"] = o.Owner;
      item["server"] = o.Server;
      item["enabled"] = o.Enabled;
      root["overrides"].push_back(std::move(item));
    }
  }
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(root, opts);
}

}  // namespace

std::string MCPActivationPath(std::string_view folder) {
  const std::string dir = base::Trimmed(folder);
  if (dir.empty()) return std::string(kActivationFile);
  return paths::Join({dir, kActivationFile});
}

MCPActivationIdentity activationIdentity(std::string_view workspace_root,
                                         const PluginEntry& plugin) {
  const std::string s = base::Trimmed(plugin.source);
  // This test uses the source as written, not trimmed: " plugin_package" misses it, falls through
  // to the last return and gets a blank owner, hence a different key from "plugin_package".
  if (plugin.source == MCPSourcePluginPackage) return {"global", "", s, s};
  if (plugin.source == MCPSourceProjectConfig || plugin.source == MCPSourceProjectMCPJSON ||
      s == "workspace_config" || s == "project" || s == ".mcp.json") {
    // The fingerprint of the root is part of the key, so the same declaration in two workspaces
    // has two independent overrides.
    return {"workspace", mcplaunch::WorkspaceFingerprint(workspace_root), s, ""};
  }
  return {"global", "", s, ""};
}

MCPActivationOverride normalizeActivationOverride(MCPActivationOverride o) {
  o.Workspace = base::Trimmed(o.Workspace);
  o.Source = base::Trimmed(o.Source);
  o.Owner = base::Trimmed(o.Owner);
  o.Server = base::Trimmed(o.Server);
  // The scope must match exactly. "Workspace" with a capital, or a blank scope, becomes "global"
  // and loses its workspace, so a global key does not depend on a leftover workspace value.
  if (o.Scope != MCPActivationScopeWorkspace) {
    o.Scope = std::string(MCPActivationScopeGlobal);
    o.Workspace.clear();
  }
  return o;
}

// Normalizes first, so spacing and scope variants give one key. The enabled flag is left out,
// which lets an on and an off decision for the same server replace each other.
std::string activationKey(const MCPActivationOverride& in) {
  const MCPActivationOverride o = normalizeActivationOverride(in);
  std::string key = o.Scope;
  for (const std::string* part : {&o.Workspace, &o.Source, &o.Owner, &o.Server}) {
    // The separator keeps neighbouring parts apart: without it, source "ab" with owner "c" and
    // source "a" with owner "bc" would both contribute "abc".
    key += '\0';
    key += *part;
  }
  return key;
}

void upsertActivationOverride(std::vector<MCPActivationOverride>& list,
                              const MCPActivationOverride& o) {
  const std::string key = activationKey(o);
  for (MCPActivationOverride& e : list) {
    if (activationKey(e) == key) {
      e = normalizeActivationOverride(o);
      return;
    }
  }
  list.push_back(normalizeActivationOverride(o));
}

std::vector<MCPActivationOverride> compactActivationOverrides(
    const std::vector<MCPActivationOverride>& list) {
  std::vector<MCPActivationOverride> out;
  for (const MCPActivationOverride& in : list) {
    MCPActivationOverride o = normalizeActivationOverride(in);
    // The server is tested after trimming, so a name made of spaces is dropped as well.
    if (o.Server.empty()) continue;
    upsertActivationOverride(out, o);  // first position, last content
  }
  return out;
}

MCPActivationStore::MCPActivationStore(std::string path, base::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

base::Result<MCPActivationFile> MCPActivationStore::Load() {
  // Reading path_ before taking the mutex is fine because it is set in the constructor and not
  // changed afterwards.
  if (base::Trimmed(path_).empty()) return MCPActivationFile{};
  std::lock_guard lock(mu_);
  return loadLocked();
}

// The caller must hold mu_. It does not lock by itself because std::mutex is not recursive and
// update calls it with the mutex already held.
base::Result<MCPActivationFile> MCPActivationStore::loadLocked() {
  if (base::Trimmed(path_).empty()) return MCPActivationFile{};
  auto data = fileutil::ReadFile(path_);
  if (!data) {
    // Only a missing file counts as an empty store. Other failures, such as denied access, are
    // returned, so an update does not overwrite a list it could not read.
    if (base::ErrnoOf(data.error()) == ENOENT) return MCPActivationFile{};
    return base::Fail(data.error());
  }
  auto file = decodeActivationFile(*data);
  if (!file) return base::Fail(file.error());
  if (file->Version == 0) file->Version = 1;
  // Compaction happens in memory; the file keeps its duplicates and blank entries until the next
  // successful update writes the compacted list.
  file->Overrides = compactActivationOverrides(file->Overrides);
  return file;
}

// The caller must hold mu_ and the update lock. The version written is the encoder's constant 1,
// so a file loaded as version 7 is saved as version 1.
base::Error MCPActivationStore::saveLocked(
    const base::Context& ctx, const std::optional<std::vector<MCPActivationOverride>>& overrides) {
  if (base::Error err = fileutil::MkdirAll(paths::Dir(path_), 0700)) return err;
  return fileutil::AtomicWriteFile(ctx, path_, encodeActivationFile(overrides), 0600);
}

base::Result<base::Releaser> MCPActivationStore::lockUpdates(const base::Context& ctx) {
  const std::string dir = paths::Dir(path_);
  // The folder has to exist before the lock file can be created in it, which matters for the first
  // update in a new home.
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return base::Fail(err);
  // The wait ends at whichever comes first, this timeout or the end of the caller's ctx. The
  // shorter context covers only the acquisition; the later save uses the caller's own ctx.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kUpdateLockWait, clock_);
  auto held = filelock::Acquire(lock_ctx, paths::Join({dir, kActivationLock}), clock_);
  cancel();
  return held;
}

namespace {

// The override with that key and flag, in normal form.
MCPActivationOverride overrideOf(std::string_view scope, std::string_view workspace,
                                 std::string_view source, std::string_view owner,
                                 std::string_view server, bool enabled) {
  return normalizeActivationOverride({std::string(scope), std::string(workspace),
                                      std::string(source), std::string(owner), std::string(server),
                                      enabled});
}

}  // namespace

base::Error MCPActivationStore::update(const base::Context& ctx, const MCPActivationOverride& o,
                                       const OverridesEdit& edit) {
  // o arrives normalized from overrideOf, so this also catches names of spaces. It comes before
  // the path check, so a blank server succeeds even in a store without a path.
  if (o.Server.empty()) return {};
  if (base::Trimmed(path_).empty()) return errNoActivationPath;
  // The mutex orders threads that share this store, the lock file orders other stores and
  // processes. The mutex stays held while waiting for the lock file, so a Load on this same object
  // waits too.
  std::lock_guard lock(mu_);
  auto held = lockUpdates(ctx);
  if (!held) return held.error();
  auto file = loadLocked();
  if (!file) return file.error();
  // The edit runs before anything is written. An error in any earlier step returns with the stored
  // file unchanged.
  return saveLocked(ctx, edit(file->Overrides));
}

base::Error MCPActivationStore::SetEnabled(const base::Context& ctx, std::string_view scope,
                                           std::string_view workspace, std::string_view source,
                                           std::string_view owner, std::string_view server,
                                           bool enabled) {
  const MCPActivationOverride o = overrideOf(scope, workspace, source, owner, server, enabled);
  return update(ctx, o, [&](std::vector<MCPActivationOverride>& overrides) {
    upsertActivationOverride(overrides, o);
    // The list is moved out of the loaded file, which update does not use again. The result is
    // engaged, so the encoder writes an array.
    return std::optional(std::move(overrides));
  });
}

base::Error MCPActivationStore::Clear(const base::Context& ctx, std::string_view scope,
                                      std::string_view workspace, std::string_view source,
                                      std::string_view owner, std::string_view server) {
  // The false is a placeholder: the flag is not part of the key that is compared.
  const MCPActivationOverride o = overrideOf(scope, workspace, source, owner, server, false);
  return update(ctx, o, [&](std::vector<MCPActivationOverride>& overrides) {
    std::optional<std::vector<MCPActivationOverride>> kept;  // none when nothing was stored
    if (!overrides.empty()) {
      const std::string key = activationKey(o);
      kept.emplace();
      for (MCPActivationOverride& e : overrides) {
        // The key is computed before the entry is moved. If the last entry is removed, kept is
        // engaged but empty, which is saved as [] rather than null.
        if (activationKey(e) != key) kept->push_back(std::move(e));
      }
    }
    return kept;
  });
}

base::Result<std::optional<bool>> MCPActivationStore::Lookup(std::string_view scope,
                                                             std::string_view workspace,
                                                             std::string_view source,
                                                             std::string_view owner,
                                                             std::string_view server) {
  auto file = Load();
  if (!file) return base::Fail(file.error());
  const std::string key = activationKey(overrideOf(scope, workspace, source, owner, server, false));
  for (const MCPActivationOverride& e : file->Overrides) {
    // Loaded overrides are compacted, so at most one entry has this key and the first match is the
    // answer.
    if (activationKey(e) == key) return std::optional<bool>(e.Enabled);
  }
  return std::optional<bool>();
}

base::Result<bool> MCPActivationStore::IsEnabled(std::string_view workspace_root,
                                                 const PluginEntry& plugin) {
  const MCPActivationIdentity id = activationIdentity(workspace_root, plugin);
  auto found = Lookup(id.scope, id.workspace, id.source, id.owner, plugin.name);
  // A read error is returned rather than replaced by auto_start; EnabledPlugins is where that
  // fallback is made.
  if (!found) return base::Fail(found.error());
  if (found->has_value()) return **found;
  return plugin.ShouldAutoStart();
}

base::Error MCPActivationStore::SetServerEnabled(const base::Context& ctx,
                                                 std::string_view workspace_root,
                                                 const PluginEntry& plugin, bool enabled) {
  const MCPActivationIdentity id = activationIdentity(workspace_root, plugin);
  return SetEnabled(ctx, id.scope, id.workspace, id.source, id.owner, plugin.name, enabled);
}

base::Error MCPActivationStore::ClearServer(const base::Context& ctx,
                                            std::string_view workspace_root,
                                            const PluginEntry& plugin) {
  const MCPActivationIdentity id = activationIdentity(workspace_root, plugin);
  return Clear(ctx, id.scope, id.workspace, id.source, id.owner, plugin.name);
}

std::shared_ptr<MCPActivationStore> NewMCPActivationStore(std::string path) {
  return std::make_shared<MCPActivationStore>(std::move(path));
}

std::shared_ptr<MCPActivationStore> DefaultMCPActivationStore() {
  return NewMCPActivationStore(MCPActivationPath(paths::KestovanHomeDir()));
}

base::Result<bool> MCPServerEnabled(MCPActivationStore* store, std::string_view workspace_root,
                                    const PluginEntry& plugin) {
  if (store == nullptr) return plugin.ShouldAutoStart();
  return store->IsEnabled(workspace_root, plugin);
}

// ---------------------------------------------------------------------------------------------
// MCP servers to start.

std::vector<PluginEntry> EnabledPlugins(const Config* cfg, std::string_view workspace_root,
                                        MCPActivationStore* store) {
  std::vector<PluginEntry> out;
  if (cfg == nullptr) return out;
  for (const PluginEntry& plugin : cfg->plugins) {
    bool enabled = plugin.ShouldAutoStart();
    if (store != nullptr) {
      // An unreadable store leaves the declaration's own answer standing.
      if (auto decided = store->IsEnabled(workspace_root, plugin)) enabled = *decided;
    }
    if (enabled) out.push_back(plugin);
  }
  return out;
}

std::vector<PluginEntry> AutoStartPlugins(const Config* cfg) {
  // Returns before the home folder is looked up or a store is made.
  if (cfg == nullptr) return {};
  std::shared_ptr<MCPActivationStore> store = DefaultMCPActivationStore();
  // The store lives only for this call, which is enough because the result holds copies of the
  // declarations.
  return EnabledPlugins(cfg, "", store.get());
}

}  // namespace kestovan::config
