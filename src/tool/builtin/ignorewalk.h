// Git's ignore rules for recursive walks: a gitignore pattern matcher, the walker filter that keeps
// one matcher per folder level of a depth-first walk (hidden names, the skip-directory table,
// forbidden read roots and the repository's ignore files: the global excludes file named by git's
// configuration, .git/info/exclude and every .gitignore from the repository root down), and a
// depth-first walk in lexical order built on it. Git itself is never run; its configuration and
// ignore files are read directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace re2 {
class RE2;
}

namespace kestovan::tool::builtin {

// A compiled list of gitignore pattern lines (blank lines and "#" comments skipped, "!" negates,
// "\" escapes, a trailing "/" matches folders only, a pattern with an inner or leading "/" is
// anchored at the matcher's root, "**" spans folders). The last matching pattern decides, and a
// pattern that matches a folder also matches everything below it (a negation cannot take a path
// back out of an ignored folder, as in git). Lines that do not compile are left out.
class gitignoreMatcher {
 public:
  explicit gitignoreMatcher(const std::vector<std::string>& lines);
  ~gitignoreMatcher();
  gitignoreMatcher(const gitignoreMatcher&) = delete;
  gitignoreMatcher& operator=(const gitignoreMatcher&) = delete;

  // Whether the slash-separated path relative to the root is ignored.
  bool Match(std::string_view rel, bool is_dir) const;
  bool Empty() const { return rules_.empty(); }

 private:
  struct rule {
    std::unique_ptr<re2::RE2> re;
    bool negate = false;
    bool dirOnly = false;
  };
  // The decision of the last rule matching rel alone; false when none matches.
  bool decide(std::string_view rel, bool is_dir) const;

  std::vector<rule> rules_;
};

// One folder level of a walk that brought ignore patterns.
struct ignoreFrame {
  std::string dir;
  std::vector<std::string> patterns;  // inherited first, all anchored at the repository root
  std::shared_ptr<const gitignoreMatcher> gi;
};

// The filter of one depth-first walk (not shared between walks or threads). Call skip for every
// entry (the start folder first) and, for each folder skip let through, enter right after it.
class walkIgnorer {
 public:
  // A walker for a walk that starts at start; reads the repository's ignore files down to it.
  walkIgnorer(std::string_view start, std::vector<std::string> forbid_roots);

  // True when the entry must be left out (a folder is then not entered). Pops the frames of
  // folders the walk has left.
  bool skip(std::string_view path, std::string_view name, bool is_dir);
  // Loads a folder's .gitignore and pushes a frame when it brings patterns.
  void enter(std::string_view path);
  // Whether the ignore rules in force ignore path.
  bool ignored(std::string_view path, bool is_dir) const;

  const std::string& Root() const { return root; }
  const std::string& RepoRoot() const { return repoRoot; }
  bool Disabled() const { return disabled; }
  size_t Depth() const { return frames.size(); }

 private:
  void push(std::string dir, const std::vector<std::string>& inherited,
            std::vector<std::string> own);
  std::vector<std::string> topPatterns() const;

  std::string root;
  std::string repoRoot;
  bool disabled = false;
  std::vector<ignoreFrame> frames;
  std::map<std::string, std::shared_ptr<const gitignoreMatcher>> compiled;
  std::vector<std::string> forbidRoots;
};

walkIgnorer newWalkIgnorer(std::string_view start, std::vector<std::string> forbid_roots);

// A path name longer than one character that begins with "." and is not "..".
bool isHiddenName(std::string_view name);
// The pattern of an ignore file in the folder rel (relative to the repository root, "/" form)
// rewritten to hold at the repository root.
std::string reanchorPattern(std::string_view pattern, std::string_view rel);
// The usable lines of an ignore file, trailing blanks removed, re-anchored to rel.
std::vector<std::string> reanchorLines(const std::vector<std::string>& lines, std::string_view rel);
// The folder at or above path that holds a ".git" entry; "" when there is none.
std::string findRepoRoot(std::string_view path);
// The global excludes file: core.excludesFile of git's global configuration when it exists,
// else $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore); "" when there is none.
std::string globalExcludesFile();

// What a walk does after an entry.
enum class walkStep { kContinue, kStop };

// One entry of a walk: its path (the start folder joined with the relative part), its name,
// whether it is a folder and whether it is a symbolic link (links below the start are not
// followed: a link is never a folder here).
struct walkEntry {
  const std::string& path;
  std::string_view name;
  bool is_dir;
  bool is_link = false;
};

// Walks the tree under start depth-first, the entries of each folder in lexical order, the start
// folder itself first, leaving out what ignorer skips. visit sees every entry that is not left
// out (folders before their contents); the walk ends when it returns kStop or when ctx ends.
// Folders that cannot be read are passed over. A start that is not a folder is visited alone; a
// start that is a link to a folder is walked.
void walkTree(const base::Context& ctx, std::string_view start, walkIgnorer& ignorer,
              const std::function<walkStep(const walkEntry&)>& visit);

}  // namespace kestovan::tool::builtin
