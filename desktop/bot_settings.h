// The bot section of the settings page: the `bot` table of the user configuration as one record
// the page shows, edits and sends back whole, and the conversions between that record and the
// table. Secrets never travel here: the table names the variables that hold them ("secretSet"
// and "tokenSet" only say whether the process environment has a value), and the page stores
// them in the credentials file through SetBotSecret.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestovan::desktop {

// JSON keys of every record in field order; lists are sent as [] and never null. Decoding
// follows the house rules: keys matched without regard to letter case, unknown keys ignored,
// null or absent keeps the zero value, a wrong type is an error.

struct BotSelfUserIDsView {
  std::vector<std::string> QQ;      // "qq"
  std::vector<std::string> Feishu;  // "feishu"
  std::vector<std::string> Weixin;  // "weixin"
};

struct BotControlView {
  bool Enabled = false;  // "enabled"
  std::string Addr;      // "addr"
  std::string TokenEnv;  // "tokenEnv"
};

struct BotPairingView {
  bool Enabled = false;               // "enabled"
  int64_t RequestTTLMinutes = 0;      // "requestTtlMinutes"
  int64_t MaxPendingPerPlatform = 0;  // "maxPendingPerPlatform"
};

struct BotRouteView {
  std::string ConnectionID;      // "connectionId"
  std::string Platform;          // "platform"
  std::string ChatType;          // "chatType"
  std::string ChatID;            // "chatId"
  std::string UserID;            // "userId"
  std::string ThreadID;          // "threadId"
  std::string Model;             // "model"
  std::string ToolApprovalMode;  // "toolApprovalMode"
  std::string WorkspaceRoot;     // "workspaceRoot"
};

struct BotAllowlistView {
  bool Enabled = false;                      // "enabled"
  bool AllowAll = false;                     // "allowAll"
  std::vector<std::string> QQUsers;          // "qqUsers"
  std::vector<std::string> FeishuUsers;      // "feishuUsers"
  std::vector<std::string> WeixinUsers;      // "weixinUsers"
  std::vector<std::string> QQApprovers;      // "qqApprovers"
  std::vector<std::string> FeishuApprovers;  // "feishuApprovers"
  std::vector<std::string> WeixinApprovers;  // "weixinApprovers"
  std::vector<std::string> QQAdmins;         // "qqAdmins"
  std::vector<std::string> FeishuAdmins;     // "feishuAdmins"
  std::vector<std::string> WeixinAdmins;     // "weixinAdmins"
  std::vector<std::string> QQGroups;         // "qqGroups"
  std::vector<std::string> FeishuGroups;     // "feishuGroups"
  std::vector<std::string> WeixinGroups;     // "weixinGroups"
};

struct BotAccessView {
  bool Enabled = false;                // "enabled"
  bool AllowAll = false;               // "allowAll"
  bool PairingEnabled = false;         // "pairingEnabled"
  std::vector<std::string> Users;      // "users"
  std::vector<std::string> Groups;     // "groups"
  std::vector<std::string> Approvers;  // "approvers"
  std::vector<std::string> Admins;     // "admins"
};

struct QQBotView {
  bool Enabled = false;          // "enabled"
  std::string AppID;             // "appId"
  std::string AppSecretEnv;      // "appSecretEnv"
  bool SecretSet = false;        // "secretSet" (view only, ignored on save)
  bool Sandbox = false;          // "sandbox"
  std::string Model;             // "model"
  std::string ToolApprovalMode;  // "toolApprovalMode"
  std::string WorkspaceRoot;     // "workspaceRoot"
  BotAccessView Access;          // "access"
};

// feishu.outbound_media_roots and feishu.webhook_host are not part of the view.
struct FeishuBotView {
  bool Enabled = false;           // "enabled"
  std::string Domain;             // "domain"
  std::string AppID;              // "appId"
  std::string AppSecretEnv;       // "appSecretEnv"
  bool SecretSet = false;         // "secretSet" (view only)
  std::string VerificationToken;  // "verificationToken"
  std::string Mode;               // "mode"
  int64_t WebhookPort = 0;        // "webhookPort"
  bool RequireMention = false;    // "requireMention"
};

struct WeixinBotView {
  bool Enabled = false;   // "enabled"
  std::string AccountID;  // "accountId"
  std::string TokenEnv;   // "tokenEnv"
  bool TokenSet = false;  // "tokenSet" (view only)
  std::string APIBase;    // "apiBase"
};

struct BotConnectionCredentialView {
  std::string AppID;         // "appId"
  std::string AppSecretEnv;  // "appSecretEnv"
  std::string AccountID;     // "accountId"
  std::string TokenEnv;      // "tokenEnv"
  bool SecretSet = false;    // "secretSet" (view only)
};

struct BotSessionMappingView {
  std::string RemoteID;       // "remoteId"
  std::string SessionID;      // "sessionId"
  std::string SessionSource;  // "sessionSource"
  std::string ChatType;       // "chatType"
  std::string UserID;         // "userId"
  std::string ThreadID;       // "threadId"
  std::string Scope;          // "scope": "project" or "global"
  std::string WorkspaceRoot;  // "workspaceRoot" (only for "project")
  std::string UpdatedAt;      // "updatedAt"
};

struct BotConnectionView {
  std::string ID;                                      // "id"
  std::string Provider;                                // "provider"
  std::string Domain;                                  // "domain"
  std::string Label;                                   // "label"
  bool Enabled = false;                                // "enabled"
  std::string Status;                                  // "status"
  std::string Model;                                   // "model"
  std::string ToolApprovalMode;                        // "toolApprovalMode"
  std::string WorkspaceRoot;                           // "workspaceRoot"
  BotAccessView Access;                                // "access"
  BotConnectionCredentialView Credential;              // "credential"
  std::vector<BotSessionMappingView> SessionMappings;  // "sessionMappings"
  std::string LastError;                               // "lastError"
  std::string CreatedAt;                               // "createdAt"
  std::string UpdatedAt;                               // "updatedAt"
};

// The value of "bot" in the settings views. The table's desktop_watchers are not part of it.
struct BotSettingsView {
  bool Enabled = false;                        // "enabled"
  std::string Model;                           // "model"
  std::string ToolApprovalMode;                // "toolApprovalMode"
  int64_t MaxSteps = 0;                        // "maxSteps"
  int64_t DebounceMs = 0;                      // "debounceMs"
  std::string QueueMode;                       // "queueMode"
  int64_t QueueCap = 0;                        // "queueCap"
  std::string QueueDrop;                       // "queueDrop"
  bool IgnoreSelfMessages = false;             // "ignoreSelfMessages"
  BotSelfUserIDsView SelfUserIDs;              // "selfUserIds"
  BotControlView Control;                      // "control"
  BotPairingView Pairing;                      // "pairing"
  std::vector<BotRouteView> Routes;            // "routes"
  BotAllowlistView Allowlist;                  // "allowlist"
  QQBotView QQ;                                // "qq"
  FeishuBotView Feishu;                        // "feishu"
  WeixinBotView Weixin;                        // "weixin"
  std::vector<BotConnectionView> Connections;  // "connections"
};

base::Json ToJson(const BotSettingsView& v);
base::Json ToJson(const BotConnectionView& v);
base::Result<BotSettingsView> BotSettingsViewFromJson(const base::Json& j);
base::Result<BotConnectionView> BotConnectionViewFromJson(const base::Json& j);
// The record the page sends to SetBotSettings: BotSettingsViewFromJson, but refused with
// "BotSettingsView.connections: required ..." when it carries no "connections" list (absent or
// null), since the table is replaced whole and every connection would be erased.
base::Result<BotSettingsView> botSettingsFromPage(const base::Json& j);

// ---- conversions ----

// Trimmed and lower-cased: "ask" and "auto" as they are; "yolo", "full", "bypass" and
// "full-access" become "yolo"; anything else (blank included) "".
std::string normalizeBotConnectionToolApprovalMode(std::string_view mode);
// "lark" for a trimmed "lark" in any letter case, else "feishu".
std::string botDomainOrDefault(std::string_view domain);

// The view of a bot table: modes normalised, feishu domain and mode trimmed with their defaults
// ("feishu", "webhook") when blank, the secret flags from the process environment.
BotSettingsView botSettingsView(const config::BotConfig& bot);

std::vector<BotRouteView> botRouteViews(const std::vector<config::BotRouteConfig>& routes);
// Every field trimmed, the mode normalised; routes left all empty are dropped.
std::vector<config::BotRouteConfig> botRouteConfigs(const std::vector<BotRouteView>& views);

// The switches copied, the lists trimmed with blank entries dropped.
config::BotAccessConfig botAccessConfigFromView(bool enabled, bool allowAll, bool pairingEnabled,
                                                const std::vector<std::string>& users,
                                                const std::vector<std::string>& groups,
                                                const std::vector<std::string>& approvers,
                                                const std::vector<std::string>& admins);

// One view per connection, in order: the texts as stored, the mode normalised ("" when the word
// is unknown), absent access lists as [], "secretSet" from botCredentialSecretSet, the mappings
// through botSessionMappingViews with the connection's root.
std::vector<BotConnectionView> botConnectionViews(
    const std::vector<config::BotConnectionConfig>& connections);
// Views without a provider dropped (one without an id is kept: its runtime id is the provider
// and domain), texts trimmed, a blank or unknown mode "ask", access lists cleaned, "secretSet"
// ignored, the mappings through botSessionMappingConfigs with the view's root.
std::vector<config::BotConnectionConfig> botConnectionConfigs(
    const std::vector<BotConnectionView>& views);

// A connection's session mappings and back. Each mapping's root is its own, else the
// connection's (connectionRoot); its scope and root come from botMappingScope and
// botMappingWorkspaceRoot of its scope and that root. The other texts are copied as stored into
// a view and trimmed into a record.
std::vector<BotSessionMappingView> botSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings,
    std::string_view connectionRoot);
std::vector<config::BotConnectionSessionMapping> botSessionMappingConfigs(
    const std::vector<BotSessionMappingView>& views, std::string_view connectionRoot);

// The table as SetBotSettings writes it: every field from the view (texts trimmed, modes
// normalised, lists cleaned); feishu.outbound_media_roots, feishu.webhook_host and
// desktop_watchers kept from the current table, and so are what the runtime writes into each
// connection (status, session mappings, last error, creation and update times) for the
// connections the table holds, matched by runtime id; the secret flags ignored.
config::BotConfig botConfigFromView(const BotSettingsView& view, const config::BotConfig& current);

// Sets the tool approval mode (normalised) and updated_at (now, RFC 3339 UTC, whole seconds) of
// the first connection whose id is exactly the trimmed id or whose runtime id equals it; returns
// that connection's runtime id. "connection %q not found" when none matches or the trimmed id is
// blank (nothing changed).
base::Result<std::string> setBotConnectionToolApprovalModeIn(config::BotConfig& bot,
                                                             std::string_view connectionID,
                                                             std::string_view mode, base::Time now);

// Whether a bot table holds settings a user made (it differs from the built-in defaults in a
// way that matters); allowlist.enabled, desktop_watchers and feishu.outbound_media_roots are not
// looked at.
bool desktopBotConfigConfigured(const config::BotConfig& bot);

}  // namespace kestovan::desktop
