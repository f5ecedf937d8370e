// "bot doctor": how the bot configuration looks to the gateway, without starting it. Nothing is
// changed and nothing is dialled; only "--deep" reads the pairing file (which drops expired
// requests, as every read of it does).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "bot/model.h"
#include "bot/pairing.h"
#include "bot/session_manager.h"
#include "bot/weixin/login.h"
#include "cli/bot.h"
#include "cli/flagset.h"
#include "config/config.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kDefaultControlAddr = "127.0.0.1:37913";

// The value of the variable named exactly so; a blank name names none.
std::string envNamed(std::string_view name) {
  if (bot::botBlank(name)) return "";
  return base::env::Get(std::string(name));
}

size_t sizes(std::initializer_list<const config::StringList*> lists) {
  size_t n = 0;
  for (const config::StringList* l : lists) n += l->size();
  return n;
}

size_t approvers(const config::BotAllowlist& a) {
  return sizes({&a.qq_approvers, &a.feishu_approvers, &a.weixin_approvers});
}
size_t admins(const config::BotAllowlist& a) {
  return sizes({&a.qq_admins, &a.feishu_admins, &a.weixin_admins});
}

// "<name> is set" or "<name> is not set", as the variable is.
checkResult secretCheck(std::string name, std::string_view env_name) {
  const bool set = !envNamed(env_name).empty();
  return {std::move(name), set ? "ok" : "missing",
          std::string(env_name) + (set ? " is set" : " is not set")};
}

checkResult appIDCheck(std::string name, std::string_view app_id) {
  if (app_id.empty()) return {std::move(name), "missing", "app_id is empty"};
  return {std::move(name), "ok", "app_id configured"};
}

bool examinable(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

}  // namespace

std::string botFileModeString(unsigned mode) {
  std::string out = "-";
  const char* letters = "rwx";
  for (int bit = 8; bit >= 0; --bit) {
    out += (mode & (1u << bit)) != 0 ? letters[(8 - bit) % 3] : '-';
  }
  return out;
}

std::vector<checkResult> botDoctorChecks(const config::Config& cfg, bool deep) {
  const config::BotConfig& b = cfg.bot;
  std::vector<checkResult> out;
  if (b.enabled) {
    out.push_back({"bot.enabled", "ok", ""});
  } else {
    out.push_back({"bot.enabled", "disabled", "bot is not enabled in config"});
  }
  if (deep) {
    if (const std::string path = paths::UserConfigPath(); !bot::botBlank(path)) {
      struct stat st {};
      out.push_back({"bot.config.user", examinable(path, &st) ? "ok" : "missing", path});
    }
    if (const std::string dir = paths::SessionDir(); !bot::botBlank(dir)) {
      out.push_back({"bot.sessions.dir", "ok", dir});
    }
  }
  out.push_back({"bot.queue", "ok",
                 fmt::format("mode={} cap={} drop={}", bot::NormalizeQueueMode(b.queue_mode),
                             b.queue_cap < 1 ? int64_t{bot::kDefaultQueueCap} : b.queue_cap,
                             bot::NormalizeQueueDrop(b.queue_drop))});
  if (b.pairing.enabled) {
    out.push_back({"bot.pairing", "enabled",
                   fmt::format("ttl={}m max_pending={}", b.pairing.request_ttl_minutes,
                               b.pairing.max_pending_per_platform)});
  } else {
    out.push_back({"bot.pairing", "disabled", ""});
  }
  if (deep) {
    if (auto pending = bot::ListPairingRequests(base::Background()); !pending) {
      out.push_back({"bot.pairing.pending", "error", pending.error().Message()});
    } else {
      out.push_back({"bot.pairing.pending", "ok", fmt::format("{} pending", pending->size())});
    }
    if (const std::string path = bot::PairingStorePath(); !bot::botBlank(path)) {
      struct stat st {};
      if (examinable(path, &st)) {
        out.push_back({"bot.pairing.store", "ok",
                       fmt::format("{} mode={}", path, botFileModeString(st.st_mode & 0777))});
      } else {
        out.push_back({"bot.pairing.store", "missing", path});
      }
    }
    out.push_back({"bot.self_protection", b.ignore_self_messages ? "enabled" : "disabled",
                   fmt::format("self_ids={}", sizes({&b.self_user_ids.qq, &b.self_user_ids.feishu,
                                                     &b.self_user_ids.weixin}))});
    if (b.control.enabled) {
      std::string addr = bot::botTrimmed(b.control.addr);
      if (addr.empty()) addr = kDefaultControlAddr;
      const bool token_set = !envNamed(bot::botTrimmed(b.control.token_env)).empty();
      out.push_back({"bot.control", "enabled",
                     fmt::format("addr={} token_env={} {}", addr, b.control.token_env,
                                 token_set ? "token_set" : "missing_token")});
    } else {
      out.push_back({"bot.control", "disabled", ""});
    }
    out.push_back({"bot.routes", "ok", fmt::format("{} routes", b.routes.size())});
  }

  if (b.qq.enabled) {
    out.push_back({"bot.qq.enabled", "ok", ""});
    out.push_back(secretCheck("bot.qq.app_secret", b.qq.app_secret_env));
    out.push_back(appIDCheck("bot.qq.app_id", b.qq.app_id));
  } else {
    out.push_back({"bot.qq", "disabled", ""});
  }
  if (b.feishu.enabled) {
    out.push_back({"bot.feishu.enabled", "ok", ""});
    out.push_back(secretCheck("bot.feishu.app_secret", b.feishu.app_secret_env));
    out.push_back(appIDCheck("bot.feishu.app_id", b.feishu.app_id));
    out.push_back({"bot.feishu.mode", "ok", b.feishu.mode.empty() ? "webhook" : b.feishu.mode});
  } else {
    out.push_back({"bot.feishu", "disabled", ""});
  }
  if (b.weixin.enabled) {
    out.push_back({"bot.weixin.enabled", "ok", ""});
    if (!envNamed(b.weixin.token_env).empty()) {
      out.push_back({"bot.weixin.token", "ok", b.weixin.token_env + " is set"});
    } else if (bot::weixin::HasSavedAccount(b.weixin.account_id)) {
      out.push_back({"bot.weixin.token", "ok", "saved iLink account is available"});
    } else {
      out.push_back({"bot.weixin.token", "missing",
                     b.weixin.token_env +
                         " is not set; run `kestovan bot weixin-login` to save an iLink account"});
    }
  } else {
    out.push_back({"bot.weixin", "disabled", ""});
  }

  size_t enabled_connections = 0;
  for (const config::BotConnectionConfig& c : b.connections) enabled_connections += c.enabled;
  out.push_back({"bot.connections", "ok",
                 fmt::format("enabled={} total={}", enabled_connections, b.connections.size())});
  for (const config::BotConnectionConfig& c : b.connections) {
    std::string label = bot::botTrimmed(c.id);
    if (label.empty()) label = bot::botTrimmed(c.provider);
    std::string status = "ok";
    if (!c.enabled) {
      status = "disabled";
    } else if (c.session_mappings.empty() && (c.provider == "feishu" || c.provider == "weixin")) {
      // These platforms have no chat to answer until one is mapped.
      status = "missing";
    }
    out.push_back({"bot.connection." + label + ".session_mappings", status,
                   fmt::format("provider={} mappings={}", c.provider, c.session_mappings.size())});
  }

  const config::BotAllowlist& a = b.allowlist;
  if (a.allow_all) {
    out.push_back(
        {"bot.allowlist", "open", "allow_all=true — every reachable user can trigger local tools"});
  } else if (a.enabled) {
    out.push_back(
        {"bot.allowlist", "enabled",
         fmt::format("qq={} feishu={} weixin={} users approvers={} admins={}", a.qq_users.size(),
                     a.feishu_users.size(), a.weixin_users.size(), approvers(a), admins(a))});
  } else {
    out.push_back(
        {"bot.allowlist", "missing", "bot start will refuse without allowlist or allow_all=true"});
  }
  if (deep) {
    out.push_back(
        {"bot.roles", "ok", fmt::format("approvers={} admins={}", approvers(a), admins(a))});
  }
  return out;
}

std::string renderBotDoctorText(const std::vector<checkResult>& results) {
  std::string out;
  for (const checkResult& r : results) {
    const bool bad = r.Status == "missing" || r.Status == "disabled";
    out += fmt::format("  {} {}: {}", bad ? "✗" : "✓", r.Name, r.Status);
    if (!r.Detail.empty()) out += " — " + r.Detail;
    out += "\n";
  }
  return out;
}

std::string renderBotDoctorJSON(const std::vector<checkResult>& results) {
  // Each value as a JSON string (control and other non-printable characters escaped, printable
  // ones kept), so that the output always parses whatever a name or path holds.
  std::string out = "[\n";
  for (size_t i = 0; i < results.size(); ++i) {
    out += "  {\"name\":";
    base::AppendJsonString(out, results[i].Name, false);
    out += ",\"status\":";
    base::AppendJsonString(out, results[i].Status, false);
    out += ",\"detail\":";
    base::AppendJsonString(out, results[i].Detail, false);
    out += i + 1 < results.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

int botDoctor(const botIO& io, const ArgList& args) {
  flagSet flags("bot doctor");
  flags.SetOutput(io.err);
  bool* json = flags.Bool("json", false, "JSON 格式输出");
  bool* deep = flags.Bool("deep", false, "执行更详细的本机诊断");
  if (flags.Parse(args)) return 2;
  auto loaded = loadBotCommandConfig(io.workingDir);
  if (!loaded) {
    std::fprintf(io.err, "error: load config: %s\n", loaded.error().Message().c_str());
    return 1;
  }
  if (!loaded->notice.empty()) std::fprintf(io.err, "%s\n", loaded->notice.c_str());
  const std::vector<checkResult> results = botDoctorChecks(loaded->config, *deep);
  const std::string text = *json ? renderBotDoctorJSON(results) : renderBotDoctorText(results);
  std::fwrite(text.data(), 1, text.size(), io.out);
  std::fflush(io.out);
  return 0;
}

}  // namespace kestovan::cli
