/*
 * Takes the bot from configuration files to a running gateway. StartGateway loads the
 * configuration with workspace trust applied, refuses to go on without access control or an
 * enabled platform, builds the gateway settings and adapter bindings, and starts the gateway. It
 * also installs a reloader that compares file stamps and reads the settings again only when a file
 * has changed. Startup and reload share BuildGatewayConfig, so both derive settings by the same
 * rules. Stamps have to be taken before the files are read, otherwise an edit in between would go
 * unnoticed.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "botruntime/botruntime.h"
#include "config/config.h"
#include "config/load/load.h"
#include "paths/locations.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::botruntime {

using bot::botBlank;
using bot::botTrimmed;

namespace {

// All three platform keys are present in the result, with an empty list where nothing is
// configured. Entries are passed on as written.
std::map<bot::Platform, std::vector<std::string>> perPlatform(const config::StringList& qq,
                                                              const config::StringList& feishu,
                                                              const config::StringList& weixin) {
  return {{std::string(bot::kPlatformQQ), qq},
          {std::string(bot::kPlatformFeishu), feishu},
          {std::string(bot::kPlatformWeixin), weixin}};
}

// The configuration has one field per platform and role; the gateway's form is grouped by role
// first and then keyed by platform.
bot::AllowlistConfig allowlistSettings(const config::BotAllowlist& a) {
  bot::AllowlistConfig out;
  out.Enabled = a.enabled;
  out.AllowAll = a.allow_all;
  out.Users = perPlatform(a.qq_users, a.feishu_users, a.weixin_users);
  out.Approvers = perPlatform(a.qq_approvers, a.feishu_approvers, a.weixin_approvers);
  out.Admins = perPlatform(a.qq_admins, a.feishu_admins, a.weixin_admins);
  out.Groups = perPlatform(a.qq_groups, a.feishu_groups, a.weixin_groups);
  return out;
}

// The configuration holds the name of a variable, not the secret itself. A blank name gives an
// empty value without a lookup.
std::string envValue(std::string_view name) {
  const std::string n = botTrimmed(name);
  if (n.empty()) return "";
  return base::env::Get(n);
}

// The explicit working directory made absolute, else the current directory.
base::Result<std::string> workspaceFor(std::string_view working_dir) {
  // The error_code overloads report a failure, such as a current directory that has been removed,
  // as a Result instead of throwing.
  std::error_code ec;
  const std::string dir = botTrimmed(working_dir);
  std::filesystem::path p = dir.empty() ? std::filesystem::current_path(ec)
                                        : std::filesystem::absolute(dir, ec);
  if (ec) return base::Fail(base::Errorf("bot working directory: {}", ec.message()));
  // Normalising works on the text alone: "/a/../b" becomes "/b", symbolic links are not resolved,
  // and the directory need not exist.
  return p.lexically_normal().string();
}

// Returns a logger by value, so callers can keep it without holding on to the pointer in the
// options; a null pointer gives a default logger.
bot::Logger effectiveLogger(const StartOptions& opts) {
  return opts.logger ? *opts.logger : bot::Logger();
}

}  // namespace

base::Result<LoadedConfig> LoadBotConfig(std::string_view working_dir) {
  auto workspace = workspaceFor(working_dir);
  if (!workspace) return base::Fail(workspace.error());
  auto loaded = config::LoadForRoot(*workspace);
  if (!loaded) return base::Fail(loaded.error());
  // Trust is applied before anything is returned, so callers get the configuration only in its
  // resulting form. The notice travels along for the caller to show.
  trust::TrustedConfig trusted = trust::ApplyWorkspaceTrust(std::move(*loaded), *workspace);
  return LoadedConfig{std::move(trusted.config), std::move(*workspace),
                      std::move(trusted.notice)};
}

// An empty error means that the bot may start. The enabled flag is tested first, so a disabled bot
// is reported as such and not as lacking access control.
base::Error CheckStartable(const config::Config& cfg) {
  if (!cfg.bot.enabled) {
    return base::NewError("bot is not enabled in config — set [bot] enabled = true");
  }
  if (!BotConfigHasAccessControl(cfg.bot)) {
    return base::NewError(
        "bot requires explicit access control; set per-connection access, enable pairing, "
        "configure [bot.allowlist], or set allow_all = true intentionally");
  }
  return {};
}

bot::GatewayConfig BuildGatewayConfig(const config::Config& cfg, const StartOptions& opts,
                                      std::string_view workspace_root, const EnabledMap& enabled) {
  const config::BotConfig& b = cfg.bot;
  // An explicit model or working directory in the options overrides the whole configuration: with
  // opts.model set, the models of connections and routes are ignored too, not just the general
  // one. The same holds for workspace roots.
  const bool take_models = botBlank(opts.model);
  const bool take_workspaces = botBlank(opts.workingDir);
  bot::GatewayConfig g;
  g.Model = ModelName(&cfg, opts.model);
  g.ToolApprovalMode = b.tool_approval_mode;
  g.MaxSteps = static_cast<int>(b.max_steps);
  g.QueueMode = b.queue_mode;
  g.QueueCap = static_cast<int>(b.queue_cap);
  g.QueueDrop = b.queue_drop;
  g.IgnoreSelfMessages = b.ignore_self_messages;
  g.PairingEnabled = b.pairing.enabled;
  g.PairingTTL = std::chrono::minutes(b.pairing.request_ttl_minutes);
  g.PairingMaxPending = static_cast<int>(b.pairing.max_pending_per_platform);
  g.SelfUserIDs = perPlatform(b.self_user_ids.qq, b.self_user_ids.feishu, b.self_user_ids.weixin);
  g.ControlEnabled = b.control.enabled;
  g.ControlAddr = b.control.addr;
  g.ControlToken = envValue(b.control.token_env);
  g.WorkspaceRoot = std::string(workspace_root);
  // A missing result means that there are no overrides, and the field keeps its default. The same
  // pattern is used for the connection, route and access settings below.
  if (auto v = ChannelConfigs(b.connections, take_models, take_workspaces)) g.Channels = *v;
  if (auto v = ConnectionChannelConfigs(b.connections, take_models, take_workspaces)) {
    g.ConnectionChannels = *v;
  }
  if (auto v = RouteConfigs(b.routes, take_models, take_workspaces)) g.Routes = *v;
  if (auto v = ConnectionAccessConfigs(&cfg)) g.ConnectionAccess = *v;
  g.Allowlist = allowlistSettings(b.allowlist);
  g.Enabled = enabled;
  g.Debounce = std::chrono::milliseconds(b.debounce_ms);
  const bot::Logger log = effectiveLogger(opts);
  g.OnInbound = NewRemoteRememberer(&log, opts.clock);
  // Reads g.WorkspaceRoot, which therefore has to be set earlier in this function.
  g.OnSessionReady = NewSessionRemembererWithWorkspace(g.WorkspaceRoot, &log, opts.clock);
  g.OnToolApprovalModeChange = opts.onToolApprovalModeChange;
  g.Desktop = opts.desktop;
  return g;
}

// An empty path or a failing stat gives the default stamp, so a file that appears or disappears
// changes the comparison just as an edit does.
FileStamp stampFile(std::string_view path) {
  FileStamp s;
  struct stat st{};
  if (path.empty() || ::stat(std::string(path).c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are merged into one number: 2 s and 5 ns become 2000000005.
  s.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Inode and device reveal a file replaced by another one, even if size and modification time are
  // the same.
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}

// The paths are added in a fixed order, so two results can be compared directly. A change in which
// paths apply also counts as a difference.
SettingsStamps stampSettings(std::string_view workspace) {
  SettingsStamps out;
  auto add = [&](std::string path) {
    if (path.empty()) return;
    // The two user paths may be the same file, which is then stamped once.
    for (const auto& [have, _] : out) {
      if (have == path) return;
    }
    // Has to come before the path is moved into the list on the next line.
    FileStamp s = stampFile(path);
    out.emplace_back(std::move(path), s);
  };
  add(paths::UserConfigPath());
  add(paths::userConfigLoadPath());
  add(trust::ProjectFilePath(workspace, trust::ProjectFile::kConfig));
  return out;
}

base::Result<bot::GatewayConfig> ReadGatewaySettings(const StartOptions& opts,
                                                     std::string_view workspace_root) {
  auto loaded = opts.load ? opts.load(workspace_root) : LoadBotConfig(workspace_root);
  if (!loaded) return base::Fail(loaded.error());
  // Unknown channel names are not reported here; StartGateway does that once at startup.
  auto [enabled, unknown] = EnabledPlatforms(&loaded->config, opts.channels);
  // The folder the configuration is loaded from also serves as the workspace root here, whereas
  // StartGateway keeps the two apart.
  return BuildGatewayConfig(loaded->config, opts, workspace_root, enabled);
}

// The returned function gives nullopt both when nothing changed and when reading failed; the
// caller then has no new settings to apply.
std::function<std::optional<bot::GatewayConfig>()> NewAccessReloader(StartOptions opts,
                                                                     std::string workspace_root,
                                                                     SettingsStamps since) {
  struct state {
    std::mutex mu;
    SettingsStamps stamps;
  };
  // Shared because a std::function must be copyable and a mutex is not; copies of the function
  // thus use the same stamps and lock.
  auto st = std::make_shared<state>();
  st->stamps = std::move(since);
  // Only the access part of the settings read here is used: the callbacks get no logger of the
  // caller's (which need not outlive the gateway) and nothing is warned.
  const bot::Logger log = effectiveLogger(opts);
  // The logger was copied just above; clearing the pointer first would have left the reloader with
  // a default one.
  opts.logger = nullptr;
  opts.warn = nullptr;
  opts.unknownChannel = nullptr;
  opts.beforeStart = nullptr;
  return [st, opts = std::move(opts), log,
          root = std::move(workspace_root)]() -> std::optional<bot::GatewayConfig> {
    // Held during the whole read, so concurrent calls cannot both reload for the same change.
    std::lock_guard lock(st->mu);
    SettingsStamps now = stampSettings(root);
    if (now == st->stamps) return std::nullopt;
    // Taken before reading: an edit made while reading is seen by the next call.
    auto settings = ReadGatewaySettings(opts, root);
    if (!settings) {
      log.Warn("bot settings reload failed", {{"err", settings.error()}});
      return std::nullopt;
    }
    // Stored only after a successful read. After a failure the old stamps remain, so the next call
    // tries again even if the file has not changed since.
    st->stamps = std::move(now);
    return std::move(*settings);
  };
}

base::Result<std::shared_ptr<bot::BotGateway>> StartGateway(const base::Context& ctx,
                                                            const StartOptions& opts) {
  // The configuration comes from configDir if given, else from the working directory, else from
  // the current directory.
  auto config_dir = workspaceFor(botBlank(opts.configDir) ? opts.workingDir : opts.configDir);
  if (!config_dir) return base::Fail(config_dir.error());
  // Stamped before reading, so that an edit made meanwhile is seen by the first reload.
  SettingsStamps stamps = stampSettings(*config_dir);
  auto loaded = opts.load ? opts.load(*config_dir) : LoadBotConfig(*config_dir);
  if (!loaded) return base::Fail(base::Errorf("load config: {}", loaded.error()));
  // Shown before the checks below, so the notice appears even if the start is then refused.
  if (!loaded->notice.empty() && opts.warn) opts.warn(loaded->notice);
  // Refers into loaded, which must stay unmoved until the bindings have been built.
  const config::Config& cfg = loaded->config;
  if (base::Error err = CheckStartable(cfg)) return base::Fail(err);
  // The sessions' folder: the explicit working directory, else the configuration's.
  auto workspace = botBlank(opts.workingDir) ? base::Result<std::string>(loaded->workspace)
                                             : workspaceFor(opts.workingDir);
  if (!workspace) return base::Fail(workspace.error());

  auto [enabled, unknown] = EnabledPlatforms(&cfg, opts.channels);
  // Reports a repeated name once: the channels {"x", "x"} lead to a single call.
  std::set<std::string> warned;
  for (const std::string& name : unknown) {
    if (opts.unknownChannel && warned.insert(name).second) opts.unknownChannel(name);
  }
  // Unknown names alone do not prevent the start; it fails only if no requested platform is
  // configured.
  if (!HasEnabledPlatform(enabled)) {
    return base::Fail(base::NewError("no bot channels enabled — enable at least one in config"));
  }

  bot::GatewayConfig settings = BuildGatewayConfig(cfg, opts, *workspace, enabled);
  // Takes the configuration folder, not the sessions' workspace, because the stamps were made for
  // that folder. With another folder the project file's path could differ and the first call would
  // see a change that never happened.
  settings.ReloadAccess = NewAccessReloader(opts, *config_dir, std::move(stamps));

  const bot::Logger log = effectiveLogger(opts);
  // Uses the same enabled map as the settings, so adapters and gateway agree on the platforms.
  std::vector<bot::AdapterBinding> bindings =
      AdapterBindings(&cfg, enabled, RequestedFeishuDomains(opts.channels), &log,
                      AdapterOptions{opts.clock, opts.adapterTransport});
  // The hook sees the finished settings, including the reloader, and an error from it ends the
  // start while no gateway exists yet. It has to run before the settings are moved away.
  if (opts.beforeStart) {
    if (base::Error err = opts.beforeStart(settings)) return base::Fail(err);
  }
  auto gw = bot::NewGatewayWithAdapterBindings(std::move(settings), std::move(bindings), &log,
                                               opts.clock);
  if (base::Error err = gw->Start(ctx)) {
    // Start may have failed halfway, so the gateway is stopped before the last reference to it is
    // dropped.
    gw->Stop();
    return base::Fail(base::Errorf("start gateway: {}", err));
  }
  return gw;
}

}  // namespace kestovan::botruntime
