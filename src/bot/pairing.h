// Pairing: a person the bot does not admit yet asks for access from a direct chat and gets a
// one-time code; the operator of the machine approves the code from the command line, which
// writes the person into the user configuration.
//
// The pending requests live in "<state folder>/bot/pairing.json" (0600, folder 0700, replaced
// atomically). Every read-modify-write of it holds the lock file "pairing.json.lock" beside it
// (which queues the tasks of one process too), so the running gateway and a command-line approval
// in another process never lose each other's changes. An approval takes the user configuration's
// edit lock only after it is released.
//
//   auto [req, created, err] = bot::CreateOrRefreshPairingRequest(ctx, true, 1h, 3, msg);
//   auto approved = bot::ApprovePairingCode(ctx, "k7m2q9xa");   // any letter case
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/model.h"
#include "config/config.h"

namespace kestovan::bot {

// The pairing settings when none are given: requests live an hour, three may wait per platform and
// connection.
inline constexpr base::Duration kDefaultPairingTTL = std::chrono::hours(1);
inline constexpr int kDefaultPairingMaxPending = 3;

// One pending request, an element of "requests" in the pairing file.
struct PairingRequest {
  std::string Code;
  bot::Platform Platform;
  std::string ConnectionID;  // trimmed; left out of the file when empty
  std::string Domain;        // trimmed; left out when empty
  bot::ChatType ChatType;    // "dm" or "direct", as received
  std::string ChatID;
  std::string UserID;
  std::string UserName;  // left out when empty
  base::Time CreatedAt{};
  base::Time ExpiresAt{};  // Time{}: none (such a request never expires)

  bool operator==(const PairingRequest&) const = default;
};

base::Json ToJson(const PairingRequest& r);

// "<state folder>/bot/pairing.json"; empty when the state folder is unknown.
std::string PairingStorePath();

// The request of the message's sender: the pending one of the same person in the same chat and
// connection (same code, same expiry; created false), else a new one (created true). A write
// error comes with the request it could not store. ttl <= 0 means one hour, max_pending <= 0
// means 3. Times are read from clock.
std::tuple<PairingRequest, bool, base::Error> CreateOrRefreshPairingRequest(
    const base::Context& ctx, bool enabled, base::Duration ttl, int max_pending,
    const InboundMessage& msg, base::Clock& clock = base::RealClock());

// The pending requests, in order of creation, after the expired ones were dropped (and the file
// rewritten when there were any).
base::Result<std::vector<PairingRequest>> ListPairingRequests(
    const base::Context& ctx, base::Clock& clock = base::RealClock());

// Takes the request of code (any letter case) out of the file and grants its person access in
// the user configuration. When the grant cannot be saved, the request is put back with its code
// and expiry and the error is returned.
base::Result<PairingRequest> ApprovePairingCode(const base::Context& ctx, std::string_view code,
                                                base::Clock& clock = base::RealClock());

// Takes the request of code (any letter case) out of the file without granting anything. A write
// error comes with the request that was found.
std::pair<PairingRequest, base::Error> RejectPairingCode(const base::Context& ctx,
                                                         std::string_view code,
                                                         base::Clock& clock = base::RealClock());
inline std::pair<PairingRequest, base::Error> removePairingCode(
    const base::Context& ctx, std::string_view code, base::Clock& clock = base::RealClock()) {
  return RejectPairingCode(ctx, code, clock);
}

// ---------------------------------------------------------------------------------------------
// The steps, exposed for the package and its tests.

inline constexpr std::string_view kPairingCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

struct pairingFile {
  std::vector<PairingRequest> requests;
};

// Reads the file; a missing or blank one holds no requests. Read errors are returned as the file
// layer gives them, parse errors as "parse bot pairing file <path>: <cause>".
base::Result<pairingFile> loadPairingFile(const std::string& path);
// Writes the file: indented by two spaces, ending in a line feed, 0600, atomically.
base::Error savePairingFile(const base::Context& ctx, const std::string& path,
                            const pairingFile& file);
// Drops the requests whose expiry is not after now; true when some were dropped.
bool pruneExpiredPairingRequests(std::vector<PairingRequest>& requests, base::Time now);
// The same person in the same chat and connection (platform, trimmed connection, chat and user).
bool pairingRequestMatches(const PairingRequest& r, const InboundMessage& msg);
// 8 characters of kPairingCodeAlphabet from the secure random source.
base::Result<std::string> newPairingCode();

// The trimmed value appended unless it is empty or present already (among the trimmed entries).
void appendUnique(config::StringList& list, std::string_view value);
// A grant on an access block: enabled, the user added to users; on a fresh block (nothing
// allowed or listed yet) also to admins and approvers.
void approvePairingAccess(config::BotAccessConfig& access, std::string_view user_id);
// The connection entry's runtime ID: its trimmed id, else its trimmed provider with "-" and the
// trimmed domain when there is one; empty without a provider.
std::string pairingConnectionRuntimeID(const config::BotConnectionConfig& c);
bool pairingConnectionMatches(const config::BotConnectionConfig& c, std::string_view id);
// The grant on the request's connection block (or the QQ platform's block); false when neither
// applies and the legacy allowlist takes the grant.
bool approvePairingForConnectionAccess(config::BotConfig& bot, const PairingRequest& r);
// The legacy grant: the allowlist enabled, the user added to the platform's users and, while no
// platform has admins, to its admins and approvers.
void approvePairingForAllowlist(config::BotAllowlist& allowlist, const PairingRequest& r);

}  // namespace kestovan::bot
