// The "/memory" command: what the agent knows and remembers in a workspace, as plain text. The
// overview lists the instruction documents in precedence order, the saved memories with their
// revision, scope, type and freshness, and the archive; the subcommands show the last automatic
// recall, the revision history of one memory and the diagnostics of instruction resolution, and
// restore an old revision or recover an archived memory through the controller's memory
// operations. Nothing here fails: errors become text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "memory/recall.h"
#include "memory/set.h"

namespace kestovan::control {

class MemoryControl;  // controller.h

// The usage line of the command.
inline constexpr std::string_view kMemoryUsage =
    "usage: /memory [recall|revisions <id-or-name>|restore <id-or-name> <revision>|archived|"
    "recover <archive-path>|instructions]";

// The answer to "/memory" followed by text (a leading "/memory" in text is dropped too). control
// may be null: no memory.
std::string MemoryCommandText(MemoryControl* control, std::string_view text);

// The overview of set (null: no memory) with freshness judged at now (the zero time: the current
// time).
std::string RenderMemorySummary(const memory::Set* set, base::Time now = base::Time{});

// What completion offers after "/memory": the active memories' ids and names (each once), and
// the archive paths.
struct MemoryCompletion {
  std::vector<std::string> Refs;
  std::vector<std::string> Archives;

  bool operator==(const MemoryCompletion&) const = default;
};
MemoryCompletion MemoryCompletionData(const memory::Set* set);

// ---- Internal, exposed for tests ----

struct memoryCommand {
  std::string sub;  // lower-cased; empty for a bare command
  std::string arg;  // trimmed, case kept
};
memoryCommand parseMemoryCommand(std::string_view text);
// One argument, possibly quoted; errors "missing argument".
base::Result<std::string> singleMemoryArgument(std::string_view arg);
struct memoryRestoreArg {
  std::string reference;
  int64_t revision = 0;
};
// "<reference> <revision>"; errors "expected reference and revision", "revision must be positive".
base::Result<memoryRestoreArg> parseMemoryRestore(std::string_view arg);

std::string renderMemoryRecall(const memory::RecallResult& r);
std::string renderMemoryRevisions(MemoryControl& control, std::string_view reference);
std::string renderMemoryArchives(const memory::Set* set);
std::string renderMemoryInstructions(const memory::Set* set);

// "unknown" for the zero time, else RFC 3339 in UTC to the second.
std::string formatMemoryTime(base::Time t);
// The trimmed project and global store folders, empty ones and a repeat left out.
std::vector<std::string> memoryStoreDirs(std::string_view dir, std::string_view global_dir);

}  // namespace kestovan::control
