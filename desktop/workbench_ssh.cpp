// The workbench's stream factory over the system OpenSSH client, with one ask-pass broker per
// opened stream.
#include "desktop/workbench_ssh.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "desktop/remote_ssh_transport.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// A broker lives for the opening and the prompts of one stream.
constexpr auto kAskPassLifetime = std::chrono::seconds(600);

// readlink writes no terminating zero, so the string is built from the returned length.
base::Result<std::string> selfExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::ErrnoError("readlink /proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
}

// The path of this program, read once.
base::Result<std::string> defaultHelperPath() {
  // A local static is initialised once, even with several threads arriving together. A failure is
  // kept the same way: later calls get the same error and don't try again.
  static const base::Result<std::string> path = selfExecutablePath();
  return path;
}

// A static inside a function exists from its first use, so the lookup can be set or read whatever
// the order in which other files' globals are initialised.
std::mutex& helperLookupMu() {
  static std::mutex mu;
  return mu;
}
// To be used with helperLookupMu held. An empty function stands for the default path.
std::function<base::Result<std::string>()>& helperLookup() {
  static std::function<base::Result<std::string>()> lookup;
  return lookup;
}

// The function is copied under the lock and called after it is released, so a lookup may take its
// time or set another lookup without blocking on this mutex.
base::Result<std::string> lookupHelperPath() {
  std::function<base::Result<std::string>()> lookup;
  {
    std::lock_guard lock(helperLookupMu());
    lookup = helperLookup();
  }
  return lookup ? lookup() : defaultHelperPath();
}

}  // namespace

// A failure isn't reported here. It stays stored and comes out when a factory is made.
void resolveAskPassHelperPath() { (void)defaultHelperPath(); }

// Affects factories made from now on; an existing one keeps the path it was built with.
void setAskPassHelperPathLookup(std::function<base::Result<std::string>()> lookup) {
  std::lock_guard lock(helperLookupMu());
  helperLookup() = std::move(lookup);
}

// ---- askPassOwnedStream ----

askPassOwnedStream::askPassOwnedStream(std::shared_ptr<RemoteSSHTransport> transport,
                                       std::shared_ptr<RemoteAskPassBroker> owned)
    : stream(std::move(transport)), broker(std::move(owned)) {}

// Does nothing more if Close has already run.
askPassOwnedStream::~askPassOwnedStream() { Close(); }

base::Result<size_t> askPassOwnedStream::Read(std::span<char> buf) { return stream->Read(buf); }

base::Error askPassOwnedStream::Write(std::string_view data) { return stream->Write(data); }

// The transport ends first, so the broker is still there for as long as the client might ask it. A
// second caller arriving at the same time waits for the first to finish. What closing the two
// returns is dropped, and the result is success.
base::Error askPassOwnedStream::Close() {
  std::call_once(once, [this] {
    if (stream) stream->Close();
    if (broker) broker->Close();
  });
  return {};
}

// ---- the factory ----

base::Result<std::shared_ptr<remote::workbench::transport::Factory>>
newWorkbenchSSHFactoryForBinary(std::string_view binary, RemoteAskPassHandler handler,
                                const config::RemoteHostEntry& host) {
  // Everything that can be checked without starting a process is checked here, so a wrong setting
  // is reported when the factory is made and not at the first Open.
  auto program = validateRemoteWorkbenchBinary(binary);
  if (!program) return base::Fail(program.error());
  if (!handler) return base::Fail(base::NewError("AskPass handler is required"));
  auto bound = mapConfigHostToWorkbenchEntry(host);
  if (!bound) return base::Fail(bound.error());
  auto located = lookupHelperPath();
  if (!located)
    return base::Fail(base::Errorf("locate Desktop AskPass helper: {}", located.error()));
  // Made absolute now, so a later change of the working directory doesn't alter which program is
  // named.
  auto absolute = paths::Abs(*located);
  if (!absolute) {
    return base::Fail(base::Errorf("resolve Desktop AskPass helper: {}", absolute.error()));
  }
  return std::make_shared<workbenchSSHFactory>(host, std::move(*bound), std::move(*absolute),
                                               std::move(*program), std::move(handler));
}

workbenchSSHFactory::workbenchSSHFactory(config::RemoteHostEntry entry_, RemoteHostEntry bound,
                                         std::string helper, std::string program,
                                         RemoteAskPassHandler handler_)
    : entry(std::move(entry_)),
      boundEntry(std::move(bound)),
      helperPath(std::move(helper)),
      binary(std::move(program)),
      handler(std::move(handler_)) {}

base::Result<std::unique_ptr<remote::workbench::transport::Stream>> workbenchSSHFactory::Open(
    const base::Context& ctx) {
  return openWorkbenchSSH(ctx);
}

base::Result<std::unique_ptr<remote::workbench::transport::Stream>>
workbenchSSHFactory::openWorkbenchSSH(const base::Context& ctx) {
  // Comes before the client, which is given the broker when it starts.
  auto broker = StartRemoteAskPassBroker(ctx, kAskPassLifetime, handler);
  if (!broker) return base::Fail(broker.error());

  RemoteSSHTransportFactory start;
  start.AskPass = *broker;
  start.AskPassHelperPath = helperPath;
  start.WorkbenchBinary = binary;

  // With use_ssh_config the entry's own host, user and port are passed on; otherwise the
  // destination and port of the bound record are. Identity file and proxy jump are the same in
  // both.
  base::Result<std::unique_ptr<RemoteSSHTransport>> started =
      entry.use_ssh_config
          ? start.StartConfigured(ctx, entry.host, entry.user, entry.port, entry.identity_file,
                                  entry.proxy_jump)
          : start.StartDirectConfigured(ctx, boundEntry.Destination, boundEntry.Port,
                                        entry.identity_file, entry.proxy_jump);
  // No stream owns the broker yet, so it has to be closed by hand.
  if (!started) {
    (*broker)->Close();
    return base::Fail(started.error());
  }
  std::shared_ptr<RemoteSSHTransport> transport = std::move(*started);
  std::shared_ptr<RemoteSSHTransport> previous;  // let go after the lock: its end joins a task
  {
    std::lock_guard lock(mu);
    previous = std::exchange(this->transport, transport);
  }
  previous.reset();
  // The transport is shared with the factory: PeerIdentity can still ask it after the stream is
  // gone, until the next Open replaces it.
  return std::make_unique<askPassOwnedStream>(std::move(transport), std::move(*broker));
}

workbenchPeerIdentitySource::Identity workbenchSSHFactory::PeerIdentity() const {
  // The copied pointer keeps the transport alive if an Open replaces it meanwhile, and the mutex
  // isn't held during the call.
  std::shared_ptr<RemoteSSHTransport> last;
  {
    std::lock_guard lock(mu);
    last = transport;
  }
  if (!last) return {};
  auto seen = last->PeerIdentity();
  return {seen.Algorithm, seen.Fingerprint, seen.Known};
}

}  // namespace kestovan::desktop
