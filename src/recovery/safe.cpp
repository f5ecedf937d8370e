// Known-safe mutations, the task-grant boundaries of single high-risk commands, and the write
// scope of a call (which paths it writes, and whether a proposal leaves the failed call's
// neighbourhood).
#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "paths/paths.h"
#include "recovery/rules.h"
#include "recovery/words.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::recovery {
namespace {

using Words = std::span<const std::string>;
using internal::WordSet;

// ASCII-case-insensitive prefix test (the prefixes compared here are ASCII).
bool safeHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    // Only s is folded, so prefix must be passed in lower case: "-Ro/r" matches "-r", but an
    // upper-case letter in prefix could never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The tables for one command name, wrappers already removed; words are known not high risk.
bool safeCommandTable(const std::string& name, Words words) {
  // These names pass whatever their arguments are, which holds only because the caller has already
  // refused the high-risk forms.
  if (internal::wordIn(name, {"cp", "mv", "ln", "mkdir", "touch", "sed", "ruff", "biome", "black",
                              "eslint", "prettier", "gofmt", "goimports", "rustfmt"})) {
    return true;
  }
  const std::vector<std::string> args = lowerFields(words.subspan(1));
  auto has = [&](WordSet set) { return internal::hasAnyWord(args, set); };
  // A name with a table is decided by that table alone. "cargo tree" matches no listed word and is
  // refused without reaching the read-only test at the end.
  if (name == "uv") return has({"add", "remove", "sync", "lock"});
  if (name == "cargo") {
    return has({"add", "remove", "update", "build", "check", "test", "fmt", "fix", "clippy"});
  }
  if (name == "poetry") return has({"add", "remove", "install", "update", "lock", "sync"});
  if (name == "go") {
    return has({"get", "mod", "work", "fmt", "build", "test"}) && !has({"install", "clean"});
  }
  if (name == "npm") {
    return has({"install", "add", "remove", "uninstall", "update", "dedupe"}) &&
           !internal::hasScopeFlag(args);
  }
  if (name == "pnpm") {
    return has({"install", "add", "remove", "update", "dedupe", "import"}) &&
           !internal::hasScopeFlag(args);
  }
  if (name == "yarn") {
    // Yarn also spells the global scope as a subcommand, which hasScopeFlag does not match; "yarn
    // global add x" contains "add" but is refused by the word "global".
    return has({"install", "add", "remove", "up", "upgrade", "dedupe"}) &&
           !internal::hasScopeFlag(args) && !has({"global"});
  }
  if (name == "composer") {
    return has({"require", "remove", "update", "install", "dump-autoload"}) &&
           !internal::hasScopeFlag(args) && !has({"global"});
  }
  if (name == "dotnet") {
    return has({"add", "remove", "restore", "build", "test", "format"}) &&
           !internal::hasScopeFlag(args);
  }
  if (name == "git") return gitCommandKnownSafe(args);
  if (name == "gh") return !ghCommandHighRisk(args);
  // curl's short options differ by case ("-o" and "-O"), so it gets the words as written, not the
  // lowered args.
  if (name == "curl") return !curlCommandHighRisk(words.subspan(1));
  if (name == "wget") return !wgetCommandHighRisk(args);
  if (internal::wordIn(name, {"http", "https", "xh"})) return !httpCommandHighRisk(args);

  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return shellsafe::CommandIsReadOnly(text).ok;
}

// The key is a readable prefix plus a fingerprint of tool, subject and preview; display has no
// part in it. Two spellings of one operation share a key when the caller reduces them to the same
// subject and preview.
TaskGrantBoundary safeBoundary(std::string prefix, std::string_view pseudo_tool,
                               std::string_view subject, std::string_view preview,
                               std::string display) {
  return {.Key = std::move(prefix) + CallFingerprint(pseudo_tool, subject, preview, ""),
          .Display = std::move(display)};
}

}  // namespace

// Peels off one wrapper per turn until a real command is left for the tables: "env CC=cc mkdir x"
// becomes "mkdir x" and passes, "env CC=cc make" ends at "make" and is refused.
bool commandFieldsKnownSafeMutation(std::span<const std::string> words) {
  // Must come first: the tables accept "git stash" by its subcommand alone, so "git stash drop" is
  // stopped only by this test.
  if (words.empty() || commandFieldsHighRisk(words)) return false;
  // The high-risk test removed the same wrappers, so the wrapped command is not high risk
  // either and is not tested again.
  while (!words.empty()) {
    const std::string name = commandName(words.front());
    const shellsafe::Unwrapped wrapped = shellsafe::UnwrapCommandWrapper(name, words);
    switch (wrapped.step) {
      case shellsafe::UnwrapStep::kNotWrapper:
        return safeCommandTable(name, words);
      case shellsafe::UnwrapStep::kUnwrapped:
        words = wrapped.words;
        break;
      // The wrapper only looks a name up, as in "command -v rg", and does not run it.
      case shellsafe::UnwrapStep::kLookup:
        return true;
      case shellsafe::UnwrapStep::kFailed:
        return false;
    }
  }
  return false;
}

// Returns the first word that is neither an option nor the value of one listed below, or "" if
// there is none. The callers here pass lowered words, so "-c" also covers "-C".
std::string gitSubcommand(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    // Only the separate form takes a second word; "--git-dir=.git" is one word and is passed over
    // like other options.
    if (internal::wordIn(w, {"-c", "--git-dir", "--work-tree", "--namespace"})) {
      i++;  // and its value
    } else if (!w.starts_with("-")) {
      return w;
    }
  }
  return "";
}

// An allow list over the subcommand alone: "checkout" is absent and so not known safe, and
// dangerous arguments must have been refused beforehand.
bool gitCommandKnownSafe(std::span<const std::string> args) {
  static constexpr std::string_view kSafe[] = {
      "add",          "am",        "apply",       "blame",    "branch",   "cat-file", "cherry",
      "cherry-pick",  "clone",     "commit",      "config",   "describe", "diff",     "fetch",
      "for-each-ref", "grep",      "init",        "log",      "ls-files", "ls-tree",  "merge",
      "name-rev",     "pull",      "rebase",      "reflog",   "remote",   "reset",    "restore",
      "rev-list",     "rev-parse", "revert",      "shortlog", "show",     "stash",    "status",
      "switch",       "tag",       "whatchanged", "worktree"};
  const std::string sub = gitSubcommand(args);
  return std::find(std::begin(kSafe), std::end(kSafe), sub) != std::end(kSafe);
}

// An empty boundary means that no grant can cover the command. "env A=1 git push origin main"
// takes two turns: the first drops the wrapper, the second hands the rest to the push rule.
TaskGrantBoundary commandFieldsTaskGrantBoundary(std::span<const std::string> words) {
  while (!words.empty()) {
    const std::string name = commandName(words.front());
    if (name == "git") return gitPushTaskGrantBoundary(words.subspan(1));
    if (name == "gh") return ghTaskGrantBoundary(words.subspan(1));
    // Only "env" and "command" pass a boundary through; a command under any other wrapper
    // ("nohup", "timeout", ...) has none.
    if (name != "env" && name != "command") return {};
    const shellsafe::Unwrapped wrapped = shellsafe::UnwrapCommandWrapper(name, words);
    if (wrapped.step != shellsafe::UnwrapStep::kUnwrapped) return {};
    words = wrapped.words;
  }
  return {};
}

// Accepts one narrow form, one ref pushed to one remote with a few listed flags, so that the grant
// covers what its display says.
TaskGrantBoundary gitPushTaskGrantBoundary(std::span<const std::string> args) {
  // Shares its indexes with args: options are matched in lower case, while remote and ref are
  // taken from args because git's ref names are case-sensitive.
  const std::vector<std::string> lowered = lowerFields(args);
  if (gitSubcommand(lowered) != "push") return {};
  for (const auto& w : lowered) {
    // Forcing, deleting and pushing several refs are refused wherever the word stands; the
    // prefixes also catch "--force-with-lease", ":old" (delete) and "+main" (force).
    if (internal::wordIn(w, {"-f", "--force", "--mirror", "--delete", "--prune", "--all", "--tags",
                             "--follow-tags"}) ||
        w.starts_with("--force") || w.starts_with(":") || w.starts_with("+")) {
      return {};
    }
  }
  // A push behind global options ("-c", "-C") may act on another repository or configuration.
  if (lowered.front() != "push") return {};
  std::vector<std::string> positionals;
  for (size_t i = 1; i < args.size(); i++) {
    if (internal::wordIn(lowered[i], {"-q", "-u", "-v", "--quiet", "--verbose", "--progress",
                                      "--no-progress", "--set-upstream"})) {
      continue;
    }
    // An unlisted option ends the matter, because it may take a value that would otherwise count
    // as a positional, as in "-o ci.skip".
    if (lowered[i].starts_with("-")) return {};
    positionals.emplace_back(base::TrimUnicodeSpace(args[i]));
  }
  // With only a remote, git's configuration picks the ref; with a third word, more than one ref is
  // pushed.
  if (positionals.size() != 2 || positionals[0].empty() || positionals[1].empty()) return {};
  const std::string& remote = positionals[0];
  std::string_view refspec = positionals[1];
  if (refspec.find('*') != std::string_view::npos) return {};
  std::string_view ref = refspec;
  // The grant is keyed on the destination: "HEAD:main" splits into source "HEAD" and ref "main",
  // the same ref that plain "main" gives.
  if (size_t colon = refspec.find(':'); colon != std::string_view::npos) {
    std::string_view source = base::TrimUnicodeSpace(refspec.substr(0, colon));
    ref = base::TrimUnicodeSpace(refspec.substr(colon + 1));
    if (source.empty() || ref.empty()) return {};
  }
  // Where HEAD points is not fixed by the command, so a grant could not name the operation.
  if (ref == "HEAD" || ref == "@") return {};
  return safeBoundary("bash:git.push:", "git.push", remote, ref,
                      "git push " + remote + " \u2192 " + std::string(ref));
}

TaskGrantBoundary ghTaskGrantBoundary(std::span<const std::string> args) {
  const std::vector<std::string> lowered = lowerFields(args);
  const GhCommandGroup g = ghCommandGroup(lowered);
  if (g.group != "pr" && g.group != "issue") return {};
  if (g.rest.empty() || g.rest[0] != "comment") return {};
  if (internal::hasAnyWord(lowered, {"--edit-last", "--delete-last"})) return {};
  // Stands for a command that names no repository; writing "--repo current" therefore gives the
  // same key.
  std::string repo = "current";
  // A later option replaces an earlier one: "-R a/b pr comment 3 -Rc/d" ends with "c/d".
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& l = lowered[i];
    const std::string_view written = base::TrimUnicodeSpace(args[i]);
    if ((l == "--repo" || l == "-r") && i + 1 < args.size()) {
      repo = args[i + 1];
    } else if (safeHasPrefixFold(written, "--repo=")) {
      repo = base::TrimUnicodeSpace(written.substr(7));
    } else if (safeHasPrefixFold(written, "-r") && l.size() > 2) {
      repo = base::TrimUnicodeSpace(written.substr(2));
    }
  }
  if (g.rest.size() < 2) return {};
  const std::string_view target = base::TrimUnicodeSpace(g.rest[1]);
  // An option in this place, as in "gh pr comment --body ok 12", means the target was not found,
  // so there is no grant.
  if (target.empty() || target.starts_with("-") || target == "current") return {};
  const std::string_view repository = base::TrimUnicodeSpace(repo);
  // An empty repository ("--repo=") names no repository a person could check.
  if (repository.empty()) return {};
  std::string display = "gh " + g.group + " comment " + std::string(target);
  if (repository != "current") display += " --repo " + std::string(repository);
  return safeBoundary("bash:gh." + g.group + ".comment:", "gh." + g.group + ".comment", repository,
                      target, std::move(display));
}

// ---- Write scopes -----------------------------------------------------------------------------

std::vector<std::string> uniqueStrings(std::span<const std::string> items) {
  // Keeps the order of first appearance: {" a", "b", "a "} gives {"a", "b"}.
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) {
    const std::string_view t = base::TrimUnicodeSpace(item);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

// Reads top-level keys only; text that is not a JSON object yields no paths, not an error.
std::vector<std::string> pathsFromArgs(std::string_view args) {
  if (args.empty()) return {};
  auto parsed = base::ParseJson(args);
  if (!parsed || !parsed->is_object()) return {};
  std::vector<std::string> out;
  for (std::string_view key : {"path", "file_path", "file", "target", "destination", "source_path",
                               "destination_path", "old_path", "new_path"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) continue;
    const std::string_view value = base::TrimUnicodeSpace(it->get_ref<const std::string&>());
    if (!value.empty()) out.emplace_back(value);
  }
  return uniqueStrings(out);
}

std::vector<std::string> WriteScopePaths(std::string_view tool, std::string_view args) {
  const std::string_view name = base::TrimUnicodeSpace(tool);
  std::vector<std::string> out;
  // Cleaning can make two paths equal that pathsFromArgs saw as different, such as "x/y" and
  // "x/y/", so duplicates are removed once more at the end.
  for (const auto& p : pathsFromArgs(args)) out.push_back(paths::CleanPath(p));
  if (name == "multi_edit" || name == "multi-edit") {
    auto parsed = base::ParseJson(args);
    if (parsed && parsed->is_object()) {
      auto edits = parsed->find("edits");
      if (edits != parsed->end() && edits->is_array()) {
        for (const auto& edit : *edits) {
          if (!edit.is_object()) continue;
          auto path = edit.find("path");
          if (path == edit.end() || !path->is_string()) continue;
          const std::string_view p = base::TrimUnicodeSpace(path->get_ref<const std::string&>());
          if (!p.empty()) out.push_back(paths::CleanPath(p));
        }
      }
    }
  }
  // The "command" text is not searched, so a shell call has paths only if it carries one of the
  // path keys; duplicates stay.
  if (name == "bash") return out;
  return uniqueStrings(out);
}

bool ScopeExpanded(const FailureEvent* failure, const agent::RecoveryProposal& proposal) {
  if (proposal.ExpandedScope) return true;
  if (failure == nullptr) return false;
  const std::vector<std::string> failed = WriteScopePaths(failure->Tool, failure->Args);
  const std::vector<std::string> proposed = WriteScopePaths(proposal.Tool, proposal.Args);
  // Without paths on both sides there is nothing to compare, so false can also mean that the scope
  // is unknown.
  if (failed.empty() || proposed.empty()) return false;
  // The failed paths and their folders: the same file, its siblings and the files directly
  // inside a failed folder stay inside; anything deeper or elsewhere widens the change.
  std::set<std::string> neighbourhood;
  for (const auto& p : failed) {
    neighbourhood.insert(paths::CleanPath(p));
    neighbourhood.insert(paths::Dir(p));
  }
  for (const auto& p : proposed) {
    const std::string cleaned = paths::CleanPath(p);
    // After a failure on "src/a.txt" the set holds that file and "src": "src/b.txt" matches by its
    // folder, while "src/sub/c.txt" has the folder "src/sub" and widens the change.
    if (!neighbourhood.contains(cleaned) && !neighbourhood.contains(paths::Dir(cleaned))) {
      return true;
    }
  }
  return false;
}

}  // namespace kestovan::recovery
