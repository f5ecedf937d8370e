/*
 * Converts task records to and from JSON, validates them and derives slugs, fingerprints and id
 * markers from text. Decoding starts from a zero-valued record, fills in the keys present and
 * stops at the first value of the wrong type. It does not judge the values, so a decoded record
 * still has to go through its validate function. Journal lines take the opposite path: the record
 * is encoded, measured and, if too long, has its free text clipped until it fits. The text
 * functions walk UTF-8 through one shared decoder that moves on even over invalid bytes.
 */
#include "dedozevuzere/records.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/digest.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "base/unicode.h"

namespace kestovan::dedozevuzere {
namespace jd = base::jsondecode;
using base::Json;

namespace {

// The code point at s[i] and its length; an invalid sequence is U+FFFD of one byte.
std::pair<char32_t, size_t> recordsDecodeRune(std::string_view s, size_t i) {
  // utf8proc_iterate returns a negative value for invalid input and zero for an empty range. Both
  // become a length of 1, so loops that step by the length always advance.
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {U'\uFFFD', 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

void recordsAppendRune(std::string& out, char32_t cp) {
  // Four bytes are enough for the UTF-8 form of any code point.
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Unicode letters (every L category) and decimal digits (Nd).
bool recordsIsLetterOrDigit(char32_t cp) {
  // Letter-like numbers such as Roman numeral signs belong to category Nl and are therefore not
  // counted.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Strips dashes at both ends and keeps inner ones, so "-a-b--" gives "a-b". The result is a copy,
// which lets slugify assign it back to the string the view points into.
std::string recordsTrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(s);
}

// Slugs are pure ASCII, so bytes equal characters and a cut at this length cannot split one.
constexpr size_t kSlugMaxBytes = 56;

// The comparison is exact: case and surrounding spaces matter.
bool recordsOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// ---- JSON forms ----

Json recordsList(const StringList& list) {
  if (!list) return Json(nullptr);
  Json arr = Json::array();
  for (const std::string& s : *list) arr.push_back(s);
  return arr;
}

std::string recordsTime(Time t) { return base::FormatRfc3339OrZero(t); }

// A JSON object's fields by design name; null when v is no object (Go leaves the record zero
// only for null, so a wrong type fails below).
base::Error recordsExpectObject(const Json& v, std::string_view type) {
  // Null passes as well as an object, so callers must return early on null before they look up
  // fields.
  if (v.is_null() || v.is_object()) return {};
  return jd::TypeError(v, "value", type);
}

// Three cases differ: a missing key leaves out as it was, null clears it, and an array replaces
// it. Decoding goes through a local list, so a bad element leaves out unchanged.
base::Error recordsDecodeList(const Json* v, StringList& out, std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> list;
  if (base::Error err = jd::DecodeStringList(v, list, path)) return err;
  out = std::move(list);
  return {};
}

// A missing key or null leaves out untouched, which in a new record is the zero time. The
// validators then report that as a missing time.
base::Error recordsDecodeTime(const Json* v, Time& out, std::string_view path) {
  std::optional<Time> t;
  if (base::Error err = jd::DecodeOptionalTime(v, t, path)) return err;
  if (v != nullptr && !v->is_null()) out = t.value_or(Time{});
  return {};
}

// Missing or null permissions leave the flags as they are, which is false in a new TaskSpec.
base::Error recordsDecodeAllowed(const Json* v, dedozevuzere::AllowedOperations& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, "TaskSpec.allowed_operations", "dedozevuzere.AllowedOperations");
  }
  if (auto e = jd::DecodeBool(jd::Field(*v, "write"), out.Write, "AllowedOperations.write")) {
    return e;
  }
  if (auto e = jd::DecodeBool(jd::Field(*v, "network"), out.Network, "AllowedOperations.network")) {
    return e;
  }
  return jd::DecodeBool(jd::Field(*v, "publish"), out.Publish, "AllowedOperations.publish");
}

// A null element is accepted and leaves the criterion zero-valued. validateTaskSpec later reports
// its empty id and description.
base::Error recordsDecodeCriterion(const Json& v, SuccessCriterion& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return jd::TypeError(v, "TaskSpec.success_criteria", "dedozevuzere.SuccessCriterion");
  }
  if (auto e = jd::DecodeString(jd::Field(v, "id"), out.ID, "SuccessCriterion.id")) return e;
  if (auto e = jd::DecodeString(jd::Field(v, "description"), out.Description,
                                "SuccessCriterion.description")) {
    return e;
  }
  if (auto e =
          jd::DecodeBool(jd::Field(v, "required"), out.Required, "SuccessCriterion.required")) {
    return e;
  }
  return recordsDecodeList(jd::Field(v, "evidence_ids"), out.EvidenceIDs,
                           "SuccessCriterion.evidence_ids");
}

// Clips the longest non-empty field as little as needed for the record's line to fit (the
// written form of a byte can be up to six bytes, so the cut is searched, not computed); false
// when every field is already empty.
template <typename Record>
bool recordsClipLongest(Record& record, const std::vector<std::string*>& fields) {
  // The comparison is strict, so among fields of equal length the one listed first is cut.
  std::string* longest = nullptr;
  for (std::string* f : fields) {
    if (!f->empty() && (longest == nullptr || f->size() > longest->size())) longest = f;
  }
  if (longest == nullptr) return false;
  // The original is copied because each probe below overwrites the field itself.
  const std::string full = *longest;
  // Each call leaves the field cut to the length it tried. The last probe may be one that did not
  // fit, so the chosen length has to be applied again after the search.
  const auto fits = [&](size_t keep) {
    *longest = std::string(CutAtCodePoint(full, keep));
    return base::CompactJson(ToJson(record)).size() <= kMaxJSONLLine;
  };
  size_t lo = 0, hi = full.size();  // fits(hi) is false: the caller saw the line too long
  if (!fits(0)) return true;        // emptied; the next field is cut on the next round
  // Throughout the loop lo bytes fit and hi bytes do not, and it ends when the two are neighbours.
  // With 10 bytes of which 6 fit, it tries 5 (fits), 7 (too long) and 6 (fits), and keeps 6.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  *longest = std::string(CutAtCodePoint(full, lo));
  return true;
}

// The pointers in fields must point into record itself, otherwise clipping would not shorten the
// line. The record is modified, so callers pass a copy they can give up.
template <typename Record>
base::Result<std::string> recordsEncodeClipped(Record& record, std::vector<std::string*> fields,
                                               std::string_view what) {
  for (;;) {
    std::string line = base::CompactJson(ToJson(record));
    if (line.size() <= kMaxJSONLLine) return line;
    // Each round either makes the line fit or empties one more field, so the loop ends. Failure
    // means that the parts that are not clipped are too long by themselves.
    if (!recordsClipLongest(record, fields)) {
      return base::Fail(base::NewError(fmt::format(
          "dedozevuzere: {} line of {} bytes exceeds {} bytes", what, line.size(), kMaxJSONLLine)));
    }
  }
}

}  // namespace

// ---- text helpers ----

std::string_view TrimSpace(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The byte length can change: an invalid byte, for example, grows into the three bytes of U+FFFD.
// The reserved size is therefore only a starting point.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // char may be signed. Without the cast, bytes from 0x80 up could be negative and take the
    // ASCII branch.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A'))
                                         : static_cast<char>(c));
      ++i;
      continue;
    }
    auto [cp, n] = recordsDecodeRune(s, i);
    recordsAppendRune(out,
                      static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    i += n;
  }
  return out;
}

// Returns a view into s, so the bytes behind s must outlive the result. "aé" is three bytes long;
// with max_bytes 2 the é would end at byte 3, so only "a" is kept. An invalid byte counts as a
// unit of its own.
std::string_view CutAtCodePoint(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = recordsDecodeRune(s, i).second;
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

// ---- ids, tokens, slugs ----

base::Error validateTaskID(std::string_view id) {
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  // The rules apply to the trimmed id, but only an error is returned. An id with outer spaces
  // passes, so a caller that builds a path from it has to trim it too.
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return base::NewError("dedozevuzere: task id is required");
  // The pattern admits dots inside an id, so "a..b" would match; the separate search for ".."
  // rejects it. "20240305-060708-readiness-goal" passes all three tests.
  if (!RE2::FullMatch(trimmed, pattern) || trimmed.find("..") != std::string_view::npos ||
      trimmed.find_first_of("/\\") != std::string_view::npos) {
    return base::NewError(fmt::format("dedozevuzere: unsafe task id {}", base::Quote(trimmed)));
  }
  return {};
}

// Unlike a task id, the token is not trimmed: a space or an upper-case digit makes it fail. Tokens
// from generateCreateToken have the required form, as 16 bytes give 32 digits.
base::Error validateCreateToken(std::string_view token) {
  static const RE2 pattern("^[a-f0-9]{32}$");
  if (!RE2::FullMatch(token, pattern)) {
    return base::NewError("dedozevuzere: create token must be 32 lowercase hexadecimal characters");
  }
  return {};
}

// The same token always gives the same marker. It is 37 characters long, 5 for the prefix and 32
// for the hash, and uses only characters that validateTaskID allows within an id.
std::string createTokenTaskIDMarker(std::string_view token) {
  return "-txn-" + base::Sha256Hex(token, 16);
}

base::Result<std::string> generateCreateToken() { return base::RandomHex(16); }

// Each run of other characters becomes a single dash, and none is written at the start. "Fix  the
// Café!" gives "fix-the-caf": the é and the "!" share one dash, which the final trim removes.
std::string slugifyUnbounded(std::string_view text) {
  const std::string lower = ToLower(TrimSpace(text));
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    auto [cp, n] = recordsDecodeRune(lower, i);
    i += n;
    // The ASCII limit comes on top of the letter test, so letters such as é act as separators
    // here. directionFingerprint makes up for that loss with a hash.
    if (cp <= 127 && recordsIsLetterOrDigit(cp)) {
      out.push_back(static_cast<char>(cp));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  return recordsTrimDashes(out);
}

// The result has 1 to 56 bytes and no dash at either end. The second trim is needed because the
// cut can fall right after a dash. Text without ASCII letters or digits, such as "日本語", yields
// "task".
std::string slugify(std::string_view text) {
  std::string slug = slugifyUnbounded(text);
  if (slug.size() > kSlugMaxBytes)
    slug = recordsTrimDashes(std::string_view(slug).substr(0, kSlugMaxBytes));
  if (slug.empty()) return "task";
  return slug;
}

// Non-ASCII punctuation such as a long dash does not count. Neither do invalid bytes, because they
// decode to U+FFFD, which is a symbol.
bool containsNonASCIIWord(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = recordsDecodeRune(text, i);
    i += n;
    if (cp >= 128 && recordsIsLetterOrDigit(cp)) return true;
  }
  return false;
}

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (const char c : data) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would change the upper
    // bits of the hash. The multiplication wraps modulo 2^32, as unsigned arithmetic defines.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The plain slug serves as the fingerprint unless it was cut, fell back to "task" or dropped
// non-ASCII words; then a hash keeps different texts apart. "Café menu" has the slug "caf-menu"
// and gets a suffix, so it does not collide with "caf menu". ASCII punctuation adds no hash: "fix:
// build" and "fix build" share "fix-build".
std::string directionFingerprint(std::string_view summary) {
  const std::string slug = slugify(summary);
  if (slug == slugifyUnbounded(summary) && !containsNonASCIIWord(summary)) return slug;
  // Case and spacing are evened out before hashing, so "Café  MENU" and "café menu" get the same
  // fingerprint.
  const std::vector<std::string> words = base::UnicodeFields(ToLower(summary));
  std::string normalized;
  for (const std::string& w : words) {
    if (!normalized.empty()) normalized.push_back(' ');
    normalized += w;
  }
  // The hash is padded to eight digits, so a fingerprint has at most 56 + 1 + 8 = 65 bytes.
  return fmt::format("{}-{:08x}", slug, fnv1a32(normalized));
}

// ---- validation ----

void ValidationReport::Add(std::string file, std::string field, std::string error) {
  // Nothing here sets Valid back to true, so one report can be passed through several validators
  // and collect all their errors.
  Valid = false;
  Errors.push_back({std::move(file), std::move(field), std::move(error)});
}

std::string FormatValidationErrors(const std::vector<ValidationError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // The doubled braces print one literal brace each. The parts are not quoted, and an empty
    // field name leaves two spaces in a row.
    out += fmt::format("{{{} {} {}}}", errors[i].File, errors[i].Field, errors[i].Error);
  }
  out.push_back(']');
  return out;
}

// Collects every problem instead of stopping at the first. dir_task_id is the name the id has to
// match exactly, without trimming.
void validateTaskSpec(ValidationReport& report, std::string_view dir_task_id,
                      const TaskSpec& spec) {
  constexpr std::string_view kFile = "task_spec.json";
  if (TrimSpace(spec.TaskID).empty()) {
    report.Add(std::string(kFile), "task_id", "task id is required");
  } else if (spec.TaskID != dir_task_id) {
    report.Add(std::string(kFile), "task_id", "task id must match directory");
  }
  if (TrimSpace(spec.Goal).empty()) report.Add(std::string(kFile), "goal", "goal is required");
  std::unordered_set<std::string> seen;
  // A null list is checked like an empty one, and having no criteria is not an error.
  for (const SuccessCriterion& c : spec.SuccessCriteria.value_or(std::vector<SuccessCriterion>{})) {
    if (TrimSpace(c.ID).empty()) {
      report.Add(std::string(kFile), "success_criteria", "criterion id is required");
    } else if (seen.contains(c.ID)) {
      report.Add(std::string(kFile), "success_criteria", "criterion id must be unique");
    }
    // Blank ids are stored as well, but the blank test above comes first, so two empty ids are
    // both reported as required and not as duplicates.
    seen.insert(c.ID);
    if (TrimSpace(c.Description).empty()) {
      report.Add(std::string(kFile), "success_criteria", "criterion description is required");
    }
  }
}

// Zero is a valid value for each of the counters; only negative ones are reported. "invalid" is
// itself one of the accepted status names.
void validateProgress(ValidationReport& report, const Progress& progress) {
  constexpr std::string_view kFile = "progress.json";
  if (!recordsOneOf(progress.Status, {kStatusRunning, kStatusBlocked, kStatusStopped,
                                      kStatusComplete, kStatusInvalid})) {
    report.Add(std::string(kFile), "status", "status is invalid");
  }
  if (progress.Iteration < 0) {
    report.Add(std::string(kFile), "iteration", "iteration must not be negative");
  }
  if (progress.StaleCount < 0) {
    report.Add(std::string(kFile), "stale_count", "stale count must not be negative");
  }
  if (progress.PivotCount < 0) {
    report.Add(std::string(kFile), "pivot_count", "pivot count must not be negative");
  }
  // A progress file without updated_at, or with null there, decodes without complaint and is
  // caught here.
  if (progress.UpdatedAt == Time{}) {
    report.Add(std::string(kFile), "updated_at", "updated_at is required");
  }
}

// Returns only the first problem, unlike the report-based checks above. Source, command and paths
// are free and may be empty.
base::Error validateFinding(const Finding& finding) {
  if (TrimSpace(finding.ID).empty()) return base::NewError("dedozevuzere: finding id is required");
  if (!recordsOneOf(finding.Kind, {"file", "test", "manual", "review", "command", "benchmark"})) {
    return base::NewError(
        fmt::format("dedozevuzere: finding kind {} is invalid", base::Quote(finding.Kind)));
  }
  if (TrimSpace(finding.Summary).empty()) {
    return base::NewError("dedozevuzere: finding summary is required");
  }
  if (finding.CreatedAt == Time{}) {
    return base::NewError("dedozevuzere: finding created_at is required");
  }
  return {};
}

// The iteration may be zero and the message may be empty; the status must be one of the three
// names exactly.
base::Error validateHeartbeat(const Heartbeat& heartbeat) {
  if (!recordsOneOf(heartbeat.Status, {"starting_turn", "turn_done", "warning"})) {
    return base::NewError(
        fmt::format("dedozevuzere: heartbeat status {} is invalid", base::Quote(heartbeat.Status)));
  }
  if (heartbeat.Iteration < 0) {
    return base::NewError("dedozevuzere: heartbeat iteration must not be negative");
  }
  if (heartbeat.CreatedAt == Time{}) {
    return base::NewError("dedozevuzere: heartbeat created_at is required");
  }
  return {};
}

// ---- JSON forms ----

Json ToJson(const TaskSpec& spec) {
  // Every key is written, even when its value is empty or false. Null lists are written as null
  // and empty ones as [], so a read and rewrite keeps the difference.
  Json v = Json::object();
  v["task_id"] = spec.TaskID;
  v["goal"] = spec.Goal;
  v["scope"] = recordsList(spec.Scope);
  v["non_goals"] = recordsList(spec.NonGoals);
  Json ops = Json::object();
  ops["write"] = spec.AllowedOperations.Write;
  ops["network"] = spec.AllowedOperations.Network;
  ops["publish"] = spec.AllowedOperations.Publish;
  v["allowed_operations"] = std::move(ops);
  if (!spec.SuccessCriteria) {
    v["success_criteria"] = nullptr;
  } else {
    Json list = Json::array();
    for (const SuccessCriterion& c : *spec.SuccessCriteria) {
      Json cj = Json::object();
      cj["id"] = c.ID;
      cj["description"] = c.Description;
      cj["required"] = c.Required;
      cj["evidence_ids"] = recordsList(c.EvidenceIDs);
      list.push_back(std::move(cj));
    }
    v["success_criteria"] = std::move(list);
  }
  return v;
}

Json ToJson(const Progress& progress) {
  Json v = Json::object();
  v["status"] = progress.Status;
  v["iteration"] = progress.Iteration;
  v["current_direction"] = progress.CurrentDirection;
  v["stale_count"] = progress.StaleCount;
  v["pivot_count"] = progress.PivotCount;
  v["blocked_reason"] = progress.BlockedReason;
  v["updated_at"] = recordsTime(progress.UpdatedAt);
  return v;
}

// The stored form is a bare array without an enclosing object, and no directions give [] rather
// than null.
Json ToJson(const std::vector<DirectionTried>& directions) {
  Json list = Json::array();
  for (const DirectionTried& d : directions) {
    Json v = Json::object();
    v["fingerprint"] = d.Fingerprint;
    v["summary"] = d.Summary;
    v["first_seen_iteration"] = d.FirstSeenIteration;
    v["last_seen_iteration"] = d.LastSeenIteration;
    v["count"] = d.Count;
    list.push_back(std::move(v));
  }
  return list;
}

Json ToJson(const Finding& finding) {
  Json v = Json::object();
  v["id"] = finding.ID;
  v["kind"] = finding.Kind;
  v["summary"] = finding.Summary;
  v["source"] = finding.Source;
  // Empty optional values leave their key out, which shortens the line. As a result, an empty
  // paths list reads back as no list, so the two are not told apart after a round trip.
  if (!finding.Command.empty()) v["command"] = finding.Command;
  if (finding.Paths && !finding.Paths->empty()) v["paths"] = recordsList(finding.Paths);
  v["accepted"] = finding.Accepted;
  v["created_at"] = recordsTime(finding.CreatedAt);
  return v;
}

Json ToJson(const Heartbeat& heartbeat) {
  Json v = Json::object();
  v["status"] = heartbeat.Status;
  v["iteration"] = heartbeat.Iteration;
  if (!heartbeat.Message.empty()) v["message"] = heartbeat.Message;
  v["created_at"] = recordsTime(heartbeat.CreatedAt);
  return v;
}

// A null document gives an empty spec without an error, and validateTaskSpec then rejects it for
// its missing id and goal. The dotted names passed along identify the field in type errors.
base::Result<TaskSpec> TaskSpecFromJson(const Json& v) {
  TaskSpec s;
  if (auto e = recordsExpectObject(v, "dedozevuzere.TaskSpec")) return base::Fail(e);
  if (v.is_null()) return s;
  if (auto e = jd::DecodeString(jd::Field(v, "task_id"), s.TaskID, "TaskSpec.task_id")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "goal"), s.Goal, "TaskSpec.goal")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeList(jd::Field(v, "scope"), s.Scope, "TaskSpec.scope")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeList(jd::Field(v, "non_goals"), s.NonGoals, "TaskSpec.non_goals")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeAllowed(jd::Field(v, "allowed_operations"), s.AllowedOperations)) {
    return base::Fail(e);
  }
  // Missing and null leave the list unset, while [] sets an empty one.
  if (const Json* c = jd::Field(v, "success_criteria"); c != nullptr && !c->is_null()) {
    if (!c->is_array()) {
      return base::Fail(
          jd::TypeError(*c, "TaskSpec.success_criteria", "[]dedozevuzere.SuccessCriterion"));
    }
    std::vector<SuccessCriterion> list;
    for (const Json& elem : *c) {
      SuccessCriterion crit;
      if (auto e = recordsDecodeCriterion(elem, crit)) return base::Fail(e);
      list.push_back(std::move(crit));
    }
    s.SuccessCriteria = std::move(list);
  }
  return s;
}

// Checks types only. A null document succeeds with an empty status and the zero time, both of
// which validateProgress reports.
base::Result<Progress> ProgressFromJson(const Json& v) {
  Progress p;
  if (auto e = recordsExpectObject(v, "dedozevuzere.Progress")) return base::Fail(e);
  if (v.is_null()) return p;
  if (auto e = jd::DecodeString(jd::Field(v, "status"), p.Status, "Progress.status")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeInt(jd::Field(v, "iteration"), p.Iteration, "Progress.iteration")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "current_direction"), p.CurrentDirection,
                                "Progress.current_direction")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeInt(jd::Field(v, "stale_count"), p.StaleCount, "Progress.stale_count")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeInt(jd::Field(v, "pivot_count"), p.PivotCount, "Progress.pivot_count")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "blocked_reason"), p.BlockedReason,
                                "Progress.blocked_reason")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeTime(jd::Field(v, "updated_at"), p.UpdatedAt, "Progress.updated_at")) {
    return base::Fail(e);
  }
  return p;
}

base::Result<std::vector<DirectionTried>> DirectionsFromJson(const Json& v) {
  std::vector<DirectionTried> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return base::Fail(jd::TypeError(v, "value", "[]dedozevuzere.DirectionTried"));
  }
  for (const Json& elem : v) {
    DirectionTried d;
    // A null element is not skipped but becomes a zero-valued entry, so the result has as many
    // entries as the array.
    if (!elem.is_null()) {
      if (!elem.is_object()) {
        return base::Fail(jd::TypeError(elem, "value", "dedozevuzere.DirectionTried"));
      }
      if (auto e = jd::DecodeString(jd::Field(elem, "fingerprint"), d.Fingerprint,
                                    "DirectionTried.fingerprint")) {
        return base::Fail(e);
      }
      if (auto e =
              jd::DecodeString(jd::Field(elem, "summary"), d.Summary, "DirectionTried.summary")) {
        return base::Fail(e);
      }
      if (auto e = jd::DecodeInt(jd::Field(elem, "first_seen_iteration"), d.FirstSeenIteration,
                                 "DirectionTried.first_seen_iteration")) {
        return base::Fail(e);
      }
      if (auto e = jd::DecodeInt(jd::Field(elem, "last_seen_iteration"), d.LastSeenIteration,
                                 "DirectionTried.last_seen_iteration")) {
        return base::Fail(e);
      }
      if (auto e = jd::DecodeInt(jd::Field(elem, "count"), d.Count, "DirectionTried.count")) {
        return base::Fail(e);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An unknown kind passes here and is refused by validateFinding. A null value gives a finding with
// an empty id, which that check refuses too.
base::Result<Finding> FindingFromJson(const Json& v) {
  Finding f;
  if (auto e = recordsExpectObject(v, "dedozevuzere.Finding")) return base::Fail(e);
  if (v.is_null()) return f;
  if (auto e = jd::DecodeString(jd::Field(v, "id"), f.ID, "Finding.id")) return base::Fail(e);
  if (auto e = jd::DecodeString(jd::Field(v, "kind"), f.Kind, "Finding.kind")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "summary"), f.Summary, "Finding.summary")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "source"), f.Source, "Finding.source")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "command"), f.Command, "Finding.command")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeList(jd::Field(v, "paths"), f.Paths, "Finding.paths")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeBool(jd::Field(v, "accepted"), f.Accepted, "Finding.accepted")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeTime(jd::Field(v, "created_at"), f.CreatedAt, "Finding.created_at")) {
    return base::Fail(e);
  }
  return f;
}

// As with findings, a null value or an unknown status decodes without an error and is left to
// validateHeartbeat.
base::Result<Heartbeat> HeartbeatFromJson(const Json& v) {
  Heartbeat h;
  if (auto e = recordsExpectObject(v, "dedozevuzere.Heartbeat")) return base::Fail(e);
  if (v.is_null()) return h;
  if (auto e = jd::DecodeString(jd::Field(v, "status"), h.Status, "Heartbeat.status")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeInt(jd::Field(v, "iteration"), h.Iteration, "Heartbeat.iteration")) {
    return base::Fail(e);
  }
  if (auto e = jd::DecodeString(jd::Field(v, "message"), h.Message, "Heartbeat.message")) {
    return base::Fail(e);
  }
  if (auto e = recordsDecodeTime(jd::Field(v, "created_at"), h.CreatedAt, "Heartbeat.created_at")) {
    return base::Fail(e);
  }
  return h;
}

// Works on a copy, so the caller's finding keeps its full text. Id, kind and paths are not
// clipped. If the other fields are short, a plain ASCII summary of 70000 bytes is cut so that the
// line has exactly 65535 bytes.
base::Result<std::string> EncodeFindingLine(const Finding& finding) {
  Finding f = finding;
  return recordsEncodeClipped(f, {&f.Summary, &f.Source, &f.Command}, "finding");
}

// The message is the only text that can give way. If it has to be emptied entirely, its key
// disappears from the line as well.
base::Result<std::string> EncodeHeartbeatLine(const Heartbeat& heartbeat) {
  Heartbeat h = heartbeat;
  return recordsEncodeClipped(h, {&h.Message}, "heartbeat");
}

}  // namespace kestovan::dedozevuzere
