// The projects file "desktop-projects.json": reading, normalising, the one read-modify-write,
// the topic-list and project edits on it, the list helpers, and the one-time recovery of
// projects from older desktop state at start-up.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/projects.h"
#include "desktop/tabs_file.h"
#include "desktop/workspace.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kProjectsFileName = "desktop-projects.json";
constexpr std::string_view kLegacyRecoveryMarker = "desktop-projects-legacy-recovered";

// Held by updateProjectsFile only, for the whole read-modify-write.
std::mutex& projectsFileMu() {
  // A local static is initialised once, on the first call, even when two threads arrive together.
  static std::mutex mu;
  return mu;
}

std::vector<std::string> stringList(const base::Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  // Entries that are not strings are skipped one by one, so a list such as ["a", 5, "b"] still
  // gives a and b. A missing key or a value of another type gives an empty list.
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string stringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

desktopProjectFile decodeProjectsFile(std::string_view text) {
  desktopProjectFile f;
  auto parsed = base::ParseJson(text);
  // Text that does not parse, or whose top level is not an object, gives the empty struct, the
  // same result as a file with no content.
  if (!parsed || !parsed->is_object()) return f;
  const base::Json& v = *parsed;
  // Decoding and encodeProjectsFile name the same keys. A new field needs a line in both: encoding
  // starts from an empty object, so a key known to neither is gone after the next save.
  f.GlobalTitle = stringMember(v, "globalTitle");
  f.GlobalColor = stringMember(v, "globalColor");
  f.GlobalTopics = stringList(v, "globalTopics");
  f.GlobalPinnedTopics = stringList(v, "globalPinnedTopics");
  f.DeletedTopics = stringList(v, "deletedTopics");
  f.PinnedProjects = stringList(v, "pinnedProjects");
  f.SidebarOrder = stringList(v, "sidebarOrder");
  if (auto it = v.find("projects"); it != v.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object()) continue;  // its root would be empty: dropped by normalisation anyway
      desktopProject d;
      d.Root = stringMember(p, "root");
      d.Title = stringMember(p, "title");
      d.Color = stringMember(p, "color");
      d.Topics = stringList(p, "topics");
      d.PinnedTopics = stringList(p, "pinnedTopics");
      f.Projects.push_back(std::move(d));
    }
  }
  return f;
}

base::Json jsonList(const std::vector<std::string>& list) {
  base::Json a = base::Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

std::string encodeProjectsFile(const desktopProjectFile& f) {
  base::Json v = base::Json::object();
  // Empty values are left out, and decoding reads a missing key as empty, so leaving them out
  // loses nothing. The exceptions are "projects" and each project's "root" and "topics", which are
  // written even when empty.
  if (!f.GlobalTitle.empty()) v["globalTitle"] = f.GlobalTitle;
  if (!f.GlobalColor.empty()) v["globalColor"] = f.GlobalColor;
  if (!f.GlobalTopics.empty()) v["globalTopics"] = jsonList(f.GlobalTopics);
  if (!f.GlobalPinnedTopics.empty()) v["globalPinnedTopics"] = jsonList(f.GlobalPinnedTopics);
  if (!f.DeletedTopics.empty()) v["deletedTopics"] = jsonList(f.DeletedTopics);
  if (!f.PinnedProjects.empty()) v["pinnedProjects"] = jsonList(f.PinnedProjects);
  if (!f.SidebarOrder.empty()) v["sidebarOrder"] = jsonList(f.SidebarOrder);
  if (f.Projects.empty()) {
    // With no projects the key holds null instead of an empty array. decodeProjectsFile takes
    // anything but an array as no projects, so it reads back the same.
    v["projects"] = nullptr;
  } else {
    base::Json projects = base::Json::array();
    for (const auto& p : f.Projects) {
      base::Json o = base::Json::object();
      o["root"] = p.Root;
      if (!p.Title.empty()) o["title"] = p.Title;
      if (!p.Color.empty()) o["color"] = p.Color;
      o["topics"] = jsonList(p.Topics);
      if (!p.PinnedTopics.empty()) o["pinnedTopics"] = jsonList(p.PinnedTopics);
      projects.push_back(std::move(o));
    }
    v["projects"] = std::move(projects);
  }
  return base::WriteJson(v, {.indent = "  "});
}

std::vector<std::string> concat(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  std::vector<std::string> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The project spelled as in the list for the root; "" when none is listed.
std::string storedRoot(const std::vector<desktopProject>& projects, std::string_view root) {
  // The match goes by sameProjectRoot, but the text returned is the listed one.
  // normalizeProjectsFile relies on this to make pins and sidebar entries follow the spelling in
  // Projects.
  const int i = projectIndexByRoot(projects, root);
  return i < 0 ? std::string() : projects[i].Root;
}

}  // namespace

// ---- list helpers ----

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : list) {
    // The first occurrence keeps its place and later ones are dropped: {" a", "b", "a", ""}
    // becomes {"a", "b"}. The set compares transparently, so the trimmed view is looked up without
    // building a string.
    const std::string_view t = base::TrimSpace(s);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> prependUniqueString(const std::vector<std::string>& list,
                                             std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  if (t.empty()) return uniqueStrings(list);
  // Because uniqueStrings keeps first occurrences, putting the entry in front also moves one
  // already listed: "b" with {"a", "b", "c"} gives {"b", "a", "c"}.
  std::vector<std::string> all{std::string(t)};
  all.insert(all.end(), list.begin(), list.end());
  return uniqueStrings(all);
}

std::vector<std::string> removeString(const std::vector<std::string>& list, std::string_view s) {
  // The list is trimmed and freed of repeats even when there is nothing to remove, so the result
  // can differ from a raw input that never held the entry. Callers that compare the two to detect
  // a change need a list that is already normalised.
  std::vector<std::string> out = uniqueStrings(list);
  const std::string_view t = base::TrimSpace(s);
  if (!t.empty()) std::erase(out, t);
  return out;
}

bool containsDesktopString(const std::vector<std::string>& list, std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  if (t.empty()) return false;
  const auto all = uniqueStrings(list);
  return std::find(all.begin(), all.end(), t) != all.end();
}

bool sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Order counts: {"a", "b"} and {"b", "a"} differ, so a mere reordering is treated as a change
  // and gets saved.
  return a == b;
}

std::vector<std::string> pinnedTopicIDs(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& pinned) {
  // With nothing to reorder the ids come back exactly as given, neither trimmed nor freed of
  // repeats.
  if (ids.empty() || pinned.empty()) return ids;
  std::vector<std::string> out;
  std::set<std::string> emitted;
  // Pins are trimmed here but the ids are compared as they stand. A pin whose topic is absent is
  // skipped: ids {a, b, c} with pins {c, x, a} give {c, a, b}.
  for (const auto& p : uniqueStrings(pinned)) {
    if (std::find(ids.begin(), ids.end(), p) == ids.end()) continue;
    if (emitted.insert(p).second) out.push_back(p);
  }
  for (const auto& id : ids) {
    if (!emitted.contains(id)) out.push_back(id);
  }
  return out;
}

bool projectRootInList(const std::vector<std::string>& roots, std::string_view root) {
  if (normalizeProjectRoot(root).empty()) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& r) { return sameProjectRoot(r, root); });
}

std::string projectRootKey(std::string_view path) { return cleanDesktopPath(path); }

// ---- normalisation ----

std::string normalizeProjectColor(std::string_view color) {
  static const std::set<std::string, std::less<>> kColors = {"red",  "orange", "amber",  "green",
                                                             "teal", "blue",   "purple", "pink"};
  // " Blue " gives "blue", while a name outside the set gives "", which the rest of the code
  // treats as no colour.
  std::string c = base::LowerTrimmed(color);
  return kColors.contains(c) ? c : std::string();
}

std::vector<std::string> normalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<desktopProject>& projects) {
  std::vector<std::string> out;
  bool global = false;
  for (const auto& token : order) {
    const std::string_view t = base::TrimSpace(token);
    // The token is tested before any path lookup, since it is not a path and would otherwise be
    // looked up as a project root. Its first occurrence fixes the position of the global folder.
    if (t == kGlobalSidebarToken) {
      if (!global) out.emplace_back(t);
      global = true;
      continue;
    }
    // Entries that name no listed project are dropped, and the others take the project's own
    // spelling. With the single project /a, the order {"/a", "/gone", "__global__", "/a"} becomes
    // {"/a", "__global__"}. Nothing is added for projects the order lacks.
    const std::string root = storedRoot(projects, t);
    if (root.empty() || projectRootInList(out, root)) continue;
    out.push_back(root);
  }
  return out;
}

void normalizeProjectsFile(desktopProjectFile& file) {
  file.GlobalTitle = std::string(base::TrimSpace(file.GlobalTitle));
  file.GlobalColor = normalizeProjectColor(file.GlobalColor);
  file.GlobalTopics = uniqueStrings(file.GlobalTopics);
  file.GlobalPinnedTopics = uniqueStrings(file.GlobalPinnedTopics);
  file.DeletedTopics = uniqueStrings(file.DeletedTopics);

  std::vector<desktopProject> projects;
  for (auto& p : file.Projects) {
    const std::string root = normalizeProjectRoot(p.Root);
    if (root.empty()) continue;
    p.Root = root;
    p.Title = std::string(base::TrimSpace(p.Title));
    p.Color = normalizeProjectColor(p.Color);
    p.Topics = uniqueStrings(p.Topics);
    p.PinnedTopics = uniqueStrings(p.PinnedTopics);
    // Entries with the same root are merged into the first, which keeps its position, its root
    // text and any title or colour it has. Topics {a, b} and {b, c} become {a, b, c}; an empty
    // title is filled from the later entry.
    const int i = projectIndexByRoot(projects, root);
    if (i < 0) {
      projects.push_back(std::move(p));
      continue;
    }
    // p was moved from only in the branch above, which continues, so its fields are still intact
    // here.
    desktopProject& into = projects[i];
    if (into.Title.empty()) into.Title = p.Title;
    if (into.Color.empty()) into.Color = p.Color;
    into.Topics = uniqueStrings(concat(into.Topics, p.Topics));
    into.PinnedTopics = uniqueStrings(concat(into.PinnedTopics, p.PinnedTopics));
  }
  file.Projects = std::move(projects);

  std::vector<std::string> pinned;
  // Pins and the sidebar order are resolved against file.Projects, so they must come after the
  // merged list is in place. This is also what clears out entries of projects that a change has
  // removed.
  for (const auto& entry : uniqueStrings(file.PinnedProjects)) {
    const std::string root = storedRoot(file.Projects, entry);
    if (!root.empty() && !projectRootInList(pinned, root)) pinned.push_back(root);
  }
  file.PinnedProjects = std::move(pinned);
  file.SidebarOrder = normalizeSidebarOrder(file.SidebarOrder, file.Projects);
}

// ---- file access ----

std::string desktopProjectsFilePath() {
  const std::string home = paths::KestovanHomeDir();
  // An empty path means the home folder is unknown. Both loaders then skip reading and start from
  // an empty struct.
  return home.empty() ? std::string() : paths::Join({home, kProjectsFileName});
}

desktopProjectFile loadProjectsFile() {
  desktopProjectFile f;
  if (const std::string path = desktopProjectsFilePath(); !path.empty()) {
    // A read error of any kind ends here as an empty result, which suits display. Code that will
    // write the file back goes through loadProjectsFileForUpdate, which tells a missing file from
    // an unreadable one.
    if (auto text = fileutil::encoding::ReadFileUTF8(path)) f = decodeProjectsFile(*text);
  }
  normalizeProjectsFile(f);
  return f;
}

namespace {

// The file for a change: a missing file or one that is not JSON is empty; any other read error
// is returned, so nothing is saved over projects that could not be read.
base::Result<desktopProjectFile> loadProjectsFileForUpdate() {
  desktopProjectFile f;
  if (const std::string path = desktopProjectsFilePath(); !path.empty()) {
    auto text = fileutil::encoding::ReadFileUTF8(path);
    if (text) {
      f = decodeProjectsFile(*text);
    } else if (base::ErrnoOf(text.error()) != ENOENT) {
      return base::Fail(text.error());
    }
  }
  normalizeProjectsFile(f);
  return f;
}

}  // namespace

base::Error saveProjectsFile(desktopProjectFile file) {
  // Never the working folder in place of an unknown home folder.
  const std::string home = paths::KestovanHomeDir();
  // No lock is taken in this function: updateProjectsFile calls it with the mutex held, and a
  // std::mutex must not be locked twice by the same thread.
  if (home.empty()) return base::NewError("desktop projects file: the home folder is unknown");
  if (base::Error err = fileutil::MkdirAll(home, 0755)) return err;
  // The struct was taken by value, so the caller's own copy is not normalised. Since this runs on
  // each save, a change may leave stale pins or sidebar entries behind and have them dropped here.
  normalizeProjectsFile(file);
  const std::string data = encodeProjectsFile(file);
  return fileutil::AtomicWriteFile(base::Background(), paths::Join({home, kProjectsFileName}), data,
                                   0644);
}

base::Error updateProjectsFile(const projectsFileChange& change) {
  // The lock spans read, change and write. Two threads that each add a topic would otherwise start
  // from the same content, and the later save would lose the earlier topic. The change runs under
  // the lock, so it must not call updateProjectsFile or anything built on it.
  std::lock_guard lock(projectsFileMu());
  auto loaded = loadProjectsFileForUpdate();
  if (!loaded) return loaded.error();
  desktopProjectFile file = std::move(*loaded);
  auto changed = change(file);
  if (!changed) return changed.error();
  // Only the change's own answer decides whether to write. Differences made by normalising on load
  // stay in memory until some change reports true, so a change that alters the struct but returns
  // false is lost.
  if (!*changed) return {};
  return saveProjectsFile(std::move(file));
}

// ---- topic lists ----

base::Error prependTopicsInProjectsFileOpts(std::string_view rootIn,
                                            const std::vector<std::string>& topicIDs,
                                            bool addProjectWhenMissing, bool skipDeleted) {
  // An empty root stays empty and selects the global topic list further down.
  const std::string root = normalizeProjectRoot(rootIn);
  const std::vector<std::string> ids = uniqueStrings(topicIDs);
  if (ids.empty()) return {};
  return updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    std::vector<std::string> add;
    bool changed = false;
    if (skipDeleted) {
      // Ids on the deleted list are left out, so a topic the user deleted does not come back just
      // because it is offered again.
      for (const auto& id : ids) {
        if (!containsDesktopString(f.DeletedTopics, id)) add.push_back(id);
      }
      if (add.empty()) return false;
    } else {
      add = ids;
      std::vector<std::string> deleted = f.DeletedTopics;
      // Here the request overrides an earlier deletion: the ids leave the deleted list. f was
      // normalised on load, so the comparison below differs only if one of them was really on it.
      for (const auto& id : ids) deleted = removeString(deleted, id);
      changed = !sameStringList(deleted, f.DeletedTopics);
      f.DeletedTopics = std::move(deleted);
    }
    std::vector<std::string>* list = nullptr;
    if (root.empty()) {
      list = &f.GlobalTopics;
    } else if (const int i = projectIndexByRoot(f.Projects, root); i >= 0) {
      list = &f.Projects[i].Topics;
    } else {
      // Even with no project to add to, the deleted list may have been altered above, and
      // returning changed lets that be saved.
      if (!addProjectWhenMissing) return changed;
      f.Projects.push_back(desktopProject{.Root = root, .Topics = add});
      return true;
    }
    // New ids go in front in the order given, and ids already listed move up: adding {c, a} to {a,
    // b} gives {c, a, b}. Adding {a} again to a list that starts with a changes nothing and causes
    // no write.
    std::vector<std::string> next = uniqueStrings(concat(add, *list));
    if (sameStringList(next, *list)) return changed;
    *list = std::move(next);
    return true;
  });
}

base::Error prependTopicsInProjectsFile(std::string_view root,
                                        const std::vector<std::string>& topicIDs) {
  return prependTopicsInProjectsFileOpts(root, topicIDs, false, true);
}

base::Error prependTopicInProjectsFile(std::string_view root, std::string_view topicID) {
  // A blank id leaves an empty id list, so the call succeeds without reading or writing the file.
  return prependTopicsInProjectsFileOpts(root, {std::string(topicID)}, true, false);
}

base::Error removeTopicFromProjectsFile(std::string_view topicID) {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return {};
  return updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    bool changed = false;
    // The caller gives no root, so the id is dropped from the global lists and from those of each
    // project, pins included. The lists are already normalised, so a difference means the id was
    // there.
    auto drop = [&](std::vector<std::string>& list) {
      std::vector<std::string> next = removeString(list, id);
      if (!sameStringList(next, list)) changed = true;
      list = std::move(next);
    };
    drop(f.GlobalTopics);
    drop(f.GlobalPinnedTopics);
    for (auto& p : f.Projects) {
      drop(p.Topics);
      drop(p.PinnedTopics);
    }
    // The id is recorded even if no list held it, which is what later makes
    // prependTopicsInProjectsFile skip it. An id already recorded moves to the front, {x, y}
    // becoming {y, x} for y, and that counts as a change.
    std::vector<std::string> deleted = prependUniqueString(f.DeletedTopics, id);
    if (!sameStringList(deleted, f.DeletedTopics)) changed = true;
    f.DeletedTopics = std::move(deleted);
    return changed;
  });
}

// ---- projects ----

base::Error addProject(std::string_view rootIn, std::string_view titleIn) {
  const std::string root = normalizeProjectRoot(rootIn);
  if (root.empty()) return base::NewError("project root is required");
  const std::string title(base::TrimSpace(titleIn));
  return updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    const int i = projectIndexByRoot(f.Projects, root);
    if (i < 0) {
      f.Projects.push_back(desktopProject{.Root = root, .Title = title});
      return true;
    }
    desktopProject& p = f.Projects[i];
    bool changed = false;
    // Projects are matched by cleaned path, while this compares the exact text, so the newest
    // spelling replaces the stored one. Pins and sidebar entries pick it up when the save
    // normalises them.
    if (p.Root != root) {
      p.Root = root;
      changed = true;
    }
    // An empty title leaves the stored one alone, so adding a listed project again cannot wipe its
    // name. Clearing a title is done through renameProject.
    if (!title.empty() && p.Title != title) {
      p.Title = title;
      changed = true;
    }
    return changed;
  });
}

namespace {

// renameProject and setProjectColor: the global field for an empty root, else the project's.
base::Error setProjectField(std::string_view rootIn, const std::string& value,
                            std::string desktopProjectFile::*globalField,
                            std::string desktopProject::*projectField) {
  const std::string root = normalizeProjectRoot(rootIn);
  return updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    // The two member pointers let one body serve title and colour. The value must arrive trimmed
    // or normalised, because it is compared with stored values that already are.
    if (root.empty()) {
      if (f.*globalField == value) return false;
      f.*globalField = value;
      return true;
    }
    const int i = projectIndexByRoot(f.Projects, root);
    // Renaming or colouring a root that is not listed adds it as a project at the end of the list.
    if (i < 0) {
      desktopProject p{.Root = root};
      p.*projectField = value;
      f.Projects.push_back(std::move(p));
      return true;
    }
    desktopProject& p = f.Projects[i];
    if (p.Root == root && p.*projectField == value) return false;
    p.Root = root;
    p.*projectField = value;
    return true;
  });
}

}  // namespace

base::Error renameProject(std::string_view root, std::string_view title) {
  // A blank title is stored as empty, which removes the custom name: projectDisplayName then falls
  // back to workspaceName, and the global folder to "Global".
  return setProjectField(root, std::string(base::TrimSpace(title)),
                         &desktopProjectFile::GlobalTitle, &desktopProject::Title);
}

base::Error setProjectColor(std::string_view root, std::string_view color) {
  // An unknown colour name becomes "" and so clears the stored colour; no error is returned.
  return setProjectField(root, normalizeProjectColor(color), &desktopProjectFile::GlobalColor,
                         &desktopProject::Color);
}

base::Error removeProject(std::string_view rootIn) {
  const std::string root = normalizeProjectRoot(rootIn);
  return updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    const size_t before = f.Projects.size();
    // An empty root matches no project, so nothing is removed or written. The project's topic and
    // pin lists go with its entry, while its place in PinnedProjects and SidebarOrder is cleared
    // by the normalisation in saveProjectsFile.
    std::erase_if(f.Projects,
                  [&](const desktopProject& p) { return sameProjectRoot(p.Root, root); });
    return f.Projects.size() != before;
  });
}

std::string projectColor(const desktopProjectFile& f, std::string_view rootIn) {
  const std::string root = normalizeProjectRoot(rootIn);
  if (root.empty()) return globalProjectColor(f);
  const int i = projectIndexByRoot(f.Projects, root);
  // An unlisted root has no colour and does not inherit the global one. The stored value is
  // normalised once more because the caller may pass a struct that did not come from
  // loadProjectsFile.
  return i < 0 ? std::string() : normalizeProjectColor(f.Projects[i].Color);
}
std::string projectColor(std::string_view root) { return projectColor(loadProjectsFile(), root); }

std::string globalProjectColor(const desktopProjectFile& f) {
  return normalizeProjectColor(f.GlobalColor);
}
std::string globalProjectColor() { return globalProjectColor(loadProjectsFile()); }

std::string globalProjectTitle(const desktopProjectFile& f) {
  std::string t(base::TrimSpace(f.GlobalTitle));
  return t.empty() ? "Global" : t;
}
std::string globalProjectTitle() { return globalProjectTitle(loadProjectsFile()); }

std::string projectDisplayName(const desktopProject& project) {
  std::string t(base::TrimSpace(project.Title));
  return t.empty() ? workspaceName(project.Root) : t;
}

// ---- start-up ----

bool existingDirectory(std::string_view path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one. Any failure, including lack
  // of access, counts as not existing. The copy supplies the terminating zero that a string_view
  // need not have.
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error writeLegacyProjectSidebarRecoveryMarker(std::string_view path) {
  const std::string p(path);
  if (base::Error err = fileutil::MkdirAll(paths::Dir(p), 0755)) return err;
  return fileutil::AtomicWriteFile(base::Background(), p, "ok\n", 0644);
}

namespace {

// The older places that named project folders, in order: the last workspace, the old workspace
// list, the roots of the saved project tabs.
std::vector<std::string> legacyProjectCandidates(const desktopTabsFile& tabs) {
  std::vector<std::string> out;
  if (std::string last = loadWorkspace(); !last.empty()) out.push_back(std::move(last));
  for (auto& w : loadWorkspaces()) out.push_back(std::move(w));
  for (const auto& e : tabs.Tabs) {
    // Only tabs with the project scope contribute a root. Blank and repeated entries are left in,
    // because the caller filters them.
    if (e.Scope == "project") out.push_back(e.WorkspaceRoot);
  }
  return out;
}

}  // namespace

base::Result<bool> recoverLegacyProjectSidebarRoots(const desktopTabsFile& tabs) {
  const std::string home = paths::KestovanHomeDir();
  if (home.empty())
    return base::Fail(base::NewError("desktop projects: the home folder is unknown"));
  const std::string marker = paths::Join({home, kLegacyRecoveryMarker});
  struct stat st {};
  // The marker's presence alone counts, its content is not read, and lstat accepts even a dangling
  // link. Without it, a project the user removed would return at the next start as long as an
  // older place still names it and its folder exists.
  if (::lstat(marker.c_str(), &st) == 0) return false;
  bool added = false;
  base::Error err = updateProjectsFile([&](desktopProjectFile& f) -> base::Result<bool> {
    std::set<std::string> keys;
    for (const auto& p : f.Projects) keys.insert(projectRootKey(normalizeProjectRoot(p.Root)));
    for (const auto& candidate : legacyProjectCandidates(tabs)) {
      const std::string root = normalizeProjectRoot(candidate);
      // Blank roots, projects already listed and folders that no longer exist are passed over. The
      // marker is still written afterwards, so a folder that is absent now is not tried again
      // later.
      if (root.empty() || keys.contains(projectRootKey(root)) || !existingDirectory(root)) {
        continue;
      }
      f.Projects.push_back(desktopProject{.Root = root});
      // Adding the key at once keeps a folder named by two of the older places from being added
      // twice.
      keys.insert(projectRootKey(root));
      added = true;
    }
    return added;
  });
  // The marker is written only after the update succeeded, so a failed read or save is retried at
  // the next start. If only the marker fails, the saved projects are found by key next time and
  // not added again.
  if (err) return base::Fail(err);
  if (base::Error werr = writeLegacyProjectSidebarRecoveryMarker(marker)) {
    return base::Fail(werr);
  }
  return added;
}

std::vector<std::string> desktopMCPMigrationRoots(const desktopTabsFile& tabs) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  auto add = [&](std::string_view candidate) {
    const std::string root = normalizeProjectRoot(candidate);
    // insert reports whether the key was new, so the first spelling of a root wins and the order
    // is that of first appearance. Unlike the recovery above, folders are not checked for
    // existence here.
    if (root.empty() || !keys.insert(projectRootKey(root)).second) return;
    out.push_back(root);
  };
  add(loadWorkspace());
  for (const auto& w : loadWorkspaces()) add(w);
  for (const auto& e : tabs.Tabs) {
    if (e.Scope == "project") add(e.WorkspaceRoot);
  }
  for (const auto& p : loadProjectsFile().Projects) add(p.Root);
  return out;
}

}  // namespace kestovan::desktop
