// The remote provider trust store: per remote host and per verified host key, the provider
// references ("provider/model") the user has allowed that host to use through the provider
// broker. A new host key for a known host id is a record of its own, so a replaced or impostor
// host has to be allowed again. Records are only added or widened; nothing expires.
//
//   auto store = trust::DefaultStore();
//   auto missing = store.MissingRefs(host, fingerprint, refs);   // ask the user for these
//   store.AuthorizeAll(host, keyType, fingerprint, approved);
//
// The file is "remote-provider-trust.json" in the state directory, rewritten whole through a
// ".tmp" sibling and the shared file replacement. A damaged file fails every operation with
// "trust store corrupt: ..." and is never overwritten.
//
// Concurrency: one mutex per Store value makes each operation atomic against the others on the
// same value. There is no lock file; the desktop's callers keep writers apart with the
// workbench's transition lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::remote::workbench::trust {

inline constexpr std::string_view kFileName = "remote-provider-trust.json";

struct Record {
  std::string HostID;             // "hostId"
  std::string KeyType;            // "keyType", left out when empty
  std::string FingerprintSHA256;  // "fingerprintSha256": "SHA256:" + unpadded Base64, exact bytes
  std::string IdentityDigest;     // "identityDigest", left out when empty; kept on updates
  std::vector<std::string> AllowedProviderRefs;  // "allowedProviderRefs"
  base::Time UpdatedAt{};                        // "updatedAt", UTC; the epoch means never set

  bool operator==(const Record&) const = default;
};

base::Json ToJson(const Record& r);
// Keys are matched without regard to letter case, unknown keys ignored, wrong types refused.
base::Result<Record> RecordFromJson(const base::Json& j);

class Store {
 public:
  // path: the file's full path, empty when no state directory is known. clock: the time of
  // updates (the real clock when null).
  explicit Store(std::string path, base::Clock* clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The first record of exactly this host id and fingerprint (both trimmed); none when absent.
  base::Result<std::optional<Record>> Get(std::string_view hostID, std::string_view fingerprint);
  // The normalised refs (uniqueSorted) that the matching record does not allow yet; all of them
  // when there is no record.
  base::Result<std::vector<std::string>> MissingRefs(std::string_view hostID,
                                                     std::string_view fingerprint,
                                                     const std::vector<std::string>& refs);
  // Widens the matching record to the union of its refs and refs (its key type and time
  // updated, every other field kept), or appends a new record. Errors: the load's, "trust store
  // path unavailable", or the write's.
  base::Error AuthorizeAll(std::string_view hostID, std::string_view keyType,
                           std::string_view fingerprint, const std::vector<std::string>& refs);

 private:
  struct document {
    int64_t Version = 1;
    std::vector<Record> Records;
  };
  base::Result<document> loadLocked() const;
  base::Error saveLocked(int64_t version, const std::vector<Record>& records) const;
  base::Result<std::optional<Record>> getLocked(std::string_view hostID,
                                                std::string_view fingerprint) const;

  std::string path_;
  base::Clock* clock_;
  std::mutex mu_;
};

// A Store for kFileName in the state directory (KESTOVAN_STATE_HOME, else the program's home);
// its path is empty when that directory is unknown.
Store DefaultStore();

// Every value trimmed, empty ones and duplicates dropped, the rest sorted ascending by bytes.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& values);

}  // namespace kestovan::remote::workbench::trust
