// Stale tool-result maintenance: large tool results in the older part of the conversation are
// rewritten in place. Snipping keeps the head and the tail of a result around a marker; pruning
// replaces a large or snipped result with a one-line placeholder. The full message is archived
// first and the marker names the archive file. Results under 1024 bytes are never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "provider/types.h"
#include "tool/tool.h"

namespace kestovan::tool {
class Registry;
}

namespace kestovan::agent {

inline constexpr size_t kStaleResultFloor = 1024;
inline constexpr std::string_view kSnippedMarkerOpen = "[snipped tool result — ";
inline constexpr std::string_view kElidedMarkerOpen = "[elided tool result — ";

enum class MaintainMode { Snip, Prune };

// What one maintenance call did.
struct PruneStats {
  int64_t Results = 0;     // tool results rewritten
  int64_t SavedChars = 0;  // bytes saved over those results
  std::string Archive;     // the archive file written, empty when none

  bool operator==(const PruneStats&) const = default;
};

// Whether a message is a tool result the mode rewrites.
bool shouldMaintainToolResult(MaintainMode mode, const provider::Message& m);
// The snipped content: the first Head and last Tail lines when there are more lines than both,
// else HeadChars and TailChars bytes cut on UTF-8 boundaries. An empty archive path is written
// as "not archived".
std::string snipToolResult(std::string_view archive_path, const tool::SnipHint& hint,
                           const provider::Message& m);
// The one-line placeholder; a snipped result keeps the size and archive its marker records.
std::string pruneToolResult(std::string_view archive_path, const provider::Message& m);
// The tool's own hint, else the defaults for write tools and for read-only or unknown ones.
tool::SnipHint snipStrategyFor(const tool::Registry* tools, std::string_view name);

}  // namespace kestovan::agent
