// The client: the installation identifier, the daily ping and the upload of pending batches.
// Everything here runs on the reporter's background task under a 1-second deadline and never
// reaches the user: failures leave the files for a later start.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "telemetry/internal.h"

namespace kestovan::telemetry {

namespace {

bool validInstallID(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The identifier in the file's content, or none when it is damaged. Kept in lower case.
std::optional<std::string> parseInstallID(std::string_view content) {
  std::string_view id = base::TrimUnicodeSpace(content);
  if (!validInstallID(id)) return std::nullopt;
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- Identifier ----

base::Result<std::string> installIDAt(const installIDFile& file) {
  if (auto err = fileutil::MkdirAll(file.dir, file.dirMode)) return base::Fail(err);
  const std::string path = joinPath(file.dir, file.name);
  auto content = fileutil::ReadFile(path);
  const bool missing = !content && base::ErrnoOf(content.error()) == ENOENT;
  if (content || (!missing && file.replaceUnreadable)) {
    if (content) {
      if (auto id = file.parse(*content)) return *id;
    }
    auto fresh = base::RandomHex(16);
    if (!fresh) return base::Fail(fresh.error());
    if (auto err =
            fileutil::AtomicWriteFile(base::Background(), path, *fresh + "\n", file.fileMode)) {
      return base::Fail(err);
    }
    return *fresh;
  }
  if (!missing) return base::Fail(content.error());
  auto fresh = base::RandomHex(16);
  if (!fresh) return base::Fail(fresh.error());
  // Published whole or not at all, so a process (or task) that loses the race never reads a file
  // the winner has created but not yet written, and both end up with the winner's identifier.
  base::Error created = fileutil::AtomicCreateFile(path, *fresh + "\n", file.fileMode);
  if (!created) return *fresh;
  if (auto again = fileutil::ReadFile(path)) {
    if (auto id = file.parse(*again)) return *id;
  }
  return base::Fail(created);
}

base::Result<std::string> installID(const std::string& home) {
  return installIDAt({home, std::string(kInstallIDFile), 0700, 0600, parseInstallID});
}

base::Result<std::shared_ptr<Client>> newClient(std::string_view home, std::string_view version,
                                                const netclient::ProxySpec& proxy) {
  if (base::TrimUnicodeSpace(home).empty())
    return base::Fail(base::NewError("telemetry: empty home"));
  netclient::TransportOptions opts;
  opts.DialTimeout = std::chrono::milliseconds(500);
  opts.TLSHandshakeTimeout = std::chrono::milliseconds(500);
  opts.ResponseHeaderTimeout = std::chrono::milliseconds(750);
  auto http = netclient::NewHTTPClient(opts, proxy);
  if (!http) return base::Fail(http.error());
  auto client = std::make_shared<Client>();
  client->home = std::string(home);
  client->version = std::string(version);
  client->http = http->WithTimeout(std::chrono::seconds(1));
  client->base = base::CollectionServiceBase();
  auto id = installID(client->home);
  if (!id) return base::Fail(id.error());
  client->installID = std::move(*id);
  return client;
}

// ---- Sending ----

base::Error Client::post(const base::Context& ctx, std::string_view path, const base::Json& body) {
  netclient::Request req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.body = base::CompactJson(body);
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  // The reply is read only so far that the connection can be reused, and never kept.
  (void)resp->body->ReadAtMost(ctx, kMaxReplyBytes);
  resp->body->Close();
  if (resp->status < 200 || resp->status > 299) {
    return base::NewError(fmt::format("telemetry: HTTP {}", resp->status));
  }
  return {};
}

std::string pingDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void prunePingClaims(const std::string& home, std::string_view today) {
  auto entries = readDir(home);
  if (!entries) return;
  const std::string keep = std::string(kPingClaimPrefix) + std::string(today);
  for (const auto& e : *entries) {
    if (e.name.starts_with(kPingClaimPrefix) && e.name != keep) {
      ::unlink(joinPath(home, e.name).c_str());
    }
  }
}

base::Error Client::sendDailyPing(const base::Context& ctx) {
  const std::string today = pingDate(clock->Now());
  const std::string claim = joinPath(home, std::string(kPingClaimPrefix) + today);
  // A stale claim is deleted and the claim tried again; a few rounds cover processes that keep
  // deleting and retaking it at the same moment. A claim that cannot be written is not left.
  for (int round = 0;; ++round) {
    base::Error create_err = createNewFile(claim, "sending\n");
    if (!create_err) break;
    if (base::ErrnoOf(create_err) != EEXIST || round >= 8) return create_err;
    if (auto content = fileutil::ReadFile(claim)) {
      if (base::TrimUnicodeSpace(*content) == "sent") return {};  // today's ping is done
    }
    if (auto mod = modTimeOf(claim)) {
      if (clock->Now() - *mod < kClaimStaleAfter) return {};  // another process is sending
    } else {
      continue;  // gone meanwhile
    }
    if (::unlink(claim.c_str()) != 0 && errno != ENOENT) return create_err;
  }

  base::Json body = base::Json::object();
  body["installId"] = installID;
  body["version"] = version;
  body["os"] = std::string(base::HostOS());
  body["arch"] = std::string(base::HostArch());
  body["surface"] = "cli";
  base::Error result = post(ctx, "/ping", body);
  if (result) {
    ::unlink(claim.c_str());  // a later start tries again
  } else if (auto err = fileutil::AtomicWriteFile(base::Background(), claim, "sent\n", 0600)) {
    ::unlink(claim.c_str());
    result = err;
  }
  prunePingClaims(home, today);
  return result;
}

// ---- Upload ----

base::Error Client::flushPending(const base::Context& ctx) {
  const std::string dir = joinPath(home, kPendingDir);
  auto claimed = claimPendingFiles(dir, clock->Now());
  if (!claimed) {
    if (base::ErrnoOf(claimed.error()) == ENOENT) return {};
    return claimed.error();
  }
  std::set<std::string> outstanding;
  for (const auto& c : *claimed) outstanding.insert(c.path);
  // Whatever this upload did not finish goes back for another start, on every way out.
  struct giveBack {
    const std::vector<pendingClaim>& claims;
    const std::set<std::string>& outstanding;
    ~giveBack() {
      for (const auto& c : claims) {
        if (outstanding.contains(c.path)) giveBackClaim(c);
      }
    }
  } give_back{*claimed, outstanding};

  struct group {
    std::string version;
    std::string os;
    std::vector<std::string> paths;
    countMap counts;
  };
  std::map<std::pair<std::string, std::string>, group> groups;
  for (const auto& [path, mod] : *claimed) {
    auto bytes = fileutil::ReadFile(path);
    if (!bytes) continue;  // stays outstanding: given back
    auto payload = parsePendingPayload(*bytes);
    if (!payload || !validPendingPayload(payload->Version, payload->OS, payload->Counters)) {
      removeClaim(path, outstanding);
      continue;
    }
    auto [it, fresh] = groups.try_emplace({payload->Version, payload->OS});
    group& g = it->second;
    if (fresh) {
      g.version = payload->Version;
      g.os = payload->OS;
    }
    g.paths.push_back(path);
    for (const auto& c : payload->Counters) {
      if (validCounter(c.Signal, c.Bucket, c.Count))
        g.counts[countKey(c.Signal, c.Bucket)] += c.Count;
    }
  }

  for (auto& [key, g] : groups) {
    std::vector<Counter> counters = countersOf(g.counts);
    std::ranges::sort(counters, {}, [](const Counter& c) { return std::tie(c.Signal, c.Bucket); });
    if (!counters.empty()) {
      base::Json body = base::Json::object();
      if (!installID.empty()) body["installId"] = installID;
      body["version"] = g.version;
      body["os"] = g.os;
      body["surface"] = "cli";
      base::Json list = base::Json::array();
      for (const auto& c : counters) list.push_back(counterJson(c));
      body["counters"] = std::move(list);
      if (auto err = post(ctx, "/metrics", body)) return err;
    }
    for (const auto& path : g.paths) removeClaim(path, outstanding);
  }
  return {};
}

void Client::backgroundFlush(const base::Context& parent) {
  auto [ctx, cancel] = base::WithTimeout(parent, flushDeadline);
  (void)sendDailyPing(ctx);
  (void)flushPending(ctx);
  cancel();
}

}  // namespace kestovan::telemetry
