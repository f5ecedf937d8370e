// Per-turn file checkpoints: the content every file had before the agent first changed it in a
// turn, kept one JSON file per turn beside the session transcript, so the changes of any turn
// onwards can be undone, also after a restart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "diff/diff.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::checkpoint {

using fileutil::encoding::Kind;

// One file's state before its first change in a turn.
struct FileSnap {
  std::string Path;                    // as the tool reported it
  std::optional<std::string> Content;  // UTF-8; none when the change created the file
  std::optional<Kind> Encoding;        // none: created, outside the root, or unreadable
  // The exact bytes of a file that is not valid text in any encoding (kinds Unknown and
  // UTF8Escaped), stored base64 under "rawBase64": a restore writes these back unchanged.
  std::optional<std::string> Raw;

  bool operator==(const FileSnap&) const = default;
};

struct Checkpoint {
  int64_t Turn = 0;
  std::string Time;  // RFC 3339, local time with its offset
  std::string Prompt;
  int64_t MsgIndex = 0;  // messages the conversation held when the turn started
  std::vector<FileSnap> Files;

  bool operator==(const Checkpoint&) const = default;
};

// Keys "turn", "time", "prompt", "msgIndex", "files" (null when empty); each file "path",
// "content" (null for a created file), "encoding" (left out when none), "rawBase64" (only
// when kept).
base::Json ToJson(const Checkpoint& c);
// Ignores unknown keys; wrong types are errors.
base::Result<Checkpoint> CheckpointFromJson(const base::Json& j);

// A listing entry.
struct Meta {
  int64_t Turn = 0;
  std::string Time;
  std::string Prompt;
  std::vector<std::string> Paths;

  bool operator==(const Meta&) const = default;
};

// The earliest saved state of a file.
struct FileState {
  std::optional<std::string> Content;  // none: the file did not exist before its first change
  std::optional<Kind> Encoding;
};

struct RestoreResult {
  std::vector<std::string> Restored;  // paths as saved
  std::vector<std::string> Removed;
  base::Error Err;  // the last failure; the other paths are restored regardless
};

// The cleaned path (joined to root when relative), or "checkpoint path %q escapes workspace %q"
// when root is set and the path is not inside it (the root itself counts as inside).
base::Result<std::string> safePath(const std::string& root, const std::string& path);

// The checkpoints of one session. Thread-safe: one mutex guards the checkpoints; the turn file
// is written under it, while encodings are detected before it is taken and restores, truncations
// and reads of finished turns touch files after it is released.
//
// The folder is private (0700, tightened when it exists with wider modes) and so are its turn
// files (0600): they hold whole files as they were, ".env" files included. A finished turn whose
// file is written keeps only its paths in memory; its contents are read back from the file when
// FileState or RestoreCode needs them, so a long session or a large folder costs little memory.
class Store {
 public:
  // dir: the checkpoint folder ("" keeps checkpoints in memory only); root: the workspace root
  // restored paths must stay inside ("" disables that test). Loads the turns found in dir.
  static std::unique_ptr<Store> New(std::string dir, std::string root,
                                    base::Clock* clock = nullptr);
  // A store for the session transcript at transcript (its ".ckpt" folder; memory only when the
  // session has no file).
  static std::unique_ptr<Store> ForSession(std::string_view transcript, std::string root,
                                           base::Clock* clock = nullptr);

  // Opens the checkpoint of a turn, closing (finishing) the open one, and writes its file at once.
  void Begin(int64_t turn, std::string prompt, int64_t msg_index);
  // Saves the prior state of change's file unless it was saved already in the open turn. Only
  // Path, Kind and OldText are used.
  void Snapshot(const diff::Change& change);
  // One more than the highest known turn; 0 when there is none.
  int64_t NextTurn() const;
  // Turn -> message index over every checkpoint, the open one included.
  std::map<int64_t, int64_t> Bounds() const;
  std::vector<Meta> List() const;
  // The state of path before the session first changed it, as far as checkpoints remain.
  std::optional<checkpoint::FileState> FileState(const std::string& path) const;
  // Forgets turn and every later one, deleting their files (after releasing the lock).
  void TruncateFrom(int64_t turn);
  // Puts every file changed at or after turn back as it was before that turn's first change,
  // deleting files created since. Never writes through a symbolic link or outside the root. A
  // turn file that can no longer be read back fails its paths (Err) and leaves them alone.
  RestoreResult RestoreCode(int64_t turn);

 private:
  // A checkpoint and the file its contents are kept in. With a file, Files hold only their paths
  // (the rest is read back on demand); without, the checkpoint is whole.
  struct turnRecord {
    Checkpoint c;
    std::string file;
  };

  Store(std::string dir, std::string root, base::Clock* clock);
  void load();
  bool persist(const Checkpoint& c);        // mu_ held; true when the file is written
  std::vector<turnRecord> all() const;      // mu_ held; finished and open, by turn
  static void dropContents(Checkpoint& c);  // keeps the paths only
  static base::Result<Checkpoint> readBack(const turnRecord& r);  // the whole checkpoint
  std::string turnFile(int64_t turn) const;

  const std::string dir_;
  const std::string root_;
  base::Clock* const clock_;

  mutable std::mutex mu_;
  std::vector<turnRecord> done_;
  std::optional<Checkpoint> cur_;
  bool cur_written_ = false;  // cur_ as it is now is in its turn file
  bool dir_private_ = false;  // the folder's mode was checked (and tightened) once
  std::set<std::string> seen_;
};

}  // namespace kestovan::checkpoint
