#include "cli/remote_client.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli/console.h"
#include "config/accessors.h"
#include "config/edit/remote.h"
#include "config/load/load.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"
#include "remote/sshconfig.h"

namespace kestovan::cli {

base::Result<RemoteClientBuild> buildRemoteClient(const std::string& host) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto ssh_config = remote::LoadUserSSHConfig();
  if (!ssh_config) return base::Fail(base::Errorf("load SSH config: {}", ssh_config.error()));
  auto resolved = remote::ResolveHost(&*cfg, host, ssh_config->get());
  if (!resolved) return base::Fail(resolved.error());

  remote::Options options;
  options.Auth = remoteAuthForHost(*resolved);
  auto jumps = remote::ResolveJumpHosts(&*cfg, resolved->ProxyJump, ssh_config->get());
  if (!jumps) return base::Fail(jumps.error());
  for (remote::ResolvedHost& jump : *jumps) {
    remote::JumpHostOptions hop;
    hop.Auth = remoteAuthForHost(jump);  // the jump host's own variables
    hop.Host = std::move(jump);
    options.JumpHosts.push_back(std::move(hop));
  }
  options.Host = std::move(*resolved);
  auto policy = std::make_shared<remote::HostKeyPolicy>();
  policy->Prompt = terminalHostKeyPrompt;
  options.HostKeys = std::move(policy);
  auto dialer = netclient::NewStreamDialer(config::NetworkProxySpec(&*cfg));
  if (!dialer) {
    return base::Fail(base::Errorf("remote: network proxy is misconfigured: {}", dialer.error()));
  }
  options.Dialer = std::move(*dialer);

  auto client = remote::Client::New(std::move(options));
  if (!client) return base::Fail(client.error());
  return RemoteClientBuild{std::move(*client), [] {}};
}

base::Error RemoteClientBuild::start(const base::Context& ctx) const {
  base::Error e = client->Start(ctx);
  if (e) client->Close();
  return e;
}

remote::AuthOptions remoteAuthForHost(const remote::ResolvedHost& host) {
  remote::AuthOptions auth;
  auth.Passphrase = config::RemoteCredentialSupplier(host.PassphraseEnv);
  auth.Password = config::RemoteCredentialSupplier(host.PasswordEnv);
  auth.Prompt = terminalSecretPrompt;
  auth.DisableAgent = false;
  return auth;
}

base::Result<std::string> terminalSecretPrompt(const base::Context& ctx, remote::SecretKind kind,
                                               const std::string& host,
                                               const std::string& key_path) {
  const auto texts = i18n::Current();
  std::string prompt;
  if (kind == remote::SecretKind::kPassword) {
    prompt = control::fillCatalogueText(texts->RemotePasswordPromptFmt, {host});
  } else {
    prompt = control::fillCatalogueText(texts->RemotePassphrasePromptFmt, {host});
    if (!key_path.empty()) {
      prompt += " (" + std::filesystem::path(key_path).filename().string() + ")";
    }
  }
  writeAndFlush(stderr, prompt + " ");
  const std::string_view what = remote::SecretKindString(kind);
  if (!isTTY(STDIN_FILENO)) {
    return base::Fail(base::Errorf("cannot prompt for {}: not a terminal", what));
  }
  // Echo off under a mode guard: put back on every way out, an interrupt or termination during
  // the read included; the line feed the hidden Enter did not show goes to standard error.
  return readSecretLine(ctx, STDIN_FILENO, stderr, what);
}

base::Result<bool> terminalHostKeyPrompt(const base::Context& ctx,
                                         const remote::HostKeyQuestion& question) {
  const auto texts = i18n::Current();
  writeAndFlush(
      stderr, control::fillCatalogueText(texts->RemoteHostKeyPromptFmt,
                                         {question.Host, question.KeyType, question.Fingerprint}) +
                  "\nAccept and continue? [y/N] ");
  // The read ends with ctx too, so a deadline is never held up by an unanswered question.
  auto line = readLineCancellable(ctx, STDIN_FILENO, "host key answer");
  // Ended by ctx, no Enter ended the line: what is printed next gets a line of its own.
  if (!line && ctx.Err()) writeAndFlush(stderr, "\n");
  // The first word decides ("yes please" accepts).
  std::string_view answer = line ? base::TrimSpace(*line) : std::string_view();
  return answerIsYes(answer.substr(0, answer.find_first_of(" \t\r\n\v\f")));
}

std::string normalizeBind(std::string_view bind) {
  if (bind.find(':') != std::string_view::npos) return std::string(bind);
  return "127.0.0.1:" + std::string(bind);
}

}  // namespace kestovan::cli
