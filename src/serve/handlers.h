// The JSON API of the served session: the handlers behind the routes, the session titles and
// their cache. The server owns the controller and the lock that serialises replacing it; the
// handlers reach both through handlerHost and ask for the controller afresh for every operation.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"
#include "control/controller.h"
#include "serve/http.h"

namespace kestovan::serve {

class handlerHost {
 public:
  virtual ~handlerHost() = default;
  // The current controller, read under the server's read lock.
  virtual std::shared_ptr<control::SessionAPI> ctl() = 0;
  // Held for the whole of every operation that replaces the controller or rebinds it, and by the
  // routes that change the session's modes, goal or conversation (never across a turn), so that a
  // switch neither copies a change half made nor leaves one behind on the controller it replaces.
  virtual std::mutex& bindMu() = 0;
  // The lease keeper of the session file; may be null.
  virtual control::SessionLeaseKeeper* leases() = 0;
  // The clock of the handlers' time limits (a title's 10 seconds); the real clock by default.
  virtual base::Clock& clock() { return base::RealClock(); }
  // The switches of a "/model ref" and an "/effort level" line; each takes bindMu itself (the
  // effort switch only for the model switch that follows its configuration edit). A host that
  // cannot replace its controller refuses both.
  virtual base::Error switchModel(const base::Context&, std::string_view) {
    return base::NewError("switch model: not available");
  }
  virtual base::Error switchEffort(const base::Context&, std::string_view) {
    return base::NewError("switch effort: not available");
  }
};

// The API handlers with their title state. Made once by the server over its host.
class apiHandlers {
 public:
  explicit apiHandlers(handlerHost& host);
  ~apiHandlers();
  apiHandlers(const apiHandlers&) = delete;
  apiHandlers& operator=(const apiHandlers&) = delete;

  // Every API route (everything but the page, the logo and the event stream), in the route
  // table's order.
  std::vector<Route> routes();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace kestovan::serve
