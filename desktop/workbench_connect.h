// The pieces that exist only for a workbench connection: the ask-pass handler the system OpenSSH
// client's questions reach through the ask-pass broker, and the stream factory the connect hands
// to the Remote V1 client (the App's workbenchTransportFactory makes it, workbench_connect.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "desktop/remote_askpass.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"

namespace kestovan::desktop {

class desktopRemoteManager;

// Whether prompt names fingerprint ("SHA256:" and more) as a whole token: neither the character
// before nor the one after it is one of [A-Za-z0-9+/=]. A blank or bare "SHA256:" never matches.
bool workbenchPromptNamesFingerprint(std::string_view prompt, std::string_view fingerprint);

// The connect of attempt G (from BeginRemoteConnect on) until it is committed and announced or
// has failed. Failing closes the attempt's client unless it was committed, drops the attempt
// (or, once activated, marks the remote disconnected) and announces the target left active.
// Destroyed before it finished (an exception on the way), it fails the attempt.
class workbenchConnectAttempt {
 public:
  workbenchConnectAttempt(App& app, uint64_t generation) : app_(app), generation_(generation) {}
  workbenchConnectAttempt(const workbenchConnectAttempt&) = delete;
  workbenchConnectAttempt& operator=(const workbenchConnectAttempt&) = delete;
  ~workbenchConnectAttempt();

  // The attempt's connected client (set once the client connected).
  std::shared_ptr<wbclient::Client> client;

  // The failure clean-up; err is returned.
  base::Error fail(base::Error err);
  // The commit step under the client's first subscription: the catalogues, the remote connected
  // and active, and the kernel's state replaced by this client bound to tabID. Refused with
  // "application is shutting down" once the kernel stopped.
  base::Error commit(const base::Context& ctx, const remote::protocol::SessionSubscribeResult& r,
                     const std::string& tabID, const std::string& fingerprint,
                     std::shared_ptr<workbenchProviderAccess> access);
  bool committed() const { return committed_; }
  // After the commit: the previous client closed, the host remembered and saved, then
  // "connected" and ready for tabID unless the activated target became stale meanwhile (the new
  // client's loss was already announced).
  void announce(const std::string& hostID, const std::string& workspace, const std::string& label,
                const std::string& tabID);

 private:
  App& app_;
  const uint64_t generation_;
  bool committed_ = false;
  bool activated_ = false;  // ActivateRemote made G the remote
  bool finished_ = false;
  wbtarget::ActiveTarget activatedTarget_;
  std::shared_ptr<wbclient::Client> previous_;
  std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot_;
};

// Activates the connected background remote of generation G again, bound to the active tab; when
// it cannot be activated the kernel's tab binding and the client's callbacks are put back.
base::Error workbenchActivateRemoteAgain(App& app, uint64_t generation);

// Answers the system SSH client's prompts for host hostID of the manager:
//  - "key_passphrase": the entry's passphrase_env credential when set, else the user;
//  - "password": the entry's password_env credential when set, else the user;
//  - "host_key_changed": refused ("host key changed for %q");
//  - "host_key_confirm": "yes" only when the prompt names the SHA-256 fingerprint the manager's
//    own connection verified;
//  - anything else (a verification code, a keyboard-interactive question): always the user, so a
//    stored password never answers a code question.
// Fails with "host %q is no longer connected" once the manager has no record of the host.
RemoteAskPassHandler workbenchAskPassHandler(std::weak_ptr<desktopRemoteManager> manager,
                                             std::string hostID, config::RemoteHostEntry entry);

}  // namespace kestovan::desktop
