// The memory page of a tab: the view records the front end receives (instruction documents, stored
// facts with their freshness, archived facts, quick-note targets, instruction problems, project
// facts that shadow global ones and the last automatic recall) and their conversion from a
// controller's memory. Every list is a JSON array (empty, never null) and the keys documented as
// optional are left out when empty or 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::control {
class MemoryControl;
}
namespace kestovan::memory {
struct Memory;
struct ArchivedMemory;
}  // namespace kestovan::memory

namespace kestovan::desktop {

// JSON: "path", "sourcePath".
struct MemoryImport {
  std::string Path;
  std::string SourcePath;

  bool operator==(const MemoryImport&) const = default;
};

// JSON: "path", "scope", "directory" (left out when empty), "body", "imports", "depth", "order",
// "precedence" (always Order).
struct MemoryDoc {
  std::string Path;
  std::string Scope;
  std::string Directory;
  std::string Body;
  std::vector<MemoryImport> Imports;
  int Depth = 0;
  int Order = 0;
  int Precedence = 0;

  bool operator==(const MemoryDoc&) const = default;
};

// JSON: "id" (left out when empty), "revision" (left out when 0), "createdAt", "updatedAt"
// (memory times; left out when empty), "name", "title" (left out when empty), "description",
// "type", "scope", "body", "freshness".
struct MemoryFact {
  std::string ID;
  int64_t Revision = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Scope;
  std::string Body;
  std::string Freshness;  // "fresh", "current" or "stale"

  bool operator==(const MemoryFact&) const = default;
};

// The keys of MemoryFact, then "path" (the archive file) and "archivedAt" (left out when the
// archive time is unknown).
struct MemoryArchive : MemoryFact {
  std::string Path;
  std::string ArchivedAt;

  bool operator==(const MemoryArchive&) const = default;
};

// JSON: "scope", "path".
struct MemoryScope {
  std::string Scope;
  std::string Path;

  bool operator==(const MemoryScope&) const = default;
};

// JSON: "code", "path", "sourcePath" (left out when empty), "line" (left out when 0), "message".
struct InstructionDiagnostic {
  std::string Code;
  std::string Path;
  std::string SourcePath;
  int64_t Line = 0;
  std::string Message;

  bool operator==(const InstructionDiagnostic&) const = default;
};

// What every changing memory operation answers while the active workbench target is a remote host.
inline const base::Error remoteMemoryUnavailableErr =
    base::NewError("CAPABILITY_UNAVAILABLE: Remote Memory is not available in V1");

inline constexpr std::string_view kProjectOverGlobal = "project_over_global";

// JSON: "key", "projectId", "projectName", "globalId", "globalName", "resolution".
struct MemoryConflict {
  std::string Key;
  std::string ProjectID;
  std::string ProjectName;
  std::string GlobalID;
  std::string GlobalName;
  std::string Resolution;

  bool operator==(const MemoryConflict&) const = default;
};

// JSON: "id", "revision", "name", "title" (left out when empty), "type", "scope", "score",
// "freshness", "reason", "snippet".
struct MemoryRecallHit {
  std::string ID;
  int64_t Revision = 0;
  std::string Name;
  std::string Title;
  std::string Type;
  std::string Scope;
  double Score = 0;
  std::string Freshness;
  std::string Reason;
  std::string Snippet;

  bool operator==(const MemoryRecallHit&) const = default;
};

// JSON: "query", "hits", "omitted", "charBudget", "usedChars", "suppressed" (left out when empty).
struct MemoryRecallTrace {
  std::string Query;
  std::vector<MemoryRecallHit> Hits;
  int Omitted = 0;
  int CharBudget = 0;
  int UsedChars = 0;
  std::string Suppressed;

  bool operator==(const MemoryRecallTrace&) const = default;
};

// The memory page. JSON: "docs", "facts", "archives", "scopes", "instructionDiagnostics",
// "conflicts", "lastRecall", "storeDir", "storeGlobalDir" (left out when empty), "available".
// The zero value is the empty view.
struct MemoryView {
  std::vector<MemoryDoc> Docs;
  std::vector<MemoryFact> Facts;        // by name, then scope
  std::vector<MemoryArchive> Archives;  // most recently archived first
  std::vector<MemoryScope> Scopes;      // "user", "project", "local" (those with a file)
  std::vector<InstructionDiagnostic> InstructionDiagnostics;
  std::vector<MemoryConflict> Conflicts;  // project facts that shadow a global one
  MemoryRecallTrace LastRecall;
  std::string StoreDir;
  std::string StoreGlobalDir;
  bool Available = false;  // the controller has a memory set

  bool operator==(const MemoryView&) const = default;
};

base::Json ToJson(const MemoryImport& v);
base::Json ToJson(const MemoryDoc& v);
base::Json ToJson(const MemoryFact& v);
base::Json ToJson(const MemoryArchive& v);
base::Json ToJson(const MemoryScope& v);
base::Json ToJson(const InstructionDiagnostic& v);
base::Json ToJson(const MemoryConflict& v);
base::Json ToJson(const MemoryRecallHit& v);
base::Json ToJson(const MemoryRecallTrace& v);
base::Json ToJson(const MemoryView& v);
// A JSON array of facts (a revision list).
base::Json ToJson(const std::vector<MemoryFact>& v);

// A memory time: "" for the zero time, else RFC 3339 in UTC with up to nine fraction digits,
// trailing zeros and a bare point dropped ("2025-03-04T05:06:07.25Z", "2025-03-04T05:06:07Z").
std::string formatMemoryTime(base::Time t);
// An archive time to the second in the zone it was taken in: UTC ("Z") when it comes from the
// archive file's name (which the store writes in UTC), else the local zone's offset (a file's
// modification time); "" when unknown.
std::string formatArchiveTime(const memory::ArchivedMemory& m);
// The view record of a fact, its freshness judged at now.
MemoryFact memoryFactView(const memory::Memory& m, base::Time now);
// The memory page of a controller (the empty view for none or without a memory set); reads the
// store folders and never fails.
MemoryView memoryForCtrl(control::MemoryControl* ctrl, base::Time now);

}  // namespace kestovan::desktop
