#include "cli/remote_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/platform.h"
#include "base/wayout.h"
#include "cli/console.h"
#include "cli/flagset.h"
#include "cli/remote_attach_workspace.h"
#include "cli/remote_client.h"
#include "cli/remote_hosts.h"
#include "cli/run_signals.h"
#include "config/accessors.h"
#include "config/edit/remote.h"
#include "config/load/load.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "netclient/netclient.h"
#include "releaseasset/releaseasset.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/forward/forward.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "netclient/test_endpoints.h"
#endif

namespace kestovan::cli {

namespace {

using namespace std::chrono_literals;
namespace bootstrap = remote::bootstrap;

constexpr std::string_view kConnectUsage = "usage: kestovan remote connect <name> [flags]\n";
constexpr std::string_view kServeUsage =
    "usage: kestovan remote serve start|stop|status|logs <name> [--workspace PATH] [-n N]\n";

// The registered entry of the name, or an empty one (no forwards, no workspace, "auto").
config::RemoteHostEntry connectHostEntry(const config::Config& cfg, const std::string& name) {
  if (auto entry = config::RemoteHost(cfg, name)) return *entry;
  return {};
}

// The bootstrap's options as connect and serve start fill them.
bootstrap::Options connectBootstrapOptions(const config::RemoteHostEntry& entry,
                                           const std::string& workspace, std::string_view version) {
  bootstrap::Options o;
  o.Workspace = workspace;
  o.Install = config::ServeInstallMode(entry);
  if (auto self = programPath()) o.LocalBinary = *self;
  o.LocalGOOS = std::string(base::HostOS());
  o.LocalGOARCH = std::string(base::HostArch());
  o.ProductVersion = std::string(version);
  o.FetchBinary = fetchRemoteCLIBinary;
  o.MinVersion = "flag:port-file";
  return o;
}

}  // namespace

std::optional<remoteConnectArgs> parseRemoteConnectArgs(const ArgList& args, std::FILE* err) {
  const bool is_open = !args.empty() && args[0] == "open";
  flagSet flags("remote connect");
  flags.SetOutput(err);
  std::string* workspace = flags.String("workspace", "", "remote workspace directory");
  int64_t* local_port =
      flags.Int("local-port", 0, "local port to bind for the serve tunnel (0 = auto)");
  bool* no_serve = flags.Bool("no-serve", false, "only establish forwards; do not bootstrap serve");
  bool* open = flags.Bool("open", is_open, "print/open the serve URL");
  bool* forward_only =
      flags.Bool("forward-only", false, "apply configured forwards only; no serve");

  // The options may stand before the name, after it, or on both sides: parse, take one
  // positional argument, parse what follows it.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::vector<std::string> positional;
  while (true) {
    if (flags.Parse(rest)) return std::nullopt;
    const std::vector<std::string>& left = flags.Args();
    if (left.empty()) break;
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  if (positional.size() != 1) {
    writeAndFlush(err, kConnectUsage);
    return std::nullopt;
  }
  remoteConnectArgs out;
  out.name = positional.front();
  out.workspace = *workspace;
  out.local_port = *local_port;
  out.open = *open;
  out.no_serve = *no_serve || *forward_only;
  return out;
}

std::string remoteStatusLine(std::string_view name, const remote::StatusEvent& event) {
  const auto texts = i18n::Current();
  switch (event.Status) {
    case remote::Status::kConnecting:
      return control::fillCatalogueText(texts->RemoteConnectingFmt, {name}) + "\n";
    case remote::Status::kConnected:
      return control::fillCatalogueText(texts->RemoteConnectedFmt, {name}) + "\n";
    case remote::Status::kReconnecting:
      return control::fillCatalogueText(texts->RemoteReconnectingFmt,
                                        {name, std::to_string(event.Attempt)}) +
             "\n";
    case remote::Status::kDegraded:
      return control::fillCatalogueText(texts->RemoteDegradedFmt, {name}) + "\n";
    default:
      return {};
  }
}

void remotePrintStatus(std::FILE* err, std::string_view name, const remote::StatusEvent& event) {
  if (event.Status == remote::Status::kStopped && event.Err) {
    remoteErrorLine(err, event.Err);
    return;
  }
  const std::string line = remoteStatusLine(name, event);
  if (!line.empty()) writeAndFlush(err, line);
}

std::string remoteStepLine(std::string_view step, std::string_view detail) {
  return control::fillCatalogueText(i18n::Current()->RemoteBootstrapStepFmt, {step, detail}) + "\n";
}

remote::forward::Spec configuredForwardSpec(const config::RemoteForwardEntry& entry) {
  remote::forward::Spec spec;
  spec.Direction = base::ToLowerASCII(entry.type) == "remote" ? remote::forward::Direction::Remote
                                                              : remote::forward::Direction::Local;
  spec.BindAddr = normalizeBind(entry.bind);
  spec.TargetAddr = entry.target;
  return spec;
}

base::Error applyConfiguredForwards(remote::Client& client, const config::RemoteHostEntry& host) {
  base::Error first;
  for (const config::RemoteForwardEntry& entry : host.forwards) {
    auto added = client.Forwards().Add(configuredForwardSpec(entry));
    if (!added && !first) first = added.error();
  }
  return first;
}

base::Result<std::string> forwardServe(remote::Client& client, const std::string& remote_addr,
                                       int local_port, const std::string& token) {
  remote::forward::Spec spec;
  spec.Name = "serve";
  spec.Direction = remote::forward::Direction::Local;
  spec.BindAddr = "127.0.0.1:" + std::to_string(local_port > 0 ? local_port : 0);
  spec.TargetAddr = remote_addr;
  auto bound = client.Forwards().Add(spec);
  if (!bound) return base::Fail(bound.error());
  return "http://" + *bound + "/?token=" + token;
}

base::Result<std::string> fetchRemoteCLIBinary(const base::Context& ctx, std::string_view version,
                                               std::string_view os, std::string_view arch) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  netclient::TransportOptions opts;
#ifdef KESTOVAN_TEST_ENDPOINTS
  // Test builds may reach a loopback release fake under the official names.
  opts = netclient::testEndpointTransport("KESTOVAN_TEST_RELEASE_CA_FILE",
                                          "KESTOVAN_TEST_RELEASE_CONNECT_TO");
#endif
  opts.ResponseHeaderTimeout = 30s;
  auto client = netclient::NewHTTPClient(opts, config::NetworkProxySpec(&*cfg));
  if (!client) return base::Fail(client.error());
  return releaseasset::DownloadCLI(ctx, client->WithTimeout(120s), version, os, arch);
}

int remoteConnectCLI(const ArgList& args, std::string_view version, std::FILE* out,
                     std::FILE* err) {
  auto parsed = parseRemoteConnectArgs(args, err);
  if (!parsed) return 2;
  const remoteConnectArgs& a = *parsed;

  auto cfg = config::Load();
  if (!cfg) {
    remoteErrorLine(err, cfg.error());
    return 1;
  }
  const config::RemoteHostEntry entry = connectHostEntry(*cfg, a.name);
  const std::string workspace = a.workspace.empty() ? entry.workspace : a.workspace;

  auto built = buildRemoteClient(a.name);
  if (!built) {
    remoteErrorLine(err, built.error());
    return 1;
  }
  base::WayOut way_out;
  if (built->cleanup) way_out.Add(built->cleanup);
  remote::Client& client = *built->client;

  // A stopped event of the first dial carries the error Start returns and prints; the printer
  // leaves those to Start, and is gone before the close (whose stop is no news).
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto unsubscribe =
      client.Subscribe([name = a.name, err, started](const remote::StatusEvent& event) {
        if (event.Status == remote::Status::kStopped && !started->load()) return;
        remotePrintStatus(err, name, event);
      });
  way_out.Add([&client, unsubscribe] {
    unsubscribe();
    client.Close();
  });

  auto started_signals = signalContext::Start(base::Background());
  if (!started_signals) {
    remoteErrorLine(err, started_signals.error());
    return 1;
  }
  // Released before the client is closed, and the signals given back their default actions: a
  // close that hangs still yields to a second Ctrl-C.
  std::shared_ptr<signalContext> signals = std::move(*started_signals);
  way_out.Add([signals] {
    signals->Release();
    unblockRunSignals();
  });
  const base::Context& ctx = signals->ctx();

  if (base::Error e = built->start(ctx)) {
    remoteErrorLine(err, e);
    return 1;
  }
  started->store(true);

  if (base::Error e = applyConfiguredForwards(client, entry)) remoteErrorLine(err, e);

  if (!a.no_serve) {
    bootstrap::Options opts = connectBootstrapOptions(entry, workspace, version);
    opts.Progress = [err](std::string_view step, std::string_view detail) {
      writeAndFlush(err, remoteStepLine(step, detail));
    };
    bootstrap::ClientConn conn(built->client);
    auto serve = bootstrap::EnsureServe(ctx, conn, opts);
    if (!serve) {
      remoteErrorLine(err, serve.error());
      return 1;
    }
    // A port outside the range stays one (the forward refuses it) rather than wrapping round;
    // a negative one asks for any port, as 0 does.
    const int local_port = static_cast<int>(std::clamp<int64_t>(a.local_port, -1, 65536));
    auto url = forwardServe(client, serve->State.Addr, local_port, serve->Token);
    if (!url) {
      remoteErrorLine(err, url.error());
      return 1;
    }
    writeAndFlush(out,
                  control::fillCatalogueText(i18n::Current()->RemoteServeReadyFmt, {*url}) + "\n");
    if (a.open) (void)openInBrowser(*url);
  }

  writeAndFlush(err, "Press Ctrl-C to disconnect (remote serve keeps running).\n");
  ctx.Wait();
  writeAndFlush(err, std::string(i18n::Current()->RemoteDisconnected) + "\n");
  return 0;
}

int remoteServeCLI(const ArgList& args, std::string_view version, std::FILE* out, std::FILE* err) {
  if (args.size() < 2) {
    writeAndFlush(err, kServeUsage);
    return 2;
  }
  const std::string& action = args[0];
  const std::string& name = args[1];
  flagSet flags("remote serve");
  flags.SetOutput(err);
  std::string* workspace_flag = flags.String("workspace", "", "remote workspace directory");
  int64_t* lines = flags.Int("n", 200, "log lines to show (logs)");
  if (flags.Parse(ArgList(args.begin() + 2, args.end()))) return 2;

  auto cfg = config::Load();
  if (!cfg) {
    remoteErrorLine(err, cfg.error());
    return 1;
  }
  const config::RemoteHostEntry entry = connectHostEntry(*cfg, name);
  const std::string workspace = workspace_flag->empty() ? entry.workspace : *workspace_flag;

  auto built = buildRemoteClient(name);
  if (!built) {
    remoteErrorLine(err, built.error());
    return 1;
  }
  base::WayOut way_out;
  if (built->cleanup) way_out.Add(built->cleanup);
  std::shared_ptr<remote::Client> client = built->client;
  way_out.Add([client] { client->Close(); });

  // The deadline covers the prompts of connecting too.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  way_out.Add([cancel = cancel] { cancel(); });
  if (base::Error e = built->start(ctx)) {
    remoteErrorLine(err, e);
    return 1;
  }
  bootstrap::ClientConn conn(client);

  if (action == "start") {
    auto serve =
        bootstrap::EnsureServe(ctx, conn, connectBootstrapOptions(entry, workspace, version));
    if (!serve) {
      remoteErrorLine(err, serve.error());
      return 1;
    }
    writeAndFlush(out, fmt::format("serve running on remote {} (pid {})\n", serve->State.Addr,
                                   serve->State.PID));
    return 0;
  }
  if (action == "stop") {
    if (base::Error e = bootstrap::Stop(ctx, conn, workspace)) {
      remoteErrorLine(err, e);
      return 1;
    }
    writeAndFlush(out, "serve stopped\n");
    return 0;
  }
  if (action == "status") {
    auto status = bootstrap::Status(ctx, conn, workspace);
    if (!status) {
      remoteErrorLine(err, status.error());
      return 1;
    }
    const bootstrap::ServeState& s = status->State;
    if (s.PID != 0) {
      writeAndFlush(out, fmt::format("pid={} addr={} alive={} workspace={}\n", s.PID, s.Addr,
                                     status->Running ? "true" : "false", s.Workspace));
    } else {
      writeAndFlush(out, "no serve recorded for this workspace\n");
    }
    return 0;
  }
  if (action == "logs") {
    base::Error e = bootstrap::Logs(
        ctx, conn, workspace, static_cast<int>(std::clamp<int64_t>(*lines, 0, 1 << 20)),
        [out](std::string_view text) -> base::Error {
          if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
            return base::ErrnoError("write standard output");
          }
          return {};
        });
    std::fflush(out);
    if (e) {
      remoteErrorLine(err, e);
      return 1;
    }
    return 0;
  }
  writeAndFlush(err, fmt::format("unknown serve action {}\n", base::Quote(action)));
  return 2;
}

int remoteStatusCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  auto cfg = config::Load();
  if (!cfg) {
    remoteErrorLine(err, cfg.error());
    return 1;
  }
  if (args.empty()) return remoteListCLI(out, err);
  auto entry = config::RemoteHost(*cfg, args[0]);
  if (!entry) {
    writeAndFlush(err, remoteNoHostNamed(args[0]).Message() + "\n");
    return 1;
  }
  writeAndFlush(out, fmt::format("host {}: {}@{} workspace={}\n", entry->name, entry->user,
                                 entry->host, entry->workspace));
  return 0;
}

}  // namespace kestovan::cli
