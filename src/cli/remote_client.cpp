#include "cli/remote_client.h"

#include <string>

namespace kestovan::cli {

base::Result<RemoteClientBuild> buildRemoteClient(const std::string& host) {
  (void)host;
  return base::Fail(base::NewError("remote: host connections are not built yet"));
}

remote::AuthOptions remoteAuthForHost(const remote::ResolvedHost& host) {
  (void)host;
  return {};
}

base::Result<std::string> terminalSecretPrompt(const base::Context& ctx, remote::SecretKind kind,
                                               const std::string& host,
                                               const std::string& key_path) {
  (void)ctx, (void)kind, (void)host, (void)key_path;
  return base::Fail(base::NewError("remote: prompts are not built yet"));
}

base::Result<bool> terminalHostKeyPrompt(const base::Context& ctx,
                                         const remote::HostKeyQuestion& question) {
  (void)ctx, (void)question;
  return false;
}

std::string normalizeBind(std::string_view bind) {
  if (bind.find(':') != std::string_view::npos) return std::string(bind);
  return "127.0.0.1:" + std::string(bind);
}

}  // namespace kestovan::cli
