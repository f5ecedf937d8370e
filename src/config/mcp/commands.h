// The folders custom slash commands are loaded from, for a workspace: the folders of installed
// plugin packages, the program's older and current per-user folders, the user's and the
// workspace's convention folders. Like the other location functions these hold no state: every
// call reads the environment and the installed packages again, and none fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestovan::config {

// One slash-command folder and the plugin package that supplies it ("" for every other folder).
struct CommandRoot {
  std::string Path;
  std::string Plugin;

  bool operator==(const CommandRoot&) const = default;
};

// The folders of a workspace in increasing precedence (a later folder's command replaces an
// earlier one's of the same name):
//   1. the command folders of installed plugin packages (pluginPackageCommandRoots order);
//   2. the legacy support folder + "commands";
//   3. the folder of each legacy XDG configuration file + "commands";
//   4. under the user's home folder, ".claude", ".agent", ".agents", ".kestovan" + "commands";
//   5. the program's home folder + "commands";
//   6. the state root + "commands", unless it is the program's home folder;
//   7. under the workspace root (""/"." the working folder, else cleaned, not made absolute), the
//      four convention folders + "commands" as in 4.
// Unknown folders are left out. A folder is listed once per owner: an entry is dropped when one
// with the same path (samePath) and the same Plugin is listed already, so a package folder and the
// same folder from steps 2-7 both stay.
std::vector<CommandRoot> CommandRootsForRoot(std::string_view workspace_root);
// The Path of each root of CommandRootsForRoot, in the same order.
StringList CommandDirsForRoot(std::string_view workspace_root);

// The convention folders under base, each joined with sub, in increasing precedence: ".claude",
// ".agent", ".agents", ".kestovan".
StringList conventionSubdirsAsc(std::string_view base, std::string_view sub);

}  // namespace kestovan::config
