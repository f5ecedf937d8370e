// Remote files, port forwards and the remote serve server of a connected host: the manager's file
// operations over the connection's SFTP layer, local forwards on 127.0.0.1, the serve bootstrap
// with its "serve" forward and published views, the workbench program's provisioning, and the
// App's bound operations for all of them.
//
// The serve token stays in the record and in what EnsureServer returns to callers in this
// process; it is never put in a view, an event or a log.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/release.h"
#include "config/config.h"
#include "config/edit/remote.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "netclient/url.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/workbench.h"
#include "remote/forward/forward.h"
#include "remote/sftpfs/fs.h"

namespace kestovan::desktop {

namespace {

// The name of the one forward that reaches the remote serve server.
constexpr std::string_view kServeForwardName = "serve";
// How long stopping a server that this call started may take after its forward failed.
constexpr auto kStopAfterFailedForward = std::chrono::seconds(5);
// Permission bits of a file the editor creates.
constexpr uint32_t kNewFileMode = 0644;

base::Error notConnectedError(const std::string& hostID) {
  return base::Errorf("host {} is not connected", base::Quote(hostID));
}

base::Error replacedError(const std::string& hostID) {
  return base::Errorf("host {} connection was replaced", base::Quote(hostID));
}

base::Error noWorkspaceError(const std::string& hostID) {
  return base::Errorf("host {} has no managed server workspace", base::Quote(hostID));
}

// The host's SFTP file layer: "host %q is not connected" without a client, the client's own
// error ("remote: not connected") while its connection is down.
base::Result<std::shared_ptr<remote::sftpfs::FS>> remoteFS(desktopRemoteManager& m,
                                                           const std::string& hostID) {
  auto client = m.client(hostID);
  if (!client) return base::Fail(notConnectedError(hostID));
  return client->SFTP();
}

// Publishes the host's forward list when it has a record.
void emitForwards(desktopRemoteManager& m, const std::string& hostID) {
  if (auto record = m.managed(hostID)) m.emitForwardsFor(hostID, record);
}

// The record, which has a client, or "host %q is not connected".
base::Result<std::shared_ptr<managedHost>> connectedRecord(desktopRemoteManager& m,
                                                           const std::string& hostID) {
  auto record = m.managed(hostID);
  if (!record || !record->client) return base::Fail(notConnectedError(hostID));
  return record;
}

// The configured host of that name; an empty entry when there is none.
config::RemoteHostEntry configuredHost(const config::Config& cfg, const std::string& hostID) {
  for (const config::RemoteHostEntry& h : cfg.remote.hosts) {
    if (h.name == hostID) return h;
  }
  return {};
}

std::string localURLOf(std::string_view bound) { return "http://" + std::string(bound) + "/"; }

}  // namespace

// ---- files ----

base::Result<std::vector<RemoteDirEntry>> desktopRemoteManager::ListDir(const base::Context& ctx,
                                                                        const std::string& hostID,
                                                                        const std::string& path) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return base::Fail(fs.error());
  auto listed = (*fs)->List(ctx, path);
  if (!listed) return base::Fail(listed.error());
  std::vector<RemoteDirEntry> out;
  out.reserve(listed->size());
  for (remote::sftpfs::Entry& e : *listed) {
    out.push_back(RemoteDirEntry{.Name = std::move(e.Name),
                                 .Path = std::move(e.Path),
                                 .IsDir = e.IsDir,
                                 .Size = e.Size,
                                 .MtimeUnix = e.ModTime,
                                 .Symlink = e.Symlink});
  }
  return out;
}

base::Result<RemoteFilePreview> desktopRemoteManager::ReadFile(const base::Context& ctx,
                                                               const std::string& hostID,
                                                               const std::string& path) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return base::Fail(fs.error());
  RemoteFilePreview preview{.Path = path};
  // A file that cannot be read is shown with its reason, not failed.
  auto st = (*fs)->Stat(ctx, path);
  if (!st) {
    preview.Err = st.error().Message();
    return preview;
  }
  auto read = (*fs)->ReadFile(ctx, path, 0);
  if (!read) {
    preview.Err = read.error().Message();
    return preview;
  }
  preview.Binary = read->Kind == remote::sftpfs::Kind::KindBinary;
  if (!preview.Binary) preview.Body = std::move(read->Data);
  preview.Size = st->Size;
  preview.MtimeUnix = st->ModTime;
  preview.Truncated = read->Truncated;
  return preview;
}

base::Result<RemoteWriteResult> desktopRemoteManager::WriteFile(const base::Context& ctx,
                                                                const std::string& hostID,
                                                                const std::string& path,
                                                                std::string content,
                                                                int64_t expectedMtimeUnix) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return base::Fail(fs.error());
  // A path that cannot be stat-ed is a new file and is written.
  auto before = (*fs)->Stat(ctx, path);
  if (expectedMtimeUnix > 0 && before && before->ModTime != expectedMtimeUnix) {
    return RemoteWriteResult{.OK = false, .Conflict = true, .NewMtimeUnix = 0};
  }
  // The atomic write replaces the file, so an existing file keeps its own permission bits: saving
  // a private file (0600) from the editor must not make it readable to others.
  uint32_t mode = kNewFileMode;
  if (before && !before->IsDir && (before->Mode & 0777) != 0) mode = before->Mode & 0777;
  if (base::Error err = (*fs)->WriteFileAtomic(ctx, path, std::move(content), mode)) {
    return base::Fail(err);
  }
  auto after = (*fs)->Stat(ctx, path);
  return RemoteWriteResult{
      .OK = true, .Conflict = false, .NewMtimeUnix = after ? after->ModTime : 0};
}

base::Error desktopRemoteManager::Mkdir(const base::Context& ctx, const std::string& hostID,
                                        const std::string& path) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return fs.error();
  return (*fs)->MkdirAll(ctx, path);
}

base::Error desktopRemoteManager::Rename(const base::Context& ctx, const std::string& hostID,
                                         const std::string& from, const std::string& to) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return fs.error();
  return (*fs)->Rename(ctx, from, to);
}

base::Error desktopRemoteManager::Delete(const base::Context& ctx, const std::string& hostID,
                                         const std::string& path, bool recursive) {
  auto fs = remoteFS(*this, hostID);
  if (!fs) return fs.error();
  return (*fs)->Remove(ctx, path, recursive);
}

// ---- forwards ----

std::optional<std::vector<RemoteForwardView>> desktopRemoteManager::Forwards(
    const std::string& hostID) {
  auto c = client(hostID);
  if (!c) return std::nullopt;
  return forwardEntriesToViews(hostID, c->Forwards().List());
}

base::Result<RemoteForwardView> desktopRemoteManager::AddForward(const std::string& hostID,
                                                                 const RemoteForwardInput& input) {
  auto c = client(hostID);
  if (!c) return base::Fail(notConnectedError(hostID));
  const std::string remoteHost = base::Trimmed(input.RemoteHost);
  auto validPort = [](int port) { return port >= 1 && port <= 65535; };
  if (!validPort(input.LocalPort) || !validPort(input.RemotePort) || remoteHost.empty()) {
    return base::Fail(
        base::NewError("forward requires a remote host and ports between 1 and 65535"));
  }
  const remote::forward::Spec spec{
      .Name = input.Label,
      .Direction = remote::forward::Direction::Local,
      .BindAddr = "127.0.0.1:" + std::to_string(input.LocalPort),
      .TargetAddr = netclient::JoinHostPort(remoteHost, std::to_string(input.RemotePort))};
  auto bound = c->Forwards().Add(spec);
  if (!bound) return base::Fail(bound.error());
  emitForwards(*this, hostID);
  return RemoteForwardView{.ID = spec.DefaultName(),
                           .HostID = hostID,
                           .LocalPort = input.LocalPort,
                           .RemoteHost = input.RemoteHost,
                           .RemotePort = input.RemotePort,
                           .Label = input.Label,
                           .State = "active"};
}

base::Error desktopRemoteManager::RemoveForward(const std::string& hostID,
                                                const std::string& forwardID) {
  auto c = client(hostID);
  if (!c) return notConnectedError(hostID);
  if (base::Error err = c->Forwards().Remove(forwardID)) return err;
  emitForwards(*this, hostID);
  return {};
}

// ---- the serve server ----

std::pair<base::Context, std::function<void()>> desktopRemoteManager::managedOperationContext(
    const base::Context& ctx, const std::shared_ptr<managedHost>& record) {
  auto [child, cancel] = base::WithCancel(ctx);
  auto link = std::make_shared<base::CancelRegistration>();
  if (record) *link = record->ctx.OnCancel([cancel] { cancel(); });
  return {child, [link, cancel] {
            link->Reset();
            cancel();
          }};
}

bool desktopRemoteManager::publishServerIfCurrent(const std::string& hostID,
                                                  const std::shared_ptr<managedHost>& record,
                                                  std::string token, const RemoteServerView& view) {
  std::lock_guard lock(mu);
  if (!isCurrentLocked(hostID, record.get())) return false;
  record->server = view;
  record->token = std::move(token);
  if (sink) sink->onServer(view);
  return true;
}

bool hasUsableServeForward(const std::vector<remote::forward::Entry>& entries,
                           std::string_view serveAddr, std::string_view localURL) {
  for (const remote::forward::Entry& e : entries) {
    if (e.Spec.Name == kServeForwardName && e.Up && e.Spec.TargetAddr == serveAddr &&
        !e.BoundAddr.empty()) {
      return localURLOf(e.BoundAddr) == localURL;
    }
  }
  return false;
}

base::Result<ensuredRemoteServer> desktopRemoteManager::EnsureServer(const base::Context& ctx,
                                                                     const std::string& hostID,
                                                                     const std::string& workspace) {
  auto connected = connectedRecord(*this, hostID);
  if (!connected) return base::Fail(connected.error());
  const std::shared_ptr<managedHost> record = std::move(*connected);
  const std::shared_ptr<desktopSSHClient> conn = record->client;
  std::lock_guard serveLock(record->serveMu);
  RemoteServerView previous;
  {
    std::lock_guard lock(mu);
    if (!isCurrentLocked(hostID, record.get())) return base::Fail(replacedError(hostID));
    previous = record->server;
  }
  auto [opCtx, opDone] = managedOperationContext(ctx, record);
  const base::Releaser releaseOp(std::move(opDone));

  auto cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());
  const config::RemoteHostEntry entry = configuredHost(*cfg, hostID);

  if (!publishServerIfCurrent(hostID, record, "",
                              {.HostID = hostID, .Workspace = workspace, .State = "starting"})) {
    return base::Fail(replacedError(hostID));
  }

  remote::bootstrap::Options options{
      .Workspace = workspace,
      .Install = config::ServeInstallMode(entry),
      .LocalBinary = localBinary ? localBinary() : std::string(),
      .LocalGOOS = localGOOS,
      .LocalGOARCH = localGOARCH,
      .ProductVersion = productVersion,
      .FetchBinary = fetchRemoteBinary,
      .MinVersion = "flag:port-file",
      .Progress =
          [this, &hostID, &record, &workspace](std::string_view stage, std::string_view detail) {
            publishServerIfCurrent(hostID, record, "",
                                   {.HostID = hostID,
                                    .Workspace = workspace,
                                    .State = std::string(stage),
                                    .Message = std::string(detail)});
          },
  };
  auto failed = [&](const base::Error& err) {
    publishServerIfCurrent(
        hostID, record, "",
        {.HostID = hostID, .Workspace = workspace, .State = "error", .Error = err.Message()});
    return base::Fail(err);
  };

  auto served = ensureServe(opCtx, *conn, options);
  if (!served) return failed(served.error());
  if (!isCurrent(hostID, record.get())) return base::Fail(replacedError(hostID));

  remote::forward::Set& forwards = conn->Forwards();
  if (served->Reused && previous.State == "ready" && previous.Workspace == workspace &&
      hasUsableServeForward(forwards.List(), served->State.Addr, previous.LocalURL)) {
    if (!publishServerIfCurrent(hostID, record, served->Token, previous)) {
      return base::Fail(replacedError(hostID));
    }
    return ensuredRemoteServer{.view = previous, .token = std::move(served->Token)};
  }

  auto bound =
      forwards.Replace(remote::forward::Spec{.Name = std::string(kServeForwardName),
                                             .Direction = remote::forward::Direction::Local,
                                             .BindAddr = "127.0.0.1:0",
                                             .TargetAddr = served->State.Addr});
  if (!bound) {
    // Only a server this call started is stopped; a reused one belongs to whoever started it.
    if (!served->Reused) {
      auto [stopCtx, stopCancel] = base::WithTimeout(base::Background(), kStopAfterFailedForward);
      (void)stopServe(stopCtx, *conn, workspace);
      stopCancel();
    }
    return failed(bound.error());
  }

  const RemoteServerView ready{
      .HostID = hostID, .Workspace = workspace, .State = "ready", .LocalURL = localURLOf(*bound)};
  if (!publishServerIfCurrent(hostID, record, served->Token, ready)) {
    (void)forwards.Remove(std::string(kServeForwardName));
    return base::Fail(replacedError(hostID));
  }
  return ensuredRemoteServer{.view = ready, .token = std::move(served->Token)};
}

base::Error desktopRemoteManager::StopServer(const std::string& hostID) {
  auto connected = connectedRecord(*this, hostID);
  if (!connected) return connected.error();
  const std::shared_ptr<managedHost> record = std::move(*connected);
  const std::shared_ptr<desktopSSHClient> conn = record->client;
  std::lock_guard serveLock(record->serveMu);
  std::string workspace;
  {
    std::lock_guard lock(mu);
    if (!isCurrentLocked(hostID, record.get())) return replacedError(hostID);
    workspace = record->server.Workspace;
  }
  if (base::TrimSpace(workspace).empty()) return noWorkspaceError(hostID);
  auto [opCtx, opDone] = managedOperationContext(base::Background(), record);
  const base::Releaser releaseOp(std::move(opDone));
  if (base::Error err = stopServe(opCtx, *conn, workspace)) return err;
  (void)conn->Forwards().Remove(std::string(kServeForwardName));
  publishServerIfCurrent(hostID, record, "",
                         {.HostID = hostID, .Workspace = workspace, .State = "stopped"});
  return {};
}

RemoteServerView desktopRemoteManager::ServerStatus(const std::string& hostID) {
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  if (it == hosts.end()) return RemoteServerView{.HostID = hostID, .State = "stopped"};
  return it->second->server;
}

base::Result<std::string> desktopRemoteManager::ServerLogs(const base::Context& ctx,
                                                           const std::string& hostID, int lines) {
  std::shared_ptr<managedHost> record;
  std::string workspace;
  {
    std::lock_guard lock(mu);
    auto it = hosts.find(hostID);
    if (it == hosts.end() || !it->second->client) return base::Fail(notConnectedError(hostID));
    record = it->second;
    workspace = record->server.Workspace;
  }
  if (base::TrimSpace(workspace).empty()) return base::Fail(noWorkspaceError(hostID));
  auto [opCtx, opDone] = managedOperationContext(ctx, record);
  const base::Releaser releaseOp(std::move(opDone));
  std::string text;
  if (base::Error err =
          serveLogs(opCtx, *record->client, workspace, lines, [&text](std::string_view chunk) {
            text.append(chunk);
            return base::Error();
          })) {
    return base::Fail(err);
  }
  std::string token;
  {
    std::lock_guard lock(mu);
    if (!isCurrentLocked(hostID, record.get())) return base::Fail(replacedError(hostID));
    token = record->token;
  }
  // The serve does not log its token; should a line ever carry it, it does not reach the window.
  if (!token.empty()) {
    constexpr std::string_view kRedacted = "[redacted]";
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + kRedacted.size())) {
      text.replace(at, token.size(), kRedacted);
    }
  }
  return text;
}

base::Result<std::string> desktopRemoteManager::EnsureWorkbenchCLI(
    const base::Context& ctx, const std::string& hostID, const config::RemoteHostEntry& entry,
    const remote::protocol::BuildID& expected) {
  auto connected = connectedRecord(*this, hostID);
  if (!connected) return base::Fail(connected.error());
  const std::shared_ptr<managedHost> record = std::move(*connected);
  const std::shared_ptr<desktopSSHClient> conn = record->client;
  std::lock_guard serveLock(record->serveMu);
  if (!isCurrent(hostID, record.get())) return base::Fail(replacedError(hostID));
  auto [opCtx, opDone] = managedOperationContext(ctx, record);
  const base::Releaser releaseOp(std::move(opDone));
  const remote::bootstrap::WorkbenchOptions options{
      .Install = config::ServeInstallMode(entry),
      .LocalBinary = localBinary ? localBinary() : std::string(),
      .LocalGOOS = localGOOS,
      .LocalGOARCH = localGOARCH,
      .ExpectedBuild = expected,
      .FetchBinary = fetchRemoteBinary,
  };
  auto cli = ensureWorkbenchCLI(opCtx, *conn, options);
  if (!cli) return base::Fail(cli.error());
  if (!isCurrent(hostID, record.get())) return base::Fail(replacedError(hostID));
  return std::move(cli->Path);
}

// ---- the App's operations ----

void App::bindRemoteFileOperations(Bridge& bridge) {
  bridge.Bind("ListRemoteDir", [this](const std::string& hostID, const std::string& path) {
    return remoteRT()->ListDir(tasksContext(), hostID, path);
  });
  bridge.Bind("ReadRemoteFile", [this](const std::string& hostID, const std::string& path) {
    return remoteRT()->ReadFile(tasksContext(), hostID, path);
  });
  bridge.Bind("WriteRemoteFile", [this](const std::string& hostID, const std::string& path,
                                        std::string content, int64_t expectedMtimeUnix) {
    return remoteRT()->WriteFile(tasksContext(), hostID, path, std::move(content),
                                 expectedMtimeUnix);
  });
  bridge.Bind("MkdirRemote", [this](const std::string& hostID, const std::string& path) {
    return remoteRT()->Mkdir(tasksContext(), hostID, path);
  });
  bridge.Bind("RenameRemotePath",
              [this](const std::string& hostID, const std::string& from, const std::string& to) {
                return remoteRT()->Rename(tasksContext(), hostID, from, to);
              });
  bridge.Bind("DeleteRemotePath",
              [this](const std::string& hostID, const std::string& path, bool recursive) {
                return remoteRT()->Delete(tasksContext(), hostID, path, recursive);
              });
  bridge.Bind("RemoteForwards", [this](const std::string& hostID) {
    auto views = remoteRT()->Forwards(hostID);
    return views ? ToJson(*views) : base::Json(nullptr);
  });
  bridge.Bind("AddRemoteForward",
              [this](const std::string& hostID,
                     const base::Json& input) -> base::Result<RemoteForwardView> {
                auto decoded = RemoteForwardInputFromJson(input);
                if (!decoded) return base::Fail(decoded.error());
                return remoteRT()->AddForward(hostID, *decoded);
              });
  bridge.Bind("RemoveRemoteForward", [this](const std::string& hostID, const std::string& id) {
    return remoteRT()->RemoveForward(hostID, id);
  });
  // The outcome reaches the window as "remote:server" events only; a failure before the first
  // view (not connected, replaced, configuration unreadable) is logged, never the token.
  bridge.Bind("EnsureRemoteServer", [this](const std::string& hostID,
                                           const std::string& workspace) {
    const bool started =
        goSafe("remoteEnsureServer", [manager = remoteRT(), ctx = tasksContext(), hostID, workspace] {
          auto ensured = manager->EnsureServer(ctx, hostID, workspace);
          if (!ensured) {
            base::log::Warn("desktop: ensure remote server failed",
                            {{"host", hostID}, {"err", ensured.error()}});
          }
        });
    // After shutdown began no task starts: say so rather than leave the window waiting.
    if (!started) return base::NewError("the remote server cannot start: the desktop is shutting down");
    return base::Error();
  });
  bridge.Bind("StopRemoteServer",
              [this](const std::string& hostID) { return remoteRT()->StopServer(hostID); });
  bridge.Bind("RemoteServerStatus",
              [this](const std::string& hostID) { return remoteRT()->ServerStatus(hostID); });
  bridge.Bind("RemoteServerLogs", [this](const std::string& hostID, int lines) {
    return remoteRT()->ServerLogs(tasksContext(), hostID, lines);
  });
}

}  // namespace kestovan::desktop
