// Remote V1 records of the methods that look into a session's workspace and side state: changed
// files and the detail of one change, context and token usage, the balance, background jobs,
// slash-command arguments and composer history, workspace files (list, search, preview), Git
// history and commit detail, memory, skill suggestions and research tasks; the shape rule of
// research cursors; and the table of those methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

// ---- Workspace changes

struct WorkspaceChangesParams : RuntimeQuery {
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const WorkspaceChangesParams&) const = default;
};

// One changed file: reported by the session's own edits, by Git, or both.
struct ChangedFile {
  std::string Path;
  std::string OldPath;
  std::vector<ChangeSource> Sources;
  std::string GitStatus;
  std::vector<int64_t> Turns;
  std::string LatestPrompt;
  int64_t LatestTimeMs = 0;
  static const Record& Schema();
  bool operator==(const ChangedFile&) const = default;
};

struct WorkspaceChangesResult {
  std::vector<ChangedFile> Files;
  bool GitAvailable = false;
  std::string GitBranch;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const WorkspaceChangesResult&) const = default;
};

struct WorkspaceChangeDetailParams : RuntimeQuery {
  std::string Path;
  static const Record& Schema();
  bool operator==(const WorkspaceChangeDetailParams&) const = default;
};

// The detail of one change. Without a source it is empty; a truncated detail carries no patch.
struct WorkspaceChangeDetailResult {
  std::string Diff;
  ChangeSource Source;
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Binary = false;
  bool Truncated = false;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const WorkspaceChangeDetailResult&) const = default;
};

// ---- Context, balance and jobs

struct SessionContextParams : RuntimeQuery {
  static const Record& Schema();
  bool operator==(const SessionContextParams&) const = default;
};

// Usage of one source (a model, a subagent, ...).
struct UsageSourceView {
  std::string Source;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t RequestCount = 0;
  double SessionCost = 0;
  std::string SessionCurrency;
  static const Record& Schema();
  bool operator==(const UsageSourceView&) const = default;
};

// A file the session has read.
struct ReadFileRecord {
  std::string Path;
  int64_t Turn = 0;
  int64_t TimeMs = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool Truncated = false;
  static const Record& Schema();
  bool operator==(const ReadFileRecord&) const = default;
};

// The context window and token accounting of a session.
struct ContextView {
  int64_t UsedTokens = 0;
  int64_t WindowTokens = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t SessionCacheHitTokens = 0;
  int64_t SessionCacheMissTokens = 0;
  int64_t SessionCompletionTokens = 0;
  int64_t RequestCount = 0;
  int64_t ElapsedMs = 0;
  double SessionCost = 0;
  std::string SessionCurrency;
  std::vector<UsageSourceView> Sources;
  std::vector<ReadFileRecord> ReadFiles;
  static const Record& Schema();
  bool operator==(const ContextView&) const = default;
};

struct SessionContextResult {
  ContextView Context;
  static const Record& Schema();
  bool operator==(const SessionContextResult&) const = default;
};

struct SessionBalanceParams : RuntimeQuery {
  std::string Currency;
  static const Record& Schema();
  bool operator==(const SessionBalanceParams&) const = default;
};

struct SessionBalanceResult {
  bool Available = false;
  std::string Display;
  static const Record& Schema();
  bool operator==(const SessionBalanceResult&) const = default;
};

struct JobListParams : RuntimeQuery {
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const JobListParams&) const = default;
};

// A background job of the session.
struct JobView {
  JobID ID;
  JobKind Kind;
  std::string Label;
  JobStatus Status;
  int64_t StartedAt = 0;
  static const Record& Schema();
  bool operator==(const JobView&) const = default;
};

struct JobListResult {
  std::vector<JobView> Jobs;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const JobListResult&) const = default;
};

struct JobCancelParams : SessionMutation {
  protocol::JobID JobID;
  static const Record& Schema();
  bool operator==(const JobCancelParams&) const = default;
};

struct JobCancelResult {
  JobCancelDisposition Disposition;
  static const Record& Schema();
  bool operator==(const JobCancelResult&) const = default;
};

// ---- Composer

struct ComposerSlashArgsParams : RuntimeQuery {
  std::string Input;
  static const Record& Schema();
  bool operator==(const ComposerSlashArgsParams&) const = default;
};

// One completion of a slash command's argument.
struct SlashArgItem {
  std::string Label;
  std::string Insert;
  std::string Hint;
  bool Descend = false;
  static const Record& Schema();
  bool operator==(const SlashArgItem&) const = default;
};

struct ComposerSlashArgsResult {
  std::vector<SlashArgItem> Items;
  int64_t From = 0;
  static const Record& Schema();
  bool operator==(const ComposerSlashArgsResult&) const = default;
};

struct ComposerHistoryParams {
  HostEpoch ExpectedHostEpoch;
  protocol::WorkspaceID WorkspaceID;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const ComposerHistoryParams&) const = default;
};

// A prompt as submitted, with the session and turn it started.
struct PromptHistoryEntry {
  std::string Text;
  int64_t AtMs = 0;
  RuntimeTarget Target;
  int64_t Turn = 0;
  static const Record& Schema();
  bool operator==(const PromptHistoryEntry&) const = default;
};

struct ComposerHistoryResult {
  std::vector<PromptHistoryEntry> Entries;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const ComposerHistoryResult&) const = default;
};

// ---- Files

struct FileListParams : RuntimeQuery {
  std::string Path;  // empty: the top of the workspace
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const FileListParams&) const = default;
};

struct FileEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  static const Record& Schema();
  bool operator==(const FileEntry&) const = default;
};

struct FileListResult {
  std::vector<FileEntry> Entries;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const FileListResult&) const = default;
};

struct FileSearchParams : RuntimeQuery {
  std::string Query;
  int64_t Limit = 0;
  static const Record& Schema();
  bool operator==(const FileSearchParams&) const = default;
};

struct FileSearchResult {
  std::vector<FileEntry> Entries;
  bool Truncated = false;
  SearchTruncationReason TruncationReason;
  int64_t ReturnedItems = 0;
  int64_t TotalItems = 0;  // 0: not known
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const FileSearchResult&) const = default;
};

struct FilePreviewParams : RuntimeQuery {
  std::string Path;
  static const Record& Schema();
  bool operator==(const FilePreviewParams&) const = default;
};

// A text preview carries the file's beginning (possibly all of it) in "body"; binary, image and
// pdf previews are metadata only. The body is a reference so that the empty text of an empty
// file is present, not absent.
struct FilePreviewResult {
  std::string Name;
  std::string Path;
  FileKind Kind;
  int64_t SizeBytes = 0;
  int64_t ReturnedBytes = 0;
  bool Binary = false;
  bool Truncated = false;
  ByteTruncationReason TruncationReason;
  std::optional<std::string> Body;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const FilePreviewResult&) const = default;
};

// ---- Git

struct GitHistoryParams : RuntimeQuery {
  std::string Path;  // empty: the whole history
  static const Record& Schema();
  bool operator==(const GitHistoryParams&) const = default;
};

struct GitCommit {
  std::string Hash;
  std::string Author;
  std::string Date;
  std::string Message;
  static const Record& Schema();
  bool operator==(const GitCommit&) const = default;
};

struct GitHistoryResult {
  std::vector<GitCommit> Commits;  // newest first
  bool Truncated = false;
  GitHistoryTruncationReason TruncationReason;
  int64_t ReturnedItems = 0;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const GitHistoryResult&) const = default;
};

// Without a path: a page of the commit's changed files; with a path: that file's patch.
struct GitCommitDetailParams : RuntimeQuery {
  std::string Hash;
  std::string Path;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const GitCommitDetailParams&) const = default;
};

struct GitCommitFile {
  std::string Path;
  std::string OldPath;
  std::string Status;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  static const Record& Schema();
  bool operator==(const GitCommitFile&) const = default;
};

// Either a page of files or one patch. The engaged references are the keys present in the
// object (a present key may hold [], false, "" or 0); the kind decides which must stand.
struct GitCommitDetailResult {
  GitCommitDetailKind Kind;
  std::optional<std::vector<GitCommitFile>> Files;
  std::optional<bool> HasMore;
  Cursor NextCursor;
  std::string Path;
  std::optional<std::string> Body;
  std::optional<int64_t> SizeBytes;
  std::optional<int64_t> ReturnedBytes;
  std::optional<bool> Truncated;
  ByteTruncationReason TruncationReason;
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const GitCommitDetailResult&) const = default;
};

// ---- Memory and skills

struct MemoryGetParams : RuntimeQuery {
  static const Record& Schema();
  bool operator==(const MemoryGetParams&) const = default;
};

struct MemoryDocument {
  protocol::DocumentID DocumentID;
  std::string Scope;
  std::string Body;
  std::string DisplayPath;
  static const Record& Schema();
  bool operator==(const MemoryDocument&) const = default;
};

struct MemoryFact {
  protocol::MemoryID MemoryID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Body;
  static const Record& Schema();
  bool operator==(const MemoryFact&) const = default;
};

// An archived fact: the fact's keys at the same level, and when it was archived.
struct MemoryArchive : MemoryFact {
  std::string ArchivedAt;
  static const Record& Schema();
  bool operator==(const MemoryArchive&) const = default;
};

struct MemoryScope {
  std::string Scope;
  std::string DisplayPath;
  static const Record& Schema();
  bool operator==(const MemoryScope&) const = default;
};

struct MemoryGetResult {
  CatalogRevision Revision;
  bool Available = false;
  std::vector<MemoryDocument> Documents;
  std::vector<MemoryFact> Facts;
  std::vector<MemoryArchive> Archives;
  std::vector<MemoryScope> Scopes;
  static const Record& Schema();
  bool operator==(const MemoryGetResult&) const = default;
};

struct MemorySuggestionsParams : RuntimeQuery {
  static const Record& Schema();
  bool operator==(const MemorySuggestionsParams&) const = default;
};

struct MemorySuggestion {
  protocol::SuggestionID SuggestionID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Type;
  std::string Body;
  std::string Reason;
  std::vector<std::string> Evidence;
  static const Record& Schema();
  bool operator==(const MemorySuggestion&) const = default;
};

struct SkillSuggestion {
  protocol::SuggestionID SuggestionID;
  std::string Name;
  std::string Description;
  std::string Scope;
  std::string Body;
  std::string Reason;
  std::vector<std::string> Evidence;
  static const Record& Schema();
  bool operator==(const SkillSuggestion&) const = default;
};

struct MemorySuggestionsResult {
  CatalogRevision Revision;
  bool Available = false;
  std::vector<MemorySuggestion> Memories;
  std::vector<SkillSuggestion> Skills;
  static const Record& Schema();
  bool operator==(const MemorySuggestionsResult&) const = default;
};

struct MemoryRememberParams : SessionMutation {
  std::string Scope;
  std::string Note;
  static const Record& Schema();
  bool operator==(const MemoryRememberParams&) const = default;
};

struct MemoryRememberResult {
  protocol::MemoryID MemoryID;
  std::string DisplayPath;
  static const Record& Schema();
  bool operator==(const MemoryRememberResult&) const = default;
};

struct MemoryForgetParams : SessionMutation {
  protocol::MemoryID MemoryID;
  static const Record& Schema();
  bool operator==(const MemoryForgetParams&) const = default;
};

struct MemoryForgetResult {
  bool Forgotten = false;
  static const Record& Schema();
  bool operator==(const MemoryForgetResult&) const = default;
};

struct MemoryDocumentSaveParams : SessionMutation {
  protocol::DocumentID DocumentID;
  std::string Body;
  static const Record& Schema();
  bool operator==(const MemoryDocumentSaveParams&) const = default;
};

struct MemoryDocumentSaveResult {
  protocol::DocumentID DocumentID;
  bool Saved = false;
  static const Record& Schema();
  bool operator==(const MemoryDocumentSaveResult&) const = default;
};

struct MemorySuggestionAcceptParams : SessionMutation {
  protocol::SuggestionID SuggestionID;
  CatalogRevision ExpectedRevision;
  static const Record& Schema();
  bool operator==(const MemorySuggestionAcceptParams&) const = default;
};

struct MemorySuggestionAcceptResult {
  protocol::MemoryID MemoryID;
  static const Record& Schema();
  bool operator==(const MemorySuggestionAcceptResult&) const = default;
};

struct SkillSuggestionAcceptParams : SessionMutation {
  protocol::SuggestionID SuggestionID;
  CatalogRevision ExpectedRevision;
  static const Record& Schema();
  bool operator==(const SkillSuggestionAcceptParams&) const = default;
};

struct SkillSuggestionAcceptResult {
  protocol::SkillID SkillID;
  static const Record& Schema();
  bool operator==(const SkillSuggestionAcceptResult&) const = default;
};

// ---- Research

struct ResearchCriterion {
  protocol::CriterionID CriterionID;
  std::string Description;
  bool Required = false;
  int64_t EvidenceCount = 0;
  std::string Status;
  static const Record& Schema();
  bool operator==(const ResearchCriterion&) const = default;
};

struct ResearchTask {
  ResearchTaskID TaskID;
  std::string Goal;
  std::string Status;
  int64_t Iteration = 0;
  std::string CurrentDirection;
  int64_t StaleCount = 0;
  int64_t PivotCount = 0;
  bool PivotRequired = false;
  std::string LastHeartbeatAt;
  int64_t FindingCount = 0;
  std::vector<ResearchCriterion> OpenCriteria;
  std::string Blocker;
  std::string DisplayPath;
  std::string NextRequiredAction;
  static const Record& Schema();
  bool operator==(const ResearchTask&) const = default;
};

struct ResearchStatusParams : RuntimeQuery {
  static const Record& Schema();
  bool operator==(const ResearchStatusParams&) const = default;
};

struct ResearchStatusResult {
  bool Available = false;
  std::optional<ResearchTask> Task;
  static const Record& Schema();
  bool operator==(const ResearchStatusResult&) const = default;
};

struct ResearchListParams : RuntimeQuery {
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  base::Error Validate() const;  // the research cursor rule
  static const Record& Schema();
  bool operator==(const ResearchListParams&) const = default;
};

struct ResearchListResult {
  std::vector<ResearchTask> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const ResearchListResult&) const = default;
};

struct ResearchFindingsParams : RuntimeQuery {
  ResearchTaskID TaskID;
  protocol::Cursor Cursor;
  int64_t Limit = 0;
  base::Error Validate() const;  // the research cursor rule
  static const Record& Schema();
  bool operator==(const ResearchFindingsParams&) const = default;
};

// A finding as listed.
struct ResearchFinding {
  std::string ID;
  std::string Kind;
  std::string Summary;  // may be empty
  std::string Source;
  std::string Command;
  std::vector<std::string> Paths;
  bool Accepted = false;
  std::string CreatedAt;
  static const Record& Schema();
  bool operator==(const ResearchFinding&) const = default;
};

struct ResearchFindingsResult {
  std::vector<ResearchFinding> Items;
  bool HasMore = false;
  Cursor NextCursor;
  base::Error Validate() const;  // the paging rule
  static const Record& Schema();
  bool operator==(const ResearchFindingsResult&) const = default;
};

// Evidence as recorded against a criterion.
struct ResearchEvidence {
  std::string ID;
  std::string Kind;
  std::string Summary;  // not blank
  std::string Source;
  std::string Command;
  std::vector<std::string> Paths;
  bool Accepted = false;
  static const Record& Schema();
  bool operator==(const ResearchEvidence&) const = default;
};

struct ResearchEvidenceRecordParams : SessionMutation {
  ResearchTaskID TaskID;
  protocol::CriterionID CriterionID;
  ResearchEvidence Evidence;
  static const Record& Schema();
  bool operator==(const ResearchEvidenceRecordParams&) const = default;
};

struct ResearchEvidenceRecordResult {
  bool Recorded = false;
  static const Record& Schema();
  bool operator==(const ResearchEvidenceRecordResult&) const = default;
};

// The shape rule of a research cursor (an empty cursor passes): the unpadded URL-safe base64 of
// more than 32 bytes that encodes back to exactly the same text ("cursor has invalid Research
// cursor encoding"), whose bytes are a JSON object of the cursor's wire shape ("v" 1; "t", "i",
// "m" and "r" not empty; "o" at least 0; other keys ignored) followed by a 32-byte signature,
// which this rule does not check ("cursor has invalid Research cursor shape").
base::Error validateResearchCursorShape(std::string_view cursor);

// The files, git, jobs, memory and research methods in the registry's order.
std::vector<MethodRecords> FileMethods();

}  // namespace kestovan::remote::protocol
