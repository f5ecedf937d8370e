/*
 * Checks how the records for following a session decode, validate and encode. Small helpers join
 * JSON fragments written in single quotes, and J turns the joined text into the JSON that the
 * decoders read. The first test runs a table of such texts, each with its own decoder and expected
 * error. The second takes one snapshot through decoding, encoding and decoding again, and the
 * third compares the method table with a fixed list. The tests share only constants, so they can
 * run in any order.
 */
#include "remote/protocol/records_events.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace records_events_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

// Has the form the schema asks for, 64 lowercase hex digits. The same digest goes with an empty
// chunk and with a ten-byte chunk, and both are expected to pass, so these records are held to the
// digest's form and not to a match with the data.
const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Still in single quotes, because Snap::str pastes it into a fragment that goes through J.
const std::string kProfile =
    "{'model':'m','effort':'high','collaborationMode':'plan','tokenMode':'economy',"
    "'toolApprovalMode':'auto'}";
// Shared by the snapshot, event and history page cases. When the bad entry is in the list of a
// page inside a snapshot, the same message is expected with "params.history: " in front.
const std::string kNotMarked = "jsonPointer does not identify a schema-marked externalizable string";

// One list entry that is valid in itself, so a case that uses it can fail only over the place it
// names or over a repeated place. The result is in single quotes and needs J from the caller.
std::string entry(std::string_view pointer) {
  // With 'truncated' false the entry must leave out originalBytes and truncationReason, as the
  // field cases at the end of the table show.
  return "{'jsonPointer':'" + std::string(pointer) + "','contentRef':'content_1','totalBytes':2,"
         "'sha256':'" + kSha + "','truncated':false}";
}

// A session event with the given seq, ids, event and list.
std::string ev(std::string_view rest) {
  // The argument lands right after runtimeEpoch, so it has to begin with a comma, and it has to
  // bring seq, event and externalized itself. Leaving seq to the caller lets a case send 0, which
  // is rejected because numbering starts at 1.
  return J("{'subscriptionId':'subscription_1','hostEpoch':'host_1','target':" + kTarget +
           ",'runtimeEpoch':'runtime_1'" + std::string(rest) + "}");
}

// Builds a history page without calling J, so that the text can be nested in a snapshot or wrapped
// in J alone. The turn numbers must agree: start 3, end 5, total 9 needs actualTurns 5 - 3 = 2,
// and because the start is above 0 it also needs hasOlder true and a nextCursor. Passing the
// cursor through 'extra', with its leading comma, lets a case leave it out.
std::string page(std::string_view turns, std::string_view extra = "",
                 std::string_view externalized = "[]") {
  // The id is the one Snap::str gives the snapshot. A page inside a snapshot must carry its
  // owner's id, so changing one of the two alone would make the default snapshot fail.
  return "{'snapshotId':'snapshot_1','messages':[{'role':'user','content':'hi'}]," +
         std::string(turns) + std::string(extra) + ",'externalized':" + std::string(externalized) +
         "}";
}
// The range of a session without turns: 0 - 0 = 0 actual turns, and a start of 0 means hasOlder is
// false and no cursor may be given. The page built with it still holds one message and is expected
// to pass, so messages are not counted against turns.
const std::string kEmptyTurns = "'startTurn':0,'endTurn':0,'totalTurns':0,'actualTurns':0,"
                                "'hasOlder':false";

// A whole snapshot; the parts that the cases vary are arguments.
struct Snap {
  // Each member is a fragment in single quotes. A case overwrites the one it is about and leaves
  // the rest valid, so that the expected error can come from that part alone.
  std::string history = page(kEmptyTurns);
  // The key 'anything' is not part of the event record and must still pass, since only the kind is
  // read. The members are out of alphabetical order on purpose for the round trip, which expects
  // them back sorted.
  std::string live = "[{'kind':'text','text':'hi','anything':[1]}]";
  // Holds the whole member with its leading comma, not just the value, so that a case can remove
  // the key altogether. A null prompt is accepted while a missing key is an error.
  std::string pending = ",'pendingPrompt':null";
  // The transcript is a text that happens to contain braces, not a JSON object.
  std::string mirror = "{'session.jsonl':'{}'}";
  std::string externalized = "[]";
  std::string str() const {
    // Encoding real values keeps this part in step with the schema of Capabilities. The output
    // already has double quotes, so it is joined outside the J calls below.
    const std::string caps = *Encode(FrozenCapabilities());
    const std::string context = *Encode(ContextView{});
    return J("{'snapshotId':'snapshot_1','hostEpoch':'host_1','target':" + kTarget +
             ",'runtimeEpoch':'runtime_1','boundarySeq':7,'meta':{'topicId':'topic_1','title':'t',"
             "'resolvedProfile':" + kProfile + ",'goal':null,'capabilities':") +
           caps +
           J("},'runtime':{'running':false,'cancelRequested':false,'liveEvents':" + live +
             "},'history':" + history + pending +
             ",'todos':[{'content':null,'status':'pending'}],'context':") +
           context +
           J(",'jobs':[],'checkpoints':[{'checkpointId':'cp_1','displayTurn':0,'prompt':null,"
             "'files':[],'fileCount':0,'filesTruncated':false,'createdAtMs':0,'canCode':true,"
             "'canConversation':false}],'mirror':" + mirror + ",'externalized':" + externalized +
             "}");
  }
};

// The second argument starts with the bare offset value and goes on with further members, as in
// "4,'totalBytes':10". The offset plus the decoded length decides which rule applies. Eight base64
// characters without padding are 6 bytes, so at offset 4 of 10 the chunk ends at 10, is the last
// one and must omit nextOffset. A 4-byte chunk at offset 0 ends at 4 and needs nextOffset 4
// exactly, and at offset 8 it would end at 12 and is refused.
std::string content(std::string_view data, std::string_view rest) {
  return J("{'contentRef':'content_1','offset':" + std::string(rest) + ",'dataBase64':'" +
           std::string(data) + "','sha256':'" + kSha + "','encoding':'utf-8'}");
}
// The argument brings the reason and whatever replaces the old identity. runtime_replaced takes a
// new runtime epoch only, target_replaced takes both a target and an epoch, and queue_overflow and
// state_changed take neither.
std::string resync(std::string_view rest) {
  return J("{'subscriptionId':'subscription_1','hostEpoch':'host_1','target':" + kTarget +
           ",'runtimeEpoch':'runtime_1','lastSeq':4" + std::string(rest) + "}");
}
// The argument brings scope, kinds and workspace ids. At least one kind is needed and kinds may
// not repeat. Workspace scope needs a list of ids without repeats, and host scope forbids the
// list.
std::string catalog(std::string_view rest) {
  return J("{'hostEpoch':'host_1','revision':'rev_2'" + std::string(rest) + "}");
}
// An externalized entry whose size and truncation members come from the caller. A truncated entry
// needs a reason and an originalBytes above totalBytes: with 100 bytes kept, 101 passes and 100
// does not. An entry that is not truncated may not carry originalBytes even as 0, which is why the
// record holds it as an optional and tests presence, not value.
std::string field(std::string_view rest) {
  return J("{'jsonPointer':'/mirror/session.jsonl','contentRef':'content_1','sha256':'" + kSha +
           "'" + std::string(rest) + "}");
}

TEST(RecordsEventsTest, DecodeTable) {
  Snap mismatch;
  // Written out by hand because page() fixes the id to snapshot_1. The page is valid by itself, so
  // only the comparison with the snapshot's id can fail.
  mismatch.history = "{'snapshotId':'snapshot_2','messages':[]," + kEmptyTurns + ",'externalized':[]}";
  Snap unregistered;
  // The first event is good and the second is not, so a check that stopped after the first element
  // would miss it.
  unregistered.live = "[{'kind':'text'},{'kind':'typing'}]";
  Snap no_pending;
  // Drops the key itself, where the default sends it with null.
  no_pending.pending = "";
  Snap prompt;
  // The prompt has two null texts, but only the subject gets a list entry below.
  prompt.pending =
      ",'pendingPrompt':{'kind':'approval','approval':{'promptId':'prompt_1','tool':'bash',"
      "'subject':null,'reason':null,'fresh':true,'allowedDecisions':['allow_once']}}";
  // Reaches through an optional member and its nested record, and also names a key that contains a
  // dot.
  prompt.externalized = "[" + entry("/pendingPrompt/approval/subject") + "," +
                        entry("/mirror/session.jsonl") + "]";
  prompt.mirror = "{'session.jsonl':null}";
  Snap bad_place;
  // The place exists and holds a text, but it is not one of those marked in the schema, so
  // existing is not enough.
  bad_place.externalized = "[" + entry("/meta/title") + "]";
  Snap twice;
  // One such entry would be accepted; the repeat is the error.
  twice.externalized = "[" + entry("/todos/0/content") + "," + entry("/todos/0/content") + "]";
  Snap bad_page;
  // The pointer starts at the page and not at the snapshot, because the entry sits in the page's
  // own list.
  bad_page.history = page(kEmptyTurns, "", "[" + entry("/messages/0/role") + "]");

  // One byte over the chunk limit of 256 * 1024 = 262144. The case that uses it gives a matching
  // nextOffset of 262145 and a larger total, so the size is the only thing wrong.
  const std::string big = base::Base64Encode(std::string(262145, 'a'));
  // Each row is a name, a decoder, the JSON text and the expected error, where an empty error
  // means the text is accepted. Messages starting with "params." name a member that breaks its
  // schema, and the others come from rules across members. Some rows break two rules to fix which
  // is reported: a seq of 0 wins over an unknown kind, a repeated list entry over a bad turn
  // range, and repeated kinds over the scope rule. Reordering checks in a Validate method can
  // therefore fail rows here.
  const std::vector<DecodeCase> cases = {
      // Subscribing.
      {"subscribe", &decodeAs<SessionSubscribeParams>,
       J("{'expectedHostEpoch':'host_1','target':" + kTarget +
         ",'pageTurns':200,'replaceSubscriptionId':'subscription_0'}"),
       ""},
      {"subscribe pageTurns 0", &decodeAs<SessionSubscribeParams>,
       J("{'expectedHostEpoch':'host_1','target':" + kTarget + ",'pageTurns':0}"),
       "params.pageTurns is below its minimum"},
      {"subscribe pageTurns 201", &decodeAs<SessionSubscribeParams>,
       J("{'expectedHostEpoch':'host_1','target':" + kTarget + ",'pageTurns':201}"),
       "params.pageTurns exceeds its maximum"},
      {"unsubscribe result false", &decodeAs<SessionUnsubscribeResult>, J("{'unsubscribed':false}"),
       "params.unsubscribed must be true"},
      {"subscribe result", &decodeAs<SessionSubscribeResult>,
       "{\"subscriptionId\":\"subscription_1\",\"snapshot\":" + Snap{}.str() + "}", ""},

      // Snapshots.
      {"snapshot", &decodeAs<SessionSnapshot>, Snap{}.str(), ""},
      {"snapshot history of another snapshot", &decodeAs<SessionSnapshot>, mismatch.str(),
       "snapshot history must carry the owning snapshotId"},
      {"snapshot live event kind", &decodeAs<SessionSnapshot>, unregistered.str(),
       "snapshot live event kind is not registered by eventwire"},
      {"snapshot without the pendingPrompt key", &decodeAs<SessionSnapshot>, no_pending.str(),
       "params.pendingPrompt is required"},
      {"snapshot prompt and transcript externalized", &decodeAs<SessionSnapshot>, prompt.str(), ""},
      {"snapshot place not marked", &decodeAs<SessionSnapshot>, bad_place.str(), kNotMarked},
      {"snapshot place twice", &decodeAs<SessionSnapshot>, twice.str(),
       "externalized jsonPointer values must be unique"},
      {"snapshot page's own list", &decodeAs<SessionSnapshot>, bad_page.str(),
       "params.history: " + kNotMarked},

      // History pages.
      {"history params", &decodeAs<SessionHistoryParams>,
       J("{'expectedHostEpoch':'host_1','target':" + kTarget +
         ",'expectedRuntimeEpoch':'runtime_1','snapshotId':'snapshot_1','cursor':'c_1',"
         "'pageTurns':1}"),
       ""},
      {"empty session page", &decodeAs<HistoryPage>, J(page(kEmptyTurns)), ""},
      {"older page", &decodeAs<HistoryPage>,
       J(page("'startTurn':3,'endTurn':5,'totalTurns':9,'actualTurns':2,'hasOlder':true",
              ",'nextCursor':'c_2'")),
       ""},
      {"start without hasOlder", &decodeAs<HistoryPage>,
       J(page("'startTurn':3,'endTurn':3,'totalTurns':3,'actualTurns':0,'hasOlder':false")),
       "hasOlder must match the page start"},
      {"end beyond total", &decodeAs<HistoryPage>,
       J(page("'startTurn':0,'endTurn':5,'totalTurns':4,'actualTurns':5,'hasOlder':false")),
       "history turn range is inconsistent"},
      {"actual turns off", &decodeAs<HistoryPage>,
       J(page("'startTurn':0,'endTurn':2,'totalTurns':4,'actualTurns':1,'hasOlder':false")),
       "history turn range is inconsistent"},
      {"start after end", &decodeAs<HistoryPage>,
       J(page("'startTurn':3,'endTurn':2,'totalTurns':4,'actualTurns':0,'hasOlder':true",
              ",'nextCursor':'c'")),
       "history turn range is inconsistent"},
      {"hasOlder without cursor", &decodeAs<HistoryPage>,
       J(page("'startTurn':1,'endTurn':2,'totalTurns':2,'actualTurns':1,'hasOlder':true")),
       "hasMore requires nextCursor"},
      {"cursor without hasOlder", &decodeAs<HistoryPage>,
       J(page(kEmptyTurns, ",'nextCursor':'c_2'")), "nextCursor requires hasMore"},
      {"list checked before the turn range", &decodeAs<HistoryPage>,
       J(page("'startTurn':0,'endTurn':5,'totalTurns':4,'actualTurns':5,'hasOlder':false", "",
              "[" + entry("/messages/0/content") + "," + entry("/messages/0/content") + "]")),
       "externalized jsonPointer values must be unique"},
      {"page over 200 turns", &decodeAs<HistoryPage>,
       J(page("'startTurn':0,'endTurn':201,'totalTurns':201,'actualTurns':201,'hasOlder':false")),
       "params.actualTurns exceeds its maximum"},
      {"page without externalized", &decodeAs<HistoryPage>,
       J("{'snapshotId':'snapshot_1','messages':[]," + kEmptyTurns + "}"),
       "params.externalized is required"},
      {"message without content", &decodeAs<HistoryPage>,
       J("{'snapshotId':'snapshot_1','messages':[{'role':'user'}]," + kEmptyTurns +
         ",'externalized':[]}"),
       "params.messages[0].content is required"},
      {"message with tool calls and citations", &decodeAs<HistoryPage>,
       J("{'snapshotId':'snapshot_1','messages':[{'role':'assistant','content':null,"
         "'memoryCitations':[{'source':'MEMORY.md','lineStart':3}],'toolCalls':[{'id':'c1',"
         "'name':'bash','arguments':null,'resolvedReadOnly':false,'diff':'d'}]}]," +
         kEmptyTurns + ",'externalized':[" + entry("/messages/0/toolCalls/0/arguments") + "," +
         entry("/messages/0/content") + "]}"),
       ""},
      {"citation without source", &decodeAs<HistoryPage>,
       J("{'snapshotId':'snapshot_1','messages':[{'role':'assistant','content':'x',"
         "'memoryCitations':[{'id':'m1'}]}]," + kEmptyTurns + ",'externalized':[]}"),
       "params.messages[0].memoryCitations[0].source is required"},

      // Content chunks.
      {"one chunk", &decodeAs<SessionContentResult>,
       content("MDEyMzQ1Njc4OQ==", "0,'totalBytes':10"), ""},
      {"last chunk with nextOffset", &decodeAs<SessionContentResult>,
       content("MDEyMzQ1Njc4OQ==", "0,'totalBytes':10,'nextOffset':10"),
       "final content chunk must omit nextOffset"},
      {"last chunk with nextOffset 0", &decodeAs<SessionContentResult>,
       content("NDU2Nzg5", "4,'totalBytes':10,'nextOffset':0"),
       "final content chunk must omit nextOffset"},
      {"empty content with nextOffset 0", &decodeAs<SessionContentResult>,
       content("", "0,'totalBytes':0,'nextOffset':0"), "final content chunk must omit nextOffset"},
      {"first chunk", &decodeAs<SessionContentResult>,
       content("MDEyMw==", "0,'totalBytes':10,'nextOffset':4"), ""},
      {"first chunk wrong nextOffset", &decodeAs<SessionContentResult>,
       content("MDEyMw==", "0,'totalBytes':10,'nextOffset':5"),
       "non-final content chunk requires the exact increasing nextOffset"},
      {"first chunk without nextOffset", &decodeAs<SessionContentResult>,
       content("MDEyMw==", "0,'totalBytes':10"),
       "non-final content chunk requires the exact increasing nextOffset"},
      {"empty chunk of non-empty content", &decodeAs<SessionContentResult>,
       content("", "0,'totalBytes':10"),
       "non-final content chunk requires the exact increasing nextOffset"},
      {"empty content", &decodeAs<SessionContentResult>, content("", "0,'totalBytes':0"), ""},
      {"last of two chunks", &decodeAs<SessionContentResult>,
       content("NDU2Nzg5", "4,'totalBytes':10"), ""},
      {"chunk past the end", &decodeAs<SessionContentResult>,
       content("MDEyMw==", "8,'totalBytes':10"), "content chunk extends past totalBytes"},
      {"offset past the end", &decodeAs<SessionContentResult>, content("", "11,'totalBytes':10"),
       "content chunk exceeds its byte bounds"},
      {"chunk over 256 KiB", &decodeAs<SessionContentResult>,
       content(big, "0,'totalBytes':300000,'nextOffset':262145"),
       "content chunk exceeds its byte bounds"},
      {"content over 8 MiB", &decodeAs<SessionContentResult>,
       content("", "0,'totalBytes':8388609"), "params.totalBytes exceeds its maximum"},
      {"URL-safe alphabet", &decodeAs<SessionContentResult>, content("-_8=", "0,'totalBytes':2"),
       "dataBase64 is invalid"},
      {"without padding", &decodeAs<SessionContentResult>, content("MDEyMw", "0,'totalBytes':4"),
       "dataBase64 is invalid"},
      {"content params", &decodeAs<SessionContentParams>,
       J("{'contentRef':'content_1','offset':262144}"), ""},
      {"content params negative offset", &decodeAs<SessionContentParams>,
       J("{'contentRef':'content_1','offset':-1}"), "params.offset is below its minimum"},

      // Events.
      {"event, unknown wire keys pass", &decodeAs<SessionEvent>,
       ev(",'seq':1,'turnId':'turn_1','event':{'kind':'turn_done','outcome':'ok','future':{'x':1}},"
          "'externalized':[]"),
       ""},
      {"event seq 0 before the kind", &decodeAs<SessionEvent>,
       ev(",'seq':0,'event':{'kind':'nope'},'externalized':[]"), "session event seq must start at 1"},
      {"event turn and operation", &decodeAs<SessionEvent>,
       ev(",'seq':2,'turnId':'turn_1','operationId':'operation_1','event':{'kind':'nope'},"
          "'externalized':[]"),
       "turnId and operationId are mutually exclusive"},
      {"event kind not registered", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'kind':'nope'},'externalized':[]"),
       "session event kind is not registered by eventwire"},
      {"event without a kind", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'text':'x'},'externalized':[]"),
       "session event kind is not registered by eventwire"},
      {"event kind not a text", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'kind':7},'externalized':[]"),
       "session event kind is not registered by eventwire"},
      {"event not an object", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':'text','externalized':[]"),
       "session event kind is not registered by eventwire"},
      {"event null", &decodeAs<SessionEvent>, ev(",'seq':2,'event':null,'externalized':[]"),
       "params.event must not be null"},
      {"event externalized", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'kind':'ask_request','ask':{'questions':[{'prompt':null,'options':[{"
          "'description':null}]}]}},'externalized':[" +
          entry("/event/ask/questions/0/prompt") + "," +
          entry("/event/ask/questions/0/options/0/description") + "]"),
       ""},
      {"event place not marked", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'kind':'text'},'externalized':[" + entry("/event/code") + "]"),
       kNotMarked},
      {"event list null", &decodeAs<SessionEvent>,
       ev(",'seq':2,'event':{'kind':'text'},'externalized':null"),
       "params.externalized must not be null"},

      // Resync.
      {"runtime replaced with both", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'runtime_replaced','replacementTarget':" + kTarget +
              ",'replacementRuntimeEpoch':'runtime_2'"),
       "runtime_replaced requires only replacementRuntimeEpoch"},
      {"runtime replaced", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'runtime_replaced','replacementRuntimeEpoch':'runtime_2'"), ""},
      {"runtime replaced without epoch", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'runtime_replaced'"),
       "runtime_replaced requires only replacementRuntimeEpoch"},
      {"overflow with epoch", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'queue_overflow','replacementRuntimeEpoch':'runtime_2'"),
       "resync reason forbids replacement identity"},
      {"state changed with target", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'state_changed','replacementTarget':" + kTarget), 
       "resync reason forbids replacement identity"},
      {"state changed", &decodeAs<SessionResyncRequired>, resync(",'reason':'state_changed'"), ""},
      {"target replaced", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'target_replaced','replacementTarget':" + kTarget +
              ",'replacementRuntimeEpoch':'runtime_2'"),
       ""},
      {"target replaced without epoch", &decodeAs<SessionResyncRequired>,
       resync(",'reason':'target_replaced','replacementTarget':" + kTarget),
       "target_replaced requires replacement target and runtime epoch"},

      // Catalogue changes.
      {"host change", &decodeAs<CatalogChanged>, catalog(",'scope':'host','kinds':['topics']"), ""},
      {"kinds twice before the scope rule", &decodeAs<CatalogChanged>,
       catalog(",'scope':'host','affectedWorkspaceIds':['workspace_1'],'kinds':['topics','topics']"),
       "catalog change kinds must be unique"},
      {"no kind", &decodeAs<CatalogChanged>, catalog(",'scope':'host','kinds':[]"),
       "catalog change requires at least one kind"},
      {"workspace change without workspaces", &decodeAs<CatalogChanged>,
       catalog(",'scope':'workspace','kinds':['sessions']"),
       "workspace catalog change requires affectedWorkspaceIds"},
      {"host change with workspaces", &decodeAs<CatalogChanged>,
       catalog(",'scope':'host','affectedWorkspaceIds':['workspace_1'],'kinds':['memory']"),
       "host catalog change forbids affectedWorkspaceIds"},
      {"workspace twice", &decodeAs<CatalogChanged>,
       catalog(",'scope':'workspace','affectedWorkspaceIds':['workspace_1','workspace_1'],"
               "'kinds':['research','trash']"),
       "affectedWorkspaceIds must be unique"},
      {"workspace change", &decodeAs<CatalogChanged>,
       catalog(",'scope':'workspace','affectedWorkspaceIds':['workspace_1','workspace_2'],"
               "'kinds':['workspaceCatalog','sessionCatalog']"),
       ""},

      // Externalized entries.
      {"truncated, original not larger", &decodeAs<ExternalizedField>,
       field(",'totalBytes':100,'truncated':true,'originalBytes':100,'truncationReason':'size'"),
       "truncated externalized content requires larger originalBytes and a reason"},
      {"truncated", &decodeAs<ExternalizedField>,
       field(",'totalBytes':100,'truncated':true,'originalBytes':101,'truncationReason':'size'"),
       ""},
      {"truncated without reason", &decodeAs<ExternalizedField>,
       field(",'totalBytes':100,'truncated':true,'originalBytes':101"),
       "truncated externalized content requires larger originalBytes and a reason"},
      {"not truncated with reason", &decodeAs<ExternalizedField>,
       field(",'totalBytes':100,'truncated':false,'truncationReason':'size'"),
       "non-truncated externalized content forbids truncation metadata"},
      {"not truncated with original size", &decodeAs<ExternalizedField>,
       field(",'totalBytes':100,'truncated':false,'originalBytes':200"),
       "non-truncated externalized content forbids truncation metadata"},
      {"not truncated with original size 0", &decodeAs<ExternalizedField>,
       field(",'totalBytes':0,'truncated':false,'originalBytes':0"),
       "non-truncated externalized content forbids truncation metadata"},
      {"over 8 MiB", &decodeAs<ExternalizedField>,
       field(",'totalBytes':8388609,'truncated':false"),
       "externalized content exceeds the 8 MiB object limit"},
      {"bad digest", &decodeAs<ExternalizedField>,
       J("{'jsonPointer':'/x','contentRef':'content_1','sha256':'abc','totalBytes':1,"
         "'truncated':false}"),
       "params.sha256 must be a lowercase SHA-256 hex value"},
  };
  ExpectDecodeCases(cases);
}

// A decoded snapshot with externalized places writes them back as null, sorted; without any, in
// declaration order; the two encodings decode to the same value.
TEST(RecordsEventsTest, SnapshotRoundTrip) {
  Snap s;
  // The transcript is null and has a list entry, the state in which a receiver gets externalized
  // content.
  s.mirror = "{'session.jsonl':null}";
  s.externalized = "[" + entry("/mirror/session.jsonl") + "]";
  base::Result<SessionSnapshot> snap = decodeAndValidate<SessionSnapshot>(s.str());
  // Stops the test here on failure, since the lines below read through the result.
  ASSERT_TRUE(snap.has_value()) << snap.error().Message();
  // A null in the JSON becomes an empty optional, not an empty text.
  EXPECT_FALSE(snap->Mirror.SessionJSONL.has_value());
  EXPECT_FALSE(snap->PendingPrompt.has_value());

  snap->Mirror.SessionJSONL = "{\"role\":\"user\"}\n";  // the runtime sets the field too
  base::Result<std::string> bytes = snap->MarshalJSON();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  // The field holds a value again, yet null is written, because the list entry decides and not the
  // field.
  EXPECT_NE(bytes->find(J("'mirror':{'session.jsonl':null}")), std::string::npos);
  EXPECT_EQ(bytes->find("\"role\":\"user\"}\\n"), std::string::npos);
  // In declaration order snapshotId would come first, so this holds only when the members are
  // sorted.
  EXPECT_LT(bytes->find("\"boundarySeq\""), bytes->find("\"snapshotId\""));  // sorted
  // The key has to be written even without a prompt, because decoding refuses a snapshot that
  // lacks it.
  EXPECT_NE(bytes->find(J("'pendingPrompt':null")), std::string::npos);

  base::Result<SessionSnapshot> again = decodeAndValidate<SessionSnapshot>(*bytes);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  // The live events come back with their members sorted; everything else as it was, and the
  // bytes are stable.
  snap->Mirror.SessionJSONL.reset();
  // An event is kept as raw text, so the new member order is visible in the decoded value.
  EXPECT_EQ(again->Runtime.LiveEvents[0].text, J("{'anything':[1],'kind':'text','text':'hi'}"));
  // Puts the original event texts back so that the next comparison covers the remaining members
  // without tripping over the order.
  again->Runtime.LiveEvents = snap->Runtime.LiveEvents;
  EXPECT_EQ(*again, *snap);
  // The events now have their unsorted text again and still give the same bytes, so the encoding
  // does not depend on the order in which an event arrived. It also shows that Encode and
  // MarshalJSON agree.
  EXPECT_EQ(*Encode(*again), *bytes);

  // Inside the subscribe result the snapshot keeps its own encoding.
  SessionSubscribeResult result{.SubscriptionID = "subscription_1", .Snapshot = *snap};
  base::Result<std::string> wrapped = Encode(result);
  ASSERT_TRUE(wrapped.has_value());
  // The outer record keeps declaration order, with subscriptionId before snapshot, while the
  // snapshot inside stays sorted and has its null. Sorting the outer one too would swap the two
  // members.
  EXPECT_EQ(*wrapped, "{\"subscriptionId\":\"subscription_1\",\"snapshot\":" + *bytes + "}");

  // A list entry the encoding cannot place makes the frame unsendable.
  snap->Externalized[0].JSONPointer = "/checkpoints/3/prompt";
  // The snapshot has a single checkpoint, so index 3 points at nothing. The encoder returns an
  // error instead of skipping the entry.
  EXPECT_EQ(Encode(*snap).error().Message(), "externalized pointer array index is out of range");
}

TEST(RecordsEventsTest, MethodTable) {
  const std::vector<MethodRecords> methods = EventMethods();
  // The loop and the two fixed indexes below rely on this size, so a mismatch has to end the test.
  ASSERT_EQ(methods.size(), 7u);
  // Method name and class in the expected order. Order matters, since rows are compared by index.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"session/subscribe", "session_query"},   {"session/unsubscribe", "connection"},
      {"session/history", "session_query"},     {"session/content", "connection"},
      {"session/event", "host_notification"},   {"session/resync_required", "host_notification"},
      {"catalog/changed", "host_notification"},
  };
  for (size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(methods[i].Name, want[i].first);
    EXPECT_EQ(methods[i].Class, want[i].second);
    ASSERT_NE(methods[i].Params, nullptr);
    // Works both ways: a notification must have no result record, and the other methods must have
    // one.
    EXPECT_EQ(methods[i].Result == nullptr, want[i].second == "host_notification");
  }
  // Compares addresses, so the table has to point at the very object that Schema() returns. The
  // history method answers with the page itself, without a wrapper record.
  EXPECT_EQ(methods[2].Result, &HistoryPage::Schema());
  // For a notification the record that is sent stands in the Params column.
  EXPECT_EQ(methods[4].Params, &SessionEvent::Schema());
}

}  // namespace records_events_test
}  // namespace kestovan::remote::protocol
