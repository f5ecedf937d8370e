// Write claims of subagents and of the top-level agent's own writes: which paths a writer will
// change (`WritePathSet`), how paths given by the model become a claim, how claims are compared,
// and the enforcement inside a subagent whose claim names explicit paths (its file writers refuse
// targets outside the claim, its shell may write only below the claimed roots, its capability
// proxy runs only read-only MCP tools).
//
// Containment and de-duplication compare resolved real paths byte for byte: Linux file names
// differ by letter case, so a claim on "lib" must not allow writes to "Lib". Only Overlaps folds
// case, where that can only add conflicts.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

// One write claim. Claims are plain values, copied freely.
struct WritePathSet {
  // Absolute, cleaned paths with links resolved as far as they exist (realPathForClaim); letter
  // case as given; no two byte-equal; in the order given.
  std::vector<std::string> Paths;
  // The claim covers the whole workspace; Paths is then empty.
  bool WholeWorkspace = false;
  // The normalised workspace root (normalizeExistingRoot) the claim was made against.
  std::string WorkspaceRoot;

  // Neither the whole workspace nor any path: limits nothing and overlaps nothing.
  bool Empty() const;
  // Whether the two claims may touch the same file (symmetric). A whole-workspace claim overlaps
  // every non-empty claim of the same (or a nested) workspace; otherwise some path of one lies
  // within some path of the other. Letter case is ignored here only.
  bool Overlaps(const WritePathSet& other) const;
  // Whether a write to path (resolved with realPathForClaim; unresolvable denies) is inside the
  // claim, compared byte for byte.
  bool AllowsPath(std::string_view path) const;
  // A whole-workspace claim: its root (none when that is empty); otherwise a copy of Paths.
  std::vector<std::string> Roots() const;

  // Byte-equal flags, roots and path lists (the scheduler's notion of the same claim).
  bool operator==(const WritePathSet&) const = default;
};

// The file-writing tools whose target paths can be read from their arguments ("path", or
// "source_path" and "destination_path" for move_file).
inline constexpr std::array<std::string_view, 7> writerToolNames = {
    "write_file",    "edit_file",    "multi_edit",   "move_file",
    "notebook_edit", "delete_range", "delete_symbol"};

bool isWriterToolName(std::string_view name);

// The claim of a list of paths against a workspace root: each entry trimmed, refused when blank,
// a glob, unresolvable or outside the root, resolved (relative ones against the root) and kept
// once. The root's error comes first, also for an empty list; an empty list gives an empty claim.
base::Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root,
                                               const std::vector<std::string>& paths);

// A claim on the whole workspace, with its root normalised.
base::Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root);

// The first overlapping pair of claims (positions counted from 1) as
// "write path conflict between task %d and task %d"; no error when all are disjoint.
base::Error ValidateNonOverlappingWriteClaims(const std::vector<WritePathSet>& claims);

// Whether target lies within base_path or equals it, through the relative path between them.
// Paths compare exactly (Linux file names differ by letter case); an empty argument or paths that
// cannot be related are not within.
bool pathWithinFold(std::string_view base_path, std::string_view target);
// pathWithinFold with both sides lower-cased (full Unicode): may only be used where a false
// "within" adds a conflict and never a permission.
bool pathWithinIgnoringCase(std::string_view base_path, std::string_view target);

// The root trimmed, made absolute and cleaned, links resolved when it exists (the cleaned form
// otherwise). Errors: "workspace root is required for write_paths",
// "resolve workspace root: <cause>".
base::Result<std::string> normalizeExistingRoot(std::string_view root);

// The path made absolute and cleaned, its longest existing prefix resolved to its real location
// (realpath(3)) and the missing tail kept as written. A dangling or looping link on the way fails
// with "cannot resolve symlink path <quoted path>".
base::Result<std::string> realPathForClaim(std::string_view path);

// A relative path joined to root first, then realPathForClaim.
base::Result<std::string> resolveWriteClaimPath(std::string_view root, std::string_view path);

// The path trimmed; joined to base (and cleaned) unless it is empty or absolute or base is blank.
std::string resolveMaybeRelative(std::string_view base, std::string_view path);

// The target paths of a writer call, resolved against work_dir: move_file's source then
// destination, any other tool's "path". Errors: "invalid args: <cause>",
// "source_path and destination_path are required", "path is required".
base::Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view name,
                                                                 std::string_view work_dir,
                                                                 std::string_view args);

// The claim of one write by the top-level agent: a writer tool's target paths (the whole workspace
// when they leave it), the whole workspace for anything else ("bash", MCP tools).
base::Result<WritePathSet> parentWriteReservation(std::string_view workspace_root,
                                                  std::string_view name, std::string_view args);

// A writer tool that refuses targets outside a claim before running the wrapped tool.
class pathBoundWriter final : public tool::Tool, public tool::PlanModeClassifier {
 public:
  pathBoundWriter(tool::ToolPtr inner, WritePathSet claims, std::string work_dir);

  std::string Description() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override;
  bool ReadOnly() const override;
  std::string Schema() const override;
  bool PlanModeSafe() const override;

  const tool::ToolPtr& Inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
  WritePathSet claims_;
  std::string work_dir_;
};

// The capability proxy of a subagent with explicit write paths: only read-only, non-destructive
// MCP calls pass; listing, inspecting and declining are unchanged.
class pathBoundCapabilityProxy final : public tool::Tool, public tool::CallResolver {
 public:
  // resolver is inner seen as a CallResolver (not null).
  pathBoundCapabilityProxy(tool::ToolPtr inner, tool::CallResolver* resolver);

  std::string Description() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override;
  bool ReadOnly() const override;
  std::string Schema() const override;
  base::Result<tool::ResolvedCall> ResolveCall(const base::Context& ctx,
                                               std::string_view args) override;

  const tool::ToolPtr& Inner() const { return inner_; }

 private:
  tool::ToolPtr inner_;
  tool::CallResolver* resolver_;
};

// A shell confined to the roots and true, or null and false: a subagent's foreground-only shell
// is unwrapped, confined and wrapped again; any other tool goes to RebindBashWriteRoots as it is
// (which succeeds only for the built-in shell under an enforced sandbox with a resolvable root).
std::pair<tool::ToolPtr, bool> rebindBashToClaimRoots(const tool::ToolPtr& t,
                                                      const std::vector<std::string>& roots);

// What BindWritePaths made: the bound tool set and the names it dropped, in registry order.
struct BoundWriteRegistry {
  std::shared_ptr<tool::Registry> Registry;
  std::vector<std::string> Dropped;
};

// A new registry for a subagent with this claim: an empty claim copies every tool; otherwise the
// shell is confined to the claim's roots (dropped without an enforced sandbox), the capability
// proxy bound to read-only calls, read-only tools kept, writer tools bound to the claim and every
// other tool dropped. A null registry gives an empty one.
BoundWriteRegistry BindWritePaths(const std::shared_ptr<tool::Registry>& registry,
                                  const WritePathSet& claim, std::string_view work_dir,
                                  bool sandbox_enforced);

}  // namespace kestovan::agent
