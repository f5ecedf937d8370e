// The changes panel. Git is optional: a folder that is no repository (or a git that fails) still
// lists the session's own changes. Paths from git, from checkpoints and from the page are all
// normalised to clean workspace-relative paths before use; a path that leaves the workspace is
// dropped from the list and refused by the detail, and the current text of a file is read from
// its folder opened beneath the base, so a link on the way cannot lead a read outside. Nothing a
// repository's configuration names runs: gitrun's safety settings, no external diff or textconv,
// and no look into a submodule (neither its dirt nor its inner diff), whose own configuration
// those settings do not reach.
#include "desktop/workspace_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "checkpoint/checkpoint.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/git_branch.h"
#include "desktop/views.h"
#include "desktop/workspace_files.h"
#include "diff/diff.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"
#include "gitrun/gitrun.h"
#include "gitrun/porcelain.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "remote/protocol/records_files.h"

namespace kestovan::desktop {

namespace {

namespace protocol = remote::protocol;

// The status of a large tree is long (about 30 bytes a file); the prefix is one path.
constexpr size_t kStatusOutputLimit = size_t{256} << 20;
constexpr size_t kSmallOutputLimit = size_t{64} << 10;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The name a failure gives the command: its first argument that is not an option.
std::string commandName(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (!a.starts_with("-")) return a;
  }
  return {};
}

// One run through runner under timeout (on clock); a failure reads "git <command>: <cause>[:
// <git's error output>]".
base::Result<std::string> gitOutput(gitrun::Runner& runner, const base::Context& ctx,
                                    std::chrono::milliseconds timeout,
                                    std::vector<std::string> args, const gitrun::Options& opts,
                                    base::Clock& clock = base::RealClock()) {
  const std::string what = "git " + commandName(args);
  auto [runCtx, cancel] = base::WithTimeout(ctx, timeout, clock);
  gitrun::Output out = runner.RunOutput(runCtx, workspaceGitCommand(std::move(args)), opts);
  cancel();
  if (!out.Err) return std::move(out.Stdout);
  if (out.Stderr.empty()) return base::Fail(base::Errorf("{}: {}", what, out.Err));
  return base::Fail(base::Errorf("{}: {}: {}", what, out.Err, out.Stderr));
}

base::Result<std::vector<gitStatusEntry>> gitStatusWith(gitrun::Runner& runner,
                                                        const base::Context& ctx,
                                                        std::string_view base) {
  auto prefixOut = gitOutput(runner, ctx, kWorkspaceGitTimeout, {"rev-parse", "--show-prefix"},
                             {.OutputLimit = kSmallOutputLimit});
  if (!prefixOut) return base::Fail(prefixOut.error());
  const std::string prefix = trimmed(*prefixOut);
  // A submodule is listed when its commit moved, but not looked into: its files would be read
  // under its own configuration (filter drivers), which no setting of this run reaches.
  auto statusOut = gitOutput(runner, ctx, kWorkspaceGitTimeout,
                             {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                              "--ignore-submodules=dirty", "--", "."},
                             {.OutputLimit = kStatusOutputLimit});
  if (!statusOut) return base::Fail(statusOut.error());
  std::vector<gitStatusEntry> entries;
  for (const gitrun::PorcelainEntry& e : gitrun::ParseStatusPorcelainZ(*statusOut)) {
    std::string path = workspaceRelPathFromGitPrefix(base, prefix, e.Path);
    if (path.empty()) continue;
    entries.push_back({std::move(path), workspaceRelPathFromGitPrefix(base, prefix, e.OldPath),
                       std::string(e.Status)});
  }
  return entries;
}

int64_t unixMillis(std::string_view rfc3339) {
  auto t = base::ParseRfc3339(rfc3339);
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

WorkspaceChangeDetailView truncatedDetail(std::string source) {
  WorkspaceChangeDetailView d;
  d.Source = std::move(source);
  d.Truncated = true;
  return d;
}

}  // namespace

// ---- records

base::Json ToJson(const WorkspaceChangeView& v) {
  base::Json j = base::Json::object();
  j["path"] = v.Path;
  if (!v.OldPath.empty()) j["oldPath"] = v.OldPath;
  j["sources"] = v.Sources;
  if (!v.GitStatus.empty()) j["gitStatus"] = v.GitStatus;
  if (!v.Turns.empty()) j["turns"] = v.Turns;
  if (!v.LatestPrompt.empty()) j["latestPrompt"] = v.LatestPrompt;
  if (v.LatestTime != 0) j["latestTime"] = v.LatestTime;
  return j;
}

base::Json ToJson(const WorkspaceChangesView& v) {
  base::Json j = base::Json::object();
  base::Json files = base::Json::array();
  for (const WorkspaceChangeView& f : v.Files) files.push_back(ToJson(f));
  j["files"] = std::move(files);
  j["gitAvailable"] = v.GitAvailable;
  if (!v.GitErr.empty()) j["gitErr"] = v.GitErr;
  if (!v.GitBranch.empty()) j["gitBranch"] = v.GitBranch;
  return j;
}

base::Json ToJson(const WorkspaceChangeDetailView& v) {
  base::Json j = base::Json::object();
  if (v.Diff) j["diff"] = *v.Diff;
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Added != 0) j["added"] = v.Added;
  if (v.Removed != 0) j["removed"] = v.Removed;
  if (v.Binary) j["binary"] = true;
  if (v.Truncated) j["truncated"] = true;
  return j;
}

// ---- git

std::vector<std::string> workspaceGitCommand(std::vector<std::string> args) {
  std::vector<std::string> full{"-c", "maintenance.auto=false"};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return full;
}

base::Result<std::string> workspaceGitOutputWithTimeout(const base::Context& ctx,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view folder,
                                                        std::vector<std::string> args,
                                                        const gitrun::Options& opts,
                                                        base::Clock& clock) {
  gitrun::Runner runner{std::string(folder)};
  return gitOutput(runner, ctx, timeout, std::move(args), opts, clock);
}

base::Result<std::vector<gitStatusEntry>> workspaceGitStatus(const base::Context& ctx,
                                                             std::string_view base) {
  gitrun::Runner runner{std::string(base)};
  return gitStatusWith(runner, ctx, base);
}

// ---- paths

std::string normalizeWorkspaceRelPath(std::string_view base, std::string_view path) {
  std::string p = trimmed(path);
  if (p.empty()) return {};
  if (paths::IsAbs(p)) {
    if (auto rel = paths::Rel(base, p)) p = std::move(*rel);
  }
  std::string clean = paths::CleanPath(p);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return {};
  return clean;
}

std::string workspaceRelPathFromGitPrefix(std::string_view base, std::string_view prefix,
                                          std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return {};
  const std::string_view pre = base::TrimSpace(prefix);
  if (!pre.empty()) {
    if (!p.starts_with(pre)) return {};
    p.remove_prefix(pre.size());
  }
  return normalizeWorkspaceRelPath(base, p);
}

std::vector<gitStatusEntry> parseGitStatusPorcelainZ(std::string_view out) {
  std::vector<gitStatusEntry> entries;
  for (const gitrun::PorcelainEntry& e : gitrun::ParseStatusPorcelainZ(out)) {
    entries.push_back({std::string(e.Path), std::string(e.OldPath), std::string(e.Status)});
  }
  return entries;
}

std::pair<int64_t, int64_t> tallyUnifiedPatch(std::string_view patch) {
  return gitrun::TallyUnifiedPatch(patch);
}

// ---- texts and details

base::Result<workspaceText> workspaceCurrentText(std::string_view base, std::string_view abs) {
  const std::string path(abs);
  workspaceText t;
  // The file's folder is opened beneath the base first (links on the way followed only while they
  // stay beneath it); the name is then looked at, read as a link or opened, from that folder
  // without following it. So a folder link leading outside yields neither the text of what lies
  // there nor whether it exists, and a link swapped in after the look is refused.
  auto rel = workspaceRelBeneath(paths::CleanPath(base), paths::CleanPath(path));
  if (!rel) return base::Fail(rel.error());
  auto realBase = workspaceRealPath(std::string(base));
  if (!realBase) return base::Fail(realBase.error());
  auto root = fileutil::ConfinedRoot::Open(*realBase);
  if (!root) return base::Fail(base::ErrnoError("open " + *realBase));
  const std::string folder = paths::Dir(*rel);
  const std::string name = paths::Base(*rel);
  fileutil::Fd dir = root->OpenWith(folder, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return t;
    if (errno == EXDEV) return base::Fail(ErrPermission);
    return base::Fail(base::ErrnoError("open " + paths::Dir(path)));
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return t;
    return base::Fail(base::ErrnoError("lstat " + path));
  }
  t.exists = true;
  if (S_ISLNK(st.st_mode)) {
    // The link itself is the change; what it points at is not read.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::ErrnoError("readlink " + path));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    t.text = std::move(target);
    return t;
  }
  const auto notRegular = [&] {
    return base::Fail(
        base::Errorf("workspace change path {} is not a regular file", base::Quote(path)));
  };
  if (!S_ISREG(st.st_mode)) return notRegular();
  fileutil::Fd fd(
      ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::ErrnoError("stat " + path));
  if (!S_ISREG(opened.st_mode)) return notRegular();
  auto data = readFdUTF8Limit(fd.get(), path, kWorkspaceChangeTextLimit);
  if (!data) return base::Fail(data.error());
  t.text = std::move(data->first);
  t.truncated = data->second;
  return t;
}

base::Result<WorkspaceChangeDetailView> workspaceCheckpointChangeDetail(
    std::string_view base, std::string_view rel, const std::optional<std::string>& prev) {
  auto abs = workspacePathForBase(base, rel);
  if (!abs) return base::Fail(abs.error());
  if (prev && static_cast<int64_t>(prev->size()) > kWorkspaceChangeTextLimit) {
    return truncatedDetail("session");
  }
  auto current = workspaceCurrentText(base, *abs);
  if (!current) return base::Fail(current.error());
  if (current->truncated) return truncatedDetail("session");
  const std::string_view kind = !prev ? "create" : current->exists ? "modify" : "delete";
  const diff::Change c = diff::BuildWithOptions(rel, prev ? std::string_view(*prev) : "",
                                                current->text, kind, diff::BuildOptions{});
  if (static_cast<int64_t>(c.Diff.size()) > kWorkspaceChangeTextLimit) {
    return truncatedDetail("session");
  }
  WorkspaceChangeDetailView d;
  d.Source = "session";
  if (c.Diff.empty() && !c.Binary) return d;
  d.Diff = c.Diff;
  d.Added = c.Added;
  d.Removed = c.Removed;
  d.Binary = c.Binary;
  return d;
}

std::optional<WorkspaceChangeDetailView> workspaceGitChangeDetail(const base::Context& ctx,
                                                                  std::string_view base,
                                                                  std::string_view rel) {
  gitrun::Runner runner{std::string(base)};
  auto status = gitStatusWith(runner, ctx, base);
  if (!status) return std::nullopt;
  auto it = std::find_if(status->begin(), status->end(),
                         [&](const gitStatusEntry& e) { return e.Path == rel; });
  if (it == status->end()) return std::nullopt;
  // Untracked, or no commit to compare with (git's own non-zero exit; any other failure, such as
  // the context's end, declines): the whole file is an addition.
  bool whole = it->Status == "??";
  if (!whole) {
    auto head = gitOutput(runner, ctx, kWorkspaceGitTimeout, {"rev-parse", "--verify", "HEAD"},
                          {.OutputLimit = kSmallOutputLimit});
    if (!head) {
      if (!gitrun::ExitedWithStatus(head.error()) || ctx.Err()) return std::nullopt;
      whole = true;
    }
  }
  if (whole) {
    auto d = workspaceCheckpointChangeDetail(base, rel, std::nullopt);
    if (!d) return std::nullopt;
    d->Source = "git";
    return *d;
  }
  // Literal pathspecs: a name holding "*" or ":(" names that file, not a pattern over others.
  // A submodule's moved commit shows as its two commit ids: a longer form would run a diff inside
  // the submodule under its own configuration (its external diff, its textconv drivers), which
  // the options of this run do not reach. No colour: the repository may ask for it always.
  std::vector<std::string> args{"--literal-pathspecs"};
  for (std::string& a : gitrun::DiffArgs({"--no-color", "--submodule=short", "--relative",
                                          "--ignore-submodules=dirty", "HEAD", "--",
                                          std::string(rel)})) {
    args.push_back(std::move(a));
  }
  if (!it->OldPath.empty() && it->OldPath != rel) args.push_back(it->OldPath);
  // One byte past the limit ends the run: gitrun kills git's group and reaps it before answering.
  auto out = gitOutput(runner, ctx, kWorkspaceGitTimeout, std::move(args),
                       {.OutputLimit = static_cast<size_t>(kWorkspaceChangeTextLimit)});
  if (!out) {
    if (base::Is(out.error(), gitrun::ErrOutputLimit)) return truncatedDetail("git");
    return std::nullopt;
  }
  const std::string_view text = base::TrimSpace(*out);
  if (text.empty()) return std::nullopt;
  WorkspaceChangeDetailView d;
  d.Diff = std::string(text);
  d.Source = "git";
  std::tie(d.Added, d.Removed) = gitrun::TallyUnifiedPatch(text);
  d.Binary = gitrun::PatchIsBinary(text);
  return d;
}

// ---- App

base::Result<std::string> App::workspaceBaseForTab(std::string_view tabID) const {
  const std::string id = trimmed(tabID);
  const workspaceTarget t = workspaceTargetForTab(id);
  if (!t.found) return base::Fail(base::Errorf("tab {} not found", base::Quote(id)));
  return workspaceBaseFromRoot(t.root);
}

namespace {

// One changed file while the list is built.
struct workspaceChangeAccumulator {
  WorkspaceChangeView view;
  bool hasSession = false;
  bool hasGit = false;
  bool hasTime = false;
};

WorkspaceChangesView remoteChanges(App& app) {
  WorkspaceChangesView v;
  auto r = workbenchResultAs<protocol::WorkspaceChangesResult>(app, "workspace/changes",
                                                               base::Json::object());
  if (!r) {
    v.GitErr = r.error().Message();
    return v;
  }
  v.Files.reserve(r->Files.size());
  for (const protocol::ChangedFile& f : r->Files) {
    WorkspaceChangeView c;
    c.Path = f.Path;
    c.OldPath = f.OldPath;
    for (const protocol::ChangeSource& s : f.Sources) c.Sources.emplace_back(s);
    c.GitStatus = f.GitStatus;
    c.Turns = f.Turns;
    c.LatestPrompt = f.LatestPrompt;
    c.LatestTime = f.LatestTimeMs;
    v.Files.push_back(std::move(c));
  }
  v.GitAvailable = r->GitAvailable;
  v.GitBranch = r->GitBranch;
  return v;
}

}  // namespace

WorkspaceChangesView App::WorkspaceChanges(std::string_view tabID) {
  if (activeWorkbenchTargetIsRemote()) return remoteChanges(*this);
  WorkspaceChangesView v;
  v.GitAvailable = true;
  const std::string id = trimmed(tabID);
  const workspaceTarget t = workspaceTargetForTab(id);
  if (!t.found) {
    v.GitAvailable = false;
    v.GitErr = base::Errorf("tab {} not found", base::Quote(id)).Message();
    return v;
  }
  auto base = workspaceBaseFromRoot(t.root);
  if (!base) {
    v.GitAvailable = false;
    v.GitErr = base.error().Message();
    return v;
  }
  const base::Context ctx = tasksContext();
  v.GitBranch = workspaceGitBranch(ctx, *base);

  std::vector<workspaceChangeAccumulator> acc;
  std::unordered_map<std::string, size_t> index;
  auto entry = [&](std::string path) -> workspaceChangeAccumulator& {
    auto [it, fresh] = index.try_emplace(std::move(path), acc.size());
    if (fresh) {
      acc.emplace_back();
      acc.back().view.Path = it->first;
    }
    return acc[it->second];
  };

  if (t.ctrl) {
    for (const checkpoint::Meta& m : t.ctrl->Checkpoints()) {
      const int64_t ms = unixMillis(m.Time);
      for (const std::string& raw : m.Paths) {
        std::string path = normalizeWorkspaceRelPath(*base, raw);
        if (path.empty()) continue;
        workspaceChangeAccumulator& a = entry(std::move(path));
        a.hasSession = true;
        if (a.view.Turns.empty() || a.view.Turns.back() != m.Turn) a.view.Turns.push_back(m.Turn);
        // Among equal times the later checkpoint of the list wins.
        if (!a.hasTime || ms >= a.view.LatestTime) {
          a.hasTime = true;
          a.view.LatestTime = ms;
          a.view.LatestPrompt = m.Prompt;
        }
      }
    }
  }

  if (auto status = workspaceGitStatus(ctx, *base)) {
    for (gitStatusEntry& e : *status) {
      workspaceChangeAccumulator& a = entry(std::move(e.Path));
      a.hasGit = true;
      a.view.GitStatus = std::move(e.Status);
      a.view.OldPath = std::move(e.OldPath);
    }
  } else {
    v.GitAvailable = false;
    v.GitErr = status.error().Message();
  }

  // Two sources first, then by the lower-cased path.
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(acc.size());
  for (size_t i = 0; i < acc.size(); ++i) {
    workspaceChangeAccumulator& a = acc[i];
    if (a.hasSession) a.view.Sources.emplace_back("session");
    if (a.hasGit) a.view.Sources.emplace_back("git");
    order.emplace_back(base::ToLowerUnicode(a.view.Path), i);
  }
  std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
    const size_t nx = acc[x.second].view.Sources.size();
    const size_t ny = acc[y.second].view.Sources.size();
    if (nx != ny) return nx > ny;
    return x.first < y.first;
  });
  v.Files.reserve(order.size());
  for (const auto& [key, i] : order) v.Files.push_back(std::move(acc[i].view));
  return v;
}

base::Result<WorkspaceChangeDetailView> App::WorkspaceChangeDetail(std::string_view tabID,
                                                                   std::string_view path) {
  if (activeWorkbenchTargetIsRemote()) {
    auto r = workbenchResultAs<protocol::WorkspaceChangeDetailResult>(
        *this, "workspace/changeDetail", base::Json{{"path", path}});
    if (!r) return base::Fail(r.error());
    WorkspaceChangeDetailView d;
    // The wire cannot tell an empty diff from none; a binary change keeps its empty one.
    if (!r->Diff.empty() || r->Binary) d.Diff = r->Diff;
    d.Source = r->Source;
    d.Added = r->Added;
    d.Removed = r->Removed;
    d.Binary = r->Binary;
    d.Truncated = r->Truncated;
    return d;
  }
  const std::string id = trimmed(tabID);
  const workspaceTarget t = workspaceTargetForTab(id);
  if (!t.found) return base::Fail(base::Errorf("tab {} not found", base::Quote(id)));
  auto base = workspaceBaseFromRoot(t.root);
  if (!base) return base::Fail(base.error());
  const std::string rel = normalizeWorkspaceRelPath(*base, path);
  if (rel.empty()) return base::Fail(ErrInvalidArgument);
  auto abs = workspacePathForBase(*base, rel);
  if (!abs) return base::Fail(abs.error());
  if (auto d = workspaceGitChangeDetail(tasksContext(), *base, rel)) return *d;
  if (t.ctrl) {
    if (auto state = t.ctrl->CheckpointFileState(rel)) {
      return workspaceCheckpointChangeDetail(*base, rel, state->Content);
    }
  }
  return WorkspaceChangeDetailView{};
}

void App::bindWorkspaceChangeOperations(Bridge& bridge) {
  bridge.Bind("WorkspaceChanges",
              [this](const std::string& tabID) { return WorkspaceChanges(tabID); });
  bridge.Bind("WorkspaceChangeDetail", [this](const std::string& tabID, const std::string& path) {
    return WorkspaceChangeDetail(tabID, path);
  });
}

}  // namespace kestovan::desktop
