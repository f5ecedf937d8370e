// The keyring of Linux desktops as the one-time credentials import reads it: the Secret Service
// (org.freedesktop.secrets) on the session bus, through libsecret. libsecret and GLib are loaded
// on the first lookup, not when the program starts: most starts never ask the keyring, and none
// should pay for mapping those libraries.
//
// An item matches when its attributes "service" and "account" equal the ones asked for, whatever
// schema stored it. A lookup finds nothing, quietly, when libsecret cannot be loaded, when no
// session bus is known (DBUS_SESSION_BUS_ADDRESS unset and no "$XDG_RUNTIME_DIR/bus"; the keyring
// is never started on a bus of its own), when the service answers with an error, or when it has
// not answered within the time limit (a locked collection may wait for a prompt nobody sees).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/credentials/credentials.h"

namespace kestovan::config {

// The shared library the process loads libsecret from.
inline constexpr const char* kSecretLibrary = "libsecret-1.so.0";

class SecretServiceKeyring : public CredentialKeyring {
 public:
  explicit SecretServiceKeyring(std::string library = kSecretLibrary,
                                std::chrono::milliseconds timeout = std::chrono::seconds(3));
  std::optional<std::string> Lookup(std::string_view service, std::string_view account) override;

 private:
  std::string library_;
  std::chrono::milliseconds timeout_;
};

// Whether the process environment names a session bus (see above). Read from the process's own
// environment, as GLib reads it when it connects.
bool sessionBusKnown();

}  // namespace kestovan::config
