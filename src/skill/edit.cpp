// Creating, rewriting and deleting skill files (Store's editing operations).
#include "skill/edit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "skill/store.h"

namespace kestovan::skill {

namespace edit_detail {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether rel (from paths::Rel) leaves its base.
bool escapes(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

// Removes the entries of the open folder dir (shown as path), depth first, never following links.
base::Error clearFolder(int dir, const std::string& path) {
  int listing = ::dup(dir);
  if (listing < 0) return base::ErrnoError("open " + path);
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    int err = errno;
    ::close(listing);
    return base::ErrnoError("open " + path, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::ErrnoError("readdir " + path, read_err);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::ErrnoError("lstat " + child);
    }
    if (S_ISDIR(st.st_mode)) {
      fileutil::Fd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::ErrnoError("open " + child);
      if (base::Error err = clearFolder(sub.get(), child)) return err;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return base::ErrnoError("remove " + child);
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove " + child);
    }
  }
  return {};
}

// A project skill root must stay in the workspace: a cloned repository may make
// ".kestovan/skills" (or ".kestovan") a link to the user's own folders. real_root is the root with
// its links resolved, shown_root the root as the error names it.
base::Error rootInWorkspace(const std::string& project_root, const std::string& real_root,
                            const std::string& shown_root) {
  auto real_project = paths::EvalSymlinksAllowMissing(project_root);
  if (!real_project) return real_project.error();
  auto rel = paths::Rel(*real_project, real_root);
  if (!rel || escapes(*rel))
    return base::Errorf("resolved path is outside scope root {}", shown_root);
  return {};
}

// The first root of the scope, in precedence order, that holds the absolute path: the root made
// absolute and the path relative to it.
struct RootMatch {
  std::string root;
  std::string rel;
};
std::optional<RootMatch> rootHolding(const std::vector<Root>& roots, const Scope& scope,
                                     const std::string& abs_path) {
  for (const Root& r : roots) {
    if (r.Scope != scope) continue;
    auto root = paths::Abs(r.Dir);
    if (!root) continue;
    auto rel = paths::Rel(*root, abs_path);
    if (!rel || escapes(*rel)) continue;
    return RootMatch{*root, *rel};
  }
  return std::nullopt;
}

// Whether the cleaned absolute path lies strictly below the cleaned absolute folder dir.
bool strictlyBelow(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && path.starts_with(dir) && path[dir.size()] == '/';
}

base::Error unsafeFolder(std::string_view dir) {
  return base::Errorf("refusing to remove unsafe skill directory {}", base::Quote(dir));
}

}  // namespace edit_detail

std::string stubBody(std::string_view name) {
  return fmt::format(
      "---\n"
      "name: {0}\n"
      "description: One-liner — what does this skill do?\n"
      "---\n"
      "\n"
      "# {0}\n"
      "\n"
      "Replace this body with the playbook the model should follow when this skill is invoked.\n"
      "\n"
      "Tips:\n"
      "- Reference tools by name (bash, edit_file, grep, read_file, ...)\n"
      "- Add `runAs: subagent` to frontmatter to spawn an isolated subagent loop\n"
      "- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n",
      name);
}

base::Result<fileutil::Fd> openFolderBelow(const std::string& root, std::string_view rel) {
  fileutil::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::Fail(base::ErrnoError("open " + root));
  std::string walked = root;
  for (std::string_view rest = rel; !rest.empty() && rest != ".";) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    walked += "/" + part;
    fileutil::Fd next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::Fail(base::ErrnoError("open " + walked));
    dir = std::move(next);
  }
  return dir;
}

base::Error removeTreeNoFollow(const std::string& root, std::string_view rel) {
  const std::string path = paths::Join({root, rel});
  const std::string name = paths::Base(rel);
  auto parent = openFolderBelow(root, paths::Dir(rel));
  if (!parent) return parent.error();
  fileutil::Fd folder(
      ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return base::ErrnoError("remove " + path);
  if (base::Error err = edit_detail::clearFolder(folder.get(), path)) return err;
  folder.Reset();
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return base::ErrnoError("remove " + path);
  }
  return {};
}

base::Result<RemovalTarget> removalCandidate(std::string_view skill_path) {
  const std::string path = paths::CleanPath(skill_path);
  const std::string dir = paths::Dir(path);
  const bool folder = paths::Base(path) == "SKILL.md";
  if (folder && (dir == "." || dir == "/")) return base::Fail(edit_detail::unsafeFolder(dir));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (!folder && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("skill path is not removable: {}", path));
  }
  return RemovalTarget{.path = folder ? dir : path, .folder = folder};
}

base::Result<RemovalTarget> resolveRemovalTarget(const std::vector<Root>& roots,
                                                 std::string_view skill_path) {
  auto t = removalCandidate(skill_path);
  if (!t) return t;
  // The target is named by its resolved folder, so the checks below and the removal see the same
  // place, and a link on the way cannot carry the removal outside the roots. A single file keeps
  // its own name: a link there is removed itself.
  auto folder = paths::EvalSymlinksAllowMissing(t->folder ? t->path : paths::Dir(t->path));
  if (!folder) return base::Fail(folder.error());
  std::string target = t->folder ? *folder : paths::Join({*folder, paths::Base(t->path)});
  std::string holder;
  for (const Root& r : roots) {
    if (base::TrimSpace(r.Dir).empty()) continue;
    // A root that cannot be resolved might be the target or lie below it: nothing is removed.
    auto root = paths::EvalSymlinksAllowMissing(r.Dir);
    if (!root) {
      return base::Fail(base::Errorf("cannot resolve skill root {}: {}", r.Dir, root.error()));
    }
    if (*root == target || edit_detail::strictlyBelow(*root, target)) {
      return base::Fail(edit_detail::unsafeFolder(target));
    }
    if (holder.empty() && edit_detail::strictlyBelow(target, *root)) holder = std::move(*root);
  }
  if (holder.empty()) {
    return base::Fail(base::Errorf("skill path is outside every skill root: {}", target));
  }
  t->rel = target.substr(holder == "/" ? 1 : holder.size() + 1);
  t->root = std::move(holder);
  t->path = std::move(target);
  return t;
}

base::Error removeResolvedTarget(const RemovalTarget& target) {
  if (target.folder) return removeTreeNoFollow(target.root, target.rel);
  auto parent = openFolderBelow(target.root, paths::Dir(target.rel));
  if (!parent) return parent.error();
  if (::unlinkat(parent->get(), paths::Base(target.rel).c_str(), 0) != 0) {
    return base::ErrnoError("remove " + target.path);
  }
  return {};
}

std::string Store::globalSkillsRoot() const {
  if (!kestovan_home_dir_.empty()) return paths::Join({kestovan_home_dir_, "skills"});
  return paths::Join({home_dir_, ".kestovan", "skills"});
}

base::Result<std::string> Store::Create(std::string_view name, const Scope& scope) {
  return CreateWithContent(name, scope, stubBody(name));
}

base::Result<std::string> Store::CreateWithContent(std::string_view name, const Scope& scope,
                                                   std::string_view content) {
  if (!IsValidName(name)) {
    return base::Fail(base::Errorf("invalid skill name {} — use letters, digits, '_', '-', '.'",
                                   base::Quote(name)));
  }
  std::string root;
  if (scope == kScopeProject) {
    if (project_root_.empty()) {
      return base::Fail(base::NewError(
          "project scope requires a workspace — run from a project directory, or use global "
          "scope"));
    }
    root = paths::Join({project_root_, ".kestovan", "skills"});
  } else {
    root = globalSkillsRoot();
  }
  const std::string flat = paths::Join({root, std::string(name) + ".md"});
  const std::string dir = paths::Join({root, name});
  const std::string file = paths::Join({dir, "SKILL.md"});
  for (const std::string& existing : {flat, file}) {
    if (edit_detail::exists(existing)) {
      return base::Fail(base::Errorf("skill {} already exists at {}", base::Quote(name), existing));
    }
  }
  if (scope == kScopeProject) {
    auto real_root = paths::EvalSymlinksAllowMissing(root);
    if (!real_root) return base::Fail(real_root.error());
    if (base::Error err = edit_detail::rootInWorkspace(project_root_, *real_root, root)) {
      return base::Fail(err);
    }
  }
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return base::Fail(err);
  // The skill's own folder is written into; a link there would place the file elsewhere.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + dir));
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::Errorf("path uses symbolic link {}", dir));
  }
  // Prepared in a temporary file and published under the name only while it is free: a reader
  // never sees half a file, and of two creators one wins and the other is refused.
  if (base::Error err = fileutil::AtomicCreateFile(file, content, 0644)) {
    if (base::ErrnoOf(err) == EEXIST) {
      return base::Fail(base::Errorf("skill {} already exists at {}", base::Quote(name), file));
    }
    return base::Fail(err);
  }
  return file;
}

namespace edit_detail {

// The words of one editing operation in its refusals.
struct EditVerbs {
  std::string_view past;     // "edited" / "deleted"
  std::string_view present;  // "edit" / "delete"
  std::string_view noun;     // "update" / "delete"
};
constexpr EditVerbs kUpdateVerbs = {"edited", "edit", "update"};
constexpr EditVerbs kDeleteVerbs = {"deleted", "delete", "delete"};

// The skill an update or delete of name in scope applies to: the winner of the name, of that
// scope, with a file of its own inside the scope's roots through real folders only.
base::Result<Skill> editableSkill(const Store& store, std::string_view name, const Scope& scope,
                                  const EditVerbs& verbs,
                                  const std::function<base::Error(const std::string&)>& check) {
  const std::string quoted = base::Quote(name);
  if (scope == kScopeBuiltin) {
    return base::Fail(base::Errorf("skill {} is built in and cannot be {}", quoted, verbs.past));
  }
  std::optional<Skill> s = store.Read(name);
  if (!s) return base::Fail(base::Errorf("skill {} not found", quoted));
  if (s->Scope != scope) {
    return base::Fail(base::Errorf(
        "skill {} resolves at scope {}, not {} — refusing to {} a different scope's file", quoted,
        base::Quote(s->Scope), base::Quote(scope), verbs.present));
  }
  if (s->Path.empty() || s->Path == "(builtin)") {
    return base::Fail(base::Errorf("skill {} has no file to {}", quoted, verbs.noun));
  }
  if (base::Error err = check(s->Path)) {
    return base::Fail(base::Errorf("skill {} cannot be {}: {}", quoted, verbs.past, err));
  }
  return *s;
}

}  // namespace edit_detail

base::Error Store::UpdateContent(std::string_view name, const Scope& scope,
                                 std::string_view content) {
  auto s = edit_detail::editableSkill(
      *this, name, scope, edit_detail::kUpdateVerbs,
      [&](const std::string& path) { return validateMutablePath(path, scope); });
  if (!s) return s.error();
  struct stat st {};
  if (::stat(s->Path.c_str(), &st) != 0) return base::ErrnoError("stat " + s->Path);
  return fileutil::AtomicWriteFile(base::Background(), s->Path, content, st.st_mode & 07777);
}

base::Error Store::Delete(std::string_view name, const Scope& scope) {
  // Discovery follows links inside roots; removal must not: the path has to lie in a root of the
  // scope through real folders only.
  auto s = edit_detail::editableSkill(
      *this, name, scope, edit_detail::kDeleteVerbs,
      [&](const std::string& path) { return validateMutablePath(path, scope); });
  if (!s) return s.error();
  // The removal walks down from the root again without following any link, so that a link
  // swapped in after the check is not followed either.
  auto target = resolveRemovalTarget(Roots(), s->Path);
  if (!target) {
    return base::Errorf("skill {} cannot be deleted: {}", base::Quote(name), target.error());
  }
  return removeResolvedTarget(*target);
}

base::Error Store::validateMutablePath(const std::string& path, const Scope& scope) const {
  auto abs = paths::Abs(path);
  if (!abs) return abs.error();
  std::optional<edit_detail::RootMatch> match = edit_detail::rootHolding(Roots(), scope, *abs);
  if (!match) return base::Errorf("path is outside configured {} skill roots", scope);

  // Every entry from the root down to the file is a real folder or file, never a link.
  std::string walked = match->root;
  for (std::string_view rest = match->rel; !rest.empty() && rest != ".";) {
    const size_t slash = rest.find('/');
    walked += "/";
    walked += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) return base::ErrnoError("lstat " + walked);
    if (S_ISLNK(st.st_mode)) return base::Errorf("path uses symbolic link {}", walked);
  }
  auto real_root = paths::EvalSymlinksAllowMissing(match->root);
  if (!real_root) return real_root.error();
  auto real_path = paths::EvalSymlinksAllowMissing(*abs);
  if (!real_path) return real_path.error();
  auto real_rel = paths::Rel(*real_root, *real_path);
  if (!real_rel || edit_detail::escapes(*real_rel)) {
    return base::Errorf("resolved path is outside scope root {}", match->root);
  }
  if (scope == kScopeProject && !project_root_.empty()) {
    return edit_detail::rootInWorkspace(project_root_, *real_root, match->root);
  }
  return {};
}

}  // namespace kestovan::skill
