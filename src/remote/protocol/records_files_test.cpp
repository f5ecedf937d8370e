/*
 * Checks the records for workspace changes, context, jobs, composer, files, Git, memory and
 * research in four independent tests. JSON fixtures are assembled from shared constants by small
 * string helpers, and each row of the decode table sends one through the decoder of its record
 * type and compares the outcome with an expected error text. Rules that depend on how a value was
 * built in memory are checked by calling the validators directly. Other values are encoded,
 * compared with exact wire text where one is given, and decoded again. The last test walks the
 * method table and ties each method's class to the way its params record begins. The constants are
 * read by several tests and changed by none, so the tests can run in any order.
 */
#include "remote/protocol/records_files.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace records_files_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

// Written without outer braces so that query() can add more keys to the same object and
// researchList() can convert this part by itself. kTarget is spliced in unquoted because it stands
// for a whole JSON value. The single quotes stand for JSON's double quotes, and J is applied
// before the text reaches a decoder.
const std::string kQuery =
    "'expectedHostEpoch':'host_1','target':" + kTarget + ",'expectedRuntimeEpoch':'runtime_1'";
// Has the same target and runtime epoch as kQuery but starts from the host mutation keys, so a
// session mutation is a host mutation narrowed to one session. It too is a fragment without
// braces, for mutation() to close.
const std::string kSessionMutation =
    kHostMutation + ",'target':" + kTarget + ",'expectedRuntimeEpoch':'runtime_1'";
// Exactly 40 lowercase hex digits, the form that the hash fields accept. The failing rows miss it
// in two separate ways: 'abc123' is too short, and forty 'G' characters have the right length but
// the wrong alphabet.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// Params of a session query or mutation: the envelope, then the record's own keys.
std::string query(std::string_view rest) {
  // The comma is added only when there are more keys, since JSON allows no trailing comma:
  // query("") gives just the envelope in braces, while query("'limit':0") gives the envelope, a
  // comma and the limit. The result still has single quotes, so callers wrap it in J.
  return "{" + kQuery + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}
std::string mutation(std::string_view rest) {
  // Joins in the same way as query(), so an empty rest would leave no dangling comma here either.
  return "{" + kSessionMutation + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}
// Supplies the name and path of a preview so that a row spells out only the fields its rule is
// about. Unlike query(), it puts a comma after the path unconditionally, so rest must hold at
// least one key or the text is not valid JSON.
std::string preview(std::string_view rest) {
  return "{'name':'a.txt','path':'src/a.txt'," + std::string(rest) + "}";
}

// A research cursor: the JSON part with a signature of sig_bytes behind it, URL-safe base64
// without padding.
std::string cursor(std::string_view json, size_t sig_bytes = 32) {
  // The signature is appended as raw bytes before encoding, so JSON and signature form one base64
  // run with no separator, and a reader can split them only by length. The tail is one repeated
  // filler byte, and cursors built with it are accepted below, so these checks concern length and
  // shape and do not compare the signature with the JSON.
  return base::Base64RawURLEncode(std::string(json) + std::string(sig_bytes, '\xa5'));
}
// These 90 bytes have each key that the shape rows vary: dropping "r", emptying "t" or changing
// the type of "v" or "o" makes a cursor fail. The length matters as well, because DecodeTable
// relies on where the last base64 group ends.
const std::string kCursorJSON =
    R"({"v":1,"t":"workspace_1/session_1","i":"runtime_1","m":"research/list","r":"rev_3","o":20})";
// Has to stay below kCursorJSON: strings at namespace scope in one source file are initialized in
// order of definition, so moving this line up would encode a string that is not yet constructed.
const std::string kGoodCursor = cursor(kCursorJSON);

// Takes the cursor text as it is, valid or not, and adds no escaping, so cur must not contain a
// double quote or a backslash. An empty cur still writes the key with "", which lets a row tell a
// present but empty cursor from an absent one; both are accepted.
std::string researchList(std::string_view cur) {
  // Only the envelope goes through J. The cursor part is already written with real double quotes,
  // so the text under test reaches the decoder unchanged.
  return "{" + J(kQuery) + ",\"cursor\":\"" + std::string(cur) + "\"}";
}

// Rules on single fields are reported ahead of rules that compare fields, and several rows pin
// that order. {'removed':-2} has no source either, yet the error names the minimum of removed; a
// search with a blank entry name and returnedItems 7 for two entries reports the name. Moving a
// check to another stage changes the message a client sees and fails these rows, even if the same
// inputs are still refused.
TEST(RecordsFilesTest, DecodeTable) {
  // Expected once the text decodes to more than 32 bytes but the JSON in front of the signature is
  // unfit. One byte of JSON, "1", is enough to get here, since it is not an object. Numbers must
  // be written as plain integers that fit in 64 signed bits: 1.5, 1e0 and 9223372036854775808, one
  // above the largest value, are refused, while -0 passes as zero. Unknown keys such as "x" are
  // ignored. With a 31-byte signature, taking 32 bytes off the end also removes the closing brace,
  // so the JSON no longer parses.
  const std::string shape = "cursor has invalid Research cursor shape";
  // Expected when the text is not unpadded, canonical URL-safe base64, or when it decodes to 32
  // bytes or fewer and so leaves no room for JSON before the signature. "AAAA" is well-formed
  // base64 but gives only three bytes, so it belongs here and not with the shape errors. The
  // standard-alphabet row uses 0xfb bytes because they encode to "+/v7" repeated, which contains
  // both characters that the URL-safe alphabet replaces.
  const std::string encoding = "cursor has invalid Research cursor encoding";
  // Starts as a copy of the good cursor so that its last character is the only difference, which
  // leaves the spelling of the text as the one possible reason for refusal.
  std::string noncanonical = kGoodCursor;
  // The last character carries bits beyond the final byte: another text of the same bytes.
  ASSERT_EQ(kGoodCursor.size() % 4, 3u);
  // The cursor is 90 + 32 = 122 bytes, which makes 163 characters, and 163 % 4 is 3. The last
  // character then carries four data bits and two spare bits that are zero in canonical text. The
  // tail byte 0xa5 ends in 'U' (010100), and the next character, 'V' (010101), sets only a spare
  // bit. If the JSON changed length so that the total was a multiple of three, this step would
  // alter data instead, which is why the size is asserted first.
  noncanonical.back() =
      noncanonical.back() == 'A' ? 'B' : static_cast<char>(noncanonical.back() + 1);
  // Shows that the base decoder gives equal bytes for both spellings, so decoding alone cannot
  // tell them apart. The row that expects this cursor to be refused therefore depends on a
  // separate check that the text is the canonical encoding of its bytes.
  ASSERT_EQ(*base::Base64RawURLDecode(noncanonical), *base::Base64RawURLDecode(kGoodCursor));

  // Each row gives a label, the decoder for one record type, the JSON, and the error expected,
  // where "" means the value is accepted. Most failing rows break a single rule, so a new one
  // should be valid in every other respect or its message may come from another check. Rows
  // labelled "first" or "before" break several on purpose: "search count first" has three entries
  // but returnedItems 2, a smaller total and a stray reason, and must report the count. Bodies
  // need not match the byte counts: 'diff' passes with returnedBytes 100, so fixtures can stay
  // short.
  const std::vector<DecodeCase> cases = {
      // Workspace changes.
      {"changes params", &decodeAs<WorkspaceChangesParams>, J(query("'limit':1000")), ""},
      {"changes params limit 0 left out", &decodeAs<WorkspaceChangesParams>, J(query("'limit':0")),
       ""},
      {"changes params limit", &decodeAs<WorkspaceChangesParams>, J(query("'limit':1001")),
       "params.limit exceeds its maximum"},
      {"changes params target", &decodeAs<WorkspaceChangesParams>,
       J("{'expectedHostEpoch':'host_1','target':{'workspaceId':'workspace_1','sessionId':''},"
         "'expectedRuntimeEpoch':'runtime_1'}"),
       "params.target.sessionId must be a non-empty opaque string"},
      {"changes result", &decodeAs<WorkspaceChangesResult>,
       J("{'files':[{'path':'src/a.go','oldPath':'src/b.go','sources':['session','git'],"
         "'gitStatus':'R','turns':[1,3],'latestPrompt':'rename','latestTime':5}],"
         "'gitAvailable':true,'gitBranch':'main','hasMore':true,'nextCursor':'c_2'}"),
       ""},
      {"changes result paging", &decodeAs<WorkspaceChangesResult>,
       J("{'files':[],'gitAvailable':false,'hasMore':true}"), "hasMore requires nextCursor"},
      {"changed file source", &decodeAs<WorkspaceChangesResult>,
       J("{'files':[{'path':'a','sources':['editor']}],'gitAvailable':false,'hasMore':false}"),
       "params.files[0].sources[0] has invalid enum value \"editor\""},
      {"changed file escapes", &decodeAs<WorkspaceChangesResult>,
       J("{'files':[{'path':'a/../../b','sources':[]}],'gitAvailable':false,'hasMore':false}"),
       "params.files[0].path: must not escape the primary workspace"},
      {"changed file time", &decodeAs<WorkspaceChangesResult>,
       J("{'files':[{'path':'a','sources':[],'latestTime':-1}],'gitAvailable':false,"
         "'hasMore':false}"),
       "params.files[0].latestTime is below its minimum"},
      {"change detail params blank path", &decodeAs<WorkspaceChangeDetailParams>,
       J(query("'path':' '")), "params.path must be non-empty"},
      {"change detail empty", &decodeAs<WorkspaceChangeDetailResult>, "{}", ""},
      {"change detail session diff", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'source':'session','diff':'@@ -1 +1 @@'}"), ""},
      {"change detail truncated alone", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'source':'git','truncated':true}"), ""},
      {"change detail no source truncated", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'truncated':true}"), "workspace change detail without source must be empty"},
      {"change detail no source binary", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'binary':true}"), "workspace change detail without source must be empty"},
      {"change detail truncated with counts", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'source':'git','truncated':true,'added':3}"),
       "truncated workspace change detail must omit patch fields"},
      {"change detail negative before check", &decodeAs<WorkspaceChangeDetailResult>,
       J("{'removed':-2}"), "params.removed is below its minimum"},

      // Context, balance and jobs.
      {"context result", &decodeAs<SessionContextResult>,
       J("{'context':{'usedTokens':10,'windowTokens':100,'promptTokens':1,'completionTokens':2,"
         "'totalTokens':3,'reasoningTokens':0,'cacheHitTokens':0,'cacheMissTokens':1,"
         "'sessionCacheHitTokens':0,'sessionCacheMissTokens':1,'sessionCompletionTokens':2,"
         "'requestCount':1,'elapsedMs':9,'sessionCost':0.25,'sessionCurrency':'USD',"
         "'sources':[{'source':'main','promptTokens':1,'completionTokens':2,'totalTokens':3,"
         "'reasoningTokens':0,'cacheHitTokens':0,'cacheMissTokens':1,'requestCount':1}],"
         "'readFiles':[{'path':'a.txt','turn':1,'timeMs':7,'offset':10,'limit':5,"
         "'truncated':true}]}}"),
       ""},
      {"context missing list", &decodeAs<SessionContextResult>,
       J("{'context':{'usedTokens':0,'windowTokens':0,'promptTokens':0,'completionTokens':0,"
         "'totalTokens':0,'reasoningTokens':0,'cacheHitTokens':0,'cacheMissTokens':0,"
         "'sessionCacheHitTokens':0,'sessionCacheMissTokens':0,'sessionCompletionTokens':0,"
         "'requestCount':0,'elapsedMs':0,'sources':[]}}"),
       "params.context.readFiles is required"},
      {"context source cost", &decodeAs<SessionContextResult>,
       J("{'context':{'usedTokens':0,'windowTokens':0,'promptTokens':0,'completionTokens':0,"
         "'totalTokens':0,'reasoningTokens':0,'cacheHitTokens':0,'cacheMissTokens':0,"
         "'sessionCacheHitTokens':0,'sessionCacheMissTokens':0,'sessionCompletionTokens':0,"
         "'requestCount':0,'elapsedMs':0,'sources':[{'source':'main','promptTokens':0,"
         "'completionTokens':0,'totalTokens':0,'reasoningTokens':0,'cacheHitTokens':0,"
         "'cacheMissTokens':0,'requestCount':0,'sessionCost':-0.5}],'readFiles':[]}}"),
       "params.context.sources[0].sessionCost is below its minimum"},
      {"balance params", &decodeAs<SessionBalanceParams>, J(query("")), ""},
      {"balance result empty display", &decodeAs<SessionBalanceResult>,
       J("{'available':false,'display':''}"), ""},
      {"balance result no display", &decodeAs<SessionBalanceResult>, J("{'available':false}"),
       "params.display is required"},
      {"job list", &decodeAs<JobListResult>,
       J("{'jobs':[{'id':'job_1','kind':'bash','label':'npm test','status':'running',"
         "'startedAt':5}],'hasMore':false}"),
       ""},
      {"job status", &decodeAs<JobListResult>,
       J("{'jobs':[{'id':'job_1','kind':'task','label':'x','status':'done','startedAt':5}],"
         "'hasMore':false}"),
       "params.jobs[0].status has invalid enum value \"done\""},
      {"job list paging", &decodeAs<JobListResult>,
       J("{'jobs':[],'hasMore':false,'nextCursor':'c'}"), "nextCursor requires hasMore"},
      {"job cancel params", &decodeAs<JobCancelParams>, J(mutation("'jobId':'job_1'")), ""},
      {"job cancel params request", &decodeAs<JobCancelParams>,
       J("{'requestId':' ','expectedHostEpoch':'host_1','target':" + kTarget +
         ",'expectedRuntimeEpoch':'runtime_1','jobId':'job_1'}"),
       "params.requestId must be a non-empty opaque string"},
      {"job cancel result", &decodeAs<JobCancelResult>, J("{'disposition':'gone'}"),
       "params.disposition has invalid enum value \"gone\""},

      // Composer.
      {"slash args empty input", &decodeAs<ComposerSlashArgsParams>, J(query("'input':''")), ""},
      {"slash args item", &decodeAs<ComposerSlashArgsResult>,
       J("{'items':[{'label':'model','insert':'','descend':true}],'from':-1}"),
       "params.from is below its minimum"},
      {"slash args blank label", &decodeAs<ComposerSlashArgsResult>,
       J("{'items':[{'label':'','insert':'x','descend':false}],'from':0}"),
       "params.items[0].label must be non-empty"},
      {"composer history params", &decodeAs<ComposerHistoryParams>,
       J("{'expectedHostEpoch':'host_1','workspaceId':'workspace_1','cursor':'c','limit':5}"), ""},
      {"composer history target", &decodeAs<ComposerHistoryResult>,
       J("{'entries':[{'text':'go','at':1,'target':{'workspaceId':'workspace_1'},'turn':0}],"
         "'hasMore':false}"),
       "params.entries[0].target.sessionId is required"},

      // Files.
      {"file list top", &decodeAs<FileListParams>, J(query("'path':''")), ""},
      {"file list escapes", &decodeAs<FileListParams>, J(query("'path':'../etc'")),
       "params.path: must not escape the primary workspace"},
      {"file list absolute", &decodeAs<FileListParams>, J(query("'path':'/etc'")),
       "params.path: must be a primary-relative POSIX-like path"},
      {"file list path required", &decodeAs<FileListParams>, J(query("")),
       "params.path is required"},
      {"file list result", &decodeAs<FileListResult>,
       J("{'entries':[{'name':'src','path':'src','isDir':true}],'hasMore':true,"
         "'nextCursor':'c'}"),
       ""},
      {"file search limit", &decodeAs<FileSearchParams>, J(query("'query':'main','limit':101")),
       "params.limit exceeds its maximum"},
      {"file search blank query", &decodeAs<FileSearchParams>, J(query("'query':'\\t'")),
       "params.query must be non-empty"},
      {"search count first", &decodeAs<FileSearchResult>,
       J("{'entries':[{'name':'a','path':'a','isDir':false},{'name':'b','path':'b','isDir':false},"
         "{'name':'c','path':'c','isDir':false}],'truncated':false,'truncationReason':"
         "'scan_limit','returnedItems':2,'totalItems':1}"),
       "returnedItems must match entries length"},
      {"search total equal", &decodeAs<FileSearchResult>,
       J("{'entries':[{'name':'a','path':'a','isDir':false}],'truncated':false,"
         "'returnedItems':1,'totalItems':1}"),
       ""},
      {"search total smaller", &decodeAs<FileSearchResult>,
       J("{'entries':[{'name':'a','path':'a','isDir':false},{'name':'b','path':'b','isDir':false}"
         "],'truncated':false,'returnedItems':2,'totalItems':1}"),
       "totalItems is smaller than returnedItems"},
      {"search reason without truncated", &decodeAs<FileSearchResult>,
       J("{'entries':[],'truncated':false,'truncationReason':'scan_limit','returnedItems':0}"),
       "search truncation reason must be present exactly when truncated"},
      {"search truncated without reason", &decodeAs<FileSearchResult>,
       J("{'entries':[],'truncated':true,'returnedItems':0}"),
       "search truncation reason must be present exactly when truncated"},
      {"search truncated result limit", &decodeAs<FileSearchResult>,
       J("{'entries':[],'truncated':true,'truncationReason':'result_limit','returnedItems':0,"
         "'totalItems':250}"),
       ""},
      {"search reason value", &decodeAs<FileSearchResult>,
       J("{'entries':[],'truncated':true,'truncationReason':'byte_limit','returnedItems':0}"),
       "params.truncationReason has invalid enum value \"byte_limit\""},
      {"search entry before check", &decodeAs<FileSearchResult>,
       J("{'entries':[{'name':'a','path':'a','isDir':false},{'name':' ','path':'b','isDir':false}"
         "],'truncated':false,'returnedItems':7}"),
       "params.entries[1].name must be non-empty"},
      {"search returned over 100", &decodeAs<FileSearchResult>,
       J("{'entries':[],'truncated':false,'returnedItems':101}"),
       "params.returnedItems exceeds its maximum"},
      {"preview params", &decodeAs<FilePreviewParams>, J(query("'path':''")),
       "params.path must be non-empty"},
      {"text preview whole", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':10,'returnedBytes':10,'binary':false,"
                 "'truncated':false,'body':'0123456789'")),
       ""},
      {"text preview truncated", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':10,'returnedBytes':4,'binary':false,"
                 "'truncated':true,'truncationReason':'byte_limit','body':'0123'")),
       ""},
      {"text preview empty file", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':0,'returnedBytes':0,'binary':false,"
                 "'truncated':false,'body':''")),
       ""},
      {"text preview not marked truncated", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':10,'returnedBytes':4,'binary':false,"
                 "'truncated':false,'body':'0123'")),
       "text preview truncated must match returned bytes"},
      {"text preview without body", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':10,'returnedBytes':10,'binary':false,"
                 "'truncated':false")),
       "text preview has inconsistent binary or byte fields"},
      {"text preview binary", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':1,'returnedBytes':1,'binary':true,"
                 "'truncated':false,'body':'x'")),
       "text preview has inconsistent binary or byte fields"},
      {"text preview more than size", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':1,'returnedBytes':2,'binary':false,"
                 "'truncated':false,'body':'xy'")),
       "text preview has inconsistent binary or byte fields"},
      {"text preview truncated no reason", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':10,'returnedBytes':4,'binary':false,"
                 "'truncated':true,'body':'0123'")),
       "text preview truncation must use byte_limit"},
      {"text preview reason when whole", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':1,'returnedBytes':1,'binary':false,"
                 "'truncated':false,'truncationReason':'byte_limit','body':'x'")),
       "text preview truncation must use byte_limit"},
      {"preview returned over limit", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'text','sizeBytes':300000,'returnedBytes':262145,'binary':false,"
                 "'truncated':true,'truncationReason':'byte_limit','body':''")),
       "params.returnedBytes exceeds its maximum"},
      {"image preview", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'image','sizeBytes':2048,'returnedBytes':0,'binary':true,"
                 "'truncated':false")),
       ""},
      {"image preview not binary", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'image','sizeBytes':2048,'returnedBytes':0,'binary':false,"
                 "'truncated':false")),
       "binary, image, and pdf previews are metadata only"},
      {"pdf preview with body", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'pdf','sizeBytes':5,'returnedBytes':0,'binary':true,"
                 "'truncated':false,'body':'%PDF-'")),
       "binary, image, and pdf previews are metadata only"},
      {"binary preview bytes", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'binary','sizeBytes':5,'returnedBytes':5,'binary':true,"
                 "'truncated':false")),
       "binary, image, and pdf previews are metadata only"},
      {"preview kind", &decodeAs<FilePreviewResult>,
       J(preview("'kind':'video','sizeBytes':5,'returnedBytes':0,'binary':true,"
                 "'truncated':false")),
       "params.kind has invalid enum value \"video\""},

      // Git.
      {"history params no path", &decodeAs<GitHistoryParams>, J(query("")), ""},
      {"history truncated no reason", &decodeAs<GitHistoryResult>,
       J("{'commits':[],'truncated':true,'returnedItems':0}"),
       "Git history truncation must use history_limit"},
      {"history reason not truncated", &decodeAs<GitHistoryResult>,
       J("{'commits':[],'truncated':false,'truncationReason':'history_limit',"
         "'returnedItems':0}"),
       "Git history truncation must use history_limit"},
      {"history whole", &decodeAs<GitHistoryResult>,
       J("{'commits':[{'hash':'" + kHash +
         "','author':'Ann','date':'2024-05-01T10:00:00+02:00','message':''}],"
         "'truncated':false,'returnedItems':1}"),
       ""},
      {"history count", &decodeAs<GitHistoryResult>,
       J("{'commits':[],'truncated':true,'truncationReason':'history_limit',"
         "'returnedItems':1}"),
       "returnedItems must match commits length"},
      {"history short hash", &decodeAs<GitHistoryResult>,
       J("{'commits':[{'hash':'abc123','author':'Ann','date':'2024-05-01T10:00:00Z',"
         "'message':'m'}],'truncated':false,'returnedItems':1}"),
       "params.commits[0].hash must be a full lowercase Git commit hash"},
      {"history date", &decodeAs<GitHistoryResult>,
       J("{'commits':[{'hash':'" + kHash +
         "','author':'Ann','date':'2024-05-01 10:00','message':'m'}],'truncated':false,"
         "'returnedItems':1}"),
       "params.commits[0].date must be RFC 3339"},
      {"detail params path and limit", &decodeAs<GitCommitDetailParams>,
       J(query("'hash':'" + kHash + "','path':'a.go','limit':10")),
       "path forbids cursor and limit"},
      {"detail params path and cursor", &decodeAs<GitCommitDetailParams>,
       J(query("'hash':'" + kHash + "','path':'a.go','cursor':'c'")),
       "path forbids cursor and limit"},
      {"detail params path", &decodeAs<GitCommitDetailParams>,
       J(query("'hash':'" + kHash + "','path':'a.go'")), ""},
      {"detail params cursor", &decodeAs<GitCommitDetailParams>,
       J(query("'hash':'" + kHash + "','cursor':'c','limit':1000")), ""},
      {"detail params hash", &decodeAs<GitCommitDetailParams>,
       J(query("'hash':'" + std::string(40, 'G') + "'")),
       "params.hash must be a full lowercase Git commit hash"},
      {"detail files", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[],'hasMore':false}"), ""},
      {"detail files page", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[{'path':'b.go','oldPath':'a.go','status':'R100',"
         "'additions':0,'deletions':0}],'hasMore':true,'nextCursor':'c_2'}"),
       ""},
      {"detail files without hasMore", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[]}"), "files result requires files and hasMore"},
      {"detail files without files", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','hasMore':false}"), "files result requires files and hasMore"},
      {"detail files with empty body", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[],'hasMore':false,'body':''}"),
       "files result contains patch fields"},
      {"detail files more without cursor", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[],'hasMore':true}"), "hasMore requires nextCursor"},
      {"detail files cursor without more", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[],'hasMore':false,'nextCursor':'c'}"),
       "nextCursor requires hasMore"},
      {"detail file status before check", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'files','files':[{'path':'a','status':'','additions':0,'deletions':0}]}"),
       "params.files[0].status must be non-empty"},
      {"detail patch whole", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'diff','sizeBytes':100,'returnedBytes':100,"
         "'truncated':false}"),
       ""},
      {"detail patch empty", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'','sizeBytes':0,'returnedBytes':0,"
         "'truncated':false}"),
       ""},
      {"detail patch over size", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'diff','sizeBytes':100,'returnedBytes':101,"
         "'truncated':false}"),
       "patch returnedBytes exceeds sizeBytes"},
      {"detail patch empty path", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'','body':'diff','sizeBytes':4,'returnedBytes':4,"
         "'truncated':false}"),
       "patch result requires path, body, sizeBytes, returnedBytes, and truncated"},
      {"detail patch without truncated", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'diff','sizeBytes':4,'returnedBytes':4}"),
       "patch result requires path, body, sizeBytes, returnedBytes, and truncated"},
      {"detail patch with files", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'diff','sizeBytes':4,'returnedBytes':4,"
         "'truncated':false,'files':[]}"),
       "patch result contains file-page fields"},
      {"detail patch short not truncated", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'di','sizeBytes':4,'returnedBytes':2,"
         "'truncated':false}"),
       "patch truncated must match returned bytes"},
      {"detail patch truncated no reason", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'di','sizeBytes':4,'returnedBytes':2,"
         "'truncated':true}"),
       "patch truncation must use byte_limit"},
      {"detail patch truncated", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'di','sizeBytes':4,'returnedBytes':2,"
         "'truncated':true,'truncationReason':'byte_limit'}"),
       ""},
      {"detail patch over limit", &decodeAs<GitCommitDetailResult>,
       J("{'kind':'patch','path':'a.go','body':'','sizeBytes':2000000,'returnedBytes':1048577,"
         "'truncated':true,'truncationReason':'byte_limit'}"),
       "params.returnedBytes exceeds its maximum"},

      // Memory and skills.
      {"memory get", &decodeAs<MemoryGetResult>,
       J("{'revision':'rev_1','available':true,'documents':[{'documentId':'doc_1','scope':"
         "'project','body':'','displayPath':'.kestovan/memory.md'}],'facts':[{'memoryId':'m_1',"
         "'name':'style','description':'','type':'preference','body':'tabs'}],'archives':[{"
         "'memoryId':'m_0','name':'old','title':'Old','description':'d','type':'fact','body':'',"
         "'archivedAt':'2024-01-01'}],'scopes':[{'scope':'project','displayPath':'p'}]}"),
       ""},
      {"memory archive fact key", &decodeAs<MemoryGetResult>,
       J("{'revision':'rev_1','available':true,'documents':[],'facts':[],'archives':[{"
         "'memoryId':'m_0','name':'old','description':'d','body':''}],'scopes':[]}"),
       "params.archives[0].type is required"},
      {"memory revision blank", &decodeAs<MemoryGetResult>,
       J("{'revision':'','available':false,'documents':[],'facts':[],'archives':[],"
         "'scopes':[]}"),
       "params.revision must be a non-empty opaque string"},
      {"suggestions", &decodeAs<MemorySuggestionsResult>,
       J("{'revision':'rev_1','available':true,'memories':[{'suggestionId':'s_1','name':'n',"
         "'title':'','description':'','type':'t','body':'','reason':'','evidence':[]}],"
         "'skills':[]}"),
       "params.memories[0].title must be non-empty"},
      {"skill suggestion evidence", &decodeAs<MemorySuggestionsResult>,
       J("{'revision':'rev_1','available':true,'memories':[],'skills':[{'suggestionId':'s_1',"
         "'name':'n','description':'','scope':'user','body':'','reason':''}]}"),
       "params.skills[0].evidence is required"},
      {"remember blank note", &decodeAs<MemoryRememberParams>,
       J(mutation("'scope':'project','note':' '")), "params.note must be non-empty"},
      {"forget result", &decodeAs<MemoryForgetResult>, J("{'forgotten':false}"),
       "params.forgotten must be true"},
      {"document save empty body", &decodeAs<MemoryDocumentSaveParams>,
       J(mutation("'documentId':'doc_1','body':''")), ""},
      {"document save result", &decodeAs<MemoryDocumentSaveResult>,
       J("{'documentId':'doc_1','saved':false}"), "params.saved must be true"},
      {"suggestion accept revision", &decodeAs<SkillSuggestionAcceptParams>,
       J(mutation("'suggestionId':'s_1'")), "params.expectedRevision is required"},
      {"skill accept result", &decodeAs<SkillSuggestionAcceptResult>, J("{'skillId':'skill_1'}"),
       ""},

      // Research.
      {"research status no task", &decodeAs<ResearchStatusResult>, J("{'available':false}"), ""},
      {"research status criterion", &decodeAs<ResearchStatusResult>,
       J("{'available':true,'task':{'taskId':'rt_1','goal':'','status':'active','iteration':2,"
         "'currentDirection':'','staleCount':0,'pivotCount':0,'pivotRequired':false,"
         "'findingCount':1,'openCriteria':[{'criterionId':'c_1','description':' ',"
         "'required':true,'evidenceCount':0,'status':'open'}]}}"),
       "params.task.openCriteria[0].description must be non-empty"},
      {"research list no cursor", &decodeAs<ResearchListParams>, J(query("")), ""},
      {"research list empty cursor", &decodeAs<ResearchListParams>, researchList(""), ""},
      {"research list cursor", &decodeAs<ResearchListParams>, researchList(kGoodCursor), ""},
      {"research cursor extra key", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","r":"r","o":0,"x":[1],"k":"rt"})")),
       ""},
      {"research cursor not base64", &decodeAs<ResearchListParams>, researchList("not*base64"),
       encoding},
      {"research cursor standard alphabet", &decodeAs<ResearchListParams>,
       researchList(base::Base64Encode(kCursorJSON + std::string(32, '\xfb'))), encoding},
      {"research cursor padded", &decodeAs<ResearchListParams>, researchList(kGoodCursor + "="),
       encoding},
      {"research cursor non-canonical", &decodeAs<ResearchListParams>, researchList(noncanonical),
       encoding},
      {"research cursor 32 bytes", &decodeAs<ResearchListParams>, researchList(cursor("", 32)),
       encoding},
      {"research cursor 33 bytes", &decodeAs<ResearchListParams>, researchList(cursor("1", 32)),
       shape},
      {"research cursor version", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":2,"t":"t","i":"i","m":"m","r":"r","o":0})")), shape},
      {"research cursor empty target", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"","i":"i","m":"m","r":"r","o":0})")), shape},
      {"research cursor missing revision", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","o":0})")), shape},
      {"research cursor negative offset", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","r":"r","o":-1})")), shape},
      {"research cursor text version", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":"1","t":"t","i":"i","m":"m","r":"r","o":0})")), shape},
      {"research cursor fractional offset", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","r":"r","o":1.5})")), shape},
      {"research cursor minus zero offset", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","r":"r","o":-0})")), ""},
      {"research cursor exponent version", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1e0,"t":"t","i":"i","m":"m","r":"r","o":0})")), shape},
      {"research cursor offset beyond 64 bits", &decodeAs<ResearchListParams>,
       researchList(cursor(R"({"v":1,"t":"t","i":"i","m":"m","r":"r","o":9223372036854775808})")),
       shape},
      {"research cursor array", &decodeAs<ResearchListParams>, researchList(cursor("[1,2,3]")),
       shape},
      {"research cursor short signature", &decodeAs<ResearchListParams>,
       researchList(cursor(kCursorJSON, 31)), shape},
      {"research list limit before cursor", &decodeAs<ResearchListParams>,
       J(query("'cursor':'!','limit':1001")), "params.limit exceeds its maximum"},
      {"findings cursor", &decodeAs<ResearchFindingsParams>,
       "{" + J(kQuery) + R"(,"taskId":"rt_1","cursor":")" + kGoodCursor + "\"}", ""},
      {"findings bad cursor", &decodeAs<ResearchFindingsParams>,
       "{" + J(kQuery) + R"(,"taskId":"rt_1","cursor":"AAAA"})", encoding},
      {"findings task before cursor", &decodeAs<ResearchFindingsParams>,
       "{" + J(kQuery) + R"(,"taskId":" ","cursor":"AAAA"})",
       "params.taskId must be a non-empty opaque string"},
      {"findings result empty summary", &decodeAs<ResearchFindingsResult>,
       J("{'items':[{'id':'f_1','kind':'test','summary':'','source':'ci','accepted':true,"
         "'createdAt':'2024-05-01T00:00:00Z'}],'hasMore':false}"),
       ""},
      {"findings result created", &decodeAs<ResearchFindingsResult>,
       J("{'items':[{'id':'f_1','kind':'test','summary':'','source':'ci','accepted':true,"
         "'createdAt':''}],'hasMore':false}"),
       "params.items[0].createdAt must be non-empty"},
      {"evidence summary", &decodeAs<ResearchEvidenceRecordParams>,
       J(mutation("'taskId':'rt_1','criterionId':'c_1','evidence':{'id':'e_1','kind':'test',"
                  "'summary':'','source':'ci','paths':['a.go'],'accepted':false}")),
       "params.evidence.summary must be non-empty"},
      {"evidence created is not a key", &decodeAs<ResearchEvidenceRecordParams>,
       J(mutation("'taskId':'rt_1','criterionId':'c_1','evidence':{'id':'e_1','kind':'test',"
                  "'summary':'s','source':'ci','accepted':false,'createdAt':'x'}")),
       "params do not match the registered type"},
      {"evidence recorded", &decodeAs<ResearchEvidenceRecordResult>, J("{'recorded':true}"), ""},
  };
  // Each row has its own decodeAs pointer, so records of unrelated types share this one list and a
  // new record type needs only new rows. Limits are best pinned on both sides, as with the changes
  // limit, where 1000 passes and 1001 fails.
  ExpectDecodeCases(cases);
}

// The checks on values built in memory: what the wire cannot say (an unengaged body) and the
// order of the checks when several fail.
TEST(RecordsFilesTest, Checks) {
  // Body is deliberately not assigned. SizeBytes and ReturnedBytes are both 3 and Truncated keeps
  // its default of false, so the byte and truncation rules hold and the missing body is the only
  // thing left to report.
  FilePreviewResult text;
  text.Name = "a";
  text.Path = "a";
  text.Kind = "text";
  text.SizeBytes = 3;
  text.ReturnedBytes = 3;
  // Becomes valid only through all three changes below: a preview that is not text must be marked
  // binary and return no bytes. SizeBytes stays at 3, because the size of the file is still
  // reported as metadata.
  FilePreviewResult image = text;
  image.Kind = "image";
  image.Binary = true;
  image.ReturnedBytes = 0;
  // Separates an empty body from a missing one. An image passes with a body that is set to "",
  // whereas the decode table refuses a PDF preview whose body has text, so this rule looks at
  // content and not at presence. The Git files result is stricter and refuses even an empty body.
  FilePreviewResult image_empty_body = image;
  image_empty_body.Body = "";

  GitCommitDetailResult files;
  files.Kind = "files";
  // Gives the optional list a value with no elements. A files result must have the list present,
  // and an unset one would fail with "files result requires files and hasMore".
  files.Files.emplace();
  // Assigned although it is false, because HasMore is required on a files result and false differs
  // from unset.
  files.HasMore = false;
  // Copied from a valid result so that SizeBytes is the only possible cause of the error. Patch
  // fields on a files result are judged by presence, not by value.
  GitCommitDetailResult files_zero_size = files;
  files_zero_size.SizeBytes = 0;  // present, though zero
  // Breaks several rules at once: a file-page field is set, ReturnedBytes is above SizeBytes, and
  // Truncated has no reason. Only the first in checking order may be reported, which fixes that
  // order for the patch kind.
  GitCommitDetailResult patch;
  patch.Kind = "patch";
  patch.Path = "a.go";
  patch.Body = "";
  // With 10 and 20, the error would be "patch returnedBytes exceeds sizeBytes" if the byte counts
  // were compared before the check for file-page fields.
  patch.SizeBytes = 10;
  patch.ReturnedBytes = 20;
  patch.Truncated = true;
  patch.HasMore = false;  // file-page field: reported before the byte counts

  // Source stays unset while both other fields are filled. The expected message is the one about
  // the missing source, so that rule has to run before the rule on what a truncated detail may
  // contain.
  WorkspaceChangeDetailResult both;
  both.Diff = "d";
  both.Truncated = true;

  // Two faults in one value: one item is claimed while the entry list is empty, and Truncated has
  // no reason. The count mismatch must win, as it does on the wire.
  FileSearchResult search;
  search.ReturnedItems = 1;
  search.Truncated = true;

  // TaskID is left unset, yet only the cursor is reported. Validate() covers the record's own
  // checks, while the rule that taskId must be non-empty is applied during decoding; the decode
  // row "findings task before cursor" shows that rule speaking first when both fail.
  ResearchFindingsParams findings;
  // One base64 character carries six bits, less than a byte, so no byte string encodes to this
  // text and the error is about encoding, not shape.
  findings.Cursor = "A";

  // The validators run while this list is being built, and the rows hold their results, so each
  // value above has to be complete by this point. The last three rows call the shared rules
  // directly: a page that promises more needs a cursor, and an empty research cursor counts as no
  // cursor and is accepted.
  const std::vector<CheckCase> cases = {
      {"text without body", text.Validate(), "text preview has inconsistent binary or byte fields"},
      {"image", image.Validate(), ""},
      {"image with empty body", image_empty_body.Validate(), ""},
      {"files", files.Validate(), ""},
      {"files with zero size", files_zero_size.Validate(), "files result contains patch fields"},
      {"patch file-page first", patch.Validate(), "patch result contains file-page fields"},
      {"change detail without source", both.Validate(),
       "workspace change detail without source must be empty"},
      {"search count first", search.Validate(), "returnedItems must match entries length"},
      {"findings cursor", findings.Validate(), "cursor has invalid Research cursor encoding"},
      {"paging", validatePaging(true, Cursor{}), "hasMore requires nextCursor"},
      {"cursor rule", validateResearchCursorShape(kGoodCursor), ""},
      {"cursor rule empty", validateResearchCursorShape(""), ""},
  };
  ExpectCheckCases(cases);
}

// Encodes v, optionally compares the text, then decodes that same text and expects an equal value.
// Since decoding also validates, v has to satisfy its record's rules and not merely be encodable.
// An empty want_wire skips the text comparison, for values whose exact escaping is not being
// pinned. T needs operator== as well as encoding and decoding support.
template <class T>
void expectRoundTrip(const T& v, std::string_view want_wire) {
  base::Result<std::string> wire = Encode(v);
  // Stops before *wire is read when encoding failed. In a helper like this a fatal assertion
  // returns from the helper only, so the round trips that follow in the calling test still run.
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  // Compares exact bytes, so key order, omitted keys and escapes are all part of what is pinned,
  // not just the meaning of the JSON.
  if (!want_wire.empty()) {
    EXPECT_EQ(*wire, want_wire);
  }
  base::Result<T> back = decodeAndValidate<T>(*wire);
  // Prints the wire text along with the error, because cases without a want_wire would otherwise
  // leave no sign of what the decoder was given.
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << *wire;
  // For optional fields, equality distinguishes unset from set to an empty or zero value, so a key
  // that was dropped or invented on the way shows up here even when no wire text is compared.
  EXPECT_EQ(*back, v);
}

// Present keys survive encoding even when they hold [], false, "" or 0; absent ones stay absent.
TEST(RecordsFilesTest, RoundTrip) {
  GitCommitDetailResult files;
  files.Kind = "files";
  // The values follow the order path, old path, status, additions, deletions. The second file has
  // an empty old path, and its key is missing from the expected text, while its zero deletions are
  // still written: an empty oldPath counts as absent, a zero count does not.
  files.Files = std::vector<GitCommitFile>{
      {"src/new.go", "src/old.go", "R090", 3, 1},
      {"docs/a<b>&c.md", "", "A", 12, 0},
  };
  files.HasMore = true;
  // Needed because HasMore is true. Without it the paging rule would refuse the text on the way
  // back, and the round trip would fail although encoding had worked.
  files.NextCursor = "c_2";
  expectRoundTrip(files,
                  J("{'kind':'files','files':[{'path':'src/new.go','oldPath':'src/old.go',"
                    "'status':'R090','additions':3,'deletions':1},{'path':'docs/a\\u003cb\\u003e"
                    "\\u0026c.md','status':'A','additions':12,'deletions':0}],'hasMore':true,"
                    "'nextCursor':'c_2'}"));

  GitCommitDetailResult empty_page;
  empty_page.Kind = "files";
  // Sets the list without adding to it, so the key is written as []. An unset list would leave the
  // key out, and the decoder would then refuse the text for lacking files.
  empty_page.Files.emplace();
  empty_page.HasMore = false;
  expectRoundTrip(empty_page, J("{'kind':'files','files':[],'hasMore':false}"));

  // An empty patch, in which the body, both sizes and the truncated flag are assigned explicitly
  // even though they are empty, zero or false. They are required for this kind, so leaving one
  // unset would drop its key and make decoding fail. Files and HasMore stay unset, since a patch
  // must not have them.
  GitCommitDetailResult patch;
  patch.Kind = "patch";
  patch.Path = "src/new.go";
  patch.Body = "";
  patch.SizeBytes = 0;
  patch.ReturnedBytes = 0;
  patch.Truncated = false;
  expectRoundTrip(patch, J("{'kind':'patch','path':'src/new.go','body':'','sizeBytes':0,"
                           "'returnedBytes':0,'truncated':false}"));

  // Mixes newlines, a tab, double quotes and two-byte UTF-8 characters, which must all come back
  // unchanged. When editing, note that a \x escape in C++ absorbs every hex digit after it: the
  // 't' after \xa9 ends the escape, but a letter from a to f would become part of it.
  patch.Body = std::string("--- a\n+++ b\n@@ -1 +1 @@\n-\xc3\xa9t\xc3\xa9\n+\"summer\"\t\n");
  // Larger than the returned bytes, so Truncated and the byte_limit reason below are both required
  // for the value to be valid. The maximum on returnedBytes does not apply to the size of the
  // whole patch.
  patch.SizeBytes = 4000000;
  // size() counts bytes, not characters: this body is 42 bytes but 40 characters, because each
  // accented letter takes two. The field is a byte count, so it is taken from the string itself.
  patch.ReturnedBytes = static_cast<int64_t>(patch.Body->size());
  patch.Truncated = true;
  patch.TruncationReason = "byte_limit";
  expectRoundTrip(patch, "");

  // The sizes and both flags keep their defaults, and the expected text shows them written as 0
  // and false, so these fields are sent whatever their value.
  FilePreviewResult empty_file;
  empty_file.Name = "empty.txt";
  empty_file.Path = "empty.txt";
  empty_file.Kind = "text";
  // An empty text file still needs a body that is set. Without this line the value would fail the
  // rule that a text preview has a body.
  empty_file.Body = "";
  expectRoundTrip(empty_file, J("{'name':'empty.txt','path':'empty.txt','kind':'text',"
                                "'sizeBytes':0,'returnedBytes':0,'binary':false,"
                                "'truncated':false,'body':''}"));

  // Reuses the kind of the previous value and replaces every other field that a truncated text
  // preview needs.
  FilePreviewResult text = empty_file;
  text.Name = "main.go";
  text.Path = "cmd/main.go";
  // Contains U+2028, the line separator, as the bytes e2 80 a8, next to <, > and &. Encoders often
  // write these as escapes, and the body must decode to the same bytes whichever form is used.
  text.Body = std::string("package main\n\n// \xe2\x80\xa8 <tag> & \"quote\"\n");
  text.SizeBytes = 1000000;
  // Gives 37 of the 1000000 bytes claimed above, so the preview has to be marked truncated with
  // the byte_limit reason.
  text.ReturnedBytes = static_cast<int64_t>(text.Body->size());
  text.Truncated = true;
  text.TruncationReason = "byte_limit";
  expectRoundTrip(text, "");

  // Facts and Scopes are never filled, yet the expected text has both as []. These lists are
  // required when decoding, so an empty one must still be written.
  MemoryGetResult memory;
  memory.Revision = "rev_7";
  memory.Available = true;
  // The values are the document id, scope, body and display path. The body is empty and still
  // appears in the expected text as ''.
  memory.Documents = {{"doc_1", "project", "", ".kestovan/MEMORY.md"}};
  // Title is left empty and has no key in the expected text, while Description and Body are just
  // as empty and are written as ''. This pins which archive fields may be left out and which must
  // be present.
  MemoryArchive archive;
  archive.MemoryID = "m_0";
  archive.Name = "old";
  archive.Type = "fact";
  archive.ArchivedAt = "2024-01-01T00:00:00Z";
  memory.Archives = {archive};
  expectRoundTrip(memory,
                  J("{'revision':'rev_7','available':true,'documents':[{'documentId':'doc_1',"
                    "'scope':'project','body':'','displayPath':'.kestovan/MEMORY.md'}],"
                    "'facts':[],'archives':[{'memoryId':'m_0','name':'old','description':'',"
                    "'type':'fact','body':'','archivedAt':'2024-01-01T00:00:00Z'}],"
                    "'scopes':[]}"));

  ResearchStatusResult status;
  status.Available = true;
  // Creates the task before the lines below reach into it, because using -> on an optional without
  // a value is undefined behaviour. The goal and current direction stay empty, and the round trip
  // expects that to be allowed.
  status.Task.emplace();
  status.Task->TaskID = "rt_1";
  status.Task->Status = "active";
  // The order is id, description, required, evidence count, status. The description has to contain
  // text, since a blank one is refused when decoding.
  status.Task->OpenCriteria = {{"c_1", "tests pass", true, 2, "open"}};
  expectRoundTrip(status, "");
}

// Session queries begin with RuntimeQuery and mutations with SessionMutation; "composer/history"
// is a host query with the host epoch and workspace keys of its own.
TEST(RecordsFilesTest, MethodTable) {
  const std::vector<MethodRecords> methods = FileMethods();
  // A fatal check on the exact number, so adding or removing a method requires changing it here,
  // and the mutation count further down when the method is a mutation.
  ASSERT_EQ(methods.size(), 24u);
  // Maps a method's class to the record that must be embedded as the first field of its params. A
  // class that is not in this map falls into the composer/history branch below.
  const std::map<std::string, std::string> envelope = {
      {"session_query", "RuntimeQuery"},
      {"session_mutation", "SessionMutation"},
  };
  // Keyed by name, so two methods with the same name would overwrite each other and leave fewer
  // entries than methods. The comparison after the loop relies on this.
  std::map<std::string, std::string> classes;
  for (const MethodRecords& m : methods) {
    // Adds the method's name to any failure reported in this pass of the loop; without it, a
    // failure would not say which method it belongs to.
    SCOPED_TRACE(std::string(m.Name));
    // Both pointers are checked with fatal assertions because the names and fields are read
    // through them just below. A null one ends the whole test, so later methods are not examined
    // in that run.
    ASSERT_NE(m.Params, nullptr);
    ASSERT_NE(m.Result, nullptr);
    classes[std::string(m.Name)] = m.Class;
    // Each method's params and result are the two records of one name: FooParams, FooResult.
    const std::string_view params = m.Params->name;
    const std::string_view result = m.Result->name;
    // Must come before the substr calls: both suffixes are six characters long, so size() - 6 is
    // exactly the stem, but on a name shorter than six the unsigned subtraction would wrap around.
    ASSERT_TRUE(params.ends_with("Params") && result.ends_with("Result")) << params << result;
    // Compares the stems: JobListParams and JobListResult both reduce to JobList. This catches a
    // table entry that pairs one method's params with another method's result.
    EXPECT_EQ(params.substr(0, params.size() - 6), result.substr(0, result.size() - 6));
    // front() on an empty list is undefined, so a params record without fields yields a null
    // pointer, which the next assertion reports.
    const FieldDesc* first = m.Params->fields.empty() ? nullptr : &m.Params->fields.front();
    ASSERT_NE(first, nullptr);
    auto it = envelope.find(m.Class);
    // Reached by any class other than the two session classes. The checks inside accept just one
    // name and class here, so a new host query, or a misspelled class, fails until this branch is
    // extended.
    if (it == envelope.end()) {
      EXPECT_EQ(m.Name, "composer/history");
      EXPECT_EQ(m.Class, "host_query");
      EXPECT_FALSE(first->embedded);
      EXPECT_EQ(first->key, "expectedHostEpoch");
      // at() throws if the record has only one field, so a shortened record gives a test failure
      // and not a read past the end.
      EXPECT_EQ(m.Params->fields.at(1).key, "workspaceId");
    } else {
      // Fatal because the next line asks the field's type for its record, which is only meaningful
      // for an embedded record.
      ASSERT_TRUE(first->embedded);
      EXPECT_EQ(first->type->record().name, it->second);
    }
  }
  EXPECT_EQ(classes.size(), methods.size());  // names are unique
  int mutations = 0;
  // The sum goes over the map and not the method list, so a duplicated name would count once. With
  // 7 mutations among 24 methods, the other 17 are session queries apart from composer/history.
  for (const auto& [name, cls] : classes) mutations += cls == "session_mutation" ? 1 : 0;
  EXPECT_EQ(mutations, 7);
  // Indexing a map with a missing name inserts an empty class, so a renamed method shows up as a
  // mismatch and not a crash. These lookups have to follow the size comparison and the count
  // above, because an inserted entry would change the size of the map.
  EXPECT_EQ(classes["job/cancel"], "session_mutation");
  EXPECT_EQ(classes["research/evidence/record"], "session_mutation");
  EXPECT_EQ(classes["git/commitDetail"], "session_query");
}

}  // namespace records_files_test
}  // namespace kestovan::remote::protocol
