// Writing a configuration back to its file.
//
// The user configuration file belongs to the program: a save rewrites it whole as the commented
// "user" template, mode 0600. A project file ("kestovan.toml") belongs to the project: a save
// merges the project delta into its text, so that its comments and every untouched line stay,
// mode 0644; a missing or empty project file gets the whole "project" template. Every write is
// one atomic replacement of the file the path resolves to (the pinned file while an edit lock
// holds the path). Callers hold the file's edit lock around load, change and save.
//
// Refusals leave the file untouched: a configuration loaded from a broken file ("save config
// loaded from <path>: <cause>"), a user save while the user edit lock could not be taken ("save
// user config: <cause>"), and a project save that would put a literal proxy password into the
// project file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/load/load_edit.h"

namespace kestovan::config {

// Saves to a path in the scope the path implies (a user configuration path: "user", else
// "project"). Order: the load-failure mark, the user lock-failure record, path resolution, write.
base::Error SaveTo(const base::Context& ctx, const Config* cfg, std::string_view path);
// Writes the whole template of the scope ("user", "project", anything else "full"); mode 0600 for
// a user configuration path, else 0644.
base::Error SaveToScope(const base::Context& ctx, const Config* cfg, std::string_view path,
                        std::string_view scope);
// SaveTo the configuration file that applies to the working folder, or "kestovan.toml".
base::Error Save(const base::Context& ctx, const Config* cfg);
// Saves into the root's "kestovan.toml" when that file exists; else into the user configuration
// file (its folder made first), or the project file when no user configuration path is known.
base::Error SaveForRoot(const base::Context& ctx, const Config* cfg, std::string_view root);

// Writes a new project file holding only the reasoning language. Returns the normalised language
// ("zh", "en" or "auto"; empty when the setter refused it) and the error.
struct MinimalProjectSave {
  std::string language;
  base::Error error;
};
MinimalProjectSave SaveMinimalProjectReasoningLanguage(const base::Context& ctx,
                                                       std::string_view path,
                                                       std::string_view language);

// Sets permissions.allow of a file to the rules, keeping the rest of its text, after checking
// that the new text decodes to exactly those rules.
base::Error WritePermissionsAllow(const base::Context& ctx, std::string_view path,
                                  const StringList& rules);

// Locks the file, loads it strictly for editing (with the ".env" values for expansion), runs
// edit and saves. editConfigFile leaves the ".env" loading to the caller's choice.
using ConfigEdit = std::function<base::Error(Config&)>;
base::Error EditConfigFile(const base::Context& ctx, std::string_view path, const ConfigEdit& edit);
base::Error editConfigFile(const base::Context& ctx, std::string_view path, bool load_env,
                           const ConfigEdit& edit);

// loadForEditStrict, then, when the edit-time normalisations reported a change and the file
// exists, the normalised configuration saved back to it (SaveTo); a failed save is returned.
base::Result<EditLoad> loadForEditSavingBack(const base::Context& ctx, std::string_view path,
                                             bool load_env);

// ---------------------------------------------------------------------------------------------
// Writers and the pieces of the project save, exposed for the package and its tests.

// Sets key of table to items at text level, keeping the rest of the text (a missing or empty
// file becomes that table holding the list), checks that read_back of the decoded new text gives
// items, and writes it atomically (0600 for a user configuration path, else 0644). Errors begin
// with what: "<what>: empty config path", "<what>: validate updated config: <cause>", "<what>:
// validate updated <key>: got [..], want [..]".
using StringListOf = std::function<const StringList&(const Config&)>;
base::Error writeTableStringList(const base::Context& ctx, std::string_view path,
                                 std::string_view table, std::string_view key,
                                 const StringList& items, const StringListOf& read_back,
                                 std::string_view what);
// A blank path fails with "save: empty config path"; else atomicWriteToConfigFile with 0600 for
// a user configuration path and 0644 otherwise.
base::Error writeConfigFile(const base::Context& ctx, std::string_view path, std::string_view text);
// A blank path fails with "save: empty config path"; else an atomic write, its error unchanged.
base::Error writeConfigFileResolved(const base::Context& ctx, std::string_view resolved,
                                    std::string_view text, mode_t mode);
// Resolves the path with resolveConfigReadPath (its error unchanged) and writes there atomically;
// a write failure reads "write symlink target <quoted resolved path>: <cause>".
base::Error atomicWriteToConfigFile(const base::Context& ctx, std::string_view path,
                                    std::string_view text, mode_t mode);

// On Windows (goos "windows") a project sandbox.bash of "enforce" has no effect: true when the
// existing text's sandbox table holds it and the configuration's mode there is "off".
bool shouldRemoveIneffectiveProjectSandboxBash(std::string_view existing, const Config& cfg,
                                               std::string_view goos);

// The new text of an existing project file: the delta merged in, the clean-ups applied, carried
// keys kept and stale values corrected. `write` is false when the file needs no write.
struct ProjectSaveText {
  std::string text;
  bool write = false;
};
base::Result<ProjectSaveText> projectSaveText(std::string_view existing, const Config& cfg,
                                              std::string_view goos);
// Reads the resolved file (missing counts as empty), builds its new text and writes it, mode 0644.
base::Error saveProjectIncrementalResolved(const base::Context& ctx, const Config& cfg,
                                           std::string_view path, std::string_view resolved);
base::Error saveProjectIncrementalResolved(const base::Context& ctx, const Config& cfg,
                                           std::string_view path, std::string_view resolved,
                                           std::string_view goos);

}  // namespace kestovan::config
