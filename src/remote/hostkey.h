// The host-key policy: every SSH hop's presented key is checked against the user's known_hosts
// files and the program's managed file before authentication; an unknown host is asked about
// (trust on first use) and an accepted key is appended to the managed file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/knownhosts.h"

namespace kestovan::remote {

inline const base::Error ErrHostKeyMismatch = base::NewError("remote: host key mismatch");
inline const base::Error ErrHostKeyRejected = base::NewError("remote: host key rejected");

struct HostKeyQuestion {
  std::string Host;         // the host label
  std::string Address;      // the connection's remote address (or the dial address, for Verified)
  std::string KeyType;      // e.g. "ssh-ed25519"
  std::string Fingerprint;  // "SHA256:..."
};

// The trust-on-first-use question: true trusts the key.
using HostKeyPrompt = std::function<base::Result<bool>(const base::Context&, HostKeyQuestion)>;

struct KnownHostLocation {
  std::string Filename;
  int Line = 0;
};

class HostKeyMismatchError final : public base::ErrorObject {
 public:
  HostKeyMismatchError(std::string host, std::string presented,
                       std::vector<KnownHostLocation> locations)
      : Host(std::move(host)),
        PresentedFingerprint(std::move(presented)),
        Locations(std::move(locations)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {ErrHostKeyMismatch}; }

  std::string Host;
  std::string PresentedFingerprint;
  std::vector<KnownHostLocation> Locations;
};

// The check of one hop's presented key, called once during the key exchange with the dial
// address (host name and port), the connection's remote address and the key. No error accepts.
using HostKeyCheck = std::function<base::Error(std::string_view dial_addr,
                                               std::string_view remote_addr, const HostKey& key)>;

// The probe key used to list a host's recorded keys; it never equals a real key.
HostKey hostKeyLookupProbe();

// The host-key algorithms this program offers, in preference order before any reordering.
const std::vector<std::string>& hostKeyAlgorithmCandidates();

struct HostKeyPolicy {
  // Empty: ~/.ssh/known_hosts and ~/.ssh/known_hosts2. Entries may start with "~".
  std::vector<std::string> SystemKnownHosts;
  // Empty: the remote state directory's "known_hosts".
  std::string ManagedPath;
  HostKeyPrompt Prompt;
  std::function<void(HostKeyQuestion)> Verified;

  // Loads the known_hosts files for one hop and returns its check.
  base::Result<HostKeyCheck> Callback(const base::Context& ctx, const std::string& label);

  // The host-key algorithm preference list for a hop (empty: the client's defaults apply).
  base::Result<std::vector<std::string>> HostKeyAlgorithms(std::string_view dial_addr,
                                                           std::string_view remote_addr);

  // Callback and its check in one call, for one hop.
  base::Error CheckHostKey(const base::Context& ctx, const std::string& label,
                           std::string_view dial_addr, std::string_view remote_addr,
                           const HostKey& key);

 private:
  struct Loaded {
    std::optional<KnownHostsChecker> checker;
    std::string managed;
  };
  base::Result<Loaded> loadCallback();
  base::Error checkLoaded(const Loaded& state, const base::Context& ctx, const std::string& label,
                          std::string_view dial_addr, std::string_view remote_addr,
                          const HostKey& key);
  base::Error tofu(const base::Context& ctx, const std::string& label, const std::string& managed,
                   std::string_view dial_addr, std::string_view remote_addr, const HostKey& key);
  base::Error appendManaged(const std::string& managed, std::string_view dial_addr,
                            std::string_view remote_addr, const HostKey& key);
  void notifyVerified(const std::string& label, std::string_view dial_addr,
                      std::string_view remote_addr, const HostKey& key) const;

  // Shared so a policy stays copyable; serialises appends to the managed file.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

}  // namespace kestovan::remote
