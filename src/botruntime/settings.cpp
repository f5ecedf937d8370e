#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bot/feishu/adapter.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/qq/adapter.h"
#include "bot/weixin/adapter.h"
#include "botruntime/botruntime.h"
#include "config/config.h"

namespace kestovan::botruntime {

using bot::botBlank;
using bot::botTrimmed;

namespace {

bool isPlatformName(std::string_view name) {
  return name == bot::kPlatformQQ || name == bot::kPlatformFeishu || name == bot::kPlatformWeixin;
}

bool anyEntry(const config::StringList& list) { return !list.empty(); }

std::vector<std::string> trimmedEntries(const config::StringList& list) {
  std::vector<std::string> out;
  for (const std::string& e : list) {
    if (std::string t = botTrimmed(e); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The credential's trimmed value when not blank, else the block's value as written.
void takeCredential(std::string& into, std::string_view credential) {
  if (std::string v = botTrimmed(credential); !v.empty()) into = std::move(v);
}

bot::SessionMapping trimmedMapping(const config::BotConnectionSessionMapping& m) {
  return bot::SessionMapping{botTrimmed(m.remote_id),     botTrimmed(m.session_id),
                             botTrimmed(m.session_source), botTrimmed(m.chat_type),
                             botTrimmed(m.user_id),        botTrimmed(m.thread_id),
                             botTrimmed(m.scope),          botTrimmed(m.workspace_root),
                             botTrimmed(m.updated_at)};
}

// The override of a connection or a route: model and workspace root under the two flags, the
// normalised mode.
bot::ChannelConfig overrideOf(std::string_view model, std::string_view mode,
                              std::string_view workspace_root, bool take_models,
                              bool take_workspaces) {
  bot::ChannelConfig ch;
  if (take_models) ch.Model = botTrimmed(model);
  if (take_workspaces) ch.WorkspaceRoot = botTrimmed(workspace_root);
  ch.ToolApprovalMode = normalizeToolApprovalMode(mode);
  return ch;
}

bool overridesAnything(const bot::ChannelConfig& ch) {
  return !botBlank(ch.Model) || !botBlank(ch.ToolApprovalMode) || !botBlank(ch.WorkspaceRoot);
}

}  // namespace

std::string normalizeToolApprovalMode(std::string_view mode) {
  return bot::normalizeOptionalBotToolApprovalMode(mode);
}

std::string feishuDomainKey(std::string_view domain) { return bot::feishu::feishuDomain(domain); }

std::string ConnectionRuntimeID(const config::BotConnectionConfig& conn) {
  if (std::string id = botTrimmed(conn.id); !id.empty()) return id;
  std::string provider = botTrimmed(conn.provider);
  if (provider.empty()) return "";
  if (std::string domain = botTrimmed(conn.domain); !domain.empty()) {
    return provider + "-" + domain;
  }
  return provider;
}

int AllowlistUserCount(const config::BotAllowlist& a) {
  size_t n = a.qq_users.size() + a.feishu_users.size() + a.weixin_users.size() +
             a.qq_approvers.size() + a.feishu_approvers.size() + a.weixin_approvers.size() +
             a.qq_admins.size() + a.feishu_admins.size() + a.weixin_admins.size();
  return static_cast<int>(n);
}

bot::AccessConfig botAccessConfig(const config::BotAccessConfig& access) {
  bot::AccessConfig out;
  out.Enabled = access.enabled;
  out.AllowAll = access.allow_all;
  out.PairingEnabled = access.pairing_enabled;
  out.Users = trimmedEntries(access.users);
  out.Groups = trimmedEntries(access.groups);
  out.Approvers = trimmedEntries(access.approvers);
  out.Admins = trimmedEntries(access.admins);
  return out;
}

bool BotAccessActive(const config::BotAccessConfig& access) {
  // A list of blank entries counts: the block was written with intent.
  return access.enabled || access.allow_all || access.pairing_enabled || anyEntry(access.users) ||
         anyEntry(access.groups) || anyEntry(access.approvers) || anyEntry(access.admins);
}

bool PlatformConfigured(const config::Config* cfg, std::string_view platform) {
  if (cfg == nullptr) return false;
  const config::BotConfig& b = cfg->bot;
  if ((platform == bot::kPlatformQQ && b.qq.enabled) ||
      (platform == bot::kPlatformFeishu && b.feishu.enabled) ||
      (platform == bot::kPlatformWeixin && b.weixin.enabled)) {
    return true;
  }
  return std::any_of(b.connections.begin(), b.connections.end(), [&](const auto& conn) {
    return conn.enabled && botTrimmed(conn.provider) == platform;
  });
}

std::pair<EnabledMap, std::vector<std::string>> EnabledPlatforms(
    const config::Config* cfg, const std::vector<std::string>& channels) {
  EnabledMap enabled;
  std::vector<std::string> unknown;
  if (channels.empty()) {
    for (std::string_view p : bot::kBotPlatforms) {
      enabled[std::string(p)] = PlatformConfigured(cfg, p);
    }
    return {std::move(enabled), std::move(unknown)};
  }
  for (const std::string& raw : channels) {
    std::string name = botTrimmed(raw);
    if (name.empty()) continue;
    if (isPlatformName(name)) {
      enabled[name] = PlatformConfigured(cfg, name);
    } else if (bot::botLowerWord(name) == "lark") {
      enabled[std::string(bot::kPlatformFeishu)] = PlatformConfigured(cfg, bot::kPlatformFeishu);
    } else {
      unknown.push_back(std::move(name));
    }
  }
  return {std::move(enabled), std::move(unknown)};
}

bool HasEnabledPlatform(const EnabledMap& enabled) {
  return std::any_of(enabled.begin(), enabled.end(), [](const auto& e) { return e.second; });
}

DomainFilter RequestedFeishuDomains(const std::vector<std::string>& channels) {
  std::set<std::string> keys;
  for (const std::string& raw : channels) {
    const std::string name = bot::botLowerWord(raw);
    if (name == "feishu" || name == "lark") keys.insert(name);
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::string ModelName(const config::Config* cfg, std::string_view explicit_model) {
  if (std::string m = botTrimmed(explicit_model); !m.empty()) return m;
  if (cfg == nullptr) return "";
  if (std::string m = botTrimmed(cfg->bot.model); !m.empty()) return m;
  return botTrimmed(cfg->default_model);
}

bool BotConfigHasAccessControl(const config::BotConfig& b) {
  if (b.allowlist.allow_all) return true;
  if (b.pairing.enabled) return true;
  if (b.allowlist.enabled && AllowlistUserCount(b.allowlist) > 0) return true;
  if (BotAccessActive(b.qq.access)) return true;
  return std::any_of(b.connections.begin(), b.connections.end(), [](const auto& conn) {
    return conn.enabled && BotAccessActive(conn.access);
  });
}

std::optional<std::map<bot::Platform, bot::ChannelConfig>> ChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool take_models,
    bool take_workspaces) {
  std::map<bot::Platform, bot::ChannelConfig> out;
  for (const config::BotConnectionConfig& conn : connections) {
    const std::string platform = botTrimmed(conn.provider);
    if (!conn.enabled || !isPlatformName(platform)) continue;
    bot::ChannelConfig entry;
    if (auto it = out.find(platform); it != out.end()) entry = it->second;
    if (take_models) entry.Model = botTrimmed(conn.model);
    if (take_workspaces) entry.WorkspaceRoot = botTrimmed(conn.workspace_root);
    if (std::string mode = normalizeToolApprovalMode(conn.tool_approval_mode); !mode.empty()) {
      entry.ToolApprovalMode = std::move(mode);
    }
    if (overridesAnything(entry)) out[platform] = std::move(entry);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, bot::ChannelConfig>> ConnectionChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool take_models,
    bool take_workspaces) {
  std::map<std::string, bot::ChannelConfig> out;
  for (const config::BotConnectionConfig& conn : connections) {
    if (!conn.enabled) continue;
    const std::string id = ConnectionRuntimeID(conn);
    if (id.empty()) continue;
    bot::ChannelConfig entry = overrideOf(conn.model, conn.tool_approval_mode, conn.workspace_root,
                                          take_models, take_workspaces);
    if (take_workspaces) {
      for (const auto& m : conn.session_mappings) entry.SessionMappings.push_back(trimmedMapping(m));
    }
    if (overridesAnything(entry) || !entry.SessionMappings.empty()) out[id] = std::move(entry);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<bot::RouteConfig>> RouteConfigs(
    const std::vector<config::BotRouteConfig>& routes, bool take_models, bool take_workspaces) {
  std::vector<bot::RouteConfig> out;
  for (const config::BotRouteConfig& r : routes) {
    bot::ChannelConfig ch =
        overrideOf(r.model, r.tool_approval_mode, r.workspace_root, take_models, take_workspaces);
    if (!overridesAnything(ch)) continue;
    out.push_back(bot::RouteConfig{botTrimmed(r.connection_id), botTrimmed(r.platform),
                                   botTrimmed(r.chat_type), botTrimmed(r.chat_id),
                                   botTrimmed(r.user_id), botTrimmed(r.thread_id), std::move(ch)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, bot::AccessConfig>> ConnectionAccessConfigs(
    const config::Config* cfg) {
  if (cfg == nullptr) return std::nullopt;
  std::map<std::string, bot::AccessConfig> out;
  if (BotAccessActive(cfg->bot.qq.access)) {
    out[std::string(bot::kPlatformQQ)] = botAccessConfig(cfg->bot.qq.access);
  }
  for (const config::BotConnectionConfig& conn : cfg->bot.connections) {
    if (!conn.enabled || !BotAccessActive(conn.access)) continue;
    const std::string id = ConnectionRuntimeID(conn);
    if (id.empty()) continue;
    out[id] = botAccessConfig(conn.access);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<bot::AdapterBinding> adapterBindingsWith(const config::Config* cfg,
                                                     const EnabledMap& enabled,
                                                     const DomainFilter& feishu_domains,
                                                     const adapterMakers& make) {
  std::vector<bot::AdapterBinding> out;
  if (cfg == nullptr) return out;
  const config::BotConfig& b = cfg->bot;
  auto isEnabled = [&](std::string_view platform) {
    auto it = enabled.find(std::string(platform));
    return it != enabled.end() && it->second;
  };
  auto domainAllowed = [&](std::string_view domain) {
    return !feishu_domains || feishu_domains->contains(feishuDomainKey(domain));
  };
  std::set<std::string> covered;

  for (const config::BotConnectionConfig& conn : b.connections) {
    const std::string provider = botTrimmed(conn.provider);
    if (!conn.enabled || !isPlatformName(provider) || !isEnabled(provider)) continue;
    const config::BotConnectionCredential& cred = conn.credential;
    bot::AdapterBinding binding{ConnectionRuntimeID(conn), botTrimmed(conn.domain), provider,
                                nullptr};
    if (provider == bot::kPlatformQQ) {
      config::QQBotConfig settings = b.qq;
      settings.enabled = true;
      takeCredential(settings.app_id, cred.app_id);
      takeCredential(settings.app_secret_env, cred.app_secret_env);
      binding.Adapter = make.qq(std::move(settings));
    } else if (provider == bot::kPlatformFeishu) {
      config::FeishuBotConfig settings = b.feishu;
      settings.enabled = true;
      takeCredential(settings.domain, conn.domain);
      if (!domainAllowed(settings.domain)) continue;
      takeCredential(settings.app_id, cred.app_id);
      takeCredential(settings.app_secret_env, cred.app_secret_env);
      binding.Domain = settings.domain;
      binding.Adapter = make.feishu(std::move(settings));
    } else {
      config::WeixinBotConfig settings = b.weixin;
      settings.enabled = true;
      takeCredential(settings.account_id, cred.account_id);
      takeCredential(settings.token_env, cred.token_env);
      binding.Adapter = make.weixin(std::move(settings));
    }
    covered.insert(provider);
    out.push_back(std::move(binding));
  }

  // The platforms' own blocks, as written (the enabled map already says they are configured).
  const std::string qq(bot::kPlatformQQ), feishu(bot::kPlatformFeishu),
      weixin(bot::kPlatformWeixin);
  if (isEnabled(qq) && !covered.contains(qq)) out.push_back({qq, "", qq, make.qq(b.qq)});
  if (isEnabled(feishu) && !covered.contains(feishu) && domainAllowed(b.feishu.domain)) {
    out.push_back({feishu, b.feishu.domain, feishu, make.feishu(b.feishu)});
  }
  if (isEnabled(weixin) && !covered.contains(weixin)) {
    out.push_back({weixin, weixin, weixin, make.weixin(b.weixin)});
  }
  return out;
}

std::vector<bot::AdapterBinding> AdapterBindings(const config::Config* cfg,
                                                 const EnabledMap& enabled,
                                                 const DomainFilter& feishu_domains,
                                                 const bot::Logger* logger,
                                                 const AdapterOptions& opts) {
  // Each adapter adds the attribute "platform" to the logger it is given.
  const bot::Logger log = logger ? *logger : bot::Logger();
  adapterMakers make;
  make.qq = [&](config::QQBotConfig settings) -> std::shared_ptr<bot::Adapter> {
    return bot::qq::New(std::move(settings), &log,
                        bot::qq::AdapterOptions{opts.clock, opts.transport});
  };
  make.feishu = [&](config::FeishuBotConfig settings) -> std::shared_ptr<bot::Adapter> {
    return bot::feishu::New(std::move(settings), &log,
                            bot::feishu::AdapterOptions{opts.clock, opts.transport});
  };
  make.weixin = [&](config::WeixinBotConfig settings) -> std::shared_ptr<bot::Adapter> {
    return bot::weixin::NewAdapter(std::move(settings), &log,
                                   bot::weixin::AdapterOptions{opts.clock});
  };
  return adapterBindingsWith(cfg, enabled, feishu_domains, make);
}

}  // namespace kestovan::botruntime
