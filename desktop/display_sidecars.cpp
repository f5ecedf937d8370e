/*
 * Keeps, next to the session transcripts in a folder, two JSON documents: the text to show for a
 * stored user message, and the planner messages shown for a user turn. Writers lock the file, load
 * it, let a callback change the map, then save it, or delete the file when the map ends up empty.
 * Readers take no lock and get an empty result when a file is missing or unusable. Both documents
 * use the transcript's file name as session key and messageDisplayKey for the user text, so
 * recording and lookup must go on deriving keys the same way.
 */
#include "desktop/display_sidecars.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/release.h"
#include "control/compose.h"
#include "desktop/display_turns.h"
#include "desktop/session_paths.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;
using base::Json;

namespace {

// One document holds all sessions of a folder, so a change to one session rewrites the entries of
// the others too.
constexpr std::string_view kDisplayFile = ".display.json";
constexpr std::string_view kPlannerFile = ".planner-display.json";
constexpr std::string_view kTrashFolder = ".trash";
// How long a writer waits for another holder of a side file's lock.
constexpr auto kSideFileLockWait = std::chrono::milliseconds(750);

std::string sideFilePath(std::string_view dir, std::string_view name) {
  return paths::Join({dir, name});
}

// Sessions are keyed by the transcript's file name.
std::string sessionKeyOf(std::string_view sessionPath) {
  // "/s/a.jsonl" gives "a.jsonl". Transcripts of the same name in two folders share the key but
  // not the entry, since each folder has its own side files.
  return paths::Base(base::TrimSpace(sessionPath));
}

// The first steps of an update: a blank folder is refused, a missing one created, then the
// side file's lock is taken. `what` names the file in the errors ("display", "planner display").
base::Result<base::Releaser> lockSideFileForUpdate(std::string_view dir, std::string_view name,
                                                   std::string_view what) {
  if (base::TrimSpace(dir).empty()) {
    return base::Fail(base::NewError(fmt::format("{} directory is empty", what)));
  }
  // This has to come before the lock, whose file lies in the same folder.
  if (base::Error err = fileutil::MkdirAll(std::string(dir), 0755)) return base::Fail(err);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kSideFileLockWait);
  // The lock is on a file of its own, such as ".display.json.lock", because a save replaces the
  // data file and an empty store deletes it. A lock on the data file would stay with the file that
  // was just swapped out.
  auto held = filelock::Acquire(ctx, sideFilePath(dir, name) + ".lock");
  // The timeout bounds only the wait for the lock; how long the lock is then held is up to the
  // caller.
  cancel();
  if (!held) return base::Fail(base::Errorf("lock {} sidecar: {}", what, held.error()));
  return held;
}

// Writes the document through a unique temporary file in dir that then replaces the side file.
base::Error saveSideFile(std::string_view dir, std::string_view name, std::string_view tmpPrefix,
                         const Json& doc) {
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  const std::string data = base::WriteJson(doc, opts);
  const std::string folder(dir);
  // Repeated here because the save functions can also be called without the update that has
  // already created the folder.
  if (base::Error err = fileutil::MkdirAll(folder, 0755)) return err;
  auto tmp = fileutil::WriteTempFile(folder, tmpPrefix, ".tmp", data, 0644);
  if (!tmp) return tmp.error().cause;
  // Readers take no lock, so the side file must be swapped as a whole and never written in place.
  // If the swap fails, the temporary file is deleted so that failed saves do not pile up in the
  // folder.
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, sideFilePath(dir, name))) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// A file that is already gone counts as success, so storing an empty map twice is no error.
base::Error removeSideFile(std::string_view dir, std::string_view name) {
  const std::string path = sideFilePath(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove " + path, errno);
  }
  return {};
}

// The JSON forms. Both stores are std::maps, so walking them writes the session and message keys
// in ascending byte order; a turn's members and the messages keep their record order.
Json displaysJson(const sessionDisplayMap& store) {
  Json doc = Json::object();
  for (const auto& [session, texts] : store) {
    Json inner = Json::object();
    for (const auto& [key, text] : texts) inner[key] = text;
    doc[session] = std::move(inner);
  }
  return doc;
}

// The shape is {"a.jsonl": [{"userHash": "...", "messages": [...]}]}. Turns form an array and not
// an object keyed by hash, so the same user text sent twice keeps both of its turns, in order.
Json plannerJson(const sessionPlannerDisplayMap& store) {
  Json doc = Json::object();
  for (const auto& [session, turns] : store) {
    Json list = Json::array();
    for (const auto& turn : turns) {
      Json messages = Json::array();
      for (const auto& m : turn.Messages) messages.push_back(ToJson(m));
      Json t = Json::object();
      t["userHash"] = turn.UserHash;
      t["messages"] = std::move(messages);
      list.push_back(std::move(t));
    }
    doc[session] = std::move(list);
  }
  return doc;
}

// Both files: an object with one member per session key (JSON null: no sessions), each value read
// by decodeValue.
template <typename Value>
base::Result<std::map<std::string, Value>> decodeSessionStore(
    std::string_view text, std::string_view type,
    const std::function<base::Error(const Json&, Value&)>& decodeValue) {
  auto doc = base::ParseJsonKeepNumbers(text);
  if (!doc) return base::Fail(doc.error());
  std::map<std::string, Value> store;
  if (doc->is_null()) return store;
  if (!doc->is_object()) return base::Fail(jd::TypeError(*doc, "", type));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    Value value;
    // One bad value fails the whole document. No partial store is returned, as a later save of it
    // would silently drop the sessions that were not read.
    if (base::Error err = decodeValue(it.value(), value)) return base::Fail(err);
    store[it.key()] = std::move(value);
  }
  return store;
}

base::Result<sessionDisplayMap> decodeDisplays(std::string_view text) {
  return decodeSessionStore<std::map<std::string, std::string>>(
      text, "sessionDisplayMap", [](const Json& v, std::map<std::string, std::string>& texts) {
        return jd::DecodeStringMap(&v, texts, "sessionDisplayMap");
      });
}

// A null turn, or one whose messages are absent or null, decodes to a turn without messages
// instead of an error. sessionPlannerDisplayTurns leaves such turns out when reading for display.
base::Result<plannerDisplayTurn> decodePlannerTurn(const Json& v) {
  plannerDisplayTurn turn;
  if (v.is_null()) return turn;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "", "plannerDisplayTurn"));
  if (base::Error err = jd::DecodeString(jd::Field(v, "userHash"), turn.UserHash,
                                         "plannerDisplayTurn.userHash")) {
    return base::Fail(err);
  }
  const Json* messages = jd::Field(v, "messages");
  if (messages == nullptr || messages->is_null()) return turn;
  if (!messages->is_array()) {
    return base::Fail(jd::TypeError(*messages, "plannerDisplayTurn.messages", "[]HistoryMessage"));
  }
  for (const Json& m : *messages) {
    if (m.is_null()) {
      // A null message becomes a default one, so the messages after it keep their positions.
      turn.Messages.emplace_back();
      continue;
    }
    auto msg = HistoryMessageFromJson(m);
    if (!msg) return base::Fail(msg.error());
    turn.Messages.push_back(std::move(*msg));
  }
  return turn;
}

base::Result<sessionPlannerDisplayMap> decodePlannerDisplays(std::string_view text) {
  return decodeSessionStore<std::vector<plannerDisplayTurn>>(
      text, "sessionPlannerDisplayMap",
      [](const Json& list, std::vector<plannerDisplayTurn>& turns) -> base::Error {
        // The session stays in the store with an empty list, so the store does not count as empty
        // and the next save writes [] for it.
        if (list.is_null()) return {};
        if (!list.is_array()) {
          return jd::TypeError(list, "sessionPlannerDisplayMap", "[]plannerDisplayTurn");
        }
        for (const Json& v : list) {
          auto turn = decodePlannerTurn(v);
          if (!turn) return turn.error();
          turns.push_back(std::move(*turn));
        }
        return {};
      });
}

// stat follows symbolic links, so a link to a file counts and a dangling link does not. A stat
// that fails for any reason gives false.
bool isExistingNonFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The compose prefixes come off first, then a referenced-context prefix at the start of what is
// left. This is the text shown for a message that has no recorded display text.
std::string historyReplayUserContent(std::string_view stored) {
  return control::StripReferencedContextPrefix(control::StripComposePrefixes(stored));
}

// ---- ".display.json"

sessionDisplayMap loadSessionDisplays(std::string_view dir) {
  // Not the working folder's file.
  if (base::TrimSpace(dir).empty()) return {};
  auto text = fileutil::encoding::ReadFileUTF8(sideFilePath(dir, kDisplayFile));
  // Callers cannot tell a failed read from a folder without recorded texts; both give an empty
  // map.
  if (!text) return {};
  auto store = decodeDisplays(*text);
  return store ? std::move(*store) : sessionDisplayMap{};
}

base::Error saveSessionDisplays(std::string_view dir, const sessionDisplayMap& store) {
  return saveSideFile(dir, kDisplayFile, ".display.", displaysJson(store));
}

base::Error saveOrRemoveSessionDisplays(std::string_view dir, const sessionDisplayMap& store) {
  // An empty store and a missing file mean the same to the loader, so no empty document is left
  // behind.
  if (store.empty()) return removeSideFile(dir, kDisplayFile);
  return saveSessionDisplays(dir, store);
}

base::Error updateSessionDisplays(std::string_view dir,
                                  const std::function<bool(sessionDisplayMap&)>& mutate) {
  // The lock lasts as long as this local, that is, past the save. Were it given up after the load,
  // two writers could start from the same state and the later save would drop the other's entry.
  auto held = lockSideFileForUpdate(dir, kDisplayFile, "display");
  if (!held) return held.error();
  // An unreadable or damaged file counts as empty: the save below replaces it.
  sessionDisplayMap store = loadSessionDisplays(dir);
  // mutate returns whether it changed anything; false leaves the file on disk untouched.
  if (!mutate(store)) return {};
  return saveOrRemoveSessionDisplays(dir, store);
}

base::Error recordSessionDisplay(std::string_view dir, std::string_view sessionPath,
                                 std::string_view storedContent, std::string_view displayText) {
  // Nothing is recorded for a blank text, which the lookup would treat as missing anyway, or for
  // one equal to the stored content.
  if (base::TrimSpace(sessionPath).empty() || displayText == storedContent ||
      base::TrimSpace(displayText).empty()) {
    return {};
  }
  const std::string session = sessionKeyOf(sessionPath);
  const std::string key = messageDisplayKey(storedContent);
  return updateSessionDisplays(dir, [&](sessionDisplayMap& store) {
    // The key comes from the content and not from the message's position, so equal messages in a
    // session share one text and the last one recorded wins.
    store[session][key] = std::string(displayText);
    return true;
  });
}

base::Error removeSessionDisplayKey(std::string_view dir, std::string_view sessionKey) {
  const std::string key(base::TrimSpace(sessionKey));
  if (key.empty()) return {};
  // Erasing an unknown key returns 0, so nothing is written. Erasing the last session leaves the
  // store empty, and the file is then removed.
  return updateSessionDisplays(dir, [&](sessionDisplayMap& store) { return store.erase(key) > 0; });
}

base::Error removeSessionDisplay(std::string_view dir, std::string_view sessionPath) {
  if (base::TrimSpace(sessionPath).empty()) return {};
  return removeSessionDisplayKey(dir, sessionKeyOf(sessionPath));
}

// Tells whether a session key still belongs to a transcript that is open, in the folder or in its
// trash. The checks run from the cheapest to the trash listing, and the first match decides.
bool sessionDisplayKeyStillOwned(std::string_view dir, std::string_view sessionKey,
                                 const std::set<std::string>& openNames) {
  const std::string key(base::TrimSpace(sessionKey));
  // Only a bare transcript name can be owned. "sub/a.jsonl" is refused because its base name
  // "a.jsonl" differs from it, which also keeps the paths joined below inside dir.
  if (key.empty() || paths::Base(key) != key || !store::IsSessionTranscriptName(key)) {
    return false;
  }
  // An open session counts even when no transcript of that name is on disk.
  if (openNames.contains(key)) return true;
  if (isExistingNonFolder(paths::Join({dir, key}))) return true;
  // A trashed transcript can lie in a folder of its own name, as in ".trash/a.jsonl/a.jsonl".
  if (isExistingNonFolder(paths::Join({dir, kTrashFolder, key, key}))) return true;
  auto trashed = listTrashedSessionFiles(dir);
  if (!trashed) return false;
  // Compares file names only, so a trashed transcript is also found when its enclosing folder is
  // named differently from the key.
  for (const std::string& file : *trashed) {
    if (paths::Base(file) == key) return true;
  }
  return false;
}

displayTextResolver sessionDisplayResolverFromMap(const sessionDisplayMap& store,
                                                  std::string_view sessionPath) {
  std::map<std::string, std::string> texts;
  // The session's texts are copied, so the resolver may outlive the store. A session without an
  // entry gets an empty map, and each message then falls back to its stripped content.
  if (auto it = store.find(sessionKeyOf(sessionPath)); it != store.end()) texts = it->second;
  return sessionDisplayTexts(std::move(texts));
}

// The pointer refers into texts_ and is valid only while this object lives and the map is
// unchanged. A blank recorded text gives null, like a missing one.
const std::string* sessionDisplayTexts::recorded(std::string_view stored) const {
  if (texts_.empty()) return nullptr;
  auto it = texts_.find(messageDisplayKey(stored));
  return it != texts_.end() && !base::TrimSpace(it->second).empty() ? &it->second : nullptr;
}

std::string sessionDisplayTexts::operator()(std::string_view stored) const {
  if (const std::string* text = recorded(stored)) return *text;
  return historyReplayUserContent(stored);
}

displayTextResolver sessionDisplayResolver(std::string_view dir, std::string_view sessionPath) {
  // The file is read once, here; texts recorded later are not seen by a resolver already handed
  // out.
  return sessionDisplayResolverFromMap(loadSessionDisplays(dir), sessionPath);
}

// ---- ".planner-display.json"

const base::Error& errCorruptPlannerDisplaySidecar() {
  // A single shared instance, which base::Is looks for in the update below to tell damaged content
  // from a failed read.
  static const base::Error marker = base::NewError("corrupt planner display sidecar");
  return marker;
}

// The forgiving reader, for display: any failure becomes an empty map. An update must not use it,
// since saving that empty map would wipe turns that merely could not be read.
sessionPlannerDisplayMap loadSessionPlannerDisplays(std::string_view dir) {
  if (base::TrimSpace(dir).empty()) return {};
  auto store = loadSessionPlannerDisplaysForUpdate(dir);
  return store ? std::move(*store) : sessionPlannerDisplayMap{};
}

base::Result<sessionPlannerDisplayMap> loadSessionPlannerDisplaysForUpdate(std::string_view dir) {
  auto text = fileutil::encoding::ReadFileUTF8(sideFilePath(dir, kPlannerFile));
  if (!text) {
    // Only a missing file means there are no turns yet. Other read failures, such as a denied
    // permission, are returned without the corrupt marker.
    if (base::ErrnoOf(text.error()) == ENOENT) return sessionPlannerDisplayMap{};
    return base::Fail(text.error());
  }
  auto store = decodePlannerDisplays(*text);
  if (!store) {
    // The marker is passed as an error and the decoder's complaint only as text, so callers match
    // on the marker and still see the cause.
    return base::Fail(
        base::Errorf("{}: {}", errCorruptPlannerDisplaySidecar(), store.error().Message()));
  }
  return store;
}

base::Error saveSessionPlannerDisplays(std::string_view dir,
                                       const sessionPlannerDisplayMap& store) {
  return saveSideFile(dir, kPlannerFile, ".planner-display.", plannerJson(store));
}

base::Error saveOrRemoveSessionPlannerDisplays(std::string_view dir,
                                               const sessionPlannerDisplayMap& store) {
  if (store.empty()) return removeSideFile(dir, kPlannerFile);
  return saveSessionPlannerDisplays(dir, store);
}

base::Error updateSessionPlannerDisplays(
    std::string_view dir, bool discardCorrupt,
    const std::function<bool(sessionPlannerDisplayMap&)>& mutate) {
  auto held = lockSideFileForUpdate(dir, kPlannerFile, "planner display");
  if (!held) return held.error();
  auto loaded = loadSessionPlannerDisplaysForUpdate(dir);
  sessionPlannerDisplayMap store;
  if (loaded) {
    store = std::move(*loaded);
  } else {
    // Only damaged content may be discarded, and only if the caller agreed. After a failed read
    // the file may well be intact, so it is kept even with discardCorrupt set.
    if (!discardCorrupt || !base::Is(loaded.error(), errCorruptPlannerDisplaySidecar())) {
      return loaded.error();
    }
    // The work goes on with an empty store. A removal then finds nothing to erase and ends without
    // a save, so the damaged file must be deleted here and not left to the save.
    if (base::Error err = removeSideFile(dir, kPlannerFile)) {
      return base::Join(loaded.error(), err);
    }
  }
  if (!mutate(store)) return {};
  return saveOrRemoveSessionPlannerDisplays(dir, store);
}

base::Error recordSessionPlannerDisplay(std::string_view dir, std::string_view sessionPath,
                                        std::string_view userText,
                                        const std::vector<HistoryMessage>& messages) {
  if (base::TrimSpace(sessionPath).empty() || base::TrimSpace(userText).empty() ||
      messages.empty()) {
    return {};
  }
  const std::string session = sessionKeyOf(sessionPath);
  plannerDisplayTurn turn{.UserHash = messageDisplayKey(userText), .Messages = messages};
  // Recording passes false: a damaged file makes it fail and stays as it is, while removal passes
  // true and may delete it.
  return updateSessionPlannerDisplays(dir, false, [&](sessionPlannerDisplayMap& store) {
    // Moving the turn out is fine because the update calls mutate at most once. Turns are
    // appended, so the list stays in record order.
    store[session].push_back(std::move(turn));
    return true;
  });
}

base::Error removeSessionPlannerDisplay(std::string_view dir, std::string_view sessionPath) {
  if (base::TrimSpace(sessionPath).empty()) return {};
  const std::string session = sessionKeyOf(sessionPath);
  return updateSessionPlannerDisplays(
      dir, true, [&](sessionPlannerDisplayMap& store) { return store.erase(session) > 0; });
}

std::vector<plannerDisplayTurn> sessionPlannerDisplayTurns(std::string_view dir,
                                                           std::string_view sessionPath) {
  if (base::TrimSpace(dir).empty() || base::TrimSpace(sessionPath).empty()) return {};
  sessionPlannerDisplayMap store = loadSessionPlannerDisplays(dir);
  std::vector<plannerDisplayTurn> out;
  auto it = store.find(sessionKeyOf(sessionPath));
  if (it == store.end()) return out;
  for (auto& turn : it->second) {
    if (base::TrimSpace(turn.UserHash).empty() || turn.Messages.empty()) continue;
    // The store is this function's own freshly loaded copy, so its turns can be moved out instead
    // of copied.
    out.push_back(std::move(turn));
  }
  return out;
}

// ---- the tab model's interface

namespace {

// Passes the interface's calls on to the free functions of the same names. The desktop:: qualifier
// is required: without it the name would resolve to the method itself, which would call itself
// without end.
class fileDisplaySideFiles final : public displaySideFiles {
 public:
  base::Error recordSessionDisplay(std::string_view dir, std::string_view sessionPath,
                                   std::string_view message, std::string_view display) override {
    return desktop::recordSessionDisplay(dir, sessionPath, message, display);
  }
  base::Error recordSessionPlannerDisplay(std::string_view dir, std::string_view sessionPath,
                                          std::string_view userContent,
                                          const std::vector<HistoryMessage>& messages) override {
    return desktop::recordSessionPlannerDisplay(dir, sessionPath, userContent, messages);
  }
  base::Error removeSessionDisplay(std::string_view dir, std::string_view sessionPath) override {
    return desktop::removeSessionDisplay(dir, sessionPath);
  }
  base::Error removeSessionPlannerDisplay(std::string_view dir,
                                          std::string_view sessionPath) override {
    return desktop::removeSessionPlannerDisplay(dir, sessionPath);
  }
};

}  // namespace

std::shared_ptr<displaySideFiles> newFileDisplaySideFiles() {
  // The object holds no state, so several instances can work on one folder; the lock files
  // coordinate their updates.
  return std::make_shared<fileDisplaySideFiles>();
}

}  // namespace kestovan::desktop
