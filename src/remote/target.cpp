#include "remote/target.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "config/config.h"
#include "config/edit/remote.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "remote/sshconfig.h"

namespace kestovan::remote {

std::string ResolvedHost::Addr() const {
  if (HostName.find(':') == std::string::npos) return fmt::format("{}:{}", HostName, Port);
  return fmt::format("[{}]:{}", HostName, Port);
}

std::string ResolvedHost::Label() const {
  std::string out = User.empty() ? HostName : User + "@" + HostName;
  if (Port != 0 && Port != 22) out += fmt::format(":{}", Port);
  return out;
}

base::Result<int> parsePort(std::string_view text) {
  auto fail = [&] { return base::Fail(base::Errorf("invalid ssh port {}", base::Quote(text))); };
  if (text.empty() || text.size() > 5) return fail();
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail();
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return fail();
  return port;
}

base::Result<Target> ParseTarget(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail(base::NewError("empty ssh target"));
  Target out;
  std::string_view host_part = trimmed;
  if (size_t at = trimmed.rfind('@'); at != std::string_view::npos) {
    host_part = trimmed.substr(at + 1);
    if (at == 0 || at + 1 == trimmed.size()) {
      return base::Fail(base::Errorf("invalid ssh target {}", base::Quote(host_part)));
    }
    out.User = std::string(trimmed.substr(0, at));
  }
  std::string_view host = host_part;
  std::string_view port;
  bool has_port = false;
  if (host_part.starts_with('[')) {
    size_t close = host_part.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(
          base::Errorf("invalid ssh target {}: unclosed '['", base::Quote(host_part)));
    }
    host = host_part.substr(1, close - 1);
    std::string_view rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return base::Fail(base::Errorf("invalid ssh target {}", base::Quote(host_part)));
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else if (size_t colon = host_part.find(':');
             colon != std::string_view::npos &&
             host_part.find(':', colon + 1) == std::string_view::npos) {
    host = host_part.substr(0, colon);
    port = host_part.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    auto p = parsePort(port);
    if (!p) return base::Fail(p.error());
    out.Port = *p;
  }
  if (host.empty()) {
    return base::Fail(base::Errorf("invalid ssh target {}: empty host", base::Quote(host_part)));
  }
  out.Host = std::string(host);
  return out;
}

std::vector<std::string> splitJumpChain(std::string_view chain) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= chain.size()) {
    size_t comma = chain.find(',', start);
    if (comma == std::string_view::npos) comma = chain.size();
    std::string piece = base::Trimmed(chain.substr(start, comma - start));
    if (!piece.empty() && base::ToLowerASCII(piece) != "none") out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = paths::userHomeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return paths::Join({home, path.substr(2)});
}

namespace {

// The login name of the account this process runs as; "" when the system has none.
std::string currentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return "";
    return found->pw_name;
  }
}

// The configured values win; the SSH configuration fills the gaps.
base::Error applySSHConfig(ResolvedHost& host, SSHConfigSource* source, const std::string& alias) {
  if (source == nullptr || alias.empty()) return {};
  auto [eff, err] = source->EffectiveWithError(alias);
  if (err) return err;
  if (!eff.HostName.empty()) host.HostName = eff.HostName;
  if (host.Port == 0) host.Port = eff.Port;
  if (host.User.empty()) host.User = eff.User;
  if (host.IdentityFile.empty()) {
    host.IdentityFiles = eff.IdentityFiles;
    host.IdentityFileNone = eff.IdentityFileNone;
    if (!host.IdentityFiles.empty()) host.IdentityFile = host.IdentityFiles.front();
  } else if (host.IdentityFiles.empty()) {
    host.IdentityFiles = {host.IdentityFile};
    host.IdentityFileNone = false;
  }
  if (host.ProxyJump.empty() && !eff.ProxyJump.empty()) {
    host.ProxyJump = splitJumpChain(eff.ProxyJump);
  }
  host.IdentitiesOnly = eff.IdentitiesOnly;
  return {};
}

base::Result<ResolvedHost> resolveEntry(const config::RemoteHostEntry& entry,
                                        SSHConfigSource* source) {
  ResolvedHost host;
  host.Name = entry.name;
  host.HostName = base::Trimmed(entry.host);
  // The configuration refuses ports beyond 65535; anything else would not dial either.
  host.Port = entry.port >= 0 && entry.port <= 65535 ? static_cast<int>(entry.port) : 0;
  host.User = base::Trimmed(entry.user);
  host.IdentityFile = base::Trimmed(entry.identity_file);
  host.PassphraseEnv = base::Trimmed(entry.passphrase_env);
  host.PasswordEnv = base::Trimmed(entry.password_env);
  host.Workspace = base::Trimmed(entry.workspace);
  host.ServeInstall = config::ServeInstallMode(entry);
  host.Forwards = entry.forwards;
  if (!base::TrimSpace(entry.proxy_jump).empty()) host.ProxyJump = splitJumpChain(entry.proxy_jump);
  if (entry.use_ssh_config) {
    if (auto err = applySSHConfig(host, source, host.HostName)) return base::Fail(err);
  }
  applyHostDefaults(host);
  if (host.HostName.empty()) {
    return base::Fail(
        base::Errorf("remote host {}: empty hostname after resolution", base::Quote(entry.name)));
  }
  return host;
}

}  // namespace

void applyHostDefaults(ResolvedHost& host) {
  if (host.Port == 0) host.Port = 22;
  if (host.User.empty()) {
    host.User = currentUserName();
    if (host.User.empty()) {
      if (auto user = base::env::Lookup("USER")) host.User = *user;
    }
  }
  if (host.ServeInstall.empty()) host.ServeInstall = "auto";
}

base::Result<ResolvedHost> ResolveHost(const config::Config* cfg, const std::string& name,
                                       SSHConfigSource* source) {
  if (cfg != nullptr) {
    for (const auto& entry : cfg->remote.hosts) {
      if (entry.name == name) return resolveEntry(entry, source);
    }
  }
  auto target = ParseTarget(name);
  if (!target) return base::Fail(target.error());
  ResolvedHost host;
  host.Name = name;
  host.HostName = target->Host;
  host.Port = target->Port;
  host.User = target->User;
  if (auto err = applySSHConfig(host, source, target->Host)) return base::Fail(err);
  applyHostDefaults(host);
  return host;
}

base::Result<std::vector<ResolvedHost>> ResolveJumpHosts(const config::Config* cfg,
                                                         const std::vector<std::string>& specs,
                                                         SSHConfigSource* source) {
  std::vector<ResolvedHost> out;
  out.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    auto host = ResolveHost(cfg, specs[i], source);
    if (!host) {
      return base::Fail(
          base::Errorf("proxy jump {} ({}): {}", i + 1, base::Quote(specs[i]), host.error()));
    }
    host->ProxyJump.clear();
    out.push_back(std::move(*host));
  }
  return out;
}

}  // namespace kestovan::remote
