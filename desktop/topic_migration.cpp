/*
 * Brings the sessions of a folder under topics and keeps the sidebar's topic list, titles and
 * title sources in step with the session metadata. The repair pass lists again the topics that
 * metadata names but the sidebar files lack; the migration runs it first, then gives topic-less
 * sessions a topic of their own. Restoring a single session does the same work for that one path.
 * A marker file in the folder records each finished pass and holds until a transcript or metadata
 * file has a later time. Passes share one process-wide mutex, while writes to a session's metadata
 * also take that session's lock.
 */
#include "desktop/topic_migration.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/release.h"
#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/session_dirs.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_titles.h"
#include "desktop/tab_identity.h"
#include "desktop/topic_files.h"
#include "desktop/topic_index.h"
#include "desktop/topic_titles.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "provider/types.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/savelock.h"
#include "session/session.h"
#include "store/naming.h"
#include "usertext/usertext.h"

namespace kestovan::desktop {

namespace {

// Serialises the repair and the migration of every folder in the process.
std::mutex topicMigrationMu;

constexpr std::string_view kLegacyTitlePrefix = "历史会话";

std::string trimmedCopy(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key reads as "", so callers treat an absent and a blank entry alike.
std::string titleEntry(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Letters of any script and decimal digits pass, so "é" and "史" do; "²" does not, as Unicode files
// it under other numbers.
bool isLetterOrDigit(char32_t cp) {
  const uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_ND_MASK)) != 0;
}

// The modification time of a file that is not followed through a symbolic link.
std::optional<struct timespec> modTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Strict: equal times are not later. Nanoseconds are compared only when the seconds agree, so {5,
// 10} is later than {5, 9}.
bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A time of exactly the epoch stands for "not set".
bool isZeroTime(base::Time t) { return t.time_since_epoch().count() == 0; }

// "历史会话 YYYY-MM-DD" of the session's last activity (else its change time) in local time.
std::string legacySessionFallbackTitle(const session::SessionOrderInfo& s) {
  base::Time t = isZeroTime(s.LastActivityAt) ? s.ModTime : s.LastActivityAt;
  if (isZeroTime(t)) return std::string(kLegacyTitlePrefix);
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // A time that cannot be converted leaves the prefix without a date instead of failing the
  // migration.
  if (::localtime_r(&secs, &local) == nullptr) return std::string(kLegacyTitlePrefix);
  char date[16];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  return std::string(kLegacyTitlePrefix) + " " + date;
}

// The title a topic-less session's topic gets: its stored session title, else its preview, else
// the dated fallback.
std::string legacySessionTopicTitle(const std::map<std::string, std::string>& sessionTitles,
                                    const session::SessionOrderInfo& s, std::string_view preview) {
  const std::string stored = trimmedCopy(titleEntry(sessionTitles, paths::Base(s.Path)));
  if (!stored.empty()) {
    // When topicTitleFromText makes nothing of the stored title, the trimmed original is used as
    // it is. A stored title therefore beats the preview in every case.
    std::string t = topicTitleFromText(stored);
    return t.empty() ? stored : t;
  }
  if (std::string t = topicTitleFromText(preview); !t.empty()) return t;
  return legacySessionFallbackTitle(s);
}

// Neither field set means the session no longer fitted and was left alone. When saving fails, both
// changed and err are set, so a caller has to look at err first.
struct sessionUpdate {
  bool changed = false;
  base::Error err;
};

// Files one topic-less session under the topic, under its save lock, re-checked there. The
// update time stays: the session did not change for its user.
sessionUpdate fileLegacySession(const legacyMigrationTarget& target, const std::string& path,
                                const std::string& topicID, const std::string& title) {
  // Held until the function returns. The caller judged the session without this lock, so another
  // writer may have given it a topic since then.
  base::Releaser locked = session::LockSessionMetaPath(path);
  auto meta = session::EnsureBranchMeta(path);
  if (!meta) return {.changed = false, .err = meta.error()};
  // The repeated check ends without an error, so a session filed elsewhere in the meantime does
  // not hold back the folder's marker.
  if (!legacySessionMetaMatchesMigrationTarget(target.scope, target.workspaceRoot, *meta)) {
    return {};
  }
  meta->Scope = target.scope;
  // Global sessions are stored with a blank root, even if their metadata named the global
  // workspace.
  meta->WorkspaceRoot = target.scope == "global" ? std::string() : target.workspaceRoot;
  meta->TopicID = topicID;
  meta->TopicTitle = title;
  return {.changed = true, .err = session::saveBranchMeta(path, false, std::move(*meta))};
}

// Keeps the order of ids, and their duplicates too.
std::vector<std::string> withoutIDs(const std::vector<std::string>& ids,
                                    const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (!containsDesktopString(drop, id)) out.push_back(id);
  }
  return out;
}

}  // namespace

// ---- markers ----

bool topicDirMarkerDone(std::string_view dir, std::string_view marker) {
  const std::string d = trimmedCopy(dir);
  const std::string name = trimmedCopy(marker);
  if (d.empty() || name.empty()) return false;
  const auto markedAt = modTime(paths::Join({d, name}));
  // No marker, or one that cannot be examined, means the pass has still to run.
  if (!markedAt) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(d, ec);
  // A folder that cannot be read cannot be filed either: the marker stands.
  if (ec) return true;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    std::error_code typeErr;
    // A folder named like a transcript is ignored. An entry whose type cannot be read goes on to
    // the name check.
    if (it->is_directory(typeErr) && !typeErr) continue;
    const std::string entry = it->path().filename().string();
    // Other files may change freely without calling for a new pass.
    if (!store::IsSessionTranscriptName(entry) && !entry.ends_with(".jsonl.meta")) continue;
    const auto changedAt = modTime(it->path().string());
    // With the marker at 100, a transcript at 90 leaves it standing and a metadata file at 101
    // voids it. A file that vanished since it was listed voids it as well. One already deleted is
    // not seen at all, so a deletion alone does not reopen the pass.
    if (!changedAt || laterThan(*changedAt, *markedAt)) return false;
  }
  return true;
}

// Failures are not reported: without a fresh marker the pass simply runs again next time.
void markTopicDirMarkerDone(std::string_view dir, std::string_view marker) {
  const std::string d = trimmedCopy(dir);
  const std::string name = trimmedCopy(marker);
  if (d.empty() || name.empty()) return;
  if (fileutil::MkdirAll(d, 0755)) return;
  // Rewritten every time: the marker's time is what counts.
  (void)fileutil::AtomicWriteFile(base::Background(), paths::Join({d, name}), "", 0644);
}

// Both markers are tried even when the first cannot be removed, and the failures are returned
// together. A marker that is not there counts as removed.
base::Error invalidateTopicDirMarkers(std::string_view dir) {
  const std::string d = trimmedCopy(dir);
  if (d.empty()) return {};
  std::vector<base::Error> errs;
  for (std::string_view marker : {kTopicIndexRepairMarker, kTopicMigrationMarker}) {
    const std::string path = paths::Join({d, marker});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::Errorf("remove {}: {}", path, std::strerror(errno)));
    }
  }
  return base::Join(std::move(errs));
}

// The two passes have separate markers, so a folder whose repair is finished may still await its
// migration.
bool topicIndexRepairDone(std::string_view dir) {
  return topicDirMarkerDone(dir, kTopicIndexRepairMarker);
}
void markTopicIndexRepairDone(std::string_view dir) {
  markTopicDirMarkerDone(dir, kTopicIndexRepairMarker);
}
bool topicMigrationDone(std::string_view dir) {
  return topicDirMarkerDone(dir, kTopicMigrationMarker);
}
void markTopicMigrationDone(std::string_view dir) {
  markTopicDirMarkerDone(dir, kTopicMigrationMarker);
}

// ---- targets ----

legacyMigrationTarget legacyMigrationTargetForDir(std::string_view dir) {
  // The first match wins: the user's session folder, then that of the global workspace, then those
  // of the listed projects. For any other folder ok stays false, and the passes leave it alone
  // without writing a marker.
  const std::string d = cleanDesktopPath(dir);
  if (d.empty()) return {};
  // The root fields stay blank for global, which is how the topic files and the project list are
  // addressed for it below.
  const legacyMigrationTarget global{.scope = "global", .ok = true};
  if (sameDesktopPath(d, paths::SessionDir())) return global;
  // Without a home folder there is no global workspace (and no working folder's in its place).
  if (const std::string g = globalWorkspaceRoot();
      !g.empty() && sameDesktopPath(d, desktopSessionDir(g))) {
    return global;
  }
  for (const desktopProject& p : loadProjectsFile().Projects) {
    // An entry whose root normalizes to nothing is skipped.
    const std::string root = normalizeProjectRoot(p.Root);
    if (!root.empty() && sameDesktopPath(d, paths::ProjectSessionDir(root))) {
      return {.scope = "project", .workspaceRoot = root, .topicFilesRoot = root, .ok = true};
    }
  }
  return {};
}

bool legacySessionScopeMatchesMigrationTarget(std::string_view scope, std::string_view root,
                                              const session::BranchMeta& meta) {
  // Blank metadata fields do not rule a session out. For the project target "/r", a blank scope
  // with root "/r" fits, and so does scope "project" with a blank root, but scope "global" does
  // not.
  const std::string_view metaScope = base::TrimSpace(meta.Scope);
  if (!metaScope.empty() && metaScope != scope) return false;
  const std::string r = normalizeProjectRoot(meta.WorkspaceRoot);
  if (r.empty()) return true;
  if (scope == "project") return sameProjectRoot(root, r);
  // A global session may still name a root, but only that of the global workspace.
  return sameProjectRoot(globalWorkspaceRoot(), r);
}

bool legacySessionMetaMatchesMigrationTarget(std::string_view scope, std::string_view root,
                                             const session::BranchMeta& meta) {
  // A session that already has a topic is never moved to another one by the migration.
  if (!base::TrimSpace(meta.TopicID).empty()) return false;
  return legacySessionScopeMatchesMigrationTarget(scope, root, meta);
}

// ---- ids and titles ----

std::string legacySessionTopicID(std::string_view sessionPath) {
  // The topic id depends on the session id alone, so running the migration again gives the same
  // session the same topic.
  const std::string sessionID = trimmedCopy(session::BranchID(base::TrimSpace(sessionPath)));
  if (sessionID.empty()) return "";
  std::string id = "legacy_";
  for (size_t i = 0; i < sessionID.size();) {
    size_t size = 0;
    const char32_t cp = base::DecodeRune(sessionID, i, size);
    // Moves on by at least one byte, otherwise a decode of size 0 would loop forever.
    if (size == 0) size = 1;
    // An invalid byte decodes as U+FFFD, which is neither letter nor digit.
    if (cp == U'-' || cp == U'_' || isLetterOrDigit(cp)) {
      // Copies the original bytes, so a letter of several bytes stays whole; a replaced sign of
      // several bytes becomes a single underscore.
      id.append(sessionID, i, size);
    } else {
      id += '_';
    }
    i += size;
  }
  while (id.ends_with('_')) id.pop_back();
  // A session id made only of signs, such as "+++", gives "legacy____", which the loop above
  // strips to "legacy".
  if (id == "legacy") id = "legacy_session";
  // The digest of the untouched session id keeps apart ids that look alike after the replacement:
  // "a b" and "a+b" both give "legacy_a_b".
  return id + "_" + base::Sha256Hex(sessionID, 6);
}

std::string indexedSessionTopicTitle(const std::map<std::string, std::string>& sessionTitles,
                                     const session::SessionOrderInfo& s,
                                     const session::BranchMeta& meta) {
  // Tried from the most specific to the least: the topic title in the metadata, the one in the
  // listing, the session's stored title, the preview. A text that yields no title passes the turn
  // to the next one.
  for (const std::string& text :
       {meta.TopicTitle, s.TopicTitle, titleEntry(sessionTitles, paths::Base(s.Path)), s.Preview}) {
    if (std::string t = topicTitleFromText(text); !t.empty()) return t;
  }
  return "";
}

std::string restoredSessionTopicTitle(std::string_view dir, std::string_view sessionPath,
                                      const session::BranchMeta& meta) {
  // Asked first, so the transcript is loaded only when no title is stored.
  if (std::string t = storedSessionTopicTitle(dir, sessionPath, meta); !t.empty()) return t;
  auto loaded = session::LoadSession(sessionPath);
  // A transcript that cannot be loaded means no title rather than an error; the caller has a
  // default to fall back on.
  if (!loaded || !*loaded) return "";
  const provider::SharedMessages msgs = (*loaded)->Snapshot();
  for (const provider::Message& m : msgs.get()) {
    if (m.Role != "user") continue;
    // A user message that yields no title is passed over and the next one is tried.
    if (std::string t = topicTitleFromText(usertext::UserMessageText(m)); !t.empty()) return t;
  }
  return "";
}

std::vector<std::string> pruneDeletedTopicEntries(
    const std::vector<std::map<std::string, std::string>*>& maps) {
  // Reads the project file afresh, so topics deleted while a pass was running are dropped too. The
  // ids are returned because the callers hand them on to the merging functions.
  std::vector<std::string> deleted = loadProjectsFile().DeletedTopics;
  if (deleted.empty()) return {};
  for (std::map<std::string, std::string>* m : maps) {
    if (m == nullptr) continue;
    for (const std::string& id : deleted) m->erase(id);
  }
  return deleted;
}

// ---- the passes ----

std::vector<std::string> repairIndexedSessionTopics(std::string_view dirIn) {
  const std::string dir = trimmedCopy(dirIn);
  if (dir.empty() || topicIndexRepairDone(dir)) return {};
  const legacyMigrationTarget target = legacyMigrationTargetForDir(dir);
  if (!target.ok) return {};

  std::lock_guard lock(topicMigrationMu);
  // Asked again under the lock, since another thread may have finished this folder during the
  // wait.
  if (topicIndexRepairDone(dir)) return {};
  auto sessions = session::ListSessionOrder(dir);
  // Here and at the two reads below, a failure returns without a marker, so a later call tries
  // again.
  if (!sessions) return {};
  auto titles = loadTopicTitlesForUpdate(target.topicFilesRoot);
  if (!titles) return {};
  auto sources = loadTopicTitleSourcesForUpdate(target.topicFilesRoot);
  if (!sources) return {};

  const desktopProjectFile file = loadProjectsFile();
  std::vector<std::string> listed;
  if (target.scope == "global") {
    listed = file.GlobalTopics;
  } else if (const int i = projectIndexByRoot(file.Projects, target.workspaceRoot); i >= 0) {
    listed = file.Projects[static_cast<size_t>(i)].Topics;
  }

  // What is missing is collected here and merged into each file under its lock afterwards, so
  // titles set while the pass runs are kept.
  bool failed = false;
  std::map<std::string, std::string> titleAdds, sourceAdds;
  std::optional<std::map<std::string, std::string>> sessionTitles;
  std::vector<std::string> repaired;
  for (const session::SessionOrderInfo& s : *sessions) {
    if (sessionOrderInfoIsUnmodifiedRecoveryCopy(dir, s)) continue;
    const std::string id = trimmedCopy(s.TopicID);
    if (id.empty()) continue;
    // Nothing to do for a topic that is both listed and titled. A missing title source alone does
    // not bring it into the repair.
    if (containsDesktopString(listed, id) && !trimmedCopy(titleEntry(*titles, id)).empty())
      continue;
    auto meta = session::LoadBranchMeta(s.Path);
    if (!meta) {
      // One unreadable metadata file does not stop the pass, but it keeps the marker from being
      // written.
      failed = true;
      continue;
    }
    // The listing and the metadata are read at different moments, so the topic may be gone by now.
    // Deleted topics must not come back through the repair, and sessions of another workspace are
    // not this folder's to list.
    if (!*meta || base::TrimSpace((*meta)->TopicID).empty() ||
        containsDesktopString(file.DeletedTopics, id) ||
        !legacySessionScopeMatchesMigrationTarget(target.scope, target.workspaceRoot, **meta)) {
      continue;
    }
    // Several sessions of one topic add the same id several times; uniqueStrings removes the
    // repeats at the end.
    repaired.push_back(id);
    if (trimmedCopy(titleEntry(*titles, id)).empty()) {
      // Loaded at most once, and only when some topic lacks a title.
      if (!sessionTitles) sessionTitles = loadSessionTitles(dir);
      std::string title = indexedSessionTopicTitle(*sessionTitles, s, **meta);
      titleAdds[id] = title.empty() ? std::string(kNewTopicTitle) : std::move(title);
    }
    if (trimmedCopy(titleEntry(*sources, id)).empty()) sourceAdds[id] = "manual";
  }

  std::vector<std::string> deleted;
  if (!repaired.empty()) {
    // The project file was read before the loop, so deletions are looked up again just before
    // anything is written.
    deleted = pruneDeletedTopicEntries({&titleAdds, &sourceAdds});
    repaired = withoutIDs(repaired, deleted);
  }
  if (!repaired.empty()) {
    const std::string& root = target.topicFilesRoot;
    std::vector<base::Error> errs;
    errs.push_back(prependTopicsInProjectsFile(target.workspaceRoot, repaired));
    if (!titleAdds.empty()) errs.push_back(addMissingTopicTitles(root, titleAdds, deleted));
    if (!sourceAdds.empty()) {
      errs.push_back(addMissingTopicTitleSources(root, sourceAdds, deleted));
    }
    // Some files may already be updated when another fails. Nothing is rolled back; without a
    // marker the next pass adds what is still lacking.
    if (base::Join(std::move(errs))) {
      failed = true;
    } else {
      desktopSessionListCache().invalidateDirs({dir});
    }
  }
  if (failed) return {};
  markTopicIndexRepairDone(dir);
  return uniqueStrings(repaired);
}

std::vector<std::string> migrateLegacySessionsIntoGlobalTopics(std::string_view dirIn) {
  const std::string dir = trimmedCopy(dirIn);
  if (dir.empty()) return {};
  // Has to come before the lock below: the repair takes topicMigrationMu itself, and a std::mutex
  // cannot be locked twice by one thread.
  std::vector<std::string> repaired = repairIndexedSessionTopics(dir);
  if (topicMigrationDone(dir)) return repaired;
  const legacyMigrationTarget target = legacyMigrationTargetForDir(dir);
  if (!target.ok) return {};

  std::lock_guard lock(topicMigrationMu);
  if (topicMigrationDone(dir)) return {};
  auto sessions = session::ListSessionOrder(dir);
  if (!sessions) return {};

  bool failed = false;
  std::optional<std::map<std::string, std::string>> sessionTitles;
  std::map<std::string, std::string> titleAdds, sourceAdds;
  std::vector<std::string> created;
  for (const session::SessionOrderInfo& s : *sessions) {
    if (sessionOrderInfoIsUnmodifiedRecoveryCopy(dir, s)) continue;
    // A session that has a topic is the repair's business.
    if (!base::TrimSpace(s.TopicID).empty()) continue;
    auto meta = session::LoadBranchMeta(s.Path);
    if (!meta) {
      failed = true;
      continue;
    }
    // A session without metadata goes on to fileLegacySession, which obtains it through
    // EnsureBranchMeta. One that belongs elsewhere is skipped without counting as a failure.
    if (*meta &&
        !legacySessionMetaMatchesMigrationTarget(target.scope, target.workspaceRoot, **meta)) {
      continue;
    }
    const std::string id = legacySessionTopicID(s.Path);
    if (id.empty()) continue;
    const session::SessionPreviewText preview = session::SessionPreview(s.Path);
    if (preview.Turns <= 0) {
      // Filed once it has a user turn; until then the folder is looked at again.
      failed = true;
      continue;
    }
    if (!sessionTitles) sessionTitles = loadSessionTitles(dir);
    const std::string title = legacySessionTopicTitle(*sessionTitles, s, preview.Preview);
    const sessionUpdate update = fileLegacySession(target, s.Path, id, title);
    if (update.err) {
      failed = true;
      continue;
    }
    // Changed by someone else between the listing and the lock, so no topic is announced for it.
    if (!update.changed) continue;
    titleAdds[id] = title;
    sourceAdds[id] = "manual";
    created.push_back(id);
  }

  if (created.empty()) {
    // Even with nothing to file the folder is marked, unless a session failed or still waits for
    // its first user turn.
    if (!failed) markTopicMigrationDone(dir);
    return repaired;
  }
  // The sessions are filed; the sidebar's files follow as far as they can.
  // Each topic file takes only the entries it lacks, under its lock; one that cannot be read is
  // left as it is.
  (void)prependTopicsInProjectsFile(target.workspaceRoot, created);
  // Topics deleted by now lose their pending titles and sources, although their sessions stay
  // filed.
  const std::vector<std::string> deleted = pruneDeletedTopicEntries({&titleAdds, &sourceAdds});
  (void)addMissingTopicTitles(target.topicFilesRoot, titleAdds, deleted);
  (void)addMissingTopicTitleSources(target.topicFilesRoot, sourceAdds, deleted);
  invalidateTopicSessionIndex(dir);
  desktopSessionListCache().invalidateDirs({dir});
  // Written last, because filing rewrote metadata files whose times would be later than those of
  // an earlier marker.
  if (!failed) markTopicMigrationDone(dir);
  repaired.insert(repaired.end(), created.begin(), created.end());
  return uniqueStrings(repaired);
}

base::Error restoreSessionTopicIndex(std::string_view dir, std::string_view sessionPath) {
  const std::string path = trimmedCopy(sessionPath);
  if (path.empty()) return {};
  // Read without the lock, only to choose the way and find a title; whatever is written below
  // comes from a second read.
  auto first = session::LoadBranchMeta(path);
  if (!first) return first.error();
  if (!*first || base::TrimSpace((*first)->TopicID).empty()) {
    (void)migrateLegacySessionsIntoGlobalTopics(dir);
    // The migration of the whole folder takes care of this session, and its outcome is not
    // reported.
    return {};
  }

  // Loading the transcript takes the session's save lock itself: a title read from it is read
  // before the lock is taken here.
  const std::string firstTitle = restoredSessionTopicTitle(dir, path, **first);
  base::Releaser locked = session::LockSessionMetaPath(path);
  // Another writer may have saved the metadata before the lock was taken, so the first copy must
  // not be written back.
  auto loaded = session::LoadBranchMeta(path);
  if (!loaded) return loaded.error();
  if (!*loaded || base::TrimSpace((*loaded)->TopicID).empty()) return {};
  session::BranchMeta meta = std::move(**loaded);

  const std::string id = trimmedCopy(meta.TopicID);
  std::string scope = trimmedCopy(meta.Scope);
  std::string root = trimmedCopy(meta.WorkspaceRoot);
  // An unknown or blank scope follows from the root: "/r" makes it a project session, a blank root
  // a global one.
  if (scope != "global" && scope != "project") scope = root.empty() ? "global" : "project";
  if (scope != "global") {
    root = normalizeProjectRoot(root);
    // A project without a usable root would have no topic files to go to, so it becomes global.
    if (root.empty()) scope = "global";
  }
  if (scope == "global") root.clear();

  // The metadata as it stands now has the first say. The title found before the lock comes next,
  // then the default, so the title is never left blank.
  std::string title = storedSessionTopicTitle(dir, path, meta);
  if (title.empty()) title = firstTitle;
  if (title.empty()) title = std::string(kNewTopicTitle);
  // The topic files and the project list are written before the session's metadata. An error on
  // the way returns at once and leaves the metadata as it was; the lock is released on return.
  if (base::Error err = setTopicTitleWithSource(root, id, title, "manual")) return err;
  meta.Scope = scope;
  meta.WorkspaceRoot = root;
  meta.TopicID = id;
  meta.TopicTitle = title;
  // The restored topic comes back even when it was deleted, with a project entry for its root.
  if (base::Error err = prependTopicsInProjectsFileOpts(root, {id}, scope == "project", false)) {
    return err;
  }
  if (base::Error err = session::saveBranchMeta(path, false, std::move(meta))) return err;
  locked.Release();
  // The stored index was built from the old metadata, so the next lookup in this folder builds a
  // new one.
  invalidateTopicSessionIndexForPath(path);
  return {};
}

}  // namespace kestovan::desktop
