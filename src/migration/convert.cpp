/*
 * Turns legacy transcripts and event logs into the current session form by streaming JSON values
 * out of the source. One reader cuts the input into value texts, wherever line breaks fall. The
 * transcript path converts each text to a line and batches the lines into a temporary file that is
 * renamed at the end; the log path decodes each text into a message. Both end quietly at the first
 * bad record and keep what came before it. The other entry points recognise formats or copy a
 * session through the session library.
 */
#include "migration/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_scan.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "paths/paths.h"
#include "session/eventlog.h"
#include "session/load.h"
#include "session/save.h"

namespace kestovan::migration {

namespace {

using base::Json;
namespace jd = base::jsondecode;

constexpr std::string_view kEventsSuffix = ".events.jsonl";

// Exactly the four white-space characters of JSON; std::isspace depends on the locale and accepts
// more.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Consecutive JSON values of a file, one at a time, read in chunks. Where a value ends is judged
// by base::JsonValueEnd (the caller parses it), which keeps its state across refills, so a long
// value is scanned once.
class jsonValueReader {
 public:
  // The descriptor is borrowed: the caller closes it and must keep it open while the reader is in
  // use.
  explicit jsonValueReader(int fd) : fd_(fd) {}

  // The next value's text, valid until the next call; nullopt at the end of the input or when
  // the input ends inside a value. A read error ends the input too.
  std::optional<std::string_view> Next() {
    // Drops the consumed prefix only when it makes up at least half of the buffer, so a move never
    // copies more bytes than were consumed. With 65,536 bytes buffered, position 40,000 triggers
    // it and position 100 does not. This shift is one reason why the previous view dies with the
    // next call.
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      while (pos_ < buf_.size() && isSpace(buf_[pos_])) ++pos_;
      if (pos_ < buf_.size()) break;
      if (!fill()) return std::nullopt;
    }
    // Kept as an index, not a pointer, because a refill may reallocate the buffer.
    const size_t start = pos_;
    base::JsonValueEnd scan(start);
    for (;;) {
      // The scanner gets the whole buffer again but goes on from where it stopped. Its positions
      // count from the start of `buf_`, so nothing may be erased from the front while a value is
      // being scanned.
      const size_t end = scan.Feed(buf_);
      if (end != std::string_view::npos) return take(start, end);
      if (!fill()) {
        // A scalar may end with the input; anything else is cut off.
        if (scan.Scalar() && buf_.size() > start) return take(start, buf_.size());
        // For example, input ending in 12 yields "12", but input ending in {"a":1 yields nothing.
        return std::nullopt;
      }
    }
  }

 private:
  std::string_view take(size_t start, size_t end) {
    pos_ = end;
    return std::string_view(buf_).substr(start, end - start);
  }

  bool fill() {
    // The flag stays set after the end or an error, so later calls never read the descriptor
    // again.
    if (eof_) return false;
    constexpr size_t kChunk = 64 * 1024;
    const size_t old = buf_.size();
    // Grows by a full chunk so that read can write in place, then shrinks to the bytes that
    // arrived.
    buf_.resize(old + kChunk);
    ssize_t n = 0;
    do {
      n = ::read(fd_, buf_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    // A failed read returns -1, which would become a huge size if it were not raised to 0 first.
    buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) eof_ = true;
    return n > 0;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The calls of a legacy assistant record when every one is nested ({"id", "function": {"name",
// "arguments", "thought_signature"}}); nullopt when the record is to be kept as read. Keys match
// as the legacy reader matched them: without regard to letter case, the last one winning.
std::optional<std::vector<provider::ToolCall>> nestedToolCalls(const Json& obj) {
  std::string role;
  // The decoder returns an error that tests as true, so a role of the wrong type also leaves the
  // record as read.
  if (jd::DecodeString(jd::Field(obj, "role"), role, "role") || role != provider::RoleAssistant) {
    return std::nullopt;
  }
  const Json* calls = jd::Field(obj, "tool_calls");
  if (calls == nullptr || !calls->is_array() || calls->empty()) return std::nullopt;
  std::vector<provider::ToolCall> out;
  out.reserve(calls->size());
  for (const Json& c : *calls) {
    // A single call that is not nested rejects the whole record, so a list is never half
    // converted.
    if (!c.is_object()) return std::nullopt;
    const Json* fn = jd::Field(c, "function");
    if (fn == nullptr || !fn->is_object()) return std::nullopt;
    provider::ToolCall call;
    if (jd::DecodeString(jd::Field(c, "id"), call.ID, "id") ||
        jd::DecodeString(jd::Field(*fn, "name"), call.Name, "name") ||
        jd::DecodeString(jd::Field(*fn, "arguments"), call.Arguments, "arguments") ||
        jd::DecodeString(jd::Field(*fn, "thought_signature"), call.ThoughtSignature,
                         "thought_signature")) {
      return std::nullopt;
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Creates "<dir>/.session.<random>.tmp" (0600, close-on-exec).
base::Result<std::pair<fileutil::Fd, std::string>> createSessionTemp(const std::string& dir) {
  std::string name = paths::Join({dir, ".session.XXXXXX.tmp"});
  // The 4 is the length of ".tmp", which tells mkostemps that the X characters stand before it. It
  // writes the chosen characters into `name`, so the returned string is the real path. The file
  // lies in the target's own folder, which keeps the later rename within one directory.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create temp in " + dir));
  return std::pair{fileutil::Fd(fd), std::move(name)};
}

}  // namespace

bool isMessageFormat(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that can't be opened is just not a match, and so is an empty or unreadable one below.
  if (!fd) return false;
  char buf[64];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  // Compares bytes without parsing. The marker is 8 bytes long, so at most 56 bytes of white space
  // may precede it within the 64 that are read.
  return s.starts_with(R"({"role":)");
}

bool isNativeSessionEventLog(const std::string& path) {
  std::string_view stem = path;
  if (stem.ends_with(kEventsSuffix)) stem.remove_suffix(kEventsSuffix.size());
  // The probe takes the transcript's name, not the log's: a/s.events.jsonl becomes a/s.jsonl. A
  // failed probe counts as "not native".
  auto probe = session::probeSessionEventLog(std::string(stem) + ".jsonl");
  return probe && probe->Size > 0 && probe->Usable && probe->SchemaVersion == 1;
}

base::Error saveNativeSessionCopy(const std::string& source, const std::string& target,
                                  const session::UserTextRules& rules) {
  // Loading comes first, so a source that can't be loaded does not leave a new target folder
  // behind.
  auto loaded = session::LoadSession(source, rules);
  if (!loaded) return loaded.error();
  if (base::Error err = fileutil::MkdirAll(paths::Dir(target), 0755)) return err;
  return session::Save(**loaded, target);
}

base::Result<std::string> convertLegacyRecord(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::NewError("not a JSON object"));
  if (auto calls = nestedToolCalls(*parsed)) {
    Json flat = Json::array();
    for (const provider::ToolCall& c : *calls) flat.push_back(provider::ToJson(c));
    (*parsed)["tool_calls"] = std::move(flat);
    // The members in ascending key order, each value compacted as read.
    std::vector<const std::string*> keys;
    keys.reserve(parsed->size());
    // Pointers to the keys are enough, since the object is not changed after the calls have been
    // replaced above.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    std::string out = "{";
    for (const std::string* k : keys) {
      // A length above 1 means that a member already follows the opening brace, so a comma is due.
      if (out.size() > 1) out += ',';
      base::AppendJsonString(out, *k);
      out += ':';
      out += base::CompactJson(parsed->at(*k));
    }
    out += '}';
    return out;
  }
  // Compacts the original text, not the parsed tree, which is what preserves the key order of the
  // record.
  return base::CompactJsonText(text);
}

base::Error transformAndCopyJsonl(const std::string& source, const std::string& target) {
  fileutil::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::ErrnoError("open " + source);
  const std::string dir = paths::Dir(target);
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  auto tmp = createSessionTemp(dir);
  if (!tmp) return tmp.error();
  auto& [out, tmp_path] = *tmp;
  // Closes and removes the temporary file on each failure after its creation. The error is built
  // before this runs, so close and unlink can't overwrite its errno.
  auto fail = [&](base::Error err) {
    out.Reset();
    ::unlink(tmp_path.c_str());
    return err;
  };
  jsonValueReader reader(in.get());
  std::string chunk;
  while (auto value = reader.Next()) {
    if (value->front() != '{') {
      // The reader finds only where a value ends, so validity is checked here: a valid 42 is
      // skipped and reading goes on, while garbage ends the copy.
      if (!base::ValidJson(*value)) break;
      continue;  // not a message: dropped
    }
    auto line = convertLegacyRecord(*value);
    if (!line) break;  // malformed: the rest of the file is dropped
    chunk += *line;
    chunk += '\n';
    // Writes in batches of about 256 KiB, which bounds memory without a system call for each
    // record. One long record may exceed that size.
    if (chunk.size() >= 256 * 1024) {
      if (const int err = fileutil::WriteAll(out.get(), chunk)) {
        return fail(base::ErrnoError("write " + tmp_path, err));
      }
      chunk.clear();
    }
  }
  if (const int err = fileutil::WriteAll(out.get(), chunk)) {
    return fail(base::ErrnoError("write " + tmp_path, err));
  }
  // close can report a delayed write error, so it must succeed before the rename. Release gives up
  // ownership first, so the descriptor is not closed twice.
  if (::close(out.Release()) != 0) return fail(base::ErrnoError("close " + tmp_path));
  // The rename replaces an existing target in one step; readers see either the old file or the
  // complete new one.
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    return fail(base::ErrnoError("rename " + tmp_path + " " + target));
  }
  return {};
}

base::Result<std::vector<provider::Message>> reconstructSession(const std::string& path) {
  fileutil::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::Fail(base::ErrnoError("open " + path));
  std::vector<provider::Message> out;
  // Call id to tool name, gathered from the assistant replies read so far, because a result record
  // carries only the id. A later reply that reuses an id overwrites the name.
  std::unordered_map<std::string, std::string> tool_names;
  jsonValueReader reader(in.get());
  while (auto value = reader.Next()) {
    auto rec = base::ParseJsonKeepNumbers(*value);
    if (!rec || !(rec->is_object() || rec->is_null())) break;
    std::string type, text, content, reasoning, call_id, output;
    // All six fields are decoded whatever the record's type, so a wrong type ends the log even in
    // a field that this kind of record does not use.
    if (jd::DecodeString(jd::Field(*rec, "type"), type, "type") ||
        jd::DecodeString(jd::Field(*rec, "text"), text, "text") ||
        jd::DecodeString(jd::Field(*rec, "content"), content, "content") ||
        jd::DecodeString(jd::Field(*rec, "reasoningContent"), reasoning, "reasoningContent") ||
        jd::DecodeString(jd::Field(*rec, "callId"), call_id, "callId") ||
        jd::DecodeString(jd::Field(*rec, "output"), output, "output")) {
      break;
    }
    std::vector<provider::ToolCall> calls;
    if (const Json* tc = jd::Field(*rec, "toolCalls"); tc != nullptr && !tc->is_null()) {
      if (!tc->is_array()) break;
      bool bad = false;
      for (const Json& c : *tc) {
        provider::ToolCall call;
        // A null entry still adds an empty call; a call whose function is missing or null keeps
        // just its id.
        if (!c.is_null()) {
          const Json* fn = jd::Field(c, "function");
          bad = !c.is_object() || (fn != nullptr && !fn->is_object() && !fn->is_null()) ||
                jd::DecodeString(jd::Field(c, "id"), call.ID, "id");
          if (!bad && fn != nullptr && fn->is_object()) {
            bad = jd::DecodeString(jd::Field(*fn, "name"), call.Name, "name") ||
                  jd::DecodeString(jd::Field(*fn, "arguments"), call.Arguments, "arguments") ||
                  jd::DecodeString(jd::Field(*fn, "thought_signature"), call.ThoughtSignature,
                                   "thought_signature");
          }
        }
        if (bad) break;
        calls.push_back(std::move(call));
      }
      // The break above leaves only the loop over calls; the flag carries the stop out to the
      // record loop.
      if (bad) break;
    }
    provider::Message m;
    if (type == "user.message") {
      if (text.empty()) continue;
      m.Role = provider::RoleUser;
      m.Content = std::move(text);
    } else if (type == "model.final") {
      // The names must be stored before the calls are moved into the message below.
      for (const provider::ToolCall& c : calls) tool_names[c.ID] = c.Name;
      m.Role = provider::RoleAssistant;
      m.Content = std::move(content);
      m.ReasoningContent = std::move(reasoning);
      m.ToolCalls = std::move(calls);
    } else if (type == "tool.result") {
      m.Role = provider::RoleTool;
      // The lookup has to come before `call_id` is moved from. An unknown id leaves the name
      // empty, and the result is still kept.
      if (auto it = tool_names.find(call_id); it != tool_names.end()) m.Name = it->second;
      m.ToolCallID = std::move(call_id);
      m.Content = std::move(output);
    } else {
      // Record types other than these three are skipped without ending the log.
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestovan::migration
