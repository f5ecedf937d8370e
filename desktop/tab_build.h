// The controller build of a tab: what a caller hands a build so that a session it already loaded
// is not read twice.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestovan::session {
class Session;
}

namespace kestovan::desktop {

// A session a caller has already loaded (path and session; the session may be absent).
struct loadedTabSession {
  std::string path;
  std::shared_ptr<session::Session> session;

  // The session is there and its path names the same session file as path (same non-empty
  // session key).
  bool matches(std::string_view otherPath) const;
};

}  // namespace kestovan::desktop
