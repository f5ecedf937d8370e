// Install planning: one source text (a URL, a repository on the code-hosting site, a local file
// or folder, a package name) turned into the list of actions an apply would run.
//
// Planning builds no action itself: every action comes whole from the builders of the skill, MCP
// and plugin package actions; here the builders are chosen, fed and their results ordered, and
// failures of one possibility become warnings or end the plan. Nothing here writes a file or a
// setting (the plugin package planner may prepare a temporary clone, which the actions' cleanup
// removes). Network requests run one after another through the tool's guarded client.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installsource/classify.h"
#include "installsource/records.h"
#include "installsource/skills.h"

namespace kestovan::installsource {

// Limits of the repository skill scan: folders down to this depth below the starting path (the
// start is depth 0), at most this many skills.
inline constexpr int kGitHubSkillScanMaxDepth = 3;
inline constexpr size_t kGitHubSkillScanMaxCandidates = 200;

// What a planning step gives: actions in plan order, warnings, and an error (then no actions).
struct planResult {
  std::vector<action> actions;
  std::vector<std::string> warnings;
  base::Error err;
};

// One entry of a repository contents listing; other members of the listing are ignored.
struct githubContentEntry {
  std::string Name;
  std::string Path;  // from the repository root
  std::string Type;  // "file" and "dir" are used
  std::string DownloadURL;

  bool operator==(const githubContentEntry&) const = default;
};

// The entry point: the plan of req.Source (a "git:" + web host source is read as its https
// address, and the actions show that form).
planResult plan(const installSourceTool& t, const base::Context& ctx, request req);

// http and https sources.
planResult planURL(const installSourceTool& t, const base::Context& ctx, const request& req);
// One file fetched from address, planned as ".mcp.json" or as a Markdown skill.
planResult planDownloadedURL(const installSourceTool& t, const base::Context& ctx,
                             std::string_view address, const request& req);
// A repository address probed for a ".mcp.json" and for skills, ref by ref ("main" then
// "master" when the address names none). Failures are warnings; err is always empty.
planResult tryGitHubRepo(const installSourceTool& t, const base::Context& ctx, const request& req);
// The skills of one ref of a repository, each copied.
planResult planGitHubSkillRepo(const installSourceTool& t, const base::Context& ctx,
                               std::string_view ref, const request& req, const gitHubRepoRef& repo);

struct gitHubSkillScan {
  std::vector<skillCandidate> candidates;  // sorted by name
  std::vector<std::string> warnings;
  base::Error err;
};
// The skills below the repository's sub-path, listing by listing.
gitHubSkillScan scanGitHubSkills(const installSourceTool& t, const base::Context& ctx,
                                 std::string_view ref, const request& req,
                                 const gitHubRepoRef& repo);

struct gitHubSkillFile {
  skillCandidate candidate;
  bool found = false;
  std::string warning;  // empty when there is nothing to say
};
// One file of a listing: fetched and parsed when it is Markdown.
gitHubSkillFile githubSkillCandidate(const installSourceTool& t, const base::Context& ctx,
                                     std::string_view repoName, const request& req,
                                     const githubContentEntry& entry);
// The contents listing of one folder of the repository at ref, from the tool's API base.
base::Result<std::vector<githubContentEntry>> fetchGitHubContents(const installSourceTool& t,
                                                                  const base::Context& ctx,
                                                                  std::string_view ref,
                                                                  std::string_view path,
                                                                  const gitHubRepoRef& repo);
// Folders a repository scan never lists (".git", ".github", "assets", "scripts", "references",
// "node_modules", any letter case, and the blank name).
bool skipSkillRepoDir(std::string_view name);

// A local file or folder (absolute path, its information following links).
planResult planLocal(const installSourceTool& t, const std::string& path, const struct stat& info,
                     const request& req);
// The skill actions of a local file or folder.
base::Result<std::vector<action>> localSkillActions(const installSourceTool& t,
                                                    const std::string& path,
                                                    const struct stat& info, const request& req);

}  // namespace kestovan::installsource
