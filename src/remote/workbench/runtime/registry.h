// The session registry: "sessions.json" lists every session of the workspace with its transcript
// path and profile, so that a runtime started again for the same workspace brings the sessions
// back (lazily, on the first "session/list" or "session/create"). Records that cannot be restored
// stay in the file untouched and are retried later; a registry that cannot be read is never
// overwritten.
//
// File form (two-space indentation, a final newline, permissions 0600):
//   {"version": 1, "workspace": "<canonical workspace>", "sessions": [<record>, ...]}
// Records are written newest "updatedAtMs" first, equal times by ascending "id".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::remote::workbench::runtime {

// One session of the registry file.
struct registryRecord {
  std::string id;
  std::string path;  // absolute, clean; a direct ".jsonl" child of the session folder
  std::string model;
  std::string effort;             // omitted when empty
  std::string collaborationMode;  // omitted when empty
  std::string tokenMode;          // omitted when empty
  std::string toolApprovalMode;   // omitted when empty
  std::string topicId;
  std::string title;        // omitted when empty
  int64_t createdAtMs = 0;  // omitted when 0
  int64_t updatedAtMs = 0;  // omitted when 0

  friend bool operator==(const registryRecord&, const registryRecord&) = default;
};

inline constexpr int64_t kRegistryVersion = 1;
inline constexpr std::string_view kRegistryFileName = "sessions.json";

// The registry file as decoded.
struct registryFile {
  int64_t version = 0;
  std::string workspace;
  std::vector<registryRecord> sessions;
};

// The record's JSON object, keys in file order.
base::Json registryRecordJson(const registryRecord& rec);
// The file's bytes: version 1, the canonical workspace and the records sorted into file order.
std::string encodeRegistryFile(std::string_view workspace, std::vector<registryRecord> records);
// Decodes the file's bytes (unknown keys ignored, keys matched without regard to letter case,
// null leaving a value unset). Checks nothing beyond the JSON types.
base::Result<registryFile> decodeRegistryFile(std::string_view bytes);
// Newest updatedAtMs first, equal times by ascending id (byte order).
void sortRegistryRecords(std::vector<registryRecord>& records);

// The absolute transcript path when path names a ".jsonl" file directly inside dir that is not
// a symbolic link (a transcript that does not exist yet is accepted); otherwise the reason.
base::Result<std::string> containedSessionPath(std::string_view dir, std::string_view path);

// The trimmed path made absolute (the trimmed text when that fails) and cleaned.
std::string canonicalRegistryWorkspace(std::string_view path);
// Canonical forms equal byte for byte, letter case included.
bool sameRegistryWorkspace(std::string_view a, std::string_view b);

}  // namespace kestovan::remote::workbench::runtime
