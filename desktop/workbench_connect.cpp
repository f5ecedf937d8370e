// Connecting the workbench to a workspace on a configured remote host: the verified host key, the
// provider trust, the provisioned remote program, the system SSH stream with the desktop's
// ask-pass handler, the Remote V1 client and its first snapshot, and the switch of the active
// target. A connect to the host and workspace of the connected background remote only activates
// it again.
#include "desktop/workbench_connect.h"

#include <algorithm>
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "config/config.h"
#include "config/edit/remote.h"
#include "config/load/resolve.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "desktop/remote_askpass.h"
#include "desktop/version.h"
#include "desktop/workbench.h"
#include "desktop/workbench_ssh.h"
#include "remote/auth.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/registry.h"
#include "remote/workbench/client/client.h"
#include "remote/workbench/target/target.h"
#include "remote/workbench/transport/transport.h"
#include "remote/workbench/trust/trust.h"

namespace kestovan::desktop {

namespace {

namespace protocol = remote::protocol;
namespace transport = remote::workbench::transport;
namespace trust = remote::workbench::trust;

// The factory the connect owns: the system SSH factory, shared with the client's authoriser, and
// its peer identity passed through.
class ownedWorkbenchFactory final : public transport::Factory, public workbenchPeerIdentitySource {
 public:
  // Open dereferences inner without a check, so inner must not be null.
  // App::workbenchTransportFactory wraps a factory only after checking that it was made.
  explicit ownedWorkbenchFactory(std::shared_ptr<transport::Factory> inner)
      : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context& ctx) override {
    return inner_->Open(ctx);
  }
  // An inner factory that is no identity source yields a default Identity here instead of an
  // error; reportsPeer tells that case apart.
  Identity PeerIdentity() const override {
    const auto* source = dynamic_cast<const workbenchPeerIdentitySource*>(inner_.get());
    return source ? source->PeerIdentity() : Identity{};
  }
  // The wrapper itself derives from workbenchPeerIdentitySource, so casting the wrapper says
  // nothing about the factory inside. authorizeWorkbenchPeer asks here whether an identity can be
  // had at all.
  bool reportsPeer() const {
    return dynamic_cast<const workbenchPeerIdentitySource*>(inner_.get()) != nullptr;
  }

 private:
  std::shared_ptr<transport::Factory> inner_;
};

// The secret from a credential variable of the host entry ("" when unnamed, unset or unreadable).
std::string storedCredential(const std::string& envName) {
  if (base::TrimSpace(envName).empty()) return "";
  // The variable is read when the question comes, not when the handler is made. An error is
  // flattened to "", which the ask-pass handler takes as "nothing stored" and so asks the user.
  base::Result<std::string> value = config::RemoteCredentialSupplier(envName)();
  return value ? *value : std::string();
}

// The user's answer through the manager's secret prompt; not accepted when it failed.
RemoteAskPassAnswer askUser(desktopRemoteManager& m, const base::Context& ctx,
                            const std::string& hostID, const std::shared_ptr<managedHost>& record,
                            remote::SecretKind kind, const std::string& label,
                            const std::string& detail) {
  // secretPrompt returns a callable bound to the host and its record, and it is run at once. A
  // failure's text is dropped: the caller gets an unaccepted answer, not an error.
  base::Result<std::string> secret = m.secretPrompt(hostID, record)(ctx, kind, label, detail);
  if (!secret) return RemoteAskPassAnswer{};
  return RemoteAskPassAnswer{true, std::move(*secret)};
}

// The active tab's id ("" for none).
std::string activeTabIDOf(const App& app) {
  // Returns a copy, so the caller works with the tab as it was at this moment and holds no App
  // lock afterwards.
  std::shared_lock lock(app.mu);
  return app.activeTabID;
}


// The model of a new session: the configured default model (as "<provider>/<model>" when it
// resolves) when the host may use it, else the first local reference.
std::string newSessionModel(const config::Config& cfg, const trust::Record& record,
                            const std::vector<std::string>& local) {
  // For example, a default of "m1" that resolves to provider "local" becomes "local/m1", the form
  // compared with the allowed references. A default that does not resolve is compared as it was
  // configured, without the blanks around it.
  std::string ref(base::TrimSpace(cfg.default_model));
  if (std::optional<config::ProviderEntry> p = config::ResolveModel(&cfg, ref)) {
    ref = p->name + "/" + p->model;
  }
  const auto& allowed = record.AllowedProviderRefs;
  if (!ref.empty() && std::find(allowed.begin(), allowed.end(), ref) != allowed.end()) return ref;
  // WorkbenchConnectRemote refuses an empty local list before it comes here, so on that road the
  // fallback is a real reference.
  return local.empty() ? std::string() : local.front();
}

// The connect makes this map from the same BuildID it passes to workbenchEnsureRemoteCLI, so the
// provisioned program and the client's identity rest on one value.
std::map<std::string, std::string> buildIdentityMap(const protocol::BuildID& id) {
  return {{"productVersion", id.ProductVersion},
          {"sourceRevision", id.SourceRevision},
          {"protocolVersion", id.ProtocolVersion},
          {"schemaHash", id.SchemaHash}};
}

}  // namespace

bool workbenchPromptNamesFingerprint(std::string_view prompt, std::string_view fingerprint) {
  constexpr std::string_view kPrefix = "SHA256:";
  // Without this guard an empty fingerprint would be found at position 0 of any prompt, and a bare
  // prefix would match a prompt that names some other key.
  if (!fingerprint.starts_with(kPrefix) || fingerprint.size() == kPrefix.size()) return false;
  // The base64 alphabet with its padding. A neighbour from this set means that the text found is
  // only a piece of a longer token.
  const auto tokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  // A rejected hit does not end the search, since a later mention may be whole. With
  // "SHA256:Zm9vYmFy" (15 characters) in "SHA256:Zm9vYmFyx and SHA256:Zm9vYmFy ok", the hit at 0
  // is followed by 'x' at 15 and skipped; the hit at 21 stands between spaces and matches.
  for (size_t at = prompt.find(fingerprint); at != std::string_view::npos;
       at = prompt.find(fingerprint, at + 1)) {
    const size_t end = at + fingerprint.size();
    // The start and the end of the prompt count as token borders, so both neighbours are read only
    // after their index was checked.
    if (at > 0 && tokenChar(prompt[at - 1])) continue;
    if (end < prompt.size() && tokenChar(prompt[end])) continue;
    return true;
  }
  return false;
}

// The handler holds the manager weakly, so a transport that keeps the handler does not keep the
// manager alive. The host's record is looked up anew for each question, so an answer rests on the
// peer verified by then, not on the one known when the handler was made.
RemoteAskPassHandler workbenchAskPassHandler(std::weak_ptr<desktopRemoteManager> manager,
                                             std::string hostID, config::RemoteHostEntry entry) {
  return [manager = std::move(manager), hostID = std::move(hostID), entry = std::move(entry)](
             const base::Context& ctx,
             const RemoteAskPassPrompt& prompt) -> base::Result<RemoteAskPassAnswer> {
    const base::Error gone = base::Errorf("host {} is no longer connected", base::Quote(hostID));
    // This strong reference keeps the manager alive while the question is answered, which can
    // include waiting for the user.
    std::shared_ptr<desktopRemoteManager> m = manager.lock();
    if (!m) return base::Fail(gone);
    std::shared_ptr<managedHost> record;
    std::optional<RemoteFingerprintView> verified;
    {
      // The record and the verified peer are copied out under the lock, which is released before
      // askUser: a wait for the user's answer must not hold up others who need the manager's
      // hosts.
      std::lock_guard lock(m->mu);
      auto it = m->hosts.find(hostID);
      if (it != m->hosts.end()) {
        record = it->second;
        verified = record->verifiedPeer;
      }
    }
    if (!record) return base::Fail(gone);

    // Refused whatever the verified peer says and without asking the user, so there is no way to
    // accept a changed key from here.
    if (prompt.Kind == kAskPassHostKeyChanged) {
      return base::Fail(base::Errorf("host key changed for {}", base::Quote(hostID)));
    }
    if (prompt.Kind == kAskPassHostKeyConfirm) {
      // The user is not asked about a host key: either the prompt names the key the manager
      // already verified, or the connection is refused. A record without a verified peer is
      // refused too.
      if (verified && workbenchPromptNamesFingerprint(prompt.Message, verified->SHA256)) {
        return RemoteAskPassAnswer{true, "yes"};
      }
      return base::Fail(base::Errorf("OpenSSH peer identity does not match the verified host {}",
                                     base::Quote(hostID)));
    }
    const std::string label = peerLabel(verified, entry);
    if (prompt.Kind == kAskPassKeyPassphrase) {
      // An empty value counts as not stored, so a variable that is set but empty still leads to
      // the user's prompt.
      std::string stored = storedCredential(entry.passphrase_env);
      if (!stored.empty()) return RemoteAskPassAnswer{true, std::move(stored)};
      return askUser(*m, ctx, hostID, record, remote::SecretKind::kPassphrase, label,
                     entry.identity_file);
    }
    // With nothing stored this branch falls through to the user's prompt at the end, which it
    // shares with the other kinds of question.
    if (prompt.Kind == kAskPassPassword) {
      std::string stored = storedCredential(entry.password_env);
      if (!stored.empty()) return RemoteAskPassAnswer{true, std::move(stored)};
    }
    // A password without a stored one, a verification code, any other question: the user.
    return askUser(*m, ctx, hostID, record, remote::SecretKind::kPassword, label, "");
  };
}

// The connect passes this to the client as its authoriser. It compares the peer the stream's own
// SSH connection reported with the fingerprint the manager verified earlier, since these are two
// separate connections to the host.
base::Error authorizeWorkbenchPeer(const transport::Factory* factory,
                                   std::string_view fingerprint) {
  const auto* source = dynamic_cast<const workbenchPeerIdentitySource*>(factory);
  // The first cast succeeds for the connect's wrapper even when the factory inside cannot report a
  // peer. Clearing source here gives that case the "cannot report" error rather than the "changed"
  // one.
  if (const auto* owned = dynamic_cast<const ownedWorkbenchFactory*>(factory);
      owned && !owned->reportsPeer()) {
    source = nullptr;
  }
  if (!source) {
    return base::NewError("workbench transport cannot report its authenticated peer identity");
  }
  const workbenchPeerIdentitySource::Identity id = source->PeerIdentity();
  // The blank test matters because two blank strings would compare equal. The comparison itself is
  // exact, so a difference in case alone is refused.
  if (id.Known && !base::TrimSpace(id.Fingerprint).empty() && id.Fingerprint == fingerprint) {
    return {};
  }
  return base::NewError("authenticated workbench peer identity changed during connection");
}

base::Result<std::string> App::workbenchEnsureRemoteCLI(std::string_view hostID,
                                                        const config::RemoteHostEntry& entry,
                                                        const protocol::BuildID& build) {
  std::shared_ptr<desktopRemoteManager> m = remoteRT();
  if (!m) return base::Fail(base::NewError("remote manager cannot provision the Workbench CLI"));
  return m->EnsureWorkbenchCLI(bootContext(), std::string(hostID), entry, build);
}

base::Result<std::unique_ptr<transport::Factory>> App::workbenchTransportFactory(
    std::string_view hostID, std::string_view remoteCLI, const config::RemoteHostEntry& entry) {
  std::shared_ptr<desktopRemoteManager> m = remoteRT();
  if (!m) {
    return base::Fail(base::NewError("remote manager cannot service SSH authentication prompts"));
  }
  // The handler keeps only a weak reference to m; the strong one taken here ends with this call.
  RemoteAskPassHandler handler = workbenchAskPassHandler(m, std::string(hostID), entry);
  base::Result<std::shared_ptr<transport::Factory>> f =
      newWorkbenchSSHFactoryForBinary(remoteCLI, std::move(handler), entry);
  if (!f) return base::Fail(f.error());
  // The wrapper is returned as a plain Factory, and authorizeWorkbenchPeer finds its peer identity
  // again with dynamic_cast.
  return std::unique_ptr<transport::Factory>(std::make_unique<ownedWorkbenchFactory>(*f));
}

workbenchConnectAttempt::~workbenchConnectAttempt() {
  // Both fail and announce set finished_, so after either one nothing is closed, aborted or
  // announced a second time.
  if (finished_) return;
  // A destructor is noexcept by default, and it may be running while another exception unwinds. An
  // exception leaving it would end the program.
  try {
    (void)fail(base::NewError("workbench connect was interrupted"));
  } catch (...) {
    // Nothing more can be done on the way out; the exception in flight is the one that counts.
  }
}

base::Error workbenchConnectAttempt::fail(base::Error err) {
  // Set before the clean-up, so that an exception thrown below does not make the destructor start
  // it again.
  finished_ = true;
  workbenchKernel& k = app_.workbench();
  // After the commit the kernel holds this same client, so closing it here would cut off the
  // installed remote.
  if (client && !committed_) {
    client->Close();
    client.reset();
  }
  // The attempt was still pending, so the target active before it is active still. If that was
  // another SSH remote, the event says "connected" for that remote and still carries this
  // attempt's error.
  if (k.targets.AbortRemoteConnect(generation_)) {
    const wbtarget::ActiveTarget now = k.targets.Active();
    const bool remoteStays = now.Identity.Kind == wbtarget::kKindSSH;
    app_.emitWorkbenchTarget(remoteStays ? "connected" : "disconnected", now.Identity,
                             now.IdentityGen, now.RequestSeq, err.Message());
  } else if (activated_ && !committed_) {
    // Activated but never installed: the remote without a client is lost, not left active.
    const wbtarget::DisconnectResult lost = k.targets.MarkRemoteDisconnected(generation_);
    // Without a change there is no new state to tell, so a loss that was recorded earlier is not
    // announced twice.
    if (lost.Changed) {
      app_.emitWorkbenchTarget("disconnected", lost.Active.Identity, lost.Active.IdentityGen,
                               lost.Active.RequestSeq, err.Message());
    }
  }
  return err;
}

// The steps run from what can be given up freely to what cannot. Both catalogues are loaded before
// the targets or the kernel change, so a failed request leaves only the client to close and the
// attempt to abort. The targets change next, the kernel's fields are then replaced under one lock,
// and committed_ is set last.
base::Error workbenchConnectAttempt::commit(const base::Context& ctx,
                                            const protocol::SessionSubscribeResult& r,
                                            const std::string& tabID,
                                            const std::string& fingerprint,
                                            std::shared_ptr<workbenchProviderAccess> access) {
  workbenchKernel& k = app_.workbench();
  const base::Error shuttingDown = base::NewError("application is shutting down");
  if (!client) return base::NewError("Remote adapter is unavailable; reconnect the host");
  base::Result<protocol::WorkspaceCatalogResult> models =
      workbenchLoadCatalog(ctx, *client);
  if (!models) return base::Errorf("load Remote model catalog: {}", models.error());
  base::Result<protocol::SessionCatalogResult> sessionCatalog =
      workbenchLoadSessionCatalog(ctx, *client);
  if (!sessionCatalog) {
    return base::Errorf("load Remote session catalog: {}", sessionCatalog.error());
  }
  {
    // The lock is not kept across the target changes below, so this check only spares them when
    // the kernel has already stopped.
    std::lock_guard lock(k.mu);
    if (k.stopped) return shuttingDown;
  }
  if (base::Error err = k.targets.MarkRemoteConnected(generation_)) return err;
  base::Result<wbtarget::ActiveTarget> active = k.targets.ActivateRemote(generation_);
  if (!active) return active.error();
  // From here on a failure can no longer be handled by aborting the attempt; the flag sends fail
  // to its other branch, which marks the remote disconnected.
  activated_ = true;
  activatedTarget_ = *active;
  // One shared copy serves both the kernel and the mirror task that announce starts.
  snapshot_ = std::make_shared<protocol::SessionSnapshot>(r.Snapshot);
  {
    std::lock_guard lock(k.mu);
    // Checked again: a shutdown between the two holds must not find this client installed.
    if (k.stopped) return shuttingDown;
    // The old client is only set aside here. announce closes it later, without holding k.mu.
    previous_ = std::move(k.remote);
    k.remote = client;
    k.remoteGen = generation_;
    k.remoteTabID = tabID;
    k.remoteFingerprint = fingerprint;
    k.providerAccess = std::move(access);
    k.snapshot = snapshot_;
    k.catalog = std::make_shared<const protocol::WorkspaceCatalogResult>(std::move(*models));
    k.sessionCatalog_ =
        std::make_shared<const protocol::SessionCatalogResult>(std::move(*sessionCatalog));
    k.history = newWorkbenchHistoryClient(client);
  }
  committed_ = true;
  // Bound to G: a remote lost or replaced meanwhile is not marked busy.
  (void)k.targets.SetRemoteBusyFor(
      generation_, r.Snapshot.Runtime.Running || r.Snapshot.Runtime.CurrentOperation.has_value());
  return {};
}

// Call this only after a successful commit, since it uses the client, snapshot and target that
// commit left. The host is remembered and saved before the stale check, so a remote lost in the
// meantime is still the last workspace.
void workbenchConnectAttempt::announce(const std::string& hostID, const std::string& workspace,
                                       const std::string& label, const std::string& tabID) {
  finished_ = true;
  workbenchKernel& k = app_.workbench();
  // The task copies the client and snapshot pointers, because the attempt may be destroyed before
  // the task runs.
  app_.goSafe("workbenchMirrorSnapshot",
              [app = &app_, c = client, s = snapshot_] { app->workbenchMirrorSnapshot(c, s); });
  if (previous_ && previous_ != client) previous_->Close();
  previous_.reset();
  k.targets.RememberRemote(hostID, workspace, label);
  app_.saveLastRemoteWorkspace(hostID, workspace);
  // The new client's transport closed meanwhile: its loss was announced already.
  if (k.targets.IsStale(activatedTarget_.IdentityGen, activatedTarget_.RequestSeq)) return;
  app_.emitWorkbenchTarget("connected", activatedTarget_.Identity, activatedTarget_.IdentityGen,
                           activatedTarget_.RequestSeq, "");
  app_.emitWorkbenchReady(tabID);
}

base::Error workbenchActivateRemoteAgain(App& app, uint64_t g) {
  workbenchKernel& k = app.workbench();
  // Read before k.mu is taken, so the App's lock and the kernel's are not held together here.
  const std::string tab = activeTabIDOf(app);
  std::shared_ptr<wbclient::Client> client;
  std::string oldTab;
  {
    std::lock_guard lock(k.mu);
    oldTab = k.remoteTabID;
    // A client of another generation belongs to another connection. It is left alone, and the
    // missing client is reported below before anything has changed.
    if (k.remote && k.remote->Generation() == g) {
      client = k.remote;
      k.remoteTabID = tab;
    }
  }
  if (!client) return base::NewError("Remote adapter is unavailable; reconnect the host");
  // The callbacks are bound to the new tab before the activation, so events that follow it already
  // go to that tab.
  client->SetCallbacks(app.workbenchClientCallbacks(g, tab));
  base::Result<wbtarget::ActiveTarget> active = k.targets.ActivateRemote(g);
  if (!active) {
    {
      std::lock_guard lock(k.mu);
      // Put back only while client, generation and tab are still the ones set above, so that a
      // change made by someone else in between is not overwritten.
      if (k.remote == client && k.remoteGen == g && k.remoteTabID == tab) k.remoteTabID = oldTab;
    }
    client->SetCallbacks(app.workbenchClientCallbacks(g, oldTab));
    return active.error();
  }
  // The existing connection is reused without a new subscription, so the snapshot and the
  // catalogue are refreshed in the background.
  app.workbenchRefreshSnapshotAsync(g, tab);
  app.workbenchRefreshCatalogAsync(g);
  // Lost again before the announcement: its loss was announced already.
  if (k.targets.IsStale(active->IdentityGen, active->RequestSeq)) return {};
  app.emitWorkbenchTarget("connected", active->Identity, active->IdentityGen, active->RequestSeq,
                          "");
  app.emitWorkbenchReady(tab);
  return {};
}

base::Error App::WorkbenchConnectRemote(std::string_view hostArg, std::string_view workspaceArg) {
  const std::string hostID(base::TrimSpace(hostArg));
  const std::string workspace(base::TrimSpace(workspaceArg));
  if (hostID.empty() || workspace.empty()) {
    return base::NewError("host and workspace are required");
  }
  workbenchKernel& k = workbench();
  // Held until the connect returns, including the trust question and all requests to the host, so
  // two connects cannot interleave their target changes.
  std::lock_guard transition(k.transitionMu);

  // The connected background remote of the same host and workspace: activated again.
  if (std::optional<wbtarget::RemoteState> existing = k.targets.Remote();
      existing && existing->Connected && existing->Identity.HostID == hostID &&
      existing->Identity.Workspace == workspace) {
    return workbenchActivateRemoteAgain(*this, existing->Generation);
  }

  base::Result<wbtarget::ConnectAttempt> attempt = k.targets.BeginRemoteConnect(hostID, workspace);
  if (!attempt) return attempt.error();
  const uint64_t g = attempt->Generation;
  {
    // The "connecting" event carries the target that is still active, not the one being connected;
    // the new identity is announced only after the commit.
    const wbtarget::ActiveTarget now = k.targets.Active();
    emitWorkbenchTarget("connecting", now.Identity, now.IdentityGen, now.RequestSeq, "");
  }

  // Fails the attempt on every way out before it is announced, an exception's too.
  workbenchConnectAttempt run(*this, g);
  const auto fail = [&run](base::Error err) { return run.fail(std::move(err)); };

  base::Result<config::Config> cfg = workbenchConfig();
  if (!cfg) return fail(cfg.error());
  const config::RemoteHostEntry* found = nullptr;
  for (const config::RemoteHostEntry& h : cfg->remote.hosts) {
    if (h.name == hostID) {
      found = &h;
      break;
    }
  }
  if (!found) return fail(base::Errorf("unknown remote host {}", base::Quote(hostID)));
  config::RemoteHostEntry entry = *found;

  // This fingerprint is the anchor for the rest of the connect: provider trust is looked up by it,
  // the transport's peer must match it, and the kernel records it.
  base::Result<workbenchHostIdentityResult> identity = workbenchHostIdentity(hostID);
  if (!identity) return fail(identity.error());
  const std::string fingerprint = identity->fingerprint;

  const protocol::BuildID build = protocol::CurrentBuildID(kProgramVersion);
  base::Result<std::string> remoteCLI = workbenchEnsureRemoteCLI(hostID, entry, build);
  if (!remoteCLI) return fail(remoteCLI.error());

  const std::vector<std::string> local = localProviderRefs(&*cfg);
  if (local.empty()) {
    return fail(base::NewError("no configured local chat model is available for Remote Workbench"));
  }

  trust::Store store = trust::DefaultStore();
  // Trust is kept per host and fingerprint, and only the references without it are put to the
  // user. If "a/x" is trusted and "a/x" and "b/y" are configured, the question names only "b/y".
  base::Result<std::vector<std::string>> missing = store.MissingRefs(hostID, fingerprint, local);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    if (base::Error err = workbenchRequestTrust(hostID, identity->label, identity->keyType,
                                                fingerprint, workspace, *missing)) {
      return fail(err);
    }
    if (base::Error err = store.AuthorizeAll(hostID, identity->keyType, fingerprint, *missing)) {
      return fail(err);
    }
  }
  // Read back even when nothing was missing: the access set below is built from the stored record,
  // not from what was just asked for.
  base::Result<std::optional<trust::Record>> record = store.Get(hostID, fingerprint);
  if (!record) return fail(record.error());
  if (!*record) {
    return fail(
        base::Errorf("provider authorization was not persisted for host {}", base::Quote(hostID)));
  }
  if ((*record)->AllowedProviderRefs.empty()) {
    return fail(base::Errorf("no provider model is authorized for host {}", base::Quote(hostID)));
  }
  auto access = std::make_shared<workbenchProviderAccess>(std::set<std::string>(
      (*record)->AllowedProviderRefs.begin(), (*record)->AllowedProviderRefs.end()));

  // The workspace is set on a copy, so entry stays as it was configured.
  config::RemoteHostEntry bound = entry;
  bound.workspace = workspace;
  base::Result<std::unique_ptr<transport::Factory>> made =
      workbenchTransportFactory(hostID, *remoteCLI, bound);
  if (!made) return fail(made.error());
  // Shared with the authoriser, which the client's broker keeps for the connection's life.
  std::shared_ptr<transport::Factory> factory = std::move(*made);

  // Taken once, so the callbacks, the commit and the announcement all name the same tab even if
  // the user changes tabs during the connect.
  const std::string tab = activeTabIDOf(*this);
  const base::Context ctx = bootContext();
  // Calls workbenchConfig again each time, so its users are not tied to the cfg read at the start.
  const auto load = [this] { return workbenchConfig(); };
  base::Result<std::shared_ptr<wbclient::Client>> connected = wbclient::Connect(
      ctx, factory.get(), g, workbenchCatalogSource(access, load),
      workbenchStreamOpener(access, load),
      [factory, fingerprint] { return authorizeWorkbenchPeer(factory.get(), fingerprint); }, 0,
      buildIdentityMap(build), workspace, workbenchClientCallbacks(g, tab));
  if (!connected) return fail(connected.error());
  // Handed to the attempt at once: from here on every failure closes the client through run.fail.
  run.client = *connected;
  wbclient::Client* const client = run.client.get();

  const std::string model = newSessionModel(*cfg, **record, local);

  base::Result<std::string> listed = client->Request(ctx, "session/list", base::Json::object());
  if (!listed) return fail(base::Errorf("list Remote sessions: {}", listed.error()));
  base::Result<std::any> decoded = protocol::DecodeResult("session/list", *listed);
  // The pointer form of any_cast gives null for a wrong type instead of throwing, so that case
  // gets its own error below.
  const protocol::SessionListResult* sessions =
      decoded ? std::any_cast<protocol::SessionListResult>(&*decoded) : nullptr;
  if (!decoded) return fail(base::Errorf("decode Remote sessions: {}", decoded.error()));
  if (!sessions) {
    return fail(base::Errorf("decode Remote sessions: {}",
                             base::NewError("session/list result has an unexpected type")));
  }
  bool selected = false;
  for (const protocol::SessionSummary& s : sessions->Items) {
    // SelectSession needs a runtime epoch, so a session without one cannot be chosen.
    if (!s.Runtime || base::TrimSpace(std::string(s.Runtime->RuntimeEpoch)).empty()) continue;
    // An empty error means success. The first session the client accepts is used; a refused one
    // only moves the search on to the next.
    if (!client->SelectSession(std::string(s.Target.WorkspaceID), std::string(s.Target.SessionID),
                               std::string(s.Runtime->RuntimeEpoch))) {
      selected = true;
      break;
    }
  }
  if (!selected) {
    if (auto created = client->CreateSession(ctx, model, ""); !created) {
      return fail(base::Errorf("create Remote session: {}", created.error()));
    }
  }

  // Captures locals by reference, so it must not be called after this method returns.
  const auto commit = [&](const protocol::SessionSubscribeResult& r) -> base::Error {
    return run.commit(ctx, r, tab, fingerprint, access);
  };
  base::Result<protocol::SessionSubscribeResult> subscribed =
      client->SubscribeCommitted(ctx, 200, commit);
  // Once the commit has happened, a subscribe error no longer undoes it: the kernel already uses
  // this client, so the connect is announced as usual.
  if (!subscribed && !run.committed()) {
    return fail(base::Errorf("subscribe Remote session: {}", subscribed.error()));
  }
  run.announce(hostID, workspace, identity->label, tab);
  return {};
}

void App::bindWorkbenchConnectOperations(Bridge& bridge) {
  bridge.Bind("WorkbenchConnectRemote",
              [this](const std::string& hostID, const std::string& workspace) {
                return WorkbenchConnectRemote(hostID, workspace);
              });
  // Both bridge names run the same connect, so a change to it reaches callers of either.
  bridge.Bind("OpenRemoteWorkspace",
              [this](const std::string& hostID, const std::string& workspace) {
                return WorkbenchConnectRemote(hostID, workspace);
              });
}

}  // namespace kestovan::desktop
