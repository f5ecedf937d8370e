// Prompt history across the saved sessions of a folder.
//
// A scan pages through a "tape": the folder's session files in reading order (the active session
// first, then the most recently active), whose prompts are read only when a page reaches them and
// then kept for the tape's life. The tape is rebuilt when the active folder or session changes or
// when a session of the folder is created, cleared, removed or retitled; its nonce changes with
// it, so cursors of the old tape start over at the newest page.
#include "desktop/prompt_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "control/compose.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/display_sidecars.h"
#include "desktop/session_list.h"
#include "desktop/session_paths.h"
#include "desktop/session_previews.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "session/content.h"
#include "session/list.h"
#include "session/meta.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

constexpr int64_t kDefaultPromptHistoryPage = 50;
constexpr int64_t kMaxPromptHistoryPage = 200;

int64_t unixMillisOf(base::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t unixMillisOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Unix nanoseconds as decimal text, later than every nonce this process gave before: two tapes
// built within one tick of a coarse clock must still tell their cursors apart.
std::string newPromptHistoryNonce() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  while (true) {
    const int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) {
      now = next;
      break;
    }
  }
  return std::to_string(now);
}

bool promptHistoryEntryNewer(const PromptHistoryEntry& a, const PromptHistoryEntry& b) {
  if (a.At != b.At) return a.At > b.At;
  if (a.SessionPath == b.SessionPath) return a.Turn > b.Turn;
  return a.SessionPath > b.SessionPath;
}

// The session metadata's update time, else the transcript's modification time.
int64_t promptHistoryFallbackMillis(std::string_view path, const struct stat& info) {
  if (auto meta = session::LoadBranchMeta(path); meta && *meta && (*meta)->UpdatedAt) {
    return unixMillisOf(*(*meta)->UpdatedAt);
  }
  return unixMillisOf(info.st_mtim);
}

// Collects the accepted prompts of one file in file order; Turn counts them from 0.
class promptCollector {
 public:
  promptCollector(std::string_view path, const struct stat& info,
                  const displayTextResolver& resolver)
      : path_(path), info_(info), resolver_(resolver) {}

  void add(std::string_view raw, std::optional<int64_t> at) {
    const std::string_view trimmed = base::TrimUnicodeSpace(raw);
    if (trimmed.empty()) return;
    std::string text(base::TrimUnicodeSpace(resolver_(trimmed)));
    if (text.empty() || control::IsSyntheticUserMessage(text)) return;
    PromptHistoryEntry& e = entries_.emplace_back();
    e.Text = std::move(text);
    e.At = at ? *at : fallback();
    e.SessionPath = path_;
    e.Turn = static_cast<int64_t>(entries_.size()) - 1;
  }

  std::vector<PromptHistoryEntry> take() { return std::move(entries_); }

 private:
  int64_t fallback() {
    if (!fallback_) fallback_ = promptHistoryFallbackMillis(path_, info_);
    return *fallback_;
  }

  std::string path_;
  const struct stat& info_;
  const displayTextResolver& resolver_;
  std::optional<int64_t> fallback_;
  std::vector<PromptHistoryEntry> entries_;
};

// The prompts of the session's event log; none when the log does not apply (missing, a folder
// or empty).
std::optional<base::Result<std::vector<PromptHistoryEntry>>> collectEventLogUserPrompts(
    std::string_view path, const struct stat& info, const displayTextResolver& resolver) {
  const std::string log = store::SessionEventLog(path);
  struct stat st {};
  if (log.empty() || ::stat(log.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) {
    return std::nullopt;
  }
  auto messages = session::LoadSessionUserMessages(path);
  if (!messages) return base::Result<std::vector<PromptHistoryEntry>>(base::Fail(messages.error()));
  promptCollector collect(path, info, resolver);
  for (const session::SessionUserMessage& m : *messages) {
    std::optional<int64_t> at;
    if (m.At != base::Time{}) at = unixMillisOf(m.At);
    collect.add(m.Text, at);
  }
  return collect.take();
}

// The prompts of the transcript read as records; a value that does not decode ends them.
base::Result<std::vector<PromptHistoryEntry>> collectJSONLUserPrompts(
    std::string_view path, const struct stat& info, const displayTextResolver& resolver) {
  auto text = fileutil::ReadRegularFile(std::string(path));
  if (!text) return base::Fail(text.error());
  promptCollector collect(path, info, resolver);
  forEachPreviewPromptRecord(*text, [&](previewPromptRecord& r) {
    if (r.kind == "user.message") {
      collect.add(r.text, r.at);
    } else if (base::TrimUnicodeSpace(r.role) == "user") {
      collect.add(r.content, r.at);
    }
  });
  return collect.take();
}

base::Result<std::vector<PromptHistoryEntry>> scanPromptHistoryFile(
    std::string_view path, const struct stat& info, const displayTextResolver& resolver) {
  auto fromLog = collectEventLogUserPrompts(path, info, resolver);
  auto entries = fromLog ? std::move(*fromLog) : collectJSONLUserPrompts(path, info, resolver);
  if (!entries) return entries;
  std::stable_sort(entries->begin(), entries->end(), promptHistoryEntryNewer);
  return entries;
}

struct promptHistorySessionFile {
  std::string path;
};

// The folder's transcripts, most recent activity first, the current one moved or put in front.
base::Result<std::vector<promptHistorySessionFile>> promptHistorySessionFiles(
    std::string_view dir, std::string_view currentPath) {
  auto order = session::ListSessionOrder(dir);
  if (!order) return base::Fail(order.error());
  std::vector<promptHistorySessionFile> files;
  files.reserve(order->size() + 1);
  for (session::SessionOrderInfo& s : *order) files.push_back({std::move(s.Path)});
  if (currentPath.empty()) return files;
  const std::string current = paths::CleanPath(currentPath);
  auto it = std::find_if(files.begin(), files.end(), [&](const promptHistorySessionFile& f) {
    return paths::CleanPath(f.path) == current;
  });
  if (it != files.end()) {
    std::rotate(files.begin(), it, it + 1);
  } else if (struct stat st{};
             ::stat(std::string(currentPath).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    files.insert(files.begin(), {std::string(currentPath)});
  }
  return files;
}

}  // namespace

// ---- the tape ----

class promptHistoryTape {
 public:
  static base::Result<std::shared_ptr<promptHistoryTape>> build(std::string_view dir,
                                                                std::string_view currentPath) {
    auto tape = std::make_shared<promptHistoryTape>();
    tape->nonce = newPromptHistoryNonce();
    tape->dir = std::string(dir);
    tape->currentPath = std::string(currentPath);
    tape->displays = loadSessionDisplays(dir);
    auto files = promptHistorySessionFiles(dir, currentPath);
    if (!files) return base::Fail(files.error());
    tape->sessions = std::move(*files);
    return tape;
  }

  PromptHistoryResult readOlder(std::string_view cursorText, int64_t limit) {
    size_t session = 0, offset = 0;
    if (auto c = decodePromptHistoryCursor(cursorText); c && c->Nonce == nonce) {
      session = static_cast<size_t>(std::max<int64_t>(c->Session, 0));
      offset = static_cast<size_t>(std::max<int64_t>(c->Offset, 0));
    }
    PromptHistoryResult out;
    out.Nonce = nonce;
    const size_t want = static_cast<size_t>(limit);
    while (session < sessions.size()) {
      if (out.Entries.size() >= want) {
        // A page that ends with its session points past it, so the cursor names what is left.
        auto it = loaded.find(sessions[session].path);
        if (it != loaded.end() && offset >= it->second.size()) {
          ++session;
          offset = 0;
        }
        break;
      }
      auto entries = entriesForSession(session);
      if (!entries || offset >= (*entries)->size()) {
        ++session;
        offset = 0;
        continue;
      }
      const std::vector<PromptHistoryEntry>& all = **entries;
      const size_t take = std::min(want - out.Entries.size(), all.size() - offset);
      out.Entries.insert(out.Entries.end(), all.begin() + static_cast<std::ptrdiff_t>(offset),
                         all.begin() + static_cast<std::ptrdiff_t>(offset + take));
      offset += take;
      if (offset >= all.size() && out.Entries.size() < want) {
        ++session;
        offset = 0;
      }
    }
    out.HasOlder = session < sessions.size();
    if (out.HasOlder) {
      out.OlderCursor = encodePromptHistoryCursor({.Nonce = nonce,
                                                   .Session = static_cast<int64_t>(session),
                                                   .Offset = static_cast<int64_t>(offset)});
    }
    return out;
  }

  std::string nonce;
  std::string dir;
  std::string currentPath;
  sessionDisplayMap displays;
  std::vector<promptHistorySessionFile> sessions;
  // Session path -> its prompts, newest first; a file that failed or is missing is kept empty.
  std::map<std::string, std::vector<PromptHistoryEntry>> loaded;

 private:
  // The session's prompts, read on first use and kept. A failure is kept as no prompts: the page
  // goes on with the next session and the same tape never reads the file again.
  base::Result<const std::vector<PromptHistoryEntry>*> entriesForSession(size_t index) {
    const std::string& path = sessions[index].path;
    if (auto it = loaded.find(path); it != loaded.end()) return &it->second;
    std::vector<PromptHistoryEntry>& slot = loaded[path];
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return &slot;
      return base::Fail(base::ErrnoError("stat " + path, errno));
    }
    auto entries = scanPromptHistoryFile(path, info, sessionDisplayResolverFromMap(displays, path));
    if (!entries) return base::Fail(entries.error());
    slot = std::move(*entries);
    return &slot;
  }
};

// ---- JSON forms ----

base::Json ToJson(const PromptHistoryResult& r) {
  base::Json entries = base::Json::array();
  for (const PromptHistoryEntry& e : r.Entries) {
    base::Json j = base::Json::object();
    j["text"] = e.Text;
    j["at"] = e.At;
    j["sessionPath"] = e.SessionPath;
    j["turn"] = e.Turn;
    entries.push_back(std::move(j));
  }
  base::Json j = base::Json::object();
  j["entries"] = std::move(entries);
  j["nonce"] = r.Nonce;
  if (!r.OlderCursor.empty()) j["olderCursor"] = r.OlderCursor;
  j["hasOlder"] = r.HasOlder;
  return j;
}

promptHistoryRequest parsePromptHistoryRequest(std::string_view text) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  promptHistoryRequest req;
  if (trimmed.empty()) return req;
  if (trimmed.starts_with('{')) {
    namespace jd = base::jsondecode;
    if (auto doc = base::ParseJsonKeepNumbers(trimmed); doc && doc->is_object()) {
      promptHistoryRequest decoded;
      if (!jd::DecodeString(jd::Field(*doc, "nonce"), decoded.Nonce, "nonce") &&
          !jd::DecodeString(jd::Field(*doc, "cursor"), decoded.Cursor, "cursor") &&
          !jd::DecodeInt(jd::Field(*doc, "limit"), decoded.Limit, "limit")) {
        return decoded;
      }
    }
  }
  // The older front end sent the nonce of its last page as the whole request.
  req.Nonce = std::string(trimmed);
  req.legacy = true;
  return req;
}

std::string encodePromptHistoryCursor(const promptHistoryCursor& c) {
  base::Json j = base::Json::object();
  j["n"] = c.Nonce;
  j["s"] = c.Session;
  j["o"] = c.Offset;
  return base::Base64RawURLEncode(base::CompactJson(j));
}

std::optional<promptHistoryCursor> decodePromptHistoryCursor(std::string_view text) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.empty()) return std::nullopt;
  auto raw = base::Base64RawURLDecode(trimmed);
  if (!raw) return std::nullopt;
  auto doc = base::ParseJsonKeepNumbers(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  namespace jd = base::jsondecode;
  promptHistoryCursor c;
  if (jd::DecodeString(jd::Field(*doc, "n"), c.Nonce, "n") ||
      jd::DecodeInt(jd::Field(*doc, "s"), c.Session, "s") ||
      jd::DecodeInt(jd::Field(*doc, "o"), c.Offset, "o")) {
    return std::nullopt;
  }
  return c;
}

// ---- App ----

base::Result<PromptHistoryResult> App::ScanPromptHistory(std::string_view request) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(remoteSavedSessionManagementErr());
  const promptHistoryRequest req = parsePromptHistoryRequest(request);
  // Asked of the tab registry before the history lock is taken.
  const std::string dir = activeSessionDir();
  const std::string active = activeSessionPath(dir);

  std::lock_guard lock(promptHistoryMu);
  std::string current;
  if (!active.empty()) {
    if (auto ok = validateSessionPath(dir, active)) current = std::move(ok->path);
  }
  if (!promptHistoryTapeCache || promptHistoryTapeCache->dir != dir ||
      promptHistoryTapeCache->currentPath != current) {
    auto built = promptHistoryTape::build(dir, current);
    if (!built) return base::Fail(built.error());
    promptHistoryTapeCache = std::move(*built);
  }
  promptHistoryTape& tape = *promptHistoryTapeCache;
  if (req.legacy && !req.Nonce.empty() && req.Nonce == tape.nonce) {
    PromptHistoryResult nothingNew;
    nothingNew.Nonce = req.Nonce;
    return nothingNew;
  }
  int64_t limit = req.Limit;
  if (limit <= 0) limit = kDefaultPromptHistoryPage;
  if (limit > kMaxPromptHistoryPage) limit = kMaxPromptHistoryPage;
  return tape.readOlder(req.Cursor, limit);
}

void App::invalidatePromptHistoryCache() {
  std::lock_guard lock(promptHistoryMu);
  promptHistoryTapeCache.reset();
}

void App::bindPromptHistoryOperations(Bridge& bridge) {
  bridge.Bind("ScanPromptHistory",
              [this](const std::string& request) { return ScanPromptHistory(request); });
}

}  // namespace kestovan::desktop
