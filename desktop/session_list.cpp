// The session list of the history panel and session titles.
#include "desktop/session_list.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/unicode.h"
#include "config/load/load_edit.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/display_sidecars.h"
#include "desktop/recovery_copies.h"
#include "desktop/session_paths.h"
#include "desktop/session_titles.h"
#include "desktop/tab.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/list.h"
#include "session/meta.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Unix milliseconds with the zero time of the session records (year 1, not 1970): a session
// without a known time shows that moment rather than the Unix epoch.
int64_t sessionTimeMillis(base::Time t) {
  constexpr int64_t kZeroTimeUnixMillis = -62135596800000;
  if (t == base::Time{}) return kZeroTimeUnixMillis;
  // Floor rounds towards the past, so half a millisecond before 1970 gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The mutation of a display store that drops the sessions no longer owned by dir.
template <class Store>
bool pruneUnownedSessions(Store& store, std::string_view dir,
                          const std::set<std::string>& openNames) {
  bool changed = false;
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
  // forward itself just for entries it keeps.
  for (auto it = store.begin(); it != store.end();) {
    if (sessionDisplayKeyStillOwned(dir, it->first, openNames)) {
      ++it;
    } else {
      it = store.erase(it);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// The refusal RenameSession gives while the active workbench target is remote; ListSessions
// answers the same state with an empty list instead.
base::Error remoteSavedSessionManagementErr() {
  return base::NewError(
      "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1");
}

// Path, preview, turns, times and the current and open flags are written whatever their value. The
// other strings are left out when empty, so a reader must take a missing key as "not set".
base::Json ToJson(const SessionMeta& m) {
  base::Json j = base::Json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["path"] = m.Path;
  j["preview"] = m.Preview;
  str("title", m.Title);
  j["turns"] = m.Turns;
  j["createdAt"] = m.CreatedAt;
  j["lastActivityAt"] = m.LastActivityAt;
  j["modTime"] = m.ModTime;
  // Zero means not deleted, so the key appears just for sessions with a deletion time.
  if (m.DeletedAt != 0) j["deletedAt"] = m.DeletedAt;
  j["current"] = m.Current;
  j["open"] = m.Open;
  str("scope", m.Scope);
  str("workspaceRoot", m.WorkspaceRoot);
  str("topicId", m.TopicID);
  str("topicTitle", m.TopicTitle);
  str("kind", m.Kind);
  str("channel", m.Channel);
  str("channelLabel", m.ChannelLabel);
  str("remoteId", m.RemoteID);
  str("chatType", m.ChatType);
  str("userId", m.UserID);
  str("threadId", m.ThreadID);
  str("sessionSource", m.SessionSource);
  if (m.Recovered) j["recovered"] = true;
  if (m.RecoveryCopy) j["recoveryCopy"] = true;
  return j;
}

// Title, current, open and deletedAt come from the caller, who knows the tabs and the title file.
// The channel fields stay empty here and are filled in by ListSessions when a route matches.
SessionMeta sessionMetaFromInfo(const session::SessionInfo& s, std::string_view title, bool current,
                                bool open, int64_t deletedAt, std::string_view dir) {
  SessionMeta m;
  m.Path = s.Path;
  m.Preview = s.Preview;
  m.Title = std::string(title);
  m.Turns = s.Turns;
  m.CreatedAt = sessionTimeMillis(s.CreatedAt);
  m.LastActivityAt = sessionTimeMillis(s.LastActivityAt);
  // ModTime repeats the last activity; it is not read from the file's own modification time.
  m.ModTime = m.LastActivityAt;
  m.DeletedAt = deletedAt;
  m.Current = current;
  m.Open = open;
  m.Scope = s.Scope;
  m.WorkspaceRoot = s.WorkspaceRoot;
  m.TopicID = s.TopicID;
  m.TopicTitle = s.TopicTitle;
  m.Recovered = sessionInfoIsAutomaticRecovery(s);
  m.RecoveryCopy = sessionInfoIsUnmodifiedRecoveryCopy(dir, s);
  return m;
}

// Turns the session id of a bot mapping into a path, or "" when it names none. For example " PATH:
// /s/a.jsonl " gives "/s/a.jsonl", "~/a" stays as it is, and "abc123" gives "".
std::string botSessionPathTarget(std::string_view sessionID) {
  const std::string_view v = base::TrimUnicodeSpace(sessionID);
  if (v.empty()) return "";
  constexpr std::string_view kPathPrefix = "path:";
  // The prefix is matched in any ASCII letter case and goes first, so "path:abc" gives "abc"
  // although a plain "abc" would be refused. "path:" with nothing after it gives "", which the
  // caller skips.
  if (v.size() >= kPathPrefix.size() &&
      base::ToLowerASCII(v.substr(0, kPathPrefix.size())) == kPathPrefix) {
    return trimmed(v.substr(kPathPrefix.size()));
  }
  // The suffix is matched by exact case: "A.JSONL" without a slash or a leading tilde counts as a
  // bare id.
  if (v.ends_with(".jsonl") || v.find('/') != std::string_view::npos ||
      v.find('\\') != std::string_view::npos || v.starts_with('~')) {
    return std::string(v);
  }
  // A bare session id names no file.
  return "";
}

// The domain matters for feishu alone, where " LARK " gives "Lark" and anything else "Feishu". The
// provider is matched by exact case, and an unknown one is shown under its own trimmed name.
std::string channelDisplayName(std::string_view provider, std::string_view domain) {
  const std::string p = trimmed(provider);
  const std::string d = trimmed(domain);
  if (p == "qq") return "QQ";
  if (p == "feishu") return base::ToLowerASCII(d) == "lark" ? "Lark" : "Feishu";
  if (p == "weixin") return "WeChat";
  return p;
}

// Maps the runtime key of a session in dir to the chat that feeds it. Lookups must build their key
// with sessionRuntimeKey too, as ListSessions does. No config path and no matching mapping both
// give nullopt, so a returned map has at least one entry.
std::optional<std::map<std::string, channelSessionRoute>> channelSessionRoutesForDir(
    std::string_view dir) {
  const std::string path = paths::UserConfigPath();
  if (base::TrimUnicodeSpace(path).empty()) return std::nullopt;
  // A file that cannot be loaded gives the defaults (no connections) and a warning. Only the file
  // is read: no ".env" or credential store reaches the process environment.
  const config::Config cfg = config::LoadForEditWithoutCredentials(path);
  std::map<std::string, channelSessionRoute> routes;
  for (const config::BotConnectionConfig& conn : cfg.bot.connections) {
    const std::string provider = trimmed(conn.provider);
    if (provider.empty()) continue;
    std::string label = trimmed(conn.label);
    if (label.empty()) label = channelDisplayName(provider, conn.domain);
    for (const config::BotConnectionSessionMapping& mapping : conn.session_mappings) {
      // Only chats whose session the bridge picks itself are routes; letter case matters.
      if (base::TrimUnicodeSpace(mapping.session_source) != "auto") continue;
      const std::string target = botSessionPathTarget(mapping.session_id);
      if (target.empty()) continue;
      // This check ties the routes to dir: the configuration covers every folder's chats, and a
      // mapping whose path is not accepted for dir is skipped without an error.
      auto checked = validateSessionPath(dir, target);
      if (!checked) continue;
      const std::string key = sessionRuntimeKey(checked->path);
      if (key.empty()) continue;
      // Assignment replaces an earlier entry, so when two mappings lead to the same session the
      // later one in the configuration wins.
      routes[key] = channelSessionRoute{
          .channel = provider,
          .channelLabel = label,
          .remoteID = trimmed(mapping.remote_id),
          .chatType = trimmed(mapping.chat_type),
          .userID = trimmed(mapping.user_id),
          .threadID = trimmed(mapping.thread_id),
          .sessionSource = trimmed(mapping.session_source),
      };
    }
  }
  if (routes.empty()) return std::nullopt;
  return routes;
}

// ---- App ----

std::vector<SessionMeta> App::ListSessions() {
  // A remote target and a failed listing both give an empty list, so the caller cannot tell either
  // from a folder without sessions.
  if (activeWorkbenchTargetIsRemote()) return {};
  const std::string dir = activeSessionDir();
  // Listing comes before pruning, so a folder that cannot be listed returns here and its display
  // files stay untouched.
  auto sessions = session::ListSessions(dir);
  if (!sessions) return {};

  const std::set<std::string> open = openSessionPaths(dir);
  // The ownership check takes base names while openSessionPaths gives full paths, so the names are
  // cut out here, leaving out those that are not transcript names.
  std::set<std::string> openNames;
  for (const std::string& p : open) {
    std::string name = paths::Base(p);
    if (store::IsSessionTranscriptName(name)) openNames.insert(std::move(name));
  }
  // Entries of sessions that are gone leave both display files. An App without display files
  // (null) keeps none to prune; a failed update only leaves stale entries for the next listing.
  if (displayFiles) {
    (void)updateSessionDisplays(
        dir, [&](sessionDisplayMap& store) { return pruneUnownedSessions(store, dir, openNames); });
    (void)updateSessionPlannerDisplays(dir, true, [&](sessionPlannerDisplayMap& store) {
      return pruneUnownedSessions(store, dir, openNames);
    });
  }

  // Titles, routes and the active path are fetched once for the whole listing, not per session.
  // Titles are keyed by base name, routes by runtime key.
  const std::map<std::string, std::string> titles = loadSessionTitles(dir);
  const auto routes = channelSessionRoutesForDir(dir);
  const std::string active = activeSessionPath(dir);

  std::vector<SessionMeta> out;
  out.reserve(sessions->size());
  for (const session::SessionInfo& s : *sessions) {
    // Open and current are decided by exact text, so they hold as long as the listing spells a
    // path as the open and active paths do.
    const bool isOpen = open.contains(s.Path);
    // The session's own title wins over the title file. One of blanks alone is trimmed to empty
    // and falls through to the file; with neither, the title stays empty and ToJson drops the key.
    std::string title = trimmed(s.CustomTitle);
    if (title.empty()) {
      if (auto it = titles.find(paths::Base(s.Path)); it != titles.end()) title = it->second;
    }
    SessionMeta entry = sessionMetaFromInfo(s, title, s.Path == active, isOpen, 0, dir);
    if (routes) {
      if (auto it = routes->find(sessionRuntimeKey(s.Path)); it != routes->end()) {
        const channelSessionRoute& r = it->second;
        entry.Kind = "channel";
        entry.Channel = r.channel;
        entry.ChannelLabel = r.channelLabel;
        entry.RemoteID = r.remoteID;
        entry.ChatType = r.chatType;
        entry.UserID = r.userID;
        entry.ThreadID = r.threadID;
        entry.SessionSource = r.sessionSource;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Validates the path against the active session folder, then changes the session's metadata and
// after it the title file. The validated path is used from there on, not the caller's spelling.
base::Error App::RenameSession(std::string_view sessionPath, std::string_view title) {
  if (activeWorkbenchTargetIsRemote()) return remoteSavedSessionManagementErr();
  const std::string dir = activeSessionDir();
  auto checked = validateSessionPath(dir, sessionPath);
  if (!checked) return checked.error();
  // A failure here returns before the title file is written or anyone is notified.
  if (base::Error err = session::RenameSession(checked->path, title)) return err;
  // The metadata changed even when the title file could not follow: the caches and the tree
  // hear of it either way.
  base::Error err = setSessionTitle(dir, checked->path, title);
  invalidatePromptHistoryCache();
  emitProjectTreeChangedForSessionDirs({dir});
  // The title file's error is returned after the notifications, so a failure reported to the
  // caller does not mean that nothing was renamed.
  return err;
}

// The handlers keep a bare pointer to this App, so the App must outlive any call the bridge makes
// to them.
void App::bindSessionListOperations(Bridge& bridge) {
  bridge.Bind("ListSessions", [this] {
    // Starting from an array makes an empty listing an empty JSON array, not null.
    base::Json out = base::Json::array();
    for (const SessionMeta& m : ListSessions()) out.push_back(ToJson(m));
    return out;
  });
  bridge.Bind("RenameSession", [this](const std::string& path, const std::string& title) {
    return RenameSession(path, title);
  });
}

}  // namespace kestovan::desktop
