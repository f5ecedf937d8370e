/*
 * Builds a Session from what is stored for a path. LoadSession takes the path's save mutex and
 * hands over to loadSessionUnlocked, which reads the messages, runs them through NormalizeSession,
 * puts the resulting list into a new session and only then takes the digest and version for the
 * baseline. The metadata is read last and decides whether the baseline's revision counts as known.
 * ProbeSessionFile stands apart: it classifies a path and loads nothing.
 */
#include "session/load.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "fileutil/fd.h"
#include "provider/normalize.h"
#include "session/eventlog.h"
#include "session/meta.h"
#include "session/pathkey.h"
#include "session/savelock.h"
#include "session/sidefiles.h"
#include "session/storage.h"

namespace kestovan::session {

using provider::Message;

namespace {

// The baseline of a load: never confirmed by a save, so a normalised-dirty list and a damaged
// log stay for the next save to act on.
void markPersistedFromLoad(Session& s, std::string key, const Digest& digest, int64_t revision) {
  // The version is read at this point, so the session must already hold its final list.
  s.setPersistedBaseline({.path = std::move(key),
                          .digest = digest,
                          .version = s.Version(),
                          .revision = revision,
                          .revisionKnown = true,
                          .saveVerified = false,
                          .ok = true});
}

// Revision 0 is a filler here; revisionKnown tells it apart from the known 0 of a session without
// a ".meta".
void markPersistedRevisionUnknown(Session& s, std::string key, const Digest& digest) {
  s.setPersistedBaseline({.path = std::move(key),
                          .digest = digest,
                          .version = s.Version(),
                          .revision = 0,
                          .revisionKnown = false,
                          .saveVerified = false,
                          .ok = true});
}

}  // namespace

std::optional<std::vector<Message>> NormalizeSession(const std::vector<Message>& msgs,
                                                     const UserTextRules& rules) {
  // The repair refers to the unchanged messages of msgs rather than copying them.
  provider::MessageList repaired = provider::NormalizeSessionMessages(msgs);
  if (!repaired.Changed()) return migrateLegacyProviderContent(msgs, rules);
  std::vector<Message> out = std::move(repaired).Take();
  // nullopt here means only that the conversion found nothing to do; the repair has already
  // changed the list, so out must still be returned.
  if (auto migrated = migrateLegacyProviderContent(out, rules)) return migrated;
  return out;
}

base::Result<std::shared_ptr<Session>> loadSessionUnlocked(std::string_view path,
                                                           const UserTextRules& rules,
                                                           base::Clock& clock) {
  auto read = loadSessionMessages(path);
  if (!read) return tl::unexpected(read.error());

  auto s = std::make_shared<Session>();
  s->setEventLogDamaged(read->Damaged);
  std::optional<std::vector<Message>> normalized = NormalizeSession(read->Messages, rules);
  if (normalized) {
    s->Replace(std::move(*normalized));
    s->setNormalizedDirty(true, std::move(read->Messages));
  } else {
    s->Replace(std::move(read->Messages));
  }

  // Taken from the list in memory, so after a repair it does not describe the messages as read.
  const Digest digest = digestSessionMessages(s->Snapshot().get());
  std::string key = canonicalSessionSavePath(path);
  auto meta = loadBranchMetaRetry(path, clock);
  // The outer result fails when the record could not be read or decoded; an empty optional inside
  // a good result is a missing file, which counts as revision 0.
  if (meta) {
    markPersistedFromLoad(*s, std::move(key), digest, *meta ? (*meta)->Revision : 0);
  } else {
    markPersistedRevisionUnknown(*s, std::move(key), digest);
  }
  return s;
}

base::Result<std::shared_ptr<Session>> LoadResumableSession(std::string_view path) {
  if (IsCleanupPending(path)) return base::Fail(base::NewError("session is pending cleanup"));
  return LoadSession(path);
}

base::Result<std::shared_ptr<Session>> LoadSession(std::string_view path,
                                                   const UserTextRules& rules, base::Clock& clock) {
  base::Releaser unlock = lockSessionSavePath(path);
  return loadSessionUnlocked(path, rules, clock);
}

base::Result<SessionFileKind> ProbeSessionFile(const std::string& path) {
  // O_NOFOLLOW concerns the last path component only; links among the folders before it are still
  // followed.
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return SessionFileKind::Missing;
    if (err == ELOOP) return SessionFileKind::Link;
    return base::Fail(base::ErrnoError("open " + path, err));
  }
  struct stat st {};
  // Asking the open descriptor rather than the path keeps the answer about the file that was
  // opened, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  return S_ISREG(st.st_mode) ? SessionFileKind::Regular : SessionFileKind::NotRegular;
}

}  // namespace kestovan::session
