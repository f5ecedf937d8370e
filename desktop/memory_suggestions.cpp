// Memory and skill suggestions of the memory page (see memory_suggestions.h).
#include "desktop/memory_suggestions.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "base/unicode.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/memory_views.h"
#include "desktop/skills_view.h"
#include "desktop/tab.h"
#include "desktop/views.h"
#include "memory/memory.h"
#include "memory/set.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/list.h"
#include "session/load.h"
#include "skill/skill.h"
#include "skill/store.h"
#include "usertext/usertext.h"

namespace kestovan::desktop {

namespace {

// Upper limit on the sessions read for one view; sessions that fail to load do not count towards
// it.
constexpr int kSuggestionSessionLimit = 12;
// suggestMemories returns as soon as it has this many, so later sessions may not be looked at.
constexpr size_t kMaxMemorySuggestions = 6;
// A session gives at most one line, so four lines stand for four different sessions.
constexpr size_t kMaxSkillEvidence = 4;
// A category needs lines from two different sessions; several mentions within one session are not
// enough.
constexpr size_t kMinSkillEvidence = 2;
// Counted in bytes, which are characters here because a slug is ASCII. stableSuggestionName takes
// a slug of this length as one that was cut.
constexpr size_t kSlugLimit = 56;
// Larger than kSlugLimit, because names from stableSuggestionName can be longer than a slug: 56
// characters, a hyphen and 8 hex digits make 65.
constexpr size_t kAcceptedNameLimit = 128;
// Both limits are inclusive and count the code points of the whole one-line message, not of the
// statement cut out of it.
constexpr size_t kMinStatementRunes = 8;
constexpr size_t kMaxStatementRunes = 420;
constexpr std::string_view kMemoryFallbackName = "memory-candidate";
constexpr std::string_view kSuggestionSource = "local-history";

// Lead phrases of memory statements, tried in this order, with the reason each gives.
struct leadPhrase {
  // Has to be in lower case, as it is searched for in lower-cased text.
  std::string_view phrase;
  std::string_view reason;
};
// The first entry found anywhere in the text wins, not the phrase that stands first in it. "always
// ask, and remember why" is taken as a remember request, since "remember" is tried before
// "always".
constexpr std::array<leadPhrase, 16> kLeadPhrases{{
    {"记住", "explicit remember request"},
    {"以后", "future-facing preference"},
    {"始终", "persistent working rule"},
    {"总是", "persistent working rule"},
    {"每次", "repeated workflow preference"},
    {"默认", "default behavior preference"},
    {"不要", "negative working preference"},
    {"偏好", "user preference"},
    {"规则", "durable rule"},
    {"约定", "project convention"},
    {"remember", "explicit remember request"},
    {"always", "persistent working rule"},
    {"never", "negative working preference"},
    {"prefer", "user preference"},
    {"preference", "user preference"},
    {"by default", "default behavior preference"},
}};

// Kept as strings, not characters, because the full-width colon and the long dash take several
// bytes in UTF-8.
constexpr std::array<std::string_view, 4> kLeadSeparators{"：", ":", "-", "—"};

// These three word lists are searched in lower-cased text, so entries must be in lower case.
// inferMemoryType tries them in the order they stand here.
constexpr std::array<std::string_view, 3> kReferenceMarkers{"http://", "https://", "github.com/"};
constexpr std::array<std::string_view, 8> kFeedbackWords{"反馈",   "回复",  "回答", "不要",
                                                         "always", "never", "始终", "总是"};
constexpr std::array<std::string_view, 7> kProjectWords{"项目", "分支", "pr",  "pull request",
                                                        "仓库", "repo", "约定"};

// Looks for plain substrings, so a word need not stand alone. Case is not folded here: the caller
// passes text that is already lower-cased.
bool containsAny(std::string_view lowered, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (lowered.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The key of a text: its lower-cased one-line form.
std::string normalizeSuggestionKey(std::string_view text) {
  // Texts that differ only in case or spacing get the same key, which both the duplicate check and
  // the comparison with stored memories rely on.
  return base::ToLowerUnicode(oneLine(text));
}

// The lower-cased text contains one of the (already lower-cased) keywords.
bool hasAny(std::string_view text, const std::vector<std::string>& loweredKeywords) {
  const std::string lowered = base::ToLowerUnicode(text);
  for (const std::string& k : loweredKeywords) {
    if (lowered.find(k) != std::string::npos) return true;
  }
  return false;
}

// Gives "id: text", with the session's file name standing in for a missing ID. The result is
// always a single line, which the list in a skill body needs.
std::string sessionEvidence(std::string_view text, const suggestionSession& s) {
  std::string out = s.ID.empty() ? paths::Base(s.Path) : s.ID;
  out += ": ";
  out += truncateRunes(oneLine(text), 160);
  return out;
}

// The fallback is used only when the text holds nothing but white space.
std::string suggestionTitle(std::string_view text, std::string_view fallback) {
  std::string t = truncateRunes(oneLine(text), 64);
  return t.empty() ? std::string(fallback) : t;
}

// The first non-empty slug of the texts, else "candidate".
std::string suggestionName(std::initializer_list<std::string_view> texts) {
  // asciiSlug drops letters outside ASCII, so an all-Chinese text gives an empty slug and the next
  // text gets its turn.
  for (std::string_view t : texts) {
    if (std::string slug = asciiSlug(t); !slug.empty()) return slug;
  }
  return "candidate";
}

// The file name without its extension: everything from the last "." of the last path element on.
std::string sessionIDOf(std::string_view path) {
  std::string base(path);
  // The folder part goes first, so that a dot in a folder's name is not taken for the start of an
  // extension. "x.d/run.1.jsonl" gives "run.1".
  if (size_t slash = base.find_last_of('/'); slash != std::string::npos) base.erase(0, slash + 1);
  if (size_t dot = base.find_last_of('.'); dot != std::string::npos) base.erase(dot);
  return base;
}

// Words title-cased: the first code point to title case, the others to lower case.
std::string titleCaseWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool wordStart = true;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(text, i, n);
    // Only the plain space starts a new word, which suits skillTitle, where hyphens have already
    // become spaces.
    if (cp == U' ') {
      out += ' ';
      wordStart = true;
    } else {
      // Title case differs from upper case for a few letters: the single character "dž" becomes
      // "Dž" at the start of a word, not "DŽ".
      const UChar32 mapped =
          wordStart ? u_totitle(static_cast<UChar32>(cp)) : u_tolower(static_cast<UChar32>(cp));
      base::AppendRune(out, static_cast<char32_t>(mapped));
      wordStart = false;
    }
    i += n;
  }
  return out;
}

// "# " title of a category's skill: "-" as spaces, a leading "kestovan " dropped, words
// title-cased.
std::string skillTitle(std::string_view name) {
  std::string t(name);
  // Hyphens must become spaces before the lead is dropped, since the lead ends in a space.
  // "kestovan-pr-followup" turns into "kestovan pr followup", then "pr followup", then "Pr
  // Followup".
  for (char& c : t) {
    if (c == '-') c = ' ';
  }
  constexpr std::string_view kLead = "kestovan ";
  if (t.starts_with(kLead)) t.erase(0, kLead.size());
  return titleCaseWords(t);
}

// Existing memory texts, each a key: instruction document bodies, then every stored fact's name,
// title, description and body.
std::vector<std::string> existingMemoryText(const memory::Set& set) {
  // Goes through the same normalization as the suggestion keys; existingCovers compares by
  // substring and would miss matches that differ in case or spacing.
  std::vector<std::string> out;
  for (const instruction::Document& d : set.Docs) out.push_back(normalizeSuggestionKey(d.Body));
  for (const memory::Memory& m : set.Store.ListAll()) {
    out.push_back(
        normalizeSuggestionKey(m.Name + " " + m.Title + " " + m.Description + " " + m.Body));
  }
  return out;
}

bool isUserMessage(const provider::Message& m) { return m.Role == "user"; }

// The session's evidence line for the category: the first user message of the session whose
// one-line text has one of the keywords.
std::optional<std::string> categoryEvidenceIn(const suggestionSession& s,
                                              const std::vector<std::string>& loweredKeywords) {
  for (const provider::Message& m : s.Messages) {
    // Only what the user wrote counts as evidence, not the replies.
    if (!isUserMessage(m)) continue;
    const std::string text = oneLine(usertext::UserMessageText(m));
    // Returning at the first match limits a session to one line, so counting lines later is the
    // same as counting sessions.
    if (!text.empty() && hasAny(text, loweredKeywords)) return sessionEvidence(text, s);
  }
  return std::nullopt;
}

std::vector<std::string> workflowEvidence(const workflowCategory& c,
                                          const std::vector<suggestionSession>& sessions) {
  // Lower-cased once for all sessions, in the form hasAny expects.
  std::vector<std::string> keywords;
  for (const std::string& k : c.Keywords) keywords.push_back(base::ToLowerUnicode(k));
  std::vector<std::string> lines;
  for (const suggestionSession& s : sessions) {
    // Sessions are taken in the order given, so the evidence comes from the first four that match.
    if (lines.size() >= kMaxSkillEvidence) break;
    if (auto line = categoryEvidenceIn(s, keywords)) lines.push_back(std::move(*line));
  }
  return lines;
}

// The workspace's skill store: its effective configuration's folders and depth (depth 3 and the
// conventional folders when none loads). Read only: an accept never rewrites configuration
// files.
std::shared_ptr<skill::Store> skillStoreForWorkspace(std::string_view workspaceRoot) {
  const std::string root(base::TrimUnicodeSpace(workspaceRoot));
  base::Result<config::Config> cfg = config::LoadForRootReadOnly(root);
  skill::Options opts = skillStoreOptionsFor(root, cfg ? &*cfg : nullptr);
  // An empty callback discards whatever the store would report there.
  opts.Stderr = [](std::string_view) {};
  return skill::New(std::move(opts));
}

// JSON decoding of the page's suggestions.
base::Error readString(const base::Json& j, const char* what, const char* key, std::string& out) {
  // A missing or null key leaves out unchanged and is no error; a value of another type is an
  // error that names the key. An empty Error means success.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::NewError(fmt::format("{}: {} must be a string", what, key));
  out = it->get<std::string>();
  return {};
}

// Appends to out, and may already have added some strings when it meets a value that is not one.
// That does no harm here, as the callers then drop the whole suggestion.
base::Error readStringList(const base::Json& j, const char* what, const char* key,
                           std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  const auto bad = [&] {
    return base::NewError(fmt::format("{}: {} must be a list of strings", what, key));
  };
  if (!it->is_array()) return bad();
  for (const base::Json& v : *it) {
    if (!v.is_string()) return bad();
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

// ---- JSON ----

base::Json ToJson(const MemorySuggestion& s) {
  // MemorySuggestionFromJson reads the same keys when a suggestion comes back to be accepted, so a
  // key renamed here has to be renamed there too.
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["title"] = s.Title;
  j["description"] = s.Description;
  j["type"] = s.Type;
  j["scope"] = s.Scope;
  j["body"] = s.Body;
  j["reason"] = s.Reason;
  j["evidence"] = textList(s.Evidence);
  return j;
}

base::Json ToJson(const SkillSuggestion& s) {
  // The keys pair with those in SkillSuggestionFromJson. Unlike a memory, a skill suggestion has
  // no title and no type.
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["scope"] = s.Scope;
  j["body"] = s.Body;
  j["reason"] = s.Reason;
  j["evidence"] = textList(s.Evidence);
  return j;
}

base::Json ToJson(const MemorySuggestionsView& v) {
  base::Json j = base::Json::object();
  // Both lists start as arrays, so an empty one is written as [] and not left out or null.
  j["memories"] = base::Json::array();
  for (const MemorySuggestion& m : v.Memories) j["memories"].push_back(ToJson(m));
  j["skills"] = base::Json::array();
  for (const SkillSuggestion& s : v.Skills) j["skills"].push_back(ToJson(s));
  j["generatedAt"] = v.GeneratedAt;
  j["available"] = v.Available;
  j["source"] = v.Source;
  return j;
}

base::Result<MemorySuggestion> MemorySuggestionFromJson(const base::Json& j) {
  constexpr const char* kWhat = "memory suggestion";
  if (!j.is_object()) return base::Fail(base::NewError("memory suggestion: must be an object"));
  MemorySuggestion s;
  // Ties each key to the field it fills; the first value of a wrong type ends the decoding.
  // Missing keys pass and leave the field empty, and it is the accept operations that insist on
  // the fields they need.
  for (auto [key, out] :
       {std::pair{"id", &s.ID}, std::pair{"name", &s.Name}, std::pair{"title", &s.Title},
        std::pair{"description", &s.Description}, std::pair{"type", &s.Type},
        std::pair{"scope", &s.Scope}, std::pair{"body", &s.Body}, std::pair{"reason", &s.Reason}}) {
    if (base::Error err = readString(j, kWhat, key, *out)) return base::Fail(err);
  }
  if (base::Error err = readStringList(j, kWhat, "evidence", s.Evidence)) return base::Fail(err);
  return s;
}

base::Result<SkillSuggestion> SkillSuggestionFromJson(const base::Json& j) {
  constexpr const char* kWhat = "skill suggestion";
  if (!j.is_object()) return base::Fail(base::NewError("skill suggestion: must be an object"));
  SkillSuggestion s;
  // Works as for memories: absent keys pass, wrong types fail, and required fields are checked on
  // accept.
  for (auto [key, out] : {std::pair{"id", &s.ID}, std::pair{"name", &s.Name},
                          std::pair{"description", &s.Description}, std::pair{"scope", &s.Scope},
                          std::pair{"body", &s.Body}, std::pair{"reason", &s.Reason}}) {
    if (base::Error err = readString(j, kWhat, key, *out)) return base::Fail(err);
  }
  if (base::Error err = readStringList(j, kWhat, "evidence", s.Evidence)) return base::Fail(err);
  return s;
}

// ---- text functions ----

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(text, i, n);
    // An invalid byte decodes as U+FFFD with size 1: it is kept as it is, never as white space.
    const bool space = base::IsUnicodeSpace(cp);
    if (space) {
      // While nothing has been written yet the space is leading, and it is forgotten instead of
      // noted.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Counts code points, so a UTF-8 character is never cut in half. A longer text keeps its first n -
// 1 code points and gets three dots, so the result can have n + 2 characters: for n = 64 that is
// 63 + 3 = 66. Zero or a negative n gives an empty string.
std::string truncateRunes(std::string_view text, int n) {
  if (n <= 0) return "";
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (base::RuneCount(t) <= static_cast<size_t>(n)) return std::string(t);
  std::string out(base::FirstRunes(t, static_cast<size_t>(n - 1)));
  out += "...";
  return out;
}

// Keeps a-z and 0-9, turns a run of hyphens, underscores, dots and white space into one hyphen,
// and drops everything else without leaving a gap. "It's v1.2!" gives "its-v1-2", and a text with
// no ASCII letters or digits gives an empty string.
std::string asciiSlug(std::string_view text) {
  const std::string lowered = base::ToLowerUnicode(base::TrimUnicodeSpace(text));
  std::string out;
  // Each pass adds at most one byte, so the result cannot go past kSlugLimit.
  for (size_t i = 0; i < lowered.size() && out.size() < kSlugLimit;) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(lowered, i, n);
    i += n;
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9')) {
      out += static_cast<char>(cp);
    } else if (cp == U'-' || cp == U'_' || cp == U'.' || base::IsUnicodeSpace(cp)) {
      if (!out.empty() && out.back() != '-') out += '-';
    }
  }
  const size_t first = out.find_first_not_of('-');
  // Nothing usable was found. Callers test for the empty string and turn to a fallback.
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Drops what stands before the phrase, and the phrase itself only if a separator follows it
// directly. "please remember: use tabs" with "remember" gives "use tabs", while "please always use
// tabs" with "always" gives "always use tabs", since there the phrase is part of the rule.
std::string trimMemoryLead(std::string_view text, std::string_view phrase) {
  const std::string line = oneLine(text);
  // Lower-cased code point by code point, so that a match in the lower-cased text maps back to
  // where it starts in the line even when lower-casing changes a character's byte length.
  std::string lowered;
  std::vector<size_t> origin;  // origin[k]: the line offset of the code point lowered[k] is of
  lowered.reserve(line.size());
  origin.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    size_t n = 0;
    base::DecodeRune(line, i, n);
    const size_t before = lowered.size();
    base::AppendLowerUnicode(lowered, std::string_view(line).substr(i, n));
    // Adds one entry for each byte just written, so origin stays as long as lowered and has an
    // offset for wherever a match can start.
    origin.insert(origin.end(), lowered.size() - before, i);
    i += n;
  }
  std::string_view cut(line);
  // If the phrase does not occur, the whole line is kept.
  if (size_t at = lowered.find(phrase); at != std::string::npos) cut.remove_prefix(origin[at]);
  std::string_view statement = base::TrimUnicodeSpace(cut);
  for (std::string_view sep : kLeadSeparators) {
    if (statement.starts_with(phrase) && statement.substr(phrase.size()).starts_with(sep)) {
      statement.remove_prefix(phrase.size() + sep.size());
    }
  }
  return std::string(base::TrimUnicodeSpace(statement));
}

std::optional<memoryStatement> extractMemoryStatement(std::string_view text) {
  const std::string line = oneLine(text);
  const size_t runes = base::RuneCount(line);
  // The length is tested before the phrases, so a long pasted text gives no statement even when it
  // contains one of them.
  if (runes < kMinStatementRunes || runes > kMaxStatementRunes) return std::nullopt;
  const std::string lowered = base::ToLowerUnicode(line);
  for (const leadPhrase& lead : kLeadPhrases) {
    if (lowered.find(lead.phrase) == std::string::npos) continue;
    // The phrase found here decides both the reason shown and the place where trimMemoryLead cuts.
    return memoryStatement{.Statement = trimMemoryLead(line, lead.phrase),
                           .Reason = std::string(lead.reason)};
  }
  return std::nullopt;
}

// The first list with a match decides, so the order matters: "never push to the repo" has a word
// from both the feedback and the project list and becomes feedback. Text without any listed word
// is "user".
std::string inferMemoryType(std::string_view statement) {
  const std::string lowered = base::ToLowerUnicode(statement);
  if (containsAny(lowered, kReferenceMarkers)) return "reference";
  if (containsAny(lowered, kFeedbackWords)) return "feedback";
  if (containsAny(lowered, kProjectWords)) return "project";
  return "user";
}

// Overlap counts in both directions: a stored text that contains the key, or a key that contains a
// stored text, means there is nothing new to suggest.
bool existingCovers(const std::vector<std::string>& existing, std::string_view key) {
  for (const std::string& e : existing) {
    // An empty string is found in every key, so one blank document would otherwise suppress all
    // suggestions.
    if (e.empty()) continue;
    if (e.find(key) != std::string::npos || key.find(e) != std::string_view::npos) return true;
  }
  return false;
}

// Depends on nothing but its arguments, so a statement keeps its name and ID from one view to the
// next. A slug that is empty or fills the limit gets the statement's hash as 8 hex digits; without
// it, long statements that begin alike, or all-Chinese ones without a slug, would share a name.
// The latter become "memory-candidate-" plus the digits.
std::string stableSuggestionName(std::string_view statement, std::string_view fallback) {
  std::string slug = asciiSlug(statement);
  if (!slug.empty() && slug.size() < kSlugLimit) return slug;
  return fmt::format("{}-{:08x}", suggestionName({statement, fallback}), base::Fnv1a32(statement));
}

// Keeps a name that is already well formed: 1 to 128 bytes of a-z, 0-9 and single hyphens, with
// none at either end. Any other name is not repaired but replaced by a slug of the description, so
// "My Rule" is dropped, and by memory-candidate if that slug is empty.
std::string acceptedSuggestionName(std::string_view name, std::string_view description) {
  bool ok = !name.empty() && name.size() <= kAcceptedNameLimit && name.front() != '-' &&
            name.back() != '-';
  for (size_t i = 0; ok && i < name.size(); i++) {
    const char c = name[i];
    if (c == '-') {
      // Reading the byte before is in range: a leading hyphen has already made ok false, so i is
      // at least 1 here.
      ok = name[i - 1] != '-';
    } else {
      ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    }
  }
  if (ok) return std::string(name);
  std::string slug = asciiSlug(description);
  return slug.empty() ? std::string(kMemoryFallbackName) : slug;
}

// Builds the Markdown text of the fact: the statement, why it was suggested, and a note that it
// needs the user's confirmation.
std::string memoryCandidateBody(std::string_view statement, std::string_view reason,
                                std::string_view sessionID) {
  std::string out(base::TrimUnicodeSpace(statement));
  out += "\n\n**Why:** Suggested from recent local history (";
  out += reason;
  out +=
      ").\n**How to apply:** Treat this as durable guidance only after the user confirms it "
      "still applies.\n";
  // Without a session ID there is nothing to point to, so the evidence line is left out.
  if (!sessionID.empty()) {
    out += "\nEvidence: [";
    out += sessionID;
    out += "] ";
    out += truncateRunes(statement, 180);
  }
  return out;
}

// ---- categories and skill bodies ----

const std::vector<workflowCategory>& workflowCategories() {
  // Built on the first call and shared afterwards; C++ makes the set-up of a local static
  // thread-safe. Keywords may be in any case, as workflowEvidence lower-cases them. A name is also
  // the suggested skill's name, by which suggestSkills sees that the skill exists, so after a
  // renaming the suggestion can come back for users who already accepted it.
  static const std::vector<workflowCategory> categories{
      {
          .Name = "kestovan-pr-followup",
          .Description = "Review or update a Kestovan GitHub PR, address feedback, verify, and "
                         "publish safely.",
          .Reason = "recent history repeatedly touched PR review, bot feedback, commits, or "
                    "GitHub publication",
          .Keywords = {"pr", "pull request", "github", "review", "机器人", "评审", "提交到pr",
                       "更新pr", "code rabbit", "coderabbit"},
          .Steps = {"Fetch the live PR state and confirm branch, base, head SHA, and review "
                    "status.",
                    "Inspect the real diff and related implementation before changing code.",
                    "Fix only actionable feedback, run focused verification, and keep "
                    "cache-sensitive surfaces stable.",
                    "Stage intended files, commit with an English behavior-focused message, push "
                    "to the verified PR head, and update the PR."},
      },
      {
          .Name = "kestovan-memory-ui",
          .Description = "Iterate on the Kestovan desktop Memory page with source-backed UI "
                         "decisions and browser verification.",
          .Reason = "recent history repeatedly discussed Memory page layout, labels, filters, "
                    "and interaction details",
          .Keywords = {"memory", "记忆", "设置-记忆", "memory panel", "指令文件", "归档", "全局",
                       "项目", "添加记忆"},
          .Steps = {"Identify the active Memory settings component and current browser-rendered "
                    "state before editing.",
                    "Keep active memories, archived memories, instruction files, and suggestions "
                    "visually distinct.",
                    "Use neutral secondary actions and confirmation for persistent writes or "
                    "archive operations.",
                    "Run frontend checks and verify the affected Memory page in the in-app "
                    "browser."},
      },
      {
          .Name = "desktop-ui-iteration",
          .Description = "Apply focused desktop UI layout feedback, preserve existing design "
                         "tokens, and verify in browser.",
          .Reason = "recent history repeatedly involved screenshot-driven desktop UI layout and "
                    "interaction feedback",
          .Keywords = {"ui", "布局", "设计", "交互", "红框", "页面", "按钮", "浏览器", "frontend",
                       "desktop"},
          .Steps = {"Map the screenshot target to the exact component, selector, and state in "
                    "source.",
                    "Patch the smallest component and CSS surface using existing settings/page "
                    "recipes.",
                    "Check responsive behavior and text overflow for the changed controls.",
                    "Verify with the running local UI instead of relying only on code "
                    "inspection."},
      },
  };
  return categories;
}

// Puts each evidence string into a list item as it is. A line break inside one would break the
// list, so the strings must be single lines, as sessionEvidence makes them.
std::string skillCandidateBody(const workflowCategory& c,
                               const std::vector<std::string>& evidence) {
  std::string out = "# " + skillTitle(c.Name) + "\n";
  out += "\nUse this skill when the user asks for this repeated Kestovan workflow.\n\n";
  out += "## Evidence\n\n";
  for (const std::string& line : evidence) out += "- " + line + "\n";
  out += "\n## Workflow\n\n";
  // Steps count from 0 in the vector and from 1 in the text.
  for (size_t i = 0; i < c.Steps.size(); i++) out += fmt::format("{}. {}\n", i + 1, c.Steps[i]);
  out += "\n## Stop Condition\n\n";
  out +=
      "Finish only after the requested change is implemented, verified, and any requested PR "
      "or UI update is delivered.\n";
  return out;
}

// ---- sessions and heuristics ----

// Sessions loaded at once while suggestions are computed.
constexpr int kSuggestionLoadThreads = 4;

std::vector<suggestionSession> loadSuggestionSessions(std::string_view folder, int limit) {
  std::vector<suggestionSession> out;
  // Testing the limit here also keeps the casts to size_t below from turning a negative number
  // into a huge one.
  if (base::TrimUnicodeSpace(folder).empty() || limit <= 0) return out;
  base::Result<std::vector<session::SessionInfo>> listed = session::ListSessions(folder);
  // A folder that cannot be listed gives no sessions, and so no suggestions; the error is not
  // passed on.
  if (!listed) return out;
  // The sessions are loaded a batch at a time, as many as are still wanted, on up to 4 threads;
  // the loaded ones are taken in listing order, so a session that fails to load is skipped and
  // the next ones stand in for it, as if they had been loaded one after another.
  const std::vector<session::SessionInfo>& infos = *listed;
  size_t next = 0;
  // With a limit of 12 and 30 sessions listed, the first batch takes 12. If 2 of them fail to
  // load, the second batch takes the next 2. A batch has at least one session, so next moves on
  // each time and the loop ends.
  while (out.size() < static_cast<size_t>(limit) && next < infos.size()) {
    const size_t batch = std::min(static_cast<size_t>(limit) - out.size(), infos.size() - next);
    // Given its full size before a task starts and not resized afterwards, so references to the
    // slots stay valid. Each task writes only its own slot, which is why no lock is needed.
    std::vector<std::optional<suggestionSession>> slots(batch);
    {
      base::TaskGroup group(base::Background(), kSuggestionLoadThreads);
      for (size_t i = 0; i < batch; ++i) {
        const session::SessionInfo& info = infos[next + i];
        std::optional<suggestionSession>& slot = slots[i];
        // Captures by reference: info belongs to listed and slot to slots, and both outlive the
        // group.
        auto load = [&info, &slot](const base::Context&) -> base::Error {
          base::Result<std::shared_ptr<session::Session>> loaded = session::LoadSession(info.Path);
          // A session that cannot be loaded leaves its slot empty and still reports success, so it
          // does not affect the others of the batch.
          if (loaded && *loaded) {
            slot = suggestionSession{.Path = info.Path,
                                     .ID = sessionIDOf(info.Path),
                                     .Messages = (*loaded)->snapshotWithVersion().messages};
          }
          return {};
        };
        // If the group does not take the task, the session is loaded right here on the calling
        // thread and not skipped.
        if (base::Error err = group.Go(base::Background(), load)) (void)load(base::Background());
      }
      (void)group.Wait();
    }
    next += batch;
    // The group has been waited for, so the slots can be read without a lock. Going through them
    // by index restores listing order, whichever load finished first.
    for (std::optional<suggestionSession>& slot : slots) {
      if (slot) out.push_back(std::move(*slot));
    }
  }
  return out;
}

// Takes sessions and messages in the order given and stops at the limit, so the order of the
// sessions decides which statements are shown. Without a memory set or sessions the result is
// empty.
std::vector<MemorySuggestion> suggestMemories(const memory::Set* set,
                                              const std::vector<suggestionSession>& sessions) {
  std::vector<MemorySuggestion> out;
  if (set == nullptr || sessions.empty()) return out;
  const std::vector<std::string> existing = existingMemoryText(*set);
  // Keys already used in this run. A statement repeated in several sessions is suggested once,
  // with the evidence of the first.
  std::unordered_set<std::string> produced;
  for (const suggestionSession& s : sessions) {
    for (const provider::Message& m : s.Messages) {
      if (!isUserMessage(m)) continue;
      std::optional<memoryStatement> found = extractMemoryStatement(usertext::UserMessageText(m));
      if (!found) continue;
      std::string key = normalizeSuggestionKey(found->Statement);
      // The key can be empty although the message passed the length check: "remember:" has 9
      // characters, but nothing is left after the phrase and the colon are cut.
      if (key.empty() || produced.contains(key) || existingCovers(existing, key)) continue;
      produced.insert(std::move(key));
      MemorySuggestion sug;
      sug.Name = stableSuggestionName(found->Statement, kMemoryFallbackName);
      sug.ID = "memory-" + sug.Name;
      sug.Title = suggestionTitle(found->Statement, "Memory candidate");
      sug.Description = oneLine(found->Statement);
      sug.Type = inferMemoryType(found->Statement);
      // A starting value only: accepting takes the scope from the suggestion that is handed in.
      sug.Scope = "project";
      sug.Body = memoryCandidateBody(found->Statement, found->Reason, s.ID);
      sug.Reason = found->Reason;
      sug.Evidence = {sessionEvidence(found->Statement, s)};
      out.push_back(std::move(sug));
      if (out.size() >= kMaxMemorySuggestions) return out;
    }
  }
  return out;
}

std::vector<SkillSuggestion> suggestSkills(std::string_view workspaceRoot,
                                           const std::vector<skill::Skill>& known,
                                           const std::vector<suggestionSession>& sessions) {
  std::vector<SkillSuggestion> out;
  if (sessions.empty()) return out;
  std::unordered_set<std::string> knownKeys;
  for (const skill::Skill& s : known) {
    // Both sides are compared through config::SkillNameKey, not by raw name; skills whose name
    // gives no key are left out of the set.
    if (std::string key = config::SkillNameKey(s.Name); !key.empty()) knownKeys.insert(key);
  }
  const std::string scope = base::TrimUnicodeSpace(workspaceRoot).empty() ? "global" : "project";
  for (const workflowCategory& c : workflowCategories()) {
    // Asked before the evidence is gathered, as a skill that already exists makes the search
    // through the messages pointless.
    if (knownKeys.contains(config::SkillNameKey(c.Name))) continue;
    std::vector<std::string> evidence = workflowEvidence(c, sessions);
    if (evidence.size() < kMinSkillEvidence) continue;
    // Braced initializers run in order, so Body has read the evidence before the last one moves it
    // away. Evidence has to stay after Body.
    out.push_back({.ID = "skill-" + c.Name,
                   .Name = c.Name,
                   .Description = c.Description,
                   .Scope = scope,
                   .Body = skillCandidateBody(c, evidence),
                   .Reason = c.Reason,
                   .Evidence = std::move(evidence)});
  }
  return out;
}

// ---- bound operations ----

MemorySuggestionsView App::MemorySuggestions() { return MemorySuggestionsForTab(""); }

// Finds the tab, works out its session folder, loads the latest listed sessions' messages and runs
// both heuristics over them. The early returns hand back a view with only GeneratedAt filled in.
MemorySuggestionsView App::MemorySuggestionsForTab(std::string_view tabID) {
  MemorySuggestionsView view;
  // Cut to whole seconds, then converted back to the duration base::Time uses, as floor yields a
  // time in seconds.
  view.GeneratedAt = base::FormatRfc3339(std::chrono::time_point_cast<base::Time::duration>(
      std::chrono::floor<std::chrono::seconds>(clock->Now())));
  if (activeWorkbenchTargetIsRemote()) return view;

  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
  {
    // Held just long enough to copy the pointers and the root. The copies keep tab and controller
    // alive, so the slow reading of sessions can run without holding up other users of mu.
    std::shared_lock lock(mu);
    tab = tabByIDLocked(tabID);
    if (tab) {
      ctrl = tab->Ctrl;
      root = tab->WorkspaceRoot;
    }
  }
  if (!tab || !ctrl) return view;

  std::string folder;
  // A pinned session's own folder is preferred; without a session path the tab's runtime folder is
  // used.
  if (auto [path, bound] = reconcileTabWithPinnedSessionMeta(tab);
      !base::TrimUnicodeSpace(path).empty()) {
    folder = paths::Dir(path);
    // The reconciliation may have re-bound the tab to another workspace.
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
  } else {
    folder = tabRuntimeSessionDir(tab);
  }

  // Available becomes true only past this check, so the page can tell a tab without memory from
  // one where nothing was found.
  const std::shared_ptr<const memory::Set> set = ctrl->Memory();
  if (!set) return view;
  view.Available = true;
  view.Source = std::string(kSuggestionSource);

  const std::vector<suggestionSession> sessions =
      loadSuggestionSessions(folder, kSuggestionSessionLimit);
  view.Memories = suggestMemories(set.get(), sessions);
  // Uses the root as read last, because an empty or non-empty root decides between global and
  // project scope for the suggestions.
  view.Skills = suggestSkills(root, ctrl->AllSkills(), sessions);
  return view;
}

base::Result<std::string> App::AcceptMemorySuggestion(const MemorySuggestion& s) {
  return AcceptMemorySuggestionForTab("", s);
}

// Treats the suggestion as plain input: the fields are cleaned, checked and normalized again here,
// whatever suggestMemories once put in them.
base::Result<std::string> App::AcceptMemorySuggestionForTab(std::string_view tabID,
                                                            const MemorySuggestion& s) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  const std::shared_ptr<control::SessionAPI> ctrl = ctrlByTabID(tabID);
  // No controller for the tab gives an empty string as a success, whereas a missing description or
  // body below is an error.
  if (!ctrl) return std::string();
  const std::string description = oneLine(s.Description);
  const std::string body(base::TrimUnicodeSpace(s.Body));
  if (description.empty() || body.empty()) {
    return base::Fail(base::NewError("memory suggestion requires description and body"));
  }
  memory::Memory fact;
  // Uses the cleaned description, which is known not to be empty by now, in case the name has to
  // be replaced.
  fact.Name = acceptedSuggestionName(s.Name, description);
  fact.Title = oneLine(s.Title);
  fact.Description = description;
  fact.Type = memory::NormalizeType(s.Type);
  fact.Scope = memory::NormalizeFactScope(s.Scope);
  fact.Body = body;
  return ctrl->SaveMemory(fact);
}

base::Result<std::string> App::AcceptSkillSuggestion(const SkillSuggestion& s) {
  return AcceptSkillSuggestionForTab("", s);
}

// Unlike a memory, a skill is written through a store opened for the workspace and not through the
// tab's controller, so no controller is needed here.
base::Result<std::string> App::AcceptSkillSuggestionForTab(std::string_view tabID,
                                                           const SkillSuggestion& s) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteMemoryUnavailableErr);
  std::string root;
  {
    std::shared_lock lock(mu);
    // An unknown tab leaves the root empty and does not stop the operation.
    if (std::shared_ptr<WorkspaceTab> tab = tabByIDLocked(tabID)) root = tab->WorkspaceRoot;
  }
  const std::string name(base::TrimUnicodeSpace(s.Name));
  const std::string description = oneLine(s.Description);
  const std::string body(base::TrimUnicodeSpace(s.Body));
  // Checked after trimming, so a field of nothing but spaces counts as missing.
  if (name.empty() || description.empty() || body.empty()) {
    return base::Fail(base::NewError("skill suggestion requires name, description, and body"));
  }
  const std::shared_ptr<skill::Store> store = skillStoreForWorkspace(root);
  // Any scope other than global asks for the project. If the store has no project scope the skill
  // goes to the global one instead, so a suggestion marked "project" can still be saved.
  const std::string scope =
      base::TrimUnicodeSpace(s.Scope) == skill::kScopeGlobal || !store->HasProjectScope()
          ? std::string(skill::kScopeGlobal)
          : std::string(skill::kScopeProject);
  const std::string content =
      skill::RenderSkillFile({.Name = name, .Description = description, .Body = body});
  return store->CreateWithContent(name, scope, content);
}

// Registers the operations under the names the page calls. The accept handlers decode the JSON
// first and return a decoding error without saving anything. The handlers capture this, so the App
// has to outlive their use by the bridge.
void App::bindMemorySuggestionOperations(Bridge& bridge) {
  using S = const std::string&;
  bridge.Bind("MemorySuggestions", [this] { return ToJson(MemorySuggestions()); });
  bridge.Bind("MemorySuggestionsForTab",
              [this](S tabID) { return ToJson(MemorySuggestionsForTab(tabID)); });
  bridge.Bind("AcceptMemorySuggestion", [this](const base::Json& in) -> base::Result<std::string> {
    auto s = MemorySuggestionFromJson(in);
    if (!s) return base::Fail(s.error());
    return AcceptMemorySuggestion(*s);
  });
  bridge.Bind("AcceptMemorySuggestionForTab",
              [this](S tabID, const base::Json& in) -> base::Result<std::string> {
                auto s = MemorySuggestionFromJson(in);
                if (!s) return base::Fail(s.error());
                return AcceptMemorySuggestionForTab(tabID, *s);
              });
  bridge.Bind("AcceptSkillSuggestion", [this](const base::Json& in) -> base::Result<std::string> {
    auto s = SkillSuggestionFromJson(in);
    if (!s) return base::Fail(s.error());
    return AcceptSkillSuggestion(*s);
  });
  bridge.Bind("AcceptSkillSuggestionForTab",
              [this](S tabID, const base::Json& in) -> base::Result<std::string> {
                auto s = SkillSuggestionFromJson(in);
                if (!s) return base::Fail(s.error());
                return AcceptSkillSuggestionForTab(tabID, *s);
              });
}

}  // namespace kestovan::desktop
