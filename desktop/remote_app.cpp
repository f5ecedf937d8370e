// The remote-host manager's connections and prompts: Connect resolves a host and starts its
// built-in client, the client's status changes become "remote:status" events, and the host-key
// and secret questions wait, one at a time across all hosts, for the window's answers.
#include "desktop/remote_app.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/wipe.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/remote.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "netclient/netclient.h"
#include "remote/auth.h"
#include "remote/client.h"
#include "remote/forward/forward.h"
#include "remote/hostkey.h"
#include "remote/sshconfig.h"
#include "remote/target.h"

namespace kestovan::desktop {

namespace {


// Serves the destination and every jump host alike, each with the credentials named in its own
// entry. The prompt is the route to the user through the window.
remote::AuthOptions desktopAuthForHost(const remote::ResolvedHost& host,
                                       remote::SecretPrompt prompt) {
  remote::AuthOptions auth;
  auth.Passphrase = config::RemoteCredentialSupplier(host.PassphraseEnv);
  auth.Password = config::RemoteCredentialSupplier(host.PasswordEnv);
  auth.Prompt = std::move(prompt);
  auth.DisableAgent = false;
  return auth;
}

std::string replacedText(const std::string& hostID) {
  // Used both when a record is no longer the current one for its host and when the manager or the
  // record has already gone.
  return fmt::format("host {} connection was replaced", base::Quote(hostID));
}

base::Error managerClosedError() { return base::NewError("remote host manager is closed"); }

// Under the manager's mu: why a prompt of the record may not go on (no error when it may).
base::Error promptRefusalLocked(const desktopRemoteManager& m, const std::string& hostID,
                                const managedHost* record) {
  // Checked before the record: Close empties the host map, so after it every record would
  // otherwise be refused as replaced.
  if (m.closed) return managerClosedError();
  if (!m.isCurrentLocked(hostID, record)) return base::NewError(replacedText(hostID));
  return {};
}

// Whether the manager was closed, so that a prompt fails at once instead of queueing at the gate.
bool managerClosed(desktopRemoteManager& m) {
  // Takes mu itself, so call it without holding mu. The answer may be out of date once it returns,
  // which is why the prompts check again under mu after they get the gate.
  std::lock_guard lock(m.mu);
  return m.closed;
}

// A copy of secret in a buffer too large for the short-string optimisation, so that moving it on
// hands over the buffer and leaves no copy behind in the moved-from string.
std::string heapSecret(const std::string& secret) {
  std::string out;
  // Reserved before the text goes in, so that assigning needs no second buffer: an 8-character
  // secret gets room for at least 64, a 100-character one for at least 101.
  out.reserve(std::max<size_t>(secret.size() + 1, 64));
  out.assign(secret);
  return out;
}

// Holds the manager's prompt gate from a successful take until the way out.
class gateHold {
 public:
  // To be made right after a successful Send on the gate, never before: the destructor takes one
  // value out, whoever put it there.
  explicit gateHold(std::shared_ptr<base::Chan<bool>> gate) : gate_(std::move(gate)) {}
  // Removing the value lets the next waiting prompt through. Doing it here covers every early
  // return of a prompt.
  ~gateHold() { gate_->TryRecv(); }
  // A copy would take a second value out at its end and so release a gate that another prompt
  // holds by then.
  gateHold(const gateHold&) = delete;
  gateHold& operator=(const gateHold&) = delete;

 private:
  std::shared_ptr<base::Chan<bool>> gate_;
};

// Waits for the one-value answer queue, the prompt's context or the time-out: the answer, or
// none with timedOut telling the two others apart.
template <typename T>
std::optional<T> awaitAnswer(const base::Context& ctx, base::Chan<T>& answer,
                             base::Duration timeout, bool& timedOut) {
  auto [wait, cancel] = base::WithTimeout(ctx, timeout);
  std::optional<T> got = answer.Recv(wait);
  cancel();
  // Asks the caller's context and not the derived one, which has ended in both cases. If the
  // caller's context has ended too, that counts and not the time-out.
  timedOut = !got && !ctx.Err();
  return got;
}

// The states in which the window shows a question; onClientStatus uses this to keep a late
// "connecting" from hiding it.
bool isPendingState(const std::string& state) {
  return state == "pending_hostkey" || state == "pending_secret";
}

// The secret prompt of one record (see desktopRemoteManager::secretPrompt).
base::Result<std::string> runSecretPrompt(desktopRemoteManager& m, const base::Context& ctx,
                                          const std::string& hostID,
                                          const std::shared_ptr<managedHost>& record,
                                          remote::SecretKind kind, const std::string& host,
                                          const std::string& identity) {
  const std::string kindName(remote::SecretKindString(kind));
  if (managerClosed(m)) return base::Fail(managerClosedError());
  // Waits here while a prompt of any host is open. The wait ends without the gate when the context
  // ends, and then no gateHold may be made.
  if (!m.promptGate->Send(ctx, true)) return base::Fail(ctx.Err());
  gateHold gate(m.promptGate);

  // Each prompt gets a fresh queue, so comparing the pointer later tells whether the record still
  // belongs to this prompt. Room for one value lets the answering side send without waiting.
  auto answer = std::make_shared<base::Chan<remoteSecretAnswer>>(1);
  RemoteConnectionStatusView pending;
  // The status a prompt raised on an established connection replaced (the workbench's system
  // client asks through here): sent again when the prompt ends, unless the client reported a
  // status in between.
  std::optional<RemoteConnectionStatusView> replaced;
  {
    std::lock_guard lock(m.mu);
    // The wait for the gate may have been long: the host can have been disconnected or replaced,
    // or the manager closed, since the first check.
    if (base::Error refused = promptRefusalLocked(m, hostID, record.get())) {
      return base::Fail(std::move(refused));
    }
    // One sequence serves all hosts, so a prompt ID is not used again by this manager: at 3 the ID
    // is "ssh-secret-3". ResolveSecret compares it to refuse the answer to an earlier question.
    ++m.promptSeq;
    const std::string promptID = fmt::format("ssh-secret-{}", m.promptSeq);
    record->secretAnswer = answer;
    record->secretPromptID = promptID;
    RemoteSecretPromptView view{
        .PromptID = promptID,
        .HostID = hostID,
        .Host = host,
        .Kind = kind == remote::SecretKind::kPassword ? "password" : "passphrase",
    };
    if (!base::TrimSpace(identity).empty()) {
      // The window gets the file name alone: "/keys/work/id_a" is shown as "id_a".
      view.Identity = std::filesystem::path(identity).filename().string();
    }
    // Only an established connection has a status worth bringing back. While a connection is still
    // being made, the client's own next report follows the question.
    if (record->status.State == "connected" || record->status.State == "degraded") {
      replaced = record->status;
    }
    pending = RemoteConnectionStatusView{
        .HostID = hostID, .State = "pending_secret", .SecretPrompt = std::move(view)};
    // Stored and sent under one lock, so the window receives the statuses in the order in which
    // the record took them.
    record->status = pending;
    m.sink->onStatus(pending);
  }

  bool timedOut = false;
  // Waits without mu, which ResolveSecret, Disconnect and Close need in order to deliver the
  // answer.
  std::optional<remoteSecretAnswer> got = awaitAnswer(ctx, *answer, m.promptTimeout, timedOut);

  {
    std::lock_guard lock(m.mu);
    // Disconnect and Close take the queue out themselves. Clearing without this check could touch
    // the state of a record that is no longer this prompt's.
    if (m.isCurrentLocked(hostID, record.get()) && record->secretAnswer == answer) {
      record->secretAnswer.reset();
      record->secretPromptID.clear();
      // Any status reported since the question differs from the pending one and is newer than the
      // kept one, so it stays.
      if (replaced && record->status == pending) {
        record->status = *replaced;
        m.sink->onStatus(*replaced);
      }
    }
  }
  // An answer that came after the wait ended is dropped here, wiped.
  if (auto late = answer->TryRecv()) base::WipeString(late->secret);

  if (got) {
    if (!got->accept) {
      base::WipeString(got->secret);
      return base::Fail(base::Errorf("remote: {} prompt canceled", kindName));
    }
    // The move hands the buffer on; the wipe after it clears what a short string would leave
    // behind in its own storage.
    std::string secret = std::move(got->secret);
    base::WipeString(got->secret);
    return secret;
  }
  if (timedOut) return base::Fail(base::Errorf("remote: {} prompt timed out", kindName));
  return base::Fail(ctx.Err());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connect.

base::Error desktopRemoteManager::Connect(const std::string& hostID) {
  // All that depends on the configuration is resolved before a record exists, so a mistake there
  // leaves an existing connection as it is. The record then enters the map, the status callback is
  // added and a task starts the client, in that order. Success therefore means only that the work
  // was handed over, or that a connection was there already; the outcome arrives as status events.
  auto cfg = loadConfig();
  if (!cfg) return cfg.error();
  auto sshConfig = remote::LoadUserSSHConfig();
  if (!sshConfig) return base::Errorf("load SSH config: {}", sshConfig.error());
  auto resolved = remote::ResolveHost(&*cfg, hostID, sshConfig->get());
  if (!resolved) return resolved.error();
  auto jumps = remote::ResolveJumpHosts(&*cfg, resolved->ProxyJump, sshConfig->get());
  if (!jumps) return jumps.error();
  auto dialer = netclient::NewStreamDialer(config::NetworkProxySpec(&*cfg));
  if (!dialer) return base::Errorf("remote: network proxy is misconfigured: {}", dialer.error());

  auto record = std::make_shared<managedHost>();
  // Independent of this call, since the connection outlives it. The record's cancel ends the
  // context, and with it any prompt waiting on it.
  std::tie(record->ctx, record->cancel) = base::WithCancel(base::Background());
  record->status = RemoteConnectionStatusView{.HostID = hostID, .State = "connecting"};

  // The client holds these callbacks and the record holds the client: they reach the record and
  // the manager only weakly, so neither keeps the other alive.
  const std::weak_ptr<desktopRemoteManager> weakSelf = weak_from_this();
  const std::weak_ptr<managedHost> weakRecord = record;
  remote::Options options;
  options.Auth = desktopAuthForHost(*resolved, secretPrompt(hostID, record));
  for (remote::ResolvedHost& jump : *jumps) {
    remote::JumpHostOptions hop;
    // A jump host's questions run under the destination's host ID, because only that has a record.
    // The host passed to the prompt tells the user which machine is asking.
    hop.Auth = desktopAuthForHost(jump, secretPrompt(hostID, record));
    // Moved last: the authentication above still reads the jump entry.
    hop.Host = std::move(jump);
    options.JumpHosts.push_back(std::move(hop));
  }
  auto policy = std::make_shared<remote::HostKeyPolicy>();
  // Both pointers are locked for as long as the question is open, so neither the manager nor the
  // record can go away while it waits.
  policy->Prompt = [weakSelf, weakRecord, hostID](
                       const base::Context& ctx,
                       remote::HostKeyQuestion question) -> base::Result<bool> {
    auto self = weakSelf.lock();
    auto rec = weakRecord.lock();
    if (!self || !rec) return base::Fail(base::NewError(replacedText(hostID)));
    return self->hostKeyPrompt(ctx, hostID, rec, question);
  };
  // The label is copied now because the resolved host is moved into the options further down.
  policy->Verified = [weakSelf, weakRecord, hostID,
                      label = resolved->Label()](remote::HostKeyQuestion question) {
    if (question.Host != label) return;  // a jump host
    auto self = weakSelf.lock();
    auto rec = weakRecord.lock();
    if (!self || !rec) return;
    std::lock_guard lock(self->mu);
    // Keeps a client that has been replaced or disconnected from recording its peer. What is
    // stored here is what workbenchPeerIdentity gives out.
    if (!self->isCurrentLocked(hostID, rec.get())) return;
    rec->verifiedPeer = RemoteFingerprintView{.HostID = hostID,
                                              .Address = std::move(question.Address),
                                              .KeyType = std::move(question.KeyType),
                                              .SHA256 = std::move(question.Fingerprint)};
  };
  options.HostKeys = std::move(policy);
  options.Dialer = std::move(*dialer);
  // The last use of the resolved host; the authentication and the label were taken from it above.
  options.Host = std::move(*resolved);

  auto client = newClient(std::move(options));
  if (!client) {
    record->cancel();
    return client.error();
  }
  record->client = *client;

  // A Connect that got the manager before Close ran leaves nothing running after it.
  auto refuseClosed = [&record] {
    // Takes no lock itself, so it can be called with tasksMu_ held, as it is below.
    record->cancel();
    record->client->Close();
    return managerClosedError();
  };
  std::shared_ptr<managedHost> old;
  bool replace = false;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    // There is at most one record per host ID. Anything but "stopped" keeps its place, even a
    // connection waiting for an answer; a stopped one gives way to the new record.
    auto it = hosts.find(hostID);
    if (closed) {
      refused = true;
    } else if (it == hosts.end() || it->second->status.State == "stopped") {
      replace = true;
      if (it != hosts.end()) old = it->second;
      // From here on the record is the current one, without which its prompts are refused and its
      // statuses dropped. It must therefore be in the map before the client starts.
      hosts[hostID] = record;
    }
  }
  if (refused) return refuseClosed();
  // The host already has a live connection: the client just built is thrown away and the call
  // succeeds without changing anything.
  if (!replace) {
    record->cancel();
    record->client->Close();
    return {};
  }
  // Done outside mu, which the client's status callback takes.
  closeManagedHost(old);

  // Subscribed before the task calls Start, so the first statuses of the connection are not
  // missed.
  auto unsubscribe =
      record->client->Subscribe([weakSelf, weakRecord, hostID](const remote::StatusEvent& event) {
        auto self = weakSelf.lock();
        auto rec = weakRecord.lock();
        if (self && rec) self->onClientStatus(hostID, rec, event);
      });
  {
    std::lock_guard lock(mu);
    // Disconnect or Close may have taken the record out since it was added. Only a record still in
    // the map gets the means to unsubscribe; otherwise it stays in the local variable and is
    // called below, after the lock.
    if (isCurrentLocked(hostID, record.get())) {
      record->unsubscribe = std::move(unsubscribe);
      unsubscribe = nullptr;
    }
  }
  // Closed meanwhile: nobody else will remove the callback.
  if (unsubscribe) unsubscribe();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(tasksMu_);
    // Close sets the flag before it takes the tasks: a task added while it is still clear is
    // joined by that Close; once it is set, no task starts (Close already closed the record).
    if (managerClosed(*this)) return refuseClosed();
    // tasks_ and taskDone_ run in parallel, index by index, so both lose the same entry. After an
    // erase the index stays: with task 0 done, the former task 1 is now at 0 and is looked at
    // next.
    for (size_t i = 0; i < tasks_.size();) {
      if (taskDone_[i]->load()) {
        finished.push_back(std::move(tasks_[i]));
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
        taskDone_.erase(taskDone_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // The task runs on the manager, which joins it in Close before it goes away.
    tasks_.emplace_back([this, hostID, record, done, cfg = std::move(*cfg)] {
      std::shared_ptr<desktopSSHClient> c = record->client;
      // Runs after Connect has returned, so a failure here cannot reach its caller. The configured
      // forwards are added only once the client has started.
      if (base::Error err = c->Start(record->ctx); !err) {
        applyConfiguredForwards(hostID, record, cfg);
      } else {
        record->cancel();
        c->Close();
      }
      // Set as the last step, so joining a task marked done waits for little more than the
      // thread's exit.
      done->store(true);
    });
    taskDone_.push_back(done);
  }
  finished.clear();  // joins the tasks that had ended, outside the lock
  return {};
}

// ---------------------------------------------------------------------------------------------
// Client status.

void desktopRemoteManager::onClientStatus(const std::string& hostID,
                                          const std::shared_ptr<managedHost>& record,
                                          const remote::StatusEvent& event) {
  RemoteConnectionStatusView view{.HostID = hostID, .Attempt = event.Attempt};
  switch (event.Status) {
    case remote::Status::kIdle:
      return;
    case remote::Status::kConnecting:
      view.State = "connecting";
      break;
    case remote::Status::kConnected:
      view.State = "connected";
      break;
    case remote::Status::kReconnecting:
      view.State = "reconnecting";
      break;
    case remote::Status::kDegraded:
      view.State = "degraded";
      break;
    // Any status not listed above counts as the end of the connection.
    default:
      view.State = "stopped";
      break;
  }
  // Comes after the switch because the details depend on the state chosen there.
  if (event.Err) applyRemoteConnectionError(view, event.Err);
  std::lock_guard lock(mu);
  // A client that was replaced or disconnected may still report; its events must not overwrite the
  // status of the present connection.
  if (!isCurrentLocked(hostID, record.get())) return;
  // The client is still connecting while it asks, and that report would take the question off the
  // window. Other states do replace it, "stopped" for example.
  if (view.State == "connecting" && isPendingState(record->status.State)) return;
  record->status = view;
  sink->onStatus(view);
}

void applyRemoteConnectionError(RemoteConnectionStatusView& view, const base::Error& err) {
  view.Error = err ? err.Message() : std::string();
  // A degraded connection is still up, so it carries the error text but no details of a failed
  // connection.
  if (view.State == "degraded") return;
  RemoteConnectionErrorDetailsView details{.Code = "connection_failed"};
  if (base::Is(err, remote::ErrHostKeyMismatch)) {
    details.Code = "host_key_mismatch";
    // The code is set even if the typed error is not found; only the fingerprint and the
    // known-host records are then left out.
    if (const auto* mismatch = base::As<remote::HostKeyMismatchError>(err)) {
      details.PresentedSHA256 = mismatch->PresentedFingerprint;
      for (const remote::KnownHostLocation& loc : mismatch->Locations) {
        details.KnownHostRecords.push_back({.Path = loc.Filename, .Line = loc.Line});
      }
    }
  } else if (base::Is(err, remote::ErrAuthenticationFailed)) {
    details.Code = "auth_failed";
  } else if (base::Is(err, remote::ErrHostKeyRejected)) {
    details.Code = "host_key_rejected";
  }
  view.ErrorDetails = std::move(details);
}

// ---------------------------------------------------------------------------------------------
// Prompts and answers.

base::Result<bool> desktopRemoteManager::hostKeyPrompt(const base::Context& ctx,
                                                       const std::string& hostID,
                                                       const std::shared_ptr<managedHost>& record,
                                                       const remote::HostKeyQuestion& question) {
  // Follows the same course as the secret prompt and takes the same gate, so a host-key question
  // and a secret question are never open together.
  if (managerClosed(*this)) return base::Fail(managerClosedError());
  if (!promptGate->Send(ctx, true)) return base::Fail(ctx.Err());
  gateHold gate(promptGate);

  auto answer = std::make_shared<base::Chan<bool>>(1);
  {
    std::lock_guard lock(mu);
    if (base::Error refused = promptRefusalLocked(*this, hostID, record.get())) {
      return base::Fail(std::move(refused));
    }
    // Set before the event goes out, so an answer given in response to it finds a queue.
    // ResolveHostKey takes mu as well and cannot come in between.
    record->fpAnswer = answer;
    record->status = RemoteConnectionStatusView{
        .HostID = hostID,
        .State = "pending_hostkey",
        .Fingerprint = RemoteFingerprintView{.HostID = hostID,
                                             .Address = question.Address,
                                             .KeyType = question.KeyType,
                                             .SHA256 = question.Fingerprint}};
    sink->onStatus(record->status);
  }

  bool timedOut = false;
  std::optional<bool> got = awaitAnswer(ctx, *answer, promptTimeout, timedOut);
  {
    std::lock_guard lock(mu);
    // Only this prompt's own queue is cleared; after Disconnect or Close the record no longer
    // holds it.
    if (isCurrentLocked(hostID, record.get()) && record->fpAnswer == answer) {
      record->fpAnswer.reset();
    }
  }
  // A refusal is a result of false and not an error; Disconnect and Close end the wait in the same
  // way. A time-out or an ended context is an error.
  if (got) return *got;
  if (timedOut) return base::Fail(base::NewError("host key confirmation timed out"));
  return base::Fail(ctx.Err());
}

remote::SecretPrompt desktopRemoteManager::secretPrompt(const std::string& hostID,
                                                        std::shared_ptr<managedHost> record) {
  // Needs the manager to be owned by a shared_ptr: otherwise this pointer is empty and each prompt
  // would be refused as replaced.
  std::weak_ptr<desktopRemoteManager> weakSelf = weak_from_this();
  std::weak_ptr<managedHost> weakRecord = record;
  return [weakSelf, weakRecord, hostID](const base::Context& ctx, remote::SecretKind kind,
                                        const std::string& host,
                                        const std::string& identity) -> base::Result<std::string> {
    auto self = weakSelf.lock();
    auto rec = weakRecord.lock();
    if (!self || !rec) return base::Fail(base::NewError(replacedText(hostID)));
    return runSecretPrompt(*self, ctx, hostID, rec, kind, host, identity);
  };
}

base::Error desktopRemoteManager::ResolveHostKey(const std::string& hostID, bool accept) {
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  if (it == hosts.end() || !it->second->fpAnswer) {
    return base::Errorf("no pending host key confirmation for {}", base::Quote(hostID));
  }
  // The first answer wins. A second one finds the queue full until the prompt has taken the first,
  // and no queue once the prompt has cleared it.
  if (!it->second->fpAnswer->TrySend(accept)) {
    return base::Errorf("host key confirmation already resolved for {}", base::Quote(hostID));
  }
  return {};
}

base::Error desktopRemoteManager::ResolveSecret(const std::string& hostID,
                                                const std::string& promptID, std::string secret,
                                                bool accept) {
  // Clears this function's own copy on every return, the refusals included.
  base::WipeOnExit wipe(secret);
  // Under mu throughout: the answers that race with this one (Disconnect, Close) take the queue
  // under mu first, so the room checked here is still there when it is used.
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  // The ID must be that of the open prompt, so an answer from an earlier dialog is not used for a
  // later question. An empty ID is refused outright because a record without a prompt has an empty
  // one too.
  if (it == hosts.end() || !it->second->secretAnswer || promptID.empty() ||
      it->second->secretPromptID != promptID) {
    return base::Errorf("no pending SSH credential prompt for {}", base::Quote(hostID));
  }
  auto& queue = *it->second->secretAnswer;
  // Checked before the answer is built, so no further copy of the secret is made for an answer
  // that would be refused.
  if (queue.Size() >= queue.Capacity()) {
    return base::Errorf("SSH credential prompt already resolved for {}", base::Quote(hostID));
  }
  remoteSecretAnswer answer;
  if (accept) answer.secret = heapSecret(secret);
  answer.accept = accept;
  if (!queue.TrySend(std::move(answer))) {
    return base::Errorf("SSH credential prompt already resolved for {}", base::Quote(hostID));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Disconnect, statuses, close.

void desktopRemoteManager::Disconnect(const std::string& hostID) {
  std::shared_ptr<managedHost> record;
  std::shared_ptr<base::Chan<bool>> fp;
  std::shared_ptr<base::Chan<remoteSecretAnswer>> secret;
  {
    std::lock_guard lock(mu);
    auto it = hosts.find(hostID);
    if (it != hosts.end()) {
      record = it->second;
      // Once it is out of the map the record is no longer current and its client's later statuses
      // are dropped. That is why "stopped" is sent from here; an unknown host ID sends nothing.
      hosts.erase(it);
      fp = std::exchange(record->fpAnswer, nullptr);
      secret = std::exchange(record->secretAnswer, nullptr);
      record->secretPromptID.clear();
      sink->onStatus(RemoteConnectionStatusView{.HostID = hostID, .State = "stopped"});
    }
  }
  // Ends a waiting prompt at once instead of leaving it to its time-out. If the user's answer is
  // already in the queue, that one stays and this one is not taken.
  if (fp) fp->TrySend(false);
  if (secret) secret->TrySend(remoteSecretAnswer{});
  closeManagedHost(record);
}

std::vector<RemoteConnectionStatusView> desktopRemoteManager::Statuses() {
  std::lock_guard lock(mu);
  std::vector<RemoteConnectionStatusView> out;
  out.reserve(hosts.size());
  // Copies, in the order of the host IDs. A stopped connection is included until a new Connect or
  // a Disconnect removes it.
  for (const auto& [id, record] : hosts) out.push_back(record->status);
  return out;
}

void desktopRemoteManager::Close() {
  std::map<std::string, std::shared_ptr<managedHost>> dropped;
  std::vector<std::shared_ptr<base::Chan<bool>>> fps;
  std::vector<std::shared_ptr<base::Chan<remoteSecretAnswer>>> secrets;
  {
    std::lock_guard lock(mu);
    // Set in the same locked step that empties the map, so a Connect sees either the open manager
    // or the closed one and cannot add a record after the sweep.
    closed = true;
    dropped.swap(hosts);
    for (auto& [id, record] : dropped) {
      if (record->fpAnswer) fps.push_back(std::exchange(record->fpAnswer, nullptr));
      if (record->secretAnswer) secrets.push_back(std::exchange(record->secretAnswer, nullptr));
      record->secretPromptID.clear();
    }
  }
  // The questions are answered and the clients closed before the tasks are joined, since a task
  // may be waiting for just that inside Start.
  for (auto& fp : fps) fp->TrySend(false);
  for (auto& secret : secrets) secret->TrySend(remoteSecretAnswer{});
  for (auto& [id, record] : dropped) closeManagedHost(record);
  std::vector<std::jthread> tasks;
  {
    // Taken only after mu has been released: Connect takes mu while it holds tasksMu_, and the
    // opposite order here could block both. The swap lets the joining happen outside the lock.
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
    taskDone_.clear();
  }
  tasks.clear();  // the tasks never call Close, so none of them joins itself here
}

// ---------------------------------------------------------------------------------------------
// The workbench's view of a connection.

std::pair<RemoteFingerprintView, bool> desktopRemoteManager::workbenchPeerIdentity(
    const std::string& hostID) {
  std::lock_guard lock(mu);
  auto it = hosts.find(hostID);
  if (it == hosts.end() || !it->second->verifiedPeer) return {RemoteFingerprintView{}, false};
  const std::string& state = it->second->status.State;
  // The recorded peer outlives a drop of the connection, so the state decides whether it may be
  // given out. While reconnecting, or while a secret question is open, there is none.
  if (state != "connected" && state != "degraded") return {RemoteFingerprintView{}, false};
  return {*it->second->verifiedPeer, true};
}

std::string peerLabel(const std::optional<RemoteFingerprintView>& peer,
                      const config::RemoteHostEntry& entry) {
  // The verified address comes first. Without one the configured entry is used: user "u" and host
  // "h" give "u@h", no user gives "h".
  if (peer && !base::TrimSpace(peer->Address).empty()) return peer->Address;
  if (!entry.user.empty()) return entry.user + "@" + entry.host;
  return entry.host;
}

// ---------------------------------------------------------------------------------------------
// Forwards.

std::string desktopNormalizeBind(std::string_view bind) {
  std::string out = base::Trimmed(bind);
  if (out.find(':') == std::string::npos) out = "127.0.0.1:" + out;
  return out;
}

void desktopRemoteManager::applyConfiguredForwards(const std::string& hostID,
                                                   const std::shared_ptr<managedHost>& record,
                                                   const config::Config& cfg) {
  const auto& hostsCfg = cfg.remote.hosts;
  auto entry = std::find_if(hostsCfg.begin(), hostsCfg.end(),
                            [&](const config::RemoteHostEntry& e) { return e.name == hostID; });
  // Uses the configuration that Connect loaded, so later edits do not show here. Without an entry
  // of this name, or once the record has been replaced, no forward is added and no event is sent.
  if (entry == hostsCfg.end() || !isCurrent(hostID, record.get())) return;
  remote::forward::Set& set = record->client->Forwards();
  for (const config::RemoteForwardEntry& fwd : entry->forwards) {
    remote::forward::Spec spec;
    // Case and outer blanks do not matter: " Remote " gives a remote forward. Any other text, an
    // empty one included, gives a local one.
    spec.Direction = base::LowerTrimmed(fwd.type) == "remote" ? remote::forward::Direction::Remote
                                                              : remote::forward::Direction::Local;
    spec.BindAddr = desktopNormalizeBind(fwd.bind);
    spec.TargetAddr = fwd.target;
    (void)set.Add(std::move(spec));  // a forward that cannot start shows as such in the list
  }
  // One event after all the forwards were added, so the window gets the whole list at once.
  emitForwardsFor(hostID, record);
}

void desktopRemoteManager::emitForwardsFor(const std::string& hostID,
                                           const std::shared_ptr<managedHost>& record) {
  if (!record || !record->client) return;
  // The list is fetched before mu is taken, so the client is not called under the manager's lock.
  // The check below then drops it if the record was replaced meanwhile.
  std::vector<remote::forward::Entry> entries = record->client->Forwards().List();
  std::lock_guard lock(mu);
  if (!isCurrentLocked(hostID, record.get())) return;
  sink->onForwards(hostID, forwardEntriesToViews(hostID, entries));
}

std::vector<RemoteForwardView> forwardEntriesToViews(
    const std::string& hostID, const std::vector<remote::forward::Entry>& entries) {
  std::vector<RemoteForwardView> out;
  out.reserve(entries.size());
  for (const remote::forward::Entry& e : entries) {
    // State and error are set independently: a forward that is up but has a last error is "active"
    // and still carries the text.
    out.push_back(RemoteForwardView{
        .ID = e.Spec.Name,
        .HostID = hostID,
        .Label = e.Spec.Name,
        .State = e.Up ? "active" : "error",
        .Error = e.LastErr ? e.LastErr.Message() : std::string(),
    });
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The App's operations.

base::Error App::ConnectRemoteHost(const std::string& hostID) {
  auto manager = remoteRT();
  base::Error err = manager->Connect(hostID);
  if (err) {
    // When Connect itself fails there may be no client to report it, so the window is told here.
    // The status is only sent, not stored, so Statuses does not return it.
    RemoteConnectionStatusView view{.HostID = hostID, .State = "stopped"};
    applyRemoteConnectionError(view, err);
    manager->sink->onStatus(view);
  }
  return err;
}

void App::DisconnectRemoteHost(const std::string& hostID) { remoteRT()->Disconnect(hostID); }

std::vector<RemoteConnectionStatusView> App::RemoteConnectionStatuses() {
  return remoteRT()->Statuses();
}

base::Error App::ConfirmRemoteHostKey(const std::string& hostID, bool accept) {
  return remoteRT()->ResolveHostKey(hostID, accept);
}

base::Error App::ConfirmRemoteSecret(const std::string& hostID, const std::string& promptID,
                                     std::string secret, bool accept) {
  // This copy is wiped here and the one passed on is wiped by ResolveSecret. The fresh heap buffer
  // is what lets the secret be handed over without leaving bytes behind.
  base::WipeOnExit wipe(secret);
  return remoteRT()->ResolveSecret(hostID, promptID, heapSecret(secret), accept);
}

void App::bindRemoteConnectionOperations(Bridge& bridge) {
  // The handlers keep a plain pointer to the App, which must therefore outlive every call made
  // through the bridge.
  bridge.Bind("ConnectRemoteHost",
              [this](const std::string& hostID) { return ConnectRemoteHost(hostID); });
  // Disconnecting has no result, so the window gets an empty error, for an unknown host as well.
  bridge.Bind("DisconnectRemoteHost", [this](const std::string& hostID) {
    DisconnectRemoteHost(hostID);
    return base::Error();
  });
  bridge.Bind("RemoteConnectionStatuses", [this] { return RemoteConnectionStatuses(); });
  bridge.Bind("ConfirmRemoteHostKey", [this](const std::string& hostID, bool accept) {
    return ConfirmRemoteHostKey(hostID, accept);
  });
  bridge.Bind("ConfirmRemoteSecret", [this](const std::string& hostID, const std::string& promptID,
                                            std::string secret, bool accept) {
    // A short secret stays in this string's own buffer when it is moved on.
    base::WipeOnExit wipe(secret);
    return ConfirmRemoteSecret(hostID, promptID, std::move(secret), accept);
  });
}

}  // namespace kestovan::desktop
