// The doctor report: a one-screen summary of an installation for support and self-help (program
// version and platform, working directory, the configuration files that apply, default model,
// providers and MCP server declarations, language servers, saved sessions, shell sandbox, proxy,
// permission rules) and warnings about the configuration and the installed skills.
//
// The report carries no secrets and as few personal paths as possible: API keys only as present
// or missing (with the name of their variable), provider and MCP server URLs only as host and
// port, the proxy URL without its password, paths under the user's home folder as "~/...", and
// warnings and the sessions error passed through secret masking (error texts, which may quote a
// configuration file, through the stricter one).
//
//   doctor::Report r = doctor::Collect(version);   // loads the working folder's configuration
//   std::fputs(doctor::RenderText(r).c_str(), stdout);
//   std::fputs(doctor::ToJsonText(r).c_str(), stdout);   // two-space JSON and a newline
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "sandbox/shell.h"

namespace kestovan::doctor {

struct ConfigReport {
  std::string SourcePath;  // "source_path", omitted when empty
  std::string UserPath;    // "user_path", omitted when empty
  std::string DefaultModel;

  bool operator==(const ConfigReport&) const = default;
};

struct ProviderReport {
  std::string Name;
  std::string Kind;
  std::string BaseURLHost;          // omitted when empty
  std::string Model;                // omitted when empty
  std::vector<std::string> Models;  // omitted when empty
  std::string APIKeyEnv;            // omitted when empty
  bool KeyPresent = false;
  bool IsDefault = false;
  int64_t ContextWindow = 0;  // omitted when 0

  bool operator==(const ProviderReport&) const = default;
};

struct PluginReport {
  std::string Name;
  std::string Transport;
  bool AutoStart = true;
  std::string Target;  // omitted when empty

  bool operator==(const PluginReport&) const = default;
};

struct LSPReport {
  bool Enabled = false;
  int64_t Servers = 0;

  bool operator==(const LSPReport&) const = default;
};

struct SessionsReport {
  std::string Dir;  // omitted when empty
  int64_t Count = 0;
  int64_t Bytes = 0;
  std::string Error;  // omitted when empty

  bool operator==(const SessionsReport&) const = default;
};

struct SandboxReport {
  std::string Bash;
  bool Network = false;
  std::vector<std::string> WriteRoots;  // omitted when empty
  bool Available = false;
  std::string Shell;               // omitted when empty
  bool BashConfigIgnored = false;  // omitted when false

  bool operator==(const SandboxReport&) const = default;
};

struct NetworkReport {
  std::string ProxyMode;
  std::string Proxy;
  bool NoProxy = false;

  bool operator==(const NetworkReport&) const = default;
};

struct PermissionReport {
  std::string Mode;
  int64_t AllowRules = 0;
  int64_t AskRules = 0;
  int64_t DenyRules = 0;

  bool operator==(const PermissionReport&) const = default;
};

struct Report {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string CWD;  // omitted when empty
  ConfigReport Config;
  std::vector<ProviderReport> Providers;  // null in JSON when empty
  std::vector<PluginReport> Plugins;      // omitted when empty
  LSPReport LSP;
  SessionsReport Sessions;
  SandboxReport Sandbox;
  NetworkReport Network;
  PermissionReport Permission;
  std::vector<std::string> Warnings;  // omitted when empty

  bool operator==(const Report&) const = default;
};

// What Collect asks of the host. HostSystem() is the real one; tests replace parts.
struct Host {
  std::string os;    // the build's operating system ("linux", "windows", ...)
  std::string arch;  // the build's processor ("amd64", "arm64", ...)
  // Whether the operating system offers a shell sandbox (asked only off Windows).
  std::function<bool()> sandbox_available;
  // The shell the model's commands run in for the [tools.shell] settings.
  std::function<sandbox::Shell(const sandbox::ShellSetting& setting)> resolve_shell;
  // The working directory; "" when it cannot be read.
  std::function<std::string()> cwd;
};
// The build's OS and architecture (base/platform.h), bubblewrap's availability
// (sandbox::HostBwrap), shell resolution with its diagnostics discarded, getcwd.
Host HostSystem();

// The report. Without a configuration the working folder's is loaded read-only; a load failure
// becomes the first warning and the built-in defaults are reported. Never fails.
Report Collect(std::string_view version, const config::Config* cfg = nullptr);
Report CollectWith(std::string_view version, const config::Config* cfg, const Host& host);

// The plain-text form (every line ends in a newline).
std::string RenderText(const Report& r);
// The JSON value, keys in the documented order.
base::Json ToJson(const Report& r);
// ToJson written with two-space indentation, "<", ">" and "&" escaped, and a final newline.
std::string ToJsonText(const Report& r);

// The path with the user's home folder shown as "~" (byte-exact prefix match followed by the
// path separator); unchanged when empty, when the home folder is unknown, or outside it.
std::string redactHome(std::string_view path);
std::vector<std::string> redactHomeAll(const std::vector<std::string>& paths);

// ---- Internal steps, shared with the tests ---------------------------------------------------

// redactHome against an explicit home folder and separator.
std::string redactHomeFor(std::string_view path, std::string_view home, char separator);
// Host name (IPv6 brackets removed) and ":port" when the URL names one; "" when it does not
// parse or has no host name.
std::string hostOnly(std::string_view url);
// hostOnly of the declaration's URL when set, else the last element of its command ("/" and "\"
// separate), else "".
std::string pluginTarget(const config::PluginEntry& p);
// "bash (<path>)" / "powershell (<path>)", or "<kind> (not found)".
std::string resolvedShellSummary(const config::Config& cfg, const Host& host);
// Whether the TOML text decodes and has a top-level key "sandbox" (of any value type).
bool tomlHasSandboxTable(std::string_view text);
// The session count (ListSessions) and the bytes of transcripts, event logs and event indexes
// under folder.
SessionsReport collectSessions(std::string_view folder);
// The text with secrets masked (secrets::Redact) and the user's home folder shown as "~"
// wherever it starts a path: the warnings the report words itself.
std::string redactText(std::string_view text);
// The same with the stricter masking of error texts (secrets::RedactCredentials: also long runs
// that look random): configuration load failures and warnings, which quote the files, and the
// sessions error.
std::string redactErrorText(std::string_view text);

}  // namespace kestovan::doctor
