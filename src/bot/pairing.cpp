// The pairing requests file and the approval of a request into the user configuration.
#include "bot/pairing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "base/release.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::bot {
namespace {

namespace jd = base::jsondecode;

constexpr size_t kCodeLength = 8;
// How long a pairing operation waits for another process to finish with the file.
constexpr base::Duration kFileLockWait = std::chrono::seconds(5);

constexpr const char* kNoStateDir = "kestovan user state directory is unavailable";

// The latest expiry written: the file's times are read back only up to the year 2261, so a time
// to live that reaches past it expires at the end of that year instead of leaving a file that
// nothing can read.
const base::Time kLatestExpiry =
    std::chrono::sys_days{std::chrono::year{2262} / std::chrono::January / 1} -
    std::chrono::seconds(1);

// The lock file beside the pairing file, held for one read-modify-write: it serialises the tasks
// of this process as well as processes.
class pairingLock {
 public:
  base::Error acquire(const base::Context& ctx, const std::string& path, base::Clock& clock) {
    if (base::Error err = fileutil::MkdirAll(paths::Dir(path), 0700)) {
      return base::Errorf("lock bot pairing file: {}", err);
    }
    auto [wait_ctx, cancel] = base::WithTimeout(ctx, kFileLockWait, clock);
    auto held = filelock::Acquire(wait_ctx, path + ".lock", clock);
    cancel();
    if (!held) return base::Errorf("lock bot pairing file: {}", held.error());
    file_ = std::move(*held);
    return base::Error();
  }

 private:
  base::Releaser file_;
};

std::string upperCode(std::string_view code) { return base::ToUpperASCII(botTrimmed(code)); }

base::Error decodeRequest(const base::Json& v, PairingRequest& r, std::string_view path) {
  if (!v.is_object()) return jd::TypeError(v, path, "bot.PairingRequest");
  const std::string at(path);
  std::optional<base::Time> created, expires;
  for (auto [name, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"code", &r.Code},
           {"platform", &r.Platform},
           {"connection_id", &r.ConnectionID},
           {"domain", &r.Domain},
           {"chat_type", &r.ChatType},
           {"chat_id", &r.ChatID},
           {"user_id", &r.UserID},
           {"user_name", &r.UserName}}) {
    if (base::Error err = jd::DecodeString(jd::Field(v, name), *out, at + "." + std::string(name)))
      return err;
  }
  if (base::Error err =
          jd::DecodeOptionalTime(jd::Field(v, "created_at"), created, at + ".created_at")) {
    return err;
  }
  if (base::Error err =
          jd::DecodeOptionalTime(jd::Field(v, "expires_at"), expires, at + ".expires_at")) {
    return err;
  }
  r.CreatedAt = created.value_or(base::Time{});
  r.ExpiresAt = expires.value_or(base::Time{});
  return base::Error();
}

base::Result<pairingFile> parsePairingFile(std::string_view text) {
  pairingFile out;
  if (botBlank(text)) return out;
  auto j = base::ParseJsonKeepNumbers(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(jd::TypeError(*j, "Go value", "bot.pairingFile"));
  const base::Json* requests = jd::Field(*j, "requests");
  if (!requests || requests->is_null()) return out;
  if (!requests->is_array()) {
    return base::Fail(
        jd::TypeError(*requests, "Go struct field pairingFile.requests", "[]bot.PairingRequest"));
  }
  for (const auto& item : *requests) {
    PairingRequest r;
    if (item.is_null()) continue;
    if (base::Error err = decodeRequest(item, r, "Go struct field pairingFile.requests"))
      return base::Fail(err);
    out.requests.push_back(std::move(r));
  }
  return out;
}

// The pairing file of path, read under its lock.
struct lockedFile {
  pairingLock lock;
  pairingFile file;
};

base::Error openLocked(const base::Context& ctx, const std::string& path, base::Clock& clock,
                       lockedFile& out) {
  if (base::Error err = out.lock.acquire(ctx, path, clock)) return err;
  auto file = loadPairingFile(path);
  if (!file) return file.error();
  out.file = std::move(*file);
  return base::Error();
}

std::string storePathOrEmpty() {
  const std::string dir = paths::MemoryUserDir();
  if (dir.empty()) return "";
  return paths::Join({dir, "bot", "pairing.json"});
}

// Puts a request taken out by an approval back, in order of creation (by creation time), unless
// its code is there again already.
base::Error putBack(const base::Context& ctx, const std::string& path, const PairingRequest& r,
                    base::Clock& clock) {
  lockedFile f;
  if (base::Error err = openLocked(ctx, path, clock, f)) return err;
  auto& reqs = f.file.requests;
  for (const auto& have : reqs) {
    if (upperCode(have.Code) == upperCode(r.Code)) return base::Error();
  }
  auto at = std::find_if(reqs.begin(), reqs.end(),
                         [&](const PairingRequest& have) { return have.CreatedAt > r.CreatedAt; });
  reqs.insert(at, r);
  return savePairingFile(ctx, path, f.file);
}

// An approval that failed after its request was taken out: the request goes back so that the
// person keeps their code; both failures are reported when that fails too.
base::Error failApproval(const base::Context& ctx, const std::string& path, const PairingRequest& r,
                         base::Clock& clock, base::Error err) {
  if (base::Error back = putBack(ctx, path, r, clock)) {
    return base::Join({err, base::Errorf("restore bot pairing request: {}", back)});
  }
  return err;
}

struct legacyLists {
  config::StringList* users = nullptr;
  config::StringList* admins = nullptr;
  config::StringList* approvers = nullptr;
};

legacyLists legacyListsOf(config::BotAllowlist& a, std::string_view platform) {
  if (platform == kPlatformQQ) return {&a.qq_users, &a.qq_admins, &a.qq_approvers};
  if (platform == kPlatformFeishu) return {&a.feishu_users, &a.feishu_admins, &a.feishu_approvers};
  if (platform == kPlatformWeixin) return {&a.weixin_users, &a.weixin_admins, &a.weixin_approvers};
  return {};
}

// Whether a list names nobody (blank entries name nobody).
bool namesNobody(const config::StringList& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& s) { return botBlank(s); });
}

}  // namespace

// ---- the file ----

base::Json ToJson(const PairingRequest& r) {
  base::Json j = base::Json::object();
  j["code"] = r.Code;
  j["platform"] = r.Platform;
  if (!r.ConnectionID.empty()) j["connection_id"] = r.ConnectionID;
  if (!r.Domain.empty()) j["domain"] = r.Domain;
  j["chat_type"] = r.ChatType;
  j["chat_id"] = r.ChatID;
  j["user_id"] = r.UserID;
  if (!r.UserName.empty()) j["user_name"] = r.UserName;
  j["created_at"] = base::FormatRfc3339OrZero(r.CreatedAt);
  j["expires_at"] = base::FormatRfc3339OrZero(r.ExpiresAt);
  return j;
}

std::string PairingStorePath() { return storePathOrEmpty(); }

base::Result<pairingFile> loadPairingFile(const std::string& path) {
  auto text = fileutil::ReadRegularFile(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) == ENOENT) return pairingFile{};
    return base::Fail(text.error());
  }
  auto file = parsePairingFile(*text);
  if (!file) return base::Fail(base::Errorf("parse bot pairing file {}: {}", path, file.error()));
  return file;
}

base::Error savePairingFile(const base::Context& ctx, const std::string& path,
                            const pairingFile& file) {
  base::Json requests = base::Json::array();
  for (const auto& r : file.requests) requests.push_back(ToJson(r));
  base::Json root = base::Json::object();
  root["requests"] = std::move(requests);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return fileutil::AtomicWriteFile(ctx, path, base::WriteJson(root, opts), 0600);
}

bool pruneExpiredPairingRequests(std::vector<PairingRequest>& requests, base::Time now) {
  const size_t before = requests.size();
  std::erase_if(requests, [&](const PairingRequest& r) {
    return r.ExpiresAt != base::Time{} && r.ExpiresAt <= now;
  });
  return requests.size() != before;
}

bool pairingRequestMatches(const PairingRequest& r, const InboundMessage& msg) {
  return r.Platform == msg.Platform && botTrimmed(r.ConnectionID) == botTrimmed(msg.ConnectionID) &&
         botTrimmed(r.ChatID) == botTrimmed(msg.ChatID) &&
         botTrimmed(r.UserID) == botTrimmed(msg.UserID);
}

base::Result<std::string> newPairingCode() {
  auto bytes = base::RandomBytes(kCodeLength);
  if (!bytes) return base::Fail(bytes.error());
  std::string code;
  code.reserve(kCodeLength);
  // 256 is a multiple of 32: the low five bits of a random byte are uniform.
  for (unsigned char b : *bytes) code.push_back(kPairingCodeAlphabet[b & 31]);
  return code;
}

// ---- the operations ----

std::tuple<PairingRequest, bool, base::Error> CreateOrRefreshPairingRequest(
    const base::Context& ctx, bool enabled, base::Duration ttl, int max_pending,
    const InboundMessage& msg, base::Clock& clock) {
  if (ttl <= base::Duration::zero()) ttl = kDefaultPairingTTL;
  if (max_pending <= 0) max_pending = kDefaultPairingMaxPending;
  if (!enabled) return {PairingRequest{}, false, base::NewError("bot pairing is disabled")};
  if (msg.ChatType != kChatDM && msg.ChatType != kChatDirect) {
    return {PairingRequest{}, false, base::NewError("bot pairing only supports direct messages")};
  }
  if (botBlank(msg.UserID) || botBlank(msg.ChatID)) {
    return {PairingRequest{}, false, base::NewError("bot pairing needs user_id and chat_id")};
  }
  const std::string path = PairingStorePath();
  if (path.empty()) return {PairingRequest{}, false, base::NewError(kNoStateDir)};

  lockedFile f;
  if (base::Error err = openLocked(ctx, path, clock, f)) return {PairingRequest{}, false, err};
  const base::Time now = clock.Now();
  auto& reqs = f.file.requests;
  pruneExpiredPairingRequests(reqs, now);

  for (const auto& r : reqs) {
    if (pairingRequestMatches(r, msg)) return {r, false, savePairingFile(ctx, path, f.file)};
  }

  const std::string connection = botTrimmed(msg.ConnectionID);
  const auto pending = std::count_if(reqs.begin(), reqs.end(), [&](const PairingRequest& r) {
    return r.Platform == msg.Platform && botTrimmed(r.ConnectionID) == connection;
  });
  if (pending >= max_pending) {
    return {PairingRequest{}, false,
            base::Errorf("too many pending pairing requests for {}", msg.Platform)};
  }

  auto code = newPairingCode();
  if (!code) return {PairingRequest{}, false, code.error()};
  PairingRequest r;
  r.Code = std::move(*code);
  r.Platform = msg.Platform;
  r.ConnectionID = connection;
  r.Domain = botTrimmed(msg.Domain);
  r.ChatType = msg.ChatType;
  r.ChatID = botTrimmed(msg.ChatID);
  r.UserID = botTrimmed(msg.UserID);
  r.UserName = botTrimmed(msg.UserName);
  r.CreatedAt = now;
  r.ExpiresAt = std::min(base::AddClamped(now, ttl), kLatestExpiry);
  reqs.push_back(r);
  return {std::move(r), true, savePairingFile(ctx, path, f.file)};
}

base::Result<std::vector<PairingRequest>> ListPairingRequests(const base::Context& ctx,
                                                              base::Clock& clock) {
  const std::string path = PairingStorePath();
  if (path.empty()) return base::Fail(base::NewError(kNoStateDir));
  lockedFile f;
  if (base::Error err = openLocked(ctx, path, clock, f)) return base::Fail(err);
  if (pruneExpiredPairingRequests(f.file.requests, clock.Now())) {
    if (base::Error err = savePairingFile(ctx, path, f.file)) return base::Fail(err);
  }
  return std::move(f.file.requests);
}

std::pair<PairingRequest, base::Error> RejectPairingCode(const base::Context& ctx,
                                                         std::string_view code_in,
                                                         base::Clock& clock) {
  const std::string code = upperCode(code_in);
  if (code.empty()) return {PairingRequest{}, base::NewError("pairing code is required")};
  const std::string path = PairingStorePath();
  if (path.empty()) return {PairingRequest{}, base::NewError(kNoStateDir)};

  lockedFile f;
  if (base::Error err = openLocked(ctx, path, clock, f)) return {PairingRequest{}, err};
  auto& reqs = f.file.requests;
  pruneExpiredPairingRequests(reqs, clock.Now());
  std::optional<PairingRequest> removed;
  std::erase_if(reqs, [&](const PairingRequest& r) {
    if (base::ToUpperASCII(r.Code) != code) return false;
    removed = r;
    return true;
  });
  if (!removed) {
    return {PairingRequest{}, base::Errorf("pairing code {} not found or expired", code)};
  }
  return {std::move(*removed), savePairingFile(ctx, path, f.file)};
}

base::Result<PairingRequest> ApprovePairingCode(const base::Context& ctx, std::string_view code,
                                                base::Clock& clock) {
  auto [req, err] = RejectPairingCode(ctx, code, clock);
  if (err) return base::Fail(err);
  // The request is out of the file now (the pairing lock is released); any failure below puts
  // it back.
  const std::string pairing_path = PairingStorePath();
  const std::string config_path = paths::UserConfigPath();
  if (config_path.empty()) {
    return base::Fail(failApproval(ctx, pairing_path, req, clock,
                                   base::NewError("kestovan user config path is unavailable")));
  }
  base::Error saved;
  {
    auto held = config::LockUserConfigEdits(ctx);
    if (!held) return base::Fail(failApproval(ctx, pairing_path, req, clock, held.error()));
    config::Config cfg = config::LoadForEdit(config_path);
    if (!approvePairingForConnectionAccess(cfg.bot, req)) {
      approvePairingForAllowlist(cfg.bot.allowlist, req);
    }
    saved = config::SaveTo(ctx, &cfg, config_path);
  }  // the edit lock goes before the pairing lock is taken again
  if (saved) return base::Fail(failApproval(ctx, pairing_path, req, clock, saved));
  return req;
}

// ---- the grant ----

void appendUnique(config::StringList& list, std::string_view value) {
  const std::string v = botTrimmed(value);
  if (v.empty()) return;
  for (const auto& have : list) {
    if (botTrimmed(have) == v) return;
  }
  list.push_back(v);
}

void approvePairingAccess(config::BotAccessConfig& access, std::string_view user_id) {
  const bool fresh = !access.allow_all && namesNobody(access.users) && namesNobody(access.groups) &&
                     namesNobody(access.approvers) && namesNobody(access.admins);
  access.enabled = true;
  appendUnique(access.users, user_id);
  if (fresh) {
    appendUnique(access.admins, user_id);
    appendUnique(access.approvers, user_id);
  }
}

std::string pairingConnectionRuntimeID(const config::BotConnectionConfig& c) {
  if (std::string id = botTrimmed(c.id); !id.empty()) return id;
  std::string provider = botTrimmed(c.provider);
  if (provider.empty()) return "";
  if (std::string domain = botTrimmed(c.domain); !domain.empty()) provider += "-" + domain;
  return provider;
}

bool pairingConnectionMatches(const config::BotConnectionConfig& c, std::string_view id) {
  if (id.empty()) return false;
  return botTrimmed(c.id) == id || pairingConnectionRuntimeID(c) == id;
}

bool approvePairingForConnectionAccess(config::BotConfig& bot, const PairingRequest& r) {
  const std::string id = botTrimmed(r.ConnectionID);
  if (!id.empty()) {
    for (auto& c : bot.connections) {
      if (!pairingConnectionMatches(c, id)) continue;
      approvePairingAccess(c.access, r.UserID);
      return true;
    }
  }
  if (r.Platform == kPlatformQQ && (id.empty() || id == kPlatformQQ)) {
    approvePairingAccess(bot.qq.access, r.UserID);
    return true;
  }
  return false;
}

void approvePairingForAllowlist(config::BotAllowlist& allowlist, const PairingRequest& r) {
  allowlist.enabled = true;
  legacyLists lists = legacyListsOf(allowlist, r.Platform);
  if (!lists.users) return;
  appendUnique(*lists.users, r.UserID);
  bool no_admins = true;
  for (std::string_view p : kBotPlatforms) {
    no_admins = no_admins && namesNobody(*legacyListsOf(allowlist, p).admins);
  }
  if (no_admins) {
    appendUnique(*lists.admins, r.UserID);
    appendUnique(*lists.approvers, r.UserID);
  }
}

}  // namespace kestovan::bot
