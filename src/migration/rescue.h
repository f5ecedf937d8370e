// The rescue of data kept by earlier versions: the legacy configuration and credentials (the
// configuration's own migration), memory files (copied into the state folder where absent) and
// past sessions (imported into the session folders, see import.h).
//
// Three ways in:
//  - quietly at every runtime build: MigrateLegacyMemorySources, then MigrateLegacySessionSources;
//    only successful imports are announced; nothing runs while KESTOVAN_HOME is set;
//  - verbosely by "/migrate": RunLegacyRescueCommand with the rest of the command line;
//  - for one folder: "/migrate --from <dir>", also while KESTOVAN_HOME is set.
//
// Every entry point reports through notices on the given sink (serialised with event::Sync) and
// never fails its caller. Runs are serialised by a process-wide mutex and by the lock file
// ".legacy-rescue.lock" in the state folder, since every runtime of every process runs the rescue
// at its build. A quiet rescue that cannot have them within 5 s does nothing this time; a verbose
// one waits up to 2 minutes and reports the failure as a warning. A session source that resolves to
// its own destination (on this platform the legacy home root is the state folder, so its "sessions"
// is the live global session folder) is passed over: nothing is imported onto itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/migrate/migrate.h"
#include "event/event.h"
#include "migration/import.h"

namespace kestovan::migration {

struct MemoryImport {
  std::string Source;       // the root's label
  std::string Destination;  // the state folder
  int Count = 0;            // files copied, at least 1
};

struct SessionImport {
  std::string Source;       // the source's label
  std::string Destination;  // the destination session folder
  int Count = 0;            // sessions imported, at least 1
};

// The outcome of one rescue.
struct Result {
  std::optional<config::LegacyMigrationResult> ConfigMigration;
  base::Error ConfigError;
  std::vector<MemoryImport> MemoryImports;
  std::vector<base::Error> MemoryErrors;
  std::vector<SessionImport> SessionImports;
  std::vector<base::Error> SessionErrors;  // also a rejected "/migrate" argument

  // The closing line: "migration rescue complete: ..." or "migration rescue completed with N
  // warning(s): ...".
  std::string Summary() const;
};

// What the session imports of a rescue use besides their folders.
struct RescueOptions {
  SubagentArtifactCopier copySubagentArtifacts;  // empty: copySubagentArtifactsByParent
  session::UserTextRules rules;
};

// "/migrate" with its argument text: none runs RunLegacyRescue, "--from <dir>" (or
// "--from=<dir>", quotes allowed) RunLegacySessionImportFrom; anything else is refused with a
// warning and no summary.
Result RunLegacyRescueCommand(std::string_view args, std::shared_ptr<event::Sink> sink,
                              const RescueOptions& opts = {});
// Configuration, memory and sessions, verbosely, closed by the summary.
Result RunLegacyRescue(std::shared_ptr<event::Sink> sink, const RescueOptions& opts = {});
// The sessions found under one folder, imported into the global session folder.
Result RunLegacySessionImportFrom(std::string_view folder, std::shared_ptr<event::Sink> sink,
                                  const RescueOptions& opts = {});

// The quiet steps of the runtime build; empty while KESTOVAN_HOME is set.
std::vector<MemoryImport> MigrateLegacyMemorySources(std::shared_ptr<event::Sink> sink);
std::vector<SessionImport> MigrateLegacySessionSources(std::shared_ptr<event::Sink> sink,
                                                       const RescueOptions& opts = {});

// The folder of a "/migrate" argument text; none for an empty text. Errors: "--from requires a
// legacy directory path", "unknown /migrate option \"word\"; use /migrate --from <legacy-dir>".
base::Result<std::optional<std::string>> parseLegacyRescueArgs(std::string_view args);

// Copies what the state folder lacks of a legacy root's memory: the instruction files, the
// "memory" tree and each project's "memory" tree. Returns the files copied; stops at the first
// failure.
base::Result<int> copyLegacyMemoryRoot(const std::string& root, const std::string& state);

}  // namespace kestovan::migration
