/*
 * Declares the field tables for the workspace, session, job, composer, file, git, memory, skill
 * and research requests and replies, then lists the methods that use them. A Schema() table binds
 * struct members to JSON keys and per-field rule strings, while Validate() holds the rules that
 * span several fields, such as a byte count that must agree with a truncation flag. Research list
 * requests also have the shape of their paging cursor checked. FileMethods() joins method name,
 * operation class and the two tables by address, so the tables must outlive the list it returns.
 */
#include "remote/protocol/records_files.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

// ---- Record checks

base::Error WorkspaceChangesResult::Validate() const { return validatePaging(HasMore, NextCursor); }
// The paged list results share one rule about the has-more flag and the next cursor, so they hand
// both values to validatePaging instead of testing them here. The "files" form of
// GitCommitDetailResult calls the same helper, which means a change to the paging rule reaches
// that reply as well as these.
base::Error JobListResult::Validate() const { return validatePaging(HasMore, NextCursor); }
base::Error ComposerHistoryResult::Validate() const { return validatePaging(HasMore, NextCursor); }
base::Error FileListResult::Validate() const { return validatePaging(HasMore, NextCursor); }
base::Error ResearchListResult::Validate() const { return validatePaging(HasMore, NextCursor); }
base::Error ResearchFindingsResult::Validate() const { return validatePaging(HasMore, NextCursor); }

// Source decides which of two forms is legal. With a nonempty Source, the reply carries either
// patch data or the truncated flag, not both: Added = 3 with Truncated false passes, Added = 3
// with Truncated true fails. With an empty Source the reply must be blank altogether, so Truncated
// alone is already an error.
base::Error WorkspaceChangeDetailResult::Validate() const {
  // One nonzero or nonempty member is enough to count as patch data. A new patch member has to be
  // added to this expression, or both branches below would let it through unnoticed.
  const bool patch_fields = !Diff.empty() || Added != 0 || Removed != 0 || Binary;
  if (!Source.empty()) {
    if (Truncated && patch_fields) {
      return validationError("truncated workspace change detail must omit patch fields");
    }
    // Source with no patch data and no truncation is accepted too, so a reader can't take a
    // nonempty Source as proof that there is a diff to show.
    return {};
  }
  if (patch_fields || Truncated) {
    return validationError("workspace change detail without source must be empty");
  }
  return {};
}

// Checks the counters against the entries first, then against each other, then the truncation
// pair. After the first test ReturnedItems is known to equal the real entry count, so the later
// comparison with TotalItems is made against a verified number.
base::Error FileSearchResult::Validate() const {
  // size() is unsigned while the counter is a signed 64-bit value. The cast keeps the comparison
  // signed, so a negative ReturnedItems can't turn into a huge unsigned number.
  if (ReturnedItems != static_cast<int64_t>(Entries.size())) {
    return validationError("returnedItems must match entries length");
  }
  // Zero means that no total was given, which fits the omitempty tag on totalItems in the table.
  // With 3 entries, a total of 0 or 3 or 10 passes and a total of 2 fails.
  if (TotalItems != 0 && TotalItems < ReturnedItems) {
    return validationError("totalItems is smaller than returnedItems");
  }
  // The negation turns the reason into a yes/no value, "a reason is given", which must equal the
  // flag. It catches both mistakes at once: a truncated result without a reason, and a reason on a
  // complete result. The wording of the reason is free here, unlike in previews and Git history.
  if (Truncated != !TruncationReason.empty()) {
    return validationError("search truncation reason must be present exactly when truncated");
  }
  return {};
}

// Splits on Kind. A "text" preview must bring a body with byte counts that agree, and any other
// Kind takes the path at the end, where the reply may describe the file but not carry content. A
// new Kind that delivers content therefore needs its own branch before that final test, or it
// would be rejected.
base::Error FilePreviewResult::Validate() const {
  if (Kind == "text") {
    // Body is tested for presence, not for length, so an empty text file still passes as long as
    // an empty body is set. Ruling out ReturnedBytes > SizeBytes here matters for the next test,
    // where such a pair would otherwise look like a complete, untruncated preview.
    if (Binary || !Body || ReturnedBytes > SizeBytes) {
      return validationError("text preview has inconsistent binary or byte fields");
    }
    // The flag is fully determined by the two counts. With the table's cap of 262144 returned
    // bytes, a 300000-byte file gives 262144 < 300000, so Truncated must be true; a 10-byte file
    // returned whole gives 10 < 10, so it must be false.
    if (Truncated != (ReturnedBytes < SizeBytes)) {
      return validationError("text preview truncated must match returned bytes");
    }
    // Picks the test by the flag: a cut preview must name exactly "byte_limit", and a complete one
    // must leave the reason empty.
    if (Truncated ? TruncationReason != "byte_limit" : !TruncationReason.empty()) {
      return validationError("text preview truncation must use byte_limit");
    }
    return {};
  }
  // A body that is present but empty carries nothing: the preview is still metadata only.
  if (!Binary || ReturnedBytes != 0 || (Body && !Body->empty()) || Truncated ||
      !TruncationReason.empty()) {
    // Reaching this takes just one deviation: Binary not set, a nonzero byte count, a nonempty
    // body, the truncated flag or a reason. SizeBytes is left out of the test, since the size of
    // the file is part of the metadata.
    return validationError("binary, image, and pdf previews are metadata only");
  }
  return {};
}

// Git history has no cursor, so a cut list is reported through the flag and its fixed reason
// rather than through a next page.
base::Error GitHistoryResult::Validate() const {
  if (ReturnedItems != static_cast<int64_t>(Commits.size())) {
    return validationError("returnedItems must match commits length");
  }
  // Compares the flag with "is the reason exactly history_limit". Truncated true with an empty or
  // different reason fails, and so does history_limit on a list that is not marked as truncated.
  if (Truncated != (TruncationReason == "history_limit")) {
    return validationError("Git history truncation must use history_limit");
  }
  return {};
}

// One request type serves two questions. Without a path it asks for the commit's file list, which
// can be paged; with a path it asks about one file, where a cursor or page size has no meaning.
// Limit 0 counts as not given, so a path with Limit 0 passes and a path with Limit 50 fails.
base::Error GitCommitDetailParams::Validate() const {
  if (!Path.empty() && (!Cursor.empty() || Limit != 0)) {
    return validationError("path forbids cursor and limit");
  }
  return {};
}

// Kind selects one of two disjoint forms, and each branch first demands its own fields and then
// refuses those of the other form. A field added to one form should be added to the refusal test
// of the other branch as well, or mixed replies would pass.
base::Error GitCommitDetailResult::Validate() const {
  if (Kind == "files") {
    // Presence has to be settled before anything else, because HasMore is dereferenced at the end
    // of this branch. An empty file list is fine as long as the list itself is set.
    if (!Files || !HasMore) return validationError("files result requires files and hasMore");
    // Body, SizeBytes, ReturnedBytes and Truncated are tested for presence, not value. A files
    // reply that carries sizeBytes 0 or truncated false is rejected just like one with real patch
    // data.
    if (!Path.empty() || Body || SizeBytes || ReturnedBytes || Truncated ||
        !TruncationReason.empty()) {
      return validationError("files result contains patch fields");
    }
    // Here the flag may be absent in general, so it is unwrapped before going to the same helper
    // as the plain list results.
    return validatePaging(*HasMore, NextCursor);
  }
  if (Kind == "patch") {
    // The counts and the flag must be present even when they are zero or false, so an empty patch
    // still states 0 bytes of 0 and truncated false. This test also protects the dereferences
    // further down in the branch.
    if (Path.empty() || !Body || !SizeBytes || !ReturnedBytes || !Truncated) {
      return validationError(
          "patch result requires path, body, sizeBytes, returnedBytes, and truncated");
    }
    // The mirror image of the refusal in the files branch. A present HasMore counts as a page
    // field even when it holds false.
    if (Files || HasMore || !NextCursor.empty()) {
      return validationError("patch result contains file-page fields");
    }
    // Must come before the truncation test: with 5 bytes returned of 3, the comparison 5 < 3 is
    // false, so a reply marked as not truncated would pass that test with impossible counts.
    if (*ReturnedBytes > *SizeBytes)
      return validationError("patch returnedBytes exceeds sizeBytes");
    // The table caps returnedBytes at 1048576. A patch of 2000000 bytes cut at that cap gives
    // 1048576 < 2000000, so the flag must be true, and the next test then requires "byte_limit".
    if (*Truncated != (*ReturnedBytes < *SizeBytes)) {
      return validationError("patch truncated must match returned bytes");
    }
    if (*Truncated ? TruncationReason != "byte_limit" : !TruncationReason.empty()) {
      return validationError("patch truncation must use byte_limit");
    }
  }
  return {};
}

// The two research requests are the ones in this group whose cursor is checked for shape when the
// parameters are validated. TaskID in the findings request is not compared with the task named
// inside the cursor at this point.
base::Error ResearchListParams::Validate() const { return validateResearchCursorShape(Cursor); }
base::Error ResearchFindingsParams::Validate() const { return validateResearchCursorShape(Cursor); }

// ---- Research cursors

namespace {

// The JSON object in front of a research cursor's signature.
struct researchCursorWireShape {
  // Starts at 0, which is not an accepted version. A cursor without "v" therefore parses but fails
  // the later test for version 1, with no separate "missing" state needed. The empty strings below
  // work the same way for the fields that are required.
  int64_t Version = 0;
  std::string Target;
  std::string Incarnation;
  std::string Method;
  // May stay empty: the shape check requires Target, Incarnation, Method and Revision, but not
  // this one, so a cursor that belongs to no single task is still well formed.
  std::string TaskID;
  std::string Revision;
  // Unlike the version, the default is a valid value here. A cursor without "o" is read as offset
  // 0, and negative offsets are refused by the caller.
  int64_t Offset = 0;
};

// The decoded cursor is the JSON text followed directly by this many bytes, with no separator or
// length field. The split point is found by counting back from the end, so changing this number
// moves the end of the JSON as well.
constexpr size_t kResearchCursorSignatureBytes = 32;

// Reads the wire shape from JSON text: an object whose named keys, where present and not null,
// hold values of their types (integer literals that fit 64 bits for "v" and "o", "-0" included;
// strings for the rest); other keys are ignored. False when the text is not such an object.
bool parseResearchCursorWireShape(std::string_view text, researchCursorWireShape& out) {
  // Numbers stay literal: "1.0", "1e0" and "-0.0" are not integers, "-0" is.
  base::Result<base::Json> parsed = base::ParseJsonKeepNumbers(text);
  // The result has to be tested for failure before it is looked into. Valid JSON that is an array,
  // a string or a number is refused here, since the key lookups below need an object.
  if (!parsed || !parsed->is_object()) return false;
  const base::Json& obj = *parsed;
  // Reads one integer by key. True means "nothing wrong", not "found": an absent key or a null
  // leaves dst at its default, and the caller decides whether that default is acceptable.
  auto integer = [&](const char* key, int64_t& dst) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // Numbers are held as their literal text by the parse above, so a value in another form, such
    // as a quoted "1", is not taken as a number.
    if (!base::IsRawJson(*it)) return false;
    // The copy is kept in a named variable because from_chars works on raw pointers into it, and
    // both pointers must stay valid until the final comparison.
    const std::string literal = base::RawJsonText(*it);
    // Refuses fractions and exponents even when their value is whole, so 1.0 and 1e0 do not count
    // as version 1.
    if (literal.find_first_of(".eE") != std::string::npos) return false;
    const char* end = literal.data() + literal.size();
    // from_chars reports overflow instead of wrapping: 9223372036854775807 is accepted and
    // 9223372036854775808 gives an out-of-range error. The test that ptr reached the end refuses
    // literals with characters left over, and "-0" comes out as plain 0.
    auto [ptr, ec] = std::from_chars(literal.data(), end, dst);
    return ec == std::errc() && ptr == end;
  };
  // The string counterpart of the reader above, with the same treatment of absent and null keys.
  // An explicit empty string is accepted here and ends up the same as a missing key, so the
  // caller's empty() tests cover both.
  auto text_field = [&](const char* key, std::string& dst) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  // Stops at the first field of the wrong type, which can leave out partly filled. That is
  // harmless as long as callers ignore the struct after a false result, as
  // validateResearchCursorShape does by testing the return value first.
  return integer("v", out.Version) && text_field("t", out.Target) &&
         text_field("i", out.Incarnation) && text_field("m", out.Method) &&
         text_field("k", out.TaskID) && text_field("r", out.Revision) && integer("o", out.Offset);
}

}  // namespace

// Decodes the cursor, cuts off the signature and checks that the JSON in front has the expected
// fields. This is a test of form: the signature bytes are cut away without being compared with
// anything here, so success says nothing about who issued the cursor or whether its revision is
// still current.
base::Error validateResearchCursorShape(std::string_view cursor) {
  // An empty cursor means that none was sent, as on a request for the first page, and is valid.
  if (cursor.empty()) return {};
  // Decoding yields a string of raw bytes, which must stay alive for the rest of the function
  // because the body below is a view into it.
  base::Result<std::string> raw = base::Base64RawURLDecode(cursor);
  // The order matters: the decode result is tested before its size is read. A size of exactly 32
  // is refused because no JSON would be left, and ruling out shorter input keeps the later
  // subtraction from wrapping around. Encoding the bytes again and comparing accepts one spelling
  // per value: "QQ" and "QR" carry the same byte and differ just in unused bits, but the encoder
  // produces "QQ".
  if (!raw || raw->size() <= kResearchCursorSignatureBytes ||
      base::Base64RawURLEncode(*raw) != cursor) {
    return validationError("cursor has invalid Research cursor encoding");
  }
  // For 100 decoded bytes the body is the first 68. At least one byte is left after the size test
  // above, and whether it is real JSON is for the parser to decide.
  const std::string_view body =
      std::string_view(*raw).substr(0, raw->size() - kResearchCursorSignatureBytes);
  researchCursorWireShape shape;
  // Absent fields still hold their defaults here, so this line is what makes them required. The
  // text {"v":1,"t":"a","i":"b","m":"c","r":"d"} passes with an empty TaskID and offset 0, while
  // the same text without "r" fails on the empty Revision.
  if (!parseResearchCursorWireShape(body, shape) || shape.Version != 1 || shape.Target.empty() ||
      shape.Incarnation.empty() || shape.Method.empty() || shape.Revision.empty() ||
      shape.Offset < 0) {
    return validationError("cursor has invalid Research cursor shape");
  }
  return {};
}

// ---- Field tables

const Record& WorkspaceChangesParams::Schema() {
  using R = WorkspaceChangesParams;
  // A function-local static is built on the first call, with thread-safe initialization, and the
  // same object is returned from then on. The other tables follow this pattern, which lets callers
  // keep the address. Embed names a whole type without a JSON key of its own, so the shared query
  // fields are maintained at RuntimeQuery and not copied into each request.
  static const Record r = Record::Of<R>(
      "WorkspaceChangesParams", {
                                    Embed<R, RuntimeQuery>("RuntimeQuery"),
                                    Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                                    Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                                });
  return r;
}

// The JSON key is not always the member name in lower case: LatestTimeMs travels as "latestTime",
// without the unit. Renaming a member is a local change, but changing the key string changes the
// wire format.
const Record& ChangedFile::Schema() {
  using R = ChangedFile;
  static const Record r = Record::Of<R>(
      "ChangedFile", {
                         Field(&R::Path, "Path", "path", "nonempty,relativePath"),
                         Field(&R::OldPath, "OldPath", "oldPath,omitempty", "relativePath"),
                         Field(&R::Sources, "Sources", "sources"),
                         Field(&R::GitStatus, "GitStatus", "gitStatus,omitempty"),
                         Field(&R::Turns, "Turns", "turns,omitempty"),
                         Field(&R::LatestPrompt, "LatestPrompt", "latestPrompt,omitempty"),
                         Field(&R::LatestTimeMs, "LatestTimeMs", "latestTime,omitempty", "min=0"),
                     });
  return r;
}

// GitAvailable and HasMore have no omitempty tag, unlike the branch and the cursor. Their false
// values carry meaning for the reader, so the tags keep them apart from fields that may be left
// out.
const Record& WorkspaceChangesResult::Schema() {
  using R = WorkspaceChangesResult;
  static const Record r = Record::Of<R>(
      "WorkspaceChangesResult", {
                                    Field(&R::Files, "Files", "files"),
                                    Field(&R::GitAvailable, "GitAvailable", "gitAvailable"),
                                    Field(&R::GitBranch, "GitBranch", "gitBranch,omitempty"),
                                    Field(&R::HasMore, "HasMore", "hasMore"),
                                    Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                                });
  return r;
}

const Record& WorkspaceChangeDetailParams::Schema() {
  using R = WorkspaceChangeDetailParams;
  static const Record r = Record::Of<R>(
      "WorkspaceChangeDetailParams", {
                                         Embed<R, RuntimeQuery>("RuntimeQuery"),
                                         Field(&R::Path, "Path", "path", "nonempty,relativePath"),
                                     });
  return r;
}

// The fields are all tagged omitempty because a reply with nothing to report is legal. Validate()
// insists that such a reply is blank in every one of these six fields when Source is empty.
const Record& WorkspaceChangeDetailResult::Schema() {
  using R = WorkspaceChangeDetailResult;
  static const Record r =
      Record::Of<R>("WorkspaceChangeDetailResult",
                    {
                        Field(&R::Diff, "Diff", "diff,omitempty"),
                        Field(&R::Source, "Source", "source,omitempty"),
                        Field(&R::Added, "Added", "added,omitempty", "min=0"),
                        Field(&R::Removed, "Removed", "removed,omitempty", "min=0"),
                        Field(&R::Binary, "Binary", "binary,omitempty"),
                        Field(&R::Truncated, "Truncated", "truncated,omitempty"),
                    });
  return r;
}

const Record& SessionContextParams::Schema() {
  using R = SessionContextParams;
  static const Record r =
      Record::Of<R>("SessionContextParams", {
                                                Embed<R, RuntimeQuery>("RuntimeQuery"),
                                            });
  return r;
}

// The token counters and requestCount use the same keys and lower bounds as in ContextView. Keep
// the two tables in step when one of them changes, so that a reader can treat both alike.
const Record& UsageSourceView::Schema() {
  using R = UsageSourceView;
  static const Record r = Record::Of<R>(
      "UsageSourceView",
      {
          Field(&R::Source, "Source", "source", "nonempty"),
          Field(&R::PromptTokens, "PromptTokens", "promptTokens", "min=0"),
          Field(&R::CompletionTokens, "CompletionTokens", "completionTokens", "min=0"),
          Field(&R::TotalTokens, "TotalTokens", "totalTokens", "min=0"),
          Field(&R::ReasoningTokens, "ReasoningTokens", "reasoningTokens", "min=0"),
          Field(&R::CacheHitTokens, "CacheHitTokens", "cacheHitTokens", "min=0"),
          Field(&R::CacheMissTokens, "CacheMissTokens", "cacheMissTokens", "min=0"),
          Field(&R::RequestCount, "RequestCount", "requestCount", "min=0"),
          Field(&R::SessionCost, "SessionCost", "sessionCost,omitempty", "min=0"),
          Field(&R::SessionCurrency, "SessionCurrency", "sessionCurrency,omitempty"),
      });
  return r;
}

// The path is held to relativePath but carries no nonempty rule, unlike the path in ChangedFile or
// FilePreviewResult. The time key keeps its unit here, "timeMs", in contrast to "latestTime" in
// ChangedFile.
const Record& ReadFileRecord::Schema() {
  using R = ReadFileRecord;
  static const Record r =
      Record::Of<R>("ReadFileRecord", {
                                          Field(&R::Path, "Path", "path", "relativePath"),
                                          Field(&R::Turn, "Turn", "turn", "min=0"),
                                          Field(&R::TimeMs, "TimeMs", "timeMs", "min=0"),
                                          Field(&R::Offset, "Offset", "offset,omitempty", "min=0"),
                                          Field(&R::Limit, "Limit", "limit,omitempty", "min=0"),
                                          Field(&R::Truncated, "Truncated", "truncated"),
                                      });
  return r;
}

// Holds two sets of counters that are easy to mix up: plain keys such as "cacheHitTokens" and
// session-wide ones such as "sessionCacheHitTokens". A wrong member pointer between them would
// still compile if the types match, so check the pointer and the key together when editing.
const Record& ContextView::Schema() {
  using R = ContextView;
  static const Record r = Record::Of<R>(
      "ContextView",
      {
          Field(&R::UsedTokens, "UsedTokens", "usedTokens", "min=0"),
          Field(&R::WindowTokens, "WindowTokens", "windowTokens", "min=0"),
          Field(&R::PromptTokens, "PromptTokens", "promptTokens", "min=0"),
          Field(&R::CompletionTokens, "CompletionTokens", "completionTokens", "min=0"),
          Field(&R::TotalTokens, "TotalTokens", "totalTokens", "min=0"),
          Field(&R::ReasoningTokens, "ReasoningTokens", "reasoningTokens", "min=0"),
          Field(&R::CacheHitTokens, "CacheHitTokens", "cacheHitTokens", "min=0"),
          Field(&R::CacheMissTokens, "CacheMissTokens", "cacheMissTokens", "min=0"),
          Field(&R::SessionCacheHitTokens, "SessionCacheHitTokens", "sessionCacheHitTokens",
                "min=0"),
          Field(&R::SessionCacheMissTokens, "SessionCacheMissTokens", "sessionCacheMissTokens",
                "min=0"),
          Field(&R::SessionCompletionTokens, "SessionCompletionTokens", "sessionCompletionTokens",
                "min=0"),
          Field(&R::RequestCount, "RequestCount", "requestCount", "min=0"),
          Field(&R::ElapsedMs, "ElapsedMs", "elapsedMs", "min=0"),
          Field(&R::SessionCost, "SessionCost", "sessionCost,omitempty", "min=0"),
          Field(&R::SessionCurrency, "SessionCurrency", "sessionCurrency,omitempty"),
          Field(&R::Sources, "Sources", "sources"),
          Field(&R::ReadFiles, "ReadFiles", "readFiles"),
      });
  return r;
}

const Record& SessionContextResult::Schema() {
  using R = SessionContextResult;
  static const Record r =
      Record::Of<R>("SessionContextResult", {
                                                Field(&R::Context, "Context", "context"),
                                            });
  return r;
}

// The currency is optional and has no rule string, so the table itself does not limit which
// currency text may be asked for.
const Record& SessionBalanceParams::Schema() {
  using R = SessionBalanceParams;
  static const Record r = Record::Of<R>("SessionBalanceParams",
                                        {
                                            Embed<R, RuntimeQuery>("RuntimeQuery"),
                                            Field(&R::Currency, "Currency", "currency,omitempty"),
                                        });
  return r;
}

const Record& SessionBalanceResult::Schema() {
  using R = SessionBalanceResult;
  static const Record r =
      Record::Of<R>("SessionBalanceResult", {
                                                Field(&R::Available, "Available", "available"),
                                                Field(&R::Display, "Display", "display"),
                                            });
  return r;
}

// The page size is declared as 1 to 1000 where it is given. The same range appears in the other
// cursor-paged requests, while FileSearchParams, which has no cursor, stops at 100.
const Record& JobListParams::Schema() {
  using R = JobListParams;
  static const Record r = Record::Of<R>(
      "JobListParams", {
                           Embed<R, RuntimeQuery>("RuntimeQuery"),
                           Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                           Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                       });
  return r;
}

const Record& JobView::Schema() {
  using R = JobView;
  static const Record r =
      Record::Of<R>("JobView", {
                                   Field(&R::ID, "ID", "id"),
                                   Field(&R::Kind, "Kind", "kind"),
                                   Field(&R::Label, "Label", "label", "nonempty"),
                                   Field(&R::Status, "Status", "status"),
                                   Field(&R::StartedAt, "StartedAt", "startedAt", "min=0"),
                               });
  return r;
}

const Record& JobListResult::Schema() {
  using R = JobListResult;
  static const Record r = Record::Of<R>(
      "JobListResult", {
                           Field(&R::Jobs, "Jobs", "jobs"),
                           Field(&R::HasMore, "HasMore", "hasMore"),
                           Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                       });
  return r;
}

// Embeds SessionMutation where the read requests embed RuntimeQuery. This choice goes together
// with the "session_mutation" class given to the method in FileMethods(), and the two should be
// changed together.
const Record& JobCancelParams::Schema() {
  using R = JobCancelParams;
  static const Record r =
      Record::Of<R>("JobCancelParams", {
                                           Embed<R, SessionMutation>("SessionMutation"),
                                           Field(&R::JobID, "JobID", "jobId"),
                                       });
  return r;
}

const Record& JobCancelResult::Schema() {
  using R = JobCancelResult;
  static const Record r =
      Record::Of<R>("JobCancelResult", {
                                           Field(&R::Disposition, "Disposition", "disposition"),
                                       });
  return r;
}

const Record& ComposerSlashArgsParams::Schema() {
  using R = ComposerSlashArgsParams;
  static const Record r =
      Record::Of<R>("ComposerSlashArgsParams", {
                                                   Embed<R, RuntimeQuery>("RuntimeQuery"),
                                                   Field(&R::Input, "Input", "input"),
                                               });
  return r;
}

const Record& SlashArgItem::Schema() {
  using R = SlashArgItem;
  static const Record r =
      Record::Of<R>("SlashArgItem", {
                                        Field(&R::Label, "Label", "label", "nonempty"),
                                        Field(&R::Insert, "Insert", "insert"),
                                        Field(&R::Hint, "Hint", "hint,omitempty"),
                                        Field(&R::Descend, "Descend", "descend"),
                                    });
  return r;
}

const Record& ComposerSlashArgsResult::Schema() {
  using R = ComposerSlashArgsResult;
  static const Record r =
      Record::Of<R>("ComposerSlashArgsResult", {
                                                   Field(&R::Items, "Items", "items"),
                                                   Field(&R::From, "From", "from", "min=0"),
                                               });
  return r;
}

// Names the host epoch and the workspace directly instead of embedding RuntimeQuery. That fits its
// method, composer/history, the one entry in FileMethods() that is classed as a host query and not
// as a session operation.
const Record& ComposerHistoryParams::Schema() {
  using R = ComposerHistoryParams;
  static const Record r =
      Record::Of<R>("ComposerHistoryParams",
                    {
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::WorkspaceID, "WorkspaceID", "workspaceId"),
                        Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                        Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                    });
  return r;
}

// AtMs is sent as plain "at", so the millisecond unit is visible in the member name but not on the
// wire.
const Record& PromptHistoryEntry::Schema() {
  using R = PromptHistoryEntry;
  static const Record r =
      Record::Of<R>("PromptHistoryEntry", {
                                              Field(&R::Text, "Text", "text", "nonempty"),
                                              Field(&R::AtMs, "AtMs", "at", "min=0"),
                                              Field(&R::Target, "Target", "target"),
                                              Field(&R::Turn, "Turn", "turn", "min=0"),
                                          });
  return r;
}

const Record& ComposerHistoryResult::Schema() {
  using R = ComposerHistoryResult;
  static const Record r = Record::Of<R>(
      "ComposerHistoryResult", {
                                   Field(&R::Entries, "Entries", "entries"),
                                   Field(&R::HasMore, "HasMore", "hasMore"),
                                   Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                               });
  return r;
}

// The path has no nonempty rule, which sets this request apart from FilePreviewParams: a listing
// does not have to name a path, while a preview must point at something.
const Record& FileListParams::Schema() {
  using R = FileListParams;
  static const Record r = Record::Of<R>(
      "FileListParams", {
                            Embed<R, RuntimeQuery>("RuntimeQuery"),
                            Field(&R::Path, "Path", "path", "relativePath"),
                            Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                            Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                        });
  return r;
}

// An entry must have a name, yet its path is held just to relativePath. FileListResult and
// FileSearchResult both call their list "entries".
const Record& FileEntry::Schema() {
  using R = FileEntry;
  static const Record r =
      Record::Of<R>("FileEntry", {
                                     Field(&R::Name, "Name", "name", "nonempty"),
                                     Field(&R::Path, "Path", "path", "relativePath"),
                                     Field(&R::IsDir, "IsDir", "isDir"),
                                 });
  return r;
}

const Record& FileListResult::Schema() {
  using R = FileListResult;
  static const Record r = Record::Of<R>(
      "FileListResult", {
                            Field(&R::Entries, "Entries", "entries"),
                            Field(&R::HasMore, "HasMore", "hasMore"),
                            Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                        });
  return r;
}

// The limit stops at 100, the same bound that FileSearchResult sets on returnedItems. Raising one
// without the other would allow requests whose full answer breaks the reply's own rule.
const Record& FileSearchParams::Schema() {
  using R = FileSearchParams;
  static const Record r = Record::Of<R>(
      "FileSearchParams", {
                              Embed<R, RuntimeQuery>("RuntimeQuery"),
                              Field(&R::Query, "Query", "query", "nonempty"),
                              Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=100"),
                          });
  return r;
}

// There is no cursor here: a search that finds too much is cut and says so through the flag and
// the reason. totalItems is optional, which is why Validate() skips it at 0.
const Record& FileSearchResult::Schema() {
  using R = FileSearchResult;
  static const Record r = Record::Of<R>(
      "FileSearchResult",
      {
          Field(&R::Entries, "Entries", "entries"),
          Field(&R::Truncated, "Truncated", "truncated"),
          Field(&R::TruncationReason, "TruncationReason", "truncationReason,omitempty"),
          Field(&R::ReturnedItems, "ReturnedItems", "returnedItems", "min=0,max=100"),
          Field(&R::TotalItems, "TotalItems", "totalItems,omitempty", "min=0"),
      });
  return r;
}

const Record& FilePreviewParams::Schema() {
  using R = FilePreviewParams;
  static const Record r = Record::Of<R>(
      "FilePreviewParams", {
                               Embed<R, RuntimeQuery>("RuntimeQuery"),
                               Field(&R::Path, "Path", "path", "nonempty,relativePath"),
                           });
  return r;
}

// The cap of 262144 on returnedBytes works with Validate(): a larger text file can't be returned
// whole, so its preview has to be marked as truncated with "byte_limit". Body is optional because
// previews of other kinds don't carry content.
const Record& FilePreviewResult::Schema() {
  using R = FilePreviewResult;
  static const Record r = Record::Of<R>(
      "FilePreviewResult",
      {
          Field(&R::Name, "Name", "name", "nonempty"),
          Field(&R::Path, "Path", "path", "nonempty,relativePath"),
          Field(&R::Kind, "Kind", "kind"),
          Field(&R::SizeBytes, "SizeBytes", "sizeBytes", "min=0"),
          Field(&R::ReturnedBytes, "ReturnedBytes", "returnedBytes", "min=0,max=262144"),
          Field(&R::Binary, "Binary", "binary"),
          Field(&R::Truncated, "Truncated", "truncated"),
          Field(&R::TruncationReason, "TruncationReason", "truncationReason,omitempty"),
          Field(&R::Body, "Body", "body,omitempty"),
      });
  return r;
}

// The request offers neither a limit nor a cursor. The bound on the answer sits in
// GitHistoryResult instead, at 100 returned items.
const Record& GitHistoryParams::Schema() {
  using R = GitHistoryParams;
  static const Record r = Record::Of<R>(
      "GitHistoryParams", {
                              Embed<R, RuntimeQuery>("RuntimeQuery"),
                              Field(&R::Path, "Path", "path,omitempty", "relativePath"),
                          });
  return r;
}

// The hash and the date are held to named formats, "gitHash" and "rfc3339", and the author must
// not be empty. The message has no rule, so a commit with an empty message can still be listed.
const Record& GitCommit::Schema() {
  using R = GitCommit;
  static const Record r =
      Record::Of<R>("GitCommit", {
                                     Field(&R::Hash, "Hash", "hash", "gitHash"),
                                     Field(&R::Author, "Author", "author", "nonempty"),
                                     Field(&R::Date, "Date", "date", "rfc3339"),
                                     Field(&R::Message, "Message", "message"),
                                 });
  return r;
}

const Record& GitHistoryResult::Schema() {
  using R = GitHistoryResult;
  static const Record r = Record::Of<R>(
      "GitHistoryResult",
      {
          Field(&R::Commits, "Commits", "commits"),
          Field(&R::Truncated, "Truncated", "truncated"),
          Field(&R::TruncationReason, "TruncationReason", "truncationReason,omitempty"),
          Field(&R::ReturnedItems, "ReturnedItems", "returnedItems", "min=0,max=100"),
      });
  return r;
}

// Path, cursor and limit are each optional on their own. That a path excludes the other two can't
// be said in per-field rules, so Validate() adds it.
const Record& GitCommitDetailParams::Schema() {
  using R = GitCommitDetailParams;
  static const Record r = Record::Of<R>(
      "GitCommitDetailParams", {
                                   Embed<R, RuntimeQuery>("RuntimeQuery"),
                                   Field(&R::Hash, "Hash", "hash", "gitHash"),
                                   Field(&R::Path, "Path", "path,omitempty", "relativePath"),
                                   Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                                   Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                               });
  return r;
}

// OldPath is optional and has its own relativePath rule, the same arrangement as in ChangedFile.
// The status is required to be nonempty but is not limited to a list of values by its rule.
const Record& GitCommitFile::Schema() {
  using R = GitCommitFile;
  static const Record r = Record::Of<R>(
      "GitCommitFile", {
                           Field(&R::Path, "Path", "path", "nonempty,relativePath"),
                           Field(&R::OldPath, "OldPath", "oldPath,omitempty", "relativePath"),
                           Field(&R::Status, "Status", "status", "nonempty"),
                           Field(&R::Additions, "Additions", "additions", "min=0"),
                           Field(&R::Deletions, "Deletions", "deletions", "min=0"),
                       });
  return r;
}

// One table covers both forms of the reply, so everything except the kind is tagged omitempty,
// even hasMore, which plain list results leave untagged. Which fields must be present for which
// kind is settled in Validate(), and a field added here needs a place there.
const Record& GitCommitDetailResult::Schema() {
  using R = GitCommitDetailResult;
  static const Record r = Record::Of<R>(
      "GitCommitDetailResult",
      {
          Field(&R::Kind, "Kind", "kind"),
          Field(&R::Files, "Files", "files,omitempty"),
          Field(&R::HasMore, "HasMore", "hasMore,omitempty"),
          Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
          Field(&R::Path, "Path", "path,omitempty", "relativePath"),
          Field(&R::Body, "Body", "body,omitempty"),
          Field(&R::SizeBytes, "SizeBytes", "sizeBytes,omitempty", "min=0"),
          Field(&R::ReturnedBytes, "ReturnedBytes", "returnedBytes,omitempty", "min=0,max=1048576"),
          Field(&R::Truncated, "Truncated", "truncated,omitempty"),
          Field(&R::TruncationReason, "TruncationReason", "truncationReason,omitempty"),
      });
  return r;
}

const Record& MemoryGetParams::Schema() {
  using R = MemoryGetParams;
  static const Record r =
      Record::Of<R>("MemoryGetParams", {
                                           Embed<R, RuntimeQuery>("RuntimeQuery"),
                                       });
  return r;
}

const Record& MemoryDocument::Schema() {
  using R = MemoryDocument;
  static const Record r = Record::Of<R>(
      "MemoryDocument", {
                            Field(&R::DocumentID, "DocumentID", "documentId"),
                            Field(&R::Scope, "Scope", "scope", "nonempty"),
                            Field(&R::Body, "Body", "body"),
                            Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                        });
  return r;
}

// The title may be left out while the name must be nonempty, so a reader needs a fallback for a
// fact without a title. In MemorySuggestion the title is required.
const Record& MemoryFact::Schema() {
  using R = MemoryFact;
  static const Record r =
      Record::Of<R>("MemoryFact", {
                                      Field(&R::MemoryID, "MemoryID", "memoryId"),
                                      Field(&R::Name, "Name", "name", "nonempty"),
                                      Field(&R::Title, "Title", "title,omitempty"),
                                      Field(&R::Description, "Description", "description"),
                                      Field(&R::Type, "Type", "type", "nonempty"),
                                      Field(&R::Body, "Body", "body"),
                                  });
  return r;
}

// Embeds MemoryFact, so a field or rule added to a fact applies to archived facts as well. The
// archive time is optional and has no format rule, unlike the date of a GitCommit.
const Record& MemoryArchive::Schema() {
  using R = MemoryArchive;
  static const Record r = Record::Of<R>(
      "MemoryArchive", {
                           Embed<R, MemoryFact>("MemoryFact"),
                           Field(&R::ArchivedAt, "ArchivedAt", "archivedAt,omitempty"),
                       });
  return r;
}

const Record& MemoryScope::Schema() {
  using R = MemoryScope;
  static const Record r = Record::Of<R>(
      "MemoryScope", {
                         Field(&R::Scope, "Scope", "scope", "nonempty"),
                         Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                     });
  return r;
}

// Carries a revision beside the lists, and an "available" flag that has no omitempty tag. A reader
// should look at the flag before taking empty lists to mean that there is no memory.
const Record& MemoryGetResult::Schema() {
  using R = MemoryGetResult;
  static const Record r =
      Record::Of<R>("MemoryGetResult", {
                                           Field(&R::Revision, "Revision", "revision"),
                                           Field(&R::Available, "Available", "available"),
                                           Field(&R::Documents, "Documents", "documents"),
                                           Field(&R::Facts, "Facts", "facts"),
                                           Field(&R::Archives, "Archives", "archives"),
                                           Field(&R::Scopes, "Scopes", "scopes"),
                                       });
  return r;
}

const Record& MemorySuggestionsParams::Schema() {
  using R = MemorySuggestionsParams;
  static const Record r =
      Record::Of<R>("MemorySuggestionsParams", {
                                                   Embed<R, RuntimeQuery>("RuntimeQuery"),
                                               });
  return r;
}

// Evidence and reason travel with the proposal so that it can be judged before it is accepted. The
// suggestionId is what an accept request sends back, together with a revision.
const Record& MemorySuggestion::Schema() {
  using R = MemorySuggestion;
  static const Record r =
      Record::Of<R>("MemorySuggestion", {
                                            Field(&R::SuggestionID, "SuggestionID", "suggestionId"),
                                            Field(&R::Name, "Name", "name", "nonempty"),
                                            Field(&R::Title, "Title", "title", "nonempty"),
                                            Field(&R::Description, "Description", "description"),
                                            Field(&R::Type, "Type", "type", "nonempty"),
                                            Field(&R::Body, "Body", "body"),
                                            Field(&R::Reason, "Reason", "reason"),
                                            Field(&R::Evidence, "Evidence", "evidence"),
                                        });
  return r;
}

// Close to MemorySuggestion but not the same: a skill has a scope where a memory has a title and a
// type. Code that handles both can't assume those fields.
const Record& SkillSuggestion::Schema() {
  using R = SkillSuggestion;
  static const Record r =
      Record::Of<R>("SkillSuggestion", {
                                           Field(&R::SuggestionID, "SuggestionID", "suggestionId"),
                                           Field(&R::Name, "Name", "name", "nonempty"),
                                           Field(&R::Description, "Description", "description"),
                                           Field(&R::Scope, "Scope", "scope", "nonempty"),
                                           Field(&R::Body, "Body", "body"),
                                           Field(&R::Reason, "Reason", "reason"),
                                           Field(&R::Evidence, "Evidence", "evidence"),
                                       });
  return r;
}

const Record& MemorySuggestionsResult::Schema() {
  using R = MemorySuggestionsResult;
  static const Record r =
      Record::Of<R>("MemorySuggestionsResult", {
                                                   Field(&R::Revision, "Revision", "revision"),
                                                   Field(&R::Available, "Available", "available"),
                                                   Field(&R::Memories, "Memories", "memories"),
                                                   Field(&R::Skills, "Skills", "skills"),
                                               });
  return r;
}

// The note must not be empty, whereas the body in MemoryDocumentSaveParams has no such rule, so
// saving an empty document is not refused by its table.
const Record& MemoryRememberParams::Schema() {
  using R = MemoryRememberParams;
  static const Record r =
      Record::Of<R>("MemoryRememberParams", {
                                                Embed<R, SessionMutation>("SessionMutation"),
                                                Field(&R::Scope, "Scope", "scope", "nonempty"),
                                                Field(&R::Note, "Note", "note", "nonempty"),
                                            });
  return r;
}

const Record& MemoryRememberResult::Schema() {
  using R = MemoryRememberResult;
  static const Record r = Record::Of<R>(
      "MemoryRememberResult", {
                                  Field(&R::MemoryID, "MemoryID", "memoryId"),
                                  Field(&R::DisplayPath, "DisplayPath", "displayPath", "nonempty"),
                              });
  return r;
}

const Record& MemoryForgetParams::Schema() {
  using R = MemoryForgetParams;
  static const Record r =
      Record::Of<R>("MemoryForgetParams", {
                                              Embed<R, SessionMutation>("SessionMutation"),
                                              Field(&R::MemoryID, "MemoryID", "memoryId"),
                                          });
  return r;
}

// The rule string on the flag is "true", so the reply is a plain acknowledgement. A failed removal
// has to be reported in another way than by sending false. The saved and recorded flags of the
// document and evidence replies carry the same rule.
const Record& MemoryForgetResult::Schema() {
  using R = MemoryForgetResult;
  static const Record r = Record::Of<R>("MemoryForgetResult",
                                        {
                                            Field(&R::Forgotten, "Forgotten", "forgotten", "true"),
                                        });
  return r;
}

const Record& MemoryDocumentSaveParams::Schema() {
  using R = MemoryDocumentSaveParams;
  static const Record r = Record::Of<R>("MemoryDocumentSaveParams",
                                        {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                            Field(&R::DocumentID, "DocumentID", "documentId"),
                                            Field(&R::Body, "Body", "body"),
                                        });
  return r;
}

const Record& MemoryDocumentSaveResult::Schema() {
  using R = MemoryDocumentSaveResult;
  static const Record r = Record::Of<R>("MemoryDocumentSaveResult",
                                        {
                                            Field(&R::DocumentID, "DocumentID", "documentId"),
                                            Field(&R::Saved, "Saved", "saved", "true"),
                                        });
  return r;
}

// Sends back the two values a client gets from MemorySuggestionsResult, a suggestion's id and a
// revision. The key "expectedRevision" is not optional, so a client has to fetch the suggestions
// before it can accept one.
const Record& MemorySuggestionAcceptParams::Schema() {
  using R = MemorySuggestionAcceptParams;
  static const Record r =
      Record::Of<R>("MemorySuggestionAcceptParams",
                    {
                        Embed<R, SessionMutation>("SessionMutation"),
                        Field(&R::SuggestionID, "SuggestionID", "suggestionId"),
                        Field(&R::ExpectedRevision, "ExpectedRevision", "expectedRevision"),
                    });
  return r;
}

const Record& MemorySuggestionAcceptResult::Schema() {
  using R = MemorySuggestionAcceptResult;
  static const Record r =
      Record::Of<R>("MemorySuggestionAcceptResult", {
                                                        Field(&R::MemoryID, "MemoryID", "memoryId"),
                                                    });
  return r;
}

// The same fields as MemorySuggestionAcceptParams, kept as a separate type because the two methods
// answer differently: this one returns a skillId, the other a memoryId.
const Record& SkillSuggestionAcceptParams::Schema() {
  using R = SkillSuggestionAcceptParams;
  static const Record r =
      Record::Of<R>("SkillSuggestionAcceptParams",
                    {
                        Embed<R, SessionMutation>("SessionMutation"),
                        Field(&R::SuggestionID, "SuggestionID", "suggestionId"),
                        Field(&R::ExpectedRevision, "ExpectedRevision", "expectedRevision"),
                    });
  return r;
}

const Record& SkillSuggestionAcceptResult::Schema() {
  using R = SkillSuggestionAcceptResult;
  static const Record r =
      Record::Of<R>("SkillSuggestionAcceptResult", {
                                                       Field(&R::SkillID, "SkillID", "skillId"),
                                                   });
  return r;
}

const Record& ResearchCriterion::Schema() {
  using R = ResearchCriterion;
  static const Record r = Record::Of<R>(
      "ResearchCriterion", {
                               Field(&R::CriterionID, "CriterionID", "criterionId"),
                               Field(&R::Description, "Description", "description", "nonempty"),
                               Field(&R::Required, "Required", "required"),
                               Field(&R::EvidenceCount, "EvidenceCount", "evidenceCount", "min=0"),
                               Field(&R::Status, "Status", "status", "nonempty"),
                           });
  return r;
}

// The counters are bounded below by 0 but not above, and the open criteria are always listed in
// the table without an omitempty tag. The heartbeat, blocker, path and next action are optional,
// so a reader must cope with a task that has none of them.
const Record& ResearchTask::Schema() {
  using R = ResearchTask;
  static const Record r = Record::Of<R>(
      "ResearchTask",
      {
          Field(&R::TaskID, "TaskID", "taskId"),
          Field(&R::Goal, "Goal", "goal"),
          Field(&R::Status, "Status", "status", "nonempty"),
          Field(&R::Iteration, "Iteration", "iteration", "min=0"),
          Field(&R::CurrentDirection, "CurrentDirection", "currentDirection"),
          Field(&R::StaleCount, "StaleCount", "staleCount", "min=0"),
          Field(&R::PivotCount, "PivotCount", "pivotCount", "min=0"),
          Field(&R::PivotRequired, "PivotRequired", "pivotRequired"),
          Field(&R::LastHeartbeatAt, "LastHeartbeatAt", "lastHeartbeatAt,omitempty"),
          Field(&R::FindingCount, "FindingCount", "findingCount", "min=0"),
          Field(&R::OpenCriteria, "OpenCriteria", "openCriteria"),
          Field(&R::Blocker, "Blocker", "blocker,omitempty"),
          Field(&R::DisplayPath, "DisplayPath", "displayPath,omitempty"),
          Field(&R::NextRequiredAction, "NextRequiredAction", "nextRequiredAction,omitempty"),
      });
  return r;
}

const Record& ResearchStatusParams::Schema() {
  using R = ResearchStatusParams;
  static const Record r =
      Record::Of<R>("ResearchStatusParams", {
                                                Embed<R, RuntimeQuery>("RuntimeQuery"),
                                            });
  return r;
}

// The task is optional while the flag is not, so a reader must be ready for a status reply that
// carries no task.
const Record& ResearchStatusResult::Schema() {
  using R = ResearchStatusResult;
  static const Record r =
      Record::Of<R>("ResearchStatusResult", {
                                                Field(&R::Available, "Available", "available"),
                                                Field(&R::Task, "Task", "task,omitempty"),
                                            });
  return r;
}

const Record& ResearchListParams::Schema() {
  using R = ResearchListParams;
  static const Record r = Record::Of<R>(
      "ResearchListParams", {
                                Embed<R, RuntimeQuery>("RuntimeQuery"),
                                Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                                Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                            });
  return r;
}

const Record& ResearchListResult::Schema() {
  using R = ResearchListResult;
  static const Record r = Record::Of<R>(
      "ResearchListResult", {
                                Field(&R::Items, "Items", "items"),
                                Field(&R::HasMore, "HasMore", "hasMore"),
                                Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                            });
  return r;
}

// Unlike ResearchListParams this request also names a task. Its cursor goes through the same shape
// check, which leaves the task inside the cursor optional.
const Record& ResearchFindingsParams::Schema() {
  using R = ResearchFindingsParams;
  static const Record r = Record::Of<R>(
      "ResearchFindingsParams", {
                                    Embed<R, RuntimeQuery>("RuntimeQuery"),
                                    Field(&R::TaskID, "TaskID", "taskId"),
                                    Field(&R::Cursor, "Cursor", "cursor,omitempty"),
                                    Field(&R::Limit, "Limit", "limit,omitempty", "min=1,max=1000"),
                                });
  return r;
}

// The creation time must be nonempty but has no format rule, so code that parses it should be
// prepared for text that is not a timestamp. The summary may be empty here.
const Record& ResearchFinding::Schema() {
  using R = ResearchFinding;
  static const Record r = Record::Of<R>(
      "ResearchFinding", {
                             Field(&R::ID, "ID", "id", "nonempty"),
                             Field(&R::Kind, "Kind", "kind", "nonempty"),
                             Field(&R::Summary, "Summary", "summary"),
                             Field(&R::Source, "Source", "source", "nonempty"),
                             Field(&R::Command, "Command", "command,omitempty"),
                             Field(&R::Paths, "Paths", "paths,omitempty"),
                             Field(&R::Accepted, "Accepted", "accepted"),
                             Field(&R::CreatedAt, "CreatedAt", "createdAt", "nonempty"),
                         });
  return r;
}

const Record& ResearchFindingsResult::Schema() {
  using R = ResearchFindingsResult;
  static const Record r = Record::Of<R>(
      "ResearchFindingsResult", {
                                    Field(&R::Items, "Items", "items"),
                                    Field(&R::HasMore, "HasMore", "hasMore"),
                                    Field(&R::NextCursor, "NextCursor", "nextCursor,omitempty"),
                                });
  return r;
}

// Stricter than ResearchFinding on the summary, which must not be empty, and without a creation
// time. The two tables look alike, but their rules can't be exchanged.
const Record& ResearchEvidence::Schema() {
  using R = ResearchEvidence;
  static const Record r =
      Record::Of<R>("ResearchEvidence", {
                                            Field(&R::ID, "ID", "id", "nonempty"),
                                            Field(&R::Kind, "Kind", "kind", "nonempty"),
                                            Field(&R::Summary, "Summary", "summary", "nonempty"),
                                            Field(&R::Source, "Source", "source", "nonempty"),
                                            Field(&R::Command, "Command", "command,omitempty"),
                                            Field(&R::Paths, "Paths", "paths,omitempty"),
                                            Field(&R::Accepted, "Accepted", "accepted"),
                                        });
  return r;
}

// Ties one piece of evidence to a criterion of a task. It embeds SessionMutation, as the other
// changing requests do, since recording evidence alters the session's state.
const Record& ResearchEvidenceRecordParams::Schema() {
  using R = ResearchEvidenceRecordParams;
  static const Record r = Record::Of<R>("ResearchEvidenceRecordParams",
                                        {
                                            Embed<R, SessionMutation>("SessionMutation"),
                                            Field(&R::TaskID, "TaskID", "taskId"),
                                            Field(&R::CriterionID, "CriterionID", "criterionId"),
                                            Field(&R::Evidence, "Evidence", "evidence"),
                                        });
  return r;
}

const Record& ResearchEvidenceRecordResult::Schema() {
  using R = ResearchEvidenceRecordResult;
  static const Record r = Record::Of<R>("ResearchEvidenceRecordResult",
                                        {
                                            Field(&R::Recorded, "Recorded", "recorded", "true"),
                                        });
  return r;
}

// ---- The methods

std::vector<MethodRecords> FileMethods() {
  // Takes the tables by reference and stores their addresses. That works because Schema() returns
  // a static object; a table built as a temporary would leave a dangling pointer in the returned
  // list.
  auto m = [](std::string_view name, std::string_view cls, const Record& params,
              const Record& result) {
    return MethodRecords{name, OperationClass(std::string(cls)), &params, &result};
  };
  // Goes with requests that embed RuntimeQuery, and the mutation class below with those that embed
  // SessionMutation. Nothing in this function checks that pairing, so a new entry with the wrong
  // class would still compile.
  constexpr std::string_view kQuery = "session_query";
  constexpr std::string_view kMutation = "session_mutation";
  // Building the list calls Schema() on each request and reply named in it, so the first call
  // constructs those tables and later calls reuse them. The vector itself is new on every call,
  // but its pointers stay the same. The request table comes first and the reply table second; both
  // have the same type, so swapping them would go unnoticed by the compiler.
  return {
      m("workspace/changes", kQuery, WorkspaceChangesParams::Schema(),
        WorkspaceChangesResult::Schema()),
      m("workspace/changeDetail", kQuery, WorkspaceChangeDetailParams::Schema(),
        WorkspaceChangeDetailResult::Schema()),
      m("session/context", kQuery, SessionContextParams::Schema(), SessionContextResult::Schema()),
      m("session/balance", kQuery, SessionBalanceParams::Schema(), SessionBalanceResult::Schema()),
      m("job/list", kQuery, JobListParams::Schema(), JobListResult::Schema()),
      m("job/cancel", kMutation, JobCancelParams::Schema(), JobCancelResult::Schema()),
      m("composer/slashArgs", kQuery, ComposerSlashArgsParams::Schema(),
        ComposerSlashArgsResult::Schema()),
      m("composer/history", "host_query", ComposerHistoryParams::Schema(),
        ComposerHistoryResult::Schema()),
      m("file/list", kQuery, FileListParams::Schema(), FileListResult::Schema()),
      m("file/search", kQuery, FileSearchParams::Schema(), FileSearchResult::Schema()),
      m("file/preview", kQuery, FilePreviewParams::Schema(), FilePreviewResult::Schema()),
      m("git/history", kQuery, GitHistoryParams::Schema(), GitHistoryResult::Schema()),
      m("git/commitDetail", kQuery, GitCommitDetailParams::Schema(),
        GitCommitDetailResult::Schema()),
      m("memory/get", kQuery, MemoryGetParams::Schema(), MemoryGetResult::Schema()),
      m("memory/suggestions", kQuery, MemorySuggestionsParams::Schema(),
        MemorySuggestionsResult::Schema()),
      m("memory/remember", kMutation, MemoryRememberParams::Schema(),
        MemoryRememberResult::Schema()),
      m("memory/forget", kMutation, MemoryForgetParams::Schema(), MemoryForgetResult::Schema()),
      m("memory/document/save", kMutation, MemoryDocumentSaveParams::Schema(),
        MemoryDocumentSaveResult::Schema()),
      m("memory/suggestion/accept", kMutation, MemorySuggestionAcceptParams::Schema(),
        MemorySuggestionAcceptResult::Schema()),
      m("skill/suggestion/accept", kMutation, SkillSuggestionAcceptParams::Schema(),
        SkillSuggestionAcceptResult::Schema()),
      m("research/status", kQuery, ResearchStatusParams::Schema(), ResearchStatusResult::Schema()),
      m("research/list", kQuery, ResearchListParams::Schema(), ResearchListResult::Schema()),
      m("research/findings", kQuery, ResearchFindingsParams::Schema(),
        ResearchFindingsResult::Schema()),
      m("research/evidence/record", kMutation, ResearchEvidenceRecordParams::Schema(),
        ResearchEvidenceRecordResult::Schema()),
  };
}

}  // namespace kestovan::remote::protocol
