#include "session/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/release.h"
#include "base/task.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "session/list.h"
#include "session/savelock.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

namespace jd = base::jsondecode;
using base::Json;

base::Time metaNow() { return base::RealClock().Now(); }

std::string metaFieldPath(std::string_view key) {
  return fmt::format("Go struct field BranchMeta.{}", key);
}

// Runs decode (a decoder that takes the field path for its error message and changes nothing
// when it fails) without a path, and again with the formatted path only when it fails: listings
// decode thousands of members, and their paths are needed only for errors.
template <typename Decode>
base::Error decodeMetaField(std::string_view key, Decode decode) {
  if (!decode(std::string_view())) return {};
  return decode(metaFieldPath(key));
}

base::Error decodeInFlightTurn(const Json& v, std::optional<InFlightTurnMeta>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) {
    return jd::TypeError(v, metaFieldPath("in_flight_turn"), "session.InFlightTurnMeta");
  }
  InFlightTurnMeta turn;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    base::Error err;
    if (key == "start_message_index") {
      err = decodeMetaField("in_flight_turn.start_message_index", [&](std::string_view path) {
        return jd::DecodeInt(&value, turn.StartMessageIndex, path);
      });
    } else if (key == "preserve_user") {
      err = decodeMetaField("in_flight_turn.preserve_user", [&](std::string_view path) {
        return jd::DecodeBool(&value, turn.PreserveUser, path);
      });
    } else if (key == "started_at") {
      err = decodeMetaField("in_flight_turn.started_at", [&](std::string_view path) {
        return jd::DecodeOptionalTime(&value, turn.StartedAt, path);
      });
    }
    if (err) return err;
  }
  out = turn;
  return {};
}

// The string, integer and boolean members of the record, by key, for the decoder.
struct MetaStringField {
  std::string_view key;
  std::string BranchMeta::*field;
};
struct MetaIntField {
  std::string_view key;
  int64_t BranchMeta::*field;
};

constexpr std::array kMetaStringFields = {
    MetaStringField{"id", &BranchMeta::ID},
    MetaStringField{"name", &BranchMeta::Name},
    MetaStringField{"parent_id", &BranchMeta::ParentID},
    MetaStringField{"scope", &BranchMeta::Scope},
    MetaStringField{"workspace_root", &BranchMeta::WorkspaceRoot},
    MetaStringField{"topic_id", &BranchMeta::TopicID},
    MetaStringField{"topic_title", &BranchMeta::TopicTitle},
    MetaStringField{"custom_title", &BranchMeta::CustomTitle},
    MetaStringField{"model", &BranchMeta::Model},
    MetaStringField{"token_mode", &BranchMeta::TokenMode},
    MetaStringField{"mode", &BranchMeta::Mode},
    MetaStringField{"tool_approval_mode", &BranchMeta::ToolApprovalMode},
    MetaStringField{"goal", &BranchMeta::Goal},
    MetaStringField{"recovery_reason", &BranchMeta::RecoveryReason},
    MetaStringField{"recovery_digest", &BranchMeta::RecoveryDigest},
    MetaStringField{"content_digest", &BranchMeta::ContentDigest},
    MetaStringField{"writer_id", &BranchMeta::WriterID},
    MetaStringField{"preview", &BranchMeta::Preview},
};

constexpr std::array kMetaIntFields = {
    MetaIntField{"fork_turn", &BranchMeta::ForkTurn},
    MetaIntField{"fork_message_index", &BranchMeta::ForkMessageIndex},
    MetaIntField{"recovery_depth", &BranchMeta::RecoveryDepth},
    MetaIntField{"revision", &BranchMeta::Revision},
    MetaIntField{"schema_version", &BranchMeta::SchemaVersion},
    MetaIntField{"turns", &BranchMeta::Turns},
};

base::Error decodeMetaMember(const std::string& key, const Json& value, BranchMeta& meta) {
  for (const auto& f : kMetaStringFields) {
    if (key != f.key) continue;
    return decodeMetaField(
        key, [&](std::string_view path) { return jd::DecodeString(&value, meta.*f.field, path); });
  }
  for (const auto& f : kMetaIntFields) {
    if (key != f.key) continue;
    return decodeMetaField(
        key, [&](std::string_view path) { return jd::DecodeInt(&value, meta.*f.field, path); });
  }
  if (key == "created_at" || key == "updated_at") {
    MetaTime& t = key == "created_at" ? meta.CreatedAt : meta.UpdatedAt;
    return decodeMetaField(
        key, [&](std::string_view path) { return jd::DecodeOptionalTime(&value, t, path); });
  }
  if (key == "recovered") {
    return decodeMetaField(
        key, [&](std::string_view path) { return jd::DecodeBool(&value, meta.Recovered, path); });
  }
  if (key == "in_flight_turn") return decodeInFlightTurn(value, meta.InFlightTurn);
  return {};  // unknown keys are ignored
}

// The modification time of a file's information.
base::Time metaStatModTime(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The transcript's modification time, when it can be examined.
std::optional<base::Time> metaTranscriptModTime(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return metaStatModTime(st);
}

std::string metaTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Runs edit, a read-modify-write of path's ".meta", under the per-path save mutex and the
// session's ".lock" file lock: the mutex orders the edits of this process, the file lock those
// of other processes, so nobody's marker, title or snapshot fields are written over by a record
// read before they were stored.
template <typename Edit>
base::Error editBranchMetaLocked(std::string_view path, Edit edit) {
  base::Releaser mu = lockSessionSavePath(path);
  // ".lock" lies beside the transcript, whose folder the first write may still have to create.
  const std::string dir = paths::Dir(path);
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  auto file = lockSessionFile(base::Background(), path);
  if (!file) return base::Errorf("lock session file: {}", file.error());
  return edit();
}

// The record EnsureBranchMeta creates: both times the transcript's modification time.
BranchMeta newBranchMeta(std::string_view path) {
  BranchMeta meta;
  meta.ID = BranchID(path);
  const base::Time at = metaTranscriptModTime(path).value_or(metaNow());
  meta.CreatedAt = at;
  meta.UpdatedAt = at;
  return meta;
}

std::pair<std::string, int64_t> metaSessionPreview(const std::string& path) {
  SessionPreviewText p = SessionPreview(path);
  return {std::move(p.Preview), p.Turns};
}

}  // namespace

std::string BranchMeta::DefaultScope() const { return Scope == "project" ? "project" : "global"; }

std::string BranchID(std::string_view path) {
  if (path.empty()) return "";
  std::string base = paths::Base(path);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::string BranchMetaPath(std::string_view path) { return store::SessionMeta(path); }

std::string EncodeBranchMeta(const BranchMeta& meta) {
  Json v = Json::object();
  auto str = [&](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  auto num = [&](const char* key, int64_t n) {
    if (n != 0) v[key] = n;
  };
  v["id"] = meta.ID;
  str("name", meta.Name);
  str("parent_id", meta.ParentID);
  num("fork_turn", meta.ForkTurn);
  num("fork_message_index", meta.ForkMessageIndex);
  v["created_at"] = base::FormatRfc3339OrZero(meta.CreatedAt);
  v["updated_at"] = base::FormatRfc3339OrZero(meta.UpdatedAt);
  str("scope", meta.Scope);
  str("workspace_root", meta.WorkspaceRoot);
  str("topic_id", meta.TopicID);
  str("topic_title", meta.TopicTitle);
  str("custom_title", meta.CustomTitle);
  str("model", meta.Model);
  str("token_mode", meta.TokenMode);
  str("mode", meta.Mode);
  str("tool_approval_mode", meta.ToolApprovalMode);
  str("goal", meta.Goal);
  if (meta.Recovered) v["recovered"] = true;
  str("recovery_reason", meta.RecoveryReason);
  str("recovery_digest", meta.RecoveryDigest);
  num("recovery_depth", meta.RecoveryDepth);
  num("revision", meta.Revision);
  str("content_digest", meta.ContentDigest);
  str("writer_id", meta.WriterID);
  num("schema_version", meta.SchemaVersion);
  num("turns", meta.Turns);
  str("preview", meta.Preview);
  if (meta.InFlightTurn) {
    Json turn = Json::object();
    turn["start_message_index"] = meta.InFlightTurn->StartMessageIndex;
    turn["preserve_user"] = meta.InFlightTurn->PreserveUser;
    turn["started_at"] = base::FormatRfc3339OrZero(meta.InFlightTurn->StartedAt);
    v["in_flight_turn"] = std::move(turn);
  }
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(v, opts);
}

base::Result<BranchMeta> DecodeBranchMeta(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) {
    return base::Fail(jd::TypeError(v, "Go value", "session.BranchMeta"));
  }
  BranchMeta meta;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (base::Error err = decodeMetaMember(it.key(), it.value(), meta)) return base::Fail(err);
  }
  return meta;
}

namespace {

// The record a ".meta" read gave: none when the file is missing, else the decoded record.
base::Result<std::optional<BranchMeta>> storedBranchMeta(std::string_view path,
                                                         const std::string& meta_path,
                                                         base::Result<std::string> data) {
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return std::optional<BranchMeta>();
    return base::Fail(data.error());
  }
  auto meta = DecodeBranchMeta(fileutil::encoding::DecodeToUTF8(*data));
  if (!meta) return base::Fail(base::Errorf("decode branch meta {}: {}", meta_path, meta.error()));
  if (meta->ID.empty()) meta->ID = BranchID(path);
  return std::optional<BranchMeta>(std::move(*meta));
}

// The whole content of name in the folder open as dir_fd.
base::Result<std::string> metaReadAt(int dir_fd, const std::string& name, const std::string& path) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int read_errno = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, read_errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Decoded ".meta" records of the folders listed in this process, keyed by the ".meta" file name
// and checked against the file's identity (device, inode, size, modification and change times) at
// each listing: a save replaces the file, so a record is reused only while its file is the one
// that was decoded. Each listing keeps the records of the sessions it saw and drops the others;
// the table is updated in place, so that a listing of an unchanged folder allocates no records.
struct metaCacheKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const metaCacheKey&) const = default;
};

metaCacheKey metaCacheKeyOf(const struct stat& st) {
  return metaCacheKey{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

struct metaCacheEntry {
  metaCacheKey key;
  std::shared_ptr<const BranchMeta> meta;
  bool seen = false;  // looked at by the listing that holds the table
};

class branchMetaCache {
 public:
  using Folder = std::unordered_map<std::string, metaCacheEntry>;

  // The cached records of folder, taken out while it is listed (a concurrent listing of the same
  // folder starts from nothing and the later store wins).
  Folder take(const std::string& folder) {
    std::lock_guard lock(mu_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return {};
    Folder out = std::move(it->second);
    folders_.erase(it);
    return out;
  }

  // Stores the records of folder that its listing saw, dropping the others.
  void store(const std::string& folder, Folder records) {
    std::erase_if(records, [](const auto& entry) { return !entry.second.seen; });
    for (auto& [name, entry] : records) entry.seen = false;
    std::lock_guard lock(mu_);
    if (records.empty()) {
      folders_.erase(folder);
      return;
    }
    folders_[folder] = std::move(records);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Folder> folders_;
};

branchMetaCache& listedMetaCache() {
  static auto* cache = new branchMetaCache();
  return *cache;
}

}  // namespace

base::Result<std::optional<BranchMeta>> LoadBranchMeta(std::string_view path) {
  if (path.empty()) return std::optional<BranchMeta>();
  const std::string meta_path = BranchMetaPath(path);
  return storedBranchMeta(path, meta_path, fileutil::ReadFile(meta_path));
}

base::Result<std::optional<BranchMeta>> loadBranchMetaRetry(std::string_view path,
                                                            base::Clock& clock) {
  static constexpr std::array<base::Duration, 3> kPauses = {
      std::chrono::milliseconds(20), std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  auto got = LoadBranchMeta(path);
  for (base::Duration pause : kPauses) {
    if (got) return got;
    (void)clock.Sleep(base::Background(), pause);
    got = LoadBranchMeta(path);
  }
  return got;
}

BranchMeta preserveBranchMetaPersistence(BranchMeta record, const BranchMeta& stored) {
  if (stored.Revision > record.Revision) {
    record.Revision = stored.Revision;
    record.ContentDigest = stored.ContentDigest;
    record.WriterID = stored.WriterID;
  } else if (stored.Revision == record.Revision) {
    if (base::TrimUnicodeSpace(record.ContentDigest).empty()) {
      record.ContentDigest = stored.ContentDigest;
    }
    if (base::TrimUnicodeSpace(record.WriterID).empty()) record.WriterID = stored.WriterID;
  }
  return record;
}

base::Error saveBranchMeta(std::string_view path, bool touch, BranchMeta meta) {
  if (path.empty()) return base::NewError("empty session path");
  const base::Time now = metaNow();
  if (meta.ID.empty()) meta.ID = BranchID(path);
  if (!meta.CreatedAt) meta.CreatedAt = now;
  if (touch || !meta.UpdatedAt) meta.UpdatedAt = now;
  const std::string meta_path = BranchMetaPath(path);
  base::Result<std::string> bytes = fileutil::ReadFile(meta_path);
  if (bytes) {
    if (auto stored = storedBranchMeta(path, meta_path, *bytes); stored && *stored) {
      meta = preserveBranchMetaPersistence(std::move(meta), **stored);
    }
  }
  std::string encoded = EncodeBranchMeta(meta);
  // Replacing a file by its own bytes would only cost a flush and a rename.
  if (bytes && *bytes == encoded) return {};
  const std::string dir = paths::Dir(meta_path);
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  auto tmp = fileutil::WriteTempFile(dir, ".branch.", ".tmp", encoded, 0600);
  if (!tmp) return tmp.error().cause;
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, meta_path)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

base::Error SaveBranchMeta(std::string_view path, const BranchMeta& meta) {
  return saveBranchMeta(path, true, meta);
}

base::Error SaveBranchMetaPreserveUpdated(std::string_view path, const BranchMeta& meta) {
  return saveBranchMeta(path, false, meta);
}

base::Result<BranchMeta> EnsureBranchMeta(std::string_view path) {
  if (path.empty()) return base::Fail(base::NewError("empty session path"));
  auto stored = LoadBranchMeta(path);
  if (!stored) return base::Fail(stored.error());
  if (*stored) return std::move(**stored);
  BranchMeta meta = newBranchMeta(path);
  if (base::Error err = saveBranchMeta(path, false, meta)) return base::Fail(err);
  return meta;
}

base::Error SetSessionInFlightTurn(std::string_view path, int64_t index, bool preserveUser,
                                   MetaTime startedAt) {
  if (path.empty()) return base::NewError("empty session path");
  return editBranchMetaLocked(path, [&]() -> base::Error {
    auto meta = EnsureBranchMeta(path);
    if (!meta) return meta.error();
    meta->InFlightTurn = InFlightTurnMeta{
        .StartMessageIndex = std::max<int64_t>(index, 0),
        .PreserveUser = preserveUser,
        .StartedAt = startedAt ? startedAt : MetaTime(metaNow()),
    };
    return saveBranchMeta(path, false, std::move(*meta));
  });
}

base::Error MarkSessionInFlightTurn(std::string_view path, int64_t index, bool preserveUser) {
  return SetSessionInFlightTurn(path, index, preserveUser, metaNow());
}

base::Error ClearSessionInFlightTurn(std::string_view path) {
  // Most turns end on a record that holds a marker; a session without one is left alone, and
  // without taking the file lock (which would create a ".lock" file beside it).
  auto first = LoadBranchMeta(path);
  if (!first) return first.error();
  if (!*first || !(*first)->InFlightTurn) return {};
  return editBranchMetaLocked(path, [&]() -> base::Error {
    auto stored = LoadBranchMeta(path);
    if (!stored) return stored.error();
    if (!*stored || !(*stored)->InFlightTurn) return {};
    BranchMeta meta = std::move(**stored);
    meta.InFlightTurn.reset();
    return saveBranchMeta(path, false, std::move(meta));
  });
}

base::Error RenameSession(std::string_view path, std::string_view title) {
  if (path.empty()) return base::NewError("empty session path");
  return editBranchMetaLocked(path, [&]() -> base::Error {
    auto meta = EnsureBranchMeta(path);
    if (!meta) return meta.error();
    meta->CustomTitle = metaTrimmed(title);
    return saveBranchMeta(path, false, std::move(*meta));
  });
}

std::optional<std::string> LoadSessionModel(std::string_view path) {
  auto stored = LoadBranchMeta(path);
  if (!stored || !*stored) return std::nullopt;
  std::string model = metaTrimmed((*stored)->Model);
  if (model.empty()) return std::nullopt;
  return model;
}

base::Error UpdateSessionMeta(std::string_view path, std::string_view model,
                              std::string_view preview, int64_t turns, bool touch) {
  if (path.empty()) return base::NewError("empty session path");
  const SessionMetaFields fields{
      .Model = std::string(model), .Preview = std::string(preview), .Turns = turns, .Touch = touch};
  return editBranchMetaLocked(path, [&] { return updateSessionMetaLocked(path, fields); });
}

void applySessionMetaFields(BranchMeta& meta, const SessionMetaFields& fields) {
  if (std::string m = metaTrimmed(fields.Model); !m.empty()) meta.Model = std::move(m);
  meta.Preview = fields.Preview;
  meta.Turns = fields.Turns;
  meta.SchemaVersion = 1;
}

base::Error updateSessionMetaLocked(std::string_view path, const SessionMetaFields& fields) {
  if (path.empty()) return base::NewError("empty session path");
  // A missing record is created with the update, in one write.
  auto stored = LoadBranchMeta(path);
  if (!stored) return stored.error();
  BranchMeta meta = *stored ? std::move(**stored) : newBranchMeta(path);
  applySessionMetaFields(meta, fields);
  return saveBranchMeta(path, fields.Touch, std::move(meta));
}

namespace {

// A session a listing keeps, before its entry is built: the order is found on these, so that each
// record is copied once, straight into its place in the result.
struct listedBranch {
  std::string path;
  base::Time mod_time;
  std::shared_ptr<const BranchMeta> meta;  // null without a ".meta"
  std::string id;                          // BranchID(path) when meta is null or has no id
  std::string preview;                     // when not taken from meta
  int64_t turns = 0;
  bool preview_from_meta = false;

  const std::string& ID() const { return id.empty() ? meta->ID : id; }
  base::Time CreatedAt() const {
    if (!meta) return mod_time;
    return meta->CreatedAt.value_or(base::Time::min());
  }
};

// What a listing learns of a transcript from the file system.
struct listedFileInfo {
  bool listed = false;  // a visible file with a readable (or no) ".meta"
  bool cached = false;  // meta is the table's record
  base::Time mod_time;
  std::string path;
  metaCacheKey key;                        // of the ".meta" file
  std::shared_ptr<const BranchMeta> meta;  // null without a ".meta"
};

// A large folder's look-ups are shared by up to this many threads, each taking at least a slice.
constexpr size_t kListStatWorkers = 4;
constexpr size_t kListStatSlice = 1024;

struct metaDirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether name is in names (sorted).
bool listedNameIn(const std::vector<std::string>& names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != names.end() && *it == name;
}

}  // namespace

base::Result<std::vector<BranchInfo>> ListBranches(std::string_view folder,
                                                   const BranchPreviewFunc& preview) {
  std::vector<BranchInfo> out;
  const std::string dir_path(folder);
  std::unique_ptr<DIR, metaDirCloser> dir(::opendir(dir_path.c_str()));
  if (!dir) {
    const int open_errno = errno;
    if (open_errno == ENOENT) {
      listedMetaCache().store(dir_path, {});  // a removed folder keeps no records
      return out;
    }
    return base::Fail(base::ErrnoError("open " + dir_path, open_errno));
  }
  // One pass over the folder: the transcripts, and every name beside them, so that a session's
  // ".meta" and its removal marker are looked up here instead of asked of the file system.
  std::vector<std::string> names;
  std::vector<std::string> side_names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_type == DT_DIR) continue;
    const std::string_view entry_name(entry->d_name);
    if (store::IsSessionTranscriptName(entry_name)) {
      names.emplace_back(entry_name);
    } else if (entry_name.ends_with(".meta") || entry_name.ends_with(kCleanupPendingSuffix)) {
      side_names.emplace_back(entry_name);
    }
  }
  if (const int read_errno = errno; read_errno != 0) {
    return base::Fail(base::ErrnoError("readdirent " + dir_path, read_errno));
  }
  const int dir_fd = ::dirfd(dir.get());
  // Directory order, by name, so that ties of the final order come out the same on every run.
  std::sort(names.begin(), names.end());
  std::sort(side_names.begin(), side_names.end());
  // Joining the folder with a plain file name only appends the name to the cleaned folder.
  std::string prefix = paths::Join({dir_path, "x"});
  prefix.pop_back();

  // The file information and the records first, on several threads for a large folder: the two
  // look-ups per session are most of a listing's time, and decoding the ".meta" files that changed
  // most of the rest. Each thread writes only its own slots and only reads the table.
  branchMetaCache::Folder cached = listedMetaCache().take(dir_path);
  std::vector<listedFileInfo> infos(names.size());
  auto look_up = [&](size_t begin, size_t end) {
    std::string meta_name;
    for (size_t i = begin; i < end; ++i) {
      listedFileInfo& info = infos[i];
      const std::string& name = names[i];
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
      // A session marked for removal is not listed (a marker of any kind counts, as for
      // IsVisibleSession).
      if (listedNameIn(side_names, store::SessionCleanupPending(name))) continue;
      info.listed = true;
      info.mod_time = metaStatModTime(st);
      info.path = prefix + name;
      meta_name.assign(name).append(".meta");
      struct stat meta_st {};
      if (!listedNameIn(side_names, meta_name) ||
          ::fstatat(dir_fd, meta_name.c_str(), &meta_st, 0) != 0) {
        continue;
      }
      info.key = metaCacheKeyOf(meta_st);
      auto hit = cached.find(meta_name);
      if (hit != cached.end() && hit->second.key == info.key) {
        info.meta = hit->second.meta;
        info.cached = true;
        continue;
      }
      const std::string meta_path = BranchMetaPath(info.path);
      auto stored =
          storedBranchMeta(info.path, meta_path, metaReadAt(dir_fd, meta_name, meta_path));
      if (!stored) {
        info.listed = false;  // a damaged or unreadable record hides the session
      } else if (*stored) {
        info.meta = std::make_shared<const BranchMeta>(std::move(**stored));
      }
    }
  };
  const size_t workers =
      std::min(kListStatWorkers, (names.size() + kListStatSlice - 1) / kListStatSlice);
  if (workers <= 1) {
    look_up(0, names.size());
  } else {
    base::TaskGroup group;
    const size_t per = (names.size() + workers - 1) / workers;
    for (size_t w = 1; w < workers; ++w) {
      const size_t begin = std::min(names.size(), w * per);
      const size_t end = std::min(names.size(), begin + per);
      base::Error not_started =
          group.Go(group.ctx(), [&, begin, end](const base::Context&) -> base::Error {
            look_up(begin, end);
            return {};
          });
      if (not_started) look_up(begin, end);  // done here instead
    }
    look_up(0, std::min(names.size(), per));
    (void)group.Wait();
  }
  dir.reset();

  std::vector<listedBranch> found;
  found.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    listedFileInfo& info = infos[i];
    if (!info.listed) continue;
    std::shared_ptr<const BranchMeta> meta = std::move(info.meta);
    if (meta) {
      metaCacheEntry& slot = cached[names[i] + ".meta"];
      if (!info.cached) slot = metaCacheEntry{.key = info.key, .meta = meta};
      slot.seen = true;
    }
    std::string path = std::move(info.path);
    listedBranch b{.path = std::move(path), .mod_time = info.mod_time, .meta = meta};
    // A ".meta" of schema 1 keeps the preview and the turn count its saves maintain (as the
    // session listing trusts them): the transcript is read only for older records.
    b.preview_from_meta = !preview && meta && meta->SchemaVersion >= 1;
    if (b.preview_from_meta) {
      b.turns = meta->Turns;
    } else {
      std::tie(b.preview, b.turns) = preview ? preview(b.path) : metaSessionPreview(b.path);
    }
    if (b.turns == 0) continue;
    if (!meta || meta->ID.empty()) b.id = BranchID(b.path);
    found.push_back(std::move(b));
  }
  listedMetaCache().store(dir_path, std::move(cached));
  std::stable_sort(found.begin(), found.end(), [](const listedBranch& a, const listedBranch& b) {
    const base::Time ta = a.CreatedAt();
    const base::Time tb = b.CreatedAt();
    if (ta != tb) return ta < tb;
    return a.ID() < b.ID();
  });
  out.reserve(found.size());
  for (listedBranch& b : found) {
    BranchInfo& info = out.emplace_back();
    if (b.meta) {
      info.Meta = *b.meta;
    } else {
      info.Meta.CreatedAt = b.mod_time;
      info.Meta.UpdatedAt = b.mod_time;
    }
    if (!b.id.empty()) info.Meta.ID = std::move(b.id);
    info.Path = std::move(b.path);
    info.ModTime = b.mod_time;
    info.Preview = b.preview_from_meta ? info.Meta.Preview : std::move(b.preview);
    info.Turns = b.turns;
  }
  return out;
}

}  // namespace kestovan::session
