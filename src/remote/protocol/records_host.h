// Remote V1 records of the connection, host, workspace, catalogue and topic methods, and the
// table of those methods with their params and result records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

// One method with its operation class and the records of its params and result (both never
// null: static tables that live as long as the program).
struct MethodRecords {
  // A view does not own its text, so the name must point at storage that outlives this entry and
  // its copies, such as a string literal.
  std::string_view Name;
  OperationClass Class;
  const Record* Params = nullptr;
  const Record* Result = nullptr;
};

// ---- Connection

// The lease granted to a connection; its timing is frozen at 30 s / 10 s.
struct LeaseInfo {
  // The type carries its namespace because the member has the same name and hides it inside the
  // struct; without the qualifier the name would change its meaning within the class, which C++
  // does not allow. Other members below are qualified for the same reason.
  protocol::LeaseID LeaseID;
  // The zero defaults do not pass, so a lease has to be filled with 30000 and 10000 before use.
  // When decoding, a TTL of 0 already fails the field's minimum, while 29999 passes that and is
  // refused by Validate.
  int64_t TTLMillis = 0;
  int64_t PingIntervalMs = 0;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const LeaseInfo&) const = default;
};

// Four strings in a row: positional initialisation raises no type error when two of them are
// swapped, so reordering these members silently changes what existing initialisers mean.
struct HostInfo {
  std::string OS;
  std::string Arch;
  std::string ShellKind;
  std::string SandboxBackend;
  static const Record& Schema();
  bool operator==(const HostInfo&) const = default;
};

// The first request of every connection.
struct InitializeParams {
  protocol::BuildID BuildID;
  protocol::ClientInstanceID ClientInstanceID;
  // Optional on the wire: an absent key and an empty string both decode. A string of blanks is
  // refused, since it is neither empty nor a usable identifier.
  LeaseID ResumeLeaseID;
  // Required, and text made up of spaces counts as empty.
  std::string Workspace;
  static const Record& Schema();
  bool operator==(const InitializeParams&) const = default;
};

struct InitializeResult {
  protocol::BuildID BuildID;
  protocol::HostEpoch HostEpoch;
  LeaseInfo Lease;
  HostInfo Host;
  protocol::Capabilities Capabilities;
  static const Record& Schema();
  bool operator==(const InitializeResult&) const = default;
};

struct PingParams {
  protocol::LeaseID LeaseID;
  static const Record& Schema();
  bool operator==(const PingParams&) const = default;
};

struct PingResult {
  protocol::HostEpoch HostEpoch;
  // Milliseconds, although the name has no unit; the wire key is leaseTtlMs. Validate accepts
  // 30000 and nothing else, so 30001 fails, and so does a result left at its default.
  int64_t LeaseTTL = 0;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const PingResult&) const = default;
};

struct DetachParams {
  protocol::LeaseID LeaseID;
  static const Record& Schema();
  bool operator==(const DetachParams&) const = default;
};

struct DetachResult {
  // The default does not pass the field rule: a decoded result must say true. A handler has to set
  // this before answering, and a detach that did not happen cannot be reported as false here.
  bool Detached = false;
  static const Record& Schema();
  bool operator==(const DetachResult&) const = default;
};

// ---- Host

struct HostCapabilitiesParams {
  HostEpoch ExpectedHostEpoch;
  static const Record& Schema();
  bool operator==(const HostCapabilitiesParams&) const = default;
};

struct HostCapabilitiesResult {
  protocol::HostEpoch HostEpoch;
  protocol::Capabilities Capabilities;
  static const Record& Schema();
  bool operator==(const HostCapabilitiesResult&) const = default;
};

struct HostConfigSummaryParams {
  HostEpoch ExpectedHostEpoch;
  static const Record& Schema();
  bool operator==(const HostConfigSummaryParams&) const = default;
};

struct EffectiveScope {
  std::string Name;
  bool Active = false;
  static const Record& Schema();
  bool operator==(const EffectiveScope&) const = default;
};

struct ConfigDisplayPath {
  std::string Scope;
  std::string DisplayPath;
  static const Record& Schema();
  bool operator==(const ConfigDisplayPath&) const = default;
};

struct FeatureState {
  std::string Feature;
  bool Available = false;
  // May be left out: a feature given with its name and availability alone decodes.
  std::string Summary;
  static const Record& Schema();
  bool operator==(const FeatureState&) const = default;
};

// A maintenance command line offered to the user: only the fixed controlled lines pass.
struct CLIHint {
  std::string Label;
  // The line is compared as a whole, not by its start: "kestovan remote logs" passes, while the
  // same line with " --follow" added is refused.
  std::string Command;
  static const Record& Schema();
  bool operator==(const CLIHint&) const = default;
};

struct HostConfigSummaryResult {
  CatalogRevision Revision;
  // The lists must be present as lists. A missing key and a null are separate errors, so a host
  // with nothing to report sends an empty list.
  std::vector<EffectiveScope> EffectiveScopes;
  std::vector<ConfigDisplayPath> DisplayPaths;
  std::vector<FeatureState> FeatureStates;
  std::vector<CLIHint> CLIHints;
  static const Record& Schema();
  bool operator==(const HostConfigSummaryResult&) const = default;
};

// ---- Workspace

struct WorkspaceBrowseParams {
  HostEpoch ExpectedHostEpoch;
  protocol::DirectoryRef DirectoryRef;
  // An empty string counts as not given, so leaving both this and the reference empty is valid;
  // Validate objects just when both hold text.
  std::string TypedPath;
  protocol::Cursor Cursor;
  // Zero means that no limit was given and passes. Otherwise the range is 1 to 1000: 1001 exceeds
  // the maximum and -1 is below the minimum.
  int64_t Limit = 0;
  // "directoryRef" and "typedPath" are not both given.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const WorkspaceBrowseParams&) const = default;
};

struct DirectoryItem {
  protocol::DirectoryRef DirectoryRef;
  std::string Name;
  std::string DisplayPath;
  // Optional: an item without a parent reference decodes, unlike one whose name is blank.
  protocol::DirectoryRef ParentRef;
  static const Record& Schema();
  bool operator==(const DirectoryItem&) const = default;
};

struct WorkspaceBrowseResult {
  DirectoryItem Directory;
  std::vector<DirectoryItem> Entries;
  bool HasMore = false;
  // Filled exactly when HasMore is true. An empty cursor counts as absent, so HasMore with ""
  // fails just as HasMore without the key does, and a cursor on the last page fails too. Validate
  // looks at this pairing; the rules of single fields are applied apart from it.
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const WorkspaceBrowseResult&) const = default;
};

struct WorkspaceSummary {
  protocol::WorkspaceID WorkspaceID;
  std::string Name;
  std::string DisplayPath;
  static const Record& Schema();
  bool operator==(const WorkspaceSummary&) const = default;
};

// The envelope is a base class, yet on the wire its keys stand at the top level beside
// primaryDirectoryRef. Nesting them under a key of their own leaves requestId missing, and the
// request is refused.
struct WorkspaceOpenParams : HostMutation {
  DirectoryRef PrimaryDirectoryRef;
  static const Record& Schema();
  // A defaulted comparison includes the base class, so the envelope takes part in equality as well
  // as the reference.
  bool operator==(const WorkspaceOpenParams&) const = default;
};

struct WorkspaceOpenResult {
  WorkspaceSummary Workspace;
  // A value outside the enumeration, such as "reopened", fails decoding, and the message quotes
  // it.
  WorkspaceOpenDisposition Disposition;
  static const Record& Schema();
  bool operator==(const WorkspaceOpenResult&) const = default;
};

struct WorkspaceListParams {
  HostEpoch ExpectedHostEpoch;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const WorkspaceListParams&) const = default;
};

struct WorkspaceListResult {
  std::vector<WorkspaceSummary> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const WorkspaceListResult&) const = default;
};

struct WorkspaceCloseParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  static const Record& Schema();
  bool operator==(const WorkspaceCloseParams&) const = default;
};

struct WorkspaceCloseResult {
  // "already_closed" is one of the accepted values, so that outcome is told in a normal result.
  WorkspaceCloseDisposition Disposition;
  static const Record& Schema();
  bool operator==(const WorkspaceCloseResult&) const = default;
};

// ---- Catalogues

struct WorkspaceCatalogParams {
  HostEpoch ExpectedHostEpoch;
  protocol::WorkspaceID WorkspaceID;
  static const Record& Schema();
  bool operator==(const WorkspaceCatalogParams&) const = default;
};

struct EffortCatalog {
  bool Supported = false;
  std::string Default;
  // Must be a list even when Supported is false; null is refused there too, so a model without
  // effort levels sends an empty list.
  std::vector<std::string> Levels;
  static const Record& Schema();
  bool operator==(const EffortCatalog&) const = default;
};

struct ModelCatalogItem {
  ModelRef Ref;
  std::string Provider;
  std::string Model;
  EffortCatalog Effort;
  static const Record& Schema();
  bool operator==(const ModelCatalogItem&) const = default;
};

// A session profile with every choice settled.
struct ResolvedProfile {
  std::string Model;
  std::string Effort;
  protocol::CollaborationMode CollaborationMode;
  protocol::TokenMode TokenMode;
  // An empty string is not a member of the enumeration and fails, so a profile cannot leave this
  // choice open.
  protocol::ToolApprovalMode ToolApprovalMode;
  static const Record& Schema();
  bool operator==(const ResolvedProfile&) const = default;
};

struct WorkspaceCatalogResult {
  CatalogRevision Revision;
  std::vector<ModelCatalogItem> Models;
  // Each element is checked by itself and case matters: in ['normal','Plan'] the second is
  // refused, and the error names index 1.
  std::vector<CollaborationMode> CollaborationModes;
  std::vector<TokenMode> TokenModes;
  std::vector<ToolApprovalMode> ToolApprovalModes;
  ResolvedProfile DefaultProfile;
  static const Record& Schema();
  bool operator==(const WorkspaceCatalogResult&) const = default;
};

// Adds no field of its own; the type exists to give the method its own schema. The query envelope
// has no request ID, so a requestId key is refused as unknown.
struct SessionCatalogParams : RuntimeQuery {
  static const Record& Schema();
  bool operator==(const SessionCatalogParams&) const = default;
};

struct CommandCatalogItem {
  std::string Name;
  // Optional on the wire: a command with just a name decodes. The description of a skill may be
  // left out in the same way.
  std::string Description;
  static const Record& Schema();
  bool operator==(const CommandCatalogItem&) const = default;
};

struct MCPServerCatalogItem {
  std::string Name;
  bool Available = false;
  // Zero is valid for a server without tools; a negative count fails the field's minimum.
  int64_t ToolCount = 0;
  static const Record& Schema();
  bool operator==(const MCPServerCatalogItem&) const = default;
};

struct SkillCatalogItem {
  SkillID ID;
  std::string Name;
  std::string Description;
  std::string Scope;
  static const Record& Schema();
  bool operator==(const SkillCatalogItem&) const = default;
};

struct PluginCatalogItem {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  static const Record& Schema();
  bool operator==(const PluginCatalogItem&) const = default;
};

struct SessionCatalogResult {
  CatalogRevision Revision;
  std::vector<CommandCatalogItem> Commands;
  std::vector<MCPServerCatalogItem> MCPServers;
  std::vector<SkillCatalogItem> Skills;
  std::vector<PluginCatalogItem> Plugins;
  static const Record& Schema();
  bool operator==(const SessionCatalogResult&) const = default;
};

// ---- Topics

struct TopicListParams {
  HostEpoch ExpectedHostEpoch;
  protocol::WorkspaceID WorkspaceID;
  // An empty cursor is accepted and need not be removed before sending.
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const TopicListParams&) const = default;
};

struct TopicSummary {
  protocol::TopicID TopicID;
  std::string Title;
  // Milliseconds; a negative time such as -5 is refused by the field rule.
  int64_t CreatedAtMs = 0;
  int64_t SessionCount = 0;
  int64_t LastActivityAtMs = 0;
  static const Record& Schema();
  bool operator==(const TopicSummary&) const = default;
};

struct TopicListResult {
  std::vector<TopicSummary> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const TopicListResult&) const = default;
};

struct TopicCreateParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  // May be absent when creating a topic. Renaming is stricter: there the title is required to be
  // non-empty.
  std::string Title;
  static const Record& Schema();
  bool operator==(const TopicCreateParams&) const = default;
};

struct TopicCreateResult {
  protocol::TopicID TopicID;
  std::string Title;
  int64_t CreatedAtMs = 0;
  // Two checks guard this count in turn: -1 fails the field's minimum first, and 1 passes that but
  // is refused by Validate, which leaves 0.
  int64_t SessionCount = 0;
  // A new topic holds no session.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const TopicCreateResult&) const = default;
};

struct TopicRenameParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  protocol::TopicID TopicID;
  std::string Title;
  static const Record& Schema();
  bool operator==(const TopicRenameParams&) const = default;
};

struct TopicRenameResult {
  std::string Title;
  static const Record& Schema();
  bool operator==(const TopicRenameResult&) const = default;
};

struct TopicDeleteParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  protocol::TopicID TopicID;
  static const Record& Schema();
  bool operator==(const TopicDeleteParams&) const = default;
};

struct TopicDeleteResult {
  // As with detaching, false does not pass the field rule, so the default has to be overwritten
  // before the result is sent.
  bool Deleted = false;
  static const Record& Schema();
  bool operator==(const TopicDeleteResult&) const = default;
};

struct TopicTrashParams : HostMutation {
  protocol::WorkspaceID WorkspaceID;
  protocol::TopicID TopicID;
  static const Record& Schema();
  bool operator==(const TopicTrashParams&) const = default;
};

struct TopicTrashResult {
  // "cleanup_pending" is accepted here while "deleted" is not, so the outcome of a trash request
  // cannot be worded like that of a delete.
  CleanupDisposition Disposition;
  int64_t TrashedSessions = 0;
  static const Record& Schema();
  bool operator==(const TopicTrashResult&) const = default;
};

// The connection, host, workspace, catalogue and topic methods in the registry's order.
std::vector<MethodRecords> HostMethods();

}  // namespace kestovan::remote::protocol
