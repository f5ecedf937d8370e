// Port forwards of one supervised SSH connection. Local forwards listen on this machine and carry
// each connection through the SSH connection to a target reached from the server; remote forwards
// ask the server to listen and carry each connection back to a target reached from here. The
// forwards live in a Set that outlives reconnects: the supervisor attaches it to every new
// connection and detaches it when the connection is lost, and the forwards come back by
// themselves (local ports stay bound in between).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/forward/connection.h"

namespace kestovan::remote::forward {

inline const base::Error ErrBindAddressInUse = base::NewError("forward: bind address in use");
inline const base::Error ErrDuplicateName = base::NewError("forward: duplicate name");
inline const base::Error ErrNotAttached = base::NewError("forward: not attached to a connection");

// Local (like ssh -L) or remote (like ssh -R). Other values are invalid (Validate says so).
enum class Direction : int { Local = 0, Remote = 1 };

// "remote" for Remote, "local" for any other value.
std::string String(Direction d);

// Accepts "l", "-l", "local", "r", "-r", "remote" (any case, spaces around).
base::Result<Direction> ParseDirection(std::string_view text);

struct Spec {
  // Unique within a set; empty means DefaultName().
  std::string Name;
  forward::Direction Direction = forward::Direction::Local;
  // "host:port" of the listener (this machine for local, the server for remote); host may be
  // empty, port 0 lets the system choose.
  std::string BindAddr;
  // "host:port" each accepted connection is carried to (dialled from the server for local, from
  // this machine for remote).
  std::string TargetAddr;

  base::Error Validate() const;
  // The name, else "L:<bind>-><target>" / "R:<bind>-><target>".
  std::string DefaultName() const;
  // Whether the listener would be reachable from other machines (anything but loopback).
  bool NonLoopbackBind() const;

  bool operator==(const Spec&) const = default;
};

// The short command-line notation: "port", "bindport:host:hostport" or
// "bindaddr:bindport:host:hostport" (an empty bindaddr is 127.0.0.1). The name stays empty.
base::Result<Spec> ParseShorthand(Direction direction, std::string_view text);

// One listed forward.
struct Entry {
  forward::Spec Spec;
  // Running on the current connection.
  bool Up = false;
  // The actual listening address; empty without a listener.
  std::string BoundAddr;
  // The error of the last failed start; none after a successful start.
  base::Error LastErr;
};

// A change of state of one forward.
struct Event {
  forward::Spec Spec;
  bool Up = false;
  std::string BoundAddr;
  base::Error Err;
};

// The forwards of one supervised connection. Thread-safe.
//
// onEvent receives each change of state. Reports from a start (Add, Replace, Attach) and from
// Detach are made with the set's lock held, reports from a stop (Remove, Replace, Close) without
// it: a receiver must never call back into the set.
//
// Tasks: one accept loop per open listener, and one task per accepted connection that opens the
// way to the target and then carries the bytes both ways. Stopping a forward closes its listeners
// (a local one's accept loop is waited for) but leaves connections already carried running until
// one side closes. The destructor closes the set, then ends what is still running (pending dials
// and channel requests are cancelled, carried connections shut down) and joins every task, so no
// task outlives the set.
class Set {
 public:
  explicit Set(std::function<void(const Event&)> onEvent = nullptr);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Validates, names and registers the forward; when attached it starts at once and the bound
  // address is returned (a failed start unregisters it again and returns the error). Detached:
  // an empty address, and the forward starts at the next Attach. ErrDuplicateName when the name
  // is taken.
  base::Result<std::string> Add(Spec spec);
  // Starts the given forward under its name, then stops the old one of that name (if any).
  // ErrNotAttached while detached; a failed start leaves the old forward running.
  base::Result<std::string> Replace(Spec spec);
  // Stops and unregisters the named forward; "forward: no such forward: <name>" when missing.
  base::Error Remove(const std::string& name);
  // Every registered forward, in name order.
  std::vector<Entry> List() const;
  // Makes conn current and starts every registered forward; the start errors joined. A forward
  // that fails stays registered with its LastErr and is tried again at the next Attach.
  base::Error Attach(std::shared_ptr<Connection> conn);
  // Forgets the connection: remote listeners are dropped; local listeners stay open and close
  // each connection that arrives until the next Attach.
  void Detach();
  // Stops every forward and leaves an empty, detached set. Idempotent.
  void Close();

 private:
  struct runner;
  struct tasks;

  base::Result<std::string> start(runner& r);
  void stop(runner& r);
  void localAcceptLoop(runner* r);
  void remoteAcceptLoop(std::shared_ptr<RemoteListener> listener, Spec spec);
  void report(const Event& ev) const;

  std::function<void(const Event&)> onEvent_;
  // Ended by the destructor: cancels channel requests, listen requests and dials still waiting.
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<tasks> tasks_;

  mutable std::mutex mu_;
  std::shared_ptr<Connection> ssh_;
  std::map<std::string, std::unique_ptr<runner>> runs_;
};

}  // namespace kestovan::remote::forward
