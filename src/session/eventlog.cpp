/*
 * Keeps a session's messages as a log of JSON records beside its transcript, and reads them back.
 * A load probes the log's first record, then replays the same bytes: a replace record resets the
 * conversation and an append record extends it. If the log yields no record, the transcript is
 * decoded instead; a newer schema is an error. Writers stamp a record, turn it into one line and
 * append it; compaction puts a single replace record in the log's place. The index notes the log's
 * size and must be written after it for tail repair to skip a replay.
 */
#include "session/eventlog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "session/writer.h"
#include "store/naming.h"

namespace kestovan::session {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using provider::Message;

namespace {

// ---------------------------------------------------------------------------------------------
// Identity and time.

base::Time nowUTC() { return base::RealClock().Now(); }

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as base::Time
// can hold it and anything finer is cut off.
base::Time statModTime(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// ---------------------------------------------------------------------------------------------
// Files.

// The bytes of a log read into memory. A log holding a long conversation is tens of megabytes;
// the page faults of a fresh buffer that size cost more than reading the file, so a large buffer
// asks the kernel for transparent huge pages (where it offers them on request).
class logText {
 public:
  logText() = default;
  logText(const logText&) = delete;
  logText& operator=(const logText&) = delete;

  // The view points into the buffer: a later reserve or readUpTo may move the bytes, so a fresh
  // view has to be taken after each read.
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Forgets the bytes but keeps the allocation, which lets a chunked copy reuse one buffer.
  void clear() { size_ = 0; }

  // Room for at least n bytes in all, keeping the bytes read so far.
  void reserve(size_t n) {
    if (n <= cap_) return;
    constexpr size_t kHuge = 2 * 1024 * 1024;
    // From 4 MiB up the capacity is rounded to whole 2 MiB pages, since aligned_alloc wants a size
    // that is a multiple of the alignment. A request for 5 MiB gets 6 MiB; one for 3 MiB gets
    // exactly that from malloc.
    const bool huge = n >= 2 * kHuge;
    const size_t cap = huge ? (n + kHuge - 1) / kHuge * kHuge : n;
    char* p = static_cast<char*>(huge ? std::aligned_alloc(kHuge, cap) : std::malloc(cap));
    if (p == nullptr) throw std::bad_alloc();
    // Only a hint: the result is ignored because a refusal leaves ordinary pages that work just as
    // well.
    if (huge) ::madvise(p, cap, MADV_HUGEPAGE);
    // The old bytes must be copied before reset frees them. On the first allocation there is no
    // old buffer, hence the test of size_.
    if (size_ > 0) std::memcpy(p, data_.get(), size_);
    data_.reset(p);
    cap_ = cap;
  }

  // Reads up to limit more bytes from fd's current position (fewer at the end of the file);
  // 0 or the errno of the failed read.
  int readUpTo(int fd, size_t limit) {
    // Room for the full limit is made up front, so the buffer cannot move while the loop below
    // writes into it.
    reserve(size_ + limit);
    size_t got = 0;
    while (got < limit) {
      const ssize_t n = ::read(fd, data_.get() + size_ + got, limit - got);
      if (n < 0) {
        // A signal that interrupts the read is not a failure; the same read is tried again.
        if (errno == EINTR) continue;
        // The bytes read before the error still count, so size_ matches what is in the buffer even
        // on failure.
        size_ += got;
        return errno;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    size_ += got;
    return 0;
  }

 private:
  // Both malloc and aligned_alloc hand out memory that free releases, so one deleter serves small
  // and huge buffers.
  struct freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freer> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The error of the system call that just failed on path (errno read before anything else).
Error sysError(std::string_view op, const std::string& path) {
  const int err = errno;
  return base::ErrnoError(fmt::format("{} {}", op, path), err);
}

// stat(2): 0 or the errno.
int statPath(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------------------------------------
// Reading concatenated JSON values.
//
// The log and the transcript are JSON objects one after another. The scanner finds where each
// value ends by its brackets and strings; every value is then checked in full by the strict
// readers (the message reader for messages, base::ParseJson for the rest), so nothing the base
// grammar refuses is accepted. A value the text ends inside of is torn.

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when nothing but space is left, so callers have to compare the result with the
// size before they index s.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

constexpr size_t kNpos = std::string_view::npos;

// One past the end of the value starting at i (base::JsonValueEnd); kNpos when the text ends
// first. Inside an object a scalar is followed by something, so the end of the text cuts it.
size_t valueEnd(std::string_view s, size_t i) { return base::JsonValueEnd(i).Feed(s); }

// Torn means the text ended too early and more bytes could still complete the value; Invalid means
// that no further bytes would help.
enum class ReadStatus { Ok, Torn, Invalid };

struct ReadOutcome {
  ReadStatus status = ReadStatus::Ok;
  std::string why;  // for Invalid
};

// A message is set here too, because decodeSessionEventRecord prints why for either kind of
// failure.
ReadOutcome torn() { return {ReadStatus::Torn, "unexpected end of JSON input"}; }
ReadOutcome invalid(std::string why) { return {ReadStatus::Invalid, std::move(why)}; }

// Members of a record or the index. Null leaves the field as it was; another type than the
// field's is an error.
bool intFromJson(const Json& v, int64_t& out, std::string& why) {
  if (v.is_null()) return true;
  // Unsigned values are tested first because is_number_integer is true for them as well, and a
  // large one would then wrap to a negative number. 9223372036854775808, one above the int64_t
  // maximum, is refused here.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      why = "integer out of range";
      return false;
    }
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  why = fmt::format("expected integer, got {}", base::JsonTypeName(base::JsonKindOf(v)));
  return false;
}

bool stringFromJson(const Json& v, std::string& out, std::string& why) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    why = fmt::format("expected string, got {}", base::JsonTypeName(base::JsonKindOf(v)));
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool timeFromJson(const Json& v, base::Time& out, std::string& why) {
  if (v.is_null()) return true;
  std::string text;
  if (!stringFromJson(v, text, why)) return false;
  // The text is parsed into a separate result, so out keeps its former value when the time is
  // malformed.
  auto t = parseSessionTime(text);
  if (!t) {
    why = t.error().Message();
    return false;
  }
  out = *t;
  return true;
}

// The same over the text of one value.
template <class T>
bool readMember(std::string_view span, T& out, std::string& why,
                bool (*from)(const Json&, T&, std::string&)) {
  // The span must be exactly one value as cut out by valueEnd; this parse is where its grammar is
  // really checked, since the scan only finds the end.
  auto v = base::ParseJson(span);
  if (!v) {
    why = v.error().Message();
    return false;
  }
  return from(*v, out, why);
}

bool readInt(std::string_view span, int64_t& out, std::string& why) {
  return readMember(span, out, why, intFromJson);
}
bool readString(std::string_view span, std::string& out, std::string& why) {
  return readMember(span, out, why, stringFromJson);
}
bool readTime(std::string_view span, base::Time& out, std::string& why) {
  return readMember(span, out, why, timeFromJson);
}

// Reads the "messages" list at s[i]: null or an array of message objects. Sets i past it.
ReadOutcome readMessages(std::string_view s, size_t& i, std::vector<Message>& out) {
  // Clearing comes first, so a null list leaves out empty, and a repeated "messages" member
  // replaces the earlier list instead of adding to it.
  out.clear();
  if (s[i] == '[') {
    i = skipSpace(s, i + 1);
    if (i >= s.size()) return torn();
    if (s[i] == ']') {
      ++i;
      return {};
    }
    for (;;) {
      // Also reached after a comma, which is how a trailing comma as in [{...},] gets refused: the
      // closing bracket is no object.
      if (s[i] != '{') return invalid("messages: expected object");
      const size_t end = valueEnd(s, i);
      if (end == kNpos) return torn();
      auto m = provider::UnmarshalMessage(s.substr(i, end - i));
      // out.size() is the zero-based index of the message that failed, since it has not been added
      // yet: after two good messages the error names messages[2].
      if (!m) return invalid(fmt::format("messages[{}]: {}", out.size(), m.error().Message()));
      out.push_back(std::move(*m));
      i = skipSpace(s, end);
      if (i >= s.size()) return torn();
      if (s[i] == ']') {
        ++i;
        return {};
      }
      if (s[i] != ',') return invalid("messages: expected ',' or ']'");
      i = skipSpace(s, i + 1);
      if (i >= s.size()) return torn();
    }
  }
  const size_t end = valueEnd(s, i);
  if (end == kNpos) return torn();
  // Anything but an array has to be the literal null; a number, string or object falls through to
  // the error.
  if (s.substr(i, end - i) == "null") {
    i = end;
    return {};
  }
  return invalid("messages: expected array");
}

// How much of a record to read: all of it, or (for the probe) only its schema and type, the
// other members being checked for syntax alone.
enum class RecordPart { Whole, Header };

// Reads the record object starting at s[i] ('{'); on success end is one past its closing brace.
ReadOutcome readRecordAt(std::string_view s, size_t i, RecordPart part, sessionEventRecord& r,
                         size_t& end) {
  // replayLogText passes the same record for the whole log, so without this reset a member that
  // one line omits would keep the value of the line before.
  r = sessionEventRecord{};
  i = skipSpace(s, i + 1);
  if (i >= s.size()) return torn();
  // An empty object reads as a record with the defaults; whether its schema and type are
  // acceptable is left to the callers.
  if (s[i] == '}') {
    end = i + 1;
    return {};
  }
  std::string why;
  for (;;) {
    // After a comma the loop comes back here, so a trailing comma before the closing brace is
    // refused as a missing key.
    if (s[i] != '"') return invalid("expected object key");
    const size_t key_end = valueEnd(s, i);
    if (key_end == kNpos) return torn();
    std::string key;
    if (!readString(s.substr(i, key_end - i), key, why)) return invalid(why);
    i = skipSpace(s, key_end);
    if (i >= s.size()) return torn();
    if (s[i] != ':') return invalid("expected ':' after object key");
    i = skipSpace(s, i + 1);
    if (i >= s.size()) return torn();

    // For the header the messages fall to the generic branch below, which checks their syntax but
    // builds no Message, so probing a long replace record stays cheap.
    if (key == "messages" && part == RecordPart::Whole) {
      ReadOutcome o = readMessages(s, i, r.Messages);
      if (o.status != ReadStatus::Ok) return o;
    } else {
      const size_t v_end = valueEnd(s, i);
      if (v_end == kNpos) return torn();
      const std::string_view v = s.substr(i, v_end - i);
      bool ok = true;
      if (key == "schema_version") {
        ok = readInt(v, r.SchemaVersion, why);
      } else if (key == "type") {
        ok = readString(v, r.Type, why);
      } else if (part == RecordPart::Header) {
        // Comes after schema_version and type, the two members a probe needs, and before the typed
        // ones. A wrongly typed revision thus passes the probe and is only refused when the whole
        // record is read.
        ok = base::ValidJson(v);
        if (!ok) why = "invalid JSON";
      } else if (key == "revision") {
        ok = readInt(v, r.Revision, why);
      } else if (key == "base_revision") {
        ok = readInt(v, r.BaseRevision, why);
      } else if (key == "message_index") {
        ok = readInt(v, r.MessageIndex, why);
      } else if (key == "content_digest") {
        ok = readString(v, r.ContentDigest, why);
      } else if (key == "writer_id") {
        ok = readString(v, r.WriterID, why);
      } else if (key == "reason") {
        ok = readString(v, r.Reason, why);
      } else if (key == "created_at") {
        ok = readTime(v, r.CreatedAt, why);
      } else {
        // Unknown members are skipped if they are valid JSON, so a record with additional fields
        // under the same schema can still be read.
        ok = base::ValidJson(v);
        if (!ok) why = "invalid JSON";
      }
      if (!ok) return invalid(fmt::format("{}: {}", key, why));
      i = v_end;
    }
    i = skipSpace(s, i);
    if (i >= s.size()) return torn();
    if (s[i] == '}') {
      end = i + 1;
      return {};
    }
    if (s[i] != ',') return invalid("expected ',' or '}' after object member");
    i = skipSpace(s, i + 1);
    if (i >= s.size()) return torn();
  }
}

// ---------------------------------------------------------------------------------------------
// Records.

void appendRecordLine(std::string& out, const sessionEventRecord& r,
                      std::span<const Message> msgs) {
  // The messages come from msgs; r.Messages is not looked at. Schema, type and creation time are
  // written unconditionally, the other members only when not zero or empty, and a reader gives
  // those left out their defaults. With a base revision of 0, for example, the line has
  // "revision":1 and no base_revision.
  out += "{\"schema_version\":";
  out += std::to_string(r.SchemaVersion);
  out += ",\"type\":";
  base::AppendJsonString(out, r.Type);
  auto int_member = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
  };
  auto string_member = [&](std::string_view key, std::string_view v) {
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":";
    base::AppendJsonString(out, v);
  };
  int_member("revision", r.Revision);
  int_member("base_revision", r.BaseRevision);
  int_member("message_index", r.MessageIndex);
  if (!msgs.empty()) {
    out += ",\"messages\":[";
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (i > 0) out += ',';
      provider::AppendMessage(out, msgs[i]);
    }
    out += ']';
  }
  string_member("content_digest", r.ContentDigest);
  string_member("writer_id", r.WriterID);
  string_member("reason", r.Reason);
  out += ",\"created_at\":";
  base::AppendJsonString(out, formatSessionTime(r.CreatedAt));
  // The newline ends the line for people and tools; the readers find the end of a record by its
  // closing brace.
  out += "}\n";
}

// Fills in what appendSessionEvent fills in: schema, creation time, writer.
void stampRecord(sessionEventRecord& r) {
  // The schema is overwritten whatever the caller set, while a time or writer already present is
  // kept. That is what lets a caller store a record with a chosen CreatedAt.
  r.SchemaVersion = kSessionEventSchemaVersion;
  if (r.CreatedAt == base::Time{}) r.CreatedAt = nowUTC();
  if (r.WriterID.empty()) r.WriterID = sessionWriterID();
}

// Appends one finished line to the log with a single write.
Error appendLine(std::string_view transcript, std::string_view line, bool flush) {
  const std::string log = store::SessionEventLog(transcript);
  // O_APPEND makes the kernel place the write at the current end of the log, even if another
  // process has extended it since the open.
  fileutil::Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return base::Errorf("open session event log: {}", sysError("open", log));
  }
  // The mode given to open applies only to a file it creates; this call also narrows a log that
  // already existed with wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) {
    return base::Errorf("protect session event log: {}", sysError("chmod", log));
  }
  if (const int err = fileutil::WriteAll(fd.get(), line); err != 0) {
    return base::Errorf("append session event: {}", base::ErrnoError("write " + log, err));
  }
  // With flush set the record is on its way to stable storage before the caller hears of success.
  // An error here comes after the line was written, so the log may hold the record even though the
  // append failed.
  if (flush && ::fsync(fd.get()) != 0) return sysError("fsync", log);
  // Closed by hand instead of by the destructor, because some file systems report a failed write
  // only at close.
  if (fd.Close() != 0) {
    return base::Errorf("append session event: {}", sysError("close", log));
  }
  return {};
}

// The header fields of a record the helpers below write.
sessionEventRecord recordHeader(std::string_view type, int64_t baseRevision, const Digest& digest) {
  // The new revision is one above the base: a record built on revision 4 becomes revision 5 with
  // base_revision 4.
  sessionEventRecord r;
  r.Type = std::string(type);
  r.Revision = baseRevision + 1;
  r.BaseRevision = baseRevision;
  r.ContentDigest = digestString(digest);
  return r;
}

// appendSessionEvent with the messages given apart from the record (not copied into it).
Error appendRecord(std::string_view transcript, sessionEventRecord& r,
                   std::span<const Message> msgs, bool flush) {
  const std::string log = store::SessionEventLog(transcript);
  if (log.empty()) return base::NewError("empty session event log path");
  if (Error err = fileutil::MkdirAll(paths::Dir(log), 0755)) return err;
  // Stamping changes the caller's record and must come before the encoding, or the line would go
  // out without schema, time and writer.
  stampRecord(r);
  std::string line;
  appendRecordLine(line, r, msgs);
  return appendLine(transcript, line, flush);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string SessionEventSchemaError::Message() const {
  return fmt::format("session event log for {} uses schema {}; this build supports up to {}", path_,
                     schema_, kSessionEventSchemaVersion);
}

Error newerSessionEventSchemaError(std::string_view transcript, int64_t schema) {
  return base::MakeError<SessionEventSchemaError>(std::string(transcript), schema);
}

// Encodes the record as it stands, without stamping it; a zero CreatedAt is written as such.
std::string encodeSessionEventRecord(const sessionEventRecord& r) {
  std::string out;
  appendRecordLine(out, r, r.Messages);
  return out;
}

// Unlike a log record, the index has its zero and empty fields written out as well, as indented
// JSON with a final newline.
std::string encodeSessionEventIndex(const sessionEventIndex& idx) {
  Json j = Json::object();
  j["schema_version"] = idx.SchemaVersion;
  j["log_size"] = idx.LogSize;
  j["message_count"] = idx.MessageCount;
  j["revision"] = idx.Revision;
  j["content_digest"] = idx.ContentDigest;
  j["writer_id"] = idx.WriterID;
  j["updated_at"] = formatSessionTime(idx.UpdatedAt);
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return base::WriteJson(j, opts);
}

Result<sessionEventRecord> decodeSessionEventRecord(std::string_view text) {
  const size_t start = skipSpace(text, 0);
  if (start >= text.size()) return Fail(base::NewError("decode session event: empty input"));
  if (text[start] != '{') {
    return Fail(base::NewError("decode session event: expected a JSON object"));
  }
  sessionEventRecord r;
  size_t end = 0;
  ReadOutcome o = readRecordAt(text, start, RecordPart::Whole, r, end);
  // Exactly one record is allowed, with space around it. The newline that encodeSessionEventRecord
  // adds is fine, a second record is not.
  if (o.status == ReadStatus::Ok && skipSpace(text, end) != text.size()) {
    o = invalid("trailing data after the record");
  }
  if (o.status != ReadStatus::Ok) {
    return Fail(base::NewError(fmt::format("decode session event: {}", o.why)));
  }
  return r;
}

Result<sessionEventIndex> decodeSessionEventIndex(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(base::NewError("decode session event index: expected a JSON object"));
  }
  sessionEventIndex idx;
  std::string why;
  // Members with other names are ignored and absent ones keep their defaults. The schema version
  // is read but not judged here; readSessionEventIndex does that.
  for (const auto& [key, value] : parsed->items()) {
    bool ok = true;
    if (key == "schema_version") {
      ok = intFromJson(value, idx.SchemaVersion, why);
    } else if (key == "log_size") {
      ok = intFromJson(value, idx.LogSize, why);
    } else if (key == "message_count") {
      ok = intFromJson(value, idx.MessageCount, why);
    } else if (key == "revision") {
      ok = intFromJson(value, idx.Revision, why);
    } else if (key == "content_digest") {
      ok = stringFromJson(value, idx.ContentDigest, why);
    } else if (key == "writer_id") {
      ok = stringFromJson(value, idx.WriterID, why);
    } else if (key == "updated_at") {
      ok = timeFromJson(value, idx.UpdatedAt, why);
    }
    if (!ok) {
      return Fail(base::NewError(fmt::format("decode session event index: {}: {}", key, why)));
    }
  }
  return idx;
}

// Returns 0 for a missing log, a directory and a failed stat alike, so a caller cannot tell these
// from an empty log.
int64_t sessionEventLogSize(std::string_view transcript) {
  const std::string log = store::SessionEventLog(transcript);
  if (log.empty()) return 0;
  struct stat st {};
  if (statPath(log, st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// A file name on Linux is usually limited to 255 bytes (NAME_MAX), and the sidecar names have to
// stay within it. probeLog asks first, so that an overlong name means a log that cannot be used
// instead of a stat error.
bool sessionEventSidecarsFit(std::string_view transcript) {
  return paths::Base(store::SessionEventLog(transcript)).size() < 256 &&
         paths::Base(store::SessionEventIndex(transcript)).size() < 256;
}

// The limit is four times the content or the fixed minimum, whichever is larger, and a log of
// exactly that size does not exceed it. Where the fourfold size is the larger, 10 MB of content
// allow a log of 40 MB.
bool sessionEventLogOversized(int64_t logSize, int64_t contentSize) {
  return logSize > std::max<int64_t>(4 * contentSize, kSessionEventLogMinCompactSize);
}

namespace {

// Fills the probe's verdict from the log's first record (r), read in full.
void judgeFirstRecord(sessionEventLogProbe& out, const sessionEventRecord& r) {
  out.SchemaVersion = r.SchemaVersion;
  if (r.SchemaVersion == kSessionEventSchemaVersion &&
      (r.Type == "replace" || r.Type == "append")) {
    out.Usable = true;
    return;
  }
  // Three outcomes are possible: usable, newer, or neither. An older schema, or the current one
  // with an unknown type, sets neither flag, and loadSessionMessages then goes to the transcript
  // without an error.
  out.NewerSchema = r.SchemaVersion > kSessionEventSchemaVersion;
}

// The probe of the log at log (the transcript's event log). With whole set, the log is read in
// full into *whole (as much as its size when opened) and judged from that text, so a load can
// replay the same bytes; otherwise only as much as its first value takes is read.
Result<sessionEventLogProbe> probeLog(std::string_view transcript, const std::string& log,
                                      logText* whole) {
  sessionEventLogProbe out;
  if (log.empty()) {
    out.Usable = true;
    return out;
  }
  if (!sessionEventSidecarsFit(transcript)) return out;
  struct stat st {};
  if (const int err = statPath(log, st); err != 0) {
    // A log that does not exist yet counts as usable, as an empty one does. Size is not set in
    // these cases, and loadSessionMessages replays only when it is above zero.
    if (err == ENOENT) {
      out.Usable = true;
      return out;
    }
    return Fail(base::ErrnoError("stat " + log, err));
  }
  if (S_ISDIR(st.st_mode)) return out;
  if (st.st_size == 0) {
    out.Usable = true;
    return out;
  }
  fileutil::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(sysError("open", log));
  // The size is taken again from the open descriptor, because the file may have grown or been
  // replaced since the stat by path.
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", log));
  out.Size = static_cast<int64_t>(st.st_size);
  const size_t size = static_cast<size_t>(st.st_size);

  // Only the first value is judged. Without whole, more of the file is fetched while that value
  // is torn: a first chunk, then (the first record being long, as a replace record of a whole
  // conversation is) everything up to the size in one read. Its end is found by one scan.
  logText local;
  logText& text = whole != nullptr ? *whole : local;
  text.clear();
  // A 10 MiB log is probed with a first read of 64 KiB; if its first record is longer, the next
  // read asks for the remaining 10 MiB less 64 KiB. With whole set, the first read asks for
  // everything.
  size_t want = whole != nullptr ? size : std::min<size_t>(size, 64 * 1024);
  size_t start = kNpos;
  std::optional<base::JsonValueEnd> scan;
  for (;;) {
    const size_t before = text.size();
    if (const int err = text.readUpTo(fd.get(), want); err != 0) {
      return Fail(base::ErrnoError("read " + log, err));
    }
    const std::string_view buf = text.view();
    // A short read means the end of the file. With whole set, reaching the size seen at opening
    // ends it too, so records appended meanwhile are not pulled into the replay; this also covers
    // a log that shrank to nothing, where want is 0.
    const bool at_end = buf.size() - before < want || (whole != nullptr && buf.size() >= size);
    // Past the recorded size the file must have grown, so reading goes on in steps of 64 KiB.
    want = size > buf.size() ? size - buf.size() : 64 * 1024;
    if (start == kNpos) {
      start = skipSpace(buf, 0);
      if (start >= buf.size()) {
        start = kNpos;
        // Nothing but space up to the end: there is no record to judge, so the log is not reported
        // as usable.
        if (at_end) return out;
        continue;
      }
      if (buf[start] != '{') return out;
      scan.emplace(start);
    }
    // The scanner lives across rounds and carries on where it stopped, but it is given a new view
    // each time because the read may have moved the buffer.
    if (scan->Feed(buf) != kNpos) break;
    if (at_end) return out;
  }
  sessionEventRecord r;
  size_t end = 0;
  // A first record that is malformed is no error of the probe; the log is merely left without the
  // usable mark.
  if (readRecordAt(text.view(), start, RecordPart::Header, r, end).status != ReadStatus::Ok) {
    return out;
  }
  judgeFirstRecord(out, r);
  return out;
}

// Replays the records of a log's text s (read from logPath).
Result<sessionEventReplay> replayLogText(const std::string& logPath, std::string_view s) {
  sessionEventReplay out;
  out.Size = static_cast<int64_t>(s.size());
  size_t pos = 0;
  sessionEventRecord r;
  for (;;) {
    const size_t start = skipSpace(s, pos);
    if (start >= s.size()) break;
    size_t end = 0;
    if (s[start] != '{' ||
        readRecordAt(s, start, RecordPart::Whole, r, end).status != ReadStatus::Ok) {
      // Torn and invalid records are treated the same: replay stops, and the records before this
      // one stay applied. Nothing after it is tried, since later appends build on the messages it
      // would have added.
      out.Damaged = true;
      break;
    }
    // A different schema is an error and not damage, wherever in the log it occurs. Treating it as
    // damage would let repairSessionEventLogTail cut off a record that is intact.
    if (r.SchemaVersion != kSessionEventSchemaVersion) {
      return Fail(base::NewError(fmt::format(
          "decode session event log {}: unsupported schema version {}", logPath, r.SchemaVersion)));
    }
    if (r.Type == "replace") {
      out.Messages = std::move(r.Messages);
      // A replace says when the list was rewritten, not when its messages were sent, so their log
      // times are zero.
      out.MessageTimes.assign(out.Messages.size(), base::Time{});
    } else if (r.Type == "append") {
      // An append has to start exactly where the conversation ends. With two messages so far,
      // index 2 is accepted; index 1 would overlap and index 3 would leave a gap, and both stop
      // the replay.
      if (r.MessageIndex != static_cast<int64_t>(out.Messages.size())) {
        out.Damaged = true;
        break;
      }
      // One time is added for each message, which keeps MessageTimes and Messages the same length,
      // index for index.
      out.MessageTimes.insert(out.MessageTimes.end(), r.Messages.size(), r.CreatedAt);
      std::move(r.Messages.begin(), r.Messages.end(), std::back_inserter(out.Messages));
    } else {
      return Fail(base::NewError(fmt::format(
          "decode session event log {}: unsupported event type {}", logPath, base::Quote(r.Type))));
    }
    out.Applied++;
    // Moved only after a record was applied, so a refused record lies behind ValidEnd, where the
    // tail repair cuts.
    out.ValidEnd = static_cast<int64_t>(end);
    pos = end;
  }
  return out;
}

}  // namespace

Result<sessionEventLogProbe> probeSessionEventLog(std::string_view transcript) {
  return probeLog(transcript, store::SessionEventLog(transcript), nullptr);
}

Result<sessionEventReplay> replaySessionEventLog(const std::string& logPath) {
  fileutil::Fd fd(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(sysError("open", logPath));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", logPath));
  // What was there when the log was opened: a record appended meanwhile waits for the next read.
  logText text;
  if (const int err = text.readUpTo(fd.get(), static_cast<size_t>(st.st_size)); err != 0) {
    return Fail(base::ErrnoError("read " + logPath, err));
  }
  return replayLogText(logPath, text.view());
}

// Three results are possible: Start at the end of the text when no value is left, End as kNpos
// when a value is cut off, and otherwise the value's bounds, which are not yet checked as JSON.
jsonValueSpan nextJSONValue(std::string_view text, size_t pos) {
  jsonValueSpan out;
  out.Start = skipSpace(text, pos);
  if (out.Start >= text.size()) {
    out.Start = out.End = text.size();
    return out;
  }
  base::JsonValueEnd scan(out.Start);
  out.End = scan.Feed(text);
  // A bare scalar has no closing mark, so at top level the end of the text ends it: for "12" the
  // scan finds no end and End becomes 2.
  if (out.End == kNpos && scan.Scalar()) out.End = text.size();
  return out;
}

// Strict where the log replay is lenient: one bad or cut-off message fails the whole load, and the
// good ones before it are not returned. An empty file gives an empty list.
Result<std::vector<Message>> loadSessionMessagesFromJSONL(std::string_view transcript) {
  const std::string path(transcript);
  auto data = fileutil::ReadFile(path);
  if (!data) return Fail(data.error());
  const std::string_view s = *data;
  std::vector<Message> out;
  size_t pos = 0;
  for (;;) {
    const jsonValueSpan v = nextJSONValue(s, pos);
    if (v.Start >= s.size()) break;
    if (s[v.Start] != '{') {
      return Fail(base::NewError(
          fmt::format("decode {}: offset {}: a message must be a JSON object", path, v.Start)));
    }
    if (v.End == kNpos) {
      return Fail(base::NewError(fmt::format("decode {}: unexpected end of JSON input", path)));
    }
    auto m = provider::UnmarshalMessage(s.substr(v.Start, v.End - v.Start));
    if (!m) return Fail(base::Errorf("decode {}: {}", path, m.error()));
    out.push_back(std::move(*m));
    pos = v.End;
  }
  return out;
}

Result<sessionMessagesLoad> loadSessionMessages(std::string_view transcript) {
  // The log is read once: the probe judges its first record and the replay reads the same text.
  const std::string log = store::SessionEventLog(transcript);
  logText text;
  auto probe = probeLog(transcript, log, &text);
  if (!probe) return Fail(probe.error());
  // Decided before the transcript is touched: falling back to it could silently load a
  // conversation that is behind the newer log.
  if (probe->NewerSchema) {
    return Fail(newerSessionEventSchemaError(transcript, probe->SchemaVersion));
  }
  sessionMessagesLoad out;
  if (probe->Usable && probe->Size > 0) {
    auto replay = replayLogText(log, text.view());
    if (!replay) return Fail(replay.error());
    // One applied record is enough for the log to win over the transcript, even if a damaged tail
    // follows it.
    if (replay->Applied > 0) {
      out.Messages = std::move(replay->Messages);
      out.FromLog = true;
      out.Damaged = replay->Damaged;
      return out;
    }
    // The probe accepted the first record but the replay did not, as with a first append at
    // message_index 3, where no messages precede it. The load goes on from the transcript and
    // reports the damage.
    out.Damaged = true;
  }
  auto msgs = loadSessionMessagesFromJSONL(transcript);
  if (!msgs) return Fail(msgs.error());
  out.Messages = std::move(*msgs);
  return out;
}

Error repairSessionEventLogTail(std::string_view transcript) {
  const std::string log = store::SessionEventLog(transcript);
  if (log.empty()) return {};
  struct stat st {};
  if (const int err = statPath(log, st); err != 0) {
    if (err == ENOENT) return {};
    return base::ErrnoError("stat " + log, err);
  }
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return {};
  // An index whose LogSize equals the present size says the log has not changed length since the
  // index was written, so the replay is skipped. An index that cannot be read is not an error
  // here; it only costs that shortcut.
  if (auto idx = readSessionEventIndex(transcript);
      idx && idx->has_value() && (*idx)->LogSize == static_cast<int64_t>(st.st_size)) {
    return {};
  }
  // An error from the replay, such as a foreign schema or an unknown event type, returns before
  // the log is changed.
  auto replay = replaySessionEventLog(log);
  if (!replay) return replay.error();
  if (replay->ValidEnd >= replay->Size) return {};
  if (Error err = preserveDamagedEventLogTail(transcript, log, replay->ValidEnd, replay->Size)) {
    base::log::Warn(
        "session: could not preserve damaged event log tail; truncating anyway",
        {{"path", log}, {"from", replay->ValidEnd}, {"size", replay->Size}, {"err", err}});
  }
  if (::truncate(log.c_str(), replay->ValidEnd) != 0) return sysError("truncate", log);
  // ValidEnd lies directly behind a closing brace, so the newline is put back to start the next
  // record on its own line. A log cut to nothing needs none.
  if (replay->ValidEnd > 0) return appendLine(transcript, "\n", false);
  return {};
}

// Adds one entry to the damaged file: a JSON header with offset and byte count, the raw bytes
// from..to, then a newline. The file is opened for appending, so entries from earlier repairs are
// kept.
Error preserveDamagedEventLogTail(std::string_view transcript, const std::string& logPath,
                                  int64_t from, int64_t to) {
  if (from >= to) return {};
  fileutil::Fd in(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return sysError("open", logPath);
  if (::lseek(in.get(), from, SEEK_SET) < 0) return sysError("seek", logPath);
  const std::string damaged = store::SessionEventLogDamaged(transcript);
  fileutil::Fd out(::open(damaged.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out) return sysError("open", damaged);
  const std::string preserved_at =
      base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::seconds>(nowUTC()));
  std::string header = "{\"damaged_tail\":true,\"preserved_at\":" + base::Quote(preserved_at) +
                       ",\"log_offset\":" + std::to_string(from) +
                       ",\"bytes\":" + std::to_string(to - from) + "}\n";
  if (const int err = fileutil::WriteAll(out.get(), header); err != 0) {
    return base::ErrnoError("write " + damaged, err);
  }
  constexpr size_t kChunk = 256 * 1024;
  int64_t left = to - from;
  logText buf;
  while (left > 0) {
    buf.clear();
    // The last chunk is cut to what is left, so nothing from to onwards is copied: a tail of 600
    // KiB goes out as 256, 256 and 88 KiB.
    if (const int err = buf.readUpTo(in.get(), std::min<size_t>(kChunk, left)); err != 0) {
      return base::ErrnoError("read " + logPath, err);
    }
    if (buf.empty()) break;  // the log ended early
    if (const int err = fileutil::WriteAll(out.get(), buf.view()); err != 0) {
      return base::ErrnoError("write " + damaged, err);
    }
    left -= static_cast<int64_t>(buf.size());
  }
  if (const int err = fileutil::WriteAll(out.get(), "\n"); err != 0) {
    return base::ErrnoError("write " + damaged, err);
  }
  if (out.Close() != 0) return sysError("close", damaged);
  return {};
}

// The record is taken by value because it gets stamped. Stamping does not touch Messages, so the
// span over them stays valid.
Error appendSessionEvent(std::string_view transcript, bool flush, sessionEventRecord record) {
  return appendRecord(transcript, record, record.Messages, flush);
}

Error appendSessionReplaceEvent(std::string_view transcript, std::span<const Message> msgs,
                                int64_t baseRevision, std::string_view reason,
                                const Digest& digest) {
  sessionEventRecord r = recordHeader("replace", baseRevision, digest);
  r.Reason = std::string(reason);
  // Flushed to disk without asking the caller. An empty msgs is allowed and resets the
  // conversation to no messages on replay.
  return appendRecord(transcript, r, msgs, true);
}

Error appendSessionAppendEvent(std::string_view transcript, int64_t start,
                               std::span<const Message> newMessages, int64_t baseRevision,
                               const Digest& digest) {
  // Without new messages nothing is written, so no revision is used up either.
  if (newMessages.empty()) return {};
  sessionEventRecord r = recordHeader("append", baseRevision, digest);
  // start has to be the number of messages the log already holds, or the replay will stop at this
  // record as damaged.
  r.MessageIndex = start;
  return appendRecord(transcript, r, newMessages, true);
}

// Builds the same line as a replace event but writes it as the entire log, dropping the earlier
// records. An existing index still has the old log size, so it has to be written again afterwards.
Error compactSessionEventLog(std::string_view transcript, std::span<const Message> msgs,
                             int64_t baseRevision, std::string_view reason, const Digest& digest) {
  const std::string log = store::SessionEventLog(transcript);
  if (log.empty()) return base::NewError("empty session event log path");
  sessionEventRecord r = recordHeader("replace", baseRevision, digest);
  r.Reason = std::string(reason);
  stampRecord(r);
  std::string line;
  appendRecordLine(line, r, msgs);
  return fileutil::AtomicWriteFile(base::Background(), log, line, 0600);
}

Result<std::optional<sessionEventIndex>> readSessionEventIndex(std::string_view transcript) {
  const std::string path = store::SessionEventIndex(transcript);
  // An empty optional means only that there is no index path; a failed read, bad JSON or another
  // schema comes back as an error. Callers have to check both layers.
  if (path.empty()) return std::optional<sessionEventIndex>();
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return Fail(text.error());
  auto idx = decodeSessionEventIndex(*text);
  if (!idx) return Fail(idx.error());
  if (idx->SchemaVersion != kSessionEventSchemaVersion) {
    return Fail(base::NewError(
        fmt::format("unsupported session event index schema {}", idx->SchemaVersion)));
  }
  return std::optional<sessionEventIndex>(std::move(*idx));
}

// Has to run after the log was written, since it records the size the log has at this moment.
// Revision and digest are stored as given and not compared with the log; of msgs only the count is
// used.
Error writeSessionEventIndex(std::string_view transcript, std::span<const Message> msgs,
                             int64_t revision, const Digest& digest) {
  const std::string path = store::SessionEventIndex(transcript);
  if (path.empty()) return {};
  const std::string log = store::SessionEventLog(transcript);
  struct stat st {};
  if (const int err = statPath(log, st); err != 0) {
    if (err != ENOENT) return base::ErrnoError("stat " + log, err);
    // Without a log an old index would describe nothing, so it is removed; finding none to remove
    // is fine.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return sysError("remove", path);
    }
    return {};
  }
  sessionEventIndex idx;
  idx.SchemaVersion = kSessionEventSchemaVersion;
  idx.LogSize = static_cast<int64_t>(st.st_size);
  idx.MessageCount = static_cast<int64_t>(msgs.size());
  idx.Revision = revision;
  idx.ContentDigest = digestString(digest);
  idx.WriterID = sessionWriterID();
  idx.UpdatedAt = nowUTC();
  const std::string data = encodeSessionEventIndex(idx);
  const std::string dir = paths::Dir(path);
  if (Error err = fileutil::MkdirAll(dir, 0755)) return err;
  // The temporary file is made in the index's own directory, so that replacing the index stays
  // within one file system.
  auto tmp = fileutil::WriteTempFile(dir, ".session-event-index.", ".tmp", data, 0600);
  if (!tmp) {
    return base::Errorf("{} session event index for {}: {}", tmp.error().step, path,
                        tmp.error().cause);
  }
  // If the replacement fails, the temporary file is deleted so that it does not pile up beside the
  // index.
  if (Error err = fileutil::ReplaceFile(base::Background(), *tmp, path)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// Gives the later of the transcript's and the log's modification times, because an append touches
// only the log. A transcript from 10:00 with a log from 10:05 yields 10:05; if neither can be
// examined, the result is the zero time.
base::Time SessionContentModTime(std::string_view transcript) {
  base::Time out{};
  struct stat st {};
  if (statPath(std::string(transcript), st) == 0 && !S_ISDIR(st.st_mode)) out = statModTime(st);
  const std::string log = store::SessionEventLog(transcript);
  if (!log.empty() && statPath(log, st) == 0 && !S_ISDIR(st.st_mode)) {
    const base::Time t = statModTime(st);
    if (t > out) out = t;
  }
  return out;
}

}  // namespace kestovan::session
