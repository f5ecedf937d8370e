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
    std::string mode;              // as NormalizeAuthMode gave it
    std::string token;             // mode "token"; blank: generated
    std::string passwordHash;      // mode "password"
    bool behindProxy = false;      // trust X-Forwarded-For (rightmost) and X-Forwarded-Proto
    std::string stateDir;          // where the cookie-signing secret of password sessions lives
    base::Clock* clock = nullptr;  // null: the real clock
  };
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

}  // namespace kestovan::serve
