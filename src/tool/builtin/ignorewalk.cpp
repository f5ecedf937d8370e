/*
 * Walks a folder tree depth first in name order and leaves out hidden names, certain folder names,
 * forbidden roots and what git's ignore rules exclude. walkTree asks walkIgnorer::skip about an
 * entry, calls enter when it is a folder, and then hands it to the visitor. The ignorer keeps a
 * stack of frames whose patterns are rewritten relative to the repository root, so the top frame
 * alone decides. skip drops the frames of folders already left and enter adds new ones, so calls
 * must follow depth-first order. Patterns become RE2 expressions, and the last one that matches
 * wins.
 */
#include "tool/builtin/ignorewalk.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/env.h"
#include "base/format.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/filelines.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::tool::builtin {
namespace ignorewalk_detail {
namespace {

namespace enc = fileutil::encoding;

// Root, frames and queried paths all pass through here, so they can be compared as text. When no
// absolute path can be had, the cleaned input is used.
std::string absClean(std::string_view path) {
  auto abs = paths::Abs(path);
  return abs ? *abs : paths::CleanPath(path);
}

// target relative to base in "/" form; "" when there is no relative path.
std::string relSlash(std::string_view base, std::string_view target) {
  auto rel = paths::Rel(base, target);
  if (!rel) return "";
  std::replace(rel->begin(), rel->end(), '\\', '/');
  return *rel;
}

// A path counts as under itself. The next byte must be a slash, so "/a/bc" is not under "/a/b"; a
// dir that ends in a slash, such as "/", needs no such test.
bool underDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (!path.starts_with(dir)) return false;
  return dir.ends_with('/') || path[dir.size()] == '/';
}

// Follows links, so a dangling link counts as missing. Files and folders both count as present.
bool statFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The file's text in UTF-8 split at "\n"; none when it cannot be read. Only regular files are
// opened (an ignore file that is a FIFO would block the walk).
std::vector<std::string> readIgnoreLines(const std::string& path) {
  auto fd = openRegularFile(path);
  if (!fd) return {};
  // Takes over the descriptor, so it is closed on the failed read as well.
  fileutil::Fd owned(*fd);
  std::string bytes;
  if (readAll(owned.get(), bytes, path)) return {};
  enc::Kind kind = enc::Detect(bytes).first;
  std::string text = kind == enc::Kind::UTF8 ? std::move(bytes) : enc::Decode(bytes, kind);
  std::vector<std::string> out;
  size_t start = 0;
  // The "<=" also yields the piece after the last newline: "a\n" gives "a" and "", and an empty
  // file gives one empty line. The users of these lines skip empty ones.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.emplace_back(text, start, nl - start);
    start = nl + 1;
  }
  return out;
}

std::string homeDir() {
  auto folders = paths::CurrentOSFolders();
  return folders.user_home_dir ? folders.user_home_dir() : "";
}

// $XDG_CONFIG_HOME, else ~/.config; "" when neither is known.
std::string configDir() {
  std::string xdg = base::env::Get("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = homeDir();
  return home.empty() ? "" : paths::Join({home, ".config"});
}

// Expands "~", "~/x" and "~\x". A form such as "~name/x" comes back unchanged, as does any path
// when the home folder is unknown.
std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  // Leading separators are stripped so that what is joined to the home folder is a relative path.
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return paths::Join({home, rest});
}

// GIT_CONFIG_GLOBAL replaces both usual files. Otherwise the order matters, because
// gitConfigExcludesFile stops at the first file that gives a value.
std::vector<std::string> gitConfigPaths() {
  std::string global = base::env::Get("GIT_CONFIG_GLOBAL");
  if (!global.empty()) return {global};
  std::vector<std::string> out;
  if (std::string dir = configDir(); !dir.empty())
    out.push_back(paths::Join({dir, "git", "config"}));
  if (std::string home = homeDir(); !home.empty()) out.push_back(paths::Join({home, ".gitconfig"}));
  return out;
}

// Gives the first non-comment excludesfile value in a core section, or "". Section and key are
// compared in lower case, so "[Core]" with "excludesFile = ~/x" gives "~/x"; the "~" is expanded
// by the caller.
std::string scanGitConfigExcludes(const std::string& path) {
  constexpr size_t kMaxConfigLine = 64 * 1024;
  std::vector<std::string> lines = readIgnoreLines(path);
  bool core = false;
  for (const std::string& raw : lines) {
    // A line above 64 KiB ends the scan, and settings after it are not seen.
    if (raw.size() > kMaxConfigLine) break;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::string_view name = line;
      while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
      std::string lower = base::ToLowerASCII(name);
      size_t blank = lower.find_first_of(" \t");
      // Set anew at each section header, so keys that follow another section are passed over.
      core = base::TrimSpace(std::string_view(lower).substr(0, blank)) == "core";
      continue;
    }
    if (!core) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ToLowerASCII(base::TrimSpace(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string gitConfigExcludesFile() {
  for (const std::string& path : gitConfigPaths()) {
    std::string value = scanGitConfigExcludes(path);
    if (!value.empty()) return expandHome(value);
  }
  return "";
}

// The folders from start up to (not including) root, outermost first.
std::vector<std::string> ancestorsBetween(const std::string& root, const std::string& start) {
  // For root "/r" and start "/r/a/b" this gives "/r/a", "/r/a/b"; for start equal to root it gives
  // nothing.
  std::vector<std::string> out;
  std::string cur = start;
  while (cur != root) {
    out.push_back(cur);
    std::string parent = paths::Dir(cur);
    // The parent of the topmost folder is itself. Without this test a root that is not above start
    // would loop forever.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// The RE2 text (Latin-1, so that "?" and classes take one byte as git does) of one gitignore
// pattern body, "!" and the trailing "/" already removed.
std::string patternRegex(std::string_view p) {
  bool anchored = p.find('/') != std::string_view::npos;
  if (p.starts_with('/')) p.remove_prefix(1);
  std::string re = anchored ? "" : "(?:.*/)?";
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      size_t j = i;
      while (j < p.size() && p[j] == '*') ++j;
      // Exactly two stars that fill a whole path segment span folders. Other runs, as in "a**b" or
      // "***", act like one star and stay within a segment.
      bool whole = j - i == 2 && (i == 0 || p[i - 1] == '/') && (j == p.size() || p[j] == '/');
      if (!whole) {
        re += "[^/]*";
      } else if (j == p.size()) {
        re += ".*";  // "x/**": everything below; "**": everything
      } else {
        re += "(?:.*/)?";  // "**/" at the start or "/**/" inside: any folders, none included
        ++j;               // the "/" after it is part of the group
      }
      // The loop adds one, so this resumes at j.
      i = j - 1;
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '\\') {
      // The escaped byte is taken literally; a backslash at the very end adds nothing.
      if (i + 1 < p.size()) re += RE2::QuoteMeta(std::string(1, p[++i]));
    } else if (c == '[') {
      size_t j = i + 1;
      bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
      if (negate) ++j;
      std::string cls;
      // A "]" directly after the opening (or after the negation) is a member and does not close
      // the class, as in "[]a]".
      bool first = true;
      bool closed = false;
      for (; j < p.size(); ++j) {
        char d = p[j];
        if (d == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        // A named set such as "[:digit:]" is copied whole, since RE2 knows the same form; its
        // inner "]" must not end the class.
        if (d == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          size_t end = p.find(":]", j + 2);
          if (end != std::string_view::npos) {
            cls.append(p.substr(j, end + 2 - j));
            j = end + 1;
            continue;
          }
        }
        if (d == '\\' && j + 1 < p.size()) d = p[++j];
        if (d == '/') continue;  // a class never matches "/"
        // Between two members the dash makes a range, so "[a-z]" keeps "a-z". First or last it is
        // an ordinary byte and is escaped below: "[a-]" gives "a\-".
        if (d == '-' && !cls.empty() && j + 1 < p.size() && p[j + 1] != ']') {
          cls += '-';
          continue;
        }
        if (d == '\\' || d == ']' || d == '[' || d == '^' || d == '-') cls += '\\';
        cls += d;
      }
      // With no closing bracket the "[" stands for itself, and i stays put so that the bytes after
      // it are read as normal pattern text: "a[b" becomes "a\[b".
      if (!closed) {
        re += "\\[";
        continue;
      }
      // The slash is added to the excluded bytes, or "[!a]" would match across a folder boundary.
      if (negate) {
        re += "[^/" + cls + "]";
      } else {
        // "[/]" loses its one member, and "[]" is not a valid expression; the substitute excludes
        // all byte values and so matches nothing.
        re += cls.empty() ? "[^\\x00-\\xff]" : "[" + cls + "]";
      }
      i = j;
    } else {
      re += RE2::QuoteMeta(std::string(1, c));
    }
  }
  return re;
}

}  // namespace
}  // namespace ignorewalk_detail

namespace iwd = ignorewalk_detail;

// ---- gitignoreMatcher ------------------------------------------------------------------------

gitignoreMatcher::gitignoreMatcher(const std::vector<std::string>& lines) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  // File names may contain a newline, and ".*" has to run over it.
  opts.set_dot_nl(true);
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Only a bare "#" starts a comment; "\#x" begins with a backslash and goes on as a pattern.
    if (line.empty() || line.front() == '#') continue;
    rule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    // Taken off before the expression is built, since a slash left in place would anchor "build/"
    // to the root.
    if (line.ends_with('/')) {
      r.dirOnly = true;
      line.remove_suffix(1);
    }
    if (line.empty() || line == "/") continue;
    r.re = std::make_unique<RE2>(iwd::patternRegex(line), opts);
    // A pattern that RE2 rejects is dropped by itself; the other rules stay in force.
    if (!r.re->ok()) continue;
    rules_.push_back(std::move(r));
  }
}

// Defined where RE2 is a complete type, which deleting the owned expressions requires.
gitignoreMatcher::~gitignoreMatcher() = default;

// Goes from the last rule to the first, and the first hit settles it: after "*.log" and
// "!keep.log", "keep.log" is not ignored. Folder-only rules are passed over for files.
bool gitignoreMatcher::decide(std::string_view rel, bool is_dir) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !is_dir) continue;
    if (RE2::FullMatch(rel, *it->re)) return !it->negate;
  }
  return false;
}

bool gitignoreMatcher::Match(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return false;
  // Parents are tested from the top down, as folders. With "build/" and "!build/x" the path
  // "build/x" stays ignored, because "build" already is and a later exception cannot reach inside
  // it.
  for (size_t pos = rel.find('/'); pos != std::string_view::npos; pos = rel.find('/', pos + 1)) {
    if (pos > 0 && decide(rel.substr(0, pos), true)) return true;
  }
  return decide(rel, is_dir);
}

// ---- helpers ---------------------------------------------------------------------------------

bool isHiddenName(std::string_view name) {
  // "." and ".." are not hidden; "..." is.
  return name.size() > 1 && name.front() == '.' && name != "..";
}

std::string reanchorPattern(std::string_view pattern, std::string_view rel) {
  std::string_view neg;
  if (pattern.starts_with('!')) {
    neg = "!";
    pattern.remove_prefix(1);
  }
  if (rel.empty() || rel == ".") {
    // Root-level patterns keep their escape: "\#x" and "\!x" stay literal names.
    return std::string(neg) + std::string(pattern);
  }
  if (pattern.starts_with('\\')) pattern.remove_prefix(1);
  std::string_view body = pattern;
  if (body.ends_with('/')) body.remove_suffix(1);
  bool anchored = pattern.starts_with('/') || body.find('/') != std::string_view::npos;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  return fmt::format("{}/{}/{}{}", neg, rel, anchored ? "" : "**/", pattern);
}

std::vector<std::string> reanchorLines(const std::vector<std::string>& lines,
                                       std::string_view rel) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.push_back(reanchorPattern(line, rel));
  }
  return out;
}

std::string findRepoRoot(std::string_view path) {
  auto abs = paths::Abs(path);
  if (!abs) return "";
  std::string cur = *abs;
  struct stat st {};
  // A search may start at a file; the climb then begins in its folder.
  if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) cur = paths::Dir(cur);
  while (true) {
    // Any kind of entry named ".git" will do, a plain file included.
    if (iwd::statFile(paths::Join({cur, ".git"}))) return cur;
    std::string parent = paths::Dir(cur);
    if (parent == cur) return "";
    cur = std::move(parent);
  }
}

std::string globalExcludesFile() {
  std::string configured = iwd::gitConfigExcludesFile();
  // A configured file that does not exist falls through to the default place in the configuration
  // folder.
  if (!configured.empty() && iwd::statFile(configured)) return configured;
  std::string dir = iwd::configDir();
  if (dir.empty()) return "";
  std::string file = paths::Join({dir, "git", "ignore"});
  return iwd::statFile(file) ? file : "";
}

// ---- walkIgnorer -----------------------------------------------------------------------------

walkIgnorer::walkIgnorer(std::string_view start, std::vector<std::string> forbid_roots)
    : root(iwd::absClean(start)), forbidRoots(std::move(forbid_roots)) {
  repoRoot = findRepoRoot(root);
  // Without a repository there are no frames, and ignored answers false throughout; skip still
  // applies its other tests.
  if (repoRoot.empty()) return;
  std::vector<std::string> base;
  auto add = [&](const std::string& file) {
    for (std::string& p : reanchorLines(iwd::readIgnoreLines(file), "")) base.push_back(p);
  };
  // Later patterns win, so the sources go from the most general to the most specific, and the
  // repository's .gitignore can override the other two.
  if (std::string global = globalExcludesFile(); !global.empty()) add(global);
  add(paths::Join({repoRoot, ".git", "info", "exclude"}));
  add(paths::Join({repoRoot, ".gitignore"}));
  push(repoRoot, {}, std::move(base));
  // Ignore files between the repository root and the start apply as well, though the walk itself
  // never visits those folders. The start's own file is read here too.
  for (const std::string& dir : iwd::ancestorsBetween(repoRoot, root)) {
    push(dir, topPatterns(),
         reanchorLines(iwd::readIgnoreLines(paths::Join({dir, ".gitignore"})),
                       iwd::relSlash(repoRoot, dir)));
  }
  // Needs the frames pushed above. When the start is itself hidden or ignored, its contents would
  // be ruled out by the same rules, so filtering is turned off for a folder that was named
  // directly.
  disabled = isHiddenName(paths::Base(root)) || ignored(root, true);
}

walkIgnorer newWalkIgnorer(std::string_view start, std::vector<std::string> forbid_roots) {
  return walkIgnorer(start, std::move(forbid_roots));
}

// Returns a copy: push grows frames while it reads the inherited list, and a reference into the
// old top could dangle.
std::vector<std::string> walkIgnorer::topPatterns() const {
  return frames.empty() ? std::vector<std::string>{} : frames.back().patterns;
}

void walkIgnorer::push(std::string dir, const std::vector<std::string>& inherited,
                       std::vector<std::string> own) {
  // A folder that adds no patterns needs no frame, since the one below still holds for it. The
  // repository root gets one regardless, as the bottom of the stack.
  if (own.empty() && dir != repoRoot) return;
  std::vector<std::string> patterns = inherited;
  for (std::string& p : own) patterns.push_back(std::move(p));
  std::shared_ptr<const gitignoreMatcher> gi;
  if (!patterns.empty()) {
    // Matchers are shared by equal pattern lists, so coming back to the same patterns does not
    // compile them again.
    std::string key = iwd::joinLines(patterns);
    auto it = compiled.find(key);
    if (it == compiled.end()) {
      it = compiled.emplace(std::move(key), std::make_shared<gitignoreMatcher>(patterns)).first;
    }
    gi = it->second;
  }
  frames.push_back({std::move(dir), std::move(patterns), std::move(gi)});
}

bool walkIgnorer::skip(std::string_view given, std::string_view name, bool is_dir) {
  // The loop drops frames of folders the walk has left: after "/r/a", asking about "/r/b" removes
  // the frame of "/r/a". The bottom frame stays.
  std::string path = iwd::absClean(given);
  while (frames.size() >= 2 && !iwd::underDir(path, frames.back().dir)) frames.pop_back();
  // The start is never skipped, whatever its name.
  if (path == root || disabled) return false;
  if (isHiddenName(name)) return true;
  if (is_dir && skipDirName(name)) return true;
  if (skipForbidDir(forbidRoots, path, is_dir)) return true;
  return ignored(path, is_dir);
}

// Call it after skip for the same folder. skip removes the frames of finished siblings, whose
// patterns would otherwise be inherited here.
void walkIgnorer::enter(std::string_view given) {
  // Outside a repository no ignore file applies, so none is read.
  if (disabled || repoRoot.empty()) return;
  std::string path = iwd::absClean(given);
  // The constructor has read this folder's ignore file; a second push would only repeat its
  // patterns.
  if (path == root) return;
  push(path, topPatterns(),
       reanchorLines(iwd::readIgnoreLines(paths::Join({path, ".gitignore"})),
                     iwd::relSlash(repoRoot, path)));
}

bool walkIgnorer::ignored(std::string_view path, bool is_dir) const {
  if (frames.empty() || !frames.back().gi) return false;
  std::string rel = iwd::relSlash(repoRoot, path);
  // The repository root itself and paths outside it have no name that the patterns could match.
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return false;
  return frames.back().gi->Match(rel, is_dir);
}

// ---- walkTree --------------------------------------------------------------------------------

namespace ignorewalk_detail {
namespace {

// A link to a folder has is_dir false, which is what keeps the walk from descending into it.
struct dirEntry {
  std::string name;
  bool is_dir;
  bool is_link;
};

// The entries of a folder sorted by name; empty when it cannot be read.
std::vector<dirEntry> readSortedDir(const std::string& dir) {
  std::vector<dirEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return out;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    bool is_link = e->d_type == DT_LNK;
    // Some file systems do not report the type, so it is looked up. lstat keeps a link a link; if
    // it fails, the entry is neither folder nor link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = dir + "/" + std::string(name);
      bool ok = ::lstat(full.c_str(), &st) == 0;
      is_dir = ok && S_ISDIR(st.st_mode);
      is_link = ok && S_ISLNK(st.st_mode);
    }
    out.push_back({std::string(name), is_dir, is_link});
  }
  // Byte order, independent of the locale and of the order in which the system lists the folder.
  // Capped searches rely on it for a repeatable result.
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinChild(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Avoids "//x" when the walk starts at "/".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace
}  // namespace ignorewalk_detail

void walkTree(const base::Context& ctx, std::string_view start, walkIgnorer& ignorer,
              const std::function<walkStep(const walkEntry&)>& visit) {
  if (ctx.Done()) return;
  std::string top(start);
  // The start itself is followed when it is a link (a workspace reached through one); links below
  // it are not.
  struct stat st {};
  bool top_dir = ::stat(top.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string top_name = paths::Base(top);
  if (ignorer.skip(top, top_name, top_dir)) return;
  if (top_dir) ignorer.enter(top);
  // A start that is not a folder gets this one visit and the walk is over.
  if (visit({top, top_name, top_dir, true}) == walkStep::kStop || !top_dir) return;

  // An explicit stack in place of recursion, so a deep tree does not use up the call stack. next
  // is the position at which a folder resumes after a subfolder is done.
  struct level {
    std::string dir;
    std::vector<iwd::dirEntry> entries;
    size_t next = 0;
  };
  std::vector<level> stack;
  stack.push_back({top, iwd::readSortedDir(top)});
  while (!stack.empty()) {
    level& cur = stack.back();
    if (cur.next == cur.entries.size()) {
      stack.pop_back();
      continue;
    }
    // Tested before each entry, so a cancelled walk also stops in the middle of a large folder.
    if (ctx.Done()) return;
    const iwd::dirEntry& e = cur.entries[cur.next++];
    std::string path = iwd::joinChild(cur.dir, e.name);
    if (ignorer.skip(path, e.name, e.is_dir)) continue;
    if (e.is_dir) ignorer.enter(path);
    // A stop ends the whole walk, not just the current folder.
    if (visit({path, e.name, e.is_dir, e.is_link}) == walkStep::kStop) return;
    if (e.is_dir) {
      std::vector<iwd::dirEntry> entries = iwd::readSortedDir(path);
      // Growing the stack may move its levels, so cur and e must not be used after this; path is a
      // separate string and can be moved in.
      stack.push_back({std::move(path), std::move(entries)});
    }
  }
}

}  // namespace kestovan::tool::builtin
