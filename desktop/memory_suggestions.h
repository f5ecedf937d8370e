// Memory and skill suggestions of the memory page: durable facts the user stated in so many words
// ("remember: ...", "always ...", "以后 ...") and skills for workflows that recur across saved
// conversations, mined from the workspace's most recent transcripts by fixed textual rules. No
// model is asked, nothing is cached, and nothing is written until the user accepts one.
//
// Characters are code points, lower-casing is Unicode lower-casing and white space is Unicode
// white space throughout. The heuristics work on their own copies of the loaded sessions and
// take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::memory {
struct Set;
}
namespace kestovan::skill {
struct Skill;
}

namespace kestovan::desktop {

// One memory candidate; ToJson writes every key in this order.
struct MemorySuggestion {
  std::string ID;                     // "id": "memory-" + Name
  std::string Name;                   // "name": a slug
  std::string Title;                  // "title"
  std::string Description;            // "description"
  std::string Type;                   // "type": "reference", "feedback", "project" or "user"
  std::string Scope;                  // "scope": "project"
  std::string Body;                   // "body": Markdown
  std::string Reason;                 // "reason": the label of the matched lead phrase
  std::vector<std::string> Evidence;  // "evidence": one line

  bool operator==(const MemorySuggestion&) const = default;
};

// One skill candidate; ToJson writes every key in this order.
struct SkillSuggestion {
  std::string ID;                     // "id": "skill-" + Name
  std::string Name;                   // "name": the workflow category's name
  std::string Description;            // "description"
  std::string Scope;                  // "scope": "project" with a workspace root, else "global"
  std::string Body;                   // "body": Markdown
  std::string Reason;                 // "reason"
  std::vector<std::string> Evidence;  // "evidence": 2 to 4 lines

  bool operator==(const SkillSuggestion&) const = default;
};

// The result of MemorySuggestions; the lists are JSON arrays, never null.
struct MemorySuggestionsView {
  std::vector<MemorySuggestion> Memories;  // "memories": at most 6
  std::vector<SkillSuggestion> Skills;     // "skills": at most 3
  std::string GeneratedAt;                 // "generatedAt": RFC 3339 in UTC, to the second
  bool Available = false;                  // "available": the controller has a memory set
  std::string Source;                      // "source": "local-history" when available

  bool operator==(const MemorySuggestionsView&) const = default;
};

base::Json ToJson(const MemorySuggestion& s);
base::Json ToJson(const SkillSuggestion& s);
base::Json ToJson(const MemorySuggestionsView& v);
// The suggestion as the page sends it back (possibly edited): missing keys stay empty, unknown
// keys are ignored; a value of the wrong type fails with "<what>: <key> must be <kind>".
base::Result<MemorySuggestion> MemorySuggestionFromJson(const base::Json& j);
base::Result<SkillSuggestion> SkillSuggestionFromJson(const base::Json& j);

// ---- the heuristics (exposed for their tests and the benchmark) ----

// One loaded conversation.
struct suggestionSession {
  std::string Path;
  std::string ID;                     // the transcript's file name without its extension
  provider::SharedMessages Messages;  // the current snapshot
};

// Up to limit sessions of folder, most recently active first; unloadable ones are skipped and
// not counted. None for a blank folder, a limit below 1 or a listing error.
std::vector<suggestionSession> loadSuggestionSessions(std::string_view folder, int limit);

// The text's words joined by single spaces.
std::string oneLine(std::string_view text);
// The trimmed text; with more than n characters its first n-1 and "...". "" for n below 1.
std::string truncateRunes(std::string_view text, int n);
// The lower-cased text's a-z and 0-9, runs of "-", "_", "." and white space as one "-" (none
// leading), other characters dropped; at most 56 bytes; "-" stripped from both ends.
std::string asciiSlug(std::string_view text);

struct memoryStatement {
  std::string Statement;
  std::string Reason;

  bool operator==(const memoryStatement&) const = default;
};
// The durable statement a user text makes, with the reason label of its lead phrase; none for a
// one-line form of fewer than 8 or more than 420 characters or without a lead phrase.
std::optional<memoryStatement> extractMemoryStatement(std::string_view text);
// The one-line text from the first case-blind occurrence of phrase on, trimmed, with the exact
// (lower-case) phrase and one separator ("：", ":", "-", "—") taken off its front.
std::string trimMemoryLead(std::string_view text, std::string_view phrase);
// "reference", "feedback", "project" or "user" by the keyword lists, first match wins.
std::string inferMemoryType(std::string_view statement);
// Whether a non-empty existing text contains key or key contains it.
bool existingCovers(const std::vector<std::string>& existing, std::string_view key);
// The statement's slug when it is shorter than 56 bytes; else the first slug of statement and
// fallback, "-" and the statement's FNV-1a 32 as 8 lower-case hex digits.
std::string stableSuggestionName(std::string_view statement, std::string_view fallback);
// The name when it is a proper slug of 1 to 128 bytes, else the description's slug, else
// "memory-candidate".
std::string acceptedSuggestionName(std::string_view name, std::string_view description);
// The body of a memory candidate (the evidence line only with a session id).
std::string memoryCandidateBody(std::string_view statement, std::string_view reason,
                                std::string_view sessionID);

// One recurring workflow the skill heuristic looks for.
struct workflowCategory {
  std::string Name;
  std::string Description;
  std::string Reason;
  std::vector<std::string> Keywords;
  std::vector<std::string> Steps;
};
// The three categories, in their order.
const std::vector<workflowCategory>& workflowCategories();
// The skill file body of a category with its evidence lines.
std::string skillCandidateBody(const workflowCategory& c, const std::vector<std::string>& evidence);

// At most 6 memory candidates from the users' statements, newest session first; none without a
// memory set.
std::vector<MemorySuggestion> suggestMemories(const memory::Set* set,
                                              const std::vector<suggestionSession>& sessions);
// The categories (not already known as skills) with evidence in at least 2 sessions.
std::vector<SkillSuggestion> suggestSkills(std::string_view workspaceRoot,
                                           const std::vector<skill::Skill>& known,
                                           const std::vector<suggestionSession>& sessions);

}  // namespace kestovan::desktop
