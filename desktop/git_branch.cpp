/*
 * Answers branch lookups from a process-wide cache and renews entries through tasks given to the
 * caller's starter. A lookup that finds no entry, or a stale one, marks it as refreshing under
 * cacheMu, releases the lock and hands over the git work; storeBranch later takes the lock again
 * to write the result. Git itself runs outside the lock, so a slow repository does not block
 * lookups of other roots.
 */
#include "desktop/git_branch.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/workspace_changes.h"
#include "gitrun/gitrun.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr auto kBranchFresh = std::chrono::seconds(2);
constexpr auto kGitTimeout = std::chrono::seconds(2);
constexpr size_t kPruneAbove = 256;

struct branchEntry {
  std::string branch;
  base::Time expires{};
  // Set while a refresh is under way, so further lookups start no second one; storeBranch clears
  // it by replacing the whole entry.
  bool refreshing = false;
};

std::mutex cacheMu;
std::map<std::string, branchEntry> cache;  // cacheMu: by lexically cleaned root
workspaceGitBranchResolver resolver;       // cacheMu: empty means workspaceGitBranch

// A failed or timed-out run gives "", the same as empty output.
std::string gitLine(const base::Context& ctx, std::string_view root,
                    const std::vector<std::string>& args) {
  auto [runCtx, cancel] = base::WithTimeout(ctx, kGitTimeout);
  auto out = gitrun::runGit(runCtx, root, workspaceGitCommand(args), {.OutputLimit = 4096});
  cancel();
  if (!out) return "";
  return std::string(base::TrimSpace(*out));
}

// Only expired entries are dropped, so the map can stay above 256 while its entries are fresh.
void storeBranch(const std::string& key, std::string branch, base::Clock& clock) {
  std::lock_guard lock(cacheMu);
  const base::Time now = clock.Now();
  if (cache.size() > kPruneAbove) {
    std::erase_if(cache, [&](const auto& kv) { return kv.second.expires < now; });
  }
  cache[key] = branchEntry{.branch = std::move(branch), .expires = now + kBranchFresh};
}

}  // namespace

// On a detached head the first command succeeds but prints nothing, which leads to the second.
// Each has its own limit, so a call can take about four seconds.
std::string workspaceGitBranch(const base::Context& ctx, std::string_view root) {
  if (std::string b = gitLine(ctx, root, {"branch", "--show-current"}); !b.empty()) return b;
  if (std::string id = gitLine(ctx, root, {"rev-parse", "--short", "HEAD"}); !id.empty()) {
    return "@" + id;
  }
  return "";
}

// Refreshes already handed to a starter keep the resolver they copied.
workspaceGitBranchResolver swapWorkspaceGitBranchResolver(workspaceGitBranchResolver r) {
  std::lock_guard lock(cacheMu);
  std::swap(resolver, r);
  return r;
}

std::string workspaceGitBranchForMeta(std::string_view root, const base::Context& ctx,
                                      const backgroundStarter& start, base::Clock& clock) {
  const std::string trimmed(base::TrimSpace(root));
  if (trimmed.empty()) return "";
  // "/r" and "/r/" share one entry.
  const std::string key = paths::CleanPath(trimmed);
  std::string answer;
  workspaceGitBranchResolver resolve;
  {
    std::lock_guard lock(cacheMu);
    const base::Time now = clock.Now();
    auto it = cache.find(key);
    if (it != cache.end()) {
      answer = it->second.branch;
      if (now < it->second.expires || it->second.refreshing) return answer;
      it->second.refreshing = true;
    } else {
      cache[key] = branchEntry{.expires = now + kBranchFresh, .refreshing = true};
    }
    resolve = resolver ? resolver : workspaceGitBranch;
  }
  // Called without cacheMu, because a starter that runs the task inline would otherwise deadlock
  // in storeBranch. The clock is captured by reference and must outlive the task.
  const bool started = start && start([key, trimmed, ctx, resolve, &clock] {
                         std::string branch;
                         // The entry is stored on every way out (an empty branch when the resolver
                         // throws).
                         struct storeOnExit {
                           const std::string& key;
                           std::string& branch;
                           base::Clock& clock;
                           ~storeOnExit() { storeBranch(key, std::move(branch), clock); }
                         } done{key, branch, clock};
                         branch = resolve(ctx, trimmed);
                       });
  // A stale entry is retried by the next lookup; a new one answers "" until its two seconds pass.
  // The entry is looked up again because another refresh may have pruned it.
  if (!started) {
    std::lock_guard lock(cacheMu);
    if (auto it = cache.find(key); it != cache.end()) it->second.refreshing = false;
  }
  return answer;
}

}  // namespace kestovan::desktop
