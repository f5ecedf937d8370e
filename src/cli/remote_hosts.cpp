#include "cli/remote_hosts.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/release.h"
#include "cli/chat_tui.h"
#include "cli/cli_build.h"
#include "cli/config_values.h"
#include "cli/console.h"
#include "cli/flagset.h"
#include "cli/remote_client.h"
#include "config/edit/remote.h"
#include "config/load/load.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "remote/sshconfig.h"
#include "remote/target.h"
#include "textutil/columns.h"

namespace kestovan::cli {

namespace {

// The generated credential variables of name among the entry's password_env and passphrase_env
// (in that order): the candidates for removal once no host names them any more.
config::StringList generatedCredentialsOf(const config::Config& cfg, const std::string& name) {
  config::StringList kept;
  const auto old = config::RemoteHost(cfg, name);
  if (!old) return kept;
  for (const std::string* env : {&old->password_env, &old->passphrase_env}) {
    if (config::IsGeneratedRemoteCredential(name, *env)) kept.push_back(*env);
  }
  return kept;
}

}  // namespace

void remoteErrorLine(std::FILE* err, const base::Error& error) {
  printErrorLine(err, error.Message());
}

base::Error remoteNoHostNamed(const std::string& name) {
  return base::NewError("no remote host named " + base::Quote(name));
}

base::Error editUserConfig(const std::function<base::Error(config::Config&)>& edit) {
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) return base::NewError("cannot resolve user config path");
  return editUserConfigFile(path, edit);
}

int remoteAddCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) {
    writeAndFlush(err, "usage: kestovan remote add <name> [user@]host[:port] [flags]\n");
    return 2;
  }
  const std::string& name = args[0];
  const std::string& target = args[1];
  flagSet flags("remote add");
  flags.SetOutput(err);
  std::string* identity = flags.String("identity", "", "path to a private key file");
  std::string* jump = flags.String("jump", "", "ProxyJump chain (OpenSSH syntax)");
  std::string* workspace = flags.String("workspace", "", "default remote workspace directory");
  bool* use_ssh_config =
      flags.Bool("use-ssh-config", false, "layer ~/.ssh/config values under unset fields");
  std::string* serve_install =
      flags.String("serve-install", "auto", "remote CLI install strategy: auto|npm|upload|never");
  std::string* passphrase_env =
      flags.String("passphrase-env", "", "env var name holding the key passphrase");
  std::string* password_env =
      flags.String("password-env", "", "env var name holding the login password");
  if (flags.Parse(ArgList(args.begin() + 2, args.end()))) return 2;

  auto parsed = remote::ParseTarget(target);
  if (!parsed) {
    remoteErrorLine(err, parsed.error());
    return 2;
  }
  config::RemoteHostEntry entry;
  entry.name = name;
  entry.host = parsed->Host;
  entry.port = parsed->Port;
  entry.user = parsed->User;
  entry.identity_file = *identity;
  entry.passphrase_env = *passphrase_env;
  entry.password_env = *password_env;
  entry.proxy_jump = *jump;
  entry.workspace = *workspace;
  entry.serve_install = *serve_install;
  entry.use_ssh_config = *use_ssh_config;

  base::Error failed = config::EditUserConfigWithCredentials(
      base::Background(),
      [&](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        const config::StringList kept = generatedCredentialsOf(cfg, name);
        if (base::Error e = config::UpsertRemoteHost(cfg, entry)) return base::Fail(e);
        return config::UnusedGeneratedRemoteCredentialChanges(&cfg, kept);
      });
  if (failed) {
    remoteErrorLine(err, failed);
    return 1;
  }
  writeAndFlush(out, "added remote host " + base::Quote(name) + " (" + target + ")\n");
  return 0;
}

int remoteListCLI(std::FILE* out, std::FILE* err) {
  auto cfg = config::Load();
  if (!cfg) {
    remoteErrorLine(err, cfg.error());
    return 1;
  }
  if (cfg->remote.hosts.empty()) {
    writeAndFlush(out, std::string(i18n::Current()->RemoteNoHostsHint) + "\n");
    return 0;
  }
  std::string table = "NAME\tTARGET\tWORKSPACE\tFORWARDS\tSSH-CONFIG\n";
  for (const config::RemoteHostEntry& host : cfg->remote.hosts) {
    table += host.name + "\t" + remoteHostTarget(host) + "\t" +
             (host.workspace.empty() ? "-" : host.workspace) + "\t" +
             std::to_string(host.forwards.size()) + "\t" +
             (host.use_ssh_config ? "true" : "false") + "\n";
  }
  writeAndFlush(out, textutil::AlignColumns(table));
  return 0;
}

int remoteRemoveCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 1) {
    writeAndFlush(err, "usage: kestovan remote remove <name>\n");
    return 2;
  }
  const std::string& name = args[0];
  bool removed = false;
  base::Error failed = config::EditUserConfigWithCredentials(
      base::Background(),
      [&](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        const config::StringList kept = generatedCredentialsOf(cfg, name);
        removed = config::RemoveRemoteHost(cfg, name);
        return config::UnusedGeneratedRemoteCredentialChanges(&cfg, kept);
      });
  if (failed) {
    remoteErrorLine(err, failed);
    return 1;
  }
  if (!removed) {
    writeAndFlush(err, remoteNoHostNamed(name).Message() + "\n");
    return 1;
  }
  writeAndFlush(out, "removed remote host " + base::Quote(name) + "\n");
  return 0;
}

int remoteImportCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  flagSet flags("remote import");
  flags.SetOutput(err);
  bool* all = flags.Bool("all", false, "import every concrete ~/.ssh/config alias");
  if (flags.Parse(args)) return 2;
  const std::set<std::string> requested(flags.Args().begin(), flags.Args().end());

  auto source = remote::LoadUserSSHConfig();
  if (!source) {
    remoteErrorLine(err, source.error());
    return 1;
  }
  const std::vector<remote::ImportedHost> aliases = (*source)->Aliases();
  if (aliases.empty()) {
    writeAndFlush(out, "no importable aliases found in ~/.ssh/config\n");
    return 0;
  }
  int imported = 0;
  base::Error failed = config::EditUserConfigWithCredentials(
      base::Background(),
      [&](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        for (const remote::ImportedHost& alias : aliases) {
          if (!*all && !requested.contains(alias.Alias)) continue;
          config::RemoteHostEntry entry;
          entry.name = alias.Alias;
          entry.host = alias.Alias;  // completed from the SSH configuration on every resolve
          entry.use_ssh_config = true;
          if (const auto old = config::RemoteHost(cfg, alias.Alias)) {
            entry.passphrase_env = old->passphrase_env;
            entry.password_env = old->password_env;
            entry.workspace = old->workspace;
            entry.serve_install = old->serve_install;
            entry.forwards = old->forwards;
          }
          if (base::Error e = config::UpsertRemoteHost(cfg, entry)) return base::Fail(e);
          ++imported;
        }
        return std::vector<config::CredentialChange>{};
      });
  if (failed) {
    remoteErrorLine(err, failed);
    return 1;
  }
  if (imported > 0) {
    writeAndFlush(out, "imported " + std::to_string(imported) + " host(s) from ~/.ssh/config\n");
    return 0;
  }
  std::string text = "nothing imported; pass alias names or --all\navailable aliases:\n";
  for (const remote::ImportedHost& alias : aliases) text += "  " + alias.Alias + "\n";
  writeAndFlush(out, text);
  return 0;
}

int remoteTestCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  return remoteTestCLIWith(args, out, err, std::chrono::seconds(30));
}

int remoteTestCLIWith(const ArgList& args, std::FILE* out, std::FILE* err,
                      std::chrono::milliseconds timeout) {
  if (args.size() != 1) {
    writeAndFlush(err, "usage: kestovan remote test <name|user@host>\n");
    return 2;
  }
  auto built = buildRemoteClient(args[0]);
  if (!built) {
    remoteErrorLine(err, built.error());
    return 1;
  }
  const base::Releaser cleanup([&] {
    if (built->cleanup) built->cleanup();
  });
  // One deadline for dialling, every prompt and the command.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  const base::Releaser release([&] { cancel(); });
  const base::Releaser close([&] { built->client->Close(); });
  if (base::Error e = built->start(ctx)) {
    remoteErrorLine(err, e);
    return 1;
  }
  auto result = built->client->Exec(ctx, "uname -sm && whoami");
  if (!result) {
    remoteErrorLine(err, result.error());
    return 1;
  }
  writeAndFlush(out, "connection OK\n" + result->Stdout);
  return 0;
}

}  // namespace kestovan::cli
