/*
 * Decides whether a project folder can have a Git worktree of its own, and makes one. Both entry
 * points start from the same ordered checks, which question git and collect the repository root,
 * the HEAD commit, the folder's place in the repository and the common git folder; Inspect turns
 * the first failure into a reason, while Create returns it as its error. Create then composes a
 * destination from the storage folder, a hash, a random id and the repository's name, and draws a
 * new id when git or the disk says the place is taken. All git commands pass through runGit, which
 * sets the time limit and the fixed options.
 */
#include "worktree/worktree.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json_put.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "gitrun/gitrun.h"
#include "paths/paths.h"
#include "worktree/worktree_internal.h"

namespace kestovan::worktree {

namespace {

using namespace std::chrono_literals;

// The limit of a git run other than a worktree add. It is laid over the caller's context, so a
// cancel from outside ends the run sooner.
constexpr base::Duration kGitTimeout = 15s;
// Adding a worktree checks out a whole tree.
constexpr base::Duration kWorktreeAddTimeout = 300s;
// A path found on disk and an "already exists" answer from git each use up one attempt.
constexpr int kCreateAttempts = 5;
constexpr size_t kStderrLimit = 500;

// Looks at the caller's arguments before runGit puts its own options in front, so the subcommand
// is still at index 0. The answer picks both the time limit and whether hooks run.
bool isWorktreeAdd(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "worktree" && args[1] == "add";
}

base::Error failure(std::string message) { return base::NewError(std::move(message)); }

// The local time as "YYYYMMDD-HHMMSS".
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  // strftime returns the length without the closing null, 15 here (8 + 1 + 6), and the string
  // takes just that many characters.
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

// The node at path itself (a link is not followed); the error keeps errno.
base::Error lstatPath(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) == 0) return {};
  // Saved at once, because building the message below may allocate and change errno.
  const int err = errno;
  return base::ErrnoError("lstat " + path, err);
}

}  // namespace

// The "available" key is written in either case. Empty texts and a clean source leave no key, so a
// refusal comes out as "available" and "reason" alone.
base::Json ToJson(const Availability& a) {
  base::Json j = base::Json::object();
  j["available"] = a.Available;
  base::PutText(j, "reason", a.Reason);
  base::PutText(j, "repoRoot", a.RepoRoot);
  base::PutText(j, "branch", a.Branch);
  base::PutTrue(j, "sourceDirty", a.SourceDirty);
  return j;
}

gitResult runGit(const base::Context& ctx, std::string_view folder,
                 const std::vector<std::string>& args) {
  const bool add = isWorktreeAdd(args);
  auto [run_ctx, cancel] = base::WithTimeout(ctx, add ? kWorktreeAddTimeout : kGitTimeout);
  // git runs in the folder (where gitrun also looks up the repository's filter drivers) and is
  // told it again with -C, which must then not be relative to itself.
  std::string dir(folder);
  // When no absolute path can be worked out, the folder is used as it was given.
  if (auto abs = paths::Abs(dir)) dir = *abs;
  std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "maintenance.auto=false",
                                "-c", "core.longpaths=true",  "-C", dir};
  // The caller's arguments go last, since git accepts -c and -C only ahead of the subcommand.
  full.insert(full.end(), args.begin(), args.end());
  // Only the start of a long answer is kept (a status of a huge tree only needs to be non-empty)
  // and git's own exit status decides. The worktree the user asked for runs the repository's
  // hooks, as the user's own "git worktree add" would; every other run keeps them off.
  gitrun::Options opts{.DrainPastLimit = true, .KeepHooks = add};
  gitrun::Output out = gitrun::runGitOutput(run_ctx, dir, full, opts);
  cancel();
  return gitResult{std::move(out.Stdout), std::move(out.Stderr), std::move(out.Err)};
}

base::Result<std::string> randomID() { return base::RandomHex(5); }

// Trimming comes first, so that a tab or line end at the edge disappears instead of turning into a
// dash. Then forbidden characters are replaced, outer dots and spaces are cut, and a device name
// gets an underscore: "a:b" gives "a-b", " .proj. " gives "proj", "nul.txt" gives "_nul.txt".
std::string safePathComponent(std::string_view name) {
  std::string out = base::Trimmed(name);
  for (char& c : out) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below 32;
    // as unsigned they pass unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) c = '-';
  }
  // A name of dots and spaces alone ends up empty, so "." and ".." can't become a step in a path.
  // Create puts "repository" in its place.
  const size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  // Names that Windows keeps for devices, whatever follows their first dot.
  const std::string stem = base::ToUpperASCII(out.substr(0, out.find('.')));
  // The digit must be 1 to 9 and the stem four characters long: COM3 is a device, COM0 fails on
  // the digit and COM10 on the length.
  const bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                      (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                       stem[3] >= '1' && stem[3] <= '9');
  return device ? "_" + out : out;
}

std::string stderrSuffix(std::string_view stderrText) {
  std::string text = base::Trimmed(stderrText);
  if (text.empty()) return "";
  if (text.size() > kStderrLimit) text = text.substr(0, kStderrLimit) + "…";
  return ": " + text;
}

// The order matters: later steps rely on the root and commit found by earlier ones, and the first
// failure decides the message a user sees.
base::Result<inspection> inspect(const base::Context& ctx, std::string_view projectFolder) {
  const std::string folder = base::Trimmed(projectFolder);
  if (folder.empty()) return base::Fail(failure("project folder is required"));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return base::Fail(
        base::Errorf("project folder is unavailable: {}", base::ErrnoError("stat " + folder, err)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(failure("project path is not a folder"));
  // Asked before the first run, so that a missing git gets its own reason and is not taken for a
  // folder outside a repository.
  if (!base::env::LookPath("git")) {
    return base::Fail(
        failure("Git is not installed; Delivery remains safe and will serialize writes in this "
                "folder"));
  }

  inspection in;
  gitResult top = runGit(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (top.Err) {
    return base::Fail(
        failure("project folder is not inside a Git repository" + stderrSuffix(top.Stderr)));
  }
  const std::string topText = base::Trimmed(top.Stdout);
  if (topText.empty()) return base::Fail(failure("Git did not report a repository root"));
  in.RepoRoot = paths::CleanPath(topText);

  // A bare repository usually fails the question for its top folder already; this one catches a
  // git that did name a root. A failed run is refused with the same message.
  gitResult bare = runGit(ctx, folder, {"rev-parse", "--is-bare-repository"});
  if (bare.Err || base::LowerTrimmed(bare.Stdout) == "true") {
    return base::Fail(failure("bare Git repositories cannot be opened as Delivery workspaces"));
  }

  // With --verify git fails when HEAD leads to no commit, as in a repository that was only just
  // initialised.
  gitResult head = runGit(ctx, in.RepoRoot, {"rev-parse", "--verify", "HEAD"});
  in.HeadCommit = base::Trimmed(head.Stdout);
  if (head.Err || in.HeadCommit.empty()) {
    return base::Fail(
        failure("the Git repository needs an initial commit before a worktree can be created"));
  }

  // Runs in the project folder and not in the root, because git answers for the directory it runs
  // in.
  gitResult prefix = runGit(ctx, folder, {"rev-parse", "--show-prefix"});
  if (prefix.Err) {
    return base::Fail(
        base::Errorf("resolve selected project path inside repository: {}", prefix.Err));
  }
  in.Prefix = base::Trimmed(prefix.Stdout);

  // A new worktree holds committed files only, so a folder that exists just on disk would be
  // missing there. For the prefix "pkg/app/" git is asked the type of "<commit>:pkg/app", which
  // must be a tree.
  if (!in.Prefix.empty()) {
    std::string_view rel = in.Prefix;
    if (rel.ends_with('/')) rel.remove_suffix(1);
    gitResult kind =
        runGit(ctx, in.RepoRoot, {"cat-file", "-t", in.HeadCommit + ":" + std::string(rel)});
    if (kind.Err || base::Trimmed(kind.Stdout) != "tree") {
      return base::Fail(
          failure("the selected project folder is not present in the committed HEAD; commit it "
                  "before creating a worktree"));
    }
  }

  gitResult common = runGit(ctx, in.RepoRoot, {"rev-parse", "--git-common-dir"});
  if (common.Err) return base::Fail(base::Errorf("resolve Git common directory: {}", common.Err));
  std::string commonDir = base::Trimmed(common.Stdout);
  // Git may answer with a path relative to where it ran, such as ".git", so the root goes in
  // front.
  if (!paths::IsAbs(commonDir)) commonDir = paths::Join({in.RepoRoot, commonDir});
  in.CommonDir = paths::CleanPath(commonDir);

  // A detached HEAD has no branch; that is no failure.
  gitResult branch = runGit(ctx, in.RepoRoot, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!branch.Err) in.Branch = base::Trimmed(branch.Stdout);

  gitResult status =
      runGit(ctx, in.RepoRoot, {"status", "--porcelain=v1", "--untracked-files=normal"});
  if (status.Err) return base::Fail(base::Errorf("inspect Git working tree: {}", status.Err));
  in.SourceDirty = !base::TrimSpace(status.Stdout).empty();
  return in;
}

Availability Inspect(const base::Context& ctx, std::string_view projectFolder) {
  auto in = inspect(ctx, projectFolder);
  if (!in) return Availability{.Reason = in.error().Message()};
  return Availability{.Available = true,
                      .RepoRoot = in->RepoRoot,
                      .Branch = in->Branch,
                      .SourceDirty = in->SourceDirty};
}

base::Result<Worktree> Create(const base::Context& ctx, std::string_view projectFolder,
                              std::string_view storageFolder) {
  auto in = inspect(ctx, projectFolder);
  if (!in) return base::Fail(in.error());

  std::string storage = base::Trimmed(storageFolder);
  if (storage.empty()) return base::Fail(failure("Kestovan worktree storage is unavailable"));
  // git runs in the repository, so a relative storage folder would be taken from there by git
  // and from our working folder by every check here.
  if (auto abs = paths::Abs(storage)) storage = *abs;
  if (base::Error err = fileutil::MkdirAll(storage, 0700)) {
    return base::Fail(base::Errorf("create Kestovan worktree storage: {}", err));
  }

  // Eight bytes give 16 hex digits. The common folder is the same for all worktrees of a
  // repository, so one made from another lands under the same key.
  const std::string repoKey = base::Sha256Hex(in->CommonDir, 8);
  std::string name = safePathComponent(paths::Base(in->RepoRoot));
  if (name.empty()) name = "repository";

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto id = randomID();
    if (!id) return base::Fail(base::Errorf("generate worktree id: {}", id.error()));
    // The id stands in both the branch and the path, so one leads to the other, and two creations
    // within the same second still differ.
    const std::string branch = "kestovan/delivery-" + localStamp() + "-" + *id;
    const std::string path = paths::Join({storage, repoKey, *id, name});

    // Anything at the path, even a link that leads nowhere, moves on to a new id. ENOENT is the
    // one error that means the place is free.
    struct stat st {};
    if (base::Error err = lstatPath(path, &st); !err) {
      continue;
    } else if (base::ErrnoOf(err) != ENOENT) {
      return base::Fail(base::Errorf("inspect worktree destination: {}", err));
    }
    if (base::Error err = fileutil::MkdirAll(paths::Dir(path), 0700)) {
      return base::Fail(base::Errorf("create worktree parent: {}", err));
    }

    // The commit is passed by its id, so the worktree starts where the checks looked even if HEAD
    // has moved since.
    gitResult add =
        runGit(ctx, in->RepoRoot, {"worktree", "add", "-b", branch, path, in->HeadCommit});
    if (add.Err) {
      // Another creation took the branch or the folder first.
      if (base::ToLowerASCII(add.Stderr).find("already exists") != std::string::npos) continue;
      return base::Fail(
          base::Errorf("create Git worktree: {}{}", add.Err, stderrSuffix(add.Stderr)));
    }

    std::string workspace = path;
    std::string_view rel = base::TrimSpace(in->Prefix);
    while (rel.starts_with('/')) rel.remove_prefix(1);
    while (rel.ends_with('/')) rel.remove_suffix(1);
    if (!rel.empty() && rel != ".") {
      workspace = paths::Join({path, rel});
      struct stat ws {};
      // Git's success does not prove that the subfolder was checked out. On this error the
      // worktree just added stays in place.
      if (::stat(workspace.c_str(), &ws) != 0 || !S_ISDIR(ws.st_mode)) {
        return base::Fail(base::Errorf(
            "created worktree is missing selected project subdirectory {}", base::Quote(rel)));
      }
    }
    return Worktree{.WorkspaceRoot = workspace,
                    .WorktreeRoot = path,
                    .SourceRoot = in->RepoRoot,
                    .Branch = branch,
                    .BaseCommit = in->HeadCommit,
                    .SourceDirty = in->SourceDirty};
  }
  return base::Fail(failure("could not allocate a unique Delivery worktree"));
}

// Both sides are made absolute and the path is then expressed relative to the folder.
// "/data/worktrees-old/x" seen from "/data/worktrees" becomes "../worktrees-old/x" and is refused,
// where a comparison of leading text would let it in. Blank input and a failed conversion count as
// outside.
bool IsManagedPath(std::string_view path, std::string_view managedDir) {
  const std::string_view p = base::TrimSpace(path);
  const std::string_view dir = base::TrimSpace(managedDir);
  if (p.empty() || dir.empty()) return false;
  auto absPath = paths::Abs(p);
  auto absDir = paths::Abs(dir);
  if (!absPath || !absDir) return false;
  auto rel = paths::Rel(*absDir, *absPath);
  if (!rel) return false;
  // On this system ".." is followed by "/" when it leads out of the folder; "..name" stays in.
  return !rel->empty() && *rel != "." && *rel != ".." && !rel->starts_with("../");
}

}  // namespace kestovan::worktree
