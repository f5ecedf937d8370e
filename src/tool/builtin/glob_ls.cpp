/*
 * Implements the glob and ls tools on top of a shared folder listing. Both decode their arguments,
 * resolve the path and apply the forbidden roots before they answer with text. A pattern with **
 * goes to a recursive walk; other patterns are expanded folder by folder, and a bare name without
 * a match falls back to the walk. The recursive ls uses the same walk with callbacks of its own,
 * which decide what is shown, what is skipped and whether an unreadable folder ends the work.
 */
#include "tool/builtin/glob_ls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/listdir.h"
#include "paths/glob.h"
#include "paths/paths.h"
#include "paths/shellmatch.h"
#include "secrets/sensitive_files.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/toolargs.h"

namespace kestovan::tool::builtin {

namespace glob_ls_detail {
namespace {

namespace jd = base::jsondecode;

// ---- The plain glob -------------------------------------------------------------------------

bool hasMeta(std::string_view path) {
  // The backslash counts because it escapes the next character in a pattern. Braces do not, so a
  // plain pattern whose only special characters are braces is looked up as a literal path.
  return path.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace
}  // namespace glob_ls_detail

namespace glob_ls_detail {
namespace {

// A folder entry: its name and whether it is a folder itself (symbolic links are not).
struct folderEntry {
  std::string name;
  bool dir = false;

  bool operator<(const folderEntry& o) const { return name < o.name; }
};

// The entries of a folder, sorted by name. The type comes from the folder listing where the file
// system gives it, otherwise from lstat.
base::Result<std::vector<folderEntry>> readEntries(const std::string& dir) {
  auto listed = fileutil::ListFolder(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<folderEntry> entries;
  entries.reserve(listed->size());
  for (fileutil::FolderEntry& e : *listed) entries.push_back({std::move(e.name), e.is_dir});
  return entries;
}

}  // namespace
}  // namespace glob_ls_detail

// Names without their types, for callers that match by name or do their own lstat.
base::Result<std::vector<std::string>> readFolderNames(const std::string& dir) {
  auto entries = glob_ls_detail::readEntries(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

namespace glob_ls_detail {
namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  return paths::Join({dir, name});
}

// Appends the names of dir that match pattern.
base::Error globIn(const std::string& dir, std::string_view pattern,
                   std::vector<std::string>& matches) {
  struct stat st {};
  // A missing path, a plain file or an unreadable folder simply adds nothing. Only a malformed
  // pattern is an error. expandGlob relies on this, as it may pass plain files that matched the
  // folder part of a pattern.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto names = readFolderNames(dir);
  if (!names) return {};
  for (const std::string& name : *names) {
    auto ok = paths::MatchShellPattern(pattern, name);
    if (!ok) return ok.error();
    if (*ok) matches.push_back(joinPath(dir, name));
  }
  return {};
}

// ---- Walks ----------------------------------------------------------------------------------

enum class walkStep { Continue, SkipDir, Stop };

// Walks below dir depth-first, names of each folder in byte order, symbolic links not followed.
// entry(path, is_dir) decides per entry; failed(dir, err) is told of a folder that could not be
// read and decides whether the walk goes on.
template <typename Entry, typename Failed>
walkStep walkBelow(const std::string& dir, Entry& entry, Failed& failed) {
  // An unreadable folder is left to the callback, and only its Stop has an effect further up: the
  // caller goes on to the next entry after any other answer.
  auto entries = readEntries(dir);
  if (!entries) return failed(dir, entries.error());
  for (const folderEntry& e : *entries) {
    std::string path = joinPath(dir, e.name);
    const bool is_dir = e.dir;
    walkStep step = entry(path, is_dir);
    if (step == walkStep::Stop) return step;
    // SkipDir for a plain file just means going on, so callbacks may return it for either type.
    if (step == walkStep::SkipDir || !is_dir) continue;
    if (walkBelow(path, entry, failed) == walkStep::Stop) return walkStep::Stop;
  }
  return walkStep::Continue;
}

// ---- glob -----------------------------------------------------------------------------------

base::Error globError(const ResolvedPath& rp, std::string_view shown, const base::Error& err) {
  // For an external path the text comes from the resolved path's own ErrorText instead of the raw
  // error.
  if (rp.External) {
    return base::NewError(fmt::format("glob {}: {}", base::Quote(shown), rp.ErrorText(err)));
  }
  return base::Errorf("glob {}: {}", base::Quote(shown), err);
}

std::string displayGlobMatches(const ResolvedPath& rp, std::vector<std::string> matches,
                               bool capped) {
  std::string out;
  // Newlines go between the matches, not after the last one, and each path is turned into its
  // display form.
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out += '\n';
    out += rp.DisplayFor(matches[i]);
  }
  if (capped) out += fmt::format("\n... (truncated at {} results)", kGlobMaxResults);
  return out;
}

// A file's path relative to the walk's base, "/"-separated, against the rest of the pattern.
bool matchGlobPattern(std::string_view rel, std::string_view rest) {
  return paths::MatchSlashGlob(rel, rest);
}

bool skipWalkDir(std::string_view name) { return skipDirName(name); }

base::Result<std::string> globRecursive(const base::Context& ctx,
                                        const std::vector<std::string>& forbid_roots,
                                        const std::string& pattern, std::string_view shown,
                                        const ResolvedPath& rp) {
  std::string cleaned = paths::CleanPath(pattern);
  size_t meta = cleaned.find_first_of("*?[{");
  size_t slash = cleaned.rfind('/', meta);
  std::string base = ".";
  std::string rest = cleaned;
  if (slash != std::string::npos) {
    base = slash == 0 ? "/" : cleaned.substr(0, slash);
    rest = cleaned.substr(slash + 1);
  }
  if (rest.empty()) rest = "**";

  struct stat st {};
  // A missing base folder is reported as an error, while a base that is not a folder just has no
  // matches.
  if (::stat(base.c_str(), &st) != 0) {
    return base::Fail(globError(rp, shown, base::ErrnoError("stat " + base)));
  }
  if (!S_ISDIR(st.st_mode)) return std::string("(no matches)");

  std::vector<std::string> found;
  bool capped = false;
  base::Error stopped;
  auto entry = [&](const std::string& path, bool is_dir) {
    // Checked for each entry, so a long walk can be cancelled. The error is kept in stopped
    // because reaching the cap also ends the walk with Stop, and the two must be told apart
    // afterwards.
    if (base::Error err = ctx.Err()) {
      stopped = err;
      return walkStep::Stop;
    }
    // Folders are pruned or entered but never become results themselves, even when their name fits
    // the pattern.
    if (is_dir) {
      if (skipWalkDir(paths::Base(path)) || skipForbidDir(forbid_roots, path, true)) {
        return walkStep::SkipDir;
      }
      return walkStep::Continue;
    }
    // The walk joins names to the (clean) base: the relative path is the tail.
    std::string_view rel = path;
    // Base src and path src/a/b.go give a/b.go, cut after the base and its slash. The base "/" is
    // its own slash, so one byte goes. With base "." the joined paths carry no prefix to remove.
    if (base != ".") rel.remove_prefix(base == "/" ? 1 : base.size() + 1);
    if (!matchGlobPattern(rel, rest)) return walkStep::Continue;
    // Only matches are checked: the forbidden roots' test costs a real-path resolution.
    if (confineRead(forbid_roots, path)) return walkStep::Continue;
    found.push_back(path);
    // The cap applies in walk order, so the sort below orders the matches found first; it does not
    // select the smallest of all paths.
    if (found.size() >= kGlobMaxResults) {
      capped = true;
      return walkStep::Stop;
    }
    return walkStep::Continue;
  };
  // An unreadable folder is passed over and the search goes on with the rest.
  auto failed = [](const std::string&, const base::Error&) { return walkStep::Continue; };
  // The walk checks the context per entry only; without this line an empty folder would hide a
  // cancelled call.
  if (base::Error err = ctx.Err()) return base::Fail(globError(rp, shown, err));
  // A forbidden base is not walked, and the answer is then the same as for no match.
  if (!skipForbidDir(forbid_roots, base, true)) walkBelow(base, entry, failed);
  if (stopped) return base::Fail(globError(rp, shown, stopped));
  if (found.empty()) return std::string("(no matches)");
  // Walk order is not the byte order of whole paths: folder a comes before a.txt, so a/x is found
  // first, yet a.txt sorts before a/x because "." is less than "/".
  std::sort(found.begin(), found.end());
  return displayGlobMatches(rp, std::move(found), capped);
}

// Keeps the matches a reader may see, when anything is hidden at all.
void filterForbidMatches(const std::vector<std::string>& forbid_roots,
                         std::vector<std::string>& matches) {
  if (matches.empty() || (forbid_roots.empty() && !secrets::ProtectSensitiveFiles())) return;
  // confineRead returns an error for a path that may not be read, so a set error removes the
  // match.
  std::erase_if(matches, [&](const std::string& m) { return confineRead(forbid_roots, m); });
}

// ---- ls -------------------------------------------------------------------------------------

bool skipListDir(std::string_view name) {
  // Compared with the whole name, and applied to folders during the recursive listing; a plain
  // file of the same name is still listed.
  static constexpr std::array<std::string_view, 6> kSkip = {
      ".git", ".idea", ".vscode", ".DS_Store", "__pycache__", "node_modules"};
  return std::find(kSkip.begin(), kSkip.end(), name) != kSkip.end();
}

base::Error listError(const ResolvedPath& rp, std::string_view op, const base::Error& err) {
  if (rp.External) {
    return base::NewError(fmt::format("{} {}: {}", op, rp.DisplayPath, rp.ErrorText(err)));
  }
  return base::Errorf("{} {}: {}", op, rp.DisplayPath, err);
}

base::Result<std::string> listRecursive(const std::vector<std::string>& forbid_roots,
                                        const ResolvedPath& rp) {
  const std::string& root = rp.Path;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return base::Fail(listError(rp, "ls -R", base::ErrnoError("lstat " + root)));
  }
  std::string out;
  base::Error walk_err;
  auto entry = [&](const std::string& path, bool is_dir) {
    if (is_dir && (skipListDir(paths::Base(path)) || skipForbidDir(forbid_roots, path, true))) {
      return walkStep::SkipDir;
    }
    auto r = paths::Rel(root, path);
    std::string rel = r ? *r : path;
    // Depth is counted in slashes of the relative path: a/b/c has two. Entries with exactly
    // kListMaxDepth slashes are still shown. A folder at that depth is opened, but each entry
    // below it is dropped here.
    if (static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) > kListMaxDepth) {
      return walkStep::SkipDir;
    }
    out += rel;
    if (is_dir) {
      out += "/\n";
      return walkStep::Continue;
    }
    struct stat info {};
    // A file whose lstat fails, for instance because it has just gone, keeps its line without a
    // size. For a symbolic link the size is that of the link itself.
    if (::lstat(path.c_str(), &info) == 0) out += fmt::format("\t{}", info.st_size);
    out += '\n';
    return walkStep::Continue;
  };
  // Unlike in the recursive glob, the first unreadable folder ends the listing with an error, and
  // the lines gathered so far are discarded.
  auto failed = [&](const std::string&, const base::Error& err) {
    walk_err = err;
    return walkStep::Stop;
  };
  // A link to a folder given as the path is listed like the folder (stat follows it).
  struct stat followed {};
  if (::stat(root.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode)) {
    walkBelow(root, entry, failed);
  }
  if (walk_err) return base::Fail(listError(rp, "ls -R", walk_err));
  // Also the answer when the path exists but is not a folder, since the walk is then left out.
  if (out.empty()) return std::string("(empty directory tree)");
  return out;
}

}  // namespace
}  // namespace glob_ls_detail

base::Result<std::vector<std::string>> expandGlob(const std::string& pattern) {
  using namespace glob_ls_detail;
  // Matching against an empty name tests the syntax of the whole pattern up front. Otherwise a
  // malformed one could pass unnoticed when there is no name to compare it with.
  if (auto ok = paths::MatchShellPattern(pattern, ""); !ok) return base::Fail(ok.error());
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    struct stat st {};
    // A pattern without special characters is only tested for existence. lstat lets a dangling
    // link count as a match, and a missing file gives an empty list, not an error.
    if (::lstat(pattern.c_str(), &st) == 0) matches.push_back(pattern);
    return matches;
  }
  size_t cut = pattern.rfind('/');
  std::string dir = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  std::string_view file = std::string_view(pattern).substr(dir.size());
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  if (!hasMeta(dir)) {
    if (base::Error err = globIn(dir, file, matches)) return base::Fail(err);
    return matches;
  }
  // Each recursion has to work on a shorter pattern, or it would not end.
  if (dir == pattern) return base::Fail(paths::ErrBadPattern);
  auto dirs = expandGlob(dir);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) {
    if (base::Error err = globIn(d, file, matches)) return base::Fail(err);
  }
  return matches;
}

// ---- glob -----------------------------------------------------------------------------------

std::string globTool::Description() const {
  return "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", "
         "\"**/*.test.ts\"). Supports shell metacharacters * ? [] and the recursive ** pattern.";
}

std::string globTool::Schema() const {
  return R"j({"type":"object","properties":{"pattern":{"type":"string",)j"
         R"j("description":"Glob pattern (supports ** for recursive matching)"}},)j"
         R"j("required":["pattern"]})j";
}

base::Result<std::string> globTool::Execute(const base::Context& ctx, std::string_view args) {
  using namespace glob_ls_detail;
  auto parsed = parseRecordJson(args, "builtin.globArgs");
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  std::string pattern;
  if (base::Error err =
          jd::DecodeString(jd::Field(*parsed, "pattern"), pattern, "globArgs.pattern")) {
    return base::Fail(base::Errorf("invalid args: {}", err));
  }
  if (pattern.empty()) return base::Fail(base::NewError("pattern is required"));

  const ResolvedPath rp = resolveReadablePath(workDir, pattern, paths.get());
  // Decided on the resolved path, before the plain expansion, which treats one component at a time
  // and cannot cross folder levels.
  if (rp.Path.find("**") != std::string::npos) {
    return globRecursive(ctx, forbidRoots, rp.Path, rp.DisplayPath, rp);
  }
  auto matches = expandGlob(rp.Path);
  if (!matches) return base::Fail(globError(rp, rp.DisplayPath, matches.error()));
  // Hidden matches go before the count and the emptiness test, so they neither use up the cap nor
  // keep the fallback below from running.
  filterForbidMatches(forbidRoots, *matches);
  if (matches->empty()) {
    if (pattern.find_first_of("/\\") == std::string::npos) {
      std::string joined = paths::Join({workDir, "**", pattern});
      return globRecursive(ctx, forbidRoots, joined, joined, rp);
    }
    return std::string("(no matches)");
  }
  // The full list is known here, so the note appears only when something was really cut off.
  bool capped = matches->size() > kGlobMaxResults;
  if (capped) matches->resize(kGlobMaxResults);
  return displayGlobMatches(rp, std::move(*matches), capped);
}

// ---- ls -------------------------------------------------------------------------------------

std::string listDir::Description() const {
  return "List the entries of a directory. Directories are shown with a trailing slash; files "
         "show their byte size. Set recursive=true to list all nested files depth-first (skips "
         ".git/node_modules).";
}

std::string listDir::Schema() const {
  return R"j({"type":"object","properties":{"path":{"type":"string",)j"
         R"j("description":"Directory path (default \".\")"},)j"
         R"j("recursive":{"type":"boolean",)j"
         R"j("description":"When true, recursively list all nested files (default false)"}}})j";
}

base::Result<std::string> listDir::Execute(const base::Context&, std::string_view args) {
  using namespace glob_ls_detail;
  std::string path = ".";
  bool recursive = false;
  // Blank arguments are valid and mean the current folder, not recursive; they must not reach the
  // JSON parser.
  if (!base::TrimSpace(args).empty()) {
    auto parsed = parseRecordJson(args, "builtin.lsArgs");
    if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
    if (base::Error err = jd::DecodeString(jd::Field(*parsed, "path"), path, "lsArgs.path")) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
    if (base::Error err =
            jd::DecodeBool(jd::Field(*parsed, "recursive"), recursive, "lsArgs.recursive")) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
  }
  if (path.empty()) path = ".";

  const ResolvedPath rp = resolveReadablePath(workDir, path, paths.get());
  // A forbidden folder is answered in the same words as an empty one, for both forms of the
  // listing.
  if (confineRead(forbidRoots, rp.Path)) return std::string("(empty directory)");
  if (recursive) return listRecursive(forbidRoots, rp);

  auto names = readFolderNames(rp.Path);
  if (!names) return base::Fail(listError(rp, "ls", names.error()));
  if (names->empty()) return std::string("(empty directory)");
  std::string out;
  for (const std::string& name : *names) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder appears as a file with the link's own
    // size. An entry that vanished after the folder was read gets -1.
    const bool known = ::lstat(joinPath(rp.Path, name).c_str(), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      out += name + "/\n";
    } else {
      out += fmt::format("{}\t{}\n", name, known ? static_cast<int64_t>(st.st_size) : -1);
    }
  }
  return out;
}

}  // namespace kestovan::tool::builtin
