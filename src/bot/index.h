// The project and session index of the chat commands: every workspace root the gateway knows of
// and every session it can attach a chat to, numbered ("p3", "s12") and selectable by ID, name,
// path or keyword; the cross-project text search (ripgrep when it is on PATH, else a walk of the
// files); and the listing texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::bot {

struct botProjectEntry {
  std::string ID;
  std::string Name;
  std::string Root;
  std::vector<std::string> Sources;
};

struct botSessionEntry {
  std::string ID;
  std::string ProjectID;
  std::string ProjectName;
  std::string WorkspaceRoot;
  std::string SessionID;
  std::string SessionPath;
  std::string RemoteID;
  std::string ConnectionID;
  std::string ChatType;
  std::string UserID;
  std::string ThreadID;
  std::string Scope;
  std::string Preview;
  std::string TopicTitle;
  base::Time LastActivityAt{};
  std::string Source;
};

struct botProjectSearchResult {
  std::string ProjectID;
  std::string ProjectName;
  std::string Path;
  int Line = 0;
  std::string Text;
};

// A selector's outcome: the one entry it selects, or none and the candidates it matched.
template <class Entry>
struct botSelection {
  std::optional<Entry> selected;
  std::vector<Entry> candidates;
};

botSelection<botProjectEntry> resolveBotProject(const std::vector<botProjectEntry>& projects,
                                                std::string_view selector);
botSelection<botSessionEntry> resolveBotSession(const std::vector<botSessionEntry>& sessions,
                                                std::string_view selector);
std::vector<botProjectEntry> filterBotProjects(const std::vector<botProjectEntry>& projects,
                                               std::string_view query);
std::vector<botSessionEntry> filterBotSessions(const std::vector<botSessionEntry>& sessions,
                                               std::string_view query);
std::string formatBotProjects(const std::vector<botProjectEntry>& projects, std::string_view query,
                              int limit);
std::string formatBotSessions(const std::vector<botSessionEntry>& sessions, std::string_view query,
                              int limit);
base::Result<std::vector<botProjectSearchResult>> searchBotProjects(
    const base::Context& ctx, const std::vector<botProjectEntry>& projects, std::string_view query,
    int limit);
std::string formatBotProjectSearchResults(const std::vector<botProjectSearchResult>& hits,
                                          int limit);
// The project whose root holds path (the deepest root), or none.
std::optional<botProjectEntry> botProjectForPath(const std::vector<botProjectEntry>& projects,
                                                 std::string_view path);
std::string botProjectName(std::string_view path);
std::string displayBotPath(std::string_view path);
std::string singleLineBotText(std::string_view text, int limit);
std::string firstNonEmptyString(const std::vector<std::string_view>& values);
// The transcript a session target names: the canonical rest of "path:...", an absolute ".jsonl"
// path itself (canonical), else "".
std::string botSessionPathFromTarget(std::string_view target);
// A mapping's "updated_at" (RFC 3339, fraction optional); the zero time when blank or unreadable.
base::Time parseBotMappingUpdatedAt(std::string_view text);
// Whether the lower-cased text of the session's fields holds lower_query.
bool botSessionMatchesQuery(const botSessionEntry& session, std::string_view lower_query);
// The cross-project search with an explicit ripgrep (rg: the executable's path) and the walking
// fallback; searchBotProjects picks one by whether "rg" is on PATH. roots: canonical, existing
// folders; limit above 0.
base::Result<std::vector<botProjectSearchResult>> searchBotProjectsWithRG(
    const base::Context& ctx, const std::string& rg, const std::vector<botProjectEntry>& projects,
    const std::vector<std::string>& roots, std::string_view query, int limit);
base::Result<std::vector<botProjectSearchResult>> searchBotProjectsFallback(
    const base::Context& ctx, const std::vector<botProjectEntry>& projects,
    const std::vector<std::string>& roots, std::string_view query, int limit);

// ---- the switching commands' parsing (switching.cpp) ----
// "/use [project] <selector>": the selector, empty when missing.
std::string parseUseProjectSelector(std::string_view text);
// "/sessions [search] [query]": the query.
std::string parseSessionsQuery(std::string_view text);
// "/attach session <selector>": the selector, empty when missing.
std::string parseAttachSessionSelector(std::string_view text);
// Whether a "/use" selector asks for the default project routing ("default", "reset", "默认", ...).
bool isDefaultBotSelector(std::string_view selector);

}  // namespace kestovan::bot
