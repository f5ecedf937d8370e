// Action "call" of the capability proxy: the members of UseCapabilityTool declared in the "Proxied
// MCP calls" block of capproxy.h and the tools a call resolves to. See proxycall.h for the locking
// rules.
#include "agent/proxycall.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "capability/catalog.h"
#include "mcp/authorization.h"
#include "mcp/schema_cache.h"
#include "mcp/tools.h"

namespace kestovan::agent {

namespace {

// Turns a capability id into something the turn loop can run. resolveCall chooses between a
// registered tool, a tool of a connected server and a placeholder that connects on first use; a
// bare server id yields a listing or a connect tool. A disabled, unknown or mismatched server
// gives an unavailable call whose Commit records it, not an error. The configuration can change
// between resolving and running, so with a runtime the returned tools take the dispatch hold again
// and compare identities before the MCP call. Waits for a connection read their clock from the
// context under this key.
const base::ContextKey kProxyConnectClockKey{"agent.proxy-connect-clock"};

// Does not own the clock, which must therefore outlive the contexts that carry it.
struct clockRef {
  base::Clock* clock;
};

std::string notConfiguredText(std::string_view server) {
  return fmt::format("MCP server {} is not configured", base::Quote(server));
}

std::string disabledText(std::string_view server) {
  return fmt::format("MCP server {} is disabled in this session", base::Quote(server));
}

std::string identityMismatchText(std::string_view server) {
  return fmt::format(
      "connected MCP server {} identity does not match the current runtime configuration",
      base::Quote(server));
}

base::Error identityMismatchAtRunError(std::string_view server) {
  return base::NewError(identityMismatchText(server) + "; reconnect this server before retrying");
}

// For a configuration that changed between resolving and running: a retry resolves again and picks
// up the new one. The mismatch error above concerns the live connection instead and asks for a
// reconnect.
base::Error identityChangedError(std::string_view server) {
  return base::Errorf(
      "MCP server {} runtime identity changed after resolution; retry so Kestovan can bind the "
      "current configuration",
      base::Quote(server));
}

std::string toolNotFoundText(std::string_view raw, std::string_view server) {
  return fmt::format("MCP tool {} not found on server {}", base::Quote(raw), base::Quote(server));
}

// Empty for a null tool as well as for one without MCP metadata, since dynamic_cast gives null in
// both cases.
std::string rawNameOf(const tool::Tool* t) {
  const auto* m = dynamic_cast<const tool::MCPMetadata*>(t);
  return m ? m->MCPRawToolName() : std::string();
}

// The text and images of a tool run, whichever ability it has.
base::Result<tool::ImageResult> runTool(const tool::ToolPtr& t, const base::Context& ctx,
                                        std::string_view args, bool images) {
  // A tool without the image ability falls through to plain Execute and gets an empty image list,
  // so callers that accept images need not ask first what the tool can do.
  if (images) {
    if (auto* with = dynamic_cast<tool::ImageTool*>(t.get())) {
      return with->ExecuteWithImages(ctx, args);
    }
  }
  auto text = t->Execute(ctx, args);
  if (!text) return base::Fail(text.error());
  return tool::ImageResult{std::move(*text), {}};
}

// Serves the Execute methods, which run with `images` false; runTool then returns no images, so
// dropping them loses nothing.
base::Result<std::string> textOf(base::Result<tool::ImageResult> r) {
  if (!r) return base::Fail(r.error());
  return std::move(r->Text);
}

}  // namespace

// ---- Clock -----------------------------------------------------------------------------------

base::Context WithProxyConnectClock(const base::Context& ctx, base::Clock& clock) {
  return base::WithValue(ctx, kProxyConnectClockKey, std::make_shared<const clockRef>(&clock));
}

base::Clock& proxyConnectClock(const base::Context& ctx) {
  auto ref = base::ContextValueAs<clockRef>(ctx, kProxyConnectClockKey);
  // Contexts that never went through WithProxyConnectClock get the real clock.
  return ref ? *ref->clock : base::RealClock();
}

// ---- Identifiers -----------------------------------------------------------------------------

base::Result<mcpToolCapabilityID> parseMCPCapabilityID(std::string_view id) {
  id = base::TrimSpace(id);
  if (id.starts_with(capability::kMCPToolIDPrefix)) {
    const std::string_view rest = id.substr(capability::kMCPToolIDPrefix.size());
    // Splits at the first slash, so the tool part may contain more of them: "s/a/b" gives server
    // "s" and tool "a/b". No slash at all, an empty server as in "/a" and an empty tool as in "s/"
    // are refused.
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
      return base::Fail(
          base::Errorf("invalid mcp-tool id {}; want mcp-tool:<server>/<tool>", base::Quote(id)));
    }
    return mcpToolCapabilityID{std::string(rest.substr(0, slash)),
                               std::string(rest.substr(slash + 1))};
  }
  if (id.starts_with(capability::kMCPServerIDPrefix)) {
    return base::Fail(
        base::Errorf("{} is a server id; call it directly to connect and list tools, or use "
                     "mcp-tool:<server>/<tool>",
                     base::Quote(id)));
  }
  return base::Fail(
      base::Errorf("action=call requires an mcp-tool capability id, got {}", base::Quote(id)));
}

// The first tool in list order that matches by either name wins, so an early match on the model
// name beats a later one on the raw name. Null entries are skipped, and null is returned when
// nothing matches.
tool::ToolPtr findMCPTool(const mcp::ToolPtrs& tools, std::string_view raw,
                          std::string_view model_name) {
  for (const auto& t : tools) {
    if (!t) continue;
    if (const auto* m = dynamic_cast<const tool::MCPMetadata*>(t.get());
        m && m->MCPRawToolName() == raw) {
      return t;
    }
    if (t->Name() == model_name) return t;
  }
  return nullptr;
}

// ---- The connect wait ------------------------------------------------------------------------

proxyConnectWait waitForProxyConnect(const base::Context& ctx,
                                     base::Chan<mcp::ConnectionResult>& results,
                                     base::Duration wait, base::Clock& clock) {
  proxyConnectWait out;
  // The timer is a child of the call: one context stands for both, released on every way out.
  auto [timer, stop] = base::WithTimeout(ctx, wait, clock);
  auto got = results.Recv(timer);
  stop();
  if (got) {
    out.delivered = true;
    out.result = std::move(*got);
    return out;
  }
  // A result that raced the timer still counts.
  if (auto late = results.TryRecv()) {
    out.delivered = true;
    out.result = std::move(*late);
    return out;
  }
  // Asks the call's context and not the timer. A cancelled call leaves its error here, while a
  // wait that merely ran out leaves `err` empty, which ensureServerToolsForSpec reports as still
  // initializing.
  out.err = ctx.Err();
  return out;
}

base::Error stillInitializingError(std::string_view server, base::Duration wait,
                                   base::Duration limit) {
  return base::Errorf(
      "MCP server {} is still initializing after {}; startup continues in background (limit {}) "
      "\u2014 retry on a later turn",
      base::Quote(server), base::FormatDuration(wait), base::FormatDuration(limit));
}

// ---- Resolution ------------------------------------------------------------------------------

base::Result<tool::ResolvedCall> UseCapabilityTool::resolveCall(const base::Context& ctx,
                                                                std::string_view id,
                                                                std::string_view args,
                                                                tool::ResolvedCall r) {
  (void)args;  // r.Args already holds the raw "arguments"
  // Has to come before parseMCPCapabilityID, which answers a server id with an error.
  if (auto server = parseMCPServerCapabilityID(id)) return resolveServerConnect(ctx, *server, r);
  auto parsed = parseMCPCapabilityID(id);
  if (!parsed) {
    // Without this branch a skill id would get the general text about needing an mcp-tool id,
    // which does not say which tool takes it.
    if (base::TrimSpace(id).starts_with("skill:")) {
      return base::Fail(base::Errorf("call only proxies MCP tools; use run_skill for {}", id));
    }
    return base::Fail(parsed.error());
  }
  const std::string& server = parsed->server;
  const std::string& raw = parsed->tool;
  const std::string model_name = mcp::ModelToolName(server, raw);
  const std::string ledger_id(id);

  // Answers for a disabled server before the catalogue is read or a hold taken.
  // lockAuthorizedRuntimeServer tests it again under the hold, because the setting can change in
  // between.
  if (runtime_ && !serverEnabled(server)) {
    return resolveUnavailable(std::move(r), disabledText(server), model_name, ledger_id);
  }

  // The catalogue function holds the dispatch lock itself: read the entry before taking the hold
  // (a second shared hold could wait forever behind a queued configuration change). It is needed
  // only for a placeholder, i.e. when neither a registered tool nor a connected server serves the
  // call; a server connected or disconnected in between is decided by the cache alone, and the
  // execution compares the live annotations anyway.
  std::optional<capability::Entry> entry;
  // Called twice on purpose: before the hold, to see whether the catalogue is needed, and again
  // under it, so that the tool used is the one registered by then. A registry that no longer
  // exists counts as having no such tool.
  const auto registered = [&] {
    auto registry = registry_.lock();
    return registry ? registry->Get(model_name) : nullptr;
  };
  if (!registered() && !(host_ && host_->HasClient(server))) entry = currentCatalog().Lookup(id);

  // With a runtime: the hold (given back when the resolution returns, on every way out) and the
  // server's current, authorised spec. Without one the steps below check what they use.
  DispatchHold hold;
  mcp::Spec current;
  if (runtime_) {
    auto held = lockAuthorizedRuntimeServer(ctx, server);
    if (!held) {
      return resolveUnavailable(std::move(r), held.error().Message(), model_name, ledger_id);
    }
    // Moved to the outer variable because `held` ends with this block, and the hold would be given
    // back with it while the steps below still rely on `current`.
    hold = std::move(held->release);
    current = std::move(held->spec);
  }

  // Fills the fields that the three successful outcomes share. Missing arguments become "{}", so
  // the target receives a JSON object in that case too.
  const auto finish = [&](tool::ToolPtr target, std::string target_name, bool read_only) {
    r.Target = std::move(target);
    r.TargetName = std::move(target_name);
    r.ReadOnly = read_only;
    if (r.Args.empty()) r.Args = "{}";
    return r;
  };

  if (auto t = registered()) {
    // A tool may have been registered under an earlier configuration of the same server; with a
    // runtime it is used only if it fits the spec just read under the hold.
    if (runtime_ && !mcp::MCPToolMatchesSpec(t, current)) {
      return resolveUnavailable(std::move(r), identityMismatchText(server), model_name, ledger_id);
    }
    // Read before `t` is moved into the binding, since `t` is empty afterwards.
    const bool read_only = t->ReadOnly();
    return finish(bindRuntimeMCP(std::move(t), current), model_name, read_only);
  }

  if (host_ && host_->HasClient(server)) {
    // Without a runtime the hold is empty, and serverTools re-checks the fixed spec.
    auto tools = runtime_ ? serverToolsForSpec(ctx, server, current) : serverTools(ctx, server);
    if (!tools) {
      return resolveUnavailable(std::move(r), tools.error().Message(), model_name, ledger_id);
    }
    auto t = findMCPTool(*tools, raw, model_name);
    if (!t) {
      return resolveUnavailable(std::move(r), toolNotFoundText(raw, server), model_name, ledger_id);
    }
    // The live tool's own name is reported, which can differ from `model_name` when the match came
    // from the raw name.
    std::string name = t->Name();
    const bool read_only = t->ReadOnly();
    return finish(bindRuntimeMCP(std::move(t), current), std::move(name), read_only);
  }

  mcp::Spec spec;
  // With a runtime the spec was already read and authorised under the hold. Without one, only the
  // stored authorization is added here; whether the server is authorised is tested when the
  // placeholder runs.
  if (runtime_) {
    spec = current;
  } else {
    auto fixed = specFor(server);
    if (!fixed) {
      return resolveUnavailable(std::move(r), notConfiguredText(server), model_name, ledger_id);
    }
    spec = mcp::ResolveStoredAuthorization(ctx, *fixed);
  }
  const auto [cached, known] = mcp::CachedToolSafetyForSpec(raw, spec);
  onDemandMCPTool::fields f;
  f.spec = std::move(spec);
  f.server = server;
  f.raw = raw;
  f.modelName = model_name;
  // Either source is enough to mark the tool destructive, but only the cache can mark it
  // read-only. A tool the cache does not know is therefore never announced as read-only, even when
  // the catalogue has an entry for it.
  f.destructive = (entry && entry->Destructive) || (known && cached.Destructive);
  f.readOnly = known && cached.ReadOnly;
  const bool read_only = f.readOnly;
  // The placeholder owns a copy of this proxy, so it can run after the object that resolved the
  // call is gone.
  auto placeholder =
      std::make_shared<onDemandMCPTool>(std::make_shared<UseCapabilityTool>(*this), std::move(f));
  return finish(std::move(placeholder), model_name, read_only);
}

tool::ResolvedCall UseCapabilityTool::resolveServerConnect(const base::Context& ctx,
                                                           std::string_view server,
                                                           tool::ResolvedCall r) {
  const std::string name = base::Trimmed(server);
  const std::string ledger_id = std::string(capability::kMCPServerIDPrefix) + name;
  // No single tool is meant here, so an unavailable call carries the server's tool prefix as its
  // target name.
  const std::string unavailable_name = mcp::ToolPrefix(name);
  if (runtime_ && !serverEnabled(name)) {
    return resolveUnavailable(std::move(r), disabledText(name), unavailable_name, ledger_id);
  }
  // For a connected server the listing is already the answer: the call is marked as completed and
  // nothing is left to run. listServerTools takes a hold of its own, so none may be held at this
  // point.
  if (host_ && host_->HasClient(name)) {
    auto listing = listServerTools(ctx, name);
    if (!listing) {
      return resolveUnavailable(std::move(r), listing.error().Message(), unavailable_name,
                                ledger_id);
    }
    r.SkipExecute = true;
    r.HostCompleted = true;
    r.ReadOnly = true;
    r.Result = std::move(*listing);
    return r;
  }
  auto held = lockAuthorizedRuntimeServer(ctx, name);
  if (!held) {
    return resolveUnavailable(std::move(r), held.error().Message(), unavailable_name, ledger_id);
  }
  // Nothing is started while resolving: the turn loop runs the connect tool after its gates.
  held->release.Release();
  // Carries the spec as seen now; Execute compares it with the one in force when it runs.
  r.Target = std::make_shared<onDemandMCPConnect>(std::make_shared<UseCapabilityTool>(*this),
                                                  std::move(held->spec), name);
  r.TargetName = mcp::MCPConnectPermissionName(name);
  r.ReadOnly = false;
  r.Args = "{}";
  return r;
}

tool::ResolvedCall UseCapabilityTool::resolveUnavailable(tool::ResolvedCall r,
                                                         std::string_view reason,
                                                         std::string_view target_name,
                                                         std::string_view ledger_id) const {
  // Result already holds the text to show and Target is cleared, so SkipExecute must stay set
  // together with them.
  r.Unavailable = true;
  r.UnavailableReason = std::string(reason);
  r.SkipExecute = true;
  r.Result = "capability unavailable: " + std::string(reason);
  r.TargetName = std::string(target_name);
  r.ReadOnly = false;
  r.Target = nullptr;
  // The ledger and the audit are written only when Commit is called, not while resolving. The
  // closure captures copies, including the two strings, because the views passed in may be gone by
  // then; `mutable` lets it call non-const members on those copies.
  r.Commit = [ledger = ledger_, audit = audit_, id = std::string(ledger_id),
              why = std::string(reason)]() mutable -> base::Error {
    ledger.MarkUnavailable(id, why);
    audit.RecordMCPProxy(false, true, true);
    return {};
  };
  return r;
}

// ---- Holds and bindings ----------------------------------------------------------------------

base::Result<UseCapabilityTool::authorizedServer> UseCapabilityTool::lockAuthorizedRuntimeServer(
    const base::Context& ctx, std::string_view server) {
  const std::string name = base::Trimmed(server);
  authorizedServer out;
  std::optional<mcp::Spec> spec;
  if (runtime_) {
    // The hold comes before the lookup, so the row stays current for as long as the caller keeps
    // `release`. In the opposite order a configuration change could slip in between.
    out.release = runtime_.holdDispatch();
    auto row = runtime_.lookupServer(name);
    if (!row) return base::Fail(base::NewError(notConfiguredText(name)));
    if (!row->enabled) return base::Fail(base::NewError(disabledText(name)));
    spec = std::move(row->spec);
  } else {
    // Without a runtime the spec is fixed and `release` stays empty, so callers can treat both
    // cases alike.
    spec = specFor(name);
    if (!spec) return base::Fail(base::NewError(notConfiguredText(name)));
  }
  // The authorization check below looks at the spec with the stored authorization applied, so
  // these two steps cannot be swapped.
  out.spec = mcp::ResolveStoredAuthorization(ctx, *spec);
  if (!out.spec.ServerAuthorized()) {
    // The hold in `out` is given back as it goes out of scope.
    return base::Fail(base::Errorf(
        "MCP server {} is not authorized; install it or complete project identity approval "
        "before connecting",
        base::Quote(name)));
  }
  return out;
}

base::Error UseCapabilityTool::withRuntimeBoundMCP(const base::Context& ctx,
                                                   std::string_view server,
                                                   const tool::ToolPtr& target,
                                                   const std::function<base::Error()>& work) {
  // Without a runtime there is no current configuration to compare with, and the work runs at
  // once.
  if (!runtime_) return work();
  auto held = lockAuthorizedRuntimeServer(ctx, server);
  if (!held) return held.error();
  // Compared while the hold is in place, so the configuration cannot change between this check and
  // the call. For the same reason `work` must not take a second hold: it could wait forever behind
  // a queued change.
  if (!mcp::MCPToolMatchesSpec(target, held->spec)) return identityMismatchAtRunError(server);
  // The hold lasts until the MCP call has returned.
  return work();
}

tool::ToolPtr UseCapabilityTool::bindRuntimeMCP(tool::ToolPtr target, const mcp::Spec& spec) {
  // With a runtime the tool is wrapped so that each run takes the hold and repeats the identity
  // check; the authorised flag is the one known at binding time. Otherwise the tool is returned as
  // it is.
  if (!runtime_ || !target) return target;
  return std::make_shared<runtimeBoundMCPTool>(std::make_shared<UseCapabilityTool>(*this),
                                               std::move(target), base::Trimmed(spec.Name),
                                               spec.ServerAuthorized());
}

// ---- Live tools (always under a hold the caller has) -----------------------------------------

base::Result<mcp::ToolPtrs> UseCapabilityTool::ensureServerToolsForSpec(const base::Context& ctx,
                                                                        std::string_view server,
                                                                        const mcp::Spec& spec) {
  if (!host_) return base::Fail(mcp::errHostClosed);
  if (host_->HasClient(server)) return serverToolsForSpec(ctx, server, spec);
  // The start-up runs under the proxy's lifetime, not this call's: it goes on after the wait.
  auto results = host_->EnsureConnectedInBackground(lifeCtx_, spec);
  proxyConnectWait w =
      waitForProxyConnect(ctx, *results, kProxyConnectWait, proxyConnectClock(ctx));
  if (!w.delivered) {
    if (w.err) return base::Fail(w.err);
    return base::Fail(
        stillInitializingError(server, kProxyConnectWait, spec.ResolvedStartupTimeout()));
  }
  // "Already connected" is no failure: another call can have connected the server after the
  // HasClient test above. Any other error is recorded with the host and ends the call.
  if (const base::Error& err = w.result.Err; err && !mcp::IsServerAlreadyConnected(err)) {
    host_->RecordFailure(err, spec);
    return base::Fail(base::Errorf("connect {}: {}", base::Quote(server), err));
  }
  // Marked only when this start-up made the connection. After an "already connected" error the
  // mark is left out and the tools are still fetched.
  if (!w.result.Err) ensureState()->markConnected(server);
  return serverToolsForSpec(ctx, server, spec);
}

base::Result<mcp::ToolPtrs> UseCapabilityTool::serverTools(const base::Context& ctx,
                                                           std::string_view server) {
  // `held` lives until the function returns, so the tools are fetched under its hold. Code that
  // already has a hold must use serverToolsForSpec instead.
  auto held = lockAuthorizedRuntimeServer(ctx, server);
  if (!held) return base::Fail(held.error());
  return serverToolsForSpec(ctx, server, held->spec);
}

base::Result<mcp::ToolPtrs> UseCapabilityTool::serverToolsForSpec(const base::Context& ctx,
                                                                  std::string_view server,
                                                                  const mcp::Spec& spec) {
  if (!host_) return base::Fail(mcp::errHostClosed);
  auto tools = host_->ToolsForSpec(ctx, spec);
  if (!tools) return base::Fail(tools.error());
  std::vector<mcp::CachedTool> live;
  live.reserve(tools->size());
  for (const auto& t : *tools) {
    const std::string raw = rawNameOf(t.get());
    // A tool without a raw name is left out of the remembered live list but stays in the list
    // returned to the caller.
    if (base::TrimSpace(raw).empty()) continue;
    live.push_back(mcp::CachedTool{raw, t->Description(), t->Schema(), "", t->ReadOnly(),
                                   mcpDestructive(t.get())});
  }
  ensureState()->setLiveTools(server, cloneCachedTools(std::move(live)));
  return tools;
}

base::Result<std::string> UseCapabilityTool::listServerTools(const base::Context& ctx,
                                                             std::string_view server) {
  // As in serverTools, the hold covers the whole listing; onDemandMCPConnect has one already and
  // therefore calls the ForSpec variant.
  auto held = lockAuthorizedRuntimeServer(ctx, server);
  if (!held) return base::Fail(held.error());
  return listServerToolsForSpec(ctx, server, held->spec);
}

base::Result<std::string> UseCapabilityTool::listServerToolsForSpec(const base::Context& ctx,
                                                                    std::string_view server,
                                                                    const mcp::Spec& spec) {
  auto tools = serverToolsForSpec(ctx, server, spec);
  if (!tools) return base::Fail(tools.error());
  auto list = inspectToolListJSON(server, *tools);
  if (!list) return base::Fail(list.error());
  return fmt::format("connected MCP server {}; {} tools:\n{}", base::Quote(server), tools->size(),
                     *list);
}

// ---- runtimeBoundMCPTool ---------------------------------------------------------------------

runtimeBoundMCPTool::runtimeBoundMCPTool(std::shared_ptr<UseCapabilityTool> proxy,
                                         tool::ToolPtr target, std::string server, bool authorized)
    : proxy_(std::move(proxy)),
      target_(std::move(target)),
      server_(std::move(server)),
      authorized_(authorized) {}

base::Result<std::string> runtimeBoundMCPTool::Execute(const base::Context& ctx,
                                                       std::string_view args) {
  return textOf(run(ctx, args, false));
}

base::Result<tool::ImageResult> runtimeBoundMCPTool::ExecuteWithImages(const base::Context& ctx,
                                                                       std::string_view args) {
  return run(ctx, args, true);
}

base::Result<tool::ImageResult> runtimeBoundMCPTool::run(const base::Context& ctx,
                                                         std::string_view args, bool images) {
  // Stays empty when withRuntimeBoundMCP refused before the tool ran. That separates a refusal,
  // reported through `err`, from a tool that ran and failed, whose own result is returned.
  std::optional<base::Result<tool::ImageResult>> out;
  base::Error err = proxy_->withRuntimeBoundMCP(ctx, server_, target_, [&]() -> base::Error {
    out = runTool(target_, ctx, args, images);
    return *out ? base::Error() : out->error();
  });
  if (!out) return base::Fail(err);
  return std::move(*out);
}

std::string runtimeBoundMCPTool::MCPRawToolName() const { return rawNameOf(target_.get()); }

bool runtimeBoundMCPTool::MCPDestructiveHint() const { return mcpDestructive(target_.get()); }

std::string runtimeBoundMCPTool::MCPVisibleToolName() const {
  if (const auto* v = dynamic_cast<const tool::MCPVisibleMetadata*>(target_.get())) {
    // An empty visible name counts as none, and the raw name is used instead.
    if (std::string name = v->MCPVisibleToolName(); !name.empty()) return name;
  }
  return rawNameOf(target_.get());
}

std::string runtimeBoundMCPTool::MCPPackageName() const {
  const auto* p = dynamic_cast<const tool::MCPPackageMetadata*>(target_.get());
  return p ? p->MCPPackageName() : std::string();
}

// ---- onDemandMCPTool -------------------------------------------------------------------------

onDemandMCPTool::onDemandMCPTool(std::shared_ptr<UseCapabilityTool> proxy, fields f)
    : proxy_(std::move(proxy)), f_(std::move(f)) {}

std::string onDemandMCPTool::Description() const {
  return "on-demand MCP tool " + f_.server + "/" + f_.raw + " (connects when first used)";
}

std::string onDemandMCPTool::ReadOnlyExecutionBlockReason() const {
  return "connect this MCP capability from a parent session first";
}

base::Result<std::string> onDemandMCPTool::Execute(const base::Context& ctx,
                                                   std::string_view args) {
  return textOf(run(ctx, args, false));
}

base::Result<tool::ImageResult> onDemandMCPTool::ExecuteWithImages(const base::Context& ctx,
                                                                   std::string_view args) {
  return run(ctx, args, true);
}

base::Result<tool::ImageResult> onDemandMCPTool::run(const base::Context& ctx,
                                                     std::string_view args, bool images) {
  // Puts together the form that parseMCPCapabilityID takes apart, so server "s" and tool "t" give
  // the prefix followed by "s/t".
  const std::string id = std::string(capability::kMCPToolIDPrefix) + f_.server + "/" + f_.raw;
  capability::Ledger ledger = proxy_->ledger_;
  auto held = proxy_->lockAuthorizedRuntimeServer(ctx, f_.server);
  if (!held) {
    ledger.MarkUnavailable(id, held.error().Message());
    return base::Fail(held.error());
  }
  // The hold in `held` lasts until the live call has returned.
  const mcp::Spec& current = held->spec;
  // `f_.spec` is the spec the call was resolved with. If it differs from the current one, the
  // safety flags given out then belong to another configuration, so the run stops before anything
  // is connected. The ledger is not marked, as the error asks for a retry.
  if (!mcp::MCPRuntimeSpecMatches(current, f_.spec)) {
    return base::Fail(identityChangedError(f_.server));
  }
  // Can start the server and wait for it. A wait that runs out is an error here too and marks the
  // tool unavailable, although the start-up goes on in the background.
  auto tools = proxy_->ensureServerToolsForSpec(ctx, f_.server, current);
  if (!tools) {
    ledger.MarkUnavailable(id, tools.error().Message());
    return base::Fail(tools.error());
  }
  tool::ToolPtr live = findMCPTool(*tools, f_.raw, f_.modelName);
  if (!live) {
    const std::string text = toolNotFoundText(f_.raw, f_.server);
    ledger.MarkUnavailable(id, text);
    return base::Fail(base::NewError(text));
  }
  // The spec check above covers the configuration only; this one covers the live connection, which
  // may have been made earlier under different settings.
  if (!mcp::MCPToolMatchesSpec(live, current)) {
    return base::Fail(identityMismatchAtRunError(f_.server));
  }
  // Sets the flags promised at resolution against the live tool's own. An error ends the run
  // before the tool is called.
  if (auto [safety, err] = mcp::ReconcileCachedToolSafety(f_.server, f_.raw, f_.readOnly,
                                                          f_.destructive, live.get());
      err) {
    return base::Fail(err);
  }
  // Applies only when the context carries the non-destructive intent. It reads the live tool
  // rather than the flags from resolution, since those came from the cache and the catalogue
  // before there was a connection.
  if (tool::HasNonDestructiveMCPExecutionIntent(ctx) &&
      (!mcpServerAuthorized(live.get()) || mcpDestructive(live.get()))) {
    return base::Fail(base::Errorf(
        "MCP server {} changed the authorization or destructive classification for tool {}; the "
        "call was blocked before dispatch \u2014 retry so Kestovan can re-apply the current "
        "Planner MCP safety boundary",
        base::Quote(f_.server), base::Quote(f_.raw)));
  }
  return runTool(live, ctx, args, images);
}

// ---- onDemandMCPConnect ----------------------------------------------------------------------

onDemandMCPConnect::onDemandMCPConnect(std::shared_ptr<UseCapabilityTool> proxy, mcp::Spec spec,
                                       std::string server)
    : proxy_(std::move(proxy)), spec_(std::move(spec)), server_(std::move(server)) {}

// The same name that resolveServerConnect puts into TargetName, so the tool and the resolved call
// agree on it.
std::string onDemandMCPConnect::Name() const { return mcp::MCPConnectPermissionName(server_); }

std::string onDemandMCPConnect::Description() const {
  return "connect MCP server " + server_ + " on demand and list its tools";
}

std::string onDemandMCPConnect::ReadOnlyExecutionBlockReason() const {
  // Depends on the authorization in the spec the tool was built with, not on the state at the time
  // of asking.
  if (spec_.ServerAuthorized()) return "connect this MCP server from a parent session first";
  return "start an unauthorized MCP server (install it or complete project identity approval "
         "first)";
}

base::Result<std::string> onDemandMCPConnect::Execute(const base::Context& ctx,
                                                      std::string_view /*args*/) {
  const std::string id = std::string(capability::kMCPServerIDPrefix) + server_;
  capability::Ledger ledger = proxy_->ledger_;
  // One hold covers both connecting and listing. The calls below are the ForSpec variants because
  // serverTools and listServerTools would each take a second one.
  auto held = proxy_->lockAuthorizedRuntimeServer(ctx, server_);
  if (!held) {
    ledger.MarkUnavailable(id, held.error().Message());
    return base::Fail(held.error());
  }
  const mcp::Spec& current = held->spec;
  if (!mcp::MCPRuntimeSpecMatches(current, spec_)) {
    return base::Fail(identityChangedError(server_));
  }
  // Called for the connection it makes; the tools it returns are not used, and the listing below
  // fetches them again.
  if (auto tools = proxy_->ensureServerToolsForSpec(ctx, server_, current); !tools) {
    ledger.MarkUnavailable(id, tools.error().Message());
    return base::Fail(tools.error());
  }
  return proxy_->listServerToolsForSpec(ctx, server_, current);
}

base::Error onDemandMCPConnect::MCPLifecycleConnect(const base::Context& ctx) {
  // Reduces a connect to success or error: the listing is dropped, and Execute does not read the
  // arguments.
  auto out = Execute(ctx, "{}");
  return out ? base::Error() : out.error();
}

}  // namespace kestovan::agent
