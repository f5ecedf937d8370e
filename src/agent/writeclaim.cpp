/*
 * Turns requested write paths into claims, compares claims for conflicts and binds a subagent's
 * tools to one claim. Links are resolved both when a claim is made from paths and when a write is
 * checked, so the two sides meet in the same form. A claim built by NormalizeWritePaths can go
 * through ValidateNonOverlappingWriteClaims with others and then to BindWritePaths, which copies
 * it into the wrappers of a new registry. The file writers and the capability proxy check each
 * call before the tool behind them runs, while the shell gets its roots once, at binding.
 * Permission checks use the exact comparison, conflict checks the case-folding one.
 */
#include "agent/writeclaim.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent/subagentshell.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "paths/paths.h"
#include "tool/builtin/toolargs.h"
#include "tool/builtin/workspace.h"

namespace kestovan::agent {

namespace {

// realpath(3) of the path; none when it cannot be resolved.
std::optional<std::string> realPathOf(const std::string& path) {
  // With a null buffer realpath allocates the result itself, and that memory must go back through
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool isSymlinkEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Tries containment in both directions, since a folder in either list may hold an entry of the
// other: /ws/a and /ws/a/x.go match whichever side each is on.
bool anyWithin(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (pathWithinIgnoringCase(x, y) || pathWithinIgnoringCase(y, x)) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Claims -------------------------------------------------------------------------------------

bool WritePathSet::Empty() const { return !WholeWorkspace && Paths.empty(); }

bool WritePathSet::Overlaps(const WritePathSet& other) const {
  // An empty claim has to leave here. Its root is normally empty too, so against a whole-workspace
  // claim the root test below would be skipped and the answer would be true.
  if (Empty() || other.Empty()) return false;
  // One whole-workspace claim is enough to let the roots decide. The claims are disjoint only when
  // both roots are known and neither holds the other: /ws and /other do not conflict, /ws and
  // /ws/sub do.
  if (WholeWorkspace || other.WholeWorkspace) {
    if (!WorkspaceRoot.empty() && !other.WorkspaceRoot.empty() &&
        !pathWithinIgnoringCase(WorkspaceRoot, other.WorkspaceRoot) &&
        !pathWithinIgnoringCase(other.WorkspaceRoot, WorkspaceRoot)) {
      return false;
    }
    return true;
  }
  return anyWithin(Paths, other.Paths);
}

// Resolves the target at the time of the call, so links made after the claim are followed too.
// With a claim on lib, a path through a link to lib is allowed and one through a link to Lib is
// not.
bool WritePathSet::AllowsPath(std::string_view path) const {
  if (Empty()) return false;
  auto resolved = realPathForClaim(path);
  if (!resolved) return false;
  // Without a root there is nothing to measure against, so every path that resolves is allowed.
  if (WholeWorkspace) return WorkspaceRoot.empty() || pathWithinFold(WorkspaceRoot, *resolved);
  return std::any_of(Paths.begin(), Paths.end(),
                     [&](const std::string& p) { return pathWithinFold(p, *resolved); });
}

std::vector<std::string> WritePathSet::Roots() const {
  if (WholeWorkspace) {
    if (WorkspaceRoot.empty()) return {};
    return {WorkspaceRoot};
  }
  return Paths;
}

bool isWriterToolName(std::string_view name) {
  return std::find(writerToolNames.begin(), writerToolNames.end(), name) != writerToolNames.end();
}

base::Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root,
                                               const std::vector<std::string>& entries) {
  auto root = normalizeExistingRoot(workspace_root);
  if (!root) return base::Fail(root.error());
  WritePathSet claim;
  if (entries.empty()) return claim;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = base::TrimSpace(entries[i]);
    if (entry.empty()) return base::Fail(base::Errorf("write_paths[{}]: path is required", i));
    if (entry.find_first_of("*?[") != std::string_view::npos) {
      return base::Fail(
          base::Errorf("write_paths[{}]: globs are not allowed ({})", i, base::Quote(entry)));
    }
    auto resolved = resolveWriteClaimPath(*root, entry);
    if (!resolved) return base::Fail(base::Errorf("write_paths[{}]: {}", i, resolved.error()));
    // Tested on the resolved path, so a link that leads out of the workspace is refused just like
    // ../elsewhere. The message quotes the entry as it was given.
    if (!pathWithinFold(*root, *resolved)) {
      return base::Fail(
          base::Errorf("write_paths[{}]: path {} is outside the workspace", i, base::Quote(entry)));
    }
    // Byte-exact: "lib" and "Lib" are two folders here.
    if (std::find(claim.Paths.begin(), claim.Paths.end(), *resolved) == claim.Paths.end()) {
      // Only equal paths are dropped; nested ones such as src/a.go and src both stay.
      claim.Paths.push_back(std::move(*resolved));
    }
  }
  claim.WorkspaceRoot = std::move(*root);
  return claim;
}

base::Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root) {
  auto root = normalizeExistingRoot(workspace_root);
  if (!root) return base::Fail(root.error());
  return WritePathSet{.WholeWorkspace = true, .WorkspaceRoot = std::move(*root)};
}

// Tries pairs by first task, then by second. With claims on a, b, a/x.go and b, tasks 1 and 3 are
// reported although 2 and 4 conflict as well. Skipped empty claims still count in the numbering.
base::Error ValidateNonOverlappingWriteClaims(const std::vector<WritePathSet>& claims) {
  for (size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].Empty()) continue;
    for (size_t j = i + 1; j < claims.size(); ++j) {
      if (claims[i].Overlaps(claims[j])) {
        return base::Errorf("write path conflict between task {} and task {}", i + 1, j + 1);
      }
    }
  }
  return {};
}

// ---- Paths --------------------------------------------------------------------------------------

bool pathWithinFold(std::string_view base_path, std::string_view target) {
  if (base_path.empty() || target.empty()) return false;
  // Exact comparison: Linux file names differ by letter case.
  auto rel = paths::Rel(base_path, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash matters: a child named "..b" is inside, and a bare ".." prefix test would reject it.
  // From /ws/Work to /ws/Workspace the relative path is ../Workspace, so a shared name prefix is
  // not containment.
  return *rel != ".." && !rel->starts_with("../");
}

bool pathWithinIgnoringCase(std::string_view base_path, std::string_view target) {
  return pathWithinFold(base::ToLowerUnicode(base_path), base::ToLowerUnicode(target));
}

base::Result<std::string> normalizeExistingRoot(std::string_view root) {
  const std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty())
    return base::Fail(base::NewError("workspace root is required for write_paths"));
  auto abs = paths::Abs(trimmed);
  if (!abs) return base::Fail(base::Errorf("resolve workspace root: {}", abs.error()));
  if (auto real = realPathOf(*abs)) return *real;
  return *abs;
}

// Walks up from the full path until realpath succeeds, keeping the names it leaves behind. For
// /ws/inlink/new/deep.txt, with inlink leading to /ws/src, it stops at /ws/inlink with new and
// deep.txt in tail and returns /ws/src/new/deep.txt.
base::Result<std::string> realPathForClaim(std::string_view path) {
  auto abs = paths::Abs(path);
  if (!abs) return abs;
  std::string current = *abs;
  std::deque<std::string> tail;
  for (;;) {
    if (auto real = realPathOf(current)) {
      std::string out = std::move(*real);
      for (const std::string& elem : tail) out = paths::Join({out, elem});
      return out;
    }
    std::string parent = paths::Dir(current);
    // The top folder is its own parent, so this ends the loop when not even that resolves.
    if (parent == current) return *abs;
    // The entry exists but does not resolve: a dangling or looping link is never claimed.
    if (isSymlinkEntry(current)) {
      // If the walk went on, the link's own name would join the tail and the path would seem to
      // lie where the link lies, while a write through it would land at the link's target.
      return base::Fail(base::Errorf("cannot resolve symlink path {}", base::Quote(path)));
    }
    // Names are met from the deepest up, so each goes in front to leave tail in path order.
    tail.push_front(paths::Base(current));
    current = std::move(parent);
  }
}

base::Result<std::string> resolveWriteClaimPath(std::string_view root, std::string_view path) {
  if (paths::IsAbs(path)) return realPathForClaim(path);
  return realPathForClaim(paths::Join({root, path}));
}

std::string resolveMaybeRelative(std::string_view base_dir, std::string_view path) {
  const std::string_view p = base::TrimSpace(path);
  // An absolute path is trimmed but not cleaned: /abs//x keeps its double slash.
  if (p.empty() || paths::IsAbs(p) || base::TrimSpace(base_dir).empty()) return std::string(p);
  return paths::Join({base_dir, p});
}

base::Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view name,
                                                                 std::string_view work_dir,
                                                                 std::string_view args) {
  namespace jd = base::jsondecode;
  const bool move = name == "move_file";
  auto parsed = tool::builtin::parseRecordJson(args, move ? "agent.moveArgs" : "agent.pathArgs");
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  const std::vector<std::string_view> keys =
      move ? std::vector<std::string_view>{"source_path", "destination_path"}
           : std::vector<std::string_view>{"path"};
  std::vector<std::string> out;
  for (std::string_view key : keys) {
    std::string value;
    if (base::Error err = jd::DecodeString(jd::Field(*parsed, key), value, key)) {
      return base::Fail(base::Errorf("invalid args: {}", err));
    }
    out.push_back(std::move(value));
  }
  // Blank values are looked for only after every key has decoded, so a field of the wrong type is
  // reported before a missing one.
  for (std::string& p : out) {
    if (base::TrimSpace(p).empty()) {
      return base::Fail(base::NewError(move ? "source_path and destination_path are required"
                                            : "path is required"));
    }
    p = resolveMaybeRelative(work_dir, p);
  }
  return out;
}

base::Result<WritePathSet> parentWriteReservation(std::string_view workspace_root,
                                                  std::string_view name, std::string_view args) {
  // The targets of other tools cannot be read from their arguments, so these are not parsed at
  // all.
  if (!isWriterToolName(name)) return WholeWorkspaceWriteClaim(workspace_root);
  auto targets = extractWritePathsFromArgs(name, workspace_root, args);
  if (!targets) {
    // Arguments that yield no path are an error and do not fall back to the whole workspace; the
    // fallback below is for paths that were read but cannot be claimed.
    return base::Fail(
        base::Errorf("could not parse {} path for write reservation: {}", name, targets.error()));
  }
  for (std::string& p : *targets) p = resolveMaybeRelative(workspace_root, p);
  auto claim = NormalizeWritePaths(workspace_root, *targets);
  if (claim) return claim;
  // A target outside the workspace (or one that does not resolve) reserves the whole workspace.
  if (auto whole = WholeWorkspaceWriteClaim(workspace_root)) return whole;
  return claim;
}

// ---- Path-bound writer --------------------------------------------------------------------------

pathBoundWriter::pathBoundWriter(tool::ToolPtr inner, WritePathSet claims, std::string work_dir)
    : inner_(std::move(inner)), claims_(std::move(claims)), work_dir_(std::move(work_dir)) {}

std::string pathBoundWriter::Description() const { return inner_->Description(); }
std::string pathBoundWriter::Name() const { return inner_->Name(); }
bool pathBoundWriter::ReadOnly() const { return inner_->ReadOnly(); }
std::string pathBoundWriter::Schema() const { return inner_->Schema(); }

// The wrapper is a classifier whatever it wraps, so it has to answer false for an inner tool that
// is none.
bool pathBoundWriter::PlanModeSafe() const {
  const auto* c = dynamic_cast<const tool::PlanModeClassifier*>(inner_.get());
  return c != nullptr && c->PlanModeSafe();
}

base::Result<std::string> pathBoundWriter::Execute(const base::Context& ctx,
                                                   std::string_view args) {
  // The inner name selects the argument keys. work_dir_ must be the folder the inner tool resolves
  // relative paths against, or the path checked would not be the path written.
  auto targets = extractWritePathsFromArgs(inner_->Name(), work_dir_, args);
  if (!targets) return base::Fail(targets.error());
  for (const std::string& p : *targets) {
    // All targets are checked before anything runs, so a move with a permitted source and a
    // refused destination changes nothing.
    if (!claims_.AllowsPath(p)) {
      return base::Fail(base::Errorf(
          "write path {} is outside this subagent's declared write_paths", base::Quote(p)));
    }
  }
  return inner_->Execute(ctx, args);
}

// ---- Path-bound capability proxy ----------------------------------------------------------------

pathBoundCapabilityProxy::pathBoundCapabilityProxy(tool::ToolPtr inner,
                                                   tool::CallResolver* resolver)
    : inner_(std::move(inner)), resolver_(resolver) {}

std::string pathBoundCapabilityProxy::Description() const { return inner_->Description(); }
std::string pathBoundCapabilityProxy::Name() const { return inner_->Name(); }
bool pathBoundCapabilityProxy::ReadOnly() const { return inner_->ReadOnly(); }
std::string pathBoundCapabilityProxy::Schema() const { return inner_->Schema(); }

base::Result<tool::ResolvedCall> pathBoundCapabilityProxy::ResolveCall(const base::Context& ctx,
                                                                       std::string_view args) {
  auto resolved = resolver_->ResolveCall(ctx, args);
  if (!resolved) return resolved;
  if (resolved->ProxyAction != "call" || resolved->SkipExecute) return resolved;
  const auto* hints = dynamic_cast<const tool::MCPAnnotations*>(resolved->Target.get());
  const bool destructive = hints != nullptr && hints->MCPDestructiveHint();
  // Needs a target, the read-only flag of the resolution and no destructive hint. A target without
  // MCPAnnotations carries no hint and passes on the flag alone.
  if (resolved->Target && resolved->ReadOnly && !destructive) return resolved;
  return base::Fail(base::Errorf(
      "use_capability target {} is not proven read-only; explicit write_paths sub-agents cannot "
      "execute unscoped MCP writers",
      base::Quote(resolved->TargetName)));
}

base::Result<std::string> pathBoundCapabilityProxy::Execute(const base::Context& ctx,
                                                            std::string_view args) {
  // Uses this class's own ResolveCall and then runs the target directly, since the wrapped proxy's
  // Execute would bypass the check.
  auto resolved = ResolveCall(ctx, args);
  if (!resolved) return base::Fail(resolved.error());
  // Commit runs after the check and before the target, also when execution is skipped; its error
  // ends the call.
  if (resolved->Commit) {
    if (base::Error err = resolved->Commit()) return base::Fail(err);
  }
  if (resolved->SkipExecute) return resolved->Result;
  if (resolved->Target) return resolved->Target->Execute(ctx, resolved->Args);
  return base::Fail(base::NewError("use_capability resolved no target"));
}

// ---- Binding a registry -------------------------------------------------------------------------

std::pair<tool::ToolPtr, bool> rebindBashToClaimRoots(const tool::ToolPtr& t,
                                                      const std::vector<std::string>& roots) {
  if (roots.empty() || !t) return {nullptr, false};
  if (const auto* fg = dynamic_cast<const foregroundOnlyBash*>(t.get())) {
    // The wrapper itself cannot be confined, only the shell in it. The result is wrapped again so
    // that it stays foreground only.
    auto [confined, ok] = tool::builtin::RebindBashWriteRoots(fg->Inner(), roots);
    if (!ok) return {nullptr, false};
    return {std::make_shared<foregroundOnlyBash>(std::move(confined)), true};
  }
  return tool::builtin::RebindBashWriteRoots(t, roots);
}

BoundWriteRegistry BindWritePaths(const std::shared_ptr<tool::Registry>& registry,
                                  const WritePathSet& claim, std::string_view work_dir,
                                  bool sandbox_enforced) {
  BoundWriteRegistry out{.Registry = tool::NewRegistry(), .Dropped = {}};
  if (!registry) return out;
  const std::vector<std::string> names = registry->Names();
  if (claim.Empty()) {
    for (const std::string& name : names) {
      if (tool::ToolPtr t = registry->Get(name)) out.Registry->Add(std::move(t));
    }
    return out;
  }
  const std::vector<std::string> roots = claim.Roots();
  for (const std::string& name : names) {
    tool::ToolPtr t = registry->Get(name);
    if (!t) continue;
    tool::ToolPtr bound;
    // The two special names come before the read-only test, because that test keeps a tool as it
    // is: a proxy that reports itself read-only would pass without its check.
    if (name == "bash") {
      if (sandbox_enforced) {
        auto [confined, ok] = rebindBashToClaimRoots(t, roots);
        if (ok) bound = std::move(confined);
      }
    } else if (name == "use_capability") {
      if (auto* resolver = dynamic_cast<tool::CallResolver*>(t.get())) {
        bound = std::make_shared<pathBoundCapabilityProxy>(t, resolver);
      }
    } else if (t->ReadOnly()) {
      bound = t;
    } else if (isWriterToolName(name)) {
      bound = std::make_shared<pathBoundWriter>(t, claim, std::string(work_dir));
    }
    if (bound) {
      // A null bound means that no branch could confine the tool, so leaving it unset is how a
      // branch drops one.
      out.Registry->Add(std::move(bound));
    } else {
      out.Dropped.push_back(name);
    }
  }
  return out;
}

}  // namespace kestovan::agent
