// Per-chat turns and the chat's session runtime: one admitted message becomes one agent turn on
// the chat's controller, built through runtime assembly the first time and reused while the
// chat's settings still match it.
//
// Lock order: the SessionManager lock, then mu, then the controller's own lock. No controller
// call runs under mu here: a decision that needs the controller copies what it reads of the
// state under mu, asks the controller unlocked, then takes mu again and acts only when the key
// still holds that state with that record.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/unicode.h"
#include "boot/build.h"
#include "bot/controller.h"
#include "bot/gateway.h"
#include "bot/media.h"
#include "bot/model.h"
#include "bot/render.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "control/binding.h"
#include "event/event.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "secrets/redact.h"
#include "session/load.h"

namespace kestovan::bot {

namespace {

constexpr std::string_view kSessionBuildFailed = "内部错误：无法创建会话。";
constexpr std::string_view kMaxStepsKey = "bot.max_steps";
constexpr base::Duration kDefaultApprovalTimeout = std::chrono::minutes(30);
// How long a new turn waits for the controller to finish winding down a stopped one, and how
// often it looks.
constexpr base::Duration kWindDownWait = std::chrono::seconds(5);
constexpr base::Duration kWindDownPoll = std::chrono::milliseconds(50);


std::string safeSessionPath(const std::shared_ptr<botController>& ctrl) {
  if (!ctrl) return "";
  try {
    return ctrl->SessionPath();
  } catch (...) {
    return "";
  }
}

// What the decisions about a stored state read of it (under mu).
struct recordedProfile {
  std::shared_ptr<botController> ctrl;
  std::string model;
  std::string workspaceRoot;
  std::string sessionPath;

  bool operator==(const recordedProfile&) const = default;
};

recordedProfile recordOf(const sessionState& st) {
  return {st.ctrl, st.model, st.workspaceRoot, st.sessionPath};
}

// A state holding only the recorded profile, for sessionStateMatchesRuntime outside mu.
sessionState profileCopy(const recordedProfile& r) {
  sessionState copy;
  copy.ctrl = r.ctrl;
  copy.model = r.model;
  copy.workspaceRoot = r.workspaceRoot;
  copy.sessionPath = r.sessionPath;
  return copy;
}

bool matchesProfile(const recordedProfile& r, const sessionProfile& p) {
  sessionState copy = profileCopy(r);
  return sessionStateMatchesRuntime(&copy, p.model, p.workspaceRoot, p.toolApprovalMode,
                                    p.sessionPath);
}

void updateRuntime(sessionState* st, const sessionProfile& p, const InboundMessage& msg) {
  updateSessionStateRuntime(st, p.model, p.workspaceRoot, p.toolApprovalMode, p.sessionPath, msg);
}

// The internal error of something a controller or callback threw.
base::Error thrownError(std::exception_ptr ex) {
  try {
    std::rethrow_exception(std::move(ex));
  } catch (const std::exception& e) {
    return base::NewError(fmt::format("internal error: {}", e.what()));
  } catch (...) {
    return base::NewError("internal error: unknown exception");
  }
}

// Runs fn when the scope ends, however it ends.
template <typename F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  ~scopeExit() { fn_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace

// ---- helpers of the session runtime ----

std::string canonicalBotPath(std::string_view path) {
  std::string_view trimmed = base::TrimUnicodeSpace(path);
  if (trimmed.empty()) return "";
  if (auto abs = paths::Abs(trimmed)) return *abs;
  return paths::CleanPath(trimmed);
}

std::string botSessionDir(std::string_view workspace_root) {
  std::string_view root = base::TrimUnicodeSpace(workspace_root);
  if (!root.empty()) {
    std::string dir = paths::ProjectSessionDir(root);
    if (!dir.empty()) return dir;
  }
  return paths::SessionDir();
}

base::Duration botApprovalTimeout(base::Duration configured) {
  if (configured < base::Duration::zero()) return base::Duration::zero();
  if (configured == base::Duration::zero()) return kDefaultApprovalTimeout;
  return configured;
}

boot::Options botBuildOptions(const sessionProfile& profile, int max_steps,
                              base::Duration approval_timeout, std::shared_ptr<event::Sink> sink) {
  boot::Options opts;
  opts.Model = profile.model;
  opts.MaxSteps = max_steps;
  opts.MaxStepsKey = std::string(kMaxStepsKey);
  opts.RequireKey = true;
  opts.Sink = std::move(sink);
  opts.WorkspaceRoot = profile.workspaceRoot;
  opts.SessionDir = botSessionDir(profile.workspaceRoot);
  opts.ApprovalTimeout = botApprovalTimeout(approval_timeout);
  return opts;
}

BotGateway::controllerFactory defaultControllerFactory(int max_steps,
                                                       base::Duration approval_timeout) {
  return
      [max_steps, approval_timeout](
          const base::Context& ctx, const sessionProfile& profile,
          std::shared_ptr<sessionEventSink> sink) -> base::Result<std::shared_ptr<botController>> {
        auto built =
            boot::Build(ctx, botBuildOptions(profile, max_steps, approval_timeout, std::move(sink)));
        if (!built) return base::Fail(built.error());
        return newControlBotController(std::move(*built));
      };
}

std::pair<std::string, bool> safeBotControllerWorkspaceRoot(
    const std::shared_ptr<botController>& ctrl) {
  if (!ctrl) return {"", false};
  try {
    return {ctrl->WorkspaceRoot(), true};
  } catch (...) {
    return {"", false};
  }
}

void safeBotSetToolApprovalMode(const std::shared_ptr<botController>& ctrl, std::string_view mode) {
  if (!ctrl) return;
  try {
    ctrl->SetToolApprovalMode(mode);
  } catch (...) {
    // A failing controller keeps its mode; the turn goes on.
  }
}

std::optional<control::RuntimeStatus> safeBotControllerRuntimeStatus(
    const std::shared_ptr<botController>& ctrl) {
  if (!ctrl) return std::nullopt;
  try {
    return ctrl->RuntimeStatus();
  } catch (...) {
    return std::nullopt;
  }
}

bool sessionStateMatchesRuntime(const sessionState* st, std::string_view model,
                                std::string_view workspace_root, std::string_view,
                                std::string_view session_path) {
  if (!st || !st->ctrl) return false;
  // An empty model on either side is not compared.
  std::string_view old_model = base::TrimUnicodeSpace(st->model);
  std::string_view new_model = base::TrimUnicodeSpace(model);
  if (!old_model.empty() && !new_model.empty() && old_model != new_model) return false;

  std::string old_root(base::TrimUnicodeSpace(st->workspaceRoot));
  std::string new_root(base::TrimUnicodeSpace(workspace_root));
  if (old_root.empty()) {
    auto [root, read] = safeBotControllerWorkspaceRoot(st->ctrl);
    if (read) {
      old_root = botTrimmed(root);
    } else if (!new_root.empty()) {
      return false;
    }
  }
  if (new_root != old_root) return false;

  const std::string want = canonicalBotPath(session_path);
  if (canonicalBotPath(st->sessionPath) != want) return false;
  if (want.empty()) return true;
  // A controller that has moved to another session file no longer serves the attached one.
  return canonicalBotPath(safeSessionPath(st->ctrl)) == want;
}

void updateSessionStateRuntime(sessionState* st, std::string_view model,
                               std::string_view workspace_root, std::string_view tool_approval_mode,
                               std::string_view session_path, const InboundMessage& msg) {
  if (!st) return;
  if (st->connectionID.empty()) st->connectionID = botTrimmed(msg.ConnectionID);
  if (st->platform.empty()) st->platform = msg.Platform;
  st->model = std::string(model);
  st->workspaceRoot = std::string(workspace_root);
  st->toolApprovalMode = std::string(tool_approval_mode);
  st->sessionPath = std::string(session_path);
}

// ---- BotGateway ----

bool BotGateway::botSessionHasActiveWork(const std::shared_ptr<sessionState>& st) {
  // ctrl is fixed when the state is made, so it is read without mu; the query runs unlocked.
  if (!st || !st->ctrl) return false;
  auto status = safeBotControllerRuntimeStatus(st->ctrl);
  return !status || status->Busy();
}

std::optional<sessionRuntimeOverride> BotGateway::sessionRuntimeOverrideForMessage(
    const InboundMessage& msg) {
  const std::string key = BuildSessionKey(msg.Session());
  std::lock_guard lock(mu);
  auto it = sessionOverrides.find(key);
  if (it == sessionOverrides.end()) return std::nullopt;
  return it->second;
}

void BotGateway::rememberSessionReady(const std::shared_ptr<botController>& ctrl,
                                      const InboundMessage& msg) {
  if (!cfg.OnSessionReady || !ctrl) return;
  const std::string path(base::TrimUnicodeSpace(safeSessionPath(ctrl)));
  if (path.empty()) return;
  if (base::Error err = cfg.OnSessionReady(msg, "path:" + path)) {
    logger.Warn("remember bot session failed",
                {{"platform", msg.Platform}, {"connection", msg.ConnectionID}, {"err", err}});
  }
}

std::string BotGateway::inputTextWithMedia(const base::Context& ctx, Adapter* adapter,
                                           const std::shared_ptr<sessionState>& st,
                                           const InboundMessage& msg) {
  if (msg.MediaURLs.empty() && msg.Media.empty()) return msg.Text;
  std::string root;
  if (st && st->ctrl) root = safeBotControllerWorkspaceRoot(st->ctrl).first;
  if (botBlank(root)) root = std::get<1>(sessionOptionsForMessage(msg));

  auto [url_paths, url_errors] = saveInboundMedia(ctx, root, msg.MediaURLs);
  savedMediaItems items = saveInboundMediaItems(ctx, root, msg.Media);
  std::vector<std::string> saved;
  for (auto* list : {&url_paths, &items.paths}) {
    for (auto& p : *list) {
      if (!p.empty()) saved.push_back(std::move(p));
    }
  }
  int failures = 0;
  for (const auto* list : {&url_errors, &items.errors}) {
    for (const auto& e : *list) failures += e ? 1 : 0;
  }
  if (failures > 0) {
    logger.Warn("bot media attachment failed",
                {{"platform", msg.Platform}, {"chat", hashID(msg.ChatID)}, {"errors", failures}});
    if (adapter) {
      // A non-owning handle: the caller keeps the adapter alive for the call.
      std::shared_ptr<Adapter> handle(std::shared_ptr<Adapter>(), adapter);
      (void)sendText(ctx, handle,
                     fmt::format("有 {} 个附件保存失败；我会先处理可用内容。", failures), msg);
    }
  }
  return appendMediaRefs(appendMediaFallbacks(msg.Text, items.failureTexts), saved);
}

std::shared_ptr<sessionState> BotGateway::getOrCreateSession(const base::Context&,
                                                             const std::string& key,
                                                             const InboundMessage& msg) {
  const sessionProfile profile = sessionProfileForMessage(msg);
  const std::string chat = hashID(msg.ChatID);
  const std::string session = sessionLogKey(key);

  // An existing state: reused, kept while it is busy, or dropped for a rebuild.
  for (;;) {
    std::shared_ptr<sessionState> st;
    recordedProfile rec;
    {
      std::lock_guard lock(mu);
      auto it = controllers.find(key);
      if (it == controllers.end()) break;
      st = it->second;
      rec = recordOf(*st);
    }
    const bool match = matchesProfile(rec, profile);
    const bool active = !match && botSessionHasActiveWork(st);
    std::unique_lock lock(mu);
    auto it = controllers.find(key);
    if (it == controllers.end() || it->second != st || !(recordOf(*st) == rec)) continue;
    if (match) {
      updateRuntime(st.get(), profile, msg);
      lock.unlock();
      safeBotSetToolApprovalMode(st->ctrl, profile.toolApprovalMode);
      logger.Info("bot session reused", {{"platform", msg.Platform},
                                         {"chat_type", msg.ChatType},
                                         {"chat", chat},
                                         {"session", session}});
      return st;
    }
    if (active) {
      // The recorded profile stays, so the next message tries the change again.
      lock.unlock();
      safeBotSetToolApprovalMode(st->ctrl, profile.toolApprovalMode);
      logger.Warn("bot session runtime change deferred while work is active",
                  {{"platform", msg.Platform},
                   {"chat_type", msg.ChatType},
                   {"chat", chat},
                   {"session", session}});
      return st;
    }
    controllers.erase(it);
    lock.unlock();
    closeSessionState(st);
    logger.Warn("bot session runtime changed; rebuilding",
                {{"platform", msg.Platform},
                 {"chat_type", msg.ChatType},
                 {"chat", chat},
                 {"session", session},
                 {"old_workspace_set", !botBlank(rec.workspaceRoot)},
                 {"new_workspace_set", !botBlank(profile.workspaceRoot)},
                 {"old_model", rec.model},
                 {"new_model", profile.model}});
    break;
  }

  auto sink = std::make_shared<sessionEventSink>();
  logger.Info("bot session creating", {{"platform", msg.Platform},
                                       {"chat_type", msg.ChatType},
                                       {"chat", chat},
                                       {"session", session},
                                       {"model", profile.model},
                                       {"workspace_set", !botBlank(profile.workspaceRoot)},
                                       {"tool_approval_mode", profile.toolApprovalMode}});

  // Runtime assembly lives on the gateway's run context, never on a turn's: the controller and
  // what it starts outlive the turn that asked for them.
  base::Context build_ctx;
  {
    std::lock_guard lock(lifecycleMu);
    build_ctx = runCtx;
  }
  controllerFactory factory;
  int max_steps = 0;
  base::Duration approval_timeout{0};
  {
    std::lock_guard lock(mu);
    factory = factory_;
    max_steps = cfg.MaxSteps;
    approval_timeout = cfg.ApprovalTimeout;
  }
  if (!factory) factory = defaultControllerFactory(max_steps, approval_timeout);
  base::Result<std::shared_ptr<botController>> built = base::Fail(base::NewError("no controller"));
  try {
    built = factory(build_ctx, profile, sink);
  } catch (...) {
    built = base::Fail(thrownError(std::current_exception()));
  }
  if (built && !*built) built = base::Fail(base::NewError("no controller"));
  if (!built) {
    logger.Error("build controller failed", {{"err", secrets::RedactError(built.error())}});
    return nullptr;
  }
  std::shared_ptr<botController> ctrl = std::move(*built);
  auto leases = std::make_shared<control::SessionLeaseKeeper>();
  auto discard = [&] {
    ctrl->Close();
    leases->Release();
    return std::shared_ptr<sessionState>();
  };
  auto* setup = dynamic_cast<botSessionSetup*>(ctrl.get());

  if (!profile.sessionPath.empty()) {
    if (base::Error err = leases->Rebind(profile.sessionPath)) {
      logger.Error("attached bot session is in use", {{"err", control::SessionInUseMessage(err)}});
      return discard();
    }
    auto loaded = session::LoadSession(profile.sessionPath);
    if (!loaded) {
      if (base::ErrnoOf(loaded.error()) == ENOENT) {
        logger.Error("attached bot session missing", {{"session_path", profile.sessionPath}});
      } else {
        logger.Error("attached bot session load failed",
                     {{"session_path", profile.sessionPath}, {"err", loaded.error()}});
      }
      return discard();
    }
    if (setup) setup->Resume(std::move(*loaded), profile.sessionPath);
  }
  if (setup) {
    setup->EnableInteractiveApproval();
    (void)setup->ApplyToolApprovalMode(profile.toolApprovalMode);
    setup->EnsureSessionPath();
  } else {
    safeBotSetToolApprovalMode(ctrl, profile.toolApprovalMode);
  }
  if (base::Error err = leases->Rebind(safeSessionPath(ctrl))) {
    logger.Error("bot session lease failed", {{"err", control::SessionInUseMessage(err)}});
    return discard();
  }

  // Another task may have stored a state for the key meanwhile.
  for (;;) {
    std::shared_ptr<sessionState> other;
    recordedProfile rec;
    {
      std::lock_guard lock(mu);
      auto it = controllers.find(key);
      if (it != controllers.end()) {
        other = it->second;
        rec = recordOf(*other);
      }
    }
    const bool match = other && matchesProfile(rec, profile);
    std::unique_lock lock(mu);
    auto it = controllers.find(key);
    const std::shared_ptr<sessionState> now = it == controllers.end() ? nullptr : it->second;
    if (now != other || (other && !(recordOf(*other) == rec))) continue;
    if (other && match) {
      updateRuntime(other.get(), profile, msg);
      lock.unlock();
      discard();
      safeBotSetToolApprovalMode(other->ctrl, profile.toolApprovalMode);
      logger.Info("bot session built concurrently; discarding duplicate",
                  {{"platform", msg.Platform}, {"chat", chat}, {"session", session}});
      return other;
    }
    auto st = std::make_shared<sessionState>();
    st->ctrl = ctrl;
    st->sink = sink;
    st->leases = leases;
    st->platform = msg.Platform;
    st->connectionID = botTrimmed(msg.ConnectionID);
    st->model = profile.model;
    st->workspaceRoot = profile.workspaceRoot;
    st->toolApprovalMode = profile.toolApprovalMode;
    st->sessionPath = profile.sessionPath;
    controllers[key] = st;
    lock.unlock();
    if (other) closeSessionState(other);
    logger.Info("bot session created", {{"platform", msg.Platform},
                                        {"chat_type", msg.ChatType},
                                        {"chat", chat},
                                        {"session", session}});
    return st;
  }
}

namespace {

// Waits while the controller still winds down a turn that was stopped (its RunTurn has not
// returned yet), at most kWindDownWait on the gateway's clock.
void waitForWindDown(const base::Context& ctx, base::Clock* clock, botController& ctrl) {
  const base::Time until = clock->Now() + kWindDownWait;
  while (ctrl.Running() && clock->Now() < until) {
    if (clock->Sleep(ctx, kWindDownPoll)) return;
  }
}

}  // namespace

void runReactionCleanups(const Logger& logger, std::string_view session,
                         const std::vector<ReactionCleanup>& cleanups) {
  for (const auto& c : cleanups) {
    if (!c) continue;
    try {
      c();
    } catch (...) {
      logger.Warn("reaction clean-up failed", {{"session", std::string(session)},
                                               {"err", thrownError(std::current_exception())}});
    }
  }
}

void BotGateway::runTurn(const base::Context& ctx, std::shared_ptr<Adapter> adapter,
                         std::string key, ReactionCleanup cleanup, InboundMessage msg,
                         uint64_t generation) {
  if (generation == 0) generation = sessions.Generation(key);
  const std::string session = sessionLogKey(key);
  // The queued messages of the key run here one after another.
  for (;;) {
    const std::string chat = hashID(msg.ChatID);
    logger.Info("bot turn started", {{"platform", msg.Platform},
                                     {"chat_type", msg.ChatType},
                                     {"chat", chat},
                                     {"session", session}});
    try {
      runOneTurn(ctx, adapter, key, msg, generation);
    } catch (...) {
      logger.Warn("turn error",
                  {{"session", session}, {"err", thrownError(std::current_exception())}});
    }

    // Release step. A turn that outlived a stop (its slot was force-released, maybe taken again
    // by a newer turn) hands back nothing and touches no one else's reactions.
    bool stale = false;
    std::optional<InboundMessage> next = sessions.Release(key, generation, &stale);
    if (stale) {
      runReactionCleanups(logger, session, {cleanup});
      return;
    }
    if (!next) {
      flushReactionCleanups(key, cleanup);
      return;
    }
    runReactionCleanups(logger, session, {cleanup});
    if (ctx.Done()) {
      // The gateway is stopping: the chat's waiting messages are not started (each would build a
      // session on the ended context only to fail); their reactions are taken off.
      sessions.ForceRelease(key);
      runReactionCleanups(logger, session, takeReactionCleanups(key));
      logger.Info("bot pending messages dropped at stop", {{"session", session}});
      return;
    }
    std::vector<ReactionCleanup> stored = takeReactionCleanups(key);
    cleanup = nullptr;
    if (!stored.empty()) {
      cleanup = [this, session, stored = std::move(stored)] {
        runReactionCleanups(logger, session, stored);
      };
    }
    msg = std::move(*next);
    logger.Info("bot pending message released", {{"platform", msg.Platform},
                                                 {"chat_type", msg.ChatType},
                                                 {"chat", hashID(msg.ChatID)},
                                                 {"session", session}});
  }
}

void BotGateway::runOneTurn(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                            const std::string& key, const InboundMessage& msg,
                            uint64_t generation) {
  const std::string session = sessionLogKey(key);
  std::shared_ptr<sessionState> st = getOrCreateSession(ctx, key, msg);
  if (!st || !st->ctrl) {
    (void)sendText(ctx, adapter, kSessionBuildFailed, msg);
    return;
  }
  rememberSessionReady(st->ctrl, msg);
  std::string input = inputTextWithMedia(ctx, adapter.get(), st, msg);
  if (msg.ChatType == kChatGroup) {
    std::string name(base::TrimUnicodeSpace(msg.UserName));
    if (msg.ResolveUserName) {
      std::string resolved(base::TrimUnicodeSpace(msg.ResolveUserName(ctx)));
      if (!resolved.empty()) name = std::move(resolved);
    }
    input = fmt::format("[{}] {}", name, input);
  }
  (void)adapter->SendTyping(ctx, msg.ChatID);

  std::weak_ptr<sessionState> weak = st;
  // The prompts this turn asked; the controller waits for their answers only while the turn
  // runs. Written under mu.
  struct turnPrompts {
    std::vector<std::string> approvals;
    std::vector<std::string> asks;
    bool ended = false;  // a prompt delivered after RunTurn returned is not recorded
  };
  auto asked = std::make_shared<turnPrompts>();
  approvalCallback on_approval = [this, weak, asked](const event::Approval& a) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(mu);
    if (asked->ended) return;
    state->pendingApprovals[a.ID] = a;
    state->lastApprovalID = a.ID;
    asked->approvals.push_back(a.ID);
  };
  askCallback on_ask = [this, weak, asked](const std::string& id,
                                           const std::vector<event::AskQuestion>& questions) {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(mu);
    if (asked->ended) return;
    state->pendingAsks[id] = questions;
    state->lastAskID = id;
    asked->asks.push_back(id);
  };
  // Once RunTurn has returned nobody waits for the turn's prompts: left in place, they would
  // take the chat's later replies ("1", any text) as answers to a dead ID.
  auto forget_prompts = [&] {
    std::lock_guard lock(mu);
    for (const std::string& id : asked->approvals) {
      st->pendingApprovals.erase(id);
      if (st->lastApprovalID == id) st->lastApprovalID.clear();
    }
    for (const std::string& id : asked->asks) {
      st->pendingAsks.erase(id);
      if (st->lastAskID == id) st->lastAskID.clear();
    }
    asked->approvals.clear();
    asked->asks.clear();
    asked->ended = true;
  };
  std::shared_ptr<renderSink> renderer =
      newRenderSink(ctx, adapter, msg.ConnectionID, msg.Domain, logger, msg.ChatID, msg.ChatType,
                    msg.UserID, msg.MessageID, std::move(on_approval), std::move(on_ask), clock);
  std::shared_ptr<event::Sink> render = asEventSink(renderer);

  // A stopped turn may still be finishing on this controller: its late events must not reach
  // this turn's renderer, and RunTurn would refuse while it runs.
  waitForWindDown(ctx, clock, *st->ctrl);

  // The session sink is cleared only while it still targets this turn's renderer, so a turn
  // that outlived a stop leaves the next turn's renderer in place. Pointing and clearing happen
  // under mu, so that the test and the clearing are one step for every turn of the state.
  auto clear_sink = [&] {
    std::lock_guard lock(mu);
    if (st->sink && st->sink->target() == render) st->sink->setTarget(nullptr);
  };
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  scopeExit done([&] {
    cancel();
    clear_sink();
  });

  bool current = false;
  {
    std::lock_guard lock(mu);
    if (st->sink) st->sink->setTarget(render);
    auto it = controllers.find(key);
    current = it != controllers.end() && it->second == st;
    if (current) st->cancel = cancel;
  }
  // The state was replaced or dropped meanwhile, or the chat's turn was stopped or interrupted
  // while this one was getting ready (its slot is no longer this turn's, or a newer message took
  // its place in the queue): the turn starts cancelled. The slot is read after the cancel action
  // is stored, so a stop or interrupt that comes later finds the action.
  if (!current || sessions.Generation(key) != generation ||
      sessions.Interrupted(key, generation)) {
    cancel();
  }

  base::Error err;
  try {
    err = st->ctrl->RunTurn(run_ctx, input);
  } catch (...) {
    err = thrownError(std::current_exception());
  }
  // No late event of the controller may enter the renderer beside the final "turn_done".
  clear_sink();
  forget_prompts();
  event::Event done_event;
  done_event.Kind = event::Kind::TurnDone;
  done_event.Err = err;
  renderer->finish(std::move(done_event));
  if (err) {
    logger.Warn("turn error", {{"session", session}, {"err", err}});
  } else {
    logger.Info("bot turn completed", {{"platform", msg.Platform},
                                       {"chat_type", msg.ChatType},
                                       {"chat", hashID(msg.ChatID)},
                                       {"session", session}});
  }
}

}  // namespace kestovan::bot
