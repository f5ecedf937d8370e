#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "botruntime/botruntime.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::botruntime {

using bot::botBlank;
using bot::botTrimmed;

namespace {

std::string botSessionSource(std::string_view session_id) {
  return botBlank(session_id) ? "" : "auto";
}

// Local time with seconds and the zone offset.
std::string nowText(base::Clock* clock) {
  const base::Time now = (clock ? clock : &base::RealClock())->Now();
  return base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(now));
}

bot::SessionMapping asGatewayMapping(const config::BotConnectionSessionMapping& m) {
  return bot::SessionMapping{m.remote_id, m.session_id, m.session_source,
                             m.chat_type, m.user_id,    m.thread_id,
                             m.scope,     m.workspace_root, m.updated_at};
}

// Records the chat (and its session, when given) on one matching connection; whether anything
// changed.
bool rememberOnConnection(config::BotConnectionConfig& conn, const bot::InboundMessage& msg,
                          std::string_view session_id, std::string_view workspace_root,
                          const std::string& now) {
  for (config::BotConnectionSessionMapping& m : conn.session_mappings) {
    if (!botSessionMappingMatches(m, msg)) continue;
    if (session_id.empty()) return false;
    if (botTrimmed(m.session_id) == session_id || botSessionMappingHasExplicitTarget(m)) {
      return false;
    }
    m.session_id = std::string(session_id);
    m.session_source = "auto";
    m.updated_at = now;
    conn.updated_at = now;
    return true;
  }
  auto [chat_type, user_id, thread_id] = botSessionMappingIdentity(msg);
  config::BotConnectionSessionMapping m;
  m.remote_id = botTrimmed(msg.ChatID);
  m.session_id = std::string(session_id);
  m.session_source = botSessionSource(session_id);
  m.chat_type = std::move(chat_type);
  m.user_id = std::move(user_id);
  m.thread_id = std::move(thread_id);
  if (std::string root = botTrimmed(conn.workspace_root); !root.empty()) {
    m.scope = "project";
    m.workspace_root = std::move(root);
  } else if (!workspace_root.empty()) {
    m.scope = "project";
    m.workspace_root = std::string(workspace_root);
  } else {
    m.scope = "global";
  }
  m.updated_at = now;
  conn.session_mappings.push_back(std::move(m));
  conn.updated_at = now;
  return true;
}

// Under the edit lock: the user file loaded for editing (a file that does not load gives the
// defaults, which hold no connection), edit run on every connection with the time stamp, and the
// file saved only when an edit reported a change.
base::Error editConnections(
    const base::Context& ctx, std::string_view config_path, base::Clock* clock,
    const std::function<bool(config::BotConnectionConfig&, const std::string& now)>& edit) {
  auto held = config::LockUserConfigEdits(ctx);
  if (!held) return held.error();
  config::Config cfg = config::LoadForEdit(config_path);
  const std::string now = nowText(clock);
  bool changed = false;
  for (config::BotConnectionConfig& conn : cfg.bot.connections) {
    changed = edit(conn, now) || changed;
  }
  if (!changed) return {};
  return config::SaveTo(ctx, &cfg, config_path);
}

}  // namespace

std::tuple<std::string, std::string, std::string> botSessionMappingIdentity(
    const bot::InboundMessage& msg) {
  return bot::sessionMappingIdentity(msg);
}

bool botSessionMappingMatches(const config::BotConnectionSessionMapping& mapping,
                              const bot::InboundMessage& msg) {
  return bot::sessionMappingMatches(asGatewayMapping(mapping), msg);
}

bool botSessionMappingHasExplicitTarget(const config::BotConnectionSessionMapping& mapping) {
  return !botBlank(mapping.session_id) && botTrimmed(mapping.session_source) != "auto";
}

bool connectionMatchesInbound(const config::BotConnectionConfig& conn,
                              const bot::InboundMessage& msg) {
  if (std::string id = botTrimmed(msg.ConnectionID); !id.empty()) {
    return ConnectionRuntimeID(conn) == id;
  }
  const std::string domain = botTrimmed(msg.Domain);
  const std::string conn_domain = botTrimmed(conn.domain);
  if (!domain.empty() && !conn_domain.empty()) {
    return bot::botLowerWord(domain) == bot::botLowerWord(conn_domain);
  }
  return true;
}

base::Error rememberInbound(const base::Context& ctx, std::string_view config_path,
                            const bot::InboundMessage& msg, std::string_view session_id,
                            std::string_view workspace_root, base::Clock* clock) {
  if (config_path.empty() || botBlank(msg.ChatID)) return {};
  // The access lists are left alone: remembering a chat never admits its sender.
  return editConnections(ctx, config_path, clock,
                         [&](config::BotConnectionConfig& conn, const std::string& now) {
                           if (botTrimmed(conn.provider) != msg.Platform || !conn.enabled ||
                               !connectionMatchesInbound(conn, msg)) {
                             return false;
                           }
                           return rememberOnConnection(conn, msg, session_id, workspace_root, now);
                         });
}

base::Error RememberInbound(const base::Context& ctx, const bot::InboundMessage& msg) {
  return rememberInbound(ctx, paths::UserConfigPath(), msg, "", "");
}

base::Error RememberInboundSessionWorkspace(const base::Context& ctx, std::string_view session_id,
                                            std::string_view workspace_root,
                                            const bot::InboundMessage& msg) {
  return rememberInbound(ctx, paths::UserConfigPath(), msg, botTrimmed(session_id),
                         botTrimmed(workspace_root));
}

std::string normalizedBotSessionPath(std::string_view ref) {
  std::string_view v = base::TrimUnicodeSpace(ref);
  constexpr std::string_view kPathPrefix = "path:";
  if (v.size() >= kPathPrefix.size() &&
      base::ToLowerASCII(v.substr(0, kPathPrefix.size())) == kPathPrefix) {
    v = base::TrimUnicodeSpace(v.substr(kPathPrefix.size()));
  }
  if (v.empty()) return "";
  if (v.ends_with(".jsonl") || v.find('/') != std::string_view::npos ||
      v.find('\\') != std::string_view::npos || v.starts_with('~')) {
    return paths::CleanPath(v);
  }
  return "";
}

base::Error forgetAutoSessionMappingsForPath(const base::Context& ctx, std::string_view config_path,
                                             std::string_view session_path, base::Clock* clock) {
  const std::string target = normalizedBotSessionPath(session_path);
  if (target.empty() || config_path.empty()) return {};
  return editConnections(
      ctx, config_path, clock, [&](config::BotConnectionConfig& conn, const std::string& now) {
        const size_t before = conn.session_mappings.size();
        std::erase_if(conn.session_mappings, [&](const config::BotConnectionSessionMapping& m) {
          return botTrimmed(m.session_source) == "auto" &&
                 normalizedBotSessionPath(m.session_id) == target;
        });
        if (conn.session_mappings.size() == before) return false;
        conn.updated_at = now;
        return true;
      });
}

base::Error ForgetAutoSessionMappingsForPath(std::string_view session_path) {
  return forgetAutoSessionMappingsForPath(base::Background(), paths::UserConfigPath(),
                                          session_path);
}

std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(const bot::Logger* logger,
                                                                     base::Clock* clock) {
  struct state {
    std::mutex mu;
    std::set<std::string> seen;
  };
  auto st = std::make_shared<state>();
  std::optional<bot::Logger> log;
  if (logger != nullptr) log = *logger;
  return [st, log = std::move(log), clock](const bot::InboundMessage& msg) {
    const std::string chat = botTrimmed(msg.ChatID);
    if (chat.empty()) return;
    std::string key = msg.Platform;
    for (const std::string& part :
         {botTrimmed(msg.ConnectionID), botTrimmed(msg.Domain), msg.ChatType, chat,
          botTrimmed(msg.UserID)}) {
      key.push_back('\0');
      key += part;
    }
    {
      // Added before the write: a failed write is not tried again while the process runs.
      std::lock_guard lock(st->mu);
      if (!st->seen.insert(std::move(key)).second) return;
    }
    if (base::Error err = rememberInbound(base::Background(), paths::UserConfigPath(), msg, "", "",
                                          clock);
        err && log) {
      log->Warn("remember bot remote failed", {{"platform", msg.Platform}, {"err", err}});
    }
  };
}

std::function<base::Error(const bot::InboundMessage&, std::string_view)>
NewSessionRemembererWithWorkspace(std::string workspace_root, const bot::Logger* logger,
                                  base::Clock* clock) {
  std::optional<bot::Logger> log;
  if (logger != nullptr) log = *logger;
  return [root = botTrimmed(workspace_root), log = std::move(log), clock](
             const bot::InboundMessage& msg, std::string_view session_id) -> base::Error {
    base::Error err = rememberInbound(base::Background(), paths::UserConfigPath(), msg,
                                      botTrimmed(session_id), root, clock);
    if (err && log) {
      log->Warn("remember bot session failed",
                {{"platform", msg.Platform}, {"err", err}});
    }
    return err;
  };
}

}  // namespace kestovan::botruntime
