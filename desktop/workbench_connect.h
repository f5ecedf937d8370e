// The pieces that exist only for a workbench connection: the ask-pass handler the system OpenSSH
// client's questions reach through the ask-pass broker, and the stream factory the connect hands
// to the Remote V1 client (the App's workbenchTransportFactory makes it, workbench_connect.cpp).
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "desktop/remote_askpass.h"

namespace kestovan::desktop {

class desktopRemoteManager;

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
