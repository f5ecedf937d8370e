// The schema contract table: per record, the cross-field rules its own check enforces, in the
// notation of the published contract. Descriptive only: no check reads it.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

// The record is built on the first call, in a local static whose initialisation is thread-safe,
// and the returned reference stays valid while the program runs. The two Schema() functions below
// work the same way.
const Record& SchemaVariant::Schema() {
  using R = SchemaVariant;
  static const Record r = Record::Of<R>(
      "SchemaVariant", {
                           Field(&R::Values, "Values", "values,omitempty"),
                           Field(&R::Required, "Required", "required,omitempty"),
                           Field(&R::Forbidden, "Forbidden", "forbidden,omitempty"),
                           Field(&R::RequiredTrue, "RequiredTrue", "requiredTrue,omitempty"),
                           Field(&R::RequiredFalse, "RequiredFalse", "requiredFalse,omitempty"),
                       });
  return r;
}

// Property names the member whose value selects the variant, such as "kind", "reason" or "scope"
// in the table below.
const Record& SchemaDiscriminator::Schema() {
  using R = SchemaDiscriminator;
  static const Record r = Record::Of<R>("SchemaDiscriminator",
                                        {
                                            Field(&R::Property, "Property", "property,omitempty"),
                                            Field(&R::Variants, "Variants", "variants,omitempty"),
                                        });
  return r;
}

// A contract may hold invariants, a discriminator or both; GitCommitDetailResult uses both.
const Record& SchemaValidation::Schema() {
  using R = SchemaValidation;
  static const Record r = Record::Of<R>(
      "SchemaValidation", {
                              Field(&R::Invariants, "Invariants", "invariants,omitempty"),
                              Field(&R::Discriminator, "Discriminator", "discriminator,omitempty"),
                          });
  return r;
}

namespace {
namespace contracts_detail {

using Keys = std::vector<std::string>;

// For records whose rules do not depend on a selecting member; the discriminator keeps its
// default.
SchemaValidation invariants(Keys items) {
  SchemaValidation v;
  v.Invariants = std::move(items);
  return v;
}

// All five lists have the same type, so swapped arguments still compile. An empty list holds a
// place: the "text" variant of FilePreviewResult requires body, forbids nothing, requires nothing
// to be true and requires binary to be false.
SchemaVariant variant(Keys values, Keys required, Keys forbidden, Keys required_true = {},
                      Keys required_false = {}) {
  SchemaVariant v;
  v.Values = std::move(values);
  v.Required = std::move(required);
  v.Forbidden = std::move(forbidden);
  v.RequiredTrue = std::move(required_true);
  v.RequiredFalse = std::move(required_false);
  return v;
}

// Items carries the rules that the variants' member lists cannot express, such as comparisons
// between numbers; it may be empty.
SchemaValidation discriminated(Keys items, std::string property,
                               std::vector<SchemaVariant> variants) {
  SchemaValidation v;
  v.Invariants = std::move(items);
  v.Discriminator = SchemaDiscriminator{std::move(property), std::move(variants)};
  return v;
}

}  // namespace contracts_detail
}  // namespace

// Fills the table by assignment, so a record name used twice would silently keep only its later
// contract.
std::map<std::string, SchemaValidation> buildCustomSchemaContracts() {
  using namespace contracts_detail;
  std::map<std::string, SchemaValidation> t;
  t["BuildID"] = invariants({
      "productVersion:trimmed_nonempty",
      "sourceRevision:full_lowercase_git_commit_with_optional_dirty",
      "protocolVersion:trimmed_nonempty",
      "schemaHash:sha256_prefixed_lowercase_hex",
  });
  t["RuntimeTarget"] = invariants({"workspaceId:trimmed_nonempty", "sessionId:trimmed_nonempty"});
  t["WorkspaceBrowseParams"] = invariants({"mutually_exclusive(directoryRef,typedPath)"});
  t["ProfilePatch"] =
      invariants({"at_least_one(model,effort,collaborationMode,tokenMode,toolApprovalMode,goal)"});
  // A member in neither list is optional: "new" forbids topicId and leaves title open.
  t["TopicSelection"] = discriminated({}, "kind",
                                      {
                                          variant({"existing"}, {"topicId"}, {"title"}),
                                          variant({"new"}, {}, {"topicId"}),
                                      });
  t["TopicCreateResult"] = invariants({"sessionCount=0"});
  t["PendingPrompt"] = discriminated({}, "kind",
                                     {
                                         variant({"approval"}, {"approval"}, {"ask"}),
                                         variant({"ask"}, {"ask"}, {"approval"}),
                                     });
  // Together the two rules make the three members pairwise exclusive, so a request carries at most
  // one of them.
  t["SessionSubmitParams"] = invariants({
      "deliveryRecovery:forbids(editedOriginal,invocations)",
      "editedOriginal:forbids(invocations)",
  });
  // The snapshotRequired rule is one item split over two adjacent literals. It depends on kind and
  // on effect, so it cannot be a plain list of a variant: a completed result needs true for
  // runtime_replaced, false for none, and may have either for state_changed.
  t["SessionSubmitResult"] = discriminated(
      {"snapshotRequired:false_for(kind=turn|operation|effect=none),true_for(effect=runtime_"
       "replaced|session_replaced),optional_for(effect=state_changed)"},
      "kind",
      {
          variant({"turn"}, {"turnId"}, {"operationId", "operation", "effect"}),
          variant({"operation"}, {"operationId", "operation"}, {"turnId", "effect"}),
          variant({"completed"}, {"effect"}, {"turnId", "operationId", "operation"}),
      });
  t["PromptAnswerParams"] = invariants({"answers.questionId:unique"});
  t["GitCommitDetailParams"] = invariants({"path:forbids(cursor,limit)"});
  t["ResearchListParams"] = invariants({"cursor:empty_or_canonical_signed_research_cursor_shape"});
  t["ResearchFindingsParams"] =
      invariants({"cursor:empty_or_canonical_signed_research_cursor_shape"});
  // With sizeBytes 1000 and returnedBytes 600, a patch is truncated and gives byte_limit as its
  // reason; with 600 and 600 it is not and gives none. That is why truncationReason is not in the
  // variant's required list, and nextCursor is likewise left out for files because it follows
  // hasMore.
  t["GitCommitDetailResult"] = discriminated(
      {
          "patch:returnedBytes<=sizeBytes",
          "patch:truncated=iff(sizeBytes>returnedBytes)",
          "patch:truncationReason=byte_limit_iff_truncated",
          "files:hasMore=iff(nextCursor_present)",
      },
      "kind",
      {
          variant({"files"}, {"files", "hasMore"},
                  {"path", "body", "sizeBytes", "returnedBytes", "truncated", "truncationReason"}),
          variant({"patch"}, {"path", "body", "sizeBytes", "returnedBytes", "truncated"},
                  {"files", "hasMore", "nextCursor"}),
      });
  // Truncation here drops the diff and its figures altogether, but still needs the source to be
  // named.
  t["WorkspaceChangeDetailResult"] = invariants({
      "source_absent:forbids(diff,added,removed,binary,truncated)",
      "truncated:requires(source)",
      "truncated:forbids(diff,added,removed,binary)",
  });
  // Images and PDFs count as binary too: they carry no body, return 0 bytes and are never marked
  // truncated, whatever their size.
  t["FilePreviewResult"] = discriminated(
      {
          "text:returnedBytes<=sizeBytes",
          "text:truncated=iff(sizeBytes>returnedBytes)",
          "text:truncationReason=byte_limit_iff_truncated",
          "nontext:returnedBytes=0",
          "nontext:truncated=false",
      },
      "kind",
      {
          variant({"text"}, {"body"}, {}, {}, {"binary"}),
          variant({"binary", "image", "pdf"}, {}, {"body", "truncationReason"}, {"binary"},
                  {"truncated"}),
      });
  // The ping interval is a third of the lease time. PingResult states the same 30000, so the two
  // entries must change together.
  t["LeaseInfo"] = invariants({"ttlMs=30000", "pingIntervalMs=10000"});
  t["PingResult"] = invariants({"leaseTtlMs=30000"});
  // 8388608 bytes is 8 MiB, the same bound SessionContentResult puts on totalBytes.
  t["ExternalizedField"] = invariants({
      "totalBytes<=8388608",
      "truncated:requires(originalBytes>totalBytes,truncationReason)",
      "not_truncated:forbids(originalBytes,truncationReason)",
  });
  // For turns 30 to 50 of 50, actualTurns is 20, and hasOlder is true with a cursor present,
  // because 30 is above 0. A page starting at turn 0 has neither.
  t["HistoryPage"] = invariants({
      "0<=startTurn<=endTurn<=totalTurns",
      "actualTurns=endTurn-startTurn",
      "hasOlder=iff(startTurn>0)",
      "hasOlder=iff(nextCursor_present)",
      "externalized.jsonPointer:unique_and_schema_marked",
  });
  // A 600000-byte content read in full chunks gives nextOffset 262144, then 524288; the last chunk
  // holds 75712 bytes and has no nextOffset.
  t["SessionContentResult"] = invariants({
      "dataBase64:valid_base64",
      "decodedBytes<=262144",
      "offset+decodedBytes<=totalBytes<=8388608",
      "nonfinal:nextOffset=offset+decodedBytes",
      "final:nextOffset_absent",
  });
  // Both ids may be absent, but not both present.
  t["SessionEvent"] = invariants({
      "seq>=1",
      "at_most_one(turnId,operationId)",
      "event.kind:eventwire_registered",
      "externalized.jsonPointer:unique_and_schema_marked",
  });
  t["SessionSnapshot"] = invariants({
      "history.snapshotId=snapshotId",
      "runtime.liveEvents.kind:eventwire_registered",
      "externalized.jsonPointer:unique_and_schema_marked",
  });
  // The reasons ask for more step by step: nothing, then a new epoch, then a new target together
  // with its epoch. One variant can serve several values, as the first does.
  t["SessionResyncRequired"] = discriminated(
      {}, "reason",
      {
          variant({"queue_overflow", "state_changed"}, {},
                  {"replacementTarget", "replacementRuntimeEpoch"}),
          variant({"runtime_replaced"}, {"replacementRuntimeEpoch"}, {"replacementTarget"}),
          variant({"target_replaced"}, {"replacementTarget", "replacementRuntimeEpoch"}, {}),
      });
  t["CatalogChanged"] =
      discriminated({"kinds:nonempty_unique", "affectedWorkspaceIds:unique"}, "scope",
                    {
                        variant({"host"}, {}, {"affectedWorkspaceIds"}),
                        variant({"workspace"}, {"affectedWorkspaceIds"}, {}),
                    });
  // Truncation is tied to the presence of a reason, not to totalItems being larger than
  // returnedItems.
  t["FileSearchResult"] = invariants({
      "returnedItems=len(entries)",
      "totalItems>=returnedItems",
      "truncated=iff(truncationReason_present)",
  });
  t["GitHistoryResult"] = invariants({
      "returnedItems=len(commits)",
      "truncated=iff(truncationReason=history_limit)",
  });
  // The two dynamic features may be on or off, while the limits must equal the frozen ones
  // exactly.
  t["Capabilities"] = invariants({
      "features.coreSession=true",
      "features.primaryFileQueries=true",
      "features.userShell=true",
      "features.jobCancel=true",
      "features.memory:dynamic",
      "features.research:dynamic",
      "deferred_features=false",
      "limits=frozen_remote_v1",
  });
  t["RemoteErrorData"] = invariants({
      "kestovanCode:selects_frozen_retryable_action_command",
      "expected:paired_with(actual)",
      "expected_actual:bounded_path_free_tokens",
      "HOST_BUSY:requires_nonnegative(retryAfterMs)",
      "other_errors:forbid(retryAfterMs)",
      "REWIND_PARTIAL:requires(snapshotRequired=true,at_least_one_change_flag=true)",
      "other_errors:forbid(change_flags,snapshotRequired)",
  });
  // Both arrays may be empty but not null.
  t["BrokerProviderRequest"] = invariants({
      "messages:non_null_array",
      "tools:non_null_array",
      "tools.parameters:valid_json_object",
      "maxTokens>=0",
  });
  // The error rule works in both directions; the usage rule works in one, so it does not forbid
  // usage on other chunk types.
  t["BrokerProviderChunk"] = invariants({
      "argChars>=0",
      "type=error:requires(error)",
      "type!=error:forbids(error)",
      "type=usage:requires(usage)",
  });
  t["BrokerStreamOpenParams"] = invariants({
      "streamId:trimmed_nonempty",
      "providerRef:trimmed_nonempty",
      "request:typed_provider_request",
  });
  t["BrokerStreamChunkParams"] = invariants({
      "streamId:trimmed_nonempty",
      "seq>=1",
      "chunk:typed_provider_chunk",
  });
  // These page results share a single rule. The loop runs last and assigns, so a name listed here
  // must not have a contract of its own above, or that one would be replaced.
  for (const char* paged :
       {"WorkspaceBrowseResult", "WorkspaceListResult", "SessionListResult", "TopicListResult",
        "SessionTrashListResult", "ComposerHistoryResult", "ResearchListResult",
        "ResearchFindingsResult", "FileListResult", "WorkspaceChangesResult", "JobListResult"}) {
    t[paged] = invariants({"hasMore=iff(nextCursor_present)"});
  }
  return t;
}

// Built once, on the first call, and shared read-only afterwards; callers may keep the reference.
const std::map<std::string, SchemaValidation>& SchemaContracts() {
  static const std::map<std::string, SchemaValidation> table = buildCustomSchemaContracts();
  return table;
}

}  // namespace kestovan::remote::protocol
