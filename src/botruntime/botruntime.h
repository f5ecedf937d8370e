// Between the user's configuration and the bot gateway: the gateway's settings and one adapter
// binding per configured connection made from the "bot" table, the start-up road that the command
// line and the desktop share, and chats and their sessions remembered back into the user
// configuration.
//
//   botruntime::StartOptions opts;
//   opts.workingDir = dir;              // blank: the current directory
//   opts.channels = {"qq", "lark"};     // none: every configured platform
//   opts.warn = [](std::string_view notice) { ... };
//   auto gw = botruntime::StartGateway(ctx, opts);   // an error says why nothing started
//   ...
//   (*gw)->Stop();
//
// The settings functions are pure: they read a loaded configuration and build new values. Every
// write to the user configuration is made under the configuration edit lock, from loading to
// saving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"
#include "netclient/netclient.h"

namespace kestovan::bot {
class DesktopBridge;
}  // namespace kestovan::bot

namespace kestovan::botruntime {

// Platform to whether it is enabled; platforms not named stay out of the map.
using EnabledMap = std::map<bot::Platform, bool>;
// Feishu domain keys ("feishu", "lark"); none means no filter.
using DomainFilter = std::optional<std::set<std::string>>;

// ---------------------------------------------------------------------------------------------
// Settings from the configuration (settings.cpp).

// The enabled map for the requested channel names and the names that are no channel (trimmed, in
// the order given). No names: all three platforms, each as PlatformConfigured says.
std::pair<EnabledMap, std::vector<std::string>> EnabledPlatforms(
    const config::Config* cfg, const std::vector<std::string>& channels);
bool HasEnabledPlatform(const EnabledMap& enabled);
// The Feishu domain keys the names ask for; none when no name asks for one.
DomainFilter RequestedFeishuDomains(const std::vector<std::string>& channels);
// Whether the platform's block is enabled or an enabled connection has it as its provider.
bool PlatformConfigured(const config::Config* cfg, std::string_view platform);
// The explicit model when not blank; else "bot.model"; else "default_model" (all trimmed).
std::string ModelName(const config::Config* cfg, std::string_view explicit_model);
// Whether any access control is configured.
bool BotConfigHasAccessControl(const config::BotConfig& bot);
// Per-platform defaults from the connections; none when no entry was stored.
std::optional<std::map<bot::Platform, bot::ChannelConfig>> ChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool take_models,
    bool take_workspaces);
// Per-connection settings under their runtime IDs; none when nothing was stored.
std::optional<std::map<std::string, bot::ChannelConfig>> ConnectionChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool take_models,
    bool take_workspaces);
// The routes that override anything, in order; none when no route is kept.
std::optional<std::vector<bot::RouteConfig>> RouteConfigs(
    const std::vector<config::BotRouteConfig>& routes, bool take_models, bool take_workspaces);
// Access blocks by connection ID ("qq" for the block of "bot.qq"); none when there are none.
std::optional<std::map<std::string, bot::AccessConfig>> ConnectionAccessConfigs(
    const config::Config* cfg);

// What the constructed adapters are given besides their settings.
struct AdapterOptions {
  base::Clock* clock = nullptr;           // null: the system clock
  netclient::TransportOptions transport;  // the Feishu/Lark and QQ API clients' connections
};
// One constructed, not started, adapter per configured connection of an enabled platform, then
// one from each enabled platform's own block that no connection covers. Nothing without a
// configuration. Credentials are not checked here: the adapter reports them when started.
std::vector<bot::AdapterBinding> AdapterBindings(const config::Config* cfg,
                                                 const EnabledMap& enabled,
                                                 const DomainFilter& feishu_domains,
                                                 const bot::Logger* logger,
                                                 const AdapterOptions& opts = {});

// AdapterBindings with the adapters made by these (the settings each adapter is given).
struct adapterMakers {
  std::function<std::shared_ptr<bot::Adapter>(config::QQBotConfig)> qq;
  std::function<std::shared_ptr<bot::Adapter>(config::FeishuBotConfig)> feishu;
  std::function<std::shared_ptr<bot::Adapter>(config::WeixinBotConfig)> weixin;
};
std::vector<bot::AdapterBinding> adapterBindingsWith(const config::Config* cfg,
                                                     const EnabledMap& enabled,
                                                     const DomainFilter& feishu_domains,
                                                     const adapterMakers& make);

// The connection's key in the gateway: its trimmed "id"; else "" without a provider; else the
// provider, with "-" and the trimmed domain when there is one.
std::string ConnectionRuntimeID(const config::BotConnectionConfig& conn);
// Entries of the nine user, approver and admin lists (the group lists are not counted).
int AllowlistUserCount(const config::BotAllowlist& allowlist);
// "ask", "auto", "yolo" (for "full", "yolo", "bypass", "full-access"), else "" (no override).
std::string normalizeToolApprovalMode(std::string_view mode);
// "lark" for a domain that is "lark" ignoring case and blanks; "feishu" for anything else.
std::string feishuDomainKey(std::string_view domain);
// The flags copied, each list trimmed entry by entry with blank entries dropped.
bot::AccessConfig botAccessConfig(const config::BotAccessConfig& access);
// Whether the block says anything: a flag set or an entry in one of its lists.
bool BotAccessActive(const config::BotAccessConfig& access);

// ---------------------------------------------------------------------------------------------
// Chats remembered into the user configuration (remember.cpp).
//
// Only session mappings are written. The access lists are never changed here: a sender reaches
// them through a pairing approval or by hand, never by writing to the bot.

// Remembers the chat of msg on its matching connections (a mapping per chat, no session).
base::Error RememberInbound(const base::Context& ctx, const bot::InboundMessage& msg);
// The same with the session the chat is bound to ("path:" and the session file's path) and the
// workspace root the session runs in.
base::Error RememberInboundSessionWorkspace(const base::Context& ctx, std::string_view session_id,
                                            std::string_view workspace_root,
                                            const bot::InboundMessage& msg);
// The common road on an explicit configuration path ("" does nothing); times on clock (null:
// the system clock).
base::Error rememberInbound(const base::Context& ctx, std::string_view config_path,
                            const bot::InboundMessage& msg, std::string_view session_id,
                            std::string_view workspace_root, base::Clock* clock = nullptr);

// The callback for the gateway's OnInbound: remembers every new chat once per callback; a failure
// is logged ("remember bot remote failed") when logger is set.
std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(const bot::Logger* logger,
                                                                     base::Clock* clock = nullptr);
// The callback for the gateway's OnSessionReady: remembers the chat's session with the captured
// workspace root; a failure is logged ("remember bot session failed") and returned.
std::function<base::Error(const bot::InboundMessage&, std::string_view)>
NewSessionRemembererWithWorkspace(std::string workspace_root, const bot::Logger* logger,
                                  base::Clock* clock = nullptr);

// The comparable form of a session reference: trimmed, without a leading "path:" (any letter
// case), and cleaned as a path when it looks like one (ends with ".jsonl", holds a slash or a
// backslash, or starts with "~"); "" for anything else (a bare session ID names no file).
std::string normalizedBotSessionPath(std::string_view ref);
// A session was deleted: every mapping the gateway bound to it on its own (source "auto") is
// dropped from the user configuration and its connection's updated_at stamped; the file is left
// untouched when nothing matched. The save's error.
base::Error ForgetAutoSessionMappingsForPath(std::string_view session_path);
// The same on an explicit configuration path ("" does nothing); times on clock (null: the system
// clock).
base::Error forgetAutoSessionMappingsForPath(const base::Context& ctx, std::string_view config_path,
                                             std::string_view session_path,
                                             base::Clock* clock = nullptr);

// The chat's mapping identity: (chat type, user ID, thread ID).
std::tuple<std::string, std::string, std::string> botSessionMappingIdentity(
    const bot::InboundMessage& msg);
// Whether the mapping is the one of msg's chat.
bool botSessionMappingMatches(const config::BotConnectionSessionMapping& mapping,
                              const bot::InboundMessage& msg);
// A non-blank session ID whose trimmed source is not "auto": chosen by someone, never replaced.
bool botSessionMappingHasExplicitTarget(const config::BotConnectionSessionMapping& mapping);
// Whether the connection is the one msg came through.
bool connectionMatchesInbound(const config::BotConnectionConfig& conn,
                              const bot::InboundMessage& msg);

// ---------------------------------------------------------------------------------------------
// The start-up road (startup.cpp).

struct LoadedConfig;

struct StartOptions {
  std::string model;       // blank: from the configuration (and per connection and route)
  std::string workingDir;  // blank: the current directory (and per connection and route)
  std::vector<std::string> channels;  // blank entries are skipped; none: every platform
  std::shared_ptr<bot::DesktopBridge> desktop;
  std::function<base::Error(const bot::InboundMessage&, std::string_view)>
      onToolApprovalModeChange;
  // The Feishu/Lark and QQ adapters' connections; the WeChat adapter keeps its own client.
  netclient::TransportOptions adapterTransport;
  // Where the configuration is read from (and the access reload watches); blank: workingDir.
  std::string configDir;
  base::Clock* clock = nullptr;                  // null: the system clock
  const bot::Logger* logger = nullptr;           // null: a logger of its own
  std::function<void(std::string_view)> warn;    // the trust notice
  // Told once each requested channel name that names no platform.
  std::function<void(std::string_view)> unknownChannel;
  // Called with the settings built, just before the gateway is made and started; an error stops
  // the start-up and is returned as it is.
  std::function<base::Error(const bot::GatewayConfig&)> beforeStart;
  // How the configuration is read (its folder in), at the start and for every access reload;
  // null: LoadBotConfig.
  std::function<base::Result<LoadedConfig>(std::string_view)> load;
};

// The configuration of the working directory as the bot may use it: loaded with the project
// layer, then the workspace's trust applied (an untrusted project file widens no access). The
// error is the load's own.
struct LoadedConfig {
  config::Config config;
  std::string workspace;  // absolute
  std::string notice;     // the trust notice, "" when nothing was ignored
};
base::Result<LoadedConfig> LoadBotConfig(std::string_view working_dir);

// The gateway's settings from a loaded configuration: everything the start-up road fills, the
// enabled map given (EnabledPlatforms). No ReloadAccess: StartGateway adds it.
bot::GatewayConfig BuildGatewayConfig(const config::Config& cfg, const StartOptions& opts,
                                      std::string_view workspace_root, const EnabledMap& enabled);

// Why the configuration cannot start a gateway: the bot disabled or no access control; none when
// it can.
base::Error CheckStartable(const config::Config& cfg);

// A cheap change test of the files the settings are read from: size, modification time (with
// nanoseconds), inode and device of each (a missing file is a stamp too).
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampFile(std::string_view path);
// The stamps of the user configuration (the file saves write and the file loads read) and of the
// workspace's project file.
using SettingsStamps = std::vector<std::pair<std::string, FileStamp>>;
SettingsStamps stampSettings(std::string_view workspace);

// The gateway's settings of a working directory read anew: LoadBotConfig, then
// BuildGatewayConfig with the enabled map of opts.channels.
base::Result<bot::GatewayConfig> ReadGatewaySettings(const StartOptions& opts,
                                                     std::string_view workspace_root);

// The ReloadAccess callback for settings read when the files had the stamps `since`: nothing
// while none of them changed (nothing is read then); else the settings read again through the
// same road (trust included), the stamps taken before reading. A configuration that no longer
// loads gives nothing.
std::function<std::optional<bot::GatewayConfig>()> NewAccessReloader(StartOptions opts,
                                                                     std::string workspace_root,
                                                                     SettingsStamps since);

// Loads the configuration (of configDir, else of workingDir), refuses what cannot start (bot not
// enabled, no access control, no enabled platform), tells each unknown channel name once, builds
// the settings (the workspace root: workingDir, else the configuration's folder) and the bindings,
// and starts the gateway. Errors say why nothing started.
base::Result<std::shared_ptr<bot::BotGateway>> StartGateway(const base::Context& ctx,
                                                            const StartOptions& opts);

}  // namespace kestovan::botruntime
