// The remote-host manager's construction and record bookkeeping, the built-in client behind the
// manager's client interface, and the App's manager field.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/platform.h"
#include "config/load/load.h"
#include "desktop/app.h"
#include "desktop/remote_app.h"
#include "desktop/remote_cli_download.h"
#include "desktop/version.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/workbench.h"
#include "remote/client.h"

namespace kestovan::desktop {

namespace {

class builtinSSHClient final : public desktopSSHClient {
 public:
  explicit builtinSSHClient(std::shared_ptr<remote::Client> client) : client_(std::move(client)) {}

  base::Result<std::shared_ptr<remote::sftpfs::FS>> SFTP() override { return client_->SFTP(); }
  base::Result<remote::ExecResult> Exec(const base::Context& ctx, const std::string& cmd) override {
    return client_->Exec(ctx, cmd);
  }
  void Close() override { client_->Close(); }
  remote::forward::Set& Forwards() override { return client_->Forwards(); }
  base::Error Start(const base::Context& ctx) override { return client_->Start(ctx); }
  std::function<void()> Subscribe(std::function<void(const remote::StatusEvent&)> fn) override {
    return client_->Subscribe(std::move(fn));
  }

 private:
  std::shared_ptr<remote::Client> client_;
};

// The App's side: each change goes on the App's ordered runtime event queue (dropped before the
// shell exists).
class appRemoteEventSink final : public remoteEventSink {
 public:
  explicit appRemoteEventSink(App* app) : app_(app) {}
  void onForwards(const std::string& hostID, const std::vector<RemoteForwardView>& views) override {
    base::Json payload = base::Json::object();
    payload["hostId"] = hostID;
    payload["forwards"] = ToJson(views);
    app_->emitRuntimeEvent("remote:forwards", base::Json::array({std::move(payload)}));
  }
  void onServer(const RemoteServerView& view) override {
    app_->emitRuntimeEvent("remote:server", base::Json::array({ToJson(view)}));
  }
  void onStatus(const RemoteConnectionStatusView& view) override {
    app_->emitRuntimeEvent("remote:status", base::Json::array({ToJson(view)}));
  }

 private:
  App* app_;
};

}  // namespace

std::shared_ptr<remoteEventSink> newAppRemoteEventSink(App* app) {
  return std::make_shared<appRemoteEventSink>(app);
}

std::shared_ptr<desktopSSHClient> newBuiltinSSHClient(std::shared_ptr<remote::Client> client) {
  return std::make_shared<builtinSSHClient>(std::move(client));
}

desktopRemoteManager::desktopRemoteManager(std::shared_ptr<remoteEventSink> sink_)
    : sink(std::move(sink_)),
      newClient([](remote::Options options) -> base::Result<std::shared_ptr<desktopSSHClient>> {
        auto client = remote::Client::New(std::move(options));
        if (!client) return base::Fail(client.error());
        return newBuiltinSSHClient(std::move(*client));
      }),
      ensureServe(remote::bootstrap::EnsureServe),
      ensureWorkbenchCLI(remote::bootstrap::EnsureWorkbenchCLI),
      stopServe(remote::bootstrap::Stop),
      serveLogs(remote::bootstrap::Logs),
      localBinary(desktopCLIBinaryPath),
      fetchRemoteBinary(downloadRemoteCLIBinary),
      localGOOS(base::HostOS()),
      localGOARCH(base::HostArch()),
      productVersion(kProgramVersion),
      loadConfig([] { return config::Load(); }),
      promptGate(std::make_shared<base::Chan<bool>>(1)) {}

desktopRemoteManager::~desktopRemoteManager() { Close(); }

bool desktopRemoteManager::isCurrentLocked(const std::string& hostID,
                                           const managedHost* record) const {
  auto it = hosts.find(hostID);
  return record != nullptr && it != hosts.end() && it->second.get() == record;
}

bool desktopRemoteManager::isCurrent(const std::string& hostID, const managedHost* record) {
  std::lock_guard lock(mu);
  return isCurrentLocked(hostID, record);
}

std::shared_ptr<managedHost> desktopRemoteManager::managed(const std::string& hostID) {
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  return it == hosts.end() ? nullptr : it->second;
}

std::shared_ptr<desktopSSHClient> desktopRemoteManager::client(const std::string& hostID) {
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  return it == hosts.end() ? nullptr : it->second->client;
}

void desktopRemoteManager::closeManagedHost(const std::shared_ptr<managedHost>& record) {
  if (!record) return;
  if (record->cancel) record->cancel();
  std::function<void()> unsubscribe;
  std::shared_ptr<desktopSSHClient> client;
  {
    std::lock_guard lock(mu);
    unsubscribe = std::exchange(record->unsubscribe, nullptr);
    client = record->client;
  }
  if (unsubscribe) unsubscribe();
  if (client) client->Close();
}

std::shared_ptr<desktopRemoteManager> App::remoteRT() {
  std::lock_guard lock(remoteMu);
  if (!remoteRuntime) {
    remoteRuntime = std::make_shared<desktopRemoteManager>(newAppRemoteEventSink(this));
  }
  return remoteRuntime;
}

void App::stopRemoteRuntime() {
  std::shared_ptr<desktopRemoteManager> manager;
  {
    std::lock_guard lock(remoteMu);
    manager = std::move(remoteRuntime);
  }
  if (manager) manager->Close();
}

}  // namespace kestovan::desktop
