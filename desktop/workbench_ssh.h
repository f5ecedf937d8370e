// The workbench's stream factory over the system OpenSSH client: each Open starts an ask-pass
// broker (remote_askpass.h) for the factory's handler and an OpenSSH client running the remote
// "remote attach-workspace --stdio" (remote_ssh_transport.h), and hands back one stream that
// owns both. The factory also reports the server key the last opened client saw, so that the
// connect can check the OpenSSH peer is the host the desktop's own connection verified.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "desktop/remote_askpass.h"
#include "desktop/remote_hosts.h"
#include "remote/workbench/transport/transport.h"

namespace kestovan::desktop {

class RemoteSSHTransport;

// Something that knows which server key an SSH connection authenticated.
class workbenchPeerIdentitySource {
 public:
  virtual ~workbenchPeerIdentitySource() = default;
  struct Identity {
    std::string Algorithm, Fingerprint;
    bool Known = false;
  };
  virtual Identity PeerIdentity() const = 0;
};

// A factory for host over the system OpenSSH client, running binary on the host ("kestovan" on
// its search path when empty). Fails on an invalid remote program ("remote Workbench binary must
// be an absolute POSIX path", "remote Workbench binary path contains control characters"), a
// missing handler ("AskPass handler is required"), a host that makes no record, or a desktop
// program that cannot be located. The result is also a workbenchPeerIdentitySource.
base::Result<std::shared_ptr<remote::workbench::transport::Factory>>
newWorkbenchSSHFactoryForBinary(std::string_view binary, RemoteAskPassHandler handler,
                                const config::RemoteHostEntry& host);

// The path of this desktop program, OpenSSH's ask-pass program: /proc/self/exe resolved once at
// start by default; tests set the built kestovan-desktop. An empty function restores the default.
void setAskPassHelperPathLookup(std::function<base::Result<std::string>()> lookup);
// Reads the default path now (the program's start calls it, so a program file replaced later is
// not what is named).
void resolveAskPassHelperPath();

// The stream Open hands out: the transport's stream, whose Close also closes the broker.
class askPassOwnedStream final : public remote::workbench::transport::Stream {
 public:
  askPassOwnedStream(std::shared_ptr<RemoteSSHTransport> stream,
                     std::shared_ptr<RemoteAskPassBroker> broker);
  ~askPassOwnedStream() override;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Write(std::string_view data) override;
  // Closes the transport, then the broker; once.
  base::Error Close() override;

  RemoteSSHTransport* Transport() const { return stream.get(); }

 private:
  std::shared_ptr<RemoteSSHTransport> stream;  // the embedded transport stream
  std::shared_ptr<RemoteAskPassBroker> broker;
  std::once_flag once;
};

class workbenchSSHFactory final : public remote::workbench::transport::Factory,
                                  public workbenchPeerIdentitySource {
 public:
  workbenchSSHFactory(config::RemoteHostEntry entry, RemoteHostEntry boundEntry,
                      std::string helperPath, std::string binary, RemoteAskPassHandler handler);

  // An askPassOwnedStream, or the broker's or the client's start failure.
  base::Result<std::unique_ptr<remote::workbench::transport::Stream>> Open(
      const base::Context& ctx) override;
  // What the last opened client authenticated; unknown before any was opened.
  Identity PeerIdentity() const override;

  const std::string& Binary() const { return binary; }
  const std::string& HelperPath() const { return helperPath; }
  const RemoteHostEntry& BoundEntry() const { return boundEntry; }

 private:
  base::Result<std::unique_ptr<remote::workbench::transport::Stream>> openWorkbenchSSH(
      const base::Context& ctx);

  const config::RemoteHostEntry entry;
  const RemoteHostEntry boundEntry;
  const std::string helperPath;
  const std::string binary;
  const RemoteAskPassHandler handler;
  mutable std::mutex mu;
  // The last transport opened (shared with its stream), for PeerIdentity.
  std::shared_ptr<RemoteSSHTransport> transport;
};

}  // namespace kestovan::desktop
