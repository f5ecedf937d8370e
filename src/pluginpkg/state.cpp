/*
 * Keeps the list of installed plugins as one JSON file in a state folder and turns its enabled
 * entries into parsed packages for the configuration. Edits pass through editState, which holds
 * the lock from LockState while it loads, changes and saves, so that concurrent edits do not lose
 * each other's work. Plain loading takes no lock and relies on the file being replaced atomically.
 * Package folders may be stored relative to the state folder and are resolved when the packages
 * are loaded.
 */
#include "pluginpkg/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "config/mcp/plugins.h"
#include "filelock/filelock.h"
#include "filelock/local_token.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"

namespace kestovan::pluginpkg {

namespace {

// How long an edit waits for another edit (of this process or another one) to finish.
constexpr std::chrono::seconds kStateLockWait{10};

// The process-wide edit lock. A token rather than a std::mutex: the holder of LockState may be
// released on another thread than the one that took it, and a waiter gives up when its context
// ends.
filelock::LocalToken& stateEditToken() {
  // Built on first use and shared by all LockState calls of the process, whatever state folder
  // they name.
  static filelock::LocalToken token;
  return token;
}

std::string statePath(std::string_view state_dir) {
  return paths::Join({state_dir, StateFileName});
}

void sortPluginsByName(std::vector<InstalledPlugin>& plugins) {
  // Stable, so entries with equal names keep their file order; Upsert, Remove and SetEnabled act
  // on the first of them.
  std::stable_sort(
      plugins.begin(), plugins.end(),
      [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.Name < b.Name; });
}

base::Error decodeInstalledPlugin(const base::Json& item, InstalledPlugin& p) {
  // A null element is no error: p keeps its defaults and decodeState still appends it.
  if (item.is_null()) return {};
  namespace jd = base::jsondecode;
  if (!item.is_object()) return jd::TypeError(item, "State.plugins", "pluginpkg.InstalledPlugin");
  base::Error err;
  // The chain stops at the first field that fails, leaving that field's error in err.
  if ((err = jd::DecodeString(jd::Field(item, "name"), p.Name, "InstalledPlugin.name")) ||
      (err = jd::DecodeString(jd::Field(item, "source"), p.Source, "InstalledPlugin.source")) ||
      (err = jd::DecodeString(jd::Field(item, "root"), p.Root, "InstalledPlugin.root")) ||
      (err = jd::DecodeString(jd::Field(item, "version"), p.Version, "InstalledPlugin.version")) ||
      (err = jd::DecodeString(jd::Field(item, "description"), p.Description,
                              "InstalledPlugin.description")) ||
      (err = jd::DecodeString(jd::Field(item, "manifestKind"), p.ManifestKind,
                              "InstalledPlugin.manifestKind")) ||
      (err = jd::DecodeBool(jd::Field(item, "enabled"), p.Enabled, "InstalledPlugin.enabled")) ||
      (err = jd::DecodeString(jd::Field(item, "commit"), p.Commit, "InstalledPlugin.commit"))) {
    return err;
  }
  return {};
}

base::Result<State> decodeState(std::string_view text) {
  namespace jd = base::jsondecode;
  auto root = base::ParseJsonKeepNumbers(text);
  if (!root) return base::Fail(root.error());
  State state;
  // Text that is just null returns this state as it is; LoadState then raises the 0 to 1.
  state.Version = 0;
  if (root->is_null()) return state;
  if (!root->is_object()) return base::Fail(jd::TypeError(*root, "Go value", "pluginpkg.State"));
  if (base::Error err =
          jd::DecodeInt(jd::Field(*root, "version"), state.Version, "State.version")) {
    return base::Fail(err);
  }
  const base::Json* list = jd::Field(*root, "plugins");
  // A missing or null list means no plugins, while any other value that is not an array fails.
  if (list == nullptr || list->is_null()) return state;
  if (!list->is_array()) {
    return base::Fail(jd::TypeError(*list, "State.plugins", "[]pluginpkg.InstalledPlugin"));
  }
  for (const base::Json& item : *list) {
    InstalledPlugin p;
    // One bad entry fails the whole load. Skipping it instead would let the next edit write the
    // list back without it.
    if (base::Error err = decodeInstalledPlugin(item, p)) return base::Fail(err);
    state.Plugins.push_back(std::move(p));
  }
  return state;
}

std::string encodeState(const State& state) {
  base::Json root = base::Json::object();
  root["version"] = state.Version;
  base::Json list = base::Json::array();
  for (const InstalledPlugin& p : state.Plugins) {
    base::Json o = base::Json::object();
    // Leaves out empty strings. Name, root and enabled bypass this helper, so they are written
    // even when empty or false.
    auto optional = [&o](const char* key, const std::string& v) {
      if (!v.empty()) o[key] = v;
    };
    o["name"] = p.Name;
    optional("source", p.Source);
    o["root"] = p.Root;
    optional("version", p.Version);
    optional("description", p.Description);
    optional("manifestKind", p.ManifestKind);
    o["enabled"] = p.Enabled;
    optional("commit", p.Commit);
    list.push_back(std::move(o));
  }
  root["plugins"] = std::move(list);
  return base::WriteJson(root, {.indent = "  ", .trailing_newline = true});
}

// One read-modify-write cycle under the edit lock. `edit` changes the state and says whether it
// is to be written.
base::Error editState(const base::Context& ctx, std::string_view state_dir,
                      const std::function<base::Result<bool>(State&)>& edit) {
  // Held until this function returns, so the lock spans load, edit and save. Loading before taking
  // it could overwrite a change saved in between.
  auto held = LockState(ctx, state_dir);
  if (!held) return held.error();
  auto state = LoadState(state_dir);
  if (!state) return state.error();
  auto write = edit(*state);
  if (!write) return write.error();
  // An edit that changed nothing, such as Remove with an unknown name, leaves the file untouched.
  if (!*write) return {};
  return SaveState(ctx, state_dir, *state);
}

}  // namespace

std::string InstallRoot(std::string_view state_dir, std::string_view name) {
  return paths::Join({state_dir, InstallDirName, name});
}

base::Result<State> LoadState(std::string_view state_dir) {
  const std::string path = statePath(state_dir);
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    // No file yet counts as an empty installation. Other read errors are passed on, which keeps
    // editState from replacing an unreadable file with a fresh list.
    if (base::ErrnoOf(text.error()) == ENOENT) return State{};
    return base::Fail(text.error());
  }
  auto state = decodeState(*text);
  if (!state) return state;
  if (state->Version == 0) state->Version = 1;
  sortPluginsByName(state->Plugins);
  return state;
}

// Takes no lock itself, because editState calls it with the lock already held. The version and the
// order are also changed in the caller's object.
base::Error SaveState(const base::Context& ctx, std::string_view state_dir, State& state) {
  if (state.Version == 0) state.Version = 1;
  sortPluginsByName(state.Plugins);
  return fileutil::AtomicWriteFile(ctx, statePath(state_dir), encodeState(state), 0644);
}

base::Result<base::Releaser> LockState(const base::Context& ctx, std::string_view state_dir) {
  // One deadline for the token and the lock file; the timer goes when this returns.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kStateLockWait);
  base::Releaser stop_timer([cancel = cancel] { cancel(); });
  // The token comes before the lock file, so threads of this process queue here and only one at a
  // time tries for the file.
  if (base::Error err = stateEditToken().Take(lock_ctx)) {
    return base::Fail(base::Errorf("lock plugin state: {}", err));
  }
  // From here on, every early return gives the token back through this guard; on success it moves
  // into the result.
  base::Releaser token([] { stateEditToken().Give(); });
  const std::string dir = paths::CleanPath(state_dir);
  // The lock file lives in the state folder, which may not exist before the first install.
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("lock plugin state: {}", err));
  }
  // Shares the deadline with the token: after 7 seconds of waiting there, 3 remain for the file.
  auto file = filelock::Acquire(lock_ctx, paths::Join({dir, StateLockFileName}));
  if (!file) return base::Fail(base::Errorf("lock plugin state: {}", file.error()));
  // File first, token second, the reverse of taking them, so a thread woken by the token does not
  // find the file still locked by this holder.
  return base::InOrder(std::move(*file), std::move(token));
}

base::Error Upsert(const base::Context& ctx, std::string_view state_dir,
                   const InstalledPlugin& entry) {
  // Checked before locking, so a bad name neither waits nor touches the disk.
  if (!IsValidName(entry.Name)) {
    return base::NewError(fmt::format("invalid plugin name {}", base::Quote(entry.Name)));
  }
  return editState(ctx, state_dir, [&entry](State& state) -> base::Result<bool> {
    auto it = std::find_if(state.Plugins.begin(), state.Plugins.end(),
                           [&entry](const InstalledPlugin& p) { return p.Name == entry.Name; });
    // The whole entry is replaced: fields empty in the new one clear the stored ones, and Enabled
    // is taken over too.
    if (it != state.Plugins.end()) {
      *it = entry;
    } else {
      state.Plugins.push_back(entry);
    }
    return true;
  });
}

base::Result<std::optional<InstalledPlugin>> Remove(const base::Context& ctx,
                                                    std::string_view state_dir,
                                                    std::string_view name) {
  std::optional<InstalledPlugin> removed;
  base::Error err = editState(ctx, state_dir, [&](State& state) -> base::Result<bool> {
    auto it = std::find_if(state.Plugins.begin(), state.Plugins.end(),
                           [name](const InstalledPlugin& p) { return p.Name == name; });
    // An unknown name is no error; the caller gets an empty optional.
    if (it == state.Plugins.end()) return false;
    // Moved out before erase destroys the element. Only the list entry goes, the plugin's folder
    // is not touched here.
    removed = std::move(*it);
    state.Plugins.erase(it);
    return true;
  });
  // If saving failed, removed is already filled, yet the entry is still in the file, so the error
  // is returned instead.
  if (err) return base::Fail(err);
  return removed;
}

base::Error SetEnabled(const base::Context& ctx, std::string_view state_dir, std::string_view name,
                       bool enabled) {
  return editState(ctx, state_dir, [&](State& state) -> base::Result<bool> {
    auto it = std::find_if(state.Plugins.begin(), state.Plugins.end(),
                           [name](const InstalledPlugin& p) { return p.Name == name; });
    // Unlike Remove, an unknown name fails here, and nothing is written.
    if (it == state.Plugins.end()) {
      return base::Fail(
          base::NewError(fmt::format("plugin {} is not installed", base::Quote(name))));
    }
    it->Enabled = enabled;
    return true;
  });
}

LoadInstalledResult LoadInstalled(std::string_view state_dir) {
  LoadInstalledResult out;
  auto state = LoadState(state_dir);
  // Failure is reported as a warning with no packages, since the result has no error of its own.
  if (!state) {
    out.warnings.push_back(state.error().Message());
    return out;
  }
  for (InstalledPlugin& entry : state->Plugins) {
    // Disabled entries are skipped before parsing, so a broken folder among them gives no warning.
    if (!entry.Enabled) continue;
    auto parsed = ParseDir(ResolveRoot(state_dir, entry.Root));
    if (!parsed) {
      // A package that cannot be parsed costs only itself; the rest still load.
      out.warnings.push_back(fmt::format("{}: {}", entry.Name, parsed.error().Message()));
      continue;
    }
    // Warnings from a successful parse stay with their package, apart from the list of load
    // failures in out.warnings.
    out.packages.push_back(
        {std::move(entry), std::move(parsed->package), std::move(parsed->warnings)});
  }
  std::stable_sort(out.packages.begin(), out.packages.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) {
                     return a.Installed.Name < b.Installed.Name;
                   });
  return out;
}

namespace {

// What the configuration needs of the installed packages: folders, servers and warnings.
config::InstalledPluginPackages installedForConfig(const std::string& home) {
  LoadInstalledResult loaded = LoadInstalled(home);
  config::InstalledPluginPackages out;
  out.Warnings = std::move(loaded.warnings);
  for (const InstalledPackage& p : loaded.packages) {
    config::InstalledPluginPackage c;
    c.Name = p.Installed.Name;
    c.Version = p.Installed.Version;
    c.Root = p.Package.Root;
    // The values are filled in by position, so their order must match the config record.
    // DisplayName, Description and Imported are not passed on.
    for (const auto& [name, s] : p.Package.manifest.MCPServers) {
      c.MCPServers[name] = {s.Type, s.Command, s.Args,      s.Env,
                            s.URL,  s.Headers, s.AutoStart, s.Tier};
    }
    c.SkillRoots = p.Package.SkillRoots();
    c.AgentRoots = p.Package.AgentRoots();
    c.CommandRoots = p.Package.CommandRoots();
    c.Warnings = p.Warnings;
    out.Packages.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void RegisterInstalledPackageLoader() {
  // Hands over the function only; state and packages are read when config calls it.
  config::SetInstalledPluginPackageLoader(installedForConfig);
}

// With state folder "/s", "plugins/a" becomes "/s/plugins/a", while an absolute "/x/../y" just
// becomes "/y".
std::string ResolveRoot(std::string_view state_dir, std::string_view root) {
  if (paths::IsAbs(root)) return paths::CleanPath(root);
  return paths::Join({state_dir, paths::CleanPath(root)});
}

// Counterpart of ResolveRoot: under "/s", "/s/plugins/a" becomes "plugins/a". The state folder
// itself and folders outside it, such as "/t/a" with its "../t/a", keep their cleaned path.
std::string RelativeRoot(std::string_view state_dir, std::string_view folder) {
  if (auto rel = paths::Rel(state_dir, folder);
      rel && *rel != "." && *rel != ".." && !rel->starts_with("../")) {
    return *rel;
  }
  return paths::CleanPath(folder);
}

}  // namespace kestovan::pluginpkg
