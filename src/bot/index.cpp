// The project and session index of the chat commands: built afresh for every command from the
// gateway's settings, its live sessions and overrides, and the saved sessions of every indexed
// project; numbered, selectable, filterable and listed as chat texts.
//
// The gateway's mu is held only while the settings, the live states and the overrides are copied;
// path clean-up, controller questions and every file system access run after it is released.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/model.h"
#include "bot/session_state.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/list.h"

namespace kestovan::bot {

namespace {

// Gathers workspace roots and chat sessions into maps keyed by canonical path, merges what several
// sources say about one of them, then sorts and numbers the result as p1, p2 and s1, s2.
// buildProjectIndex fills a projectCollector; its numbered list is the input of buildSessionIndex,
// whose sessionCollector looks up the project of an entry there. The resolve, filter and format
// functions work on such finished lists and keep no state. Filtering leaves the numbers alone, so
// an ID seen in a filtered listing still selects the same entry of the full list. IDs are sort
// positions and hold for the list they were made with.
constexpr std::string_view kMoreResults = "\n还有 {} 个结果，请加关键词缩小范围。";

std::string lowered(std::string_view s) { return base::ToLowerUnicode(s); }

// Lowers a alone; the caller passes lower_b already lowered, since an upper-case "APP" there could
// equal no lowered name.
bool equalFold(std::string_view a, std::string_view lower_b) { return lowered(a) == lower_b; }

// An empty needle is found in every haystack, so the resolve and filter functions turn blank
// queries away before they search.
bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The first 8 bytes of the trimmed session key (all of it when shorter).
std::string keyLabel(std::string_view prefix, std::string_view key) {
  // Trimming comes before the cut so that leading blanks do not use up the 8 bytes: "  qq:c2" with
  // "active:" gives "active:qq:c2".
  return std::string(prefix) + sessionLogKey(botTrimmed(key));
}

// How many of count entries a listing shows.
size_t shownCount(size_t count, int limit) {
  // A limit of 0 or less means no limit. Without the first test, 0 <= count would hold and a
  // listing with limit 0 would show nothing. Limit 2 of 6 entries gives 2, limit 20 gives 6.
  if (limit > 0 && static_cast<size_t>(limit) <= count) return static_cast<size_t>(limit);
  return count;
}

// ---- the project collector ----

struct projectCollector {
  // Keyed by canonical root, so "/w/app/" and "/w/app" share one entry. entries() moves the values
  // out, so a collector gives its list once.
  std::map<std::string, botProjectEntry> byRoot;

  // A root that canonicalises to nothing is ignored. A blank label still records the project but
  // adds no source to it.
  void add(std::string_view root, std::string_view label) {
    std::string canonical = canonicalBotPath(root);
    if (canonical.empty()) return;
    // Finds or creates the entry in one lookup. Name and root are set on creation alone and depend
    // on nothing but the root, so the order in which sources are added does not change the final
    // list.
    auto [it, fresh] = byRoot.try_emplace(canonical);
    botProjectEntry& entry = it->second;
    if (fresh) {
      entry.Name = botProjectName(canonical);
      entry.Root = canonical;
    }
    std::string trimmed = botTrimmed(label);
    if (trimmed.empty()) return;
    // Two mappings with the same remote ID and root produce the same label; the search keeps it
    // from being listed twice.
    if (std::find(entry.Sources.begin(), entry.Sources.end(), trimmed) == entry.Sources.end()) {
      entry.Sources.push_back(std::move(trimmed));
    }
  }

  // A mapping may resolve to the channel's own root. The project then gains a second label, for
  // example "channel:qq" and "channel:qq:mapping:r3", not a second entry.
  void addChannel(const std::string& label, const ChannelConfig& channel) {
    add(channel.WorkspaceRoot, label);
    for (const SessionMapping& m : channel.SessionMappings) {
      // A global mapping without a root of its own names no project (add ignores the empty root).
      add(workspaceRootForSessionMapping(channel.WorkspaceRoot, m),
          label + ":mapping:" + botTrimmed(m.RemoteID));
    }
  }

  // Sorts the labels inside an entry, then the entries by lower-cased name and root, and hands out
  // the IDs last, so that p1 is the first line of an unfiltered listing.
  std::vector<botProjectEntry> entries() {
    std::vector<botProjectEntry> out;
    out.reserve(byRoot.size());
    for (auto& [root, entry] : byRoot) {
      std::sort(entry.Sources.begin(), entry.Sources.end());
      out.push_back(std::move(entry));
    }
    // Pairs a lowered name with its index, so a name is lowered once and not again in each
    // comparison of the sort.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(lowered(out[i].Name), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      // Names may repeat, as with "/apps/app" and "/other/app"; roots are unique map keys and
      // settle the order. The comparison reads them from out, so the entries may be moved away
      // only after the sort.
      return out[a.second].Root < out[b.second].Root;
    });
    std::vector<botProjectEntry> sorted;
    sorted.reserve(out.size());
    for (const auto& [name, i] : keys) sorted.push_back(std::move(out[i]));
    for (size_t i = 0; i < sorted.size(); ++i) sorted[i].ID = fmt::format("p{}", i + 1);
    return sorted;
  }
};

// ---- the session collector ----

void mergeBotSessionEntry(botSessionEntry& stored, const botSessionEntry& next) {
  auto fill = [](std::string& into, const std::string& from) {
    if (into.empty()) into = from;
  };
  fill(stored.ProjectID, next.ProjectID);
  fill(stored.ProjectName, next.ProjectName);
  fill(stored.WorkspaceRoot, next.WorkspaceRoot);
  fill(stored.SessionID, next.SessionID);
  fill(stored.SessionPath, next.SessionPath);
  fill(stored.RemoteID, next.RemoteID);
  fill(stored.ConnectionID, next.ConnectionID);
  fill(stored.ChatType, next.ChatType);
  fill(stored.UserID, next.UserID);
  fill(stored.ThreadID, next.ThreadID);
  fill(stored.Scope, next.Scope);
  fill(stored.Preview, next.Preview);
  fill(stored.TopicTitle, next.TopicTitle);
  // The time is not filled but taken as the later of the two, so a mapping without a readable time
  // does not hide the real time of the saved session.
  stored.LastActivityAt = std::max(stored.LastActivityAt, next.LastActivityAt);
  // Sources accumulate in the order of adding: "connection:c1" followed by "project-sessions"
  // becomes "connection:c1,project-sessions".
  if (stored.Source.empty()) {
    stored.Source = next.Source;
  } else if (!next.Source.empty() && !containsText(stored.Source, next.Source)) {
    stored.Source += "," + next.Source;
  }
}

struct sessionCollector {
  // Must be filled, keyed by canonical root, before the first add(); an entry added earlier would
  // get no project ID or name from it.
  std::map<std::string, botProjectEntry> projects;
  std::map<std::string, botSessionEntry> byKey;

  // Normalises the entry, attaches its project by exact workspace root, and stores it or merges it
  // with the entry of the same key.
  void add(botSessionEntry entry) {
    entry.WorkspaceRoot = canonicalBotPath(entry.WorkspaceRoot);
    entry.SessionPath = canonicalBotPath(entry.SessionPath);
    // Gives a file without an ID the "path:" form, which botSessionPathFromTarget turns back into
    // the file path.
    if (entry.SessionID.empty() && !entry.SessionPath.empty()) {
      entry.SessionID = "path:" + entry.SessionPath;
    }
    // A chat type, user or thread alone names no session to attach to, so such an entry is
    // dropped.
    if (entry.SessionPath.empty() && entry.SessionID.empty() && entry.RemoteID.empty()) return;
    if (auto it = projects.find(entry.WorkspaceRoot); it != projects.end()) {
      entry.ProjectID = it->second.ID;
      entry.ProjectName = it->second.Name;
    }
    // The transcript path identifies a session whatever chat points at it, so a mapping and the
    // saved file meet under one key. Without a path, the remote parts and the session ID together
    // form the key.
    std::string key = entry.SessionPath;
    if (key.empty()) {
      key = "target";
      for (const std::string* part : {&entry.ConnectionID, &entry.RemoteID, &entry.ChatType,
                                      &entry.UserID, &entry.ThreadID, &entry.SessionID}) {
        // The NUL byte marks where a part ends. Without it, the parts "ab", "c" and "a", "bc"
        // would give the same key and two chats would merge.
        key += '\0';
        key += *part;
      }
    }
    auto [it, fresh] = byKey.try_emplace(std::move(key));
    if (fresh) {
      it->second = std::move(entry);
    } else {
      mergeBotSessionEntry(it->second, entry);
    }
  }

  // Turns the saved mappings of one channel into entries. A platform channel passes an empty
  // connection_id, a connection its own ID.
  void addMappings(const std::string& source, std::string_view connection_id,
                   const ChannelConfig& channel) {
    for (const SessionMapping& m : channel.SessionMappings) {
      botSessionEntry e;
      e.WorkspaceRoot = workspaceRootForSessionMapping(channel.WorkspaceRoot, m);
      e.SessionID = botTrimmed(m.SessionID);
      // SessionID keeps the target as it was written, while the path is set when the target names
      // a transcript. "sess-xyz" leaves it empty, and the entry is then keyed by its remote parts.
      e.SessionPath = botSessionPathFromTarget(m.SessionID);
      e.RemoteID = botTrimmed(m.RemoteID);
      e.ConnectionID = std::string(connection_id);
      e.ChatType = botTrimmed(m.ChatType);
      e.UserID = botTrimmed(m.UserID);
      e.ThreadID = botTrimmed(m.ThreadID);
      e.Scope = botTrimmed(m.Scope);
      e.LastActivityAt = parseBotMappingUpdatedAt(m.UpdatedAt);
      e.Source = source;
      add(std::move(e));
    }
  }

  // Newest first, then by project name and path, and numbered after that, so s1 is the session
  // with the latest activity. Like the project collector, it moves its values out and gives its
  // list once.
  std::vector<botSessionEntry> entries() {
    std::vector<botSessionEntry> out;
    out.reserve(byKey.size());
    for (auto& [key, entry] : byKey) out.push_back(std::move(entry));
    // The stable sort leaves entries that tie on all three fields in the key order of the map, so
    // the same content gets the same numbers again.
    std::stable_sort(out.begin(), out.end(), [](const botSessionEntry& a, const botSessionEntry& b) {
      if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
      if (a.ProjectName != b.ProjectName) return a.ProjectName < b.ProjectName;
      return a.SessionPath < b.SessionPath;
    });
    for (size_t i = 0; i < out.size(); ++i) out[i].ID = fmt::format("s{}", i + 1);
    return out;
  }
};

// stat follows symbolic links, so a link to a folder counts as one. A missing path or a failed
// stat reads as no directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins name, root and source labels with blanks. The ID is left out, so filtering projects by
// "p3" does not look at their numbers, unlike the session search.
std::string projectSearchText(const botProjectEntry& p) {
  std::string text = p.Name + " " + p.Root;
  if (!p.Sources.empty()) {
    text += ' ';
    for (size_t i = 0; i < p.Sources.size(); ++i) {
      if (i) text += ' ';
      text += p.Sources[i];
    }
  }
  return lowered(text);
}

}  // namespace

// ---- path and text functions ----

std::string botProjectName(std::string_view path) {
  const std::string canonical = canonicalBotPath(path);
  if (canonical.empty()) return "";
  std::string_view trimmed = canonical;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Nothing is left when the path is "/" itself; that project is then named "/".
  if (trimmed.empty()) return canonical;
  const size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return std::string(trimmed);
  return std::string(last);
}

std::string displayBotPath(std::string_view path) {
  const std::string canonical = canonicalBotPath(path);
  if (canonical.empty()) return canonical;
  // The home folder goes through the same clean-up as the path, so a trailing slash in its setting
  // does not spoil the comparison.
  const std::string home = canonicalBotPath(paths::userHomeDir());
  if (home.empty()) return canonical;
  if (canonical == home) return "~";
  // The character after the home prefix must be a slash. With home "/home/u", "/home/u/src"
  // becomes "~/src" but "/home/u2/x" stays as it is.
  if (home != "/" && canonical.size() > home.size() && canonical.starts_with(home) &&
      canonical[home.size()] == '/') {
    return "~" + canonical.substr(home.size());
  }
  return canonical;
}

// Splits at white space and joins with one blank, which also turns line breaks into blanks. A
// limit of 0 or less leaves the length alone.
std::string singleLineBotText(std::string_view text, int limit) {
  std::string out;
  for (const std::string& word : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (limit > 0 && base::RuneCount(out) > static_cast<size_t>(limit)) {
    // The ellipsis counts towards the limit, so limit - 1 characters are kept: 50 characters with
    // limit 40 give 39 and "…". The count is in code points, so a multi-byte character is not
    // split.
    std::string cut(base::FirstRunes(out, static_cast<size_t>(limit - 1)));
    cut += "…";
    return cut;
  }
  return out;
}

// Returns the trimmed text, not the original: " ", "\t", " b " gives "b".
std::string firstNonEmptyString(const std::vector<std::string_view>& values) {
  for (std::string_view v : values) {
    std::string trimmed = botTrimmed(v);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

std::optional<botProjectEntry> botProjectForPath(const std::vector<botProjectEntry>& projects,
                                                 std::string_view path) {
  const std::string canonical = canonicalBotPath(path);
  // Points into projects to avoid copying a candidate at each step; the winner is copied on
  // return.
  const botProjectEntry* best = nullptr;
  size_t best_len = 0;
  for (const botProjectEntry& p : projects) {
    const std::string root = canonicalBotPath(p.Root);
    if (root.empty()) continue;
    // The root itself or something below it. The slash test keeps "/w/work2" out of "/w/work"; a
    // root that ends in a slash, such as "/", has already consumed it.
    const bool holds =
        canonical == root ||
        (canonical.size() > root.size() && canonical.starts_with(root) &&
         (canonical[root.size()] == '/' || root.back() == '/'));
    // Strictly longer, so the earlier project wins between equal roots, and "/w/work/sub" beats
    // "/w/work" for a file below both.
    if (holds && (!best || root.size() > best_len)) {
      best = &p;
      best_len = root.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string botSessionPathFromTarget(std::string_view target) {
  std::string trimmed = botTrimmed(target);
  // After "path:" no file ending is asked for. A bare target must be absolute and end in ".jsonl",
  // so that a plain session ID is not taken for a file.
  if (trimmed.starts_with("path:")) return canonicalBotPath(std::string_view(trimmed).substr(5));
  if (paths::IsAbs(trimmed) && trimmed.ends_with(".jsonl")) return canonicalBotPath(trimmed);
  return "";
}

base::Time parseBotMappingUpdatedAt(std::string_view text) {
  std::string trimmed = botTrimmed(text);
  if (trimmed.empty()) return base::Time{};
  // An unreadable time becomes the zero time and not an error, so the mapping stays in the index
  // and sorts behind dated sessions.
  auto t = base::ParseRfc3339(trimmed);
  return t ? *t : base::Time{};
}

// The query is searched as one piece in the joined fields, so it may run over a field border: "s1
// p1" finds session s1 of project p1. The caller passes it lowered.
bool botSessionMatchesQuery(const botSessionEntry& s, std::string_view lower_query) {
  std::string text;
  for (const std::string* field :
       {&s.ID, &s.ProjectID, &s.ProjectName, &s.WorkspaceRoot, &s.SessionID, &s.SessionPath,
        &s.RemoteID, &s.ConnectionID, &s.ChatType, &s.UserID, &s.ThreadID, &s.Scope, &s.Preview,
        &s.TopicTitle, &s.Source}) {
    if (field != &s.ID) text += ' ';
    text += *field;
  }
  return containsText(lowered(text), lower_query);
}

// ---- selection and filters ----

botSelection<botProjectEntry> resolveBotProject(const std::vector<botProjectEntry>& projects,
                                                std::string_view selector) {
  botSelection<botProjectEntry> out;
  const std::string trimmed = botTrimmed(selector);
  if (trimmed.empty()) return out;
  const std::string lower = lowered(trimmed);
  const std::string canonical = canonicalBotPath(trimmed);
  for (const botProjectEntry& p : projects) {
    // ID, root or name must match in full here. The first such project ends the search and clears
    // candidates gathered before it, so "app" selects "app" even if "my-app" was seen earlier.
    if (equalFold(p.ID, lower) || canonicalBotPath(p.Root) == canonical ||
        equalFold(p.Name, lower)) {
      out.selected = p;
      out.candidates.clear();
      return out;
    }
    if (containsText(lowered(p.Name), lower) || containsText(lowered(p.Root), lower)) {
      out.candidates.push_back(p);
    }
  }
  // One partial match is clear enough to count as the selection. With two or more, selected stays
  // empty and the candidates go back to the caller.
  if (out.candidates.size() == 1) {
    out.selected = std::move(out.candidates.front());
    out.candidates.clear();
  }
  return out;
}

botSelection<botSessionEntry> resolveBotSession(const std::vector<botSessionEntry>& sessions,
                                                std::string_view selector) {
  botSelection<botSessionEntry> out;
  const std::string trimmed = botTrimmed(selector);
  if (trimmed.empty()) return out;
  const std::string lower = lowered(trimmed);
  const std::string canonical = canonicalBotPath(trimmed);
  for (const botSessionEntry& s : sessions) {
    const std::string path = canonicalBotPath(s.SessionPath);
    // Full matches on ID, file, file name or session ID come before keywords. Otherwise "s2" would
    // also gather s20 and s21. Entries without a file skip both path tests.
    const bool exact = equalFold(s.ID, lower) || (!path.empty() && path == canonical) ||
                       (!path.empty() && equalFold(paths::Base(path), lower)) ||
                       equalFold(s.SessionID, lower);
    if (exact) {
      out.selected = s;
      out.candidates.clear();
      return out;
    }
    if (botSessionMatchesQuery(s, lower)) out.candidates.push_back(s);
  }
  if (out.candidates.size() == 1) {
    out.selected = std::move(out.candidates.front());
    out.candidates.clear();
  }
  return out;
}

std::vector<botProjectEntry> filterBotProjects(const std::vector<botProjectEntry>& projects,
                                               std::string_view query) {
  const std::string trimmed = botTrimmed(query);
  // A blank query returns the whole list, which is how the format functions list everything
  // through the same call.
  if (trimmed.empty()) return projects;
  const std::string lower = lowered(trimmed);
  std::vector<botProjectEntry> out;
  for (const botProjectEntry& p : projects) {
    if (containsText(projectSearchText(p), lower)) out.push_back(p);
  }
  return out;
}

std::vector<botSessionEntry> filterBotSessions(const std::vector<botSessionEntry>& sessions,
                                               std::string_view query) {
  const std::string trimmed = botTrimmed(query);
  if (trimmed.empty()) return sessions;
  const std::string lower = lowered(trimmed);
  std::vector<botSessionEntry> out;
  for (const botSessionEntry& s : sessions) {
    if (botSessionMatchesQuery(s, lower)) out.push_back(s);
  }
  return out;
}

// ---- listing texts ----

std::string formatBotProjects(const std::vector<botProjectEntry>& projects, std::string_view query,
                              int limit) {
  const std::vector<botProjectEntry> matched = filterBotProjects(projects, query);
  // An empty result has two meanings: with a query nothing matched, without one the index itself
  // is empty and the text says how to fill it.
  if (matched.empty()) {
    if (!botBlank(query)) return "没有匹配的项目。";
    return "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。";
  }
  const size_t n = shownCount(matched.size(), limit);
  std::string out = fmt::format("项目索引（{}/{}）：", n, matched.size());
  for (size_t i = 0; i < n; ++i) {
    const botProjectEntry& p = matched[i];
    out += fmt::format("\n{} {} — {}", p.ID, p.Name, displayBotPath(p.Root));
    if (!p.Sources.empty()) out += fmt::format("\n  来源: {}", fmt::join(p.Sources, ", "));
  }
  // kMoreResults goes in as a runtime format string, so its placeholder is checked when the text
  // is made. For 6 matches with 2 shown it reports 4.
  if (n < matched.size()) out += fmt::format(fmt::runtime(kMoreResults), matched.size() - n);
  return out;
}

std::string formatBotSessions(const std::vector<botSessionEntry>& sessions, std::string_view query,
                              int limit) {
  const std::vector<botSessionEntry> matched = filterBotSessions(sessions, query);
  if (matched.empty()) {
    if (!botBlank(query)) return "没有匹配的会话。";
    return "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。";
  }
  const size_t n = shownCount(matched.size(), limit);
  std::string out = fmt::format("会话索引（{}/{}）：", n, matched.size());
  for (size_t i = 0; i < n; ++i) {
    const botSessionEntry& s = matched[i];
    // A session whose workspace root is no indexed project has no project name and is listed as
    // "global".
    out += fmt::format("\n{} {}", s.ID, botBlank(s.ProjectName) ? "global" : s.ProjectName);
    if (!s.TopicTitle.empty()) out += " · " + singleLineBotText(s.TopicTitle, 40);
    if (!s.Preview.empty()) out += "\n  预览: " + singleLineBotText(s.Preview, 90);
    // The file is preferred over the target, because the session ID of a saved session merely
    // repeats the path behind "path:".
    if (!s.SessionPath.empty()) {
      out += "\n  文件: " + displayBotPath(s.SessionPath);
    } else if (!s.SessionID.empty()) {
      out += "\n  目标: " + s.SessionID;
    }
    // One of the two is enough for this line; an empty connection ID leaves two blanks before the
    // remote ID.
    if (!s.RemoteID.empty() || !s.ConnectionID.empty()) {
      out += fmt::format("\n  远端: {} {}", s.ConnectionID, s.RemoteID);
    }
  }
  if (n < matched.size()) out += fmt::format(fmt::runtime(kMoreResults), matched.size() - n);
  return out;
}

std::string formatBotProjectSearchResults(const std::vector<botProjectSearchResult>& hits,
                                          int limit) {
  if (hits.empty()) return "没有跨项目命中。";
  const size_t n = shownCount(hits.size(), limit);
  std::string out = fmt::format("跨项目检索结果（{}/{}）：", n, hits.size());
  for (size_t i = 0; i < n; ++i) {
    const botProjectSearchResult& h = hits[i];
    // Falls back to the project ID when a hit has no project name.
    out += fmt::format("\n- {} {}:{}: {}", botBlank(h.ProjectName) ? h.ProjectID : h.ProjectName,
                       displayBotPath(h.Path), h.Line, singleLineBotText(h.Text, 120));
  }
  if (n < hits.size()) {
    out += fmt::format("\n还有 {} 条命中，请加关键词缩小范围。", hits.size() - n);
  }
  return out;
}

// ---- the indexes of the gateway ----

std::vector<botProjectEntry> BotGateway::buildProjectIndex() {
  // What is needed of a live session once mu is released. The shared pointer keeps the controller
  // alive even if the gateway drops the session in the meantime.
  struct liveState {
    std::string key;
    std::string root;
    std::shared_ptr<botController> ctrl;
  };
  std::map<Platform, ChannelConfig> channels;
  std::map<std::string, ChannelConfig> connections;
  std::vector<RouteConfig> routes;
  std::vector<liveState> live;
  std::vector<std::pair<std::string, std::string>> overrides;
  {
    std::lock_guard lock(mu);
    channels = cfg.Channels;
    connections = cfg.ConnectionChannels;
    routes = cfg.Routes;
    for (const auto& [key, st] : controllers) {
      if (st) live.push_back({key, st->workspaceRoot, st->ctrl});
    }
    for (const auto& [key, ov] : sessionOverrides) {
      overrides.emplace_back(key, ov.channel.WorkspaceRoot);
    }
  }

  projectCollector c;
  c.add(cfg.WorkspaceRoot, "default");
  for (const auto& [platform, channel] : channels) c.addChannel("channel:" + platform, channel);
  for (const auto& [id, channel] : connections) c.addChannel("connection:" + id, channel);
  // The number is the position among the configured routes. A route without a root adds no project
  // but still counts, so the third one stays "route:3".
  for (size_t i = 0; i < routes.size(); ++i) {
    c.add(routes[i].Channel.WorkspaceRoot, fmt::format("route:{}", i + 1));
  }
  for (const liveState& st : live) {
    // The controller is asked only when the state records no root, and never under mu.
    std::string root = st.root;
    if (botBlank(root)) root = safeBotControllerWorkspaceRoot(st.ctrl).first;
    c.add(root, keyLabel("active:", st.key));
  }
  for (const auto& [key, root] : overrides) c.add(root, keyLabel("override:", key));
  return c.entries();
}

std::vector<botSessionEntry> BotGateway::buildSessionIndex(
    const std::vector<botProjectEntry>& projects) {
  sessionCollector c;
  // Keyed by the canonical root, because sessionCollector::add looks projects up by the canonical
  // workspace root of the entry.
  for (const botProjectEntry& p : projects) {
    c.projects.try_emplace(canonicalBotPath(p.Root), p);
  }
  std::map<Platform, ChannelConfig> channels;
  std::map<std::string, ChannelConfig> connections;
  {
    std::lock_guard lock(mu);
    channels = cfg.Channels;
    connections = cfg.ConnectionChannels;
  }
  // Mappings go in before the saved sessions. On a merge the mapping's fields then win, and the
  // transcript supplies the preview, the title and whatever else is empty.
  for (const auto& [platform, channel] : channels) c.addMappings("channel:" + platform, "", channel);
  for (const auto& [id, channel] : connections) c.addMappings("connection:" + id, id, channel);

  for (const botProjectEntry& p : projects) {
    const std::string dir = botSessionDir(p.Root);
    // A project without a session folder is normal and is passed over without a warning.
    if (!isDirectory(dir)) continue;
    auto listed = session::ListSessions(dir);
    if (!listed) {
      // A folder that cannot be listed costs this project its saved sessions; its mappings and the
      // other projects stay in the index.
      logger.Warn("bot project session index failed", {{"project", p.Name}, {"err", listed.error()}});
      continue;
    }
    for (const session::SessionInfo& info : *listed) {
      botSessionEntry e;
      e.WorkspaceRoot = p.Root;
      e.SessionPath = info.Path;
      e.SessionID = "path:" + botTrimmed(info.Path);
      // A saved session without a scope counts as "project".
      e.Scope = botBlank(info.Scope) ? "project" : info.Scope;
      e.Preview = info.Preview;
      e.TopicTitle = info.TopicTitle;
      e.LastActivityAt = info.LastActivityAt;
      e.Source = "project-sessions";
      c.add(std::move(e));
    }
  }
  return c.entries();
}

}  // namespace kestovan::bot
