// Build identity and capabilities: each end of a Remote V1 connection names its build, compares
// it with the peer's, and the host announces the frozen features and limits of protocol "1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/protocol/schema.h"

namespace kestovan::remote::protocol {

inline constexpr std::string_view kProtocolVersion = "1";
inline constexpr std::string_view kSchemaHash =
    "sha256:4518cf2773eacb6772c14203f712eda20b65812cfa6c172a4ed623f7baf6551a";

struct BuildID {
  std::string ProductVersion;
  std::string SourceRevision;
  std::string ProtocolVersion;
  std::string SchemaHash;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const BuildID&) const = default;
};

// "productVersion", "sourceRevision", "protocolVersion" or "schemaHash".
using BuildIDField = std::string;

// A failed comparison: "build ID <field> mismatch".
class BuildIDMismatch final : public base::ErrorObject {
 public:
  BuildIDMismatch(BuildIDField field, std::string expected, std::string actual)
      : Field(std::move(field)), Expected(std::move(expected)), Actual(std::move(actual)) {}
  std::string Message() const override { return "build ID " + Field + " mismatch"; }
  BuildIDField Field;
  std::string Expected;
  std::string Actual;
};

// The identity from a product version and a source revision (both trimmed), protocol "1" and the
// schema hash, with the result of its check (the identity is returned either way).
std::pair<BuildID, base::Error> NewBuildID(std::string_view product_version,
                                           std::string_view source_revision);

// One setting of the build record the build embeds ("vcs.revision", "vcs.modified").
struct BuildSetting {
  std::string Key;
  std::string Value;
};
// The identity of the running program. Never fails.
BuildID CurrentBuildID(std::string_view product_version);
// The same from explicit inputs: the built-in revision setting and the build record.
BuildID currentBuildIDFrom(std::string_view product_version, std::string_view builtin_revision,
                           const std::vector<BuildSetting>& build_record);

// Nothing when equal, else "expected build ID: ...", "actual build ID: ..." or a BuildIDMismatch
// for the first differing field.
base::Error CompareBuildID(const BuildID& expected, const BuildID& actual);

struct Features {
  bool CoreSession = false;
  bool PrimaryFileQueries = false;
  bool UserShell = false;
  bool JobCancel = false;
  bool Memory = false;
  bool Research = false;
  bool MediaPreview = false;
  bool Attachments = false;
  bool ClipboardImages = false;
  bool SFTP = false;
  bool LocalPathOperations = false;
  bool GitWrite = false;
  bool PTY = false;
  bool DeliveryWorktree = false;
  static const Record& Schema();
  bool operator==(const Features&) const = default;
};

struct ProtocolLimits {
  int64_t FrameBytes = 0;
  int64_t SnapshotHistoryBytes = 0;
  int64_t ExternalizeFieldBytes = 0;
  int64_t ContentRefChunkBytes = 0;
  int64_t ContentRefObjectBytes = 0;
  int64_t ContentRefIdleMs = 0;
  int64_t ContentRefMaxAgeMs = 0;
  int64_t HistoryMaxTurns = 0;
  int64_t PageDefaultItems = 0;
  int64_t PageMaxItems = 0;
  int64_t SearchDefaultItems = 0;
  int64_t SearchMaxItems = 0;
  int64_t SearchMaxVisitedItems = 0;
  int64_t PreviewBytes = 0;
  int64_t GitHistoryCommits = 0;
  int64_t GitPatchBytes = 0;
  int64_t RPCConcurrentHandlers = 0;
  static const Record& Schema();
  bool operator==(const ProtocolLimits&) const = default;
};

struct Capabilities {
  protocol::Features Features;
  ProtocolLimits Limits;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const Capabilities&) const = default;
};

ProtocolLimits FrozenProtocolLimits();
Capabilities FrozenCapabilities();

}  // namespace kestovan::remote::protocol
