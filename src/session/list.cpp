/*
 * Builds session listings from a folder in two stages, and the names of new transcripts. The first
 * stage scans the directory, starts each record from file times and lets the ".meta" values
 * override them before sorting. The second stage walks those sorted records, reads a transcript
 * only where the schema version is still 0 or less, stores what it found and drops sessions
 * without turns. Sorting is finished before any back-fill, so writing ".meta" cannot disturb the
 * order being returned.
 */
#include "session/list.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "paths/paths.h"
#include "session/eventlog.h"
#include "session/meta.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::session {

using provider::Message;

namespace {

constexpr size_t kPreviewMaxRunes = 80;
// Texts of 78 to 80 code points stay whole, while a cut one ends up with 78 including the
// ellipsis.
constexpr size_t kPreviewCutRunes = 77;

base::Time modTimeOf(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// text when it has at most 80 code points, else its first 77 and "…"; a cut text is re-encoded,
// each invalid byte of its kept part becoming U+FFFD.
std::string cutPreview(std::string text) {
  size_t runes = 0;
  size_t cut = 0;  // byte offset after the 77th code point
  for (size_t i = 0, size = 0; i < text.size(); i += size) {
    // Both loops advance by the size reported here, so it must be at least 1 for them to end.
    base::DecodeRune(text, i, size);
    if (++runes == kPreviewCutRunes) cut = i + size;
    // Stopping at the 81st code point keeps a very long message from being scanned to its end.
    if (runes > kPreviewMaxRunes) break;
  }
  if (runes <= kPreviewMaxRunes) return text;
  std::string out;
  out.reserve(cut + 3);
  for (size_t i = 0, size = 0; i < cut; i += size) {
    base::AppendRune(out, base::DecodeRune(text, i, size));
  }
  out += "\u2026";
  return out;
}

// The two times replace the file times only when ".meta" has them; the other fields are
// overwritten unconditionally. Callers therefore set their defaults before this call, not after
// it.
void copyMeta(SessionOrderInfo& info, const BranchMeta& meta) {
  if (meta.CreatedAt) info.CreatedAt = *meta.CreatedAt;
  if (meta.UpdatedAt) info.LastActivityAt = *meta.UpdatedAt;
  info.Scope = meta.DefaultScope();
  info.WorkspaceRoot = meta.WorkspaceRoot;
  info.TopicID = meta.TopicID;
  info.TopicTitle = meta.TopicTitle;
  info.CustomTitle = meta.CustomTitle;
  info.Recovered = meta.Recovered;
  info.RecoveryReason = meta.RecoveryReason;
  info.RecoveryDigest = meta.RecoveryDigest;
  info.ParentID = meta.ParentID;
  info.Turns = meta.Turns;
  info.Preview = meta.Preview;
  info.SchemaVersion = meta.SchemaVersion;
}

// Takes the record by rvalue because its strings are moved out. SchemaVersion is dropped: it only
// decides whether a back-fill is needed.
SessionInfo toSessionInfo(SessionOrderInfo&& o) {
  return SessionInfo{.Path = std::move(o.Path),
                     .CreatedAt = o.CreatedAt,
                     .LastActivityAt = o.LastActivityAt,
                     .ModTime = o.ModTime,
                     .Preview = std::move(o.Preview),
                     .Turns = o.Turns,
                     .Scope = std::move(o.Scope),
                     .WorkspaceRoot = std::move(o.WorkspaceRoot),
                     .TopicID = std::move(o.TopicID),
                     .TopicTitle = std::move(o.TopicTitle),
                     .CustomTitle = std::move(o.CustomTitle),
                     .Recovered = o.Recovered,
                     .RecoveryReason = std::move(o.RecoveryReason),
                     .RecoveryDigest = std::move(o.RecoveryDigest),
                     .ParentID = std::move(o.ParentID)};
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

base::Result<std::vector<SessionOrderInfo>> ListSessionOrder(std::string_view folder) {
  const std::string dir_path(folder);
  std::unique_ptr<DIR, DirCloser> dir(opendir(dir_path.empty() ? "." : dir_path.c_str()));
  if (!dir) {
    // Saved at once, since building the error text may itself change errno.
    const int err = errno;
    if (err == ENOENT) return std::vector<SessionOrderInfo>{};
    return base::Fail(base::ErrnoError("open " + dir_path, err));
  }
  std::vector<SessionOrderInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (e == nullptr) {
      if (const int err = errno; err != 0) {
        return base::Fail(base::ErrnoError("readdir " + dir_path, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (e->d_type == DT_DIR || !store::IsSessionTranscriptName(name)) continue;
    struct stat st {};
    // Some file systems report DT_UNKNOWN as d_type, so directories are tested again by mode. A
    // file removed since readdir fails here and is skipped instead of failing the listing.
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string path = paths::Join({folder, name});
    if (!IsVisibleSession(path)) continue;

    SessionOrderInfo info;
    const base::Time mod = modTimeOf(st);
    info.CreatedAt = mod;
    const base::Time content = SessionContentModTime(path);
    // A zero content time counts as "not known" and falls back to the transcript's own time.
    info.LastActivityAt = content == base::Time{} ? mod : content;
    info.Scope = "global";
    if (auto meta = LoadBranchMeta(path); meta && *meta) copyMeta(info, **meta);
    // Has to follow copyMeta, which may have replaced LastActivityAt.
    info.ModTime = info.LastActivityAt;
    info.Path = std::move(path);
    out.push_back(std::move(info));
  }
  // std::sort is not stable, but paths within one folder are distinct, so the second key makes the
  // order fully determined.
  std::sort(out.begin(), out.end(), [](const SessionOrderInfo& a, const SessionOrderInfo& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.Path < b.Path;
  });
  return out;
}

base::Result<std::vector<SessionInfo>> ListSessions(std::string_view folder,
                                                    const UserTextRules& rules) {
  auto order = ListSessionOrder(folder);
  if (!order) return tl::unexpected(order.error());
  std::vector<SessionInfo> out;
  out.reserve(order->size());
  for (SessionOrderInfo& o : *order) {
    if (o.SchemaVersion <= 0) {
      SessionPreviewText p = SessionPreview(o.Path, rules);
      // A failed back-fill only costs the next listing another read of the transcript.
      (void)UpdateSessionMeta(o.Path, "", p.Preview, p.Turns, /*touch=*/false);
      o.Preview = std::move(p.Preview);
      o.Turns = p.Turns;
    }
    if (o.Turns == 0) continue;
    out.push_back(toSessionInfo(std::move(o)));
  }
  return out;
}

SessionPreviewText SessionPreviewFromMessages(std::span<const Message> msgs,
                                              const UserTextRules& rules) {
  SessionPreviewText out;
  for (const Message& m : msgs) {
    if (m.Role != provider::RoleUser) continue;
    std::string text = rules.MessageText(m);
    if (!rules.IsUserAuthoredTurn(text)) continue;
    // The post-increment makes only the first authored turn supply the preview; later ones just
    // count.
    if (out.Turns++ == 0) out.Preview = cutPreview(std::move(text));
  }
  return out;
}

SessionPreviewText SessionPreview(std::string_view path, const UserTextRules& rules) {
  auto read = loadSessionMessages(path);
  if (!read) return {};
  return SessionPreviewFromMessages(read->Messages, rules);
}

std::string NewSessionPath(std::string_view folder, std::string_view name, base::Time now) {
  std::string clean;
  clean.reserve(name.size());
  // Works on bytes: the bytes of a multi-byte UTF-8 character are all 0x80 or above, so they match
  // no case and pass through intact.
  for (char c : name) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
      case '\0':
        clean += '-';
        break;
      default:
        clean += c;
    }
  }
  if (clean.empty()) clean = "session";
  const auto since = now.time_since_epoch();
  // floor rather than a truncating cast keeps the fraction non-negative before 1970: -0.5 s gives
  // -1 s and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string stamp =
      fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:09d}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return paths::Join({folder, fmt::format("{}-{}.jsonl", stamp, clean)});
}

}  // namespace kestovan::session
