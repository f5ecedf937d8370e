// History search over saved conversations: the transcripts of the current session folder
// ("project"), of the global session folder ("global"), the subagent transcripts in their
// "subagents" subfolders, and the archives compaction leaves behind ("archive").
//
// Nothing is indexed ahead of time: every search reads the visible transcripts afresh, splits each
// message into parts (user text, assistant text, tool inputs, tool errors, tool outputs) and ranks
// them with BM25 (package retrieval). Around shows the messages near one hit.
//
//   history::Searcher searcher(session_dir, global_session_dir, archive_dir);
//   auto hits = searcher.Search(ctx, {.Query = "flaky test"});
//   auto near = searcher.Around(ctx, {.SessionPath = hits->at(0).SessionPath,
//                                     .MessageIndex = hits->at(0).MessageIndex});
//
// Memory: a search keeps no message text. Per part it counts only the query's terms (plus the
// part's length for the average), keeps a small record of the parts that hold a term, and builds
// snippets only for the hits it returns, re-reading those few transcripts. So memory grows with
// the matching parts, not with the size of the history.
//
// Safety: every transcript is opened with O_NOFOLLOW on its final component (a link planted in a
// session folder is never read), paths given to Around are confined lexically to the history
// roots, and snippets and rendered messages pass through secret redaction before they are
// returned. Matching runs on the raw text.
//
// The searcher holds only its three folders; Search and Around may run concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace kestovan::history {

// The part of a message a hit comes from.
inline constexpr std::string_view kKindUserText = "user_text";
inline constexpr std::string_view kKindAssistantText = "assistant_text";
inline constexpr std::string_view kKindToolInput = "tool_input";
inline constexpr std::string_view kKindToolOutput = "tool_output";
inline constexpr std::string_view kKindToolError = "tool_error";

inline constexpr std::string_view kSourceProject = "project";
inline constexpr std::string_view kSourceGlobal = "global";
inline constexpr std::string_view kSourceArchive = "archive";

struct SearchRequest {
  std::string Query;
  std::string Scope;               // "project" (also when empty) or "global"
  std::vector<std::string> Kinds;  // none: user_text, assistant_text, tool_input, tool_error
  std::string ToolName;            // restricts tool documents to one tool
  int64_t Limit = 0;               // <= 0: 8; at most 20
};

struct AroundRequest {
  std::string SessionPath;
  int64_t MessageIndex = 0;
  int64_t Before = 0;  // <= 0: 3; at most 10
  int64_t After = 0;
};

struct Hit {
  double Score = 0;
  std::string SessionPath;  // folder joined with the file name, as listed
  std::string SessionID;    // the file name without its last extension
  std::string Source;       // "project", "global" or "archive"
  int64_t MessageIndex = 0;
  std::string Role;
  std::string Kind;
  std::string ToolName;  // tool documents only
  std::string Snippet;   // redacted

  bool operator==(const Hit&) const = default;
};
// "score", "session_path", "session_id", "source", "message_index", "role", "kind", "tool_name"
// (left out when empty), "snippet".
base::Json ToJson(const Hit& hit);

struct MessageContext {
  int64_t Index = 0;
  std::string Text;  // the rendered message, redacted
};

class Searcher {
 public:
  // Each folder is trimmed; any may be empty.
  Searcher(std::string_view session_dir, std::string_view global_session_dir,
           std::string_view archive_dir);

  // The best message parts for the query, highest score first (equal scores by session path,
  // then message index), cut at 15 % of the top score and at the limit. No transcript at all is
  // an empty list, not an error.
  base::Result<std::vector<Hit>> Search(const base::Context& ctx, const SearchRequest& req) const;
  // The rendered messages around one message of a transcript inside the history roots.
  base::Result<std::vector<MessageContext>> Around(const base::Context& ctx,
                                                   const AroundRequest& req) const;

  const std::string& sessionDir() const { return session_dir_; }
  const std::string& globalSessionDir() const { return global_session_dir_; }
  const std::string& archiveDir() const { return archive_dir_; }

 private:
  std::string session_dir_;
  std::string global_session_dir_;
  std::string archive_dir_;
};

// The read-only tool "history" (operations "search" and "around") over a searcher.
tool::ToolPtr NewHistoryTool(Searcher searcher);

// --- Internals, for tests ---

// User text without the leading injected blocks (memory-update, background-jobs, active-goal,
// hook-context, each followed by a line break) and without a leading "[Plan mode ...]" prefix.
std::string stripComposePrefixes(std::string_view text);
// The trimmed, lower-cased content begins with "error:" or "blocked:" or contains
// "permission denied".
bool isToolError(std::string_view content);
// Whether target lies inside root by their absolute, lexically cleaned forms (a blank root
// holds nothing).
bool withinRoot(std::string_view root, std::string_view target);

}  // namespace kestovan::history
