// The installed plugin packages of a user: the state file "plugin-packages.json" in the program's
// home folder (the state folder every caller passes), with copied packages in its "plugins"
// folder, one sub-folder per package.
//
// Edits (Upsert, Remove, SetEnabled, and the installer's own read-modify-write cycles) hold
// LockState from their LoadState to the end of their SaveState: a process-wide token and the lock
// file "plugin-packages.json.lock" beside the state file, so that neither tasks of one process nor
// two programs (the terminal program and the desktop) lose each other's edits. Readers take no
// lock: the file is replaced in one step, so they see the old or the new content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {

inline constexpr std::string_view StateFileName = "plugin-packages.json";
inline constexpr std::string_view StateLockFileName = "plugin-packages.json.lock";
inline constexpr std::string_view InstallDirName = "plugins";

// One recorded package. Keys of the file in field order; Source, Version, Description,
// ManifestKind and Commit are left out when empty.
struct InstalledPlugin {
  std::string Name;    // the key of all edits: exact, letter case significant
  std::string Source;  // where it was installed from, as the installer records it
  std::string Root;  // "/"-separated and relative to the state folder when inside it (RelativeRoot)
  std::string Version;
  std::string Description;
  std::string ManifestKind;
  bool Enabled = false;
  std::string Commit;

  bool operator==(const InstalledPlugin&) const = default;
};

// The state file in memory.
struct State {
  int64_t Version = 1;
  std::vector<InstalledPlugin> Plugins;

  bool operator==(const State&) const = default;
};

// One enabled package loaded for a session (not stored).
struct InstalledPackage {
  InstalledPlugin Installed;
  pluginpkg::Package Package;
  std::vector<std::string> Warnings;  // ParseDir's warnings for it
};

// state_dir/"plugins"/name.
std::string InstallRoot(std::string_view state_dir, std::string_view name);

// Reads the state file. A missing file is version 1 with no packages; any other read error, or a
// decoding error (keys without letter case, unknown keys ignored, a value of the wrong type
// fails), is returned. Version 0 or none reads as 1, other versions are kept. Packages come
// sorted stably by name.
base::Result<State> LoadState(std::string_view state_dir);

// Writes the state file atomically (mode 0644, the folder created when missing): two-space
// indentation and a final newline, version 0 written as 1, the packages sorted stably by name (the
// caller's list is reordered). Takes no lock: an edit holds LockState around its LoadState and
// SaveState.
base::Error SaveState(const base::Context& ctx, std::string_view state_dir, State& state);

// Takes the edit lock of the state folder (the process token, then the lock file, creating the
// folder 0700 when missing), waiting at most until ctx ends or 10 seconds pass. The holder gives
// both back. Fails with "lock plugin state: <cause>".
base::Result<base::Releaser> LockState(const base::Context& ctx, std::string_view state_dir);

// Inserts the entry, or replaces whole the one with exactly its name. Fails with
// "invalid plugin name %q" before anything is read when the name breaks the package-name rule.
base::Error Upsert(const base::Context& ctx, std::string_view state_dir,
                   const InstalledPlugin& entry);

// Deletes the entry with exactly that name and returns it; std::nullopt, without writing, when
// none is recorded.
base::Result<std::optional<InstalledPlugin>> Remove(const base::Context& ctx,
                                                    std::string_view state_dir,
                                                    std::string_view name);

// Sets Enabled of the entry with exactly that name; "plugin %q is not installed" when there is
// none (nothing is written).
base::Error SetEnabled(const base::Context& ctx, std::string_view state_dir, std::string_view name,
                       bool enabled);

struct LoadInstalledResult {
  std::vector<InstalledPackage> packages;  // the enabled packages that parsed, by name
  std::vector<std::string> warnings;       // "<name>: <error>", or the state file's error alone
};
// Parses every enabled package. Never fails: an unreadable state file gives no packages and its
// error as the one warning; a package that does not parse is left out with a warning; disabled
// packages are passed over silently.
LoadInstalledResult LoadInstalled(std::string_view state_dir);

// The package folder of a stored root: an absolute root cleaned, a relative one cleaned and
// joined to the state folder.
std::string ResolveRoot(std::string_view state_dir, std::string_view root);
// The root to store for a package folder: its path relative to the state folder with "/"
// separators when it lies inside (and is not the folder itself), else the cleaned folder path.
std::string RelativeRoot(std::string_view state_dir, std::string_view folder);

// Registers LoadInstalled as the configuration's reader of installed packages (their skill, agent
// and command folders, MCP servers and warnings). Programs call it once at start-up; calling it
// again changes nothing.
void RegisterInstalledPackageLoader();

}  // namespace kestovan::pluginpkg
