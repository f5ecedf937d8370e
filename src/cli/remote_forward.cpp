// "remote forward ls|add|rm": the port forwards stored with a registered host. Only the user
// configuration changes; the next connect opens them.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cli/console.h"
#include "cli/remote_client.h"
#include "cli/remote_hosts.h"
#include "config/edit/remote.h"
#include "config/load/load.h"
#include "remote/forward/forward.h"

namespace kestovan::cli {

namespace {

int remoteForwardLs(const std::string& name, std::FILE* out, std::FILE* err) {
  auto cfg = config::Load();
  if (!cfg) {
    remoteErrorLine(err, cfg.error());
    return 1;
  }
  const auto host = config::RemoteHost(*cfg, name);
  if (!host) {
    writeAndFlush(err, remoteNoHostNamed(name).Message() + "\n");
    return 1;
  }
  if (host->forwards.empty()) {
    writeAndFlush(out, "no forwards configured\n");
    return 0;
  }
  std::string text;
  for (const config::RemoteForwardEntry& f : host->forwards) {
    text += f.type + "\t" + f.bind + " -> " + f.target + "\n";
  }
  writeAndFlush(out, text);
  return 0;
}

int remoteForwardAdd(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 3) {
    writeAndFlush(err, "usage: kestovan remote forward add <host> (-L|-R) <spec>\n");
    return 2;
  }
  const std::string& name = args[0];
  auto direction = remote::forward::ParseDirection(args[1]);
  if (!direction) {
    remoteErrorLine(err, direction.error());
    return 2;
  }
  auto spec = remote::forward::ParseShorthand(*direction, args[2]);
  if (!spec) {
    remoteErrorLine(err, spec.error());
    return 2;
  }
  if (spec->NonLoopbackBind()) {
    writeAndFlush(
        err, "warning: bind address is not loopback; the forward will be reachable off-machine\n");
  }
  const std::string type = remote::forward::String(*direction);
  base::Error failed = editUserConfig([&](config::Config& cfg) -> base::Error {
    auto host = config::RemoteHost(cfg, name);
    if (!host) return remoteNoHostNamed(name);
    host->forwards.push_back({type, spec->BindAddr, spec->TargetAddr});
    return config::UpsertRemoteHost(cfg, *host);
  });
  if (failed) {
    remoteErrorLine(err, failed);
    return 1;
  }
  writeAndFlush(out, "added " + type + " forward " + spec->BindAddr + " -> " + spec->TargetAddr +
                         " to " + base::Quote(name) + " (takes effect on next connect)\n");
  return 0;
}

int remoteForwardRm(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() != 2) {
    writeAndFlush(err, "usage: kestovan remote forward rm <host> <bind>\n");
    return 2;
  }
  const std::string& name = args[0];
  const std::string& bind = args[1];
  const std::string wanted = normalizeBind(bind);
  size_t removed = 0;
  base::Error failed = editUserConfig([&](config::Config& cfg) -> base::Error {
    auto host = config::RemoteHost(cfg, name);
    if (!host) return remoteNoHostNamed(name);
    std::vector<config::RemoteForwardEntry> kept;
    for (config::RemoteForwardEntry& f : host->forwards) {
      if (f.bind == bind || normalizeBind(f.bind) == wanted) {
        ++removed;
      } else {
        kept.push_back(std::move(f));
      }
    }
    host->forwards = std::move(kept);
    return config::UpsertRemoteHost(cfg, *host);
  });
  if (failed) {
    remoteErrorLine(err, failed);
    return 1;
  }
  if (removed == 0) {
    writeAndFlush(err,
                  "no forward bound to " + base::Quote(bind) + " on " + base::Quote(name) + "\n");
    return 1;
  }
  writeAndFlush(out, "removed forward " + bind + " from " + base::Quote(name) + "\n");
  return 0;
}

}  // namespace

int remoteForwardCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) {
    writeAndFlush(err,
                  "usage: kestovan remote forward add <host> (-L|-R) <spec> | rm <host> "
                  "<name> | ls <host>\n");
    return 2;
  }
  const std::string& action = args[0];
  const ArgList rest(args.begin() + 1, args.end());
  if (action == "ls") return remoteForwardLs(args[1], out, err);
  if (action == "rm") return remoteForwardRm(rest, out, err);
  if (action == "add") return remoteForwardAdd(rest, out, err);
  writeAndFlush(err, "unknown forward action " + base::Quote(action) + "\n");
  return 2;
}

}  // namespace kestovan::cli
