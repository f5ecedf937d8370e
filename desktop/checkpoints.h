// The history view's per-turn checkpoint entries: what a rewind to each turn would restore.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kestovan::checkpoint {
struct Meta;
}
namespace kestovan::remote::protocol {
struct CheckpointView;
}

namespace kestovan::desktop {

// How many paths an entry's preview lists at most.
inline constexpr int kCheckpointFilePreviewLimit = 60;

struct CheckpointMeta {
  int64_t Turn = 0;
  std::string Prompt;
  // The paths a code rewind to this turn restores (this turn and all later ones): at most
  // kCheckpointFilePreviewLimit distinct paths in ascending byte order.
  std::vector<std::string> Files;
  int64_t FileCount = 0;        // distinct files of this turn and all later ones
  bool FilesTruncated = false;  // FileCount exceeds Files
  int64_t TurnFileCount = 0;    // files recorded in this turn's own checkpoint
  int64_t Time = 0;             // Unix milliseconds
  bool CanCode = false;         // this or a later turn changed files
  bool CanConversation = false;

  bool operator==(const CheckpointMeta&) const = default;
};

// Keys "turn", "prompt", "files", "fileCount", "filesTruncated" (left out when false),
// "turnFileCount", "time", "canCode", "canConversation".
base::Json ToJson(const CheckpointMeta& m);
base::Json ToJson(const std::vector<CheckpointMeta>& list);

// list (ascending, distinct) with path put in its place, keeping the limit smallest entries; an
// empty path, a path already there or a limit of 0 or less leave it unchanged.
std::vector<std::string> insertCheckpointFilePreview(std::vector<std::string> list,
                                                     std::string_view path, int limit);

// The entries of a controller's checkpoints (ascending turns): each one's preview covers its own
// files and those of every later turn. hasBoundary answers CanConversation of a turn.
std::vector<CheckpointMeta> checkpointMetas(const std::vector<checkpoint::Meta>& checkpoints,
                                            const std::function<bool(int64_t)>& hasBoundary);

// The entries of a remote session snapshot, in its order (no per-turn file counts there).
std::vector<CheckpointMeta> checkpointMetasFromRemote(
    const std::vector<remote::protocol::CheckpointView>& views);

}  // namespace kestovan::desktop
