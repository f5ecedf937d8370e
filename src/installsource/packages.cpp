// Plugin package sources, installs and removal.
#include "installsource/packages.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/release.h"
#include "base/unicode.h"
#include "installsource/classify.h"
#include "installsource/copydir.h"
#include "installsource/errors.h"
#include "installsource/git.h"
#include "paths/paths.h"
#include "pluginpkg/state.h"

namespace kestovan::installsource {

namespace {

std::string pkgTrim(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Uses lstat, which does not follow links, so a link whose target has gone still counts as
// existing and still blocks or is moved aside by an install.
bool pkgExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error pkgRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // errno is saved first because building the message allocates strings, which may overwrite it.
    const int err = errno;
    return base::ErrnoError("rename " + from + " " + to, err);
  }
  return {};
}

// The resolved form of an existing path.
base::Result<std::string> pkgRealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    const int err = errno;
    return base::Fail(base::ErrnoError("realpath " + path, err));
  }
  return std::string(buf);
}

// Whether path lies inside dir (both clean and absolute); dir itself counts when allow_same.
bool pkgPathWithin(std::string_view dir, std::string_view path, bool allow_same) {
  // The test is on path text relative to dir: for dir /a/b, the path /a/b/c gives "c" and is
  // inside, while /a/bc gives "../bc" and is outside. A child called "..x" is still inside,
  // because only ".." itself or a leading "../" means leaving.
  auto rel = paths::Rel(dir, path);
  if (!rel) return false;
  if (*rel == ".") return allow_same;
  return *rel != ".." && !rel->starts_with("../");
}

base::Error alreadyInstalled(std::string_view target) {
  return MakeKindError(errTargetExists,
                       fmt::format("plugin package already exists at {}; retry with "
                                   "replace=true to update it",
                                   target));
}

// The name a replaced link is held under while the new one goes in; a replaced copy is held
// under its staging folder's name followed by ".old".
std::string backupName(std::string_view target) {
  // The name sits in the target's own folder, so moving the old entry there is a plain rename
  // within one directory. A target .../foo yields something like .../.foo.tmp-0000beef.old.
  std::random_device rd;
  return paths::Join({paths::Dir(target), fmt::format(".{}.tmp-{:08x}.old", paths::Base(target),
                                                      static_cast<uint32_t>(rd()))});
}

// A new temporary folder "kestovan-plugin-*" in the system's temporary folder.
base::Result<std::string> makeCloneDir() {
  std::string tmp = base::env::Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string tmpl = paths::Join({tmp, "kestovan-plugin-XXXXXX"});
  // mkdtemp fills in the X characters inside tmpl itself, so after success tmpl holds the real
  // name of the folder it created.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int err = errno;
    return base::Fail(base::ErrnoError("mkdtemp " + tmpl, err));
  }
  return tmpl;
}

// The link-mode refusal for packages that live in a temporary clone.
base::Error linkFromCloneRefused(std::string_view source) {
  return MakeKindError(errKindMismatch,
                       fmt::format("plugin source {} is a repository: link mode needs a local "
                                   "plugin folder (a link into a temporary clone would dangle); "
                                   "use mode=copy",
                                   base::Quote(source)));
}

// ---------------------------------------------------------------------------------------------
// The state record, written while LockState is held.

base::Error recordPluginLocked(const base::Context& ctx, std::string_view home,
                               const pluginpkg::InstalledPlugin& entry) {
  // This reads, changes and writes back the whole record, so a writer without the lock could lose
  // another's entry. An entry with the same Name is overwritten where it stands; otherwise the new
  // one goes at the end.
  auto state = pluginpkg::LoadState(home);
  if (!state) return state.error();
  auto it = std::find_if(state->Plugins.begin(), state->Plugins.end(),
                         [&](const pluginpkg::InstalledPlugin& p) { return p.Name == entry.Name; });
  if (it != state->Plugins.end()) {
    *it = entry;
  } else {
    state->Plugins.push_back(entry);
  }
  return pluginpkg::SaveState(ctx, home, *state);
}

// The source trimmed, with "git:<host>/..." read as the https address of the same path.
std::string pluginSourceText(std::string_view source) {
  std::string src = pkgTrim(source);
  const std::string git_prefix = "git:" + std::string(gitHubWebHost) + "/";
  if (src.starts_with(git_prefix)) {
    src = "https://" + std::string(gitHubWebHost) + "/" + src.substr(git_prefix.size());
  }
  return src;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sources.

base::Result<preparedPlugin> pluginSource(const installSourceTool& t, const base::Context& ctx,
                                          std::string_view source, std::string_view mode) {
  // The refusal comes before the preparePlugin hook, so it holds whichever preparer is set. It
  // tests the rewritten text, so the "git:" form is refused just like the https one.
  if (mode == "link" && isURL(pluginSourceText(source))) {
    return base::Fail(linkFromCloneRefused(source));
  }
  if (t.preparePlugin) return t.preparePlugin(ctx, source, mode);
  return preparePluginSource(t, ctx, source, mode);
}

base::Result<preparedPlugin> preparePluginSource(const installSourceTool& t,
                                                 const base::Context& ctx, std::string_view source,
                                                 std::string_view) {
  const std::string src = pluginSourceText(source);
  // A local folder is used in place: it has no commit, and the null cleanup tells the caller there
  // is nothing to delete.
  if (!isURL(src)) return preparedPlugin{t.resolvePath(src), "", nullptr};
  const gitHubRepoRef repo = parseGitHubRepoSource(src);
  if (!repo.OK) {
    return base::Fail(
        MakeKindError(errKindMismatch,
                      fmt::format("plugin URL {} is not a GitHub repository", base::Quote(src))));
  }
  auto tmp = makeCloneDir();
  if (!tmp) return base::Fail(tmp.error());
  // Until this flag is set, each early return below deletes the clone. It is declared before the
  // releaser, which holds a reference to it and reads it on the way out.
  bool handed_over = false;
  base::Releaser drop_clone([dir = *tmp, &handed_over] {
    if (!handed_over) (void)removeAll(dir);
  });

  // A depth of 1 fetches only the tip, so other commits have to be fetched later by
  // checkoutPluginCommit. The ref goes through --branch, which takes a branch or tag name but not
  // a bare commit id.
  std::vector<std::string> args{"clone", "--depth=1"};
  if (!repo.Ref.empty()) {
    args.push_back("--branch");
    args.push_back(repo.Ref);
  }
  // The address is rebuilt from the parsed owner and repository, so a folder path or ref in the
  // source does not end up in it.
  args.push_back("https://" + std::string(gitHubWebHost) + "/" + repo.Owner + "/" + repo.Repo +
                 ".git");
  args.push_back(*tmp);
  gitRun clone = runPluginGit(ctx, args, true);
  if (clone.err) {
    return base::Fail(MakeKindError(
        errSourceUnreadable,
        fmt::format("git clone failed: {}: {}", clone.err.Message(), pkgTrim(clone.output)),
        clone.err));
  }
  // The commit is returned with the folder so that applyInstallPluginPackage can compare it with
  // the approved one.
  const std::string commit = pluginGitHead(ctx, *tmp);
  auto root = pluginRootFromClone(*tmp, repo.SubPath);
  if (!root) return base::Fail(root.error());
  // The clone now belongs to the cleanup.
  handed_over = true;
  // The cleanup deletes the whole clone rather than the returned root, which may be only a
  // subfolder of it.
  return preparedPlugin{*root, commit, [dir = *tmp] { (void)removeAll(dir); }};
}

// The returned function keeps a reference to t, so t must outlive it. It calls preparePluginSource
// directly; going through pluginSource would call the hook again without end when this function is
// the hook.
PreparePluginFunc defaultPreparePlugin(const installSourceTool& t) {
  return [&t](const base::Context& ctx, std::string_view source, std::string_view mode) {
    return preparePluginSource(t, ctx, source, mode);
  };
}

// Finds the package folder in two stages: the written path is checked first, then the path with
// its links resolved. An empty sub_path returns the cleaned clone path unresolved; otherwise the
// result is the resolved path, which must exist.
base::Result<std::string> pluginRootFromClone(std::string_view clone, std::string_view sub_path) {
  const std::string dir = paths::CleanPath(clone);
  if (sub_path.empty()) return dir;
  if (sub_path.find('\\') != std::string_view::npos) {
    return base::Fail(MakeKindError(
        errKindMismatch, fmt::format("plugin repository path {} is not a safe relative path",
                                     base::Quote(sub_path))));
  }
  const base::Error escapes = MakeKindError(
      errKindMismatch, fmt::format("plugin repository path {} escapes the cloned repository",
                                   base::Quote(sub_path)));
  const std::string rel = paths::CleanPath(sub_path);
  // Cleaning folds inner dots before the test: "a/../b" becomes "b" and passes, while "a/../../b"
  // becomes "../b" and is refused.
  if (paths::IsAbs(sub_path) || rel == ".." || rel.starts_with("../")) return base::Fail(escapes);
  // The clone is resolved as well because the temporary folder may itself be reached through a
  // link; comparing a resolved path with an unresolved one would then refuse valid subfolders.
  auto real_clone = pkgRealPath(dir);
  if (!real_clone) {
    return base::Fail(MakeKindError(
        errSourceUnreadable,
        fmt::format("cannot resolve cloned plugin repository: {}", real_clone.error().Message()),
        real_clone.error()));
  }
  auto real_dir = pkgRealPath(paths::Join({dir, rel}));
  if (!real_dir) {
    return base::Fail(MakeKindError(errSourceUnreadable,
                                    fmt::format("plugin repository path {} is not readable: {}",
                                                base::Quote(sub_path), real_dir.error().Message()),
                                    real_dir.error()));
  }
  // This catches a folder in the repository that is a link to somewhere outside it, which the text
  // check cannot see. Passing true lets a sub_path of "." mean the clone's root.
  if (!pkgPathWithin(*real_clone, *real_dir, true)) return base::Fail(escapes);
  return *real_dir;
}

// Moves an existing clone to one exact commit. The fetch has to come first because a shallow clone
// may not hold that commit. folder may be a subfolder of the clone, since git looks upwards for
// the repository, and the checkout rewrites the files there.
base::Error checkoutPluginCommit(const base::Context& ctx, std::string_view folder,
                                 std::string_view commit) {
  const std::string dir(folder), id(commit);
  gitRun fetch = runPluginGit(ctx, {"-C", dir, "fetch", "--depth=1", "origin", id}, true);
  if (fetch.err) {
    return base::Errorf("fetch approved commit {}: {}: {}", id, fetch.err, pkgTrim(fetch.output));
  }
  gitRun checkout = runPluginGit(ctx, {"-C", dir, "checkout", "--detach", id}, true);
  if (checkout.err) {
    return base::Errorf("checkout approved commit {}: {}: {}", id, checkout.err,
                        pkgTrim(checkout.output));
  }
  return {};
}

// Returns an empty string both when git fails and when HEAD is detached, as after
// checkoutPluginCommit, so callers cannot tell the two apart.
std::string currentPluginGitBranch(const base::Context& ctx, std::string_view folder) {
  gitRun run = runPluginGit(ctx, {"-C", std::string(folder), "branch", "--show-current"}, false);
  if (run.err) return "";
  return pkgTrim(run.output);
}

// ---------------------------------------------------------------------------------------------
// What a package offers.

pluginCapabilityCounts countPluginCapabilities(const pluginpkg::Package& pkg) {
  // The values are given by position, so their order must stay skills, agents, commands, hooks,
  // MCP servers. The agent count comes from a separate call.
  const pluginpkg::CapabilityCountsResult c = pkg.CapabilityCounts();
  return {c.skills, pkg.AgentCount(), c.commands, c.hooks, c.mcp_servers};
}

// Takes the counts ready-made so that the action reports the same numbers the caller has already
// checked. MCP servers are reported as ToolCount.
void setPluginPackageFields(action& a, const pluginpkg::Package& pkg,
                            const pluginCapabilityCounts& counts) {
  a.ManifestKind = pkg.ManifestKind;
  a.Version = pkg.manifest.Version;
  a.SkillCount = counts.skills;
  a.AgentCount = counts.agents;
  a.CommandCount = counts.commands;
  a.HookCount = counts.hooks;
  a.ToolCount = counts.mcp;
  a.Compatibility = pkg.compatibility.Status;
  a.MappedCapabilities = pkg.compatibility.Mapped;
  a.SkippedCapabilities = pkg.compatibility.Skipped;
}

// ---------------------------------------------------------------------------------------------
// Putting a package in place.

pluginSwap::pluginSwap(std::string target, std::string backup)
    : target_(std::move(target)), backup_(std::move(backup)), done_(false) {}

// The source is marked done, so its destructor leaves the files alone and just one object can
// still commit or undo the swap.
pluginSwap::pluginSwap(pluginSwap&& other) noexcept
    : target_(std::move(other.target_)),
      backup_(std::move(other.backup_)),
      done_(std::exchange(other.done_, true)) {}

pluginSwap& pluginSwap::operator=(pluginSwap&& other) noexcept {
  if (this != &other) {
    // A swap still pending here is undone before its paths are overwritten; otherwise its backup
    // would be left with no owner.
    if (!done_) (void)Rollback();
    target_ = std::move(other.target_);
    backup_ = std::move(other.backup_);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

// A swap that was neither committed nor rolled back is undone here, so an early return after the
// package went in restores the earlier state.
pluginSwap::~pluginSwap() {
  if (!done_) (void)Rollback();
}

void pluginSwap::Commit() {
  if (done_) return;
  done_ = true;
  // An empty backup means nothing was replaced. A failed delete is ignored because the new package
  // is already in place and recorded.
  if (!backup_.empty()) (void)removeAll(backup_);
}

// Acts at most once: a later call, or one after Commit, returns success and does nothing, even if
// the first attempt failed.
base::Error pluginSwap::Rollback() {
  if (done_) return {};
  done_ = true;
  // The new package has to go first, since a rename cannot put a folder over a non-empty one. If
  // the removal fails, the old package stays under its backup name.
  if (base::Error err = removeAll(target_)) return err;
  if (backup_.empty()) return {};
  return pkgRename(backup_, target_);
}

base::Result<pluginSwap> installCopiedPlugin(std::string_view root, std::string_view target,
                                             bool replace, const pluginpkg::Package& pkg) {
  const std::string dst(target);
  // Checked before any copying, so a refused install costs no work. Whether something is there is
  // tested again below, just before the swap.
  if (pkgExists(dst) && !replace) return base::Fail(alreadyInstalled(dst));
  auto staging = makeStagingDir(dst);
  if (!staging) return base::Fail(staging.error());
  // This covers each failure below. After a successful install the staging name no longer exists,
  // because the folder was renamed to the target. The backup is a sibling, not a child, so it is
  // not swept away.
  base::Releaser drop_staging([dir = *staging] { (void)removeAll(dir); });
  if (base::Error err = copyDir(std::string(root), *staging)) return base::Fail(err);
  // The copy is checked while the old package is still in place, so a bad copy leaves the current
  // install untouched.
  if (base::Error err = verifyCopiedCapabilities(*staging, pkg)) return base::Fail(err);
  std::string backup;
  if (pkgExists(dst)) {
    backup = *staging + ".old";
    if (base::Error err = pkgRename(dst, backup)) return base::Fail(err);
  }
  // The old package was moved away just before, so the target name should be free here. On failure
  // the old one is moved back before the error is returned.
  if (base::Error err = renameNoReplace(*staging, dst)) {
    if (!backup.empty()) (void)pkgRename(backup, dst);
    return base::Fail(err);
  }
  return pluginSwap(dst, backup);
}

// Parses the finished copy afresh and compares the count of each kind, not the contents. If the
// source has 3 skills but one did not come across in the copy, 2 against 3 is refused even when
// the other kinds match.
base::Error verifyCopiedCapabilities(std::string_view copy, const pluginpkg::Package& pkg) {
  auto parsed = pluginpkg::ParseDir(copy);
  if (!parsed) {
    return MakeKindError(
        errManifestInvalid,
        fmt::format("installed plugin tree failed to re-parse: {}", parsed.error().Message()),
        parsed.error());
  }
  const pluginCapabilityCounts got = countPluginCapabilities(parsed->package);
  const pluginCapabilityCounts want = countPluginCapabilities(pkg);
  if (got == want) return {};
  return MakeKindError(
      errManifestInvalid,
      fmt::format("installed copy resolves to {} skills / {} agents / {} commands / {} hooks / {} "
                  "MCP servers but the approved plan counted {}/{}/{}/{}/{} \u2014 the package "
                  "likely uses symlinks copy mode cannot materialize safely; retry with "
                  "mode=link or fix the package layout",
                  got.skills, got.agents, got.commands, got.hooks, got.mcp, want.skills,
                  want.agents, want.commands, want.hooks, want.mcp));
}

// Makes target a link to root. Whatever stood there, folder or link, is renamed away first because
// symlink fails on an existing name. The returned swap can put it back until it is committed.
base::Result<pluginSwap> replaceSymlink(std::string_view target, std::string_view root,
                                        bool replace) {
  const std::string dst(target);
  std::string backup;
  if (pkgExists(dst)) {
    if (!replace) return base::Fail(alreadyInstalled(dst));
    backup = backupName(dst);
    if (base::Error err = pkgRename(dst, backup)) return base::Fail(err);
  }
  // On a first install the parent folder may not exist yet. Both this step and the link share the
  // error path below, which restores the backup.
  base::Error err = makeDirs(paths::Dir(dst));
  if (!err && ::symlink(std::string(root).c_str(), dst.c_str()) != 0) {
    err = base::ErrnoError("symlink " + std::string(root) + " " + dst);
  }
  if (err) {
    if (!backup.empty()) (void)pkgRename(backup, dst);
    return base::Fail(err);
  }
  return pluginSwap(dst, backup);
}

// ---------------------------------------------------------------------------------------------
// Apply steps.

base::Error applyInstallPluginPackage(const installSourceTool& t, const base::Context& ctx,
                                      action& a, const request& req) {
  if (t.kestovanHome.empty()) {
    return MakeKindError(errSourceUnreadable, "plugin install requires a Kestovan home directory");
  }
  // The name becomes part of the install path, so it is checked before that path is built.
  if (!pluginpkg::IsValidName(a.Name)) {
    return MakeKindError(errManifestInvalid,
                         fmt::format("invalid plugin name {}", base::Quote(a.Name)));
  }
  const std::string target = pluginpkg::InstallRoot(t.kestovanHome, a.Name);
  const bool link = a.Mode == "link";

  std::string root, prepared_commit;
  // This must last to the end of the function, because root is still read by the parse and the
  // copy below. It stays empty when the action brought its own prepared root.
  base::Releaser own_cleanup;
  if (!a.preparedRoot.empty()) {
    if (link) return linkFromCloneRefused(a.Source);
    root = a.preparedRoot;
    // Using the action's commit on both sides makes the comparison below equal, so a root prepared
    // earlier is not checked out again.
    prepared_commit = a.Commit;
  } else {
    auto prepared = pluginSource(t, ctx, a.Source, a.Mode);
    if (!prepared) return prepared.error();
    root = prepared->root;
    prepared_commit = prepared->commit;
    if (prepared->cleanup) own_cleanup = base::Releaser(std::move(prepared->cleanup));
  }

  std::string commit = prepared_commit;
  // An empty a.Commit means no commit was pinned. If A was approved and the branch has since moved
  // to B, the clone is taken back to A; the install stops if that fails.
  if (!a.Commit.empty() && prepared_commit != a.Commit) {
    if (base::Error err = checkoutPluginCommit(ctx, root, a.Commit)) {
      return MakeKindError(
          errHostDenied,
          fmt::format("plugin source changed since the approved plan (approved commit {}, found "
                      "{}) and the approved snapshot could not be restored: {}; re-run without "
                      "apply to review the new plan",
                      a.Commit, prepared_commit, err.Message()),
          err);
    }
    commit = a.Commit;
  }

  // Parsing comes after the checkout, so the counts and manifest describe the commit being
  // installed.
  auto parsed = pluginpkg::ParseDir(root);
  if (!parsed) {
    return MakeKindError(errManifestInvalid, parsed.error().Message(), parsed.error());
  }
  const pluginpkg::Package& pkg = parsed->package;
  const pluginCapabilityCounts counts = countPluginCapabilities(pkg);
  // A native manifest may be installed with no capabilities; any other kind needs at least one.
  if (pkg.ManifestKind != pluginpkg::ManifestKindNative && counts.sum() == 0) {
    return MakeKindError(errManifestInvalid,
                         fmt::format("plugin {} no longer has any Kestovan-compatible capabilities",
                                     base::Quote(a.Name)));
  }
  a.Warnings.insert(a.Warnings.end(), parsed->warnings.begin(), parsed->warnings.end());
  // A changed name is accepted only if the request gave a name itself. The package is then
  // installed and recorded under a.Name, not under the name in its manifest.
  if (pkg.manifest.Name != a.Name && pkgTrim(req.Name).empty()) {
    return MakeKindError(errManifestInvalid,
                         fmt::format("planned plugin name {} but source now reports {}",
                                     base::Quote(a.Name), base::Quote(pkg.manifest.Name)));
  }
  if (link && !isLinkTargetSafe(root, t.home, t.root)) {
    return MakeKindError(errLinkEscapesRoots, fmt::format("plugin source {} is outside {} and {}",
                                                          root, t.root, t.home));
  }

  // The "plugins" folder changes only under the state's edit lock, which also covers the record.
  auto held = pluginpkg::LockState(ctx, t.kestovanHome);
  if (!held) return held.error();
  // From here until Commit, leaving the function undoes the swap.
  auto swap = link ? replaceSymlink(target, root, req.Replace)
                   : installCopiedPlugin(root, target, req.Replace, pkg);
  if (!swap) return swap.error();
  pluginpkg::InstalledPlugin record;
  record.Name = a.Name;
  record.Source = a.Source;
  // A linked package records the source folder itself, while a copy records its place relative to
  // the home. Removal relies on this to tell which folders it may delete.
  record.Root = link ? root : pluginpkg::RelativeRoot(t.kestovanHome, target);
  record.Version = pkg.manifest.Version;
  record.Description = pkg.manifest.Description;
  record.ManifestKind = pkg.ManifestKind;
  record.Enabled = true;
  record.Commit = base::ToLowerASCII(pkgTrim(commit));
  // The record is written once the package is in place. If saving fails, the swap is undone so
  // that the folder and the record agree; if the undo fails too, both errors are reported.
  if (base::Error err = recordPluginLocked(ctx, t.kestovanHome, record)) {
    if (base::Error undo = swap->Rollback()) {
      return base::Errorf("{} (restoring the previous install failed: {})", err, undo);
    }
    return err;
  }
  // The backup is deleted while the lock is still held, and only after the record is saved, since
  // it is the sole way back.
  swap->Commit();
  held->Release();

  // These fields are filled in only on success, whereas the warnings were added earlier and stay
  // on the action even if a later step fails.
  a.Target = target;
  setPluginPackageFields(a, pkg, counts);
  return {};
}

base::Error applyRemovePluginPackage(const installSourceTool& t, const action& a, const request&) {
  // A tool without a product home has no package state to remove from.
  if (t.kestovanHome.empty()) return {};
  // Removal is the user's clean-up: it is not cut short by the call's cancellation.
  const base::Context ctx = base::Background();
  auto held = pluginpkg::LockState(ctx, t.kestovanHome);
  if (!held) return held.error();
  auto state = pluginpkg::LoadState(t.kestovanHome);
  if (!state) return state.error();
  auto it = std::find_if(state->Plugins.begin(), state->Plugins.end(),
                         [&](const pluginpkg::InstalledPlugin& p) { return p.Name == a.Name; });
  // A plugin with no record counts as already removed, so repeating a removal succeeds.
  if (it == state->Plugins.end()) return {};
  // Copied because the erase below invalidates the iterator, and the root is still needed
  // afterwards.
  const pluginpkg::InstalledPlugin removed = *it;
  state->Plugins.erase(it);
  // The record goes before the folder. A failed save leaves the files untouched; a failed delete
  // later returns its error with the plugin already unlisted.
  if (base::Error err = pluginpkg::SaveState(ctx, t.kestovanHome, *state)) return err;

  const std::string folder = pluginpkg::ResolveRoot(t.kestovanHome, removed.Root);
  if (t.onDisconnect) {
    // The server names come from the manifest in the folder, so this has to run before the delete.
    // A manifest that cannot be parsed skips the disconnects but does not stop the removal.
    if (auto parsed = pluginpkg::ParseDir(folder)) {
      // The server table is a sorted map.
      for (const auto& [name, server] : parsed->package.manifest.MCPServers) {
        (void)server;
        (void)t.onDisconnect(name);
      }
    }
  }
  const std::string plugins = paths::Join({t.kestovanHome, pluginpkg::InstallDirName});
  // Only folders strictly below the plugins folder are deleted. With home /h, /h/plugins/foo goes,
  // while /h/plugins itself or a linked source such as /src/foo is kept and the call still
  // succeeds.
  if (!pkgPathWithin(plugins, folder, false)) return {};
  return removeAll(folder);
}

}  // namespace kestovan::installsource
