// The ACP metadata file beside each session transcript ("<stem>.acp.json"): what the transcript
// alone cannot tell an editor (working folder, model and modes, title, times), its reading and
// writing, session ids, transcript paths and the saves after a turn.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/service.h"
#include "acp/status.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "store/naming.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// acpMetaPath puts this in place of the transcript's extension, so "dir/a.jsonl" and
// "dir/a.acp.json" share a folder and a stem.
constexpr std::string_view kMetaSuffix = ".acp.json";
// A limit in runes, not bytes, and it includes the three dots that previewTitle appends to a cut
// title.
constexpr size_t kTitleRunes = 80;

// The offset of the last element of a path ("/" and "\" both end an element).
size_t lastElementStart(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// The path without the extension of its last element.
std::string_view withoutExtension(std::string_view path) {
  const size_t start = lastElementStart(path);
  const size_t dot = path.rfind('.');
  // A dot ahead of the last element belongs to a folder name: in "/a.b/c" the dot is at 2 and the
  // element starts at 5, so the path comes back whole.
  if (dot == std::string_view::npos || dot < start) return path;
  return path.substr(0, dot);
}

// Names the offending key in type errors, so a bad "cwd" is reported under "acpSessionMeta.cwd".
std::string fieldPath(std::string_view key) {
  return fmt::format("Go struct field acpSessionMeta.{}", key);
}

base::Time utcNow() { return base::RealClock().Now(); }

}  // namespace

// A missing time is written as the zero-time text, which parseACPMetaTime turns back into a
// missing one, so the absence survives a save and a load.
std::string formatACPMetaTime(const std::optional<acpMetaTime>& t) {
  if (!t) return std::string(base::kZeroTimeText);
  if (t->offsetSeconds == 0) return base::FormatRfc3339(t->time);
  // The wall time at the offset, its "Z" replaced by the offset.
  std::string out = base::FormatRfc3339(t->time + std::chrono::seconds(t->offsetSeconds));
  out.pop_back();
  // The sign is written separately, so the division works on the magnitude: -19800 gives 5 hours
  // and 1800 seconds over, written "-05:30".
  const int offset = std::abs(t->offsetSeconds);
  out += fmt::format("{}{:02d}:{:02d}", t->offsetSeconds < 0 ? '-' : '+', offset / 3600,
                     offset % 3600 / 60);
  return out;
}

base::Result<std::optional<acpMetaTime>> parseACPMetaTime(std::string_view text) {
  // The zero-time text must be caught before the parse, or a time that was never set would load as
  // a real date.
  if (text == base::kZeroTimeText) return std::optional<acpMetaTime>();
  auto t = base::ParseRfc3339(text);
  if (!t) return base::Fail(t.error());
  // The parse has checked the form: "Z" (or "z") or "+hh:mm"/"-hh:mm" ends the text.
  int offset = 0;
  // Reading the last character needs non-empty text, which the successful parse above guarantees.
  if (const char last = text.back(); last != 'Z' && last != 'z') {
    // The numeric form is six characters long. For "+05:30", digits 1-2 give 5 hours and digits
    // 4-5 give 30 minutes, together 19800 seconds.
    const std::string_view zone = text.substr(text.size() - 6);
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
             ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  // The offset is kept beside the time so that formatACPMetaTime can write the same zone back.
  return std::optional<acpMetaTime>(acpMetaTime(*t, offset));
}

base::Error decodeACPMetaTime(const base::Json* v, std::optional<acpMetaTime>& out,
                              std::string_view path) {
  // An absent key and a JSON null are both accepted and leave out as it was.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return jd::TypeError(*v, path, "time.Time");
  auto t = parseACPMetaTime(v->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return {};
}

// The id, the folder and both times are always written; the other keys appear only when they hold
// something, and decodeACPMeta leaves a field at its default when its key is absent.
std::string encodeACPMeta(const acpSessionMeta& m) {
  base::Json v = base::Json::object();
  v["sessionId"] = m.SessionID;
  v["cwd"] = m.Cwd;
  if (!m.Model.empty()) v["model"] = m.Model;
  // Tested for presence rather than emptiness: an override set to the empty string is still
  // written, which keeps it distinct from no override at all.
  if (m.EffortOverride) v["effortOverride"] = *m.EffortOverride;
  if (!m.RuntimeProfile.empty()) v["runtimeProfile"] = m.RuntimeProfile;
  if (!m.ToolApprovalMode.empty()) v["toolApprovalMode"] = m.ToolApprovalMode;
  if (!m.CollaborationMode.empty()) v["collaborationMode"] = m.CollaborationMode;
  if (!m.Title.empty()) v["title"] = m.Title;
  v["createdAt"] = formatACPMetaTime(m.CreatedAt);
  v["updatedAt"] = formatACPMetaTime(m.UpdatedAt);
  if (m.Status) v["status"] = ToJson(*m.Status);
  if (!m.ActiveTranscript.empty()) v["activeTranscript"] = m.ActiveTranscript;
  return base::WriteJson(v, base::JsonWriteOptions{.indent = "  ", .trailing_newline = true});
}

base::Result<acpSessionMeta> decodeACPMeta(std::string_view text) {
  auto v = base::ParseJsonKeepNumbers(text);
  if (!v) return base::Fail(v.error());
  acpSessionMeta m;
  // A file holding just null decodes to an empty record, not to an error.
  if (v->is_null()) return m;
  if (!v->is_object()) return base::Fail(jd::TypeError(*v, "Go value", "acp.acpSessionMeta"));
  // Shared by all the field reads below. Each one runs only while this is unset, so the first
  // failure is the one reported and later fields are skipped.
  base::Error err;
  auto str = [&](std::string_view key, std::string& out) {
    if (!err) err = jd::DecodeString(jd::Field(*v, key), out, fieldPath(key));
  };
  str("sessionId", m.SessionID);
  str("cwd", m.Cwd);
  str("model", m.Model);
  // Decoded through a temporary so that an absent or null key leaves the optional unset, while an
  // empty string sets it.
  if (const base::Json* effort = jd::Field(*v, "effortOverride");
      !err && effort && !effort->is_null()) {
    std::string value;
    err = jd::DecodeString(effort, value, fieldPath("effortOverride"));
    if (!err) m.EffortOverride = std::move(value);
  }
  str("runtimeProfile", m.RuntimeProfile);
  str("toolApprovalMode", m.ToolApprovalMode);
  str("collaborationMode", m.CollaborationMode);
  str("title", m.Title);
  if (!err)
    err = decodeACPMetaTime(jd::Field(*v, "createdAt"), m.CreatedAt, fieldPath("createdAt"));
  if (!err)
    err = decodeACPMetaTime(jd::Field(*v, "updatedAt"), m.UpdatedAt, fieldPath("updatedAt"));
  if (const base::Json* status = jd::Field(*v, "status"); !err && status && !status->is_null()) {
    auto stored = decodePersistedStatusTelemetry(*status, "acpSessionMeta", "status");
    if (stored) {
      m.Status = std::move(*stored);
    } else {
      err = stored.error();
    }
  }
  str("activeTranscript", m.ActiveTranscript);
  // The partly filled record is dropped on any field error; callers get a full decode or none.
  if (err) return base::Fail(err);
  return m;
}

std::string acpMetaPath(std::string_view transcript) {
  // An empty result tells loadACPMeta and saveACPMeta that there is no file to work on, and both
  // then return without an error.
  if (transcript.empty()) return {};
  return std::string(withoutExtension(transcript)) + std::string(kMetaSuffix);
}

std::string sessionIDFromTranscript(std::string_view transcript) {
  // Just the last extension is cut, so "d/a.b.jsonl" yields the id "a.b".
  std::string_view stem = withoutExtension(transcript);
  return std::string(stem.substr(lastElementStart(stem)));
}

bool sessionFileExists(std::string_view path) {
  struct stat st {};
  // Any stat failure counts as absent, and so does a folder. Links are followed, so a dangling one
  // is absent too.
  return !path.empty() && ::stat(std::string(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Three outcomes: an error when the file can't be read or decoded, an empty optional when there is
// no file, otherwise the record.
base::Result<std::optional<acpSessionMeta>> loadACPMeta(std::string_view transcript) {
  const std::string path = acpMetaPath(transcript);
  if (path.empty()) return std::optional<acpSessionMeta>();
  auto data = fileutil::ReadFile(path);
  if (!data) {
    // A missing file is the one read failure that is not an error; others, such as denied
    // permission, are passed on.
    if (base::ErrnoOf(data.error()) == ENOENT) return std::optional<acpSessionMeta>();
    return base::Fail(data.error());
  }
  auto m = decodeACPMeta(*data);
  if (!m) return base::Fail(base::Errorf("decode ACP session metadata {}: {}", path, m.error()));
  return std::optional<acpSessionMeta>(std::move(*m));
}

// The record is taken by value, so the defaults filled in here reach the file but not the caller's
// copy.
base::Error saveACPMeta(std::string_view transcript, acpSessionMeta m) {
  const std::string path = acpMetaPath(transcript);
  if (path.empty()) return {};
  if (m.SessionID.empty()) m.SessionID = sessionIDFromTranscript(transcript);
  // CreatedAt must be settled first, because UpdatedAt falls back to it; a record with neither
  // gets the same time for both.
  if (!m.CreatedAt) m.CreatedAt = utcNow();
  if (!m.UpdatedAt) m.UpdatedAt = m.CreatedAt;
  const std::string dir = paths::Dir(path);
  // Private like the transcripts beside it.
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) return err;
  // The new content goes to a temporary file in the target's own folder and then replaces the
  // target, so a failed write leaves the previous metadata in place.
  auto tmp = fileutil::WriteTempFile(dir, ".acp-session.", ".tmp", encodeACPMeta(m), 0600);
  if (!tmp) {
    return base::Errorf("write acp session meta {}: {} {}", path, tmp.error().step,
                        tmp.error().cause);
  }
  // When the replacement fails, the temporary file is removed so that it doesn't pile up beside
  // the transcripts.
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, path)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

std::string previewTitle(std::string_view text) {
  std::string joined;
  // Splitting into words and joining with single spaces folds line breaks and runs of blanks; text
  // made of blanks alone gives an empty title.
  for (const std::string& word : base::UnicodeFields(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (base::RuneCount(joined) <= kTitleRunes) return joined;
  // For a joined text of 100 runes this keeps 77 and adds "...", which makes exactly 80.
  return std::string(base::FirstRunes(joined, kTitleRunes - 3)) + "...";
}

std::string titleFromHistory(const std::vector<provider::Message>& messages) {
  for (const provider::Message& msg : messages) {
    if (msg.Role != "user") continue;
    // A user message with blank content is passed over, and the search goes on to the next one.
    if (std::string title = previewTitle(msg.Content); !title.empty()) return title;
  }
  return {};
}

acpSessionMeta metadataForLoadedSession(std::string_view transcript, std::string_view id,
                                        std::string_view cwd,
                                        const std::vector<provider::Message>& messages) {
  // Read once, so that every fallback below uses the same moment.
  const base::Time now = utcNow();
  acpSessionMeta m;
  auto stored = loadACPMeta(transcript);
  // A stored record wins over what can be derived. A metadata file that fails to load is treated
  // like a missing one, so the session still gets a record.
  if (stored && *stored) {
    m = std::move(**stored);
  } else {
    m.SessionID = std::string(id);
    m.Cwd = std::string(cwd);
    m.Title = titleFromHistory(messages);
    // The transcript's modification time stands in for both dates; the current time is used when
    // stat fails.
    base::Time modified = now;
    struct stat st {};
    if (::stat(std::string(transcript).c_str(), &st) == 0) {
      modified = base::Time(std::chrono::duration_cast<base::Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    m.CreatedAt = modified;
    m.UpdatedAt = modified;
  }
  // These defaults also fill gaps in a stored record. The folder is different: a non-empty cwd
  // from the caller replaces the stored one.
  if (m.SessionID.empty()) m.SessionID = std::string(id);
  if (!cwd.empty()) m.Cwd = std::string(cwd);
  if (m.Title.empty()) m.Title = titleFromHistory(messages);
  if (!m.CreatedAt) m.CreatedAt = now;
  if (!m.UpdatedAt) m.UpdatedAt = m.CreatedAt;
  return m;
}

base::Error validateSessionID(std::string_view method, std::string_view id) {
  if (base::TrimSpace(id).empty()) {
    return NewRPCError(kInvalidParams, fmt::format("{}: missing sessionId", method));
  }
  // The id becomes a file name in transcriptPath. The character check below allows dots, so the
  // two special folder names have to be refused here.
  bool valid = id != "." && id != "..";
  for (char c : id) {
    // The test is per byte, so separators, blanks and every non-ASCII character make the id
    // invalid.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) valid = false;
  }
  if (!valid) return NewRPCError(kInvalidParams, fmt::format("{}: invalid sessionId", method));
  return {};
}

std::string transcriptPath(std::string_view dir, std::string_view id) {
  return paths::Join({dir, std::string(id) + ".jsonl"});
}

// Follows one redirect at most. If the metadata of "s1.jsonl" names "s1-b.jsonl", that file is
// used when it exists and its own metadata carries the id "s1"; in every other case, load errors
// included, the plain path is returned.
std::string resolveTranscriptPath(std::string_view dir, std::string_view id) {
  const std::string plain = transcriptPath(dir, id);
  auto stored = loadACPMeta(plain);
  if (!stored || !*stored) return plain;
  const std::string active = base::Trimmed((*stored)->ActiveTranscript);
  // A redirect must be a bare file name, which keeps it within dir, and one that names the plain
  // transcript itself changes nothing.
  if (active.empty() || active == paths::Base(plain) ||
      active.find_first_of("/\\") != std::string::npos) {
    return plain;
  }
  // A redirect to a side file (an event log, say) is no redirect.
  if (!store::IsSessionTranscriptName(active)) return plain;
  const std::string branch = paths::Join({dir, active});
  if (!sessionFileExists(branch)) return plain;
  auto branch_meta = loadACPMeta(branch);
  // The branch has to claim the same session id, so a stale redirect can't open another session's
  // transcript.
  if (branch_meta && *branch_meta && (*branch_meta)->SessionID == id) return branch;
  return plain;
}

bool isTranscriptPath(std::string_view path) {
  return !path.empty() && store::IsSessionTranscriptName(paths::Base(path));
}

// ---- The session's record --------------------------------------------------------------------

acpSessionMeta acpSession::metaLocked() {
  acpSessionMeta m;
  m.SessionID = id;
  m.Cwd = cwd;
  m.Model = model;
  m.EffortOverride = effortOverride;
  m.RuntimeProfile = runtimeProfile;
  // Both modes are normalized on the way out; the session's own fields stay as they are.
  m.ToolApprovalMode = normalizeACPToolApprovalMode(toolApprovalMode);
  m.CollaborationMode = normalizeACPCollaborationMode(modeID);
  m.Title = title;
  m.CreatedAt = createdAt;
  m.UpdatedAt = updatedAt;
  // Lock order: the session's mu (held by the caller), then the telemetry's.
  if (status) m.Status = status->persisted();
  return m;
}

acpSessionMeta acpSession::meta() {
  // Takes mu itself; code that already holds it, such as persistAfterTurn, calls metaLocked
  // instead.
  std::lock_guard lock(mu);
  return metaLocked();
}

void acpSession::saveMetaIfPresent() {
  acpSessionMeta m;
  std::string path;
  {
    // The record and the path are copied under the lock, and the file work happens after it is
    // released.
    std::lock_guard lock(mu);
    // A deleted session writes nothing: its files are going or gone.
    if (deleted) return;
    m = metaLocked();
    path = transcript;
  }
  // Metadata is not written for a session whose transcript isn't on disk yet.
  if (path.empty() || !sessionFileExists(path)) return;
  (void)saveACPMeta(path, std::move(m));
}

void acpSession::persistAfterTurn(std::string_view prompt) {
  std::shared_ptr<acpController> saved;
  {
    // The shared pointer keeps the controller alive while Snapshot runs without the lock.
    std::lock_guard lock(mu);
    if (deleted) return;
    saved = ctrl;
  }
  (void)saved->Snapshot();
  // The lock was free during the snapshot, so the session may have been deleted or given another
  // controller; both are checked again before anything changes.
  std::lock_guard lock(mu);
  // A deleted session writes nothing, and a rebuilt one is saved by its rebuild.
  if (deleted || ctrl != saved) return;
  // The prompt names the session just once; a title already present is kept.
  if (title.empty()) title = previewTitle(prompt);
  const base::Time now = utcNow();
  updatedAt = now;
  if (!createdAt) createdAt = now;
  // Written with mu still held, so the checks above can't be overtaken by code that takes the same
  // lock.
  if (sessionFileExists(transcript)) (void)saveACPMeta(transcript, metaLocked());
}

// ---- The service's session folder ------------------------------------------------------------

std::string service::sessionDir() {
  // A factory that doesn't implement SessionDirProvider gives null here, and the folder is then
  // looked for among the sessions.
  if (auto* provider = dynamic_cast<SessionDirProvider*>(factory_.get())) {
    if (std::string dir = base::Trimmed(provider->SessionDir()); !dir.empty()) return dir;
  }
  // Lock order: the service's mu_ first, then each session's mu. Taking them the other way round
  // elsewhere could deadlock.
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) {
    std::lock_guard session_lock(s->mu);
    // The first session whose controller reports a folder decides; sessions without a controller
    // are skipped.
    if (s->ctrl && !s->ctrl->SessionDir().empty()) return s->ctrl->SessionDir();
  }
  return {};
}

std::optional<acpSessionMeta> service::loadMeta(std::string_view id) {
  const std::string dir = sessionDir();
  if (dir.empty()) return std::nullopt;
  // The redirect is resolved first, so the metadata comes from the active branch when there is
  // one.
  auto stored = loadACPMeta(resolveTranscriptPath(dir, id));
  // A load error and a missing file look the same to the caller.
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

}  // namespace kestovan::acp
