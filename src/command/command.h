// Custom slash commands: Markdown files holding reusable prompts, found under an ordered list of
// folders ("roots") and named by their path inside the root ("git/commit.md" is "git:commit").
// Roots arrive in increasing precedence: a later root's file replaces an earlier one of the same
// name. Commands of plugin packages get "<plugin>:<name>" and, when their short name is unique
// and free, a hidden bare alias. The package keeps no state: every load walks the folders again.
//
// The model reaches the commands through the read-only "slash_command" tool, built from entries
// its callers assemble (skills first, then the commands that are not hidden).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tool/tool.h"

namespace kestovan::command {

// One loaded command.
struct Command {
  std::string Name;         // typed after "/", without the slash
  std::string Description;  // front-matter "description", or ""
  std::string ArgHint;      // front-matter "argument-hint", or ""
  std::string Body;         // the prompt template, trimmed
  std::string Source;       // the file as walked (absolute; a linked folder keeps the link's path)
  std::string Plugin;       // owning plugin package (trimmed), "" for ordinary roots
  std::string ShortName;    // for plugin commands: the name inside the plugin's root
  bool Hidden = false;      // the bare alias of a plugin command

  // The body with "$ARGUMENTS", "$1"... and "$$" expanded in one left-to-right pass; inserted
  // words are never expanded again. Never fails.
  std::string Render(const std::vector<std::string>& args) const;

  bool operator==(const Command&) const = default;
};

// A folder of command files and the plugin package that owns it ("" for ordinary folders).
struct Root {
  std::string Path;
  std::string Plugin;

  bool operator==(const Root&) const = default;
};

// The state of one folder, for diagnostics.
struct RootInfo {
  std::string Dir;     // absolute, or as passed in when it cannot be made absolute
  std::string Status;  // "ok", "missing", "not-directory", "unreadable"

  bool operator==(const RootInfo&) const = default;
};

inline constexpr std::string_view CandidateWinner = "winner";
inline constexpr std::string_view CandidateShadowed = "shadowed";
inline constexpr std::string_view CandidateError = "error";

// One command file seen by Inspect.
struct Candidate {
  std::string Name;
  std::string Description;
  std::string Path;        // the file
  std::string Root;        // the absolute folder it was found under
  std::string Status;      // CandidateWinner, CandidateShadowed or CandidateError
  std::string WinnerPath;  // shadowed only: the file that wins the name
  std::string Error;       // error only: the read error's text

  bool operator==(const Candidate&) const = default;
};

// The commands of folders without plugin owners (LoadRoots of them).
struct LoadResult {
  std::vector<Command> commands;  // sorted by Name; also filled when err is set
  base::Error err;                // "command load: <problems joined by "; ">" for unreadable files
};
LoadResult Load(const std::vector<std::string>& dirs);
// The commands of roots given in increasing precedence, sorted by Name.
LoadResult LoadRoots(const std::vector<Root>& roots);

struct InspectResult {
  std::vector<RootInfo> roots;        // one per folder, in the order given
  std::vector<Candidate> candidates;  // by name, then winner, shadowed, error
  std::vector<Command> winners;       // sorted by Name
};
// A diagnostic view of plain command folders. Never fails.
InspectResult Inspect(const std::vector<std::string>& dirs);

// One entry of the slash_command tool.
struct SlashEntry {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::function<std::string(const std::vector<std::string>& args)> Render;
};

// The read-only "slash_command" tool over the entries (names trimmed, one leading "/" removed,
// blank names skipped, a later entry replacing an earlier one of the same name). Never changed
// after it is built, so any number of tasks may call it at once.
tool::ToolPtr NewSlashCommandTool(const std::vector<SlashEntry>& entries);

// ---- Steps of the loaders (for the package and its tests) ---------------------------------------

// Walks dir in name order and hands every command file (a regular file, or a link to one, whose
// extension is ".md" in any letter case) to fn. Links are followed; a folder whose real path is
// already in visited is skipped, so linked and looping folders are walked once. Paths keep the
// links they were reached through. Folders that cannot be listed and links whose target cannot be
// examined are skipped silently.
void walkCommands(const std::string& dir, std::set<std::string>& visited,
                  const std::function<void(const std::string& path)>& fn);
// The command in the file at path below root (absolute), or the read error.
base::Result<Command> parseFile(const std::string& root, const std::string& path);
// The name the file at path below root gets: its relative path with ".md" cut and "/" as ":".
std::string guessName(const std::string& root, const std::string& path);
// "ok", "missing", "not-directory" or "unreadable".
std::string rootStatus(const std::string& dir);

}  // namespace kestovan::command
