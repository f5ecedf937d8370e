// The text and JSON forms of the doctor report.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/json.h"
#include "doctor/doctor.h"
#include "sandbox/shell.h"

namespace kestovan::doctor {

namespace {

// "%-16s": the text padded with spaces to at least width code points, never cut.
std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  if (const size_t n = base::RuneCount(text); n < width) out.append(width - n, ' ');
  return out;
}

std::string orIfBlank(std::string_view value, std::string_view fallback) {
  return std::string(base::TrimSpace(value).empty() ? fallback : value);
}

std::string_view flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string RenderText(const Report& r) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("kestovan {} doctor", r.Version));
  line(fmt::format("  system       {}/{}", r.OS, r.Arch));
  if (!r.CWD.empty()) line("  cwd          " + r.CWD);
  line("  config       " + orIfBlank(r.Config.SourcePath, "not found - using defaults"));
  line("  user config  " + orIfBlank(r.Config.UserPath, "unavailable"));
  line("  model        " + orIfBlank(r.Config.DefaultModel, "(none)"));
  for (const std::string& w : r.Warnings) line("  warning: " + w);

  line("");
  line("providers");
  for (const ProviderReport& p : r.Providers) {
    line(fmt::format("  {} {} {} key:{}{}", padRight(p.Name, 16), padRight(p.Kind, 8),
                     padRight(orIfBlank(p.BaseURLHost, "(no host)"), 24),
                     p.KeyPresent ? "present" : "missing", p.IsDefault ? " default" : ""));
  }

  line("");
  line("plugins");
  if (r.Plugins.empty()) line("  none configured");
  for (const PluginReport& p : r.Plugins) {
    line(fmt::format("  {} {} {}", padRight(p.Name, 16), padRight(p.Transport, 8),
                     orIfBlank(p.Target, "(redacted)")));
  }

  line("");
  line("lsp");
  line(fmt::format("  enabled      {}", flag(r.LSP.Enabled)));
  line(fmt::format("  servers      {} configured overrides", r.LSP.Servers));

  line("");
  line("sessions");
  line("  dir          " + orIfBlank(r.Sessions.Dir, "unavailable"));
  line(fmt::format("  saved        {}", r.Sessions.Count));
  line(fmt::format("  bytes        {}", r.Sessions.Bytes));
  if (!r.Sessions.Error.empty()) line("  warning      " + r.Sessions.Error);

  line("");
  line("sandbox");
  std::string bash = "  bash         " + r.Sandbox.Bash;
  if (r.Sandbox.Bash == "enforce" && !r.Sandbox.Available) {
    bash += " (unavailable: no OS sandbox on this host; bash execution is refused. ";
    bash += sandbox::UnavailableMessage(r.OS);
    bash += ")";
  }
  if (r.Sandbox.BashConfigIgnored) {
    bash +=
        " (config requests \"enforce\", ignored: Windows has no OS-level Bash sandbox and fixes "
        "this setting to \"off\")";
  }
  line(bash);
  if (!r.Sandbox.Shell.empty()) line("  shell        " + r.Sandbox.Shell);
  line(fmt::format("  network      {}", flag(r.Sandbox.Network)));
  std::string roots;
  for (const std::string& root : r.Sandbox.WriteRoots) roots += (roots.empty() ? "" : ", ") + root;
  line("  write_roots  " + roots);

  line("");
  line("network");
  line("  proxy_mode   " + r.Network.ProxyMode);
  line("  proxy        " + r.Network.Proxy);
  line(fmt::format("  no_proxy     {}", flag(r.Network.NoProxy)));

  line("");
  line("permissions");
  line("  mode         " + orIfBlank(r.Permission.Mode, "ask"));
  line(fmt::format("  rules        allow:{} ask:{} deny:{}", r.Permission.AllowRules,
                   r.Permission.AskRules, r.Permission.DenyRules));
  return out;
}

base::Json ToJson(const Report& r) {
  using base::Json;
  auto putString = [](Json& obj, const char* key, const std::string& v) {
    if (!v.empty()) obj[key] = v;
  };
  auto putList = [](Json& obj, const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) obj[key] = v;
  };

  Json j = Json::object();
  j["version"] = r.Version;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  putString(j, "cwd", r.CWD);

  Json config = Json::object();
  putString(config, "source_path", r.Config.SourcePath);
  putString(config, "user_path", r.Config.UserPath);
  config["default_model"] = r.Config.DefaultModel;
  j["config"] = std::move(config);

  Json providers = nullptr;
  for (const ProviderReport& p : r.Providers) {
    Json e = Json::object();
    e["name"] = p.Name;
    e["kind"] = p.Kind;
    putString(e, "base_url_host", p.BaseURLHost);
    putString(e, "model", p.Model);
    putList(e, "models", p.Models);
    putString(e, "api_key_env", p.APIKeyEnv);
    e["key_present"] = p.KeyPresent;
    e["is_default"] = p.IsDefault;
    if (p.ContextWindow != 0) e["context_window"] = p.ContextWindow;
    providers.push_back(std::move(e));
  }
  j["providers"] = std::move(providers);

  if (!r.Plugins.empty()) {
    Json plugins = Json::array();
    for (const PluginReport& p : r.Plugins) {
      Json e = Json::object();
      e["name"] = p.Name;
      e["transport"] = p.Transport;
      e["auto_start"] = p.AutoStart;
      putString(e, "target", p.Target);
      plugins.push_back(std::move(e));
    }
    j["plugins"] = std::move(plugins);
  }

  j["lsp"] = Json{{"enabled", r.LSP.Enabled}, {"servers", r.LSP.Servers}};

  Json sessions = Json::object();
  putString(sessions, "dir", r.Sessions.Dir);
  sessions["count"] = r.Sessions.Count;
  sessions["bytes"] = r.Sessions.Bytes;
  putString(sessions, "error", r.Sessions.Error);
  j["sessions"] = std::move(sessions);

  Json sandbox = Json::object();
  sandbox["bash"] = r.Sandbox.Bash;
  sandbox["network"] = r.Sandbox.Network;
  putList(sandbox, "write_roots", r.Sandbox.WriteRoots);
  sandbox["available"] = r.Sandbox.Available;
  putString(sandbox, "shell", r.Sandbox.Shell);
  if (r.Sandbox.BashConfigIgnored) sandbox["bash_config_ignored"] = true;
  j["sandbox"] = std::move(sandbox);

  j["network"] = Json{{"proxy_mode", r.Network.ProxyMode},
                      {"proxy", r.Network.Proxy},
                      {"no_proxy", r.Network.NoProxy}};
  j["permission"] = Json{{"mode", r.Permission.Mode},
                         {"allow_rules", r.Permission.AllowRules},
                         {"ask_rules", r.Permission.AskRules},
                         {"deny_rules", r.Permission.DenyRules}};
  putList(j, "warnings", r.Warnings);
  return j;
}

std::string ToJsonText(const Report& r) {
  return base::WriteJson(ToJson(r), {.indent = "  ", .trailing_newline = true});
}

}  // namespace kestovan::doctor
