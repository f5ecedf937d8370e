// Bot connections as the settings page sees them: the view of a configured connection and its
// conversion back to the configuration record, the normalised tool-approval words and mapping
// scopes, and the two checks the page runs on a connection (DiagnoseBotConnection,
// TestBotConnection), each answered with a BotConnectionDiagnostic that carries, where the
// outcome deserves one, a report body for the desktop's report operation (kind "bot").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "desktop/bot_settings.h"

namespace kestovan::desktop {

// JSON keys: "id", "label", "status", "message", "messageId", "phase", "code", "reportKind",
// "reportDetail", "occurredAt".
struct BotConnectionDiagnostic {
  std::string ID;
  std::string Label;
  std::string Status;
  std::string Message;
  std::string MessageID;
  std::string Phase;
  std::string Code;
  std::string ReportKind;
  std::string ReportDetail;
  std::string OccurredAt;
  bool operator==(const BotConnectionDiagnostic&) const = default;
};
base::Json ToJson(const BotConnectionDiagnostic& d);

// conn null: no connection. The texts trimmed; with report, the report body attached.
BotConnectionDiagnostic botConnectionDiagnostic(const config::BotConnectionConfig* conn,
                                                std::string_view id, std::string_view status,
                                                std::string_view phase, std::string_view code,
                                                std::string_view message, bool report,
                                                base::Time now);

// The report's parts.
std::string safeBotReportSegment(std::string_view text);
std::string botConnectionReportLabel(std::string_view provider, std::string_view domain,
                                     std::string_view phase);
std::string botConnectionReportSummary(std::string_view code, std::string_view message);
std::string botConnectionReportDetail(const config::BotConnectionConfig* conn,
                                      const BotConnectionDiagnostic& d);

// Whether the connection's secret is available (the app secret variable, else the token
// variable, else a saved WeChat login).
bool botCredentialSecretSet(const config::BotConnectionConfig& conn);
// The trimmed name names a variable whose trimmed value is not blank.
bool envIsSet(std::string_view name);

// "project" when the trimmed scope is "project" or the root is not blank, else "global"; the root
// only for "project".
std::string botMappingScope(std::string_view scope, std::string_view workspaceRoot);
std::string botMappingWorkspaceRoot(std::string_view scope, std::string_view workspaceRoot);

// The first non-blank trimmed remote id of the mappings, or "".
std::string firstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings);

// The text of a test message.
inline constexpr std::string_view kBotTestMessage = "Kestovan bot 测试消息：连接和发送链路可用。";

}  // namespace kestovan::desktop
