#include "remote/workbench/trust/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::remote::workbench::trust {

namespace jd = base::jsondecode;

namespace {

// Writes data to exactly path (created or truncated) with mode, flushed to stable storage. A
// final link is not followed.
base::Error writeFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  fileutil::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::ErrnoError("open " + path);
  if (::fchmod(fd.get(), mode) != 0) return base::ErrnoError("chmod " + path);
  if (int e = fileutil::WriteAll(fd.get(), data)) return base::ErrnoError("write " + path, e);
  if (::fsync(fd.get()) != 0) return base::ErrnoError("fsync " + path);
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

}  // namespace

base::Json ToJson(const Record& r) {
  base::Json j = base::Json::object();
  j["hostId"] = r.HostID;
  if (!r.KeyType.empty()) j["keyType"] = r.KeyType;
  j["fingerprintSha256"] = r.FingerprintSHA256;
  if (!r.IdentityDigest.empty()) j["identityDigest"] = r.IdentityDigest;
  j["allowedProviderRefs"] = r.AllowedProviderRefs;
  j["updatedAt"] = base::FormatRfc3339OrZero(r.UpdatedAt);
  return j;
}

base::Result<Record> RecordFromJson(const base::Json& j) {
  if (j.is_null()) return Record{};
  if (!j.is_object()) {
    return base::Fail(jd::TypeError(j, "records", "record"));
  }
  Record r;
  if (auto err = jd::DecodeString(jd::Field(j, "hostId"), r.HostID,
                                  "records[].hostId"))
    return base::Fail(err);
  if (auto err = jd::DecodeString(jd::Field(j, "keyType"), r.KeyType,
                                  "records[].keyType"))
    return base::Fail(err);
  if (auto err = jd::DecodeString(jd::Field(j, "fingerprintSha256"), r.FingerprintSHA256,
                                  "records[].fingerprintSha256"))
    return base::Fail(err);
  if (auto err = jd::DecodeString(jd::Field(j, "identityDigest"), r.IdentityDigest,
                                  "records[].identityDigest"))
    return base::Fail(err);
  if (auto err = jd::DecodeStringList(jd::Field(j, "allowedProviderRefs"), r.AllowedProviderRefs,
                                      "records[].allowedProviderRefs"))
    return base::Fail(err);
  std::optional<base::Time> updated;
  if (auto err = jd::DecodeOptionalTime(jd::Field(j, "updatedAt"), updated,
                                        "records[].updatedAt"))
    return base::Fail(err);
  r.UpdatedAt = updated.value_or(base::Time{});
  return r;
}

std::vector<std::string> uniqueSorted(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Store::Store(std::string path, base::Clock* clock)
    : path_(std::move(path)), clock_(clock != nullptr ? clock : &base::RealClock()) {}

Store DefaultStore() {
  const std::string dir = paths::userSupportDir();
  if (dir.empty()) return Store("");
  return Store(paths::Join({dir, kFileName}));
}

base::Result<Store::document> Store::loadLocked() const {
  document doc;
  if (path_.empty()) return doc;
  auto text = fileutil::ReadRegularFile(path_);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return doc;
    return base::Fail(text.error());
  }
  auto corrupt = [](const base::Error& cause) {
    return base::Fail(base::Errorf("trust store corrupt: {}", cause));
  };
  auto parsed = base::ParseJsonKeepNumbers(*text);
  if (!parsed) return corrupt(parsed.error());
  const base::Json& j = *parsed;
  if (j.is_null()) return doc;
  if (!j.is_object()) return corrupt(jd::TypeError(j, "the trust store", "object"));
  if (auto err =
          jd::DecodeInt(jd::Field(j, "version"), doc.Version, "version")) {
    return corrupt(err);
  }
  if (const base::Json* records = jd::Field(j, "records"); records && !records->is_null()) {
    if (!records->is_array()) {
      return corrupt(jd::TypeError(*records, "records", "list of records"));
    }
    for (const base::Json& item : *records) {
      auto r = RecordFromJson(item);
      if (!r) return corrupt(r.error());
      doc.Records.push_back(std::move(*r));
    }
  }
  if (doc.Version == 0) doc.Version = 1;
  return doc;
}

base::Error Store::saveLocked(int64_t /*version*/, const std::vector<Record>& records) const {
  if (path_.empty()) return base::NewError("trust store path unavailable");
  if (auto err = fileutil::MkdirAll(paths::Dir(path_), 0700)) return err;
  base::Json list = base::Json::array();
  for (const auto& r : records) list.push_back(ToJson(r));
  base::Json doc = base::Json::object();
  doc["version"] = 1;
  doc["records"] = std::move(list);
  const std::string tmp = path_ + ".tmp";
  if (auto err = writeFileSynced(tmp, base::IndentJson(doc), 0600)) return err;
  if (auto err = fileutil::ReplaceFile(base::Background(), tmp, path_)) {
    // A leftover ".tmp" is harmless (the next save truncates it), but nothing needs it now.
    (void)::unlink(tmp.c_str());
    return err;
  }
  return {};
}

base::Result<std::optional<Record>> Store::getLocked(std::string_view hostID,
                                                     std::string_view fingerprint) const {
  auto doc = loadLocked();
  if (!doc) return base::Fail(doc.error());
  const std::string host = base::Trimmed(hostID);
  const std::string fp = base::Trimmed(fingerprint);
  for (auto& r : doc->Records) {
    if (r.HostID == host && r.FingerprintSHA256 == fp) return std::optional<Record>(std::move(r));
  }
  return std::optional<Record>();
}

base::Result<std::optional<Record>> Store::Get(std::string_view hostID,
                                               std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  return getLocked(hostID, fingerprint);
}

base::Result<std::vector<std::string>> Store::MissingRefs(std::string_view hostID,
                                                          std::string_view fingerprint,
                                                          const std::vector<std::string>& refs) {
  auto found = Get(hostID, fingerprint);
  if (!found) return base::Fail(found.error());
  std::vector<std::string> wanted = uniqueSorted(refs);
  if (!found->has_value()) return wanted;
  const auto& allowed = (*found)->AllowedProviderRefs;
  std::vector<std::string> missing;
  for (auto& ref : wanted) {
    if (std::find(allowed.begin(), allowed.end(), ref) == allowed.end()) {
      missing.push_back(std::move(ref));
    }
  }
  return missing;
}

base::Error Store::AuthorizeAll(std::string_view hostID, std::string_view keyType,
                                std::string_view fingerprint,
                                const std::vector<std::string>& refs) {
  std::lock_guard lock(mu_);
  auto doc = loadLocked();
  if (!doc) return doc.error();
  const std::string host = base::Trimmed(hostID);
  const std::string fp = base::Trimmed(fingerprint);
  std::vector<std::string> normalized = uniqueSorted(refs);
  const base::Time now = clock_->Now();
  auto it = std::find_if(doc->Records.begin(), doc->Records.end(), [&](const Record& r) {
    return r.HostID == host && r.FingerprintSHA256 == fp;
  });
  if (it != doc->Records.end()) {
    // The union written normalised, also what an older or hand-edited file held.
    std::vector<std::string> all = it->AllowedProviderRefs;
    all.insert(all.end(), normalized.begin(), normalized.end());
    it->AllowedProviderRefs = uniqueSorted(all);
    it->KeyType = std::string(keyType);
    it->UpdatedAt = now;
  } else {
    doc->Records.push_back(Record{.HostID = host,
                                  .KeyType = std::string(keyType),
                                  .FingerprintSHA256 = fp,
                                  .IdentityDigest = {},
                                  .AllowedProviderRefs = std::move(normalized),
                                  .UpdatedAt = now});
  }
  return saveLocked(doc->Version, doc->Records);
}

}  // namespace kestovan::remote::workbench::trust
