// Sessions as a whole: "session/list" (the stored sessions of the session folder merged with the
// live ones, newest first), "session/close" (end a live session, keep its files) and
// "session/delete" (end it and remove its files, in the background behind a cleanup-pending
// marker while jobs of the session are still stopping), and the reconciliation that finishes a
// removal an earlier process left behind.
//
// The list reads every ".acp.json" of the folder on each call, so the folder is listed once and
// each small file is read with simdjson, taking only what the list shows: the names of the
// listing answer whether a transcript or a marker exists, without a look-up per file.
#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "control/binding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/pathkey.h"
#include "session/reconcile.h"
#include "session/sidefiles.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;
namespace dom = simdjson::dom;

namespace {

constexpr std::string_view kListedMetaSuffix = ".acp.json";
constexpr std::string_view kListedTranscriptSuffix = ".jsonl";

// ---- Reading the folder --------------------------------------------------------------------

// The folder's entries; a missing folder has none.
base::Result<std::vector<session::sessionFolderEntry>> listFolderNames(const std::string& folder) {
  auto entries = session::readSessionFolder(folder);
  if (!entries && base::ErrnoOf(entries.error()) == ENOENT) {
    return std::vector<session::sessionFolderEntry>{};
  }
  return entries;
}

// Whether the named transcript is a file that exists: a regular entry of the listing, or, for a
// link, what it leads to.
bool listedTranscriptUsable(const std::string& folder, const session::sessionFolderEntry& e) {
  if (e.regular) return true;
  if (e.dir) return false;
  return sessionFileExists(folder + "/" + e.name);
}

// Reads the whole file into buf, leaving simdjson's padding behind the content; the content's
// length, or none when the file cannot be read.
std::optional<size_t> readPadded(const std::string& path, std::string& buf) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  size_t n = 0;
  if (buf.size() < 4096 + simdjson::SIMDJSON_PADDING) buf.resize(4096 + simdjson::SIMDJSON_PADDING);
  for (;;) {
    if (buf.size() - n < 1024 + simdjson::SIMDJSON_PADDING) buf.resize(buf.size() * 2);
    const ssize_t got =
        ::read(fd.get(), buf.data() + n, buf.size() - n - simdjson::SIMDJSON_PADDING);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  std::memset(buf.data() + n, 0, simdjson::SIMDJSON_PADDING);
  return n;
}

// The member names of the record, in the order of acpSessionMeta; the last member matching a name
// (without regard to ASCII case) counts, as for the full decoder.
enum listedField : size_t {
  kFieldSessionID,
  kFieldCwd,
  kFieldModel,
  kFieldEffortOverride,
  kFieldRuntimeProfile,
  kFieldToolApprovalMode,
  kFieldCollaborationMode,
  kFieldTitle,
  kFieldCreatedAt,
  kFieldUpdatedAt,
  kFieldActiveTranscript,
  kListedFields
};
constexpr std::array<std::string_view, kListedFields> kListedFieldNames = {"sessionId",
                                                                           "cwd",
                                                                           "model",
                                                                           "effortOverride",
                                                                           "runtimeProfile",
                                                                           "toolApprovalMode",
                                                                           "collaborationMode",
                                                                           "title",
                                                                           "createdAt",
                                                                           "updatedAt",
                                                                           "activeTranscript"};

// A text member: absent or null gives nothing, a string its text; false for another type.
bool listedText(const std::optional<dom::element>& v, std::string_view* out) {
  if (!v || v->is_null()) return true;
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return false;
  if (out != nullptr) *out = s;
  return true;
}

// The record as the full decoder reads it, or none where it refuses the file.
std::optional<acpSessionMeta> decodeListedMetaFully(const char* data, size_t n) {
  auto m = decodeACPMeta(std::string_view(data, n));
  if (!m) return std::nullopt;
  return std::move(*m);
}

// A parse failure of simdjson over a number the full decoder keeps as text (one too large for 64
// bits, say).
bool isNumberError(simdjson::error_code e) {
  return e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE;
}

// The record of one metadata file as the list needs it; none when the file is one the full
// decoder refuses. The common file is read here; one with a stored status (whose members this
// reader does not check) or a number simdjson cannot hold goes to the full decoder, so the list
// shows exactly the files that open.
std::optional<acpSessionMeta> decodeListedMeta(dom::parser& parser, const char* data, size_t n) {
  dom::element root;
  if (const simdjson::error_code e = parser.parse(data, n, false).get(root);
      e != simdjson::SUCCESS) {
    if (isNumberError(e)) return decodeListedMetaFully(data, n);
    return std::nullopt;
  }
  acpSessionMeta m;
  if (root.is_null()) return m;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::array<std::optional<dom::element>, kListedFields> f;
  for (dom::key_value_pair member : obj) {
    for (size_t i = 0; i < kListedFields; ++i) {
      if (jd::KeyMatches(member.key, kListedFieldNames[i])) f[i] = member.value;
    }
    if (jd::KeyMatches(member.key, "status") && !member.value.is_null()) {
      return decodeListedMetaFully(data, n);
    }
  }
  std::array<std::string_view, kListedFields> text{};
  for (size_t i = 0; i < kListedFields; ++i) {
    if (!listedText(f[i], &text[i])) return std::nullopt;
  }
  for (size_t i : {kFieldCreatedAt, kFieldUpdatedAt}) {
    if (!f[i] || f[i]->is_null()) continue;
    auto t = parseACPMetaTime(text[i]);
    if (!t) return std::nullopt;
    (i == kFieldCreatedAt ? m.CreatedAt : m.UpdatedAt) = *t;
  }
  m.SessionID = std::string(text[kFieldSessionID]);
  m.Cwd = std::string(text[kFieldCwd]);
  m.Title = std::string(text[kFieldTitle]);
  m.ActiveTranscript = std::string(text[kFieldActiveTranscript]);
  return m;
}

// ---- The list --------------------------------------------------------------------------------

// cleaned_filter: the filter after paths::CleanPath, or empty for none.
bool filterMatches(const std::string& cleaned_filter, std::string_view cwd) {
  return cleaned_filter.empty() || paths::CleanPath(cwd) == cleaned_filter;
}

bool laterThan(const std::optional<acpMetaTime>& a, const std::optional<acpMetaTime>& b) {
  if (!a) return false;
  return !b || a->time > b->time;
}

// ---- Session files ---------------------------------------------------------------------------

// The refusal of a removal whose session lease could not be taken: -32600 with the in-use text
// when another runtime holds it, -32600 "... retry" when this process is opening or closing the
// session right now, else -32603 with the lease error.
base::Error deleteLeaseRefusal(std::string_view method, const std::string& path,
                               const base::Error& err) {
  if (!base::Is(err, session::ErrSessionLeaseHeld)) {
    return rpcError(kInternalError, method, "session lease: " + err.Message());
  }
  if (session::sessionLeaseHeldLocally(path)) {
    return rpcError(kInvalidRequest, method,
                    "this session is being opened or closed in this process; retry");
  }
  return rpcError(kInvalidRequest, method, control::SessionInUseMessage(err));
}

bool folderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The close or delete of one id under way, given up when it goes out of scope.
class transitionClaim {
 public:
  transitionClaim(service& svc, std::string id) : svc_(svc), id_(std::move(id)) {
    svc_.beginTransition(id_);
  }
  transitionClaim(const transitionClaim&) = delete;
  transitionClaim& operator=(const transitionClaim&) = delete;
  ~transitionClaim() { svc_.endTransition(id_); }

 private:
  service& svc_;
  std::string id_;
};

// The "sessionId" of a close or delete request.
base::Result<std::string> decodeSessionIDParams(std::string_view params, std::string_view record) {
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(obj.error());
  std::string id;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "sessionId"), id,
                                         fmt::format("Go struct field {}.sessionId", record))) {
    return base::Fail(err);
  }
  return id;
}

}  // namespace

// ---- Listing ---------------------------------------------------------------------------------

base::Json ToJson(const SessionInfo& info) {
  base::Json v = base::Json::object();
  v["sessionId"] = info.SessionID;
  v["cwd"] = info.Cwd;
  if (!info.Title.empty()) v["title"] = info.Title;
  if (!info.UpdatedAt.empty()) v["updatedAt"] = info.UpdatedAt;
  if (info.MessageCount) {
    base::Json meta = base::Json::object();
    meta["messageCount"] = *info.MessageCount;
    v["_meta"] = std::move(meta);
  }
  return v;
}

base::Result<std::vector<acpSessionMeta>> listACPMetas(std::string_view folder_in) {
  const std::string folder(folder_in);
  auto names = listFolderNames(folder);
  if (!names) return base::Fail(names.error());
  std::sort(names->begin(), names->end(),
            [](const session::sessionFolderEntry& a, const session::sessionFolderEntry& b) {
              return a.name < b.name;
            });
  std::unordered_map<std::string_view, const session::sessionFolderEntry*> by_name;
  by_name.reserve(names->size());
  for (const session::sessionFolderEntry& e : *names) by_name.emplace(e.name, &e);

  std::vector<acpSessionMeta> out;
  dom::parser parser;
  std::string buf;
  std::string sibling;
  for (const session::sessionFolderEntry& e : *names) {
    const std::string_view name = e.name;
    if (!name.ends_with(kListedMetaSuffix)) continue;
    const std::string_view stem = name.substr(0, name.size() - kListedMetaSuffix.size());
    sibling.assign(stem).append(session::kCleanupPendingSuffix);
    if (by_name.contains(sibling)) continue;
    sibling.assign(stem).append(kListedTranscriptSuffix);
    auto transcript = by_name.find(sibling);
    if (transcript == by_name.end() || !listedTranscriptUsable(folder, *transcript->second)) {
      continue;
    }
    if (e.dir) continue;
    const std::optional<size_t> n = readPadded(folder + "/" + e.name, buf);
    if (!n) continue;
    std::optional<acpSessionMeta> m = decodeListedMeta(parser, buf.data(), *n);
    if (!m) continue;
    if (m->SessionID.empty()) m->SessionID = std::string(stem);
    if (m->Cwd.empty()) continue;
    out.push_back(std::move(*m));
  }
  return out;
}

SessionInfo sessionInfoFromMeta(const acpSessionMeta& m) {
  SessionInfo info;
  info.SessionID = m.SessionID;
  info.Cwd = m.Cwd;
  info.Title = m.Title;
  if (m.UpdatedAt) info.UpdatedAt = formatACPMetaTime(m.UpdatedAt);
  return info;
}

std::vector<SessionInfo> sessionListEntries(std::vector<acpSessionMeta> stored,
                                            std::vector<SessionInfo> live,
                                            std::string_view filter_in) {
  const std::string filter = filter_in.empty() ? std::string() : paths::CleanPath(filter_in);
  // One record per id.
  std::vector<acpSessionMeta> kept;
  std::unordered_map<std::string, size_t> at;
  for (acpSessionMeta& m : stored) {
    auto [it, fresh] = at.try_emplace(m.SessionID, kept.size());
    if (fresh) {
      kept.push_back(std::move(m));
      continue;
    }
    acpSessionMeta& prev = kept[it->second];
    const bool prev_redirect = !isBlank(prev.ActiveTranscript);
    const bool next_redirect = !isBlank(m.ActiveTranscript);
    const bool replace =
        prev_redirect != next_redirect ? prev_redirect : laterThan(m.UpdatedAt, prev.UpdatedAt);
    if (replace) prev = std::move(m);
  }

  // The entries with the instants they sort by: a stored record's own time, a live entry's text
  // read back (absent or unreadable counts as the earliest of all).
  struct keyed {
    std::optional<base::Time> at;
    SessionInfo info;
  };
  std::vector<keyed> entries;
  entries.reserve(kept.size() + live.size());
  std::unordered_map<std::string, size_t> entry_at;
  for (const acpSessionMeta& m : kept) {
    if (!filterMatches(filter, m.Cwd)) continue;
    entry_at[m.SessionID] = entries.size();
    entries.push_back({m.UpdatedAt ? std::optional<base::Time>(m.UpdatedAt->time) : std::nullopt,
                       sessionInfoFromMeta(m)});
  }
  for (SessionInfo& info : live) {
    if (!filterMatches(filter, info.Cwd)) continue;
    keyed entry{std::nullopt, std::move(info)};
    if (!entry.info.UpdatedAt.empty()) {
      if (auto parsed = base::ParseRfc3339(entry.info.UpdatedAt)) entry.at = *parsed;
    }
    if (auto it = entry_at.find(entry.info.SessionID); it != entry_at.end()) {
      entries[it->second] = std::move(entry);
    } else {
      entry_at[entry.info.SessionID] = entries.size();
      entries.push_back(std::move(entry));
    }
  }

  // Newest first, equal times by id.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const keyed& a = entries[x];
    const keyed& b = entries[y];
    if (a.at != b.at) {
      if (!a.at || !b.at) return a.at.has_value();
      return *a.at > *b.at;
    }
    return a.info.SessionID < b.info.SessionID;
  });
  std::vector<SessionInfo> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(entries[i].info));
  return out;
}

SessionInfo acpSession::info() {
  acpSessionMeta m;
  std::shared_ptr<acpController> c;
  {
    std::lock_guard lock(mu);
    m = metaLocked();
    c = ctrl;
  }
  SessionInfo out = sessionInfoFromMeta(m);
  if (c) {
    if (const size_t n = c->History().size(); n > 0) out.MessageCount = n;
  }
  return out;
}

// ---- Removal ---------------------------------------------------------------------------------

base::Error deleteSessionFiles(std::string_view transcript) {
  if (transcript.empty()) return {};
  // The metadata file goes right after the transcript, before the session's side files.
  const std::string meta[] = {acpMetaPath(transcript)};
  return control::RemoveSessionArtifacts(transcript, meta);
}

void delayedDeleteSessionFiles(const std::string& transcript,
                               const control::SessionDestroyHandle& h, delayedRemovalGate* gate) {
  control::RunDelayedRemoval(
      h, gate, transcript, [&] { return deleteSessionFiles(transcript); },
      "acp: delayed session delete failed");
}

namespace {

struct delayedRemovalSet {
  std::mutex mu;
  std::multiset<std::string, std::less<>> paths;
};

// Never destroyed: a removal thread may end after the statics of the process.
delayedRemovalSet& delayedRemovalsInFlight() {
  static auto* set = new delayedRemovalSet;
  return *set;
}

}  // namespace

void beginDelayedRemoval(std::string_view transcript) {
  delayedRemovalSet& set = delayedRemovalsInFlight();
  std::lock_guard lock(set.mu);
  set.paths.insert(session::canonicalSessionSavePath(transcript));
}

void endDelayedRemoval(std::string_view transcript) {
  delayedRemovalSet& set = delayedRemovalsInFlight();
  std::lock_guard lock(set.mu);
  if (auto it = set.paths.find(session::canonicalSessionSavePath(transcript));
      it != set.paths.end()) {
    set.paths.erase(it);
  }
}

bool delayedRemovalInFlight(std::string_view transcript) {
  if (base::TrimSpace(transcript).empty()) return false;
  delayedRemovalSet& set = delayedRemovalsInFlight();
  std::lock_guard lock(set.mu);
  return set.paths.contains(session::canonicalSessionSavePath(transcript));
}

void delayedRemovals::start(std::string transcript, control::SessionDestroyHandle h) {
  removals_.Start([transcript = std::move(transcript),
                   h = std::move(h)](control::DelayedRemovalGate& gate) {
    delayedDeleteSessionFiles(transcript, h, &gate);
    endDelayedRemoval(transcript);
  });
}

base::Error ReconcileCleanupPending(std::string_view folder) {
  return session::ReconcileCleanupPending(folder,
                                          [](const std::string& transcript, const std::string&,
                                             const session::CleanupPendingMeta&) -> base::Error {
                                            // A marker beside a side file
                                            // (".events.cleanup-pending.json") names no session.
                                            if (!isTranscriptPath(transcript)) return {};
                                            // A removal of this process still waits for the
                                            // session's jobs; its marker stays.
                                            if (delayedRemovalInFlight(transcript)) return {};
                                            return deleteSessionFiles(transcript);
                                          });
}

// ---- The methods -----------------------------------------------------------------------------

void service::beginTransition(std::string_view id) {
  std::unique_lock lock(mu_);
  transitionCv_.wait(lock, [&] { return !transitioning_.contains(id); });
  transitioning_.emplace(id);
}

void service::endTransition(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    if (auto it = transitioning_.find(id); it != transitioning_.end()) transitioning_.erase(it);
  }
  transitionCv_.notify_all();
}

std::shared_ptr<acpSession> service::sessionAfterTransition(std::string_view id) {
  std::unique_lock lock(mu_);
  transitionCv_.wait(lock, [&] { return !transitioning_.contains(id); });
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<Reply> service::sessionList(const base::Context&, std::string_view params) {
  constexpr std::string_view kMethod = "session/list";
  std::string cwd, cursor;
  if (!isBlank(params)) {
    auto obj = ParseParams(params, true);
    if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
    base::Error err =
        jd::DecodeString(jd::Field(*obj, "cwd"), cwd, "Go struct field SessionListParams.cwd");
    if (!err) {
      err = jd::DecodeString(jd::Field(*obj, "cursor"), cursor,
                             "Go struct field SessionListParams.cursor");
    }
    if (err) return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  const std::string filter = trimText(cwd);
  if (!filter.empty() && !paths::IsAbs(filter)) {
    return base::Fail(rpcError(kInvalidParams, kMethod, "cwd must be an absolute path"));
  }
  if (!isBlank(cursor)) return base::Fail(rpcError(kInvalidParams, kMethod, "unsupported cursor"));

  std::vector<acpSessionMeta> stored;
  if (const std::string dir = sessionDir(); !dir.empty()) {
    auto listed = listACPMetas(dir);
    if (!listed) return base::Fail(rpcError(kInternalError, kMethod, listed.error().Message()));
    stored = std::move(*listed);
  }
  std::vector<SessionInfo> live;
  for (const auto& s : liveSessions()) live.push_back(s->info());

  base::Json sessions = base::Json::array();
  for (const SessionInfo& info : sessionListEntries(std::move(stored), std::move(live), filter)) {
    sessions.push_back(ToJson(info));
  }
  base::Json result = base::Json::object();
  result["sessions"] = std::move(sessions);
  return JsonReply(result);
}

base::Result<Reply> service::sessionClose(const base::Context&, std::string_view params) {
  constexpr std::string_view kMethod = "session/close";
  auto id = decodeSessionIDParams(params, "SessionCloseParams");
  if (!id) return base::Fail(rpcError(kInvalidParams, kMethod, id.error().Message()));
  if (base::Error err = validateSessionID(kMethod, *id)) return base::Fail(err);
  // A second close or delete of the id waits for the first, then finds it no longer live.
  const transitionClaim claim(*this, *id);
  if (auto s = takeSession(*id)) {
    s->abortAndWait();
    if (auto ctrl = s->currentCtrl()) ctrl->Close();
    s->releaseSessionLease();
  }
  return JsonReply(base::Json::object());
}

base::Result<Reply> service::sessionDelete(const base::Context&, std::string_view params) {
  constexpr std::string_view kMethod = "session/delete";
  auto decoded = decodeSessionIDParams(params, "SessionDeleteParams");
  if (!decoded) return base::Fail(rpcError(kInvalidParams, kMethod, decoded.error().Message()));
  const std::string id = std::move(*decoded);
  if (base::Error err = validateSessionID(kMethod, id)) return base::Fail(err);
  // A second close or delete of the id waits for the first, then finds no live session (and,
  // after a delete, no files) rather than this process's own lease.
  const transitionClaim claim(*this, id);

  const std::string dir = sessionDir();
  const std::string plain = dir.empty() ? std::string() : transcriptPath(dir, id);
  std::string p;
  bool background = false;
  // The session counts as deleted before it leaves the registry, so a rebuild that finds it
  // gone answers that it is deleted, not closed.
  if (std::shared_ptr<acpSession> live = session(id)) {
    std::lock_guard lock(live->mu);
    live->deleted = true;
  }
  std::shared_ptr<acpSession> s = takeSession(id);
  std::optional<control::SessionDestroyHandle> handle;
  // The leases this removal holds until the files are gone, so no runtime opens the session
  // while they go.
  std::vector<std::shared_ptr<session::SessionLease>> held;
  auto releaseHeld = [&] {
    for (const auto& lease : held) session::ReleaseSessionLease(lease);
    held.clear();
  };
  if (s) {
    s->deleteAndWait();
    p = s->currentTranscript();
    std::shared_ptr<acpController> ctrl = s->currentCtrl();
    handle = ctrl->BeginDestroySession(p);
    const jobs::TeardownResult waited = handle->Wait();
    if (!waited.TimedOut.empty()) {
      // The jobs are still stopping: the session is hidden until the background removal, which
      // keeps no lease, has run.
      beginDelayedRemoval(p);
      const base::Error marked = session::MarkCleanupPending(p, "delete");
      removals_.start(p, *handle);
      ctrl->CloseAfterDestroy();
      s->releaseSessionLease();
      if (marked) return base::Fail(rpcError(kInternalError, kMethod, marked.Message()));
      background = true;
    } else {
      ctrl->CloseAfterDestroy();
    }
  }
  if (p.empty() && !dir.empty()) {
    p = resolveTranscriptPath(dir, id);
    // An id such as "A.events" names a side file of session A, not a session: nothing to remove.
    if (!isTranscriptPath(p) || !isTranscriptPath(plain)) return JsonReply(base::Json::object());
    // Its removal already runs here and waits for the session's jobs.
    if (delayedRemovalInFlight(p) || delayedRemovalInFlight(plain)) {
      return JsonReply(base::Json::object());
    }
    // Without the folder there are no files (and taking a lease would create it).
    if (!folderExists(dir)) return JsonReply(base::Json::object());
    for (const std::string& path : {p, plain}) {
      if (path == plain && plain == p && !held.empty()) break;
      auto lease = session::TryAcquireSessionLease(path);
      if (!lease) {
        releaseHeld();
        return base::Fail(deleteLeaseRefusal(kMethod, path, lease.error()));
      }
      held.push_back(std::move(*lease));
    }
  }

  if (!p.empty() && !background) {
    base::Error err = deleteSessionFiles(p);
    // The lease of a live session goes once its files are gone (or the removal failed).
    if (s) s->releaseSessionLease();
    if (err) {
      releaseHeld();
      return base::Fail(rpcError(kInternalError, kMethod, err.Message()));
    }
    if (handle && handle->Finish) handle->Finish();
  } else if (s) {
    s->releaseSessionLease();
  }

  if (!plain.empty() && plain != p && isTranscriptPath(plain) && !delayedRemovalInFlight(plain)) {
    std::shared_ptr<session::SessionLease> plain_lease;
    if (held.empty()) {
      auto lease = session::TryAcquireSessionLease(plain);
      if (lease) plain_lease = std::move(*lease);
    }
    if (held.empty() && !plain_lease) {
      // The id-keyed transcript of a session that moved on is open elsewhere.
      base::log::Warn("acp: session delete keeps a transcript in use elsewhere", {{"path", plain}});
    } else {
      base::Error err = deleteSessionFiles(plain);
      session::ReleaseSessionLease(plain_lease);
      if (err) {
        releaseHeld();
        return base::Fail(rpcError(kInternalError, kMethod, err.Message()));
      }
    }
  }
  releaseHeld();
  return JsonReply(base::Json::object());
}

}  // namespace kestovan::acp
