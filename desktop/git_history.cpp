// The branch switcher and the history panel. The branch operations need the local working tree
// and refuse a remote target; history and commit detail are Remote V1 requests there.
//
// Beyond gitrun's safety settings: "log" and "show" get "--no-show-signature" (a repository's
// "log.showSignature" would start its "gpg.program" for a signed commit); "show" gets no external
// diff or textconv, no colour (a repository's "color.ui=always" would put escapes into the
// patch) and a submodule's moved commit as its two ids (a longer form runs a diff inside the
// submodule under its own configuration, its external diff among it); and "checkout" does not
// recurse into submodules, for the same reason.
//
// Each run is bounded on the App's clock: a checkout, which may write a whole tree and is left
// with a lock file and a half-switched tree when killed, by kGitCheckoutTimeout; the rest by the
// change list's kWorkspaceGitTimeout.
#include "desktop/git_history.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/workspace_changes.h"
#include "desktop/workspace_files.h"
#include "gitrun/gitrun.h"
#include "remote/protocol/records_files.h"

namespace kestovan::desktop {

namespace {

namespace protocol = remote::protocol;

constexpr size_t kListOutputLimit = size_t{1} << 20;
constexpr size_t kDetailOutputLimit = size_t{16} << 20;
constexpr auto kGitCheckoutTimeout = std::chrono::seconds(300);

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string remotePath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// "--" and the path under literal pathspecs, or nothing for an empty path; a path that reads as an
// option is refused even there, so no value of the page ever starts with "-" on git's line.
base::Error appendPath(std::string_view what, std::string_view path,
                       std::vector<std::string>& args) {
  if (path.empty()) return {};
  if (path.starts_with("-")) return gitOptionValueError(what, "path", path);
  args.emplace_back("--");
  args.emplace_back(path);
  return {};
}

}  // namespace

// ---- records

base::Json ToJson(const GitCommitView& v) {
  base::Json j = base::Json::object();
  j["hash"] = v.Hash;
  j["author"] = v.Author;
  j["date"] = v.Date;
  j["message"] = v.Message;
  return j;
}

base::Json ToJson(const std::vector<GitCommitView>& v) {
  base::Json arr = base::Json::array();
  for (const GitCommitView& c : v) arr.push_back(ToJson(c));
  return arr;
}

base::Json ToJson(const GitCommitDetailView& v) {
  base::Json j = base::Json::object();
  if (v.Diff) j["diff"] = *v.Diff;
  if (!v.Files.empty()) j["files"] = v.Files;
  return j;
}

// ---- values and output

base::Error errRemoteGitBranches() {
  return base::NewError(
      "CAPABILITY_UNAVAILABLE: Remote Workbench does not expose Git branch mutation");
}

base::Error gitOptionValueError(std::string_view what, std::string_view name,
                                std::string_view value) {
  return base::Errorf("{}: {} {} must not start with \"-\"", what, name, base::Quote(value));
}

base::Result<std::string> gitCommitHashArg(std::string_view what, std::string_view hash) {
  const std::string_view h = base::TrimSpace(hash);
  if (h.size() < 4 || h.size() > 64 || !std::all_of(h.begin(), h.end(), isHexDigit)) {
    return base::Fail(base::Errorf("{}: commit hash {} must be 4 to 64 hexadecimal digits", what,
                                   base::Quote(hash)));
  }
  return std::string(h);
}

std::vector<GitCommitView> parseGitHistoryZ(std::string_view out) {
  std::vector<std::string_view> fields;
  for (size_t start = 0; start <= out.size();) {
    const size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) {
      fields.push_back(out.substr(start));
      break;
    }
    fields.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<GitCommitView> rows;
  for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
    rows.push_back({std::string(fields[i]), std::string(fields[i + 1]), std::string(fields[i + 2]),
                    std::string(fields[i + 3])});
  }
  return rows;
}

std::vector<std::string> splitGitPathsZ(std::string_view out) {
  std::vector<std::string> paths;
  for (size_t start = 0; start < out.size();) {
    size_t nul = out.find('\0', start);
    if (nul == std::string_view::npos) nul = out.size();
    if (nul > start) paths.emplace_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  return paths;
}

// ---- App

base::Result<std::vector<std::string>> App::GitBranches() {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(errRemoteGitBranches());
  auto base = activeWorkspaceBase();
  if (!base) return base::Fail(base.error());
  auto out = workspaceGitOutputWithTimeout(tasksContext(), kWorkspaceGitTimeout, *base,
                                           {"branch", "--format=%(refname:short)"},
                                           {.OutputLimit = kListOutputLimit}, *clock);
  if (!out) return base::Fail(out.error());
  std::vector<std::string> names;
  std::string_view rest = base::TrimSpace(*out);
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    if (nl > 0) names.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return names;
}

base::Error App::GitCheckout(std::string_view name) {
  if (activeWorkbenchTargetIsRemote()) return errRemoteGitBranches();
  if (name.starts_with("-")) return gitOptionValueError("git checkout", "branch", name);
  auto base = activeWorkspaceBase();
  if (!base) return base.error();
  // "--" after the name: it is a branch or nothing, never a path whose files checkout would
  // overwrite ("." would discard every change of the working tree).
  auto [ctx, cancel] = base::WithTimeout(tasksContext(), kGitCheckoutTimeout, *clock);
  const gitrun::Output out = gitrun::runGitOutput(
      ctx, *base,
      workspaceGitCommand({"checkout", "--no-recurse-submodules", std::string(name), "--"}),
      {.OutputLimit = kListOutputLimit, .DrainPastLimit = true});
  cancel();
  if (!out.Err) return {};
  std::string combined(base::TrimSpace(out.Stdout));
  if (!out.Stderr.empty()) {
    if (!combined.empty()) combined += "\n";
    combined += out.Stderr;
  }
  combined = std::string(base::TrimSpace(combined));
  if (combined.empty()) return base::Errorf("git checkout: {}", out.Err);
  return base::Errorf("git checkout: {}", combined);
}

base::Result<std::vector<GitCommitView>> App::WorkspaceGitHistory(std::string_view tabID,
                                                                  std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) {
    base::Json params = base::Json::object();
    if (const std::string p = remotePath(path); !p.empty()) params["path"] = p;
    auto r = workbenchResultAs<protocol::GitHistoryResult>(*this, "git/history", params);
    if (!r) return base::Fail(r.error());
    std::vector<GitCommitView> rows;
    rows.reserve(r->Commits.size());
    for (const protocol::GitCommit& c : r->Commits) {
      rows.push_back({c.Hash, c.Author, c.Date, c.Message});
    }
    return rows;
  }
  auto base = workspaceBaseForTab(tabID);
  if (!base) return base::Fail(base.error());
  std::vector<std::string> args{"--literal-pathspecs",
                                "log",
                                "--no-show-signature",
                                "--pretty=format:%H%x00%an%x00%ad%x00%s",
                                "-z",
                                "-n",
                                std::to_string(kGitHistoryLimit)};
  if (base::Error err = appendPath("git log", path, args)) return base::Fail(err);
  auto out = workspaceGitOutputWithTimeout(tasksContext(), kWorkspaceGitTimeout, *base,
                                           std::move(args), {.OutputLimit = kDetailOutputLimit},
                                           *clock);
  if (!out) return base::Fail(out.error());
  return parseGitHistoryZ(*out);
}

base::Result<GitCommitDetailView> App::WorkspaceGitCommitDetail(std::string_view tabID,
                                                                std::string_view hash,
                                                                std::string_view path) {
  const bool remote = activeWorkbenchTargetIsRemote();
  const std::string_view what = remote          ? "git/commitDetail"
                                : !path.empty() ? "git show"
                                                : "git diff-tree";
  auto id = gitCommitHashArg(what, hash);
  if (!id) return base::Fail(id.error());
  if (remote) {
    // A path asks for one patch, which takes no page limit (the protocol refuses one).
    base::Json params{{"hash", *id}};
    if (const std::string p = remotePath(path); !p.empty()) {
      params["path"] = p;
    } else {
      params["limit"] = kRemoteCommitFileLimit;
    }
    auto r = workbenchResultAs<protocol::GitCommitDetailResult>(*this, "git/commitDetail", params);
    if (!r) return base::Fail(r.error());
    GitCommitDetailView d;
    if (r->Kind == "patch") {
      d.Diff = r->Body;
    } else if (r->Files) {
      for (const protocol::GitCommitFile& f : *r->Files) d.Files.push_back(f.Path);
    }
    return d;
  }
  auto base = workspaceBaseForTab(tabID);
  if (!base) return base::Fail(base.error());
  GitCommitDetailView d;
  if (!path.empty()) {
    std::vector<std::string> args{"--literal-pathspecs"};
    for (std::string& a :
         gitrun::PatchArgs("show", {"--no-show-signature", "--no-color", "--submodule=short",
                                    "--relative", "--pretty=format:", "--patch",
                                    "--end-of-options", *id})) {
      args.push_back(std::move(a));
    }
    if (base::Error err = appendPath(what, path, args)) return base::Fail(err);
    auto out = workspaceGitOutputWithTimeout(tasksContext(), kWorkspaceGitTimeout, *base,
                                             std::move(args), {.OutputLimit = kDetailOutputLimit},
                                           *clock);
    if (!out) return base::Fail(out.error());
    d.Diff = std::string(base::TrimSpace(*out));
    return d;
  }
  // "--root": the first commit lists its files too. "-z": names as they are, not C-quoted.
  auto out =
      workspaceGitOutputWithTimeout(tasksContext(), kWorkspaceGitTimeout, *base,
                                    {"diff-tree", "--relative", "--no-commit-id", "--name-only",
                                     "-r", "--root", "-z", "--end-of-options", *id},
                                    {.OutputLimit = kDetailOutputLimit}, *clock);
  if (!out) return base::Fail(out.error());
  d.Files = splitGitPathsZ(*out);
  return d;
}

void App::bindGitHistoryOperations(Bridge& bridge) {
  bridge.Bind("GitBranches", [this] { return GitBranches(); });
  bridge.Bind("GitCheckout", [this](const std::string& name) { return GitCheckout(name); });
  bridge.Bind("WorkspaceGitHistory", [this](const std::string& tabID, const std::string& path) {
    return WorkspaceGitHistory(tabID, path);
  });
  bridge.Bind("WorkspaceGitCommitDetail",
              [this](const std::string& tabID, const std::string& hash, const std::string& path) {
                return WorkspaceGitCommitDetail(tabID, hash, path);
              });
  bridge.Bind("DeliveryWorktreeAvailability",
              [this](const std::string& path) { return DeliveryWorktreeAvailability(path); });
  bridge.Bind("CreateDeliveryWorktree",
              [this](const std::string& path) { return CreateDeliveryWorktree(path); });
  bridge.Bind("CapabilityDiagnostics",
              [this](bool includeRuntime) { return CapabilityDiagnostics(includeRuntime); });
}

}  // namespace kestovan::desktop
