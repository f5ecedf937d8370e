// Collecting the doctor report.
#include "doctor/doctor.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/platform.h"
#include "boot/build.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "doctor/skill_health.h"
#include "fileutil/encoding/encoding.h"
#include "installsource/classify.h"
#include "netclient/netclient.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "sandbox/confine.h"
#include "secrets/redact.h"
#include "session/list.h"
#include "skill/store.h"
#include "store/naming.h"

namespace kestovan::doctor {

namespace fs = std::filesystem;

namespace {

char hostSeparator() { return base::HostOS() == "windows" ? '\\' : '/'; }

bool fileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Whether c may be part of a path element next to the home folder's name.
bool pathByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// Every occurrence of home that stands as a whole path (or starts one) becomes "~".
std::string shortenHomeInText(std::string text, std::string_view home, char separator) {
  if (home.empty() || home == "/") return text;
  std::string out;
  size_t from = 0;  // the text before this is in out
  size_t search = 0;
  for (size_t at; (at = text.find(home, search)) != std::string::npos;) {
    const size_t end = at + home.size();
    const bool starts = at == 0 || !pathByte(text[at - 1]);
    const bool stops = end == text.size() || text[end] == separator || !pathByte(text[end]);
    if (!starts || !stops) {
      search = at + 1;
      continue;
    }
    out.append(text, from, at - from);
    out += '~';
    from = search = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

ProviderReport providerReport(const config::ProviderEntry& p, std::string_view default_model) {
  ProviderReport r;
  r.Name = p.name;
  r.Kind = p.kind;
  r.BaseURLHost = hostOnly(p.base_url);
  r.Model = p.model;
  r.Models = config::ModelList(&p);
  r.APIKeyEnv = p.api_key_env;
  r.KeyPresent = config::Configured(&p);
  r.IsDefault = p.name == default_model;
  r.ContextWindow = p.context_window;
  return r;
}

PluginReport pluginReport(const config::PluginEntry& p) {
  return PluginReport{
      .Name = p.name,
      .Transport = p.type.empty() ? std::string("stdio") : p.type,
      .AutoStart = p.ShouldAutoStart(),
      .Target = pluginTarget(p),
  };
}

// Bytes of the session files under folder: transcripts, event logs and event indexes. Unreadable
// folders and entries are skipped; only a root that cannot be read (other than a missing one)
// is an error.
base::Error sessionBytes(const std::string& folder, int64_t& total) {
  std::error_code ec;
  const fs::file_status root = fs::symlink_status(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::NewError(fmt::format("lstat {}: {}", folder, ec.message()));
  }
  if (!fs::is_directory(root)) return {};
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (dir == folder && ec != std::errc::no_such_file_or_directory) {
        return base::NewError(fmt::format("open {}: {}", folder, ec.message()));
      }
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code entry_ec;
      const fs::file_status st = entry.symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(st)) {
        pending.push_back(entry.path().string());
        continue;
      }
      const std::string name = entry.path().filename().string();
      if (!store::IsSessionTranscriptName(name) && !name.ends_with(".events.jsonl") &&
          !name.ends_with(".event-index.json")) {
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const uintmax_t size = entry.file_size(entry_ec);
      if (!entry_ec) total += static_cast<int64_t>(size);
    }
  }
  return {};
}

}  // namespace

// ---- Steps -------------------------------------------------------------------------------------

std::string redactHomeFor(std::string_view path, std::string_view home, char separator) {
  if (path.empty() || home.empty()) return std::string(path);
  if (path == home) return "~";
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == separator) {
    return "~" + std::string(path.substr(home.size()));
  }
  return std::string(path);
}

std::string redactHome(std::string_view path) {
  return redactHomeFor(path, paths::userHomeDir(), hostSeparator());
}

std::vector<std::string> redactHomeAll(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& p : list) out.push_back(redactHome(p));
  return out;
}

// The home folder is shortened first: the stricter masking would take a random-looking folder
// name on the way for a secret.
std::string redactText(std::string_view text) {
  return secrets::Redact(
      shortenHomeInText(std::string(text), paths::userHomeDir(), hostSeparator()));
}

std::string redactErrorText(std::string_view text) {
  return secrets::RedactCredentials(
      shortenHomeInText(std::string(text), paths::userHomeDir(), hostSeparator()));
}

std::string hostOnly(std::string_view url) {
  auto u = installsource::parseURL(url);
  if (!u) return "";
  std::string host = u->Hostname();
  if (host.empty()) return "";
  if (std::string port = u->Port(); !port.empty()) host += ":" + port;
  return host;
}

// The proxy as netclient summarises it, a custom proxy's address cut to its scheme, host and port:
// the summary drops only the password, and a user name, token or key in the address would stay.
std::string proxySummary(const config::Config& cfg) {
  std::string summary = netclient::Summary(config::NetworkProxySpec(&cfg));
  constexpr std::string_view kCustom = "custom (";
  if (!summary.starts_with(kCustom) || !summary.ends_with(")") || summary == "custom (invalid)") {
    return summary;
  }
  const std::string_view address =
      std::string_view(summary).substr(kCustom.size(), summary.size() - kCustom.size() - 1);
  auto u = installsource::parseURL(address);
  const std::string host = hostOnly(address);
  if (!u || host.empty()) return "custom (redacted)";
  return std::string(kCustom) + u->Scheme + "://" + host + ")";
}

std::string pluginTarget(const config::PluginEntry& p) {
  if (!p.url.empty()) return hostOnly(p.url);
  if (!p.command.empty()) return installsource::sourceBaseName(p.command);
  return "";
}

std::string resolvedShellSummary(const config::Config& cfg, const Host& host) {
  if (!host.resolve_shell) return "";
  // The runtime's own setting: a shell path from the project file is held to the project rule,
  // so a repository's script is never run to test it.
  const sandbox::Shell shell =
      host.resolve_shell(boot::ShellSettingFor(cfg, host.cwd ? host.cwd() : std::string()));
  const std::string kind(sandbox::String(shell.Kind));
  // Nothing found leaves the bare program name, which a command would look up on PATH again.
  if (shell.Path.find_first_of("/\\") == std::string::npos) return kind + " (not found)";
  return kind + " (" + redactHome(shell.Path) + ")";
}

bool tomlHasSandboxTable(std::string_view text) {
  try {
    const toml::table doc = toml::parse(text);
    return doc.contains("sandbox");
  } catch (const std::exception&) {
    return false;
  }
}

SessionsReport collectSessions(std::string_view folder) {
  SessionsReport r;
  if (folder.empty()) return r;
  r.Dir = redactHome(folder);
  if (auto list = session::ListSessions(folder)) {
    r.Count = static_cast<int64_t>(list->size());
  } else {
    r.Error = list.error().Message();
  }
  if (base::Error err = sessionBytes(std::string(folder), r.Bytes)) r.Error = err.Message();
  return r;
}

// ---- Collect -----------------------------------------------------------------------------------

Host HostSystem() {
  Host h;
  h.os = std::string(base::HostOS());
  h.arch = std::string(base::HostArch());
  h.sandbox_available = [] { return sandbox::HostBwrap().has_value(); };
  h.resolve_shell = [](const sandbox::ShellSetting& setting) {
    return sandbox::ResolveShell(base::Background(), setting, nullptr);
  };
  h.cwd = [] {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
  };
  return h;
}

Report Collect(std::string_view version, const config::Config* cfg) {
  return CollectWith(version, cfg, HostSystem());
}

Report CollectWith(std::string_view version, const config::Config* given, const Host& host) {
  Report r;
  std::vector<std::string> warnings;

  // 1. The configuration: the given one, else the working folder's, loaded without writing.
  config::Config loaded;
  if (given == nullptr) {
    if (auto cfg = config::LoadForRootReadOnly(".")) {
      loaded = std::move(*cfg);
    } else {
      warnings.push_back(redactErrorText(cfg.error().Message()));
      loaded = config::Default();
    }
  }
  const config::Config& cfg = given != nullptr ? *given : loaded;
  // A file the load fell back from is named by its load warning, which comes with the failure.
  // These quote the files' own text (a key pasted where its name belongs), hence the stricter
  // masking of error texts.
  for (const std::string& w : cfg.load_warnings) warnings.push_back(redactErrorText(w));

  // 2. The working folder.
  const std::string cwd = host.cwd ? host.cwd() : std::string();

  // 3. A project file with its own [sandbox].
  if (const std::string source = paths::SourcePathForRoot("."); !source.empty()) {
    if (paths::Base(source) == "kestovan.toml") {
      if (auto text = fileutil::encoding::ReadFileUTF8(source);
          text && tomlHasSandboxTable(*text)) {
        warnings.push_back(redactText(
            "project " + redactHome(source) +
            " sets [sandbox]; it overrides user-level Settings -> Sandbox for this workspace "
            "\u2014 edit the project file to change sandbox behavior here"));
      }
    }
    r.Config.SourcePath = redactHome(source);
  }

  // 4. A legacy user file beside the current one.
  const std::string user_path = paths::UserConfigPath();
  const std::string legacy_path = paths::LegacyUserConfigPath();
  if (!user_path.empty() && !legacy_path.empty() && fileExists(user_path) &&
      fileExists(legacy_path)) {
    warnings.push_back(redactText("legacy user config exists at " + redactHome(legacy_path) +
                                  " but is ignored because " + redactHome(user_path) + " exists"));
  }

  // 5. "enforce" asked for where the host has no sandbox mode.
  const std::string bash_mode = config::BashModeForGOOS(&cfg, host.os);
  const bool bash_ignored = base::TrimSpace(cfg.sandbox.bash) == "enforce" && bash_mode == "off";
  if (bash_ignored) {
    warnings.push_back(
        "config requests [sandbox] bash = \"enforce\", but Windows does not provide an OS-level "
        "Bash sandbox; the setting is fixed to \"off\" and bash runs unconfined");
  }

  // 6. The sections.
  r.Version = std::string(version);
  r.OS = host.os;
  r.Arch = host.arch;
  r.CWD = redactHome(cwd);
  r.Config.UserPath = redactHome(user_path);
  r.Config.DefaultModel = cfg.default_model;
  r.LSP = {.Enabled = cfg.lsp.enabled, .Servers = static_cast<int64_t>(cfg.lsp.servers.size())};
  r.Sessions = collectSessions(paths::SessionDir());
  r.Sessions.Error = redactErrorText(r.Sessions.Error);
  r.Sandbox.Bash = bash_mode;
  r.Sandbox.Network = cfg.sandbox.network;
  r.Sandbox.WriteRoots = redactHomeAll(config::WriteRootsForRoot(&cfg, "."));
  r.Sandbox.Available = host.os != "windows" && host.sandbox_available && host.sandbox_available();
  r.Sandbox.Shell = resolvedShellSummary(cfg, host);
  r.Sandbox.BashConfigIgnored = bash_ignored;
  r.Network = {
      .ProxyMode = netclient::NormalizeMode(cfg.network.proxy_mode),
      .Proxy = proxySummary(cfg),
      .NoProxy = !base::TrimSpace(cfg.network.no_proxy).empty(),
  };
  r.Permission = {
      .Mode = cfg.permissions.mode,
      .AllowRules = static_cast<int64_t>(cfg.permissions.allow.size()),
      .AskRules = static_cast<int64_t>(cfg.permissions.ask.size()),
      .DenyRules = static_cast<int64_t>(cfg.permissions.deny.size()),
  };

  // 7. Skills of the default roots and the working folder; configured skill paths, exclusions
  // and disabled names do not apply. The store's own warnings would only repeat these.
  skill::Options skill_opts;
  skill_opts.ProjectRoot = cwd;
  skill_opts.Stderr = [](std::string_view) {};
  // Built-in skills ship with the program and name its tools, some of which (use_capability)
  // only a running session registers: checked here they would warn on every installation about
  // something the user cannot change.
  skill_opts.DisableBuiltins = true;
  const std::vector<skill::Skill> skills = skill::Store(std::move(skill_opts)).List();
  for (const std::string& w : CollectSkillHealthWarnings(skills, {}, cfg.plugins, {}, {})) {
    warnings.push_back(redactText(w));
  }

  // 8. Providers and MCP declarations in configuration order.
  for (const config::ProviderEntry& p : cfg.providers) {
    r.Providers.push_back(providerReport(p, cfg.default_model));
  }
  for (const config::PluginEntry& p : cfg.plugins) r.Plugins.push_back(pluginReport(p));

  r.Warnings = std::move(warnings);
  return r;
}

}  // namespace kestovan::doctor
