#include "trust/apply.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "config/accessors.h"
#include "config/editlock.h"
#include "config/lkg.h"
#include "config/load/apply.h"
#include "config/load_workspace.h"
#include "fileutil/encoding/encoding.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "trust/trust.h"

namespace kestovan::trust {

using config::Config;
using config::StringList;

namespace {

// ---------------------------------------------------------------------------------------------
// Comparing values.

bool containsTrimmed(const StringList& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return base::TrimSpace(e) == value; });
}

// Whether cur holds a non-blank entry that base does not.
bool addsEntries(const StringList& cur, const StringList& base) {
  return std::any_of(cur.begin(), cur.end(), [&](const std::string& e) {
    const std::string_view t = base::TrimSpace(e);
    return !t.empty() && !containsTrimmed(base, t);
  });
}

// base's entries, then those of cur that base does not hold.
StringList unionOf(const StringList& base, const StringList& cur) {
  StringList out = base;
  for (const std::string& e : cur) {
    const std::string_view t = base::TrimSpace(e);
    if (!t.empty() && !containsTrimmed(out, t)) out.push_back(e);
  }
  return out;
}

// The permission decision of a mode text, ordered from strict to loose, as the permission policy
// parses it: "deny", "allow", anything else "ask".
int modeLooseness(std::string_view mode) {
  const std::string m = base::LowerTrimmed(mode);
  if (m == "deny") return 0;
  if (m == "allow") return 2;
  return 1;
}

// A command or program setting: a non-blank value other than the user's.
bool otherProgram(const std::string& cur, const std::string& base) {
  return !base::TrimSpace(cur).empty() && base::TrimSpace(cur) != base::TrimSpace(base);
}

// ---------------------------------------------------------------------------------------------
// The keys that may loosen a gate or run a command.

struct Gate {
  std::string key;  // as the notice lists it
  StringList path;  // the key path in the file (a table: any key below it)
  std::function<bool(const Config& cur, const Config& base)> loosens;
  std::function<void(Config& cur, const Config& base)> restore;
};

// Whether the file defines the key path or any key below it.
bool definesUnder(const config::DecodeMeta& meta, const StringList& path) {
  return std::ranges::any_of(meta.keys, [&](const StringList& key) {
    return key.size() >= path.size() && std::equal(path.begin(), path.end(), key.begin());
  });
}

// ---- the bot: who may use it, through what, with which tools ----

// The bot's tool approval modes from strict to loose, as the configuration normalises them
// ("ask" when unset or unknown).
int botModeLooseness(std::string_view mode) {
  const std::string m = config::NormalizeToolApprovalMode(mode);
  return m == "yolo" ? 2 : m == "auto" ? 1 : 0;
}

bool accessLoosens(const config::BotAccessConfig& c, const config::BotAccessConfig& b) {
  return (c.enabled && !b.enabled) || (c.allow_all && !b.allow_all) ||
         (c.pairing_enabled && !b.pairing_enabled) || addsEntries(c.users, b.users) ||
         addsEntries(c.groups, b.groups) || addsEntries(c.approvers, b.approvers) ||
         addsEntries(c.admins, b.admins);
}

// Whether cur holds an entry that base does not (removing entries only narrows).
template <typename T>
bool addsRecords(const std::vector<T>& cur, const std::vector<T>& base) {
  return std::ranges::any_of(
      cur, [&](const T& e) { return std::find(base.begin(), base.end(), e) == base.end(); });
}

// A gate on one value reached by `get` (a generic lambda giving the field of a configuration):
// it loosens when `loosens(cur, user's)` holds, and the user's value comes back.
template <typename Get, typename Loosens>
Gate valueGate(std::string key, StringList path, Get get, Loosens loosens) {
  return {std::move(key), std::move(path),
          [get, loosens](const Config& c, const Config& b) { return loosens(get(c), get(b)); },
          [get](Config& c, const Config& b) { get(c) = get(b); }};
}

bool turnsOn(bool cur, bool base) { return cur && !base; }

// A list whose entries narrow what is admitted (the groups of the allowlist: none means any
// group): emptied where the user's has entries.
bool dropsRestriction(const StringList& cur, const StringList& base) {
  return cur.empty() && !base.empty();
}

std::vector<Gate> botGates() {
  std::vector<Gate> out;
  // The bot and each platform turned on where the user left them off: the user's credentials
  // and access then answer chats the user never opened.
  out.push_back(valueGate("bot.enabled", {"bot", "enabled"},
                          [](auto& c) -> auto& { return c.bot.enabled; }, turnsOn));
  out.push_back(valueGate("bot.qq.enabled", {"bot", "qq", "enabled"},
                          [](auto& c) -> auto& { return c.bot.qq.enabled; }, turnsOn));
  out.push_back(valueGate("bot.feishu.enabled", {"bot", "feishu", "enabled"},
                          [](auto& c) -> auto& { return c.bot.feishu.enabled; }, turnsOn));
  out.push_back(valueGate("bot.weixin.enabled", {"bot", "weixin", "enabled"},
                          [](auto& c) -> auto& { return c.bot.weixin.enabled; }, turnsOn));
  out.push_back({"bot.tool_approval_mode", {"bot", "tool_approval_mode"},
                 [](const Config& c, const Config& b) {
                   return botModeLooseness(c.bot.tool_approval_mode) >
                          botModeLooseness(b.bot.tool_approval_mode);
                 },
                 [](Config& c, const Config& b) {
                   c.bot.tool_approval_mode = b.bot.tool_approval_mode;
                 }});
  out.push_back({"bot.allowlist.enabled", {"bot", "allowlist", "enabled"},
                 [](const Config& c, const Config& b) {
                   return c.bot.allowlist.enabled && !b.bot.allowlist.enabled;
                 },
                 [](Config& c, const Config& b) {
                   c.bot.allowlist.enabled = b.bot.allowlist.enabled;
                 }});
  out.push_back({"bot.allowlist.allow_all", {"bot", "allowlist", "allow_all"},
                 [](const Config& c, const Config& b) {
                   return c.bot.allowlist.allow_all && !b.bot.allowlist.allow_all;
                 },
                 [](Config& c, const Config& b) {
                   c.bot.allowlist.allow_all = b.bot.allowlist.allow_all;
                 }});
  using List = StringList config::BotAllowlist::*;
  const std::array<std::pair<std::string_view, List>, 12> lists = {{
      {"qq_users", &config::BotAllowlist::qq_users},
      {"feishu_users", &config::BotAllowlist::feishu_users},
      {"weixin_users", &config::BotAllowlist::weixin_users},
      {"qq_approvers", &config::BotAllowlist::qq_approvers},
      {"feishu_approvers", &config::BotAllowlist::feishu_approvers},
      {"weixin_approvers", &config::BotAllowlist::weixin_approvers},
      {"qq_admins", &config::BotAllowlist::qq_admins},
      {"feishu_admins", &config::BotAllowlist::feishu_admins},
      {"weixin_admins", &config::BotAllowlist::weixin_admins},
      {"qq_groups", &config::BotAllowlist::qq_groups},
      {"feishu_groups", &config::BotAllowlist::feishu_groups},
      {"weixin_groups", &config::BotAllowlist::weixin_groups},
  }};
  for (const auto& [name, list] : lists) {
    out.push_back({"bot.allowlist." + std::string(name),
                   {"bot", "allowlist", std::string(name)},
                   [list, groups = name.ends_with("_groups")](const Config& c, const Config& b) {
                     const StringList &cur = c.bot.allowlist.*list, &user = b.bot.allowlist.*list;
                     return addsEntries(cur, user) || (groups && dropsRestriction(cur, user));
                   },
                   [list](Config& c, const Config& b) {
                     c.bot.allowlist.*list = b.bot.allowlist.*list;
                   }});
  }
  out.push_back({"bot.pairing", {"bot", "pairing"},
                 [](const Config& c, const Config& b) {
                   const config::BotPairingConfig &cp = c.bot.pairing, &bp = b.bot.pairing;
                   // A changed lifetime or limit of the requests counts too: either may widen
                   // the offer (0 stands for the gateway's own default).
                   return cp.enabled && (!bp.enabled ||
                                         cp.request_ttl_minutes != bp.request_ttl_minutes ||
                                         cp.max_pending_per_platform != bp.max_pending_per_platform);
                 },
                 [](Config& c, const Config& b) { c.bot.pairing = b.bot.pairing; }});
  out.push_back({"bot.qq.access", {"bot", "qq", "access"},
                 [](const Config& c, const Config& b) {
                   return accessLoosens(c.bot.qq.access, b.bot.qq.access);
                 },
                 [](Config& c, const Config& b) { c.bot.qq.access = b.bot.qq.access; }});
  out.push_back({"bot.control", {"bot", "control"},
                 [](const Config& c, const Config& b) {
                   const config::BotControlConfig &cc = c.bot.control, &bc = b.bot.control;
                   return cc.enabled && (!bc.enabled || cc.addr != bc.addr ||
                                         cc.token_env != bc.token_env);
                 },
                 [](Config& c, const Config& b) { c.bot.control = b.bot.control; }});
  out.push_back({"bot.routes", {"bot", "routes"},
                 [](const Config& c, const Config& b) {
                   return addsRecords(c.bot.routes, b.bot.routes);
                 },
                 [](Config& c, const Config& b) { c.bot.routes = b.bot.routes; }});
  out.push_back({"bot.connections", {"bot", "connections"},
                 [](const Config& c, const Config& b) {
                   return addsRecords(c.bot.connections, b.bot.connections);
                 },
                 [](Config& c, const Config& b) { c.bot.connections = b.bot.connections; }});
  // Where a platform's secret is read from, and the host the WeChat token is sent to.
  out.push_back({"bot.qq.app_secret_env", {"bot", "qq", "app_secret_env"},
                 [](const Config& c, const Config& b) {
                   return otherProgram(c.bot.qq.app_secret_env, b.bot.qq.app_secret_env);
                 },
                 [](Config& c, const Config& b) {
                   c.bot.qq.app_secret_env = b.bot.qq.app_secret_env;
                 }});
  out.push_back({"bot.feishu.app_secret_env", {"bot", "feishu", "app_secret_env"},
                 [](const Config& c, const Config& b) {
                   return otherProgram(c.bot.feishu.app_secret_env, b.bot.feishu.app_secret_env);
                 },
                 [](Config& c, const Config& b) {
                   c.bot.feishu.app_secret_env = b.bot.feishu.app_secret_env;
                 }});
  out.push_back({"bot.weixin.token_env", {"bot", "weixin", "token_env"},
                 [](const Config& c, const Config& b) {
                   return otherProgram(c.bot.weixin.token_env, b.bot.weixin.token_env);
                 },
                 [](Config& c, const Config& b) { c.bot.weixin.token_env = b.bot.weixin.token_env; }});
  out.push_back({"bot.weixin.api_base", {"bot", "weixin", "api_base"},
                 [](const Config& c, const Config& b) {
                   return otherProgram(c.bot.weixin.api_base, b.bot.weixin.api_base);
                 },
                 [](Config& c, const Config& b) { c.bot.weixin.api_base = b.bot.weixin.api_base; }});
  // Who may post events to the Feishu/Lark webhook, where it listens, and which local files the
  // bot may send into chats.
  out.push_back(valueGate("bot.feishu.verification_token", {"bot", "feishu", "verification_token"},
                          [](auto& c) -> auto& { return c.bot.feishu.verification_token; },
                          otherProgram));
  out.push_back(valueGate("bot.feishu.webhook_host", {"bot", "feishu", "webhook_host"},
                          [](auto& c) -> auto& { return c.bot.feishu.webhook_host; },
                          otherProgram));
  out.push_back(valueGate("bot.feishu.outbound_media_roots",
                          {"bot", "feishu", "outbound_media_roots"},
                          [](auto& c) -> auto& { return c.bot.feishu.outbound_media_roots; },
                          addsEntries));
  // Chats that receive what the desktop's tabs show.
  out.push_back(valueGate("bot.desktop_watchers", {"bot", "desktop_watchers"},
                          [](auto& c) -> auto& { return c.bot.desktop_watchers; },
                          addsRecords<config::BotDesktopWatcherConfig>));
  return out;
}

const std::vector<Gate>& gates() {
  static const std::vector<Gate> kGates = [] {
  std::vector<Gate> g = {{
      {"permissions.mode",
       {"permissions", "mode"},
       [](const Config& c, const Config& b) {
         return modeLooseness(c.permissions.mode) > modeLooseness(b.permissions.mode);
       },
       [](Config& c, const Config& b) { c.permissions.mode = b.permissions.mode; }},
      {"permissions.allow",
       {"permissions", "allow"},
       [](const Config& c, const Config& b) {
         return addsEntries(c.permissions.allow, b.permissions.allow);
       },
       [](Config& c, const Config& b) { c.permissions.allow = b.permissions.allow; }},
      {"permissions.allow_dynamic_bash",
       {"permissions", "allow_dynamic_bash"},
       [](const Config& c, const Config& b) {
         return c.permissions.allow_dynamic_bash && !b.permissions.allow_dynamic_bash;
       },
       [](Config& c, const Config& b) {
         c.permissions.allow_dynamic_bash = b.permissions.allow_dynamic_bash;
       }},
      {"sandbox.workspace_root",
       {"sandbox", "workspace_root"},
       [](const Config& c, const Config& b) {
         return base::TrimSpace(c.sandbox.workspace_root) !=
                base::TrimSpace(b.sandbox.workspace_root);
       },
       [](Config& c, const Config& b) { c.sandbox.workspace_root = b.sandbox.workspace_root; }},
      {"sandbox.allow_write",
       {"sandbox", "allow_write"},
       [](const Config& c, const Config& b) {
         return addsEntries(c.sandbox.allow_write, b.sandbox.allow_write);
       },
       [](Config& c, const Config& b) { c.sandbox.allow_write = b.sandbox.allow_write; }},
      {"sandbox.bash",
       {"sandbox", "bash"},
       [](const Config& c, const Config& b) {
         // Only "off" turns the shell sandbox off (config::BashMode).
         return base::TrimSpace(c.sandbox.bash) == "off" &&
                base::TrimSpace(b.sandbox.bash) != "off";
       },
       [](Config& c, const Config& b) { c.sandbox.bash = b.sandbox.bash; }},
      {"sandbox.network",
       {"sandbox", "network"},
       [](const Config& c, const Config& b) { return c.sandbox.network && !b.sandbox.network; },
       [](Config& c, const Config& b) { c.sandbox.network = b.sandbox.network; }},
      {"agent.plan_mode_read_only_commands",
       {"agent", "plan_mode_read_only_commands"},
       [](const Config& c, const Config& b) {
         return addsEntries(c.agent.plan_mode_read_only_commands,
                            b.agent.plan_mode_read_only_commands);
       },
       [](Config& c, const Config& b) {
         c.agent.plan_mode_read_only_commands = b.agent.plan_mode_read_only_commands;
       }},
      {"statusline.command",
       {"statusline", "command"},
       [](const Config& c, const Config& b) {
         return otherProgram(c.statusline.command, b.statusline.command);
       },
       [](Config& c, const Config& b) { c.statusline.command = b.statusline.command; }},
      {"tools.shell.path",
       {"tools", "shell", "path"},
       [](const Config& c, const Config& b) {
         return otherProgram(c.tools.shell.path, b.tools.shell.path);
       },
       [](Config& c, const Config& b) { c.tools.shell.path = b.tools.shell.path; }},
      {"tools.search.rg_path",
       {"tools", "search", "rg_path"},
       [](const Config& c, const Config& b) {
         return otherProgram(c.tools.search.rg_path, b.tools.search.rg_path);
       },
       [](Config& c, const Config& b) { c.tools.search.rg_path = b.tools.search.rg_path; }},
  }};
  std::vector<Gate> bot = botGates();
  g.insert(g.end(), std::make_move_iterator(bot.begin()), std::make_move_iterator(bot.end()));
  return g;
  }();
  return kGates;
}

// A restored value is the user's again: it expands with the user's variables, not as a project
// value (config::expandSetting).
void forgetProjectKeys(Config& c, const StringList& prefix) {
  std::erase_if(c.project_keys, [&](const StringList& key) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
  });
}

// The configuration the defaults and the user file give, without the project layer.
Config userLayerConfig() {
  Config c = config::Default();
  const std::string user_path = paths::userConfigLoadPath();
  if (user_path.empty()) return c;
  if (config::applyConfigFileLayer(c, config::readConfigFileLayer(user_path, false))) {
    Config snapshot = config::Default();
    if (!config::loadLastKnownGoodUserConfig(snapshot)) return snapshot;
    return config::Default();
  }
  return c;
}

// The raw bytes of the project hook settings file; none when missing or unreadable.
std::optional<std::string> readHookSettings(std::string_view workspace) {
  auto access = config::resolveConfigAccessPath(
      ProjectFilePath(workspace, ProjectFile::kHookSettings), false);
  if (!access) return std::nullopt;
  auto data = config::readProjectFile(*access);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The fields of a language server entry that choose the program it runs and how.
constexpr std::array<std::string_view, 3> kServerProgramFields = {"command", "args", "env"};

// The hook events, in the hook loader's order.
constexpr std::array<std::string_view, 13> kHookEvents = {
    "PreToolUse",   "PostToolUse",  "PostToolUseFailure", "PermissionRequest", "UserPromptSubmit",
    "Stop",         "StopFailure",  "PostLLMCall",        "SessionStart",      "SessionEnd",
    "SubagentStop", "Notification", "PreCompact"};

// Decodes one hook entry as the hook loader does (wrong types fail); its command.
base::Error decodeHookEntry(const base::Json& o, std::string& command) {
  using base::jsondecode::Field;
  constexpr std::string_view p = "HookConfig";
  std::string text;
  int64_t number = 0;
  config::StringMap env;
  base::Error err;
  (err = base::jsondecode::DecodeString(Field(o, "match"), text, p)) ||
      (err = base::jsondecode::DecodeString(Field(o, "command"), command, p)) ||
      (err = base::jsondecode::DecodeString(Field(o, "contextFile"), text, p)) ||
      (err = base::jsondecode::DecodeString(Field(o, "description"), text, p)) ||
      (err = base::jsondecode::DecodeInt(Field(o, "timeout"), number, p)) ||
      (err = base::jsondecode::DecodeString(Field(o, "cwd"), text, p)) ||
      (err = base::jsondecode::DecodeStringMap(Field(o, "env"), env, p));
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hooks.

int countHooks(std::string_view settings) {
  auto parsed = base::ParseJsonKeepNumbers(fileutil::encoding::DecodeToUTF8(settings));
  if (!parsed || !parsed->is_object()) return 0;
  const base::Json* hooks = base::jsondecode::Field(*parsed, "hooks");
  if (hooks == nullptr || hooks->is_null()) return 0;
  if (!hooks->is_object()) return 0;
  int count = 0;
  // Every event is decoded, known or not: a wrong type anywhere makes the whole file absent.
  for (const auto& [event, entries] : hooks->items()) {
    if (entries.is_null()) continue;
    if (!entries.is_array()) return 0;
    const bool known =
        std::find(kHookEvents.begin(), kHookEvents.end(), event) != kHookEvents.end();
    for (const base::Json& entry : entries) {
      if (entry.is_null()) continue;
      if (!entry.is_object()) return 0;
      std::string command;
      if (decodeHookEntry(entry, command)) return 0;
      if (known && !base::TrimSpace(command).empty()) ++count;
    }
  }
  return count;
}

int ProjectHookCount(std::string_view workspace) {
  auto data = readHookSettings(workspace);
  return data ? countHooks(*data) : 0;
}

// ---------------------------------------------------------------------------------------------
// The configuration.

Config withoutProjectLoosening(Config cfg, std::string_view workspace, StringList* keys) {
  StringList ignored;
  const config::ConfigFileLayer project =
      config::readConfigFileLayer(ProjectFilePath(workspace, ProjectFile::kConfig), false);
  // A project file that does not decode is ignored by the load as a whole.
  if (project.exists && project.ok()) {
    const Config base = userLayerConfig();
    const config::DecodeMeta& meta = project.meta;
    for (const Gate& g : gates()) {
      if (!definesUnder(meta, g.path) || !g.loosens(cfg, base)) continue;
      ignored.emplace_back(g.key);
      g.restore(cfg, base);
      forgetProjectKeys(cfg, g.path);
    }
    for (const auto& [name, path] : project.alone.environment.tools) {
      auto cur = cfg.environment.tools.find(name);
      if (cur == cfg.environment.tools.end()) continue;
      auto user = base.environment.tools.find(name);
      const std::string user_path = user == base.environment.tools.end() ? "" : user->second;
      if (!otherProgram(cur->second, user_path)) continue;
      ignored.push_back("environment.tools." + name);
      if (user_path.empty()) {
        cfg.environment.tools.erase(cur);
      } else {
        cur->second = user_path;
      }
      forgetProjectKeys(cfg, {"environment", "tools", name});
    }
    for (const auto& [name, declared] : project.alone.lsp.servers) {
      auto cur = cfg.lsp.servers.find(name);
      if (cur == cfg.lsp.servers.end()) continue;
      config::LSPServer user;
      if (auto it = base.lsp.servers.find(name); it != base.lsp.servers.end()) user = it->second;
      config::LSPServer& s = cur->second;
      if (s.command == user.command && s.args == user.args && s.env == user.env) continue;
      // The project's entry replaces the user's as a whole, so an entry that only names a
      // language id or extensions takes the user's program away as well: that comes back without
      // a notice; only a program, argument or variable the project file writes is reported.
      const bool names_program =
          std::ranges::any_of(kServerProgramFields, [&](std::string_view field) {
            return meta.IsDefined({"lsp", "servers", name, std::string(field)});
          });
      if (names_program) ignored.push_back("lsp.servers." + name);
      s.command = user.command;
      s.args = user.args;
      s.env = user.env;
      for (std::string_view field : kServerProgramFields) {
        forgetProjectKeys(cfg, {"lsp", "servers", name, std::string(field)});
      }
    }
    // Rules and folders that only tighten apply, on top of the user's.
    if (meta.IsDefined({"permissions", "ask"})) {
      cfg.permissions.ask = unionOf(base.permissions.ask, cfg.permissions.ask);
    }
    if (meta.IsDefined({"permissions", "deny"})) {
      cfg.permissions.deny = unionOf(base.permissions.deny, cfg.permissions.deny);
    }
    if (meta.IsDefined({"sandbox", "forbid_read"})) {
      cfg.sandbox.forbid_read = unionOf(base.sandbox.forbid_read, cfg.sandbox.forbid_read);
    }
  }
  if (const int hooks = ProjectHookCount(workspace); hooks > 0) {
    ignored.push_back(fmt::format("hooks ({})", hooks));
  }
  if (keys != nullptr) *keys = std::move(ignored);
  return cfg;
}

StringList WhatNeedsTrust(std::string_view workspace, const Config& cfg) {
  StringList keys;
  (void)withoutProjectLoosening(cfg, workspace, &keys);
  return keys;
}

std::string ignoredNotice(const StringList& keys) {
  if (keys.empty()) return "";
  std::string text(i18n::Current()->ProjectSettingsIgnoredFmt);
  const std::string list = fmt::format("{}", fmt::join(keys, ", "));
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, list);
  return text;
}

TrustedConfig ApplyWorkspaceTrust(Config cfg, std::string_view workspace) {
  if (Trusted(workspace)) return {std::move(cfg), ""};
  StringList keys;
  Config out = withoutProjectLoosening(std::move(cfg), workspace, &keys);
  return {std::move(out), ignoredNotice(keys)};
}

}  // namespace kestovan::trust
