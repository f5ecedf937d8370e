// The remote host list of the user configuration ([[remote.hosts]]) as the desktop edits it, and
// the host's password and key passphrase kept in the credentials file under generated variable
// names. Every edit is one credential-aware transaction of the user configuration: the file and
// the credentials change together or not at all. Secrets are never logged, never put in an error
// text and never returned: views only say whether a secret is set.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/wipe.h"
#include "config/config.h"
#include "config/credentials/credential_sources.h"
#include "config/edit/remote.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "remote/sshconfig.h"

namespace kestovan::desktop {

namespace {

// The decoded input's copies of the secrets are wiped when the call returns (the credential
// store keeps the value it was given; the call's arguments are the bridge's).
struct wipeSecretsOnExit {
  explicit wipeSecretsOnExit(RemoteHostInput& in)
      : password(in.Password), passphrase(in.KeyPassphrase) {}
  base::WipeOnExit password, passphrase;
};

bool credentialSet(const std::string& name) { return config::ResolveCredential(name).Set; }

// What an existing host of the same name passes on to the entry built from an input.
enum class keepFromExisting {
  credentialsAndForwards,          // AddHost without the preserve flag; UpdateHost
  credentialsForwardsAndSettings,  // AddHost with the preserve flag: workspace, install mode too
};

// Stores the host built from input under name in one transaction: the existing host's variables
// and forwards (and, as keep says, its workspace and install mode) carried over, the input's
// credential fields applied, generated variables no host names any more removed. The stored
// entry.
base::Result<config::RemoteHostEntry> storeHostFromInput(const std::string& name,
                                                         const RemoteHostInput& input,
                                                         keepFromExisting keep) {
  config::RemoteHostEntry stored;
  base::Error err = config::EditUserConfigWithCredentials(
      base::Background(),
      [&](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        config::RemoteHostEntry entry = inputToHostEntry(input);
        entry.name = name;
        if (std::optional<config::RemoteHostEntry> existing = config::RemoteHost(cfg, name)) {
          entry.password_env = existing->password_env;
          entry.passphrase_env = existing->passphrase_env;
          entry.forwards = existing->forwards;
          if (keep == keepFromExisting::credentialsForwardsAndSettings) {
            entry.workspace = existing->workspace;
            entry.serve_install = existing->serve_install;
          }
        }
        remoteCredentialEdit edit = applyRemoteCredentialInput(entry, input);
        if (base::Error err = config::UpsertRemoteHost(cfg, entry)) return base::Fail(err);
        std::vector<config::CredentialChange> unused =
            config::UnusedGeneratedRemoteCredentialChanges(&cfg, edit.unusedCandidates);
        edit.changes.insert(edit.changes.end(), unused.begin(), unused.end());
        stored = std::move(entry);
        return std::move(edit.changes);
      });
  if (err) return base::Fail(err);
  return stored;
}

}  // namespace

RemoteHostView hostEntryToView(const config::RemoteHostEntry& entry) {
  return RemoteHostView{
      .ID = entry.name,
      .Label = entry.name,
      .Host = entry.host,
      .Port = entry.port,
      .User = entry.user,
      .IdentityFile = entry.identity_file,
      .ProxyJump = entry.proxy_jump,
      .DefaultWorkspace = entry.workspace,
      .ServeInstall = config::ServeInstallMode(entry),
      .UseSSHConfig = entry.use_ssh_config,
      .PasswordSet = credentialSet(entry.password_env),
      .KeyPassphraseSet = credentialSet(entry.passphrase_env),
  };
}

config::RemoteHostEntry inputToHostEntry(const RemoteHostInput& input) {
  config::RemoteHostEntry entry;
  entry.name = base::Trimmed(input.Label);
  entry.host = input.Host;
  entry.port = input.Port;
  entry.user = input.User;
  entry.identity_file = input.IdentityFile;
  entry.proxy_jump = input.ProxyJump;
  entry.workspace = input.DefaultWorkspace;
  entry.serve_install = input.ServeInstall;
  entry.use_ssh_config = input.UseSSHConfig;
  return entry;
}

remoteCredentialEdit applyRemoteCredentialInput(config::RemoteHostEntry& entry,
                                                const RemoteHostInput& input) {
  remoteCredentialEdit edit;
  // A cleared variable the user named stays in the credentials file: only a generated one is a
  // candidate for removal.
  auto clear = [&](std::string& env) {
    if (config::IsGeneratedRemoteCredential(entry.name, env)) edit.unusedCandidates.push_back(env);
    env.clear();
  };
  auto set = [&](std::string& env, std::string generated, const std::string& secret) {
    env = generated;
    edit.changes.push_back({.Key = std::move(generated), .Value = secret});
  };
  if (input.ClearPassword) clear(entry.password_env);
  if (!input.Password.empty()) {
    set(entry.password_env, config::RemotePasswordCredentialEnvName(entry.name), input.Password);
  }
  if (input.ClearPassphrase) clear(entry.passphrase_env);
  if (!input.KeyPassphrase.empty()) {
    set(entry.passphrase_env, config::RemotePassphraseCredentialEnvName(entry.name),
        input.KeyPassphrase);
  }
  return edit;
}

base::Result<std::vector<RemoteHostView>> desktopRemoteManager::Hosts() {
  base::Result<config::Config> cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());
  std::vector<RemoteHostView> views;
  views.reserve(cfg->remote.hosts.size());
  for (const config::RemoteHostEntry& entry : cfg->remote.hosts) {
    views.push_back(hostEntryToView(entry));
  }
  return views;
}

base::Result<RemoteHostView> desktopRemoteManager::AddHost(const RemoteHostInput& input) {
  auto stored = storeHostFromInput(base::Trimmed(input.Label), input,
                                   input.PreserveExistingSettings
                                       ? keepFromExisting::credentialsForwardsAndSettings
                                       : keepFromExisting::credentialsAndForwards);
  if (!stored) return base::Fail(stored.error());
  return hostEntryToView(*stored);
}

base::Result<RemoteHostView> desktopRemoteManager::UpdateHost(const std::string& hostID,
                                                              const RemoteHostInput& input) {
  auto stored = storeHostFromInput(hostID, input, keepFromExisting::credentialsAndForwards);
  if (!stored) return base::Fail(stored.error());
  return hostEntryToView(*stored);
}

base::Error desktopRemoteManager::RemoveHost(const std::string& hostID) {
  // A connection under this id goes first, configured host or ad-hoc target.
  Disconnect(hostID);
  bool found = false;
  base::Error err = config::EditUserConfigWithCredentials(
      base::Background(),
      [&](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        std::optional<config::RemoteHostEntry> existing = config::RemoteHost(cfg, hostID);
        if (!existing) return std::vector<config::CredentialChange>{};
        found = true;
        config::StringList candidates;
        for (const std::string* env : {&existing->password_env, &existing->passphrase_env}) {
          if (config::IsGeneratedRemoteCredential(hostID, *env)) candidates.push_back(*env);
        }
        config::RemoveRemoteHost(cfg, hostID);
        return config::UnusedGeneratedRemoteCredentialChanges(&cfg, candidates);
      });
  if (err) return err;
  if (!found) return base::Errorf("no remote host named {}", base::Quote(hostID));
  return {};
}

base::Result<std::vector<RemoteHostInput>> desktopRemoteManager::ScanSSHConfig() {
  auto source = remote::LoadUserSSHConfig();
  if (!source) return base::Fail(source.error());
  std::vector<RemoteHostInput> inputs;
  for (const remote::ImportedHost& host : (*source)->Aliases()) {
    inputs.push_back(RemoteHostInput{.Label = host.Alias,
                                     .Host = host.Alias,
                                     .UseSSHConfig = true,
                                     .PreserveExistingSettings = true});
  }
  return inputs;
}

void App::bindRemoteHostOperations(Bridge& bridge) {
  bridge.Bind("RemoteHosts", [this]() -> base::Result<base::Json> {
    auto hosts = remoteRT()->Hosts();
    if (!hosts) return base::Fail(hosts.error());
    return ToJson(*hosts);
  });
  bridge.Bind("AddRemoteHost", [this](const base::Json& in) -> base::Result<base::Json> {
    auto input = RemoteHostInputFromJson(in);
    if (!input) return base::Fail(input.error());
    wipeSecretsOnExit wipe(*input);
    auto view = remoteRT()->AddHost(*input);
    if (!view) return base::Fail(view.error());
    return ToJson(*view);
  });
  bridge.Bind("UpdateRemoteHost",
              [this](const std::string& hostID, const base::Json& in) -> base::Result<base::Json> {
                auto input = RemoteHostInputFromJson(in);
                if (!input) return base::Fail(input.error());
                wipeSecretsOnExit wipe(*input);
                auto view = remoteRT()->UpdateHost(hostID, *input);
                if (!view) return base::Fail(view.error());
                return ToJson(*view);
              });
  bridge.Bind("RemoveRemoteHost",
              [this](const std::string& hostID) { return remoteRT()->RemoveHost(hostID); });
  bridge.Bind("ScanSSHConfig", [this]() -> base::Result<base::Json> {
    auto inputs = remoteRT()->ScanSSHConfig();
    if (!inputs) return base::Fail(inputs.error());
    return ToJson(*inputs);
  });
}

}  // namespace kestovan::desktop
