// The authentication gate in front of every route: modes "none", "token" and "password", signed
// session cookies, the login form and its rate limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "serve/http.h"

namespace kestovan::serve {

class authGate {
 public:
  struct Options {
    std::string mode;          // as NormalizeAuthMode gave it
    std::string token;         // mode "token"; blank: generated
    std::string passwordHash;  // mode "password"
    bool behindProxy = false;  // trust X-Forwarded-For (rightmost) and X-Forwarded-Proto
    // Where the secret behind password sessions lives ("serve-session-secret", 0600; the folder
    // is made 0700). Empty: a key for the life of the process, sessions end with it.
    std::string stateDir;
    base::Clock* clock = nullptr;  // null: the real clock
  };
  // Fails only when the random source or the session secret fails (a secret file that others
  // may read, or that is damaged, is refused rather than trusted).
  static base::Result<std::unique_ptr<authGate>> New(Options opts);
  ~authGate();
  authGate(const authGate&) = delete;
  authGate& operator=(const authGate&) = delete;

  const std::string& Mode() const;
  const std::string& Token() const;

  // Runs the gate on a request: true when it answered it itself (a refusal, a redirect, the
  // login page or the login post); false lets the request through to the routes.
  bool middleware(const Request& req, Response& res);

 private:
  struct impl;
  explicit authGate(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

// The return target a browser is sent back to after the login: always a path on this server.
// Blank text, texts beginning with "//" or "/\\", texts with a scheme or a host and paths whose
// decoded form begins with two slashes give "/"; otherwise the escaped path and query, without
// the fragment.
std::string safeRedirectTarget(std::string_view text);

}  // namespace kestovan::serve
