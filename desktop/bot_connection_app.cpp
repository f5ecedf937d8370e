#include "desktop/bot_connection_app.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "bot/feishu/adapter.h"
#include "bot/model.h"
#include "bot/prompts.h"
#include "bot/weixin/adapter.h"
#include "bot/weixin/login.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/crash_report.h"
#include "netclient/netclient.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "netclient/test_endpoints.h"
#endif

namespace kestovan::desktop {

namespace {

using bot::botBlank;
using bot::botTrimmed;

// The first of the texts that is not blank, trimmed; "" when all are.
using bot::firstNonEmptyBot;

// Longer free texts than any report holds are still scrubbed whole.
constexpr size_t kUncutScrub = static_cast<size_t>(-1);

constexpr size_t kSegmentLimit = 80;

std::string segment80(std::string_view text) {
  std::string s = safeBotReportSegment(text);
  if (s.size() > kSegmentLimit) s.resize(kSegmentLimit);
  return s;
}

// The moment of a check, as the page shows it: local time with its offset, whole seconds.
std::string botTimestamp(base::Time now) {
  return base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(now));
}

std::string yesNo(bool v) { return v ? "true" : "false"; }

// The body the front end hands to the report operation (kind "bot").
std::string botConnectionReportBody(const config::BotConnectionConfig* conn,
                                    const BotConnectionDiagnostic& d) {
  const std::string provider = conn ? botTrimmed(conn->provider) : "";
  const std::string domain = conn ? botTrimmed(conn->domain) : "";
  base::Json j = base::Json::object();
  j["schemaVersion"] = 2;
  j["kind"] = "bot";
  j["source"] = "bot.runtime";
  j["label"] = botConnectionReportLabel(provider, domain, d.Phase);
  j["message"] = botConnectionReportDetail(conn, d);
  j["errorType"] = "BotConnectionDiagnostic";
  j["errorMessage"] = botConnectionReportSummary(d.Code, d.Message);
  j["stack"] = "";
  j["componentStack"] = "";
  j["topFrame"] = "bot." + safeBotReportSegment(d.Phase);
  j["fingerprintHint"] = "";
  j["buildCommit"] = "";
  j["channel"] = "";
  j["language"] = "";
  j["view"] = "";
  j["breadcrumbs"] = nullptr;
  j["occurredAt"] = d.OccurredAt;
  return base::CompactJson(j);
}

// The connections' API clients: in test builds the test's authority and loopback fakes may be
// named (KESTOVAN_TEST_BOT_CA_FILE, KESTOVAN_TEST_BOT_CONNECT_TO), as for the bot command.
netclient::TransportOptions botTestSendTransport() {
#ifdef KESTOVAN_TEST_ENDPOINTS
  return netclient::testEndpointTransport("KESTOVAN_TEST_BOT_CA_FILE",
                                          "KESTOVAN_TEST_BOT_CONNECT_TO");
#else
  return {};
#endif
}

const config::BotConnectionConfig* findConnection(const config::Config& cfg,
                                                  std::string_view id) {
  for (const config::BotConnectionConfig& c : cfg.bot.connections) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

constexpr std::string_view kConnectionMissing = "未找到连接。";

}  // namespace

base::Json ToJson(const BotConnectionDiagnostic& d) {
  base::Json j = base::Json::object();
  j["id"] = d.ID;
  j["label"] = d.Label;
  j["status"] = d.Status;
  j["message"] = d.Message;
  j["messageId"] = d.MessageID;
  j["phase"] = d.Phase;
  j["code"] = d.Code;
  j["reportKind"] = d.ReportKind;
  j["reportDetail"] = d.ReportDetail;
  j["occurredAt"] = d.OccurredAt;
  return j;
}

BotConnectionDiagnostic botConnectionDiagnostic(const config::BotConnectionConfig* conn,
                                                std::string_view id, std::string_view status,
                                                std::string_view phase, std::string_view code,
                                                std::string_view message, bool report,
                                                base::Time now) {
  BotConnectionDiagnostic d;
  d.ID = conn && !botBlank(conn->id) ? botTrimmed(conn->id) : botTrimmed(id);
  d.Label = conn ? botTrimmed(conn->label) : "";
  d.Status = botTrimmed(status);
  d.Message = botTrimmed(message);
  d.Phase = botTrimmed(phase);
  d.Code = botTrimmed(code);
  d.OccurredAt = botTimestamp(now);
  if (report) {
    d.ReportDetail = botConnectionReportBody(conn, d);
    if (!d.ReportDetail.empty()) d.ReportKind = "bot";
  }
  return d;
}

std::string safeBotReportSegment(std::string_view text) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(text));
  std::string out;
  for (unsigned char ch : lower) {
    if (ch == '-' || ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) {
      out += static_cast<char>(ch);
    } else if (!out.empty() && out.back() != '.') {
      // One "." for a run of other characters (the bytes of one character included).
      out += '.';
    }
  }
  const size_t begin = out.find_first_not_of('.');
  if (begin == std::string::npos) return "unknown";
  const size_t end = out.find_last_not_of('.');
  return out.substr(begin, end - begin + 1);
}

std::string botConnectionReportLabel(std::string_view provider, std::string_view domain,
                                     std::string_view phase) {
  std::string label = "bot." + safeBotReportSegment(provider) + "." +
                      safeBotReportSegment(domain) + "." + safeBotReportSegment(phase);
  const size_t begin = label.find_first_not_of('.');
  const size_t end = label.find_last_not_of('.');
  return begin == std::string::npos ? "" : label.substr(begin, end - begin + 1);
}

std::string botConnectionReportSummary(std::string_view code, std::string_view message) {
  const std::string_view c = base::TrimSpace(code);
  auto scrubbed = [&] { return sanitizeCrashText(message, kUncutScrub); };
  if (c == "secret_missing") return "required bot credential is not available";
  if (c == "test_send_failed") return "bot test message failed: " + scrubbed();
  if (c == "config_load_failed") return "desktop bot config could not be loaded: " + scrubbed();
  if (c == "connection_missing") return "bot connection record was not found";
  if (c == "connection_not_connected") return "bot connection is not connected: " + scrubbed();
  std::string s = scrubbed();
  return s.empty() ? std::string(c) : s;
}

std::string botConnectionReportDetail(const config::BotConnectionConfig* conn,
                                      const BotConnectionDiagnostic& d) {
  // Every value that comes from outside is a segment ("unknown" when blank), never free text.
  const std::vector<std::string> lines = {
      "Bot connection diagnostic",
      "",
      "connection_id: " + segment80(d.ID),
      "provider: " + segment80(conn ? conn->provider : ""),
      "domain: " + segment80(conn ? conn->domain : ""),
      "status: " + segment80(d.Status),
      "phase: " + segment80(d.Phase),
      "code: " + segment80(d.Code),
      "enabled: " + yesNo(conn && conn->enabled),
      "configured_status: " + segment80(conn ? conn->status : ""),
      "app_id_set: " + yesNo(conn && !botBlank(conn->credential.app_id)),
      "app_secret_env_configured: " + yesNo(conn && !botBlank(conn->credential.app_secret_env)),
      "token_env_configured: " + yesNo(conn && !botBlank(conn->credential.token_env)),
      "secret_available: " + yesNo(conn && botCredentialSecretSet(*conn)),
      std::string("workspace_scope: ") +
          (conn && !botBlank(conn->workspace_root) ? "project" : "global"),
      "session_mappings: " + std::to_string(conn ? conn->session_mappings.size() : 0),
      "",
      "summary: " + botConnectionReportSummary(d.Code, d.Message),
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool envIsSet(std::string_view name) {
  if (botBlank(name)) return false;
  const auto v = base::env::Lookup(base::TrimSpace(name));
  return v && !botBlank(*v);
}

bool botCredentialSecretSet(const config::BotConnectionConfig& conn) {
  const config::BotConnectionCredential& cr = conn.credential;
  // A named app secret decides alone: a token elsewhere does not stand in for it.
  if (!botBlank(cr.app_secret_env)) return envIsSet(cr.app_secret_env);
  if (envIsSet(cr.token_env)) return true;
  if (conn.provider == bot::kPlatformWeixin) {
    return bot::weixin::HasSavedAccount(base::TrimSpace(cr.account_id));
  }
  return false;
}

std::string botMappingScope(std::string_view scope, std::string_view workspaceRoot) {
  return base::TrimSpace(scope) == "project" || !botBlank(workspaceRoot) ? "project" : "global";
}

std::string botMappingWorkspaceRoot(std::string_view scope, std::string_view workspaceRoot) {
  return botMappingScope(scope, workspaceRoot) == "project" ? botTrimmed(workspaceRoot) : "";
}

std::string firstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings) {
  for (const config::BotConnectionSessionMapping& m : mappings) {
    if (!botBlank(m.remote_id)) return botTrimmed(m.remote_id);
  }
  return "";
}

// ---- the App's connection checks ----

BotConnectionDiagnostic App::DiagnoseBotConnection(std::string_view connectionID) {
  const base::Time now = (botClock ? botClock : &base::RealClock())->Now();
  auto diag = [&](const config::BotConnectionConfig* conn, std::string_view status,
                  std::string_view phase, std::string_view code, std::string_view message,
                  bool report) {
    return botConnectionDiagnostic(conn, connectionID, status, phase, code, message, report, now);
  };
  auto cfg = loadDesktopUserConfigForViewWithCredentials();
  if (!cfg) {
    return diag(nullptr, "error", "config", "config_load_failed", cfg.error().Message(), true);
  }
  // The id as asked, untrimmed: the check looks at exactly the record the page names.
  const config::BotConnectionConfig* conn = findConnection(*cfg, connectionID);
  if (!conn) return diag(nullptr, "missing", "config", "connection_missing", kConnectionMissing, true);
  if (!conn->enabled) {
    return diag(conn, "disabled", "config", "connection_disabled", "连接已保存但未启用。", false);
  }
  if (conn->status == "connected") {
    const config::BotConnectionCredential& cr = conn->credential;
    if (!botBlank(cr.app_secret_env) && !envIsSet(cr.app_secret_env)) {
      return diag(conn, "warning", "credential", "secret_missing",
                  botTrimmed(cr.app_secret_env) + " 未设置。", true);
    }
    const bool secretSet = botCredentialSecretSet(*conn);
    if (!botBlank(cr.token_env) && !secretSet) {
      return diag(conn, "warning", "credential", "secret_missing",
                  botTrimmed(cr.token_env) + " 未设置，且未找到已保存的登录凭据。", true);
    }
    if (conn->provider == bot::kPlatformWeixin && !secretSet) {
      return diag(conn, "warning", "credential", "secret_missing", "未找到已保存的微信登录凭据。",
                  true);
    }
    return diag(conn, "ok", "config", "config_ok", "连接配置已保存。", false);
  }
  const std::string status = botBlank(conn->status) ? "pending" : botTrimmed(conn->status);
  const bool hasError = !botBlank(conn->last_error);
  return diag(conn, status, "install", "connection_not_connected",
              hasError ? botTrimmed(conn->last_error) : "连接还未完成。",
              status == "error" || hasError);
}

BotConnectionDiagnostic App::TestBotConnection(std::string_view connectionID,
                                               std::string_view targetChatID) {
  base::Clock* clk = botClock ? botClock : &base::RealClock();
  const base::Time now = clk->Now();
  auto diag = [&](const config::BotConnectionConfig* conn, std::string_view status,
                  std::string_view code, std::string_view message, bool report,
                  std::string_view phase = "send") {
    return botConnectionDiagnostic(conn, connectionID, status, phase, code, message, report, now);
  };
  auto cfg = loadDesktopUserConfigForViewWithCredentials();
  if (!cfg) {
    return diag(nullptr, "error", "config_load_failed", cfg.error().Message(), true, "config");
  }
  const config::BotConnectionConfig* conn = findConnection(*cfg, base::TrimSpace(connectionID));
  if (!conn) {
    return diag(nullptr, "missing", "connection_missing", kConnectionMissing, true, "config");
  }
  const std::string target =
      firstNonEmptyBot({targetChatID, firstSessionRemoteID(conn->session_mappings)});
  const bool feishu = conn->provider == bot::kPlatformFeishu;
  if (!feishu && conn->provider != bot::kPlatformWeixin) {
    return diag(conn, "warning", "test_send_unsupported",
                "当前渠道暂不支持桌面端主动发送测试消息，可使用诊断检查基础配置。", false);
  }
  if (target.empty()) {
    return diag(conn, "warning", "test_target_missing", "请输入测试会话 ID 后再发送测试消息。",
                false);
  }

  auto [ctx, cancel] = base::WithTimeout(bootContext(), std::chrono::seconds(15));
  const config::BotConnectionCredential& cr = conn->credential;
  std::pair<bot::SendResult, base::Error> sent;
  if (feishu) {
    config::FeishuBotConfig block = cfg->bot.feishu;
    block.enabled = true;
    block.domain = firstNonEmptyBot({conn->domain, block.domain});
    block.app_id = firstNonEmptyBot({cr.app_id, block.app_id});
    block.app_secret_env = firstNonEmptyBot({cr.app_secret_env, block.app_secret_env});
    sent = bot::feishu::SendText(ctx, target, kBotTestMessage, std::move(block),
                                 bot::feishu::AdapterOptions{.transport = botTestSendTransport()});
  } else {
    const config::WeixinBotConfig& block = cfg->bot.weixin;
    sent = bot::weixin::SendText(ctx, true, firstNonEmptyBot({cr.account_id, block.account_id}),
                                 firstNonEmptyBot({cr.token_env, block.token_env}), block.api_base,
                                 target, kBotTestMessage);
  }
  cancel();
  const auto& [result, err] = sent;
  if (err) return diag(conn, "error", "test_send_failed", err.Message(), true);

  // The chat is kept on the connection for the next test; the message went out either way.
  (void)rememberBotConnectionRemote(conn->id, target);
  std::string message = "测试消息已发送。";
  const std::string messageID = botTrimmed(result.MessageID);
  if (!messageID.empty()) message += " Message ID: " + messageID;
  BotConnectionDiagnostic d = diag(conn, "ok", "test_send_ok", message, false);
  d.MessageID = messageID;
  return d;
}

base::Error App::rememberBotConnectionRemote(std::string_view connectionID,
                                             std::string_view remoteChatID) {
  const std::string id = botTrimmed(connectionID);
  const std::string chat = botTrimmed(remoteChatID);
  if (id.empty() || chat.empty()) return {};
  const std::string now = botTimestamp((botClock ? botClock : &base::RealClock())->Now());
  // No connection with the id (removed meanwhile): nothing changes, and the file is not written.
  static const base::Error noConnection = base::NewError("bot connection not found");
  base::Error err = applyConfigOnly([&](config::Config& cfg) -> base::Error {
    for (config::BotConnectionConfig& c : cfg.bot.connections) {
      if (c.id != id) continue;
      c.updated_at = now;
      for (config::BotConnectionSessionMapping& m : c.session_mappings) {
        if (m.remote_id != chat) continue;
        const std::string root = firstNonEmptyBot({m.workspace_root, c.workspace_root});
        m.scope = botMappingScope(m.scope, root);
        m.workspace_root = botMappingWorkspaceRoot(m.scope, root);
        m.updated_at = now;
        return {};
      }
      config::BotConnectionSessionMapping added;
      added.remote_id = chat;
      added.scope = botMappingScope("", c.workspace_root);
      added.workspace_root = botMappingWorkspaceRoot(added.scope, c.workspace_root);
      added.updated_at = now;
      c.session_mappings.push_back(std::move(added));
      return {};
    }
    return noConnection;
  });
  if (err == noConnection) return {};
  return err;
}

void App::bindBotConnectionOperations(Bridge& bridge) {
  bridge.Bind("DiagnoseBotConnection", [this](const std::string& connectionID) {
    return DiagnoseBotConnection(connectionID);
  });
  bridge.Bind("TestBotConnection",
              [this](const std::string& connectionID, const std::string& targetChatID) {
                return TestBotConnection(connectionID, targetChatID);
              });
}

}  // namespace kestovan::desktop
