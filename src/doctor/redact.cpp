#include "doctor/redact.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "agent/subagentstore.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json_scan.h"
#include "doctor/session_dirs.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "secrets/redact.h"
#include "session/eventlog.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/savelock.h"
#include "store/naming.h"

namespace kestovan::doctor {

using provider::Message;

namespace {

constexpr std::string_view kJsonl = ".jsonl";
constexpr std::string_view kGuardianSuffix = ".guardian.jsonl";
constexpr std::string_view kDamagedSuffix = ".events.jsonl.damaged";
constexpr std::string_view kEventLogSuffix = ".events.jsonl";
constexpr std::string_view kMetaSuffix = ".jsonl.meta";
constexpr std::string_view kGoalStateSuffix = ".goal-state.json";
constexpr std::string_view kJobsFolderSuffix = ".jobs";

// path without its ending (which it has).
std::string withoutSuffix(std::string_view path, std::string_view suffix) {
  return std::string(path.substr(0, path.size() - suffix.size()));
}

// The size of the file at path; 0 when it cannot be examined.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool regularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The permission bits a rewrite keeps: the file's own, or 0600 when it has none.
mode_t rewriteMode(const struct stat& st) {
  const mode_t perm = st.st_mode & 0777;
  return perm != 0 ? perm : 0600;
}

// The masked copies of a message list with what a caller wants to know of them.
struct maskedMessages {
  std::vector<Message> messages;
  bool changed = false;  // some message encodes differently once masked
  int64_t size = 0;      // the masked messages' encodings plus one line feed each
};

maskedMessages maskMessages(std::span<const Message> msgs) {
  maskedMessages out;
  out.messages.reserve(msgs.size());
  std::string before;
  std::string after;
  for (const Message& m : msgs) {
    Message masked = secrets::RedactMessage(m);
    after.clear();
    provider::AppendMessage(after, masked);
    out.size += static_cast<int64_t>(after.size()) + 1;
    if (!out.changed) {
      before.clear();
      provider::AppendMessage(before, m);
      out.changed = before != after;
    }
    out.messages.push_back(std::move(masked));
  }
  return out;
}

// Masks every string inside v (member values and array elements, never member names); whether
// any changed. Iterative: a value may nest as deep as the reader allows.
bool maskJsonStrings(base::Json& v) {
  bool changed = false;
  std::vector<base::Json*> pending{&v};
  while (!pending.empty()) {
    base::Json* cur = pending.back();
    pending.pop_back();
    if (cur->is_string()) {
      const std::string& text = cur->get_ref<const std::string&>();
      std::string masked = secrets::Redact(text);
      if (masked != text) {
        *cur = std::move(masked);
        changed = true;
      }
    } else if (cur->is_structured()) {
      // An object yields its member values, an array its elements.
      for (base::Json& child : *cur) pending.push_back(&child);
    }
  }
  return changed;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads a file in pieces and hands out its JSON values one after another, holding no more of the
// file than the value being read and one piece.
class jsonValueReader {
 public:
  explicit jsonValueReader(int fd) : fd_(fd) {}

  enum class Status { kValue, kEnd, kBroken };

  // The next value (kValue, valid until the next call), the clean end of the input (kEnd), or
  // bytes that cannot start or finish an object, including a read failure (kBroken).
  Status Next(std::string_view& value) {
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t start = 0;
    for (;;) {
      while (start < buf_.size() && isJsonSpace(buf_[start])) ++start;
      if (start < buf_.size()) break;
      buf_.clear();
      start = 0;
      const int got = fill();
      if (got < 0) return Status::kBroken;
      if (got == 0) return Status::kEnd;
    }
    if (buf_[start] != '{') return Status::kBroken;
    base::JsonValueEnd scan(start);
    size_t end = scan.Feed(buf_);
    while (end == std::string_view::npos) {
      if (fill() <= 0) return Status::kBroken;  // torn at the end of the file
      end = scan.Feed(buf_);
    }
    value = std::string_view(buf_).substr(start, end - start);
    pos_ = end;
    return Status::kValue;
  }

 private:
  static constexpr size_t kPiece = 1 << 20;

  // Appends the next piece: bytes read, 0 at the end of the file, -1 on a read failure.
  int fill() {
    const size_t old = buf_.size();
    buf_.resize(old + kPiece);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + old, kPiece);
      if (n < 0 && errno == EINTR) continue;
      buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      return n < 0 ? -1 : static_cast<int>(n);
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The walk.

struct folderEntry {
  std::string name;
  bool folder = false;
  bool regular = false;
};

// Every entry of the open folder, with its kind (links not followed); an entry whose kind cannot
// be read is reported and left out.
base::Result<std::vector<folderEntry>> listFolder(const std::string& dir,
                                                  std::vector<std::string>& errors) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + dir));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError("open " + dir, err));
  }
  std::vector<folderEntry> out;
  base::Error failure;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) failure = base::ErrnoError("readdir " + dir);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    folderEntry entry{.name = std::string(name)};
    if (e->d_type != DT_UNKNOWN) {
      entry.folder = e->d_type == DT_DIR;
      entry.regular = e->d_type == DT_REG;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const std::string path = paths::Join({dir, name});
        errors.push_back(path + ": " + base::ErrnoError("lstat " + path).Message());
        continue;
      }
      entry.folder = S_ISDIR(st.st_mode);
      entry.regular = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  if (failure) return base::Fail(failure);
  std::sort(out.begin(), out.end(),
            [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
  return out;
}

void handleFile(const std::string& path, bool dryRun, RedactSessionsResult& out) {
  const sessionFileRole role = classifySessionFile(path);
  if (role.kind == sessionFileKind::kNone) return;
  ++out.FilesScanned;
  if (!role.owner.empty() && sessionRedactionLeaseHeld(role.owner)) {
    ++out.FilesSkipped;
    return;
  }
  redactOutcome o;
  switch (role.kind) {
    case sessionFileKind::kNone:
      return;
    case sessionFileKind::kTranscript:
    case sessionFileKind::kGuardianLog:
      o = redactSessionTranscript(path, dryRun);
      break;
    case sessionFileKind::kDamagedSalvage:
      o = removeDamagedSalvage(path, dryRun);
      break;
    case sessionFileKind::kEventLog: {
      // A log beside its transcript is handled with the transcript.
      struct stat st {};
      if (::stat(role.owner.c_str(), &st) != 0) o = redactSessionTranscript(role.owner, dryRun);
      break;
    }
    case sessionFileKind::kBranchMeta:
      o = redactBranchMeta(role.owner, dryRun);
      break;
    case sessionFileKind::kGoalState:
    case sessionFileKind::kJobRecord:
      o = redactJSONFile(path, dryRun);
      break;
    case sessionFileKind::kJobLog:
      o = redactPlainTextFile(path, dryRun);
      break;
  }
  if (o.err) {
    out.Errors.push_back(path + ": " + o.err.Message());
    return;
  }
  out.FilesChanged += o.files;
  out.BytesRewritten += o.bytes;
}

// Depth first: a folder's entries are all listed before any of its files is handled (a rewrite
// creates and renames files beside the one it replaces, and those must not be visited), then its
// files are handled in name order, then its subfolders are walked in name order.
void walkTree(const std::string& root, bool dryRun, RedactSessionsResult& out) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = listFolder(dir, out.Errors);
    if (!entries) {
      out.Errors.push_back(dir + ": " + entries.error().Message());
      continue;
    }
    std::vector<std::string> subfolders;
    for (const folderEntry& e : *entries) {
      std::string path = paths::Join({dir, e.name});
      if (e.folder) {
        subfolders.push_back(std::move(path));
      } else if (e.regular) {
        handleFile(path, dryRun, out);
      }
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      pending.push_back(std::move(*it));
    }
  }
}

// Masks the text of a session log the session never reads (see redactSessionTranscript).
redactOutcome maskUnreadLog(const std::string& log, bool dryRun) {
  return redactPlainTextFile(log, dryRun);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> redactSessionDirs(const std::vector<std::string>& dirs) {
  const std::vector<std::string> given = dirs.empty() ? sessionBundleSearchDirs() : dirs;
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& raw : given) {
    std::string dir = base::Trimmed(raw);
    if (dir.empty()) continue;
    if (auto abs = paths::Abs(dir)) dir = std::move(*abs);
    dir = paths::CleanPath(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (seen.insert(dir).second) out.push_back(std::move(dir));
  }
  std::sort(out.begin(), out.end());
  return out;
}

sessionFileRole classifySessionFile(std::string_view path) {
  const std::string name = paths::Base(path);
  auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
  if (store::IsSessionTranscriptName(name)) {
    return {sessionFileKind::kTranscript, std::string(path)};
  }
  if (ends(kGuardianSuffix)) return {sessionFileKind::kGuardianLog, std::string(path)};
  if (ends(kDamagedSuffix)) {
    return {sessionFileKind::kDamagedSalvage,
            withoutSuffix(path, kDamagedSuffix) + std::string(kJsonl)};
  }
  if (ends(kEventLogSuffix)) {
    return {sessionFileKind::kEventLog, withoutSuffix(path, kEventLogSuffix) + std::string(kJsonl)};
  }
  if (ends(kMetaSuffix)) return {sessionFileKind::kBranchMeta, withoutSuffix(path, ".meta")};
  if (ends(kGoalStateSuffix)) {
    return {sessionFileKind::kGoalState,
            withoutSuffix(path, kGoalStateSuffix) + std::string(kJsonl)};
  }
  const std::string folder = paths::Dir(path);
  if (paths::Base(folder).ends_with(kJobsFolderSuffix)) {
    const std::string owner = withoutSuffix(folder, kJobsFolderSuffix) + std::string(kJsonl);
    if (ends(".json")) return {sessionFileKind::kJobRecord, owner};
    if (ends(".log")) return {sessionFileKind::kJobLog, owner};
  }
  return {};
}

namespace {

// The parent transcript of a subagent run "<folder>/subagents/<ref>.jsonl", named by the
// "parentSession" of its "<ref>.meta.json": "<folder>/<parent>.jsonl". "" when the transcript is
// not in a subagents folder or the record names no parent.
std::string subagentParentTranscript(const std::string& transcript) {
  const std::string dir = paths::Dir(transcript);
  if (paths::Base(dir) != agent::kSubagentsFolder || !transcript.ends_with(kJsonl)) return "";
  auto text = fileutil::ReadFile(withoutSuffix(transcript, kJsonl) +
                                 std::string(agent::kSubagentMetaSuffix));
  if (!text) return "";
  auto meta = agent::DecodeSubagentMeta(*text);
  if (!meta) return "";
  const std::string& parent = meta->ParentSession;
  if (parent.empty() || parent == "." || parent == ".." || parent.find('/') != std::string::npos) {
    return "";
  }
  return paths::Join({paths::Dir(dir), parent + std::string(kJsonl)});
}

}  // namespace

bool sessionRedactionLeaseHeld(const std::string& transcript) {
  if (session::SessionLeaseHeld(transcript)) return true;
  if (transcript.ends_with(kGuardianSuffix) &&
      session::SessionLeaseHeld(withoutSuffix(transcript, kGuardianSuffix) + std::string(kJsonl))) {
    return true;
  }
  // A subagent's run is written by the session that started it, under that session's lease.
  const std::string parent = subagentParentTranscript(transcript);
  return !parent.empty() && session::SessionLeaseHeld(parent);
}

bool messagesNeedRedaction(std::span<const Message> msgs) {
  std::string before;
  std::string after;
  for (const Message& m : msgs) {
    before.clear();
    after.clear();
    provider::AppendMessage(before, m);
    provider::AppendMessage(after, secrets::RedactMessage(m));
    if (before != after) return true;
  }
  return false;
}

int64_t redactedEncodedSize(std::span<const Message> msgs) { return maskMessages(msgs).size; }

bool eventLogNeedsRedaction(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  jsonValueReader reader(fd.get());
  for (;;) {
    std::string_view value;
    switch (reader.Next(value)) {
      case jsonValueReader::Status::kEnd:
        return false;
      case jsonValueReader::Status::kBroken:
        return true;
      case jsonValueReader::Status::kValue:
        break;
    }
    auto record = session::decodeSessionEventRecord(value);
    if (!record || messagesNeedRedaction(record->Messages)) return true;
  }
}

redactOutcome redactSessionTranscript(const std::string& transcript, bool dryRun) {
  const std::string log = store::SessionEventLog(transcript);
  auto loaded = session::LoadSession(transcript);
  if (!loaded) {
    if (base::ErrnoOf(loaded.error()) != ENOENT) return {.err = loaded.error()};
    // No transcript, and no session comes of the log either: the log is never read, so its text
    // is masked as plain text, as beside a transcript.
    if (!regularFileExists(log)) return {};
    return maskUnreadLog(log, dryRun);
  }
  session::Session& s = **loaded;
  maskedMessages masked = maskMessages(s.Snapshot().get());

  const bool logExists = regularFileExists(log);
  // A log whose first record does not decode is never read (the session comes from the
  // transcript) and a save leaves it as it is; its text is masked as plain text instead, so that
  // it neither keeps its secrets nor asks for a rewrite on every run.
  bool logUnread = false;
  if (logExists) {
    auto probe = session::probeSessionEventLog(transcript);
    if (!probe) return {.err = probe.error()};
    logUnread = !probe->Usable;
  }
  bool needed = masked.changed;
  if (!needed && logExists) {
    needed = logUnread ? maskUnreadLog(log, true).files > 0 : eventLogNeedsRedaction(log);
  }
  if (!needed) return {};
  const int64_t files = logExists ? 2 : 1;
  if (dryRun) return {.files = files, .bytes = masked.size};

  s.Replace(std::move(masked.messages));
  if (base::Error err = session::Save(s, transcript)) return {.err = err};
  if (logUnread) {
    if (redactOutcome o = maskUnreadLog(log, false); o.err) return {.err = o.err};
  }
  // The save cuts a torn tail off the log into the salvage file, unmasked; it goes the way of
  // every salvage file this pass meets.
  const std::string salvage = store::SessionEventLogDamaged(transcript);
  if (redactOutcome o = removeDamagedSalvage(salvage, false); o.err) return {.err = o.err};
  int64_t bytes = fileSize(transcript);
  if (regularFileExists(log)) bytes += fileSize(log);
  return {.files = files, .bytes = bytes};
}

namespace {

// Masks the ".meta" text fields; whether any changed.
bool maskBranchMeta(session::BranchMeta& m) {
  bool changed = false;
  for (std::string* field :
       {&m.Name, &m.TopicTitle, &m.CustomTitle, &m.Goal, &m.Preview, &m.RecoveryReason}) {
    std::string masked = secrets::Redact(*field);
    if (masked != *field) {
      *field = std::move(masked);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

redactOutcome redactBranchMeta(const std::string& transcript, bool dryRun) {
  base::Releaser unlockPath = session::lockSessionSavePath(transcript);
  auto meta = session::LoadBranchMeta(transcript);
  if (!meta) return {.err = meta.error()};
  if (!*meta) return {};
  session::BranchMeta record = std::move(**meta);
  if (!maskBranchMeta(record)) return {};
  if (dryRun) return {.files = 1, .bytes = 0};

  // Another process edits ".meta" under the session's ".lock" file (a rename, its turn marker):
  // the record is read again under that lock, so that no such edit is lost.
  auto unlockFile = session::lockSessionFile(base::Background(), transcript);
  if (!unlockFile) return {.err = unlockFile.error()};
  meta = session::LoadBranchMeta(transcript);
  if (!meta) return {.err = meta.error()};
  if (!*meta) return {};
  record = std::move(**meta);
  if (!maskBranchMeta(record)) return {};
  if (base::Error err = session::SaveBranchMetaPreserveUpdated(transcript, record)) {
    return {.err = err};
  }
  return {.files = 1, .bytes = fileSize(session::BranchMetaPath(transcript))};
}

redactOutcome redactJSONFile(const std::string& path, bool dryRun) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.err = base::ErrnoError("stat " + path)};
  auto data = fileutil::ReadFile(path);
  if (!data) return {.err = data.error()};
  const std::string_view text = *data;
  if (base::TrimSpace(text).empty()) return {};

  size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  base::JsonValueEnd scan(start);
  size_t end = scan.Feed(text);
  // A scalar ends with the text; anything else cut off there is parsed whole for its error.
  if (end == std::string_view::npos) end = text.size();
  auto value = base::ParseJsonKeepNumbers(text.substr(start, end - start));
  if (!value) return {.err = base::Errorf("not valid JSON, left untouched: {}", value.error())};
  if (!maskJsonStrings(*value)) return {};

  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  opts.trailing_newline = true;
  const std::string out = base::WriteJson(*value, opts);
  if (!dryRun) {
    if (base::Error err = fileutil::AtomicWriteFile(base::Background(), path, out, rewriteMode(st)))
      return {.err = err};
  }
  return {.files = 1, .bytes = static_cast<int64_t>(out.size())};
}

redactOutcome removeDamagedSalvage(const std::string& path, bool dryRun) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {.err = base::ErrnoError("lstat " + path)};
  }
  if (S_ISDIR(st.st_mode)) return {};
  if (!dryRun && ::unlink(path.c_str()) != 0) return {.err = base::ErrnoError("remove " + path)};
  return {.files = 1, .bytes = 0};
}

redactOutcome redactPlainTextFile(const std::string& path, bool dryRun) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.err = base::ErrnoError("stat " + path)};
  if (S_ISDIR(st.st_mode)) return {};
  auto data = fileutil::ReadFile(path);
  if (!data) return {.err = data.error()};
  std::string masked = secrets::Redact(*data);
  if (masked == *data) return {};
  if (!dryRun) {
    if (base::Error err =
            fileutil::AtomicWriteFile(base::Background(), path, masked, rewriteMode(st)))
      return {.err = err};
  }
  return {.files = 1, .bytes = static_cast<int64_t>(masked.size())};
}

RedactSessionsResult RedactSessions(const std::vector<std::string>& dirs, bool dryRun) {
  RedactSessionsResult out;
  out.DryRun = dryRun;
  out.Dirs = redactSessionDirs(dirs);
  for (const std::string& dir : out.Dirs) walkTree(dir, dryRun, out);
  return out;
}

base::Json ToJson(const RedactSessionsResult& r) {
  base::Json j = base::Json::object();
  j["dirs"] = r.Dirs.empty() ? base::Json(nullptr) : base::Json(r.Dirs);
  j["files_scanned"] = r.FilesScanned;
  j["files_changed"] = r.FilesChanged;
  j["files_skipped"] = r.FilesSkipped;
  j["bytes_rewritten"] = r.BytesRewritten;
  j["dry_run"] = r.DryRun;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  return j;
}

std::string ToJsonText(const RedactSessionsResult& r) {
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(ToJson(r), opts);
}

}  // namespace kestovan::doctor
