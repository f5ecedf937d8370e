/*
 * Describes the connection, host, workspace, catalogue and topic messages of the remote protocol
 * as data, then binds them to method names. A Schema() function builds one Record listing a type's
 * members with their wire tags and per-field rules, and returns a reference to that single
 * instance. Constraints that a rule string does not carry, such as fixed lease timing or two
 * fields that exclude each other, sit in separate Validate() methods. HostMethods() ties it
 * together by pairing the address of a params Record with that of a result Record under a method
 * name and an operation class, so the Records have to outlive the table, which their static
 * storage provides.
 */
#include "remote/protocol/records_host.h"

#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

namespace {

// Both timings are part of the wire contract. The lease lifetime is checked in LeaseInfo and again
// in PingResult, and the numbers are repeated as text in both error messages, so a change here has
// to be carried into those strings as well.
constexpr int64_t kFrozenLeaseTTLMs = 30000;
// A third of the lease lifetime: 30000 / 10000 gives three ping intervals within one lease.
constexpr int64_t kFrozenPingIntervalMs = 10000;

}  // namespace

// ---- Connection

base::Error LeaseInfo::Validate() const {
  // Exact equality on both values, not a range. A lease of 30000 with an interval of 15000 is
  // rejected although both numbers satisfy the min=1 rules in the schema below.
  if (TTLMillis != kFrozenLeaseTTLMs || PingIntervalMs != kFrozenPingIntervalMs) {
    return validationError("lease timing does not match the frozen 30s/10s contract");
  }
  // A default-constructed Error is the success value throughout these Validate() methods.
  return {};
}

// The schema states only the loose lower bounds for the two timings; the exact values are enforced
// by Validate(), so passing the field rules alone does not make a lease acceptable.
const Record& LeaseInfo::Schema() {
  using R = LeaseInfo;
  // The function-local static is built on the first call, and C++ guarantees that concurrent first
  // calls still build it once. Later calls return the same object, so its address can be stored
  // for as long as the program runs. The other Schema() functions rely on the same pattern. In a
  // Field, the second argument is the C++ member name, the third the wire tag and the optional
  // fourth the rule: TTLMillis travels as ttlMs with min=1.
  static const Record r = Record::Of<R>(
      "LeaseInfo", {
                       Field(&R::LeaseID, "LeaseID", "leaseId"),
                       Field(&R::TTLMillis, "TTLMillis", "ttlMs", "min=1"),
                       Field(&R::PingIntervalMs, "PingIntervalMs", "pingIntervalMs", "min=1"),
                   });
  return r;
}

// All four host facts carry the nonempty rule, so a host that cannot determine one of them has to
// send some text rather than an empty string.
const Record& HostInfo::Schema() {
  using R = HostInfo;
  static const Record r = Record::Of<R>(
      "HostInfo", {
                      Field(&R::OS, "OS", "os", "nonempty"),
                      Field(&R::Arch, "Arch", "arch", "nonempty"),
                      Field(&R::ShellKind, "ShellKind", "shellKind", "nonempty"),
                      Field(&R::SandboxBackend, "SandboxBackend", "sandboxBackend", "nonempty"),
                  });
  return r;
}

const Record& InitializeParams::Schema() {
  using R = InitializeParams;
  // ResumeLeaseID is the one field tagged omitempty, the marker for a value left out when empty,
  // which lets the same message serve a connection with no earlier lease to name. Workspace has to
  // contain text.
  static const Record r = Record::Of<R>(
      "InitializeParams", {
                              Field(&R::BuildID, "BuildID", "buildId"),
                              Field(&R::ClientInstanceID, "ClientInstanceID", "clientInstanceId"),
                              Field(&R::ResumeLeaseID, "ResumeLeaseID", "resumeLeaseId,omitempty"),
                              Field(&R::Workspace, "Workspace", "workspace", "nonempty"),
                          });
  return r;
}

const Record& InitializeResult::Schema() {
  using R = InitializeResult;
  // HostEpoch is handed out here at connection time, and the host queries further down carry an
  // expectedHostEpoch to go with it. Lease and Host are structured values described by their own
  // schemas above.
  static const Record r =
      Record::Of<R>("InitializeResult", {
                                            Field(&R::BuildID, "BuildID", "buildId"),
                                            Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
                                            Field(&R::Lease, "Lease", "lease"),
                                            Field(&R::Host, "Host", "host"),
                                            Field(&R::Capabilities, "Capabilities", "capabilities"),
                                        });
  return r;
}

const Record& PingParams::Schema() {
  using R = PingParams;
  // The lease id is the whole request; a ping carries neither timing values nor an expected epoch.
  static const Record r = Record::Of<R>("PingParams", {
                                                          Field(&R::LeaseID, "LeaseID", "leaseId"),
                                                      });
  return r;
}

// Holds the ping reply to the same lifetime that LeaseInfo demands, so a host cannot announce
// 30000 at connect time and a different value later. A reply of 29999 passes min=1 in the schema
// and still fails here.
base::Error PingResult::Validate() const {
  if (LeaseTTL != kFrozenLeaseTTLMs) return validationError("leaseTtlMs must be 30000");
  return {};
}

const Record& PingResult::Schema() {
  using R = PingResult;
  // The lifetime is called leaseTtlMs in this reply but ttlMs inside LeaseInfo. The tags are
  // separate wire names for the same quantity and cannot be swapped for one another.
  static const Record r =
      Record::Of<R>("PingResult", {
                                      Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
                                      Field(&R::LeaseTTL, "LeaseTTL", "leaseTtlMs", "min=1"),
                                  });
  return r;
}

const Record& DetachParams::Schema() {
  using R = DetachParams;
  static const Record r =
      Record::Of<R>("DetachParams", {
                                        Field(&R::LeaseID, "LeaseID", "leaseId"),
                                    });
  return r;
}

const Record& DetachResult::Schema() {
  using R = DetachResult;
  // The "true" rule means the flag can only confirm success. A reply with detached set to false
  // breaks the rule, so a failed detach cannot be reported through this record.
  static const Record r =
      Record::Of<R>("DetachResult", {
                                        Field(&R::Detached, "Detached", "detached", "true"),
                                    });
  return r;
}

// ---- Host

const Record& HostCapabilitiesParams::Schema() {
  using R = HostCapabilitiesParams;
  // The epoch is the only input. The same expectedHostEpoch tag recurs in the params of the other
  // host_query methods, letting a request name the host instance it was meant for.
  static const Record r =
      Record::Of<R>("HostCapabilitiesParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                    });
  return r;
}

const Record& HostCapabilitiesResult::Schema() {
  using R = HostCapabilitiesResult;
  // Returns HostEpoch next to the capabilities, so the answer can be tied to the epoch it came
  // from. InitializeResult uses the same two tags.
  static const Record r = Record::Of<R>("HostCapabilitiesResult",
                                        {
                                            Field(&R::HostEpoch, "HostEpoch", "hostEpoch"),
                                            Field(&R::Capabilities, "Capabilities", "capabilities"),
                                        });
  return r;
}

const Record& HostConfigSummaryParams::Schema() {
  using R = HostConfigSummaryParams;
  static const Record r =
      Record::Of<R>("HostConfigSummaryParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                    });
  return r;
}

const Record& EffectiveScope::Schema() {
  using R = EffectiveScope;
  // Active has no rule because false is a meaningful answer: a scope can be listed by name without
  // being in effect.
  static const Record r =
      Record::Of<R>("EffectiveScope", {
                                          Field(&R::Name, "Name", "name", "nonempty"),
                                          Field(&R::Active, "Active", "active"),
                                      });
  return r;
}

const Record& ConfigDisplayPath::Schema() {
  using R = ConfigDisplayPath;
  // Scope is plain nonempty text here, as is Name in EffectiveScope. Nothing in this schema checks
  // that the two match.
  static const Record r = Record::Of<R>(
      "ConfigDisplayPath", {
                               Field(&R::Scope, "Scope", "scope", "nonempty"),
                               Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                           });
  return r;
}

const Record& FeatureState::Schema() {
  using R = FeatureState;
  // Summary may be left out, whereas Available has no omitempty and so stays explicit even when it
  // is false.
  static const Record r =
      Record::Of<R>("FeatureState", {
                                        Field(&R::Feature, "Feature", "feature", "nonempty"),
                                        Field(&R::Available, "Available", "available"),
                                        Field(&R::Summary, "Summary", "summary,omitempty"),
                                    });
  return r;
}

const Record& CLIHint::Schema() {
  using R = CLIHint;
  // Command is held to the controlledCommand rule where Label needs only to be nonempty. Replacing
  // that rule with nonempty would drop the check made specifically on command text.
  static const Record r =
      Record::Of<R>("CLIHint", {
                                   Field(&R::Label, "Label", "label", "nonempty"),
                                   Field(&R::Command, "Command", "command", "controlledCommand"),
                               });
  return r;
}

const Record& HostConfigSummaryResult::Schema() {
  using R = HostConfigSummaryResult;
  // The four collections are not tagged omitempty, so they belong to the reply even when there is
  // nothing to list. Revision identifies the state of the summary as a whole, not of a single
  // entry.
  static const Record r =
      Record::Of<R>("HostConfigSummaryResult",
                    {
                        Field(&R::Revision, "Revision", "revision"),
                        Field(&R::EffectiveScopes, "EffectiveScopes", "effectiveScopes"),
                        Field(&R::DisplayPaths, "DisplayPaths", "displayPaths"),
                        Field(&R::FeatureStates, "FeatureStates", "featureStates"),
                        Field(&R::CLIHints, "CLIHints", "cliHints"),
                    });
  return r;
}

// ---- Workspace

base::Error WorkspaceBrowseParams::Validate() const {
  // Rejects only the case where both are given. A reference alone, a typed path alone, or neither
  // passes, so code handling a browse request has to be ready for no starting directory at all.
  if (!DirectoryRef.empty() && !TypedPath.empty()) {
    return validationError("directoryRef and typedPath are mutually exclusive");
  }
  return {};
}

const Record& WorkspaceBrowseParams::Schema() {
  using R = WorkspaceBrowseParams;
  // DirectoryRef and TypedPath are both optional at field level, since a per-field rule cannot see
  // the other member; Validate() adds that link. Limit accepts 1 through 1000 inclusive, so 1000
  // fits and 1001 does not.
  static const Record r =
      Record::Of<R>("WorkspaceBrowseParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::DirectoryRef, "DirectoryRef", "directoryRef,omitempty"),
                        Field(&R::TypedPath, "TypedPath", "typedPath,omitempty"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                    });
  return r;
}

const Record& DirectoryItem::Schema() {
  using R = DirectoryItem;
  // DirectoryRef is the handle and DisplayPath the text for people; WorkspaceBrowseParams takes
  // such a reference back as its directoryRef. ParentRef is optional, which leaves room for a
  // directory with no parent to offer.
  static const Record r = Record::Of<R>(
      "DirectoryItem", {
                           Field(&R::DirectoryRef, "DirectoryRef", "directoryRef"),
                           Field(&R::Name, "Name", "name", "nonempty"),
                           Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                           Field(&R::ParentRef, "ParentRef", "parentRef,omitempty"),
                       });
  return r;
}

// HasMore and NextCursor have to be judged together, which field rules cannot do. The workspace
// and topic list results delegate to the same helper, so a change to the paging rule reaches all
// three.
base::Error WorkspaceBrowseResult::Validate() const { return validatePaging(HasMore, NextCursor); }

const Record& WorkspaceBrowseResult::Schema() {
  using R = WorkspaceBrowseResult;
  // Directory describes the place being browsed and Entries what was found in it. Only NextCursor
  // is optional; HasMore is stated explicitly so that the end of the listing need not be inferred
  // from an absent cursor.
  static const Record r = Record::Of<R>(
      "WorkspaceBrowseResult", {
                                   Field(&R::Directory, "Directory", "directory"),
                                   Field(&R::Entries, "Entries", "entries"),
                                   Field(&R::HasMore, "HasMore", "hasMore"),
                                   Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                               });
  return r;
}

const Record& WorkspaceSummary::Schema() {
  using R = WorkspaceSummary;
  // The id has no rule string in this schema, while both texts meant for display must be nonempty.
  static const Record r = Record::Of<R>(
      "WorkspaceSummary", {
                              Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                              Field(&R::Name, "Name", "name", "nonempty"),
                              Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                          });
  return r;
}

const Record& WorkspaceOpenParams::Schema() {
  using R = WorkspaceOpenParams;
  // Embed names the outer type and the embedded one, bringing HostMutation into this record
  // instead of repeating its members field by field. The params of the other host_mutation methods
  // do the same, so an edit to HostMutation affects all six requests.
  static const Record r = Record::Of<R>(
      "WorkspaceOpenParams",
      {
          Embed<R, HostMutation>("HostMutation"),
          Field(&R::PrimaryDirectoryRef, "PrimaryDirectoryRef", "primaryDirectoryRef"),
      });
  return r;
}

const Record& WorkspaceOpenResult::Schema() {
  using R = WorkspaceOpenResult;
  // Disposition reports how the request was settled, separately from the workspace it yielded, so
  // a caller should read it instead of assuming that a returned workspace is a new one.
  static const Record r =
      Record::Of<R>("WorkspaceOpenResult", {
                                               Field(&R::Workspace, "Workspace", "workspace"),
                                               Field(&R::Disposition, "Disposition", "disposition"),
                                           });
  return r;
}

const Record& WorkspaceListParams::Schema() {
  using R = WorkspaceListParams;
  // Uses the same paging tags and the same 1 to 1000 limit as browsing. The bounds are written out
  // in each paged request, so altering the range means editing the browse, workspace list and
  // topic list schemas.
  static const Record r =
      Record::Of<R>("WorkspaceListParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                    });
  return r;
}

base::Error WorkspaceListResult::Validate() const { return validatePaging(HasMore, NextCursor); }

const Record& WorkspaceListResult::Schema() {
  using R = WorkspaceListResult;
  // An empty Items list is representable and distinct from a missing one, because the tag has no
  // omitempty.
  static const Record r = Record::Of<R>(
      "WorkspaceListResult", {
                                 Field(&R::Items, "Items", "items"),
                                 Field(&R::HasMore, "HasMore", "hasMore"),
                                 Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                             });
  return r;
}

const Record& WorkspaceCloseParams::Schema() {
  using R = WorkspaceCloseParams;
  // The workspace is named by id here, whereas opening one starts from a directory reference: the
  // id comes into being only once a workspace exists.
  static const Record r = Record::Of<R>("WorkspaceCloseParams",
                                        {
                                            Embed<R, HostMutation>("HostMutation"),
                                            Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                                        });
  return r;
}

const Record& WorkspaceCloseResult::Schema() {
  using R = WorkspaceCloseResult;
  // Closing answers with a disposition instead of a flag fixed to true, so more than one outcome
  // can be expressed.
  static const Record r = Record::Of<R>("WorkspaceCloseResult",
                                        {
                                            Field(&R::Disposition, "Disposition", "disposition"),
                                        });
  return r;
}

// ---- Catalogues

const Record& WorkspaceCatalogParams::Schema() {
  using R = WorkspaceCatalogParams;
  // Unlike SessionCatalogParams, this request spells out the epoch and workspace itself, in
  // keeping with its host_query class in HostMethods().
  static const Record r =
      Record::Of<R>("WorkspaceCatalogParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                    });
  return r;
}

const Record& EffortCatalog::Schema() {
  using R = EffortCatalog;
  // Default is optional while Supported and Levels are not. A model without effort control can
  // therefore be described with supported false, an empty levels list and no default.
  static const Record r =
      Record::Of<R>("EffortCatalog", {
                                         Field(&R::Supported, "Supported", "supported"),
                                         Field(&R::Default, "Default", "default,omitempty"),
                                         Field(&R::Levels, "Levels", "levels"),
                                     });
  return r;
}

const Record& ModelCatalogItem::Schema() {
  using R = ModelCatalogItem;
  // Ref is the handle for a choice, kept apart from the provider and model names, which must be
  // nonempty. Effort is nested per model, so supported levels can differ from one item to the
  // next.
  static const Record r =
      Record::Of<R>("ModelCatalogItem", {
                                            Field(&R::Ref, "Ref", "ref"),
                                            Field(&R::Provider, "Provider", "provider", "nonempty"),
                                            Field(&R::Model, "Model", "model", "nonempty"),
                                            Field(&R::Effort, "Effort", "effort"),
                                        });
  return r;
}

const Record& ResolvedProfile::Schema() {
  using R = ResolvedProfile;
  // In contrast to the catalogue entry, Effort is plain nonempty text here: a resolved profile
  // holds one chosen level, not the set of options. Model is likewise a name without a separate
  // provider field.
  static const Record r = Record::Of<R>(
      "ResolvedProfile", {
                             Field(&R::Model, "Model", "model", "nonempty"),
                             Field(&R::Effort, "Effort", "effort", "nonempty"),
                             Field(&R::CollaborationMode, "CollaborationMode", "collaborationMode"),
                             Field(&R::TokenMode, "TokenMode", "tokenMode"),
                             Field(&R::ToolApprovalMode, "ToolApprovalMode", "toolApprovalMode"),
                         });
  return r;
}

const Record& WorkspaceCatalogResult::Schema() {
  using R = WorkspaceCatalogResult;
  // The mode lists offer the choices and DefaultProfile gives one complete selection from the same
  // dimensions. The schema does not tie them together, so the code filling this record has to keep
  // the default consistent with the lists.
  static const Record r =
      Record::Of<R>("WorkspaceCatalogResult",
                    {
                        Field(&R::Revision, "Revision", "revision"),
                        Field(&R::Models, "Models", "models"),
                        Field(&R::CollaborationModes, "CollaborationModes", "collaborationModes"),
                        Field(&R::TokenModes, "TokenModes", "tokenModes"),
                        Field(&R::ToolApprovalModes, "ToolApprovalModes", "toolApprovalModes"),
                        Field(&R::DefaultProfile, "DefaultProfile", "defaultProfile"),
                    });
  return r;
}

const Record& SessionCatalogParams::Schema() {
  using R = SessionCatalogParams;
  // The request consists entirely of the embedded RuntimeQuery, with no fields of its own. That
  // matches its session_query class, the only one of that kind in the method table.
  static const Record r =
      Record::Of<R>("SessionCatalogParams", {
                                                Embed<R, RuntimeQuery>("RuntimeQuery"),
                                            });
  return r;
}

const Record& CommandCatalogItem::Schema() {
  using R = CommandCatalogItem;
  static const Record r = Record::Of<R>(
      "CommandCatalogItem", {
                                Field(&R::Name, "Name", "name", "nonempty"),
                                Field(&R::Description, "Description", "description,omitempty"),
                            });
  return r;
}

const Record& MCPServerCatalogItem::Schema() {
  using R = MCPServerCatalogItem;
  // ToolCount allows zero, so a server that is listed but unavailable, or one exposing no tools,
  // still forms a valid entry.
  static const Record r = Record::Of<R>("MCPServerCatalogItem",
                                        {
                                            Field(&R::Name, "Name", "name", "nonempty"),
                                            Field(&R::Available, "Available", "available"),
                                            Field(&R::ToolCount, "ToolCount", "toolCount", "min=0"),
                                        });
  return r;
}

const Record& SkillCatalogItem::Schema() {
  using R = SkillCatalogItem;
  // Description may be left out, but Scope must be present as text, so skills with the same name
  // can be told apart by more than their id.
  static const Record r = Record::Of<R>(
      "SkillCatalogItem", {
                              Field(&R::ID, "ID", "id"),
                              Field(&R::Name, "Name", "name", "nonempty"),
                              Field(&R::Description, "Description", "description,omitempty"),
                              Field(&R::Scope, "Scope", "scope", "nonempty"),
                          });
  return r;
}

const Record& PluginCatalogItem::Schema() {
  using R = PluginCatalogItem;
  // ID has an explicit nonempty rule, unlike the skill ID above it, which carries no rule string.
  // Treat the two ids as differently constrained when copying one schema to make another.
  static const Record r =
      Record::Of<R>("PluginCatalogItem", {
                                             Field(&R::ID, "ID", "id", "nonempty"),
                                             Field(&R::Name, "Name", "name", "nonempty"),
                                             Field(&R::Enabled, "Enabled", "enabled"),
                                         });
  return r;
}

const Record& SessionCatalogResult::Schema() {
  using R = SessionCatalogResult;
  // One Revision covers all four lists, so they are meant to be read as a single snapshot and not
  // mixed with lists from another reply.
  static const Record r =
      Record::Of<R>("SessionCatalogResult", {
                                                Field(&R::Revision, "Revision", "revision"),
                                                Field(&R::Commands, "Commands", "commands"),
                                                Field(&R::MCPServers, "MCPServers", "mcpServers"),
                                                Field(&R::Skills, "Skills", "skills"),
                                                Field(&R::Plugins, "Plugins", "plugins"),
                                            });
  return r;
}

// ---- Topics

const Record& TopicListParams::Schema() {
  using R = TopicListParams;
  // Topics are listed within one workspace, so both the epoch and the workspace id are part of the
  // request, including when a cursor continues an earlier page.
  static const Record r = Record::Of<R>(
      "TopicListParams", {
                             Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                             Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                             Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                             Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                         });
  return r;
}

const Record& TopicSummary::Schema() {
  using R = TopicSummary;
  // Counts and millisecond times may be zero but not negative. A topic with no sessions yet is
  // therefore a valid summary, which TopicCreateResult depends on.
  static const Record r = Record::Of<R>(
      "TopicSummary",
      {
          Field(&R::TopicID, "TopicID", "topicId"),
          Field(&R::Title, "Title", "title", "nonempty"),
          Field(&R::CreatedAtMs, "CreatedAtMs", "createdAtMs", "min=0"),
          Field(&R::SessionCount, "SessionCount", "sessionCount", "min=0"),
          Field(&R::LastActivityAtMs, "LastActivityAtMs", "lastActivityAtMs", "min=0"),
      });
  return r;
}

base::Error TopicListResult::Validate() const { return validatePaging(HasMore, NextCursor); }

const Record& TopicListResult::Schema() {
  using R = TopicListResult;
  static const Record r = Record::Of<R>(
      "TopicListResult", {
                             Field(&R::Items, "Items", "items"),
                             Field(&R::HasMore, "HasMore", "hasMore"),
                             Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                         });
  return r;
}

const Record& TopicCreateParams::Schema() {
  using R = TopicCreateParams;
  // Title is optional on creation but nonempty in the result, so the host has to supply one when
  // the caller gives none.
  static const Record r =
      Record::Of<R>("TopicCreateParams", {
                                             Embed<R, HostMutation>("HostMutation"),
                                             Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                                             Field(&R::Title, "Title", "title,omitempty"),
                                         });
  return r;
}

base::Error TopicCreateResult::Validate() const {
  // A topic cannot start with sessions in it. A count of 1 would satisfy the schema's min=0, so
  // this check is what makes the reply to a create request strict.
  if (SessionCount != 0) return validationError("new Topic sessionCount must be zero");
  return {};
}

const Record& TopicCreateResult::Schema() {
  using R = TopicCreateResult;
  static const Record r = Record::Of<R>(
      "TopicCreateResult", {
                               Field(&R::TopicID, "TopicID", "topicId"),
                               Field(&R::Title, "Title", "title", "nonempty"),
                               Field(&R::CreatedAtMs, "CreatedAtMs", "createdAtMs", "min=0"),
                               Field(&R::SessionCount, "SessionCount", "sessionCount", "min=0"),
                           });
  return r;
}

const Record& TopicRenameParams::Schema() {
  using R = TopicRenameParams;
  // The title is required and nonempty here, unlike on creation: a rename cannot be used to clear
  // a title and fall back to one chosen by the host.
  static const Record r =
      Record::Of<R>("TopicRenameParams", {
                                             Embed<R, HostMutation>("HostMutation"),
                                             Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                                             Field(&R::TopicID, "TopicID", "topicId"),
                                             Field(&R::Title, "Title", "title", "nonempty"),
                                         });
  return r;
}

const Record& TopicRenameResult::Schema() {
  using R = TopicRenameResult;
  // Sends the title back, so the caller can display what the host reports instead of assuming its
  // own text was kept unchanged.
  static const Record r =
      Record::Of<R>("TopicRenameResult", {
                                             Field(&R::Title, "Title", "title", "nonempty"),
                                         });
  return r;
}

const Record& TopicDeleteParams::Schema() {
  using R = TopicDeleteParams;
  static const Record r =
      Record::Of<R>("TopicDeleteParams", {
                                             Embed<R, HostMutation>("HostMutation"),
                                             Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                                             Field(&R::TopicID, "TopicID", "topicId"),
                                         });
  return r;
}

const Record& TopicDeleteResult::Schema() {
  using R = TopicDeleteResult;
  // Deleted is bound to true in the same way as the detach reply; any other outcome needs a
  // different channel than this record.
  static const Record r =
      Record::Of<R>("TopicDeleteResult", {
                                             Field(&R::Deleted, "Deleted", "deleted", "true"),
                                         });
  return r;
}

const Record& TopicTrashParams::Schema() {
  using R = TopicTrashParams;
  // Takes the same inputs as deletion, so the method name alone separates the two requests. Their
  // results differ and must not be interchanged.
  static const Record r =
      Record::Of<R>("TopicTrashParams", {
                                            Embed<R, HostMutation>("HostMutation"),
                                            Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                                            Field(&R::TopicID, "TopicID", "topicId"),
                                        });
  return r;
}

const Record& TopicTrashResult::Schema() {
  using R = TopicTrashResult;
  // Trashing reports a disposition and a count instead of a flag fixed to true. Zero is allowed,
  // which covers a topic that held no sessions.
  static const Record r =
      Record::Of<R>("TopicTrashResult",
                    {
                        Field(&R::Disposition, "Disposition", "disposition"),
                        Field(&R::TrashedSessions, "TrashedSessions", "trashedSessions", "min=0"),
                    });
  return r;
}

// ---- The methods

std::vector<MethodRecords> HostMethods() {
  // The Records come in by reference and leave as pointers, so only objects with static lifetime
  // may be passed; a temporary Record would leave a dangling pointer. Both parameters have the
  // same type, so swapping params and result would compile without complaint. The class is also
  // plain text, and a misspelled one gets past the compiler.
  auto m = [](std::string_view name, std::string_view cls, const Record& params,
              const Record& result) {
    return MethodRecords{name, OperationClass(std::string(cls)), &params, &result};
  };
  // A new vector is returned on each call, but its pointers lead to the same shared Records. The
  // first call also builds any of these schemas not used before. Nested types such as LeaseInfo or
  // DirectoryItem have no row because they are not the params or result of a method. To add a
  // method, pick the class that fits its params: host_query requests here carry expectedHostEpoch,
  // host_mutation requests embed HostMutation, and connection requests do neither.
  return {
      m("remote/initialize", "connection", InitializeParams::Schema(), InitializeResult::Schema()),
      m("remote/ping", "connection", PingParams::Schema(), PingResult::Schema()),
      m("remote/detach", "connection", DetachParams::Schema(), DetachResult::Schema()),
      m("host/capabilities", "host_query", HostCapabilitiesParams::Schema(),
        HostCapabilitiesResult::Schema()),
      m("host/configSummary", "host_query", HostConfigSummaryParams::Schema(),
        HostConfigSummaryResult::Schema()),
      m("workspace/browse", "host_query", WorkspaceBrowseParams::Schema(),
        WorkspaceBrowseResult::Schema()),
      m("workspace/open", "host_mutation", WorkspaceOpenParams::Schema(),
        WorkspaceOpenResult::Schema()),
      m("workspace/list", "host_query", WorkspaceListParams::Schema(),
        WorkspaceListResult::Schema()),
      m("workspace/close", "host_mutation", WorkspaceCloseParams::Schema(),
        WorkspaceCloseResult::Schema()),
      m("catalog/workspace", "host_query", WorkspaceCatalogParams::Schema(),
        WorkspaceCatalogResult::Schema()),
      m("catalog/session", "session_query", SessionCatalogParams::Schema(),
        SessionCatalogResult::Schema()),
      m("topic/list", "host_query", TopicListParams::Schema(), TopicListResult::Schema()),
      m("topic/create", "host_mutation", TopicCreateParams::Schema(), TopicCreateResult::Schema()),
      m("topic/rename", "host_mutation", TopicRenameParams::Schema(), TopicRenameResult::Schema()),
      m("topic/delete", "host_mutation", TopicDeleteParams::Schema(), TopicDeleteResult::Schema()),
      m("topic/trash", "host_mutation", TopicTrashParams::Schema(), TopicTrashResult::Schema()),
  };
}

}  // namespace kestovan::remote::protocol
