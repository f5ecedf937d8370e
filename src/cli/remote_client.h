// The SSH client of the "remote" subcommands that reach a host: a registered host name or a
// "[user@]host[:port]" target turned into an unstarted supervised client with the host's secret
// suppliers, its jump hosts, the known-hosts policy and the configured network proxy; and the two
// console prompts the client calls while it connects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/auth.h"
#include "remote/client.h"
#include "remote/hostkey.h"
#include "remote/target.h"

namespace kestovan::cli {

// A built client and its clean-up, which the caller runs on every way out after a successful
// build (it has nothing to release today).
struct RemoteClientBuild {
  std::shared_ptr<remote::Client> client;
  std::function<void()> cleanup;

  // Starts the client; a failed start closes it before returning. A deadline or an interrupt
  // may end Start while the supervisor is still in a console prompt: the close waits for it, so
  // the prompt has put the terminal back and ended its line before the caller prints the error.
  base::Error start(const base::Context& ctx) const;
};

// The unstarted client for a registered host name or a target; the caller starts and closes it.
base::Result<RemoteClientBuild> buildRemoteClient(const std::string& host);

// The secret suppliers of one host: its passphrase_env and password_env resolved as credentials,
// the console prompt when they yield nothing, the agent in use.
remote::AuthOptions remoteAuthForHost(const remote::ResolvedHost& host);

// The console prompts of the client (standard error for the text, standard input for the answer).
base::Result<std::string> terminalSecretPrompt(const base::Context& ctx, remote::SecretKind kind,
                                               const std::string& host,
                                               const std::string& key_path);
base::Result<bool> terminalHostKeyPrompt(const base::Context& ctx,
                                         const remote::HostKeyQuestion& question);

// A bind text as a listening address: unchanged when it holds ":", else "127.0.0.1:" + text (a
// bare port listens on loopback; "" gives "127.0.0.1:", any port).
std::string normalizeBind(std::string_view bind);

}  // namespace kestovan::cli
