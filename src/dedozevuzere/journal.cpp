// The journal of a research task: findings and their links to success criteria, heartbeats, the
// direction of each iteration with its stale and pivot counters, and status changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/format.h"
#include "dedozevuzere/files.h"
#include "dedozevuzere/findings_cache.h"
#include "dedozevuzere/store.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::dedozevuzere {
using detail::StoreRoot;

namespace {

// The step in which the journal files are read here, forwards and backwards. It does not limit a
// line: longer lines are gathered over several steps.
constexpr size_t kTailChunk = 64 * 1024;

// The lines of rel (each trimmed, blank ones skipped) passed to fn in file order; a line of more
// than kMaxJSONLLine bytes fails the read.
template <typename Fn>
base::Error journalReadJSONL(const StoreRoot& root, const std::string& rel, Fn fn) {
  fileutil::Fd fd = root.confined().OpenWith(rel, O_RDONLY | O_NOCTTY);
  if (!fd) return base::ErrnoError("dedozevuzere: open " + rel);
  std::string buf;
  size_t start = 0;  // where the unfinished line begins in buf
  bool eof = false;
  // An error from fn ends the read and is passed up with the file's name in front. The view given
  // to fn points into buf, which the next round moves, so fn must copy what it wants to keep.
  const auto emit = [&](std::string_view line) -> base::Error {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) return {};
    if (base::Error err = fn(trimmed)) return base::Errorf("dedozevuzere: parse {}: {}", rel, err);
    return {};
  };
  while (!eof) {
    if (start > 0) {
      // Lines already handed out are dropped and the unfinished one moves to the front, so buf
      // holds at most that line and one new chunk.
      buf.erase(0, start);
      start = 0;
    }
    const size_t old = buf.size();
    buf.resize(old + kTailChunk);
    ssize_t n;
    do {
      n = ::read(fd.get(), buf.data() + old, kTailChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return base::ErrnoError("dedozevuzere: scan " + rel);
    }
    buf.resize(old + static_cast<size_t>(n));
    // Only a read of zero bytes ends the file; a short read just leads to another round.
    eof = n == 0;
    for (;;) {
      const size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxJSONLLine) {
        return base::Errorf("dedozevuzere: scan {}: token too long", rel);
      }
      if (base::Error err = emit(std::string_view(buf).substr(start, nl - start))) return err;
      start = nl + 1;
    }
    // The unfinished line is measured too. Without this a file with no "\n" would be gathered in
    // memory whole before being refused.
    if (buf.size() - start > kMaxJSONLLine) {
      return base::Errorf("dedozevuzere: scan {}: token too long", rel);
    }
  }
  // A last line without "\n" counts like any other; its length was checked in the final round.
  if (start < buf.size()) return emit(std::string_view(buf).substr(start));
  return {};
}

// The pieces of buf between "\n"s; the first dropped unless buf starts the file.
std::vector<std::string_view> journalTailPieces(std::string_view buf, bool at_file_start) {
  // The pieces are views into buf and hold only while it is unchanged. For "ail}\nA\nB\n" taken
  // from the middle of a file the result is A and B, since "ail}" is the end of a line whose
  // beginning was not read; at the file's start it would be kept. The empty piece after the last
  // "\n" is dropped as blank.
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t nl = buf.find('\n', pos);
    const std::string_view piece = buf.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!first || at_file_start) {
      const std::string_view trimmed = TrimSpace(piece);
      if (!trimmed.empty()) pieces.push_back(trimmed);
    }
    first = false;
    if (nl == std::string_view::npos) return pieces;
    pos = nl + 1;
  }
}

// A last line without "\n" is counted as well, since journalTailPieces keeps it.
size_t countCompleteTailLines(std::string_view buf, bool at_file_start) {
  return journalTailPieces(buf, at_file_start).size();
}

}  // namespace

// Returns trimmed, non-blank lines in file order. A limit of 0 or less reads the whole file from
// its start; a positive one reads backwards from the end, so the cost follows the size of the
// wanted lines and not that of the file.
base::Result<std::vector<std::string>> Store::tailFile(const StoreRoot& root,
                                                       const std::string& rel, int limit) const {
  std::vector<std::string> out;
  if (limit <= 0) {
    base::Error err = journalReadJSONL(root, rel, [&](std::string_view line) -> base::Error {
      out.emplace_back(line);
      return {};
    });
    if (err) return base::Fail(err);
    return out;
  }
  fileutil::Fd fd = root.confined().OpenWith(rel, O_RDONLY | O_NOCTTY);
  if (!fd) return base::Fail(base::ErrnoError("dedozevuzere: open " + rel));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("dedozevuzere: stat " + rel));
  // The size taken now bounds the read: lines appended later are not seen.
  size_t unread = static_cast<size_t>(st.st_size);
  std::string buf;
  // unread is the offset where buf begins in the file, so buf is always the file's end from there
  // on. A file of 150000 bytes is read at 84464, then at 18928, then its first 18928 bytes at 0.
  while (unread > 0) {
    const size_t chunk = std::min(unread, kTailChunk);
    std::string piece(chunk, '\0');
    size_t got = 0;
    while (got < chunk) {
      const ssize_t n = ::pread(fd.get(), piece.data() + got, chunk - got,
                                static_cast<off_t>(unread - chunk + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;  // EIO: the file shrank under the read
        return base::Fail(base::ErrnoError("dedozevuzere: read " + rel, err));
      }
      got += static_cast<size_t>(n);
    }
    buf.insert(0, piece);
    unread -= chunk;
    // Reading goes on until more than limit whole lines are in hand or the file's start is
    // reached; with limit 1 that means two lines.
    if (countCompleteTailLines(buf, unread == 0) > static_cast<size_t>(limit)) break;
  }
  std::vector<std::string_view> pieces = journalTailPieces(buf, unread == 0);
  // With 5 pieces and limit 2 from is 3, so pieces 3 and 4 are returned. They are copied because
  // they point into the local buf.
  const size_t from = pieces.size() > static_cast<size_t>(limit) ? pieces.size() - limit : 0;
  for (size_t i = from; i < pieces.size(); ++i) out.emplace_back(pieces[i]);
  return out;
}

// Every finding of the file, in file order. The lines are parsed independently, so the findings
// of bytes already parsed are kept with those bytes: a read whose file starts with them (the file
// only grows by appends) parses only what follows. Everything is still read and compared on every
// call, so a changed file is parsed again from its start.

base::Result<std::shared_ptr<const std::vector<Finding>>> Store::allFindings(
    const StoreRoot& root, const std::string& task_rel) const {
  const std::string rel = task_rel + "/state/findings.jsonl";
  fileutil::Fd fd = root.confined().OpenWith(rel, O_RDONLY | O_NOCTTY);
  if (!fd) return base::Fail(base::ErrnoError("dedozevuzere: open " + rel));
  std::string data;
  {
    // The size is only a hint. When it is right, every read, including the last one that returns
    // nothing, fits without moving data; when fstat fails, the buffer starts small and grows in
    // the loop.
    struct stat st {};
    const size_t hint = ::fstat(fd.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    data.reserve(hint + kTailChunk + detail::FindingLineReader::kLinePadding);
  }
  for (;;) {
    const size_t old = data.size();
    // Each round makes room for a full chunk and kLinePadding bytes behind it. As a read adds at
    // most one chunk, that padding is still there after the loop, and parse relies on it.
    if (data.capacity() < old + kTailChunk + detail::FindingLineReader::kLinePadding) {
      data.reserve(2 * (old + kTailChunk + detail::FindingLineReader::kLinePadding));
    }
    data.resize(old + kTailChunk);
    ssize_t n;
    do {
      n = ::read(fd.get(), data.data() + old, kTailChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::ErrnoError("dedozevuzere: scan " + rel));
    data.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }

  FindingsCache& cache = *findings_cache_;
  // The file is read before the lock is taken, so callers wait for each other only while comparing
  // and parsing. The lock covers the kept list and bytes as well as the shared line reader. A
  // caller whose read is older than the kept bytes has shorter data and parses it from the start.
  std::lock_guard<std::mutex> guard(cache.mu);
  size_t from = 0;
  std::shared_ptr<std::vector<Finding>> list;
  // One file is kept at a time, so asking for another task's findings replaces it. The comparison
  // covers all the kept bytes, so a change anywhere in them discards the list.
  if (cache.findings && cache.rel == rel && data.size() >= cache.bytes.size() &&
      std::memcmp(data.data(), cache.bytes.data(), cache.bytes.size()) == 0) {
    from = cache.bytes.size();
    // Extended in place while no caller holds the list; copied otherwise.
    list = cache.findings.use_count() == 1
               ? cache.findings
               : std::make_shared<std::vector<Finding>>(*cache.findings);
  } else {
    cache.findings.reset();
    cache.bytes.clear();
    list = std::make_shared<std::vector<Finding>>();
    // A finding line is 100 bytes at the least: reserving by that bound spares moving every
    // finding at each growth of the list.
    list->reserve(std::min<size_t>(data.size() / 100 + 1, size_t{1} << 20));
  }
  const size_t last_nl = data.rfind('\n');
  // Only whole lines are kept for later calls, as a last line without "\n" may still grow. For
  // "A\nB\nC" last_nl is 3 and complete_end is 4: A and B go into the list and C becomes partial.
  const size_t complete_end = last_nl == std::string::npos ? 0 : last_nl + 1;
  std::optional<Finding> partial;  // a last line without "\n"
  const auto parse = [&](size_t begin, size_t end, bool last) -> base::Error {
    if (end - begin > kMaxJSONLLine) {
      return base::Errorf("dedozevuzere: scan {}: token too long", rel);
    }
    std::string_view line(data.data() + begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) return {};
    // data keeps spare room past its end, so every line is followed by readable bytes for the
    // parser's wide loads.
    base::Result<Finding> f = cache.reader.Read(trimmed, true);
    if (!f) return base::Errorf("dedozevuzere: parse {}: {}", rel, f.error());
    // Kept apart so that list matches exactly the bytes up to complete_end.
    if (last) {
      partial = std::move(*f);
    } else {
      list->push_back(std::move(*f));
    }
    return {};
  };
  base::Error err;
  for (size_t pos = from; pos < complete_end && !err;) {
    // The search always succeeds, because the byte before complete_end is a "\n" and pos is below
    // complete_end.
    const size_t nl = data.find('\n', pos);
    err = parse(pos, nl, false);
    pos = nl + 1;
  }
  if (!err && complete_end < data.size()) err = parse(complete_end, data.size(), true);
  if (err) {
    // list may be the kept vector itself, already extended past the kept bytes. Leaving it would
    // make the next call add the same findings again, so both are dropped and the next call starts
    // over.
    cache.findings.reset();
    cache.bytes.clear();
    return base::Fail(err);
  }
  cache.rel = rel;
  // The kept bytes are either empty or equal to the start of data, so only the rest is added: with
  // 200 bytes kept and complete_end at 260, 60 bytes are appended.
  cache.bytes.append(data, cache.bytes.size(), complete_end - cache.bytes.size());
  cache.findings = list;
  if (!partial) return std::shared_ptr<const std::vector<Finding>>(list);
  // The unfinished line's finding goes into a copy, since adding it to list would put it into the
  // kept findings, and it would appear twice once its line is complete.
  auto with_partial = std::make_shared<std::vector<Finding>>(*list);
  with_partial->push_back(std::move(*partial));
  return std::shared_ptr<const std::vector<Finding>>(with_partial);
}

// Returns the findings last appended first, so both branches reverse the file order. Without a
// limit they come through the kept list of allFindings; with one, just the file's end is read and
// parsed, without touching that list or its lock.
base::Result<std::vector<Finding>> Store::readFindings(const StoreRoot& root,
                                                       const std::string& task_rel,
                                                       int limit) const {
  std::vector<Finding> out;
  if (limit <= 0) {
    base::Result<std::shared_ptr<const std::vector<Finding>>> all = allFindings(root, task_rel);
    if (!all) return base::Fail(all.error());
    out.assign((*all)->rbegin(), (*all)->rend());
    return out;
  }
  const std::string rel = task_rel + "/state/findings.jsonl";
  base::Result<std::vector<std::string>> lines = tailFile(root, rel, limit);
  if (!lines) return base::Fail(lines.error());
  // A reader of its own, because the shared one may be used only under the cache's lock. The lines
  // are separate strings with no promised padding, so Read is called without it.
  detail::FindingLineReader reader;
  for (const std::string& line : *lines) {
    base::Result<Finding> f = reader.Read(line);
    if (!f) return base::Fail(base::Errorf("dedozevuzere: parse {}: {}", rel, f.error()));
    out.push_back(std::move(*f));
  }
  std::reverse(out.begin(), out.end());
  if (out.size() > static_cast<size_t>(limit)) out.resize(limit);
  return out;
}

// Everything a change to a task holds while it runs: lock keeps out other threads of this process,
// and folder_lock keeps out others that take the flock, including other processes. Members are
// destroyed in reverse order, so the folder is released before the mutex.
struct Store::Update {
  std::unique_lock<std::mutex> lock;
  StoreRoot root;
  std::string rel;
  fileutil::Fd folder_lock;
};

// The id is checked before it is used for a lock or a path. The mutex comes before the flock, so
// threads of one process queue on the mutex and not on the folder. The caller must keep the
// returned Update alive until its last write, as both locks end with it.
base::Result<Store::Update> Store::beginUpdate(std::string_view id) {
  if (base::Error err = validateTaskID(id)) return base::Fail(err);
  std::unique_lock<std::mutex> lock = lockTask(id);
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  auto& [root, rel] = *opened;
  base::Result<fileutil::Fd> folder_lock = root.LockFolder(rel);
  if (!folder_lock) {
    // A missing task folder shows up here as ENOENT and is reported as an unknown task rather than
    // as a failed lock.
    if (base::ErrnoOf(folder_lock.error()) == ENOENT) {
      return base::Fail(base::NewError(fmt::format("dedozevuzere: task {} not found", id)));
    }
    return base::Fail(base::Errorf("dedozevuzere: lock task {}: {}", id, folder_lock.error()));
  }
  return Update{std::move(lock), std::move(root), std::move(rel), std::move(*folder_lock)};
}

namespace {

// Callers hold an Update, and with it the folder lock, during the call. The line comes without its
// "\n", which is added here so that text and line end go out in the same write.
base::Error journalAppend(const StoreRoot& root, const std::string& rel, std::string line) {
  if (base::Error err = root.MkdirAll(detail::SplitRel(rel).first, 0755)) {
    return base::Errorf("dedozevuzere: create jsonl dir: {}", err);
  }
  base::Result<fileutil::Fd> fd = root.OpenAppend(rel);
  if (!fd) return base::Errorf("dedozevuzere: {}", fd.error());
  line.push_back('\n');
  // One write per line: concurrent appenders in O_APPEND never interleave inside a line.
  const ssize_t n = ::write(fd->get(), line.data(), line.size());
  int err = n < 0 ? errno : 0;
  // The rest of a short write follows in further writes. The caller's folder lock keeps other
  // appenders that go through beginUpdate from getting in between.
  if (err == 0 && static_cast<size_t>(n) < line.size()) {
    err = fileutil::WriteAll(fd->get(), std::string_view(line).substr(static_cast<size_t>(n)));
  }
  // Some file systems report a failed write only at close, so that result counts as part of the
  // append.
  if (err == 0 && fd->Close() != 0) err = errno;
  if (err != 0) {
    return base::ErrnoError("dedozevuzere: append " + rel, err);
  }
  return {};
}

Time journalNow() { return std::chrono::system_clock::now(); }

}  // namespace

base::Error Store::AppendFinding(std::string_view id, const Finding& finding) {
  base::Result<Update> up = beginUpdate(id);
  if (!up) return up.error();
  // The finding is checked after the task is locked, so an unknown task is reported before an
  // invalid finding. Encoding also comes before the append, and a refused finding leaves the file
  // as it was.
  if (base::Error err = validateFinding(finding)) return err;
  base::Result<std::string> line = EncodeFindingLine(finding);
  if (!line) return base::Errorf("dedozevuzere: marshal finding: {}", line.error());
  return journalAppend(up->root, up->rel + "/state/findings.jsonl", std::move(*line));
}

// Links a finding to one success criterion and records it: the finding's id goes into the
// criterion's evidence list in the task spec, then the finding itself is appended to the journal.
// Both happen under one Update, so no other update of the task falls between reading the spec and
// replacing it.
base::Error Store::RecordEvidence(std::string_view id, std::string_view criterion_id,
                                  const Finding& finding) {
  // beginUpdate checks the id again; checking it here makes a bad id win over an empty criterion.
  if (base::Error err = validateTaskID(id)) return err;
  const std::string criterion(TrimSpace(criterion_id));
  if (criterion.empty()) return base::NewError("dedozevuzere: criterion id is required");
  base::Result<Update> up = beginUpdate(id);
  if (!up) return up.error();
  if (base::Error err = validateFinding(finding)) return err;
  const std::string spec_rel = up->rel + "/state/task_spec.json";
  base::Result<base::Json> v = detail::ReadJSONFile(up->root, spec_rel);
  if (!v) return v.error();
  base::Result<TaskSpec> spec = TaskSpecFromJson(*v);
  if (!spec) return base::Errorf("parse {}: {}", spec_rel, spec.error());
  // Points into the spec's own list, so changes through it are part of what is written back. If
  // two criteria share an id, the first one is taken.
  SuccessCriterion* target = nullptr;
  if (spec->SuccessCriteria) {
    for (SuccessCriterion& c : *spec->SuccessCriteria) {
      if (c.ID == criterion) {
        target = &c;
        break;
      }
    }
  }
  if (target == nullptr) {
    return base::NewError(
        fmt::format("dedozevuzere: criterion {} not found", base::Quote(criterion)));
  }
  // Encoded before the spec is written, so a finding that cannot be encoded changes neither file.
  base::Result<std::string> line = EncodeFindingLine(finding);
  if (!line) return base::Errorf("dedozevuzere: marshal finding: {}", line.error());
  // An absent list becomes an empty one. An existing list is copied by value_or before emplace
  // replaces it, so its ids are kept.
  std::vector<std::string>& ids =
      target->EvidenceIDs.emplace(target->EvidenceIDs.value_or(std::vector<std::string>{}));
  // An id already listed is not added again, so repeating a call whose append failed leaves the
  // list as it was and tries the append once more.
  if (std::find(ids.begin(), ids.end(), finding.ID) == ids.end()) ids.push_back(finding.ID);
  if (base::Error err = detail::WriteJSONFile(up->root, spec_rel, ToJson(*spec))) return err;
  return journalAppend(up->root, up->rel + "/state/findings.jsonl", std::move(*line));
}

// Reading does not go through beginUpdate, so it does not wait for a running update.
base::Result<std::vector<Finding>> Store::Findings(std::string_view id, int limit) const {
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  return readFindings(opened->first, opened->second, limit);
}

base::Error Store::AppendHeartbeat(std::string_view id, const Heartbeat& heartbeat) {
  base::Result<Update> up = beginUpdate(id);
  if (!up) return up.error();
  if (base::Error err = validateHeartbeat(heartbeat)) return err;
  base::Result<std::string> line = EncodeHeartbeatLine(heartbeat);
  if (!line) return base::Errorf("dedozevuzere: marshal heartbeat: {}", line.error());
  return journalAppend(up->root, up->rel + "/logs/heartbeat.jsonl", std::move(*line));
}

// Returns file order, oldest first, unlike Findings. One line that cannot be parsed fails the
// whole call.
base::Result<std::vector<Heartbeat>> Store::Heartbeats(std::string_view id, int limit) const {
  auto opened = openTaskRoot(id);
  if (!opened) return base::Fail(opened.error());
  const std::string rel = opened->second + "/logs/heartbeat.jsonl";
  base::Result<std::vector<std::string>> lines = tailFile(opened->first, rel, limit);
  if (!lines) return base::Fail(lines.error());
  std::vector<Heartbeat> out;
  for (const std::string& line : *lines) {
    base::Result<base::Json> v = base::ParseJsonKeepNumbers(fileutil::encoding::DecodeToUTF8(line));
    base::Result<Heartbeat> h = v ? HeartbeatFromJson(*v) : base::Fail(v.error());
    if (!h) return base::Fail(base::Errorf("dedozevuzere: parse {}: {}", rel, h.error()));
    out.push_back(std::move(*h));
  }
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) {
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

// A file without heartbeats gives an empty optional and no error; a file that cannot be opened is
// an error.
base::Result<std::optional<Heartbeat>> Store::LastHeartbeat(std::string_view id) const {
  base::Result<std::vector<Heartbeat>> list = Heartbeats(id, 1);
  if (!list) return base::Fail(list.error());
  if (list->empty()) return std::optional<Heartbeat>();
  return std::optional<Heartbeat>(std::move(list->back()));
}

// Counts one iteration: the direction is looked up among those already tried, the stale and pivot
// counters follow from the outcome, and both state files are rewritten. All input is read and
// parsed before the first write, so a damaged file stops the call with nothing changed.
base::Result<Progress> Store::RecordDirection(std::string_view id, const Direction& direction) {
  base::Result<Update> up = beginUpdate(id);
  if (!up) return base::Fail(up.error());
  const std::string summary(TrimSpace(direction.Summary));
  if (summary.empty()) {
    return base::Fail(base::NewError("dedozevuzere: direction summary is required"));
  }
  // A Now left at its default value stands for the current time.
  const Time now = direction.Now == Time{} ? journalNow() : direction.Now;
  base::Result<Progress> progress = readProgress(up->root, up->rel);
  if (!progress) return base::Fail(progress.error());
  progress->Iteration += 1;
  progress->CurrentDirection = summary;
  progress->UpdatedAt = now;

  // loadDirections
  const std::string dirs_rel = up->rel + "/state/directions_tried.json";
  base::Result<std::string> data = up->root.ReadFile(dirs_rel);
  if (!data) return base::Fail(base::ErrnoError("read " + dirs_rel, base::ErrnoOf(data.error())));
  const std::string text = fileutil::encoding::DecodeToUTF8(*data);
  std::vector<DirectionTried> directions;
  // A blank file counts as an empty list, but a file that cannot be read has already failed above.
  if (!TrimSpace(text).empty()) {
    base::Result<base::Json> v = base::ParseJsonKeepNumbers(text);
    base::Result<std::vector<DirectionTried>> list =
        v ? DirectionsFromJson(*v) : base::Fail(v.error());
    if (!list) return base::Fail(base::Errorf("parse {}: {}", dirs_rel, list.error()));
    directions = std::move(*list);
  }

  const std::string fingerprint = directionFingerprint(summary);
  bool repeated = false;
  for (DirectionTried& d : directions) {
    // The fingerprint is also computed from the stored summary, so an entry whose stored one is
    // missing or different is still recognised; the line below then brings it up to date. Only the
    // first match is counted.
    if (d.Fingerprint == fingerprint || directionFingerprint(d.Summary) == fingerprint) {
      d.Fingerprint = fingerprint;
      d.Count += 1;
      d.LastSeenIteration = progress->Iteration;
      repeated = true;
      break;
    }
  }
  if (!repeated) {
    // A new entry has the current iteration in both iteration fields and a count of 1.
    directions.push_back({fingerprint, summary, progress->Iteration, progress->Iteration, 1});
  }
  // Only a new direction with accepted evidence ends a stale run. A repeated direction counts as
  // stale even when it brings evidence, and so does a new one without any.
  if (!repeated && !direction.AcceptedEvidenceIDs.empty()) {
    progress->StaleCount = 0;
  } else {
    const int64_t old = progress->StaleCount;
    progress->StaleCount += 1;
    // The pivot is counted once per stale run, as the count passes from 1 to 2. Stale counts 0, 1,
    // 2, 3 add one pivot at 2 and none at 3; after a reset to 0 the next run can add another.
    if (old < 2 && progress->StaleCount >= 2) progress->PivotCount += 1;
  }
  // progress.json is written last, so if this write fails the iteration and counters on disk stay
  // as they were.
  if (base::Error err = detail::WriteJSONFile(up->root, dirs_rel, ToJson(directions))) {
    return base::Fail(err);
  }
  if (base::Error err =
          detail::WriteJSONFile(up->root, up->rel + "/state/progress.json", ToJson(*progress))) {
    return base::Fail(err);
  }
  return progress;
}

base::Result<Progress> Store::UpdateProgress(std::string_view id, const ProgressPatch& patch) {
  base::Result<Update> up = beginUpdate(id);
  if (!up) return base::Fail(up.error());
  base::Result<Progress> progress = readProgress(up->root, up->rel);
  if (!progress) return base::Fail(progress.error());
  // A field absent from the patch keeps its value, while one that is present but blank is set to
  // the empty string.
  if (patch.Status) progress->Status = std::string(TrimSpace(*patch.Status));
  if (patch.CurrentDirection) {
    progress->CurrentDirection = std::string(TrimSpace(*patch.CurrentDirection));
  }
  if (patch.BlockedReason) progress->BlockedReason = std::string(TrimSpace(*patch.BlockedReason));
  progress->UpdatedAt = journalNow();
  ValidationReport report;
  // The whole patched record is checked, not just the changed fields, and before the write, so a
  // refused patch leaves the file as it was.
  validateProgress(report, *progress);
  if (!report.Errors.empty()) {
    return base::Fail(base::NewError(fmt::format("dedozevuzere: invalid progress patch: {}",
                                                 FormatValidationErrors(report.Errors))));
  }
  if (base::Error err =
          detail::WriteJSONFile(up->root, up->rel + "/state/progress.json", ToJson(*progress))) {
    return base::Fail(err);
  }
  return progress;
}

// Starts one past the number of findings and goes up until an id is free: for f1, f2 and f4 it
// tries f4, which is taken, and returns f5, leaving the gap at f3. With n findings at most n ids
// are taken, so the loop ends within n + 1 tries. Nothing is reserved: the same list gives the
// same id again until the finding is stored.
std::string NextFindingID(std::span<const Finding> findings) {
  std::unordered_set<std::string_view> used;
  used.reserve(findings.size() * 2);
  // The set holds views of the ids in findings, which outlive it, so no id is copied.
  for (const Finding& f : findings) used.insert(f.ID);
  for (size_t n = findings.size() + 1;; ++n) {
    std::string candidate = fmt::format("f{}", n);
    if (!used.contains(candidate)) return candidate;
  }
}

}  // namespace kestovan::dedozevuzere
