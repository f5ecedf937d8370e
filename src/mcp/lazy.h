// Lazy start of configured MCP servers. A server that is not connected when a runtime is assembled
// is still offered to the model through placeholder tools: one per tool of its cached schema, named
// and described exactly as the live tools will be, or a single "connect" placeholder when no usable
// cache exists. All placeholders of one server share one spawn, which starts the server through the
// host on the first call (or at once when asked), lets calls wait at most 5 seconds for it, and
// then forwards every call to the server's live tool. The fresh tool list is saved back to the
// schema cache as a background write of the host.
//
// Threads and locks: the start runs on a task owned by the host and counted as a deferred spawn,
// so Close cancels and waits for it. The spawn's mutex is taken before the host's lock or the
// registry's lock, never after. Callers wait for the start on a one-time signal outside the mutex.
// The safety flags of a placeholder sit behind a leaf lock of their own, because the registry reads
// them under its lock while the start edits the registry under the spawn's mutex.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "mcp/server_spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::mcp {

// How long one call waits for a lazy start; the start itself runs on up to the server's own
// start-up limit.
inline constexpr base::Duration kLazyStartWaitBudget = std::chrono::seconds(5);

// The placeholder tools of that server, in cache order, or its single connect placeholder when
// schema is null or lists no tools. With start_now the server starts at once; otherwise on the
// first call. The caller adds the tools to reg itself. Never fails: a closed (or null) host gives
// placeholders whose calls report "plugin host is closed".
ToolPtrs LazyToolset(const CachedSchema* schema, const std::shared_ptr<Host>& host,
                     const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx,
                     bool start_now, const Spec& spec);

class lazySpawn;

// One placeholder tool. Callers cannot tell it from a live adapter before the start: it has the
// same name, schema, description, safety flags and MCP metadata.
class lazyTool final : public tool::Tool,
                       public tool::ImageTool,
                       public tool::MCPMetadata,
                       public tool::MCPVisibleMetadata,
                       public tool::MCPPackageMetadata,
                       public tool::MCPAnnotations,
                       public tool::MCPServerAuthorization {
 public:
  struct fields {
    std::string name;         // registered name
    std::string rawName;      // the cached raw name; "" for the connect placeholder
    std::string visibleName;  // rawName less the server's StripRawPrefix
    std::string desc;
    std::string schema;  // cached input schema; "" for the connect placeholder
    bool readOnly = false;
    bool destructive = false;
    bool hasCache = false;
  };
  lazyTool(std::shared_ptr<lazySpawn> shared, fields f);

  std::string Name() const override { return f_.name; }
  std::string Description() const override { return f_.desc; }
  bool ReadOnly() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<tool::ImageResult> ExecuteWithImages(const base::Context& ctx,
                                                    std::string_view args) override;
  std::string MCPServerName() const override;
  std::string MCPRawToolName() const override { return f_.rawName; }
  std::string MCPVisibleToolName() const override { return f_.visibleName; }
  std::string MCPPackageName() const override;
  bool MCPDestructiveHint() const override;
  bool MCPServerAuthorized() const override;

  // The server settings of the shared spawn; null without one.
  const Spec* spawnSpec() const;
  // Compares the cached safety flags with live's and stores live's; the error when live is less
  // safe. Nothing happens without a live tool. The caller holds the spawn's mutex.
  base::Error reconcileLiveSafety(const tool::ToolPtr& live);

 private:
  // What one call turns into: the live tool to forward to, or a text that answers it.
  struct target {
    tool::ToolPtr live;
    std::string text;
  };
  base::Result<target> resolve(const base::Context& ctx);

  std::shared_ptr<lazySpawn> shared_;
  const fields f_;
  // A leaf lock: guards readOnly_ and destructive_ alone.
  mutable std::mutex flagsMu_;
  bool readOnly_;
  bool destructive_;
};

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

// LazyToolset with another wait budget per call (0 or less: kLazyStartWaitBudget).
ToolPtrs lazyToolsetWithBudget(const CachedSchema* schema, const std::shared_ptr<Host>& host,
                               const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx,
                               bool start_now, const Spec& spec, base::Duration budget);

// Waits for the first of: ready raised (no error), spawn or call ending (its error), budget passing
// (the "still initializing" error naming budget and limit). The start goes on in every case.
base::Error waitForLazyStartup(const base::Context& call, const base::Context& spawn,
                               const std::shared_ptr<spawnAttempt>& ready, base::Duration budget,
                               std::string_view server, base::Duration limit);

// Stores the live tools of that server as its schema cache ("tools" capability alone).
void saveLazyCachedSchema(const ToolPtrs& live, const Spec& spec);

}  // namespace kestovan::mcp
