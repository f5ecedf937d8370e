/*
 * Records, turn by turn, what files held before they were changed, and writes that state back on
 * request. Begin opens a turn, Snapshot adds a path the first time it changes, and persist
 * rewrites the turn's JSON file after either. Turns read by load, and finished turns whose last
 * write succeeded, keep only paths in memory; FileState and RestoreCode fetch their contents
 * through readBack. The mutex guards the turn list and the current turn. A restore checks each
 * path twice: safePath by its text, openParent by the real folder it opens.
 */
#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "store/naming.h"

namespace kestovan::checkpoint {

namespace enc = fileutil::encoding;

namespace {

// Kinds whose bytes are not text in any encoding: a restore writes their saved bytes back.
bool keepsRawBytes(Kind k) { return k == Kind::Unknown || k == Kind::UTF8Escaped; }

base::Error typeError(std::string_view key, std::string_view want) {
  return base::Errorf("checkpoint: {} is not {}", key, want);
}

// A missing or null key leaves its field unset, while a wrong type fails the whole snapshot. An
// unset content has a meaning of its own: without saved raw bytes, RestoreCode takes it as a file
// that did not exist and removes it.
base::Result<FileSnap> fileSnapFromJson(const base::Json& j) {
  if (!j.is_object()) return tl::unexpected(typeError("file", "an object"));
  FileSnap f;
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return tl::unexpected(typeError("path", "a string"));
    f.Path = it->get<std::string>();
  }
  if (auto it = j.find("content"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return tl::unexpected(typeError("content", "a string"));
    f.Content = it->get<std::string>();
  }
  if (auto it = j.find("encoding"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return tl::unexpected(typeError("encoding", "an integer"));
    f.Encoding = static_cast<Kind>(it->get<int>());
  }
  if (auto it = j.find("rawBase64"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return tl::unexpected(typeError("rawBase64", "a string"));
    auto raw = base::Base64Decode(it->get<std::string>());
    if (!raw) return tl::unexpected(base::Errorf("checkpoint: rawBase64: {}", raw.error()));
    f.Raw = std::move(*raw);
  }
  return f;
}

// The real path of the open descriptor fd.
base::Result<std::string> fdPath(int fd) {
  char buf[PATH_MAX];
  // Needs a mounted /proc; without it this call fails, and openParent with it.
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return tl::unexpected(base::ErrnoError("readlink " + link));
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must go back through free. It fails
  // for a path that does not exist, and openParent relies on the ENOENT in that error.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return tl::unexpected(base::ErrnoError("realpath " + path));
  std::string out(r);
  std::free(r);
  return out;
}

// Both paths must already be resolved. The character after the prefix has to be a slash: with root
// /work, /work/a is inside but /work2 is not. The root "/" needs its own case, since in "/etc" the
// character after the prefix is "e". An empty root sets no limit.
bool within(const std::string& real_root, const std::string& real) {
  if (real_root.empty()) return true;
  if (real == real_root) return true;
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

base::Error escapes(const std::string& path, const std::string& root) {
  return base::NewError(
      fmt::format("checkpoint path {} escapes workspace {}", base::Quote(path), base::Quote(root)));
}

// Opens the parent folder of the cleaned path p after checking that its real path lies in
// real_root (when set). With create, missing folders are made first, but only below an existing
// ancestor that is itself inside the root.
base::Result<fileutil::Fd> openParent(const std::string& p, const std::string& shown,
                                      const std::string& root, const std::string& real_root,
                                      bool create) {
  const std::string parent = paths::Dir(p);
  if (create) {
    // Climbs to the nearest existing ancestor: for /w/a/b with only /w present, two lookups give
    // ENOENT and /w is the one checked. Without this, a link leading out of the root could have
    // folders made behind it before the check on the opened folder runs.
    std::string anc = parent;
    while (true) {
      auto r = realPath(anc);
      if (r) {
        if (!within(real_root, *r)) return tl::unexpected(escapes(shown, root));
        break;
      }
      // Other errors end the climb and are left for the calls below to report. The comparison
      // stops it at the top, where a folder is its own parent.
      if (base::ErrnoOf(r.error()) != ENOENT || anc == paths::Dir(anc)) break;
      anc = paths::Dir(anc);
    }
    if (auto err = fileutil::MkdirAll(parent, 0755)) return tl::unexpected(err);
  }
  fileutil::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return tl::unexpected(base::ErrnoError("open " + parent));
  // The folder actually opened, whatever links its path went through.
  auto real = fdPath(dir.get());
  if (!real) return tl::unexpected(real.error());
  if (!within(real_root, *real)) return tl::unexpected(escapes(shown, root));
  // Callers act relative to this descriptor, so replacing a part of the path after the check does
  // not redirect them to another folder.
  return dir;
}

// Writes data over the file p (created 0644) without following a link in its last element.
base::Error writeNoFollow(const std::string& p, const std::string& shown, const std::string& root,
                          const std::string& real_root, std::string_view data) {
  auto dir = openParent(p, shown, root, real_root, true);
  if (!dir) return dir.error();
  const std::string name = paths::Base(p);
  // O_NONBLOCK: a FIFO planted at the path must not block the restore.
  fileutil::Fd f(::openat(dir->get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!f) return base::ErrnoError("open " + p);
  struct stat st {};
  if (fstat(f.get(), &st) != 0) return base::ErrnoError("stat " + p);
  // The type is checked on the open descriptor and before truncation, which is why the open call
  // carries no O_TRUNC. An existing file is rewritten in place and keeps its mode.
  if (!S_ISREG(st.st_mode)) return base::NewError("open " + p + ": not a regular file");
  if (ftruncate(f.get(), 0) != 0) return base::ErrnoError("truncate " + p);
  size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked, so the loop moves on by the count returned; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(f.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + p);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (f.Close() != 0) return base::ErrnoError("close " + p);
  return {};
}

// Removes the file p; removed is false when it was already gone. A link is removed itself,
// never its target.
base::Error removeNoFollow(const std::string& p, const std::string& shown, const std::string& root,
                           const std::string& real_root, bool& removed) {
  removed = false;
  auto dir = openParent(p, shown, root, real_root, false);
  if (!dir) {
    // The parent is opened without creating it, so a missing folder means that the file is gone
    // too, which is success with removed left false.
    if (base::ErrnoOf(dir.error()) == ENOENT) return {};
    return dir.error();
  }
  const std::string name = paths::Base(p);
  // With flags 0 unlinkat does not remove directories; one found at this path is reported as an
  // error.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError("remove " + p);
  }
  removed = true;
  return {};
}

}  // namespace

// The counterpart of CheckpointFromJson; keys and meanings must change in both. No files are
// written as null, which reads back as an empty list. A null content marks a file that did not
// exist, while encoding and rawBase64 are left out when unset.
base::Json ToJson(const Checkpoint& c) {
  base::Json j = base::Json::object();
  j["turn"] = c.Turn;
  j["time"] = c.Time;
  j["prompt"] = c.Prompt;
  j["msgIndex"] = c.MsgIndex;
  if (c.Files.empty()) {
    j["files"] = nullptr;
  } else {
    base::Json files = base::Json::array();
    for (const FileSnap& f : c.Files) {
      base::Json fj = base::Json::object();
      fj["path"] = f.Path;
      fj["content"] = f.Content ? base::Json(*f.Content) : base::Json(nullptr);
      if (f.Encoding) fj["encoding"] = static_cast<int>(*f.Encoding);
      if (f.Raw) fj["rawBase64"] = base::Base64Encode(*f.Raw);
      files.push_back(std::move(fj));
    }
    j["files"] = std::move(files);
  }
  return j;
}

base::Result<Checkpoint> CheckpointFromJson(const base::Json& j) {
  if (!j.is_object()) return tl::unexpected(typeError("checkpoint", "an object"));
  Checkpoint c;
  // An absent or null key keeps the default and returns an empty error, which tests false; the
  // calls below stop at the first error that tests true.
  auto integer = [&](std::string_view key, int64_t& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return typeError(key, "an integer");
    out = it->get<int64_t>();
    return {};
  };
  auto text = [&](std::string_view key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return typeError(key, "a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto err = integer("turn", c.Turn)) return tl::unexpected(err);
  if (auto err = text("time", c.Time)) return tl::unexpected(err);
  if (auto err = text("prompt", c.Prompt)) return tl::unexpected(err);
  if (auto err = integer("msgIndex", c.MsgIndex)) return tl::unexpected(err);
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return tl::unexpected(typeError("files", "an array"));
    for (const base::Json& fj : *it) {
      auto f = fileSnapFromJson(fj);
      // One bad file entry rejects the whole checkpoint, and load then skips that turn file.
      if (!f) return tl::unexpected(f.error());
      c.Files.push_back(std::move(*f));
    }
  }
  return c;
}

// Works on the text of the path alone, so the file need not exist; links are left to openParent.
// With root /w, "a/../../x" cleans to /x, which is "../x" relative to the root and is refused. A
// name such as "..x" passes, since only ".." itself or a leading "../" counts. Without a root the
// path is just cleaned.
base::Result<std::string> safePath(const std::string& root, const std::string& path) {
  std::string p = path;
  if (!root.empty() && !paths::IsAbs(p)) p = paths::Join({root, p});
  p = paths::CleanPath(p);
  if (root.empty()) return p;
  auto rel = paths::Rel(paths::CleanPath(root), p);
  if (!rel || rel->empty() || paths::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return tl::unexpected(escapes(path, root));
  }
  return p;
}

// A null clock selects the real one. Only the pointer is kept, so a clock passed in must outlive
// the store.
Store::Store(std::string dir, std::string root, base::Clock* clock)
    : dir_(std::move(dir)), root_(std::move(root)), clock_(clock ? clock : &base::RealClock()) {}

std::unique_ptr<Store> Store::New(std::string dir, std::string root, base::Clock* clock) {
  std::unique_ptr<Store> s(new Store(std::move(dir), std::move(root), clock));
  // Without a folder nothing is loaded and persist returns false, so the turns live whole in
  // memory.
  if (!s->dir_.empty()) s->load();
  return s;
}

std::unique_ptr<Store> Store::ForSession(std::string_view transcript, std::string root,
                                         base::Clock* clock) {
  return New(store::SessionCheckpointDir(transcript), std::move(root), clock);
}

// Turn 7 becomes turn-7.json. The number alone makes the name, so a reused number writes over the
// earlier file.
std::string Store::turnFile(int64_t turn) const {
  return paths::Join({dir_, fmt::format("turn-{}.json", turn)});
}

// Afterwards an unset content no longer means that the file did not exist. A record's file field
// tells the cases apart: when empty the record is whole, when set only its paths can be relied on.
void Store::dropContents(Checkpoint& c) {
  for (FileSnap& f : c.Files) {
    f.Content.reset();
    f.Encoding.reset();
    f.Raw.reset();
  }
}

// Callers index the returned files with positions found in the record in memory. The comparison of
// count, paths and order is what keeps those positions valid if the file has changed since.
base::Result<Checkpoint> Store::readBack(const turnRecord& r) {
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Errorf("checkpoint: read turn {}: {}", r.c.Turn, err));
  };
  auto text = enc::ReadFileUTF8(r.file);
  if (!text) return fail(text.error());
  auto j = base::ParseJson(*text);
  if (!j) return fail(j.error());
  auto c = CheckpointFromJson(*j);
  if (!c) return fail(c.error());
  // The file must still hold the turn that was read from it (or written to it).
  bool same = c->Turn == r.c.Turn && c->Files.size() == r.c.Files.size();
  for (size_t i = 0; same && i < c->Files.size(); ++i) same = c->Files[i].Path == r.c.Files[i].Path;
  if (!same) return fail(base::NewError(r.file + " no longer holds that turn"));
  return c;
}

void Store::load() {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return;
  std::vector<turnRecord> loaded;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    if (entry.symlink_status(sec).type() == std::filesystem::file_type::directory) continue;
    // Accepts other names than those turnFile makes, so each record keeps the path it was read
    // from.
    if (entry.path().extension() != ".json") continue;
    auto text = enc::ReadFileUTF8(entry.path().string());
    // A file that cannot be read or parsed is skipped, and the other turns still load.
    if (!text) continue;
    auto j = base::ParseJson(*text);
    if (!j) continue;
    auto c = CheckpointFromJson(*j);
    if (!c) continue;
    // Only the paths stay: the contents are read back from the file when needed.
    dropContents(*c);
    loaded.push_back({std::move(*c), entry.path().string()});
  }
  // Directory order is unspecified, and by name turn-10 would come before turn-2, so the order
  // comes from the turn number.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const turnRecord& a, const turnRecord& b) { return a.c.Turn < b.c.Turn; });
  std::lock_guard lock(mu_);
  done_ = std::move(loaded);
}

// Begin and Snapshot call this with the mutex held and keep the result in cur_written_. Failures
// are only logged; false tells Begin that the contents must stay in memory.
bool Store::persist(const Checkpoint& c) {
  if (dir_.empty()) return false;
  const std::string data = base::WriteJson(ToJson(c));
  if (auto err = fileutil::MkdirAll(dir_, 0700)) {
    base::log::Warn("checkpoint: create dir failed", {{"dir", dir_}, {"err", err}});
    return false;
  }
  if (!dir_private_) {
    // A folder made by an older version (0755) is tightened: its turn files may be 0644.
    dir_private_ = true;
    struct stat st {};
    if (::stat(dir_.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
        ::chmod(dir_.c_str(), 0700) != 0) {
      base::log::Warn("checkpoint: protect dir failed",
                      {{"dir", dir_}, {"err", base::ErrnoError("chmod " + dir_)}});
    }
  }
  if (auto err = fileutil::AtomicWriteFile(base::Background(), turnFile(c.Turn), data, 0600)) {
    base::log::Warn("checkpoint: persist failed", {{"turn", c.Turn}, {"err", err}});
    return false;
  }
  return true;
}

void Store::Begin(int64_t turn, std::string prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (cur_) {
    turnRecord done{std::move(*cur_), {}};
    // A turn whose file holds it whole keeps only its paths here; one whose last write failed
    // stays whole in memory.
    if (cur_written_) {
      done.file = turnFile(done.c.Turn);
      dropContents(done.c);
    }
    done_.push_back(std::move(done));
  }
  cur_ = Checkpoint{.Turn = turn,
                    .Time = base::FormatRfc3339Local(clock_->Now()),
                    .Prompt = std::move(prompt),
                    .MsgIndex = msg_index,
                    .Files = {}};
  // Paths are remembered per turn, so a file changed in an earlier turn is recorded again in this
  // one.
  seen_.clear();
  // Written while still without files, so a turn that changes nothing is stored with its prompt
  // and message index too.
  cur_written_ = persist(*cur_);
}

// Must run before the change reaches the disk, because encoding and raw bytes are taken from the
// file as it is now. If the path lies outside the root or cannot be read, the encoding stays unset
// and RestoreCode detects it later.
void Store::Snapshot(const diff::Change& change) {
  if (change.Path.empty()) return;
  std::optional<Kind> kind;
  std::optional<std::string> raw;
  if (change.Kind != "create") {
    if (auto p = safePath(root_, change.Path)) {
      if (auto data = fileutil::ReadFile(*p)) {
        kind = enc::Detect(*data).first;
        if (keepsRawBytes(*kind)) raw = std::move(*data);
      }
    }
  }
  std::lock_guard lock(mu_);
  // The first record of a path in a turn wins, since it holds the state before the turn. Without a
  // current turn nothing is recorded, and the path is not marked as seen.
  if (!cur_ || !seen_.insert(change.Path).second) return;
  FileSnap snap{
      .Path = change.Path, .Content = std::nullopt, .Encoding = kind, .Raw = std::move(raw)};
  // A created file keeps its content unset, which makes a restore remove it.
  if (change.Kind != "create") snap.Content = change.OldText;
  cur_->Files.push_back(std::move(snap));
  cur_written_ = persist(*cur_);
}

int64_t Store::NextTurn() const {
  std::lock_guard lock(mu_);
  // One past the highest number in use, so turns 0, 1 and 4 give 5, and an empty store gives 0.
  // Counting the turns instead could reuse a number and overwrite its file.
  int64_t next = 0;
  for (const turnRecord& r : done_) next = std::max(next, r.c.Turn + 1);
  if (cur_) next = std::max(next, cur_->Turn + 1);
  return next;
}

// Takes no lock itself, so the caller must hold the mutex. The result is a copy that callers may
// move from. The current turn gets an empty file field, marking it as whole, even when it is also
// on disk.
std::vector<Store::turnRecord> Store::all() const {
  std::vector<turnRecord> out = done_;
  if (cur_) out.push_back({*cur_, {}});
  std::stable_sort(out.begin(), out.end(),
                   [](const turnRecord& a, const turnRecord& b) { return a.c.Turn < b.c.Turn; });
  return out;
}

std::map<int64_t, int64_t> Store::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  // If two records share a turn number, the later one in the sorted list sets the value.
  for (const turnRecord& r : all()) out[r.c.Turn] = r.c.MsgIndex;
  return out;
}

std::vector<Meta> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const turnRecord& r : all()) {
    Meta m{.Turn = r.c.Turn, .Time = r.c.Time, .Prompt = r.c.Prompt, .Paths = {}};
    for (const FileSnap& f : r.c.Files) m.Paths.push_back(f.Path);
    out.push_back(std::move(m));
  }
  return out;
}

// Gives the state from the earliest turn that recorded the path. No value means that nothing
// usable was recorded, whereas a state with unset content means that the file did not exist. Both
// paths go through safePath, so different spellings of one path match.
std::optional<checkpoint::FileState> Store::FileState(const std::string& path) const {
  auto want = safePath(root_, path);
  if (!want) return std::nullopt;
  // The checkpoints that recorded the path, by turn, up to the first one held whole, each with
  // the position of the path in it.
  std::vector<std::pair<turnRecord, size_t>> found;
  {
    std::lock_guard lock(mu_);
    for (turnRecord& r : all()) {
      auto it = std::find_if(r.c.Files.begin(), r.c.Files.end(), [&](const FileSnap& f) {
        auto p = safePath(root_, f.Path);
        return p && *p == *want;
      });
      if (it == r.c.Files.end()) continue;
      // Taken before the record is moved, because the move empties the list that the iterator
      // points into.
      const size_t at = static_cast<size_t>(it - r.c.Files.begin());
      const bool whole = r.file.empty();
      found.emplace_back(std::move(r), at);
      if (whole) break;
    }
  }
  for (const auto& [r, at] : found) {
    if (r.file.empty()) {
      const FileSnap& f = r.c.Files[at];
      return checkpoint::FileState{.Content = f.Content, .Encoding = f.Encoding};
    }
    auto c = readBack(r);
    if (!c) {
      base::log::Warn("checkpoint: file state", {{"err", c.error()}});
      // An unreadable turn file is passed over for the next later record, whose state dates from
      // that later turn.
      continue;
    }
    FileSnap& f = c->Files[at];
    return checkpoint::FileState{.Content = std::move(f.Content), .Encoding = f.Encoding};
  }
  return std::nullopt;
}

// Drops the given turn and those after it: with turns 1, 2 and 3, a call with 2 keeps only 1. If
// the current turn goes too, Snapshot records nothing until the next Begin.
void Store::TruncateFrom(int64_t turn) {
  std::vector<int64_t> dropped;
  {
    std::lock_guard lock(mu_);
    std::vector<turnRecord> keep;
    for (turnRecord& r : done_) {
      if (r.c.Turn < turn) {
        keep.push_back(std::move(r));
      } else {
        dropped.push_back(r.c.Turn);
      }
    }
    done_ = std::move(keep);
    if (cur_ && cur_->Turn >= turn) {
      dropped.push_back(cur_->Turn);
      cur_.reset();
      cur_written_ = false;
      seen_.clear();
    }
  }
  if (dir_.empty()) return;
  // Only "turn-%d.json" names are deleted, never another file a turn was read from.
  for (int64_t t : dropped) {
    // A missing file is no failure, since the turn may never have reached the disk.
    if (::unlink(turnFile(t).c_str()) != 0 && errno != ENOENT) {
      base::log::Warn("checkpoint: truncate failed",
                      {{"turn", t}, {"err", base::ErrnoError("remove " + turnFile(t))}});
    }
  }
}

// Returns the files to their state before the given turn. For a path changed in turns 3 and 5, a
// call with 2 uses the record of turn 3 and a call with 4 that of turn 5. Errors do not stop the
// other files; Err keeps the last one, and the lists name what was done.
RestoreResult Store::RestoreCode(int64_t turn) {
  // Each path's earliest record at or after turn: the checkpoint and the position in it.
  std::vector<turnRecord> recs;
  std::vector<std::pair<size_t, size_t>> picks;
  {
    std::lock_guard lock(mu_);
    std::set<std::string> met;
    for (turnRecord& r : all()) {
      if (r.c.Turn < turn) continue;
      const size_t before = picks.size();
      for (size_t i = 0; i < r.c.Files.size(); ++i) {
        // The size of recs is the index this record will get if it is kept, and it is kept only
        // when it supplied a pick, so the indexes stay right.
        if (met.insert(r.c.Files[i].Path).second) picks.emplace_back(recs.size(), i);
      }
      if (picks.size() > before) recs.push_back(std::move(r));
    }
  }
  RestoreResult res;
  // Picks come grouped by checkpoint: each turn file is read back once, and only one is held.
  std::vector<FileSnap> snaps;
  std::optional<Checkpoint> back;
  size_t back_rec = SIZE_MAX;
  base::Error back_err;
  for (const auto& [rec, at] : picks) {
    const turnRecord& r = recs[rec];
    if (r.file.empty()) {
      snaps.push_back(r.c.Files[at]);
      continue;
    }
    if (rec != back_rec) {
      back_rec = rec;
      back.reset();
      auto c = readBack(r);
      back_err = c ? base::Error() : c.error();
      if (c) back = std::move(*c);
      if (back_err) res.Err = back_err;
    }
    // Each position is picked once, so its snapshot can be moved out. If the read failed, back is
    // empty and the remaining picks of that turn are skipped without another try.
    if (back) snaps.push_back(std::move(back->Files[at]));
  }
  std::string real_root;
  if (!root_.empty()) {
    // The real root is the base of the later folder checks, so if it cannot be resolved nothing is
    // written or removed.
    auto r = realPath(paths::CleanPath(root_));
    if (!r) {
      res.Err = base::Errorf("checkpoint: resolve workspace: {}", r.error());
      return res;
    }
    real_root = *r;
  }
  for (const FileSnap& f : snaps) {
    auto p = safePath(root_, f.Path);
    if (!p) {
      res.Err = p.error();
      continue;
    }
    if (f.Content || f.Raw) {
      std::string data;
      // Raw bytes take precedence over the text, which could not reproduce them.
      if (f.Raw) {
        base::log::Warn("checkpoint: restoring saved bytes of a file that is not text",
                        {{"path", f.Path}});
        data = *f.Raw;
      } else {
        Kind kind = Kind::UTF8;
        if (f.Encoding) {
          kind = *f.Encoding;
        } else if (auto cur = fileutil::ReadFile(*p)) {
          // With no recorded encoding, the file now on disk decides; if that cannot be read
          // either, UTF-8 is used.
          kind = enc::Detect(*cur).first;
        }
        data = enc::Encode(*f.Content, kind);
      }
      if (auto err = writeNoFollow(*p, f.Path, root_, real_root, data)) {
        res.Err = err;
      } else {
        res.Restored.push_back(f.Path);
      }
    } else {
      bool removed = false;
      if (auto err = removeNoFollow(*p, f.Path, root_, real_root, removed)) {
        res.Err = err;
      } else if (removed) {
        res.Removed.push_back(f.Path);
      }
    }
  }
  return res;
}

}  // namespace kestovan::checkpoint
