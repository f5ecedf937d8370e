/*
 * Builds the list of slash-command folders by feeding the sources, weakest first, into one
 * CommandRootList, which drops empty and repeated entries. CommandRootsForRoot gathers them and
 * CommandDirsForRoot strips the owners from its result. The order of the Add calls is the order of
 * precedence, so moving one changes which command wins.
 */
#include "config/mcp/commands.h"

#include <array>
#include <unordered_set>
#include <utility>

#include "config/mcp/plugins.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

// The convention folders in decreasing precedence.
constexpr std::array<std::string_view, 4> kConventionDirs = {".kestovan", ".agents", ".agent",
                                                             ".claude"};

// The roots listed so far and the (samePath key, owner) pairs they cover. Keys are made once per
// entry: the chat may ask for the list on every keystroke.
class CommandRootList {
 public:
  // The key is the path key, a zero byte and the owner; a path cannot hold a zero byte, so two
  // different pairs never form the same key. The first entry stays: a repeat changes neither its
  // position nor its spelling.
  void Add(std::string path, std::string plugin) {
    if (path.empty()) return;
    std::string key = paths::samePathKey(path);
    key += '\0';
    key += plugin;
    if (!seen_.insert(std::move(key)).second) return;
    roots_.push_back(CommandRoot{std::move(path), std::move(plugin)});
  }
  std::vector<CommandRoot> Take() && { return std::move(roots_); }

 private:
  std::vector<CommandRoot> roots_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

StringList conventionSubdirsAsc(std::string_view base, std::string_view sub) {
  StringList out;
  out.reserve(kConventionDirs.size());
  // Walked backwards because the array holds the strongest folder first.
  for (auto it = kConventionDirs.rbegin(); it != kConventionDirs.rend(); ++it) {
    out.push_back(paths::Join({base, *it, sub}));
  }
  return out;
}

std::vector<CommandRoot> CommandRootsForRoot(std::string_view workspace_root) {
  const std::string root = paths::CleanPath(workspace_root);
  CommandRootList list;
  for (PluginCommandRoot& r : pluginPackageCommandRoots()) {
    list.Add(std::move(r.Path), std::move(r.Plugin));
  }
  if (const std::string support = paths::legacyOSSupportDir(); !support.empty()) {
    list.Add(paths::Join({support, "commands"}), "");
  }
  for (const std::string& xdg : paths::legacyXDGConfigPaths()) {
    // The legacy entries are paths of files, so the parent folder is taken before "commands" is
    // added.
    list.Add(paths::Join({paths::Dir(xdg), "commands"}), "");
  }
  if (const std::string home = paths::userHomeDir(); !home.empty()) {
    for (std::string& dir : conventionSubdirsAsc(home, "commands")) list.Add(std::move(dir), "");
  }
  const std::string program_home = paths::KestovanHomeDir();
  if (!program_home.empty()) list.Add(paths::Join({program_home, "commands"}), "");
  if (const std::string state = paths::MemoryUserDir();
      !state.empty() && !paths::samePath(state, program_home)) {
    list.Add(paths::Join({state, "commands"}), "");
  }
  // When the workspace is the home folder, these four repeat entries listed above and are dropped,
  // so they stay below the program home's folder.
  for (std::string& dir : conventionSubdirsAsc(root, "commands")) list.Add(std::move(dir), "");
  return std::move(list).Take();
}

StringList CommandDirsForRoot(std::string_view workspace_root) {
  std::vector<CommandRoot> roots = CommandRootsForRoot(workspace_root);
  StringList out;
  out.reserve(roots.size());
  for (CommandRoot& r : roots) out.push_back(std::move(r.Path));
  return out;
}

}  // namespace kestovan::config
