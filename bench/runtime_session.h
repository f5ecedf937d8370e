// The benchmarks' way to serve one live session from a workbench runtime they made (no client,
// no socket), and the query that names it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "remote/protocol/envelopes.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::bench {

struct ServedSession {
  std::shared_ptr<kestovan::remote::workbench::runtime::Server> server;
  kestovan::remote::protocol::RuntimeQuery query;
};

// A runtime serving the folder ws with one session of controller ctrl (may be null).
inline ServedSession ServeOneSession(
    const std::string& ws,
    kestovan::remote::workbench::runtime::SessionControllerPtr ctrl = nullptr) {
  namespace rt = kestovan::remote::workbench::runtime;
  namespace protocol = kestovan::remote::protocol;
  rt::Options o;
  o.Workspace = ws;
  ServedSession out{rt::Server::New(std::move(o)), {}};
  auto s = std::make_shared<rt::session>();
  s->id = protocol::SessionID("session_" + rt::randomHex(12));
  s->ctrl = std::move(ctrl);
  s->runtimeEpoch = protocol::RuntimeEpoch("runtime_" + rt::randomHex(12));
  out.server->sessions[s->id] = s;
  out.query.ExpectedHostEpoch = out.server->hostEpoch;
  out.query.Target = protocol::RuntimeTarget{protocol::WorkspaceID(out.server->workspaceID), s->id};
  return out;
}

}  // namespace kestovan::bench
