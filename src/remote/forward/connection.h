// What a forward set needs of the SSH connection it is attached to: channels to targets reached
// from the server, and listeners the server opens. The supervised client lends its current
// connection through this interface.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::remote::forward {

// A listener opened by the server (a remote forward).
class RemoteListener {
 public:
  virtual ~RemoteListener() = default;
  // The address the server listens on, "host:port" (with the port the server chose for port 0).
  virtual std::string Addr() const = 0;
  // The next connection the server accepted, as a stream (a connected socket the caller owns);
  // an error once the listener is closed or its connection is lost.
  virtual base::Result<fileutil::Fd> Accept() = 0;
  // Asks the server to stop listening and ends a waiting Accept. Idempotent.
  virtual void Close() = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // A stream to host:port reached from the server (a direct TCP/IP channel).
  virtual base::Result<fileutil::Fd> OpenChannel(const base::Context& ctx, const std::string& host,
                                                 int port) = 0;
  // Asks the server to listen on host:port (a remote forwarding request).
  virtual base::Result<std::unique_ptr<RemoteListener>> Listen(const base::Context& ctx,
                                                               const std::string& host,
                                                               int port) = 0;
};

}  // namespace kestovan::remote::forward
