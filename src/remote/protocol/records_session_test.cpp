/*
 * Checks the session records of the remote protocol against expected error texts, wire bytes and
 * schema pointers. JSON texts are assembled from shared fragments and go through the decoders in a
 * table; the cross-field rules are then run again on values filled in memory, with no JSON
 * involved. Two further tests encode a record, compare the text and decode it back, so key order,
 * escaping and the difference between absent, null and empty are pinned. The last test walks the
 * method table and matches each method's class with the envelope its params embed. The fragments
 * are read-only, so the tests do not depend on each other's order.
 */
#include "remote/protocol/records_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace records_session_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

// The fragments are bare key lists without braces, so callers can wrap them and append keys. This
// one has a target but no runtime epoch, which is what rename, trash and purge take; adding the
// epoch to a rename is refused as an unregistered shape.
const std::string kRecordMutation = kHostMutation + ",'target':" + kTarget;
// Built from the fragment above during static initialization, which runs in definition order
// within a file, so it has to stay below kRecordMutation.
const std::string kSessionMutation = kRecordMutation + ",'expectedRuntimeEpoch':'runtime_1'";
// A profile with all five settings filled. It serves both as a requested profile when creating a
// session and as the resolvedProfile of results, where an empty effort is refused; a requested
// profile may also be just {}.
const std::string kProfile =
    "{'model':'m','effort':'high','collaborationMode':'plan','tokenMode':'economy',"
    "'toolApprovalMode':'auto'}";
// Key order and values matter here: PresenceSurvivesTheWire fills an approval with the same values
// and expects its encoding to equal this text exactly. The null reason is the wire form of a
// reason that was not set, so the key must stay even though it carries nothing.
const std::string kApproval =
    "{'promptId':'prompt_1','tool':'bash','subject':'rm -rf build','reason':null,'fresh':true,"
    "'allowedDecisions':['allow_once','deny']}";
// Both nullable texts, the question's prompt and the option's description, are null here and still
// accepted. Leaving the prompt key out is a different case, refused as
// "params.ask.questions[0].prompt is required". The header key is left out on purpose of showing
// that it is optional.
const std::string kAsk =
    "{'promptId':'prompt_2','questions':[{'questionId':'q_1','prompt':null,'options':[{'label':"
    "'yes','description':null}],'multi':false}]}";

// Params of a session mutation: the envelope, then the record's own keys.
std::string mutation(std::string_view rest) {
  // The comma is written only when something follows, so mutation("") yields the bare envelope and
  // stays valid JSON. The argument must therefore not begin with a comma itself:
  // mutation("'goal':'g'") ends in ,'goal':'g'}.
  return "{" + kSessionMutation + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}
// Unlike mutation, this takes a rest that brings its own leading comma, because it lands directly
// after displayText: submit(",'deliveryRecovery':true") ends in
// 'displayText':'','deliveryRecovery':true}. The empty displayText is valid, since the key is
// required but its text may be empty; a blank input is refused.
std::string submit(std::string_view rest) {
  return mutation("'input':'fix it','displayText':''" + std::string(rest));
}
// The comma before target is always written, so kind_fields must hold at least one key and no
// trailing comma. The target and runtime epoch are valid in each result built here, which leaves
// the kind's own rules as the only cause of a refusal.
std::string submitResult(std::string_view kind_fields) {
  return "{" + std::string(kind_fields) + ",'target':" + kTarget + ",'runtimeEpoch':'runtime_1'}";
}
// All three arguments are raw JSON values, not strings to be quoted. That lets a row pass "null"
// as dirs to get the "must not be null" error; a row that needs the key to be missing altogether
// has to spell out its own text.
std::string create(std::string_view topic, std::string_view profile, std::string_view dirs = "[]") {
  return "{" + kHostMutation +
         ",'workspaceId':'workspace_1','additionalDirectoryRefs':" + std::string(dirs) +
         ",'topic':" + std::string(topic) + ",'profile':" + std::string(profile) + "}";
}
// Holds the keys a list item needs, so summary("") is a valid item by itself. Optional parts such
// as branchSource or runtime are passed in extra with a leading comma, as they are placed right
// after recoveryInterrupted.
std::string summary(std::string_view extra) {
  return "{'target':" + kTarget +
         ",'topicId':'topic_1','title':'t','preview':'','turns':2,'createdAtMs':1,"
         "'lastActivityAtMs':2,'recoveryInterrupted':false" +
         std::string(extra) + "}";
}

// Each row gives a label, the decoder for one record type, the JSON text and the expected error,
// where an empty error means the text must be accepted. The texts are written with single quotes
// for legibility and passed through J. Errors name the failing place by path, with list indexes
// counted from zero: a negative activeJobs in the second list item is reported as
// "params.items[1].runtime.activeJobs is below its minimum".
TEST(RecordsSessionTest, DecodeTable) {
  // Rows that break two rules fix the order of checking. Field rules come before a record's
  // cross-field check: deliveryRecovery with an invocation of kind 'tool' reports the bad kind,
  // not the forbidden combination. Within a submit result, the rule on which keys a kind may have
  // comes before its snapshot rule. A cross-field message has no path when the record is the
  // outermost one, but gains one when nested: an empty patch reads "profile patch must contain at
  // least one field" alone and "params.patch: profile patch must contain at least one field"
  // inside its params.
  const std::vector<DecodeCase> cases = {
      // Session lists.
      {"list params", &decodeAs<SessionListParams>,
       J("{'expectedHostEpoch':'host_1','workspaceId':'workspace_1','limit':1000}"), ""},
      {"trash list params limit", &decodeAs<SessionTrashListParams>,
       J("{'expectedHostEpoch':'host_1','workspaceId':'workspace_1','limit':1001}"),
       "params.limit exceeds its maximum"},
      {"list result", &decodeAs<SessionListResult>,
       J("{'items':[" +
         summary(",'branchSource':{'parentTarget':" + kTarget +
                 ",'parentCheckpointId':'cp_1'},'runtime':{'runtimeEpoch':'runtime_1','running':"
                 "true,'pendingPrompt':false,'activeJobs':0}") +
         "," + summary("") + "],'hasMore':true,'nextCursor':'c_2'}"),
       ""},
      {"list result item target blank", &decodeAs<SessionListResult>,
       J("{'items':[{'target':{'workspaceId':'workspace_1','sessionId':' '},'topicId':'topic_1',"
         "'title':'t','preview':'','turns':0,'createdAtMs':0,'lastActivityAtMs':0,"
         "'recoveryInterrupted':false}],'hasMore':false}"),
       "params.items[0].target.sessionId must be a non-empty opaque string"},
      {"list result branch checkpoint empty", &decodeAs<SessionListResult>,
       J("{'items':[" +
         summary(",'branchSource':{'parentTarget':" + kTarget + ",'parentCheckpointId':''}") +
         "],'hasMore':false}"),
       "params.items[0].branchSource.parentCheckpointId must be a non-empty opaque string"},
      {"list result runtime jobs negative", &decodeAs<SessionListResult>,
       J("{'items':[" + summary("") + "," +
         summary(",'runtime':{'runtimeEpoch':'r','running':false,'pendingPrompt':false,"
                 "'activeJobs':-1}") +
         "],'hasMore':false}"),
       "params.items[1].runtime.activeJobs is below its minimum"},
      {"list result preview missing", &decodeAs<SessionListResult>,
       J("{'items':[{'target':" + kTarget +
         ",'topicId':'topic_1','title':'t','turns':0,'createdAtMs':0,'lastActivityAtMs':0,"
         "'recoveryInterrupted':false}],'hasMore':false}"),
       "params.items[0].preview is required"},
      {"list result paging", &decodeAs<SessionListResult>, J("{'items':[],'hasMore':true}"),
       "hasMore requires nextCursor"},
      {"trash list result", &decodeAs<SessionTrashListResult>,
       J("{'items':[{'target':" + kTarget +
         ",'topicId':'topic_1','title':'t','preview':'p','trashedAtMs':5,'recoveryCopy':true}],"
         "'hasMore':false}"),
       ""},
      {"trash list result paging", &decodeAs<SessionTrashListResult>,
       J("{'items':[],'hasMore':false,'nextCursor':'c'}"), "nextCursor requires hasMore"},
      {"trash list result items null", &decodeAs<SessionTrashListResult>,
       J("{'items':null,'hasMore':false}"), "params.items must not be null"},

      // Creating sessions.
      {"create new topic with a title, empty profile", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new','title':'Ideas'}", "{}")), ""},
      {"create new topic with a topic id", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new','topicId':'topic_1'}", "{}")),
       "params.topic: new topic forbids topicId"},
      {"create existing topic with id and title", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'existing','topicId':'topic_1','title':'x'}", "{}")),
       "params.topic: existing topic requires topicId and forbids title"},
      {"create existing topic with only an id", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'existing','topicId':'topic_1'}", kProfile)), ""},
      {"create existing topic without id", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'existing'}", "{}")),
       "params.topic: existing topic requires topicId and forbids title"},
      {"create topic kind outside the enumeration", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'old','topicId':'topic_1'}", "{}")),
       "params.topic.kind has invalid enum value \"old\""},
      {"create profile mode outside the enumeration", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new'}", "{'collaborationMode':'bogus'}")),
       "params.profile.collaborationMode has invalid enum value \"bogus\""},
      {"create profile model blank", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new'}", "{'model':'  '}")), "params.profile.model must be non-empty"},
      {"create directory list null", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new'}", "{}", "null")),
       "params.additionalDirectoryRefs must not be null"},
      {"create directory list missing", &decodeAs<SessionCreateParams>,
       J("{" + kHostMutation + ",'workspaceId':'workspace_1','topic':{'kind':'new'},'profile':{}}"),
       "params.additionalDirectoryRefs is required"},
      {"create directory ref blank", &decodeAs<SessionCreateParams>,
       J(create("{'kind':'new'}", "{}", "['dir_1',' ']")),
       "params.additionalDirectoryRefs[1] must be a non-empty opaque string"},
      {"create with a session target", &decodeAs<SessionCreateParams>,
       J("{" + kHostMutation + ",'target':" + kTarget +
         ",'workspaceId':'workspace_1','additionalDirectoryRefs':[],'topic':{'kind':'new'},"
         "'profile':{}}"),
       "params do not match the registered type"},
      {"create result", &decodeAs<SessionCreateResult>,
       J("{'target':" + kTarget +
         ",'runtimeEpoch':'runtime_1','topicId':'topic_1','topicTitle':'Ideas','resolvedProfile':" +
         kProfile + "}"),
       ""},
      {"create result profile effort empty", &decodeAs<SessionCreateResult>,
       J("{'target':" + kTarget +
         ",'runtimeEpoch':'runtime_1','topicId':'topic_1','topicTitle':'Ideas','resolvedProfile':"
         "{'model':'m','effort':'','collaborationMode':'plan','tokenMode':'full',"
         "'toolApprovalMode':'ask'}}"),
       "params.resolvedProfile.effort must be non-empty"},

      // Managing sessions.
      {"rename: record mutation envelope", &decodeAs<SessionRenameParams>,
       J("{" + kRecordMutation + ",'title':'New'}"), ""},
      {"rename with a runtime epoch", &decodeAs<SessionRenameParams>,
       J("{" + kSessionMutation + ",'title':'New'}"), "params do not match the registered type"},
      {"close: envelope keys at the top level", &decodeAs<SessionCloseParams>, J(mutation("")), ""},
      {"close: envelope keys nested only", &decodeAs<SessionCloseParams>,
       J("{'sessionMutation':" + mutation("") + "}"), "params.requestId is required"},
      {"close: envelope keys nested beside the top-level ones", &decodeAs<SessionCloseParams>,
       J(mutation("'sessionMutation':" + mutation(""))), "params do not match the registered type"},
      {"close result", &decodeAs<SessionCloseResult>, J("{'disposition':'retained_active'}"), ""},
      {"trash params duved", &decodeAs<SessionTrashParams>,
       J("{" + kRecordMutation + ",'duved':'hard'}"),
       "params.duved has invalid enum value \"hard\""},
      {"purge params", &decodeAs<SessionPurgeParams>,
       J("{" + kRecordMutation + ",'duved':'redundant_recovery_only'}"), ""},
      {"purge result false", &decodeAs<SessionPurgeResult>, J("{'purged':false}"),
       "params.purged must be true"},
      {"restore result", &decodeAs<SessionRestoreResult>,
       J("{'target':" + kTarget + ",'topicId':'topic_1','disposition':'restored'}"), ""},
      {"new result", &decodeAs<SessionNewResult>,
       J("{'sourceTarget':" + kTarget + ",'target':" + kTarget +
         ",'runtimeEpoch':'runtime_2','disposition':'created','snapshotRequired':true}"),
       ""},
      {"new result disposition", &decodeAs<SessionNewResult>,
       J("{'sourceTarget':" + kTarget + ",'target':" + kTarget +
         ",'runtimeEpoch':'runtime_2','disposition':'made','snapshotRequired':true}"),
       "params.disposition has an invalid fixed value"},
      {"new result without snapshot", &decodeAs<SessionNewResult>,
       J("{'sourceTarget':" + kTarget + ",'target':" + kTarget +
         ",'runtimeEpoch':'runtime_2','disposition':'created','snapshotRequired':false}"),
       "params.snapshotRequired must be true"},
      {"clear result", &decodeAs<SessionClearResult>,
       J("{'previousTarget':" + kTarget + ",'target':" + kTarget +
         ",'runtimeEpoch':'runtime_2','disposition':'cleanup_pending','snapshotRequired':true}"),
       ""},
      {"fork params without a name", &decodeAs<SessionForkParams>,
       J(mutation("'checkpointId':'cp_1'")), ""},
      {"fork result", &decodeAs<SessionForkResult>,
       J("{'sourceTarget':" + kTarget + ",'sourceRuntimeEpoch':'r1','childTarget':" + kTarget +
         ",'childRuntimeEpoch':'r2'}"),
       ""},
      {"rewind params scope", &decodeAs<SessionRewindParams>,
       J(mutation("'checkpointId':'cp_1','scope':'all'")),
       "params.scope has invalid enum value \"all\""},
      {"rewind result without snapshot key", &decodeAs<SessionRewindResult>,
       J("{'workspaceChanged':true,'conversationRewritten':false}"),
       "params.snapshotRequired is required"},
      {"compact params", &decodeAs<SessionCompactParams>,
       J(mutation("'instructions':'keep the plan'")), ""},
      {"summarize params", &decodeAs<SessionSummarizeParams>,
       J(mutation("'checkpointId':'cp_1','direction':'up_to'")), ""},

      // Submitting.
      {"submit", &decodeAs<SessionSubmitParams>, J(submit("")), ""},
      {"submit delivery recovery with an invocation", &decodeAs<SessionSubmitParams>,
       J(submit(",'deliveryRecovery':true,'invocations':[{'name':'review','kind':'skill'}]")),
       "deliveryRecovery cannot be combined with editedOriginal or invocations"},
      {"submit delivery recovery with an edit", &decodeAs<SessionSubmitParams>,
       J(submit(",'deliveryRecovery':true,'editedOriginal':'old'")),
       "deliveryRecovery cannot be combined with editedOriginal or invocations"},
      {"submit edit with an invocation", &decodeAs<SessionSubmitParams>,
       J(submit(",'deliveryRecovery':false,'editedOriginal':'old','invocations':[{'name':'r',"
                "'kind':'subagent'}]")),
       "editedOriginal cannot be combined with invocations"},
      {"submit edit alone", &decodeAs<SessionSubmitParams>, J(submit(",'editedOriginal':'old'")),
       ""},
      {"submit delivery recovery alone", &decodeAs<SessionSubmitParams>,
       J(submit(",'deliveryRecovery':true")), ""},
      {"submit invocation kind: field rule before check", &decodeAs<SessionSubmitParams>,
       J(submit(",'deliveryRecovery':true,'invocations':[{'name':'r','kind':'tool'}]")),
       "params.invocations[0].kind has invalid enum value \"tool\""},
      {"submit without display text", &decodeAs<SessionSubmitParams>,
       J(mutation("'input':'fix it'")), "params.displayText is required"},
      {"submit input blank", &decodeAs<SessionSubmitParams>,
       J(mutation("'input':' \\n','displayText':''")), "params.input must be non-empty"},
      {"submit invocations null", &decodeAs<SessionSubmitParams>, J(submit(",'invocations':null")),
       "params.invocations must not be null"},
      {"submit target nested check path", &decodeAs<SessionSubmitParams>,
       J("{" + kHostMutation +
         ",'target':{'workspaceId':'','sessionId':'s'},'expectedRuntimeEpoch':'r','input':'x',"
         "'displayText':''}"),
       "params.target.workspaceId must be a non-empty opaque string"},

      // Submit results: the presence rule of a kind before its snapshot rule.
      {"result turn", &decodeAs<SessionSubmitResult>, J(submitResult("'kind':'turn','turnId':'t'")),
       ""},
      {"result turn with an effect and a snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'turn','turnId':'t','effect':'none','snapshotRequired':true")),
       "turn result requires only turnId"},
      {"result turn without id", &decodeAs<SessionSubmitResult>, J(submitResult("'kind':'turn'")),
       "turn result requires only turnId"},
      {"result turn with a snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'turn','turnId':'t','snapshotRequired':true")),
       "turn result cannot require a snapshot"},
      {"result completed state change with snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'state_changed','snapshotRequired':true")), ""},
      {"result completed state change without snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'state_changed'")), ""},
      {"result completed session replaced without snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'session_replaced'")),
       "runtime or Session replacement must require a snapshot"},
      {"result completed runtime replaced with snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'runtime_replaced','snapshotRequired':true")),
       ""},
      {"result completed no effect with snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'none','snapshotRequired':true")),
       "completed result with no effect cannot require a snapshot"},
      {"result completed with a turn", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','effect':'none','turnId':'t'")),
       "completed result requires only effect"},
      {"result completed without effect", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'completed','snapshotRequired':true")),
       "completed result requires only effect"},
      {"result operation", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'operation','operationId':'op_1','operation':'shell'")), ""},
      {"result operation without its kind", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'operation','operationId':'op_1'")),
       "operation result requires operationId and operation"},
      {"result operation with an effect", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'operation','operationId':'op_1','operation':'compact','effect':"
                      "'none'")),
       "operation result requires operationId and operation"},
      {"result operation with a snapshot", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'operation','operationId':'op_1','operation':'summarize',"
                      "'snapshotRequired':true")),
       "operation result cannot require a snapshot"},
      {"result operation kind outside the enumeration", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'operation','operationId':'op_1','operation':'deploy'")),
       "params.operation has invalid enum value \"deploy\""},
      {"result kind outside the enumeration", &decodeAs<SessionSubmitResult>,
       J(submitResult("'kind':'queued'")), "params.kind has invalid enum value \"queued\""},

      // Turns and operations.
      {"steer", &decodeAs<TurnSteerParams>, J(mutation("'expectedTurnId':'t','text':'also x'")),
       ""},
      {"steer text blank", &decodeAs<TurnSteerParams>,
       J(mutation("'expectedTurnId':'t','text':''")), "params.text must be non-empty"},
      {"steer result not accepted", &decodeAs<TurnSteerResult>,
       J("{'accepted':false,'turnId':'t'}"), "params.accepted must be true"},
      {"cancel result status", &decodeAs<TurnCancelResult>,
       J("{'status':'cancelled','turnId':'t'}"),
       "params.status has invalid enum value \"cancelled\""},
      {"shell run command empty", &decodeAs<ShellRunParams>, J(mutation("'command':''")),
       "params.command must be non-empty"},
      {"operation started", &decodeAs<OperationStartedResult>,
       J("{'operationId':'op_1','disposition':'started'}"), ""},
      {"operation started disposition", &decodeAs<OperationStartedResult>,
       J("{'operationId':'op_1','disposition':'begun'}"),
       "params.disposition has an invalid fixed value"},
      {"operation cancel", &decodeAs<OperationCancelParams>,
       J(mutation("'expectedOperationId':'op_1'")), ""},
      {"operation cancel result", &decodeAs<OperationCancelResult>,
       J("{'status':'already_requested','operationId':'op_1'}"), ""},

      // Prompts.
      {"approval prompt, reason null", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':" + kApproval + "}"), ""},
      {"approval prompt with both payloads", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':" + kApproval + ",'ask':" + kAsk + "}"),
       "approval prompt requires only approval payload"},
      {"approval prompt without payload", &decodeAs<PendingPrompt>, J("{'kind':'approval'}"),
       "approval prompt requires only approval payload"},
      {"ask prompt, prompt and description null", &decodeAs<PendingPrompt>,
       J("{'kind':'ask','ask':" + kAsk + "}"), ""},
      {"ask prompt with the approval payload", &decodeAs<PendingPrompt>,
       J("{'kind':'ask','approval':" + kApproval + "}"), "ask prompt requires only ask payload"},
      {"approval subject blank", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','subject':' ','reason':'r',"
         "'fresh':false,'allowedDecisions':[]}}"),
       "params.approval.subject must be non-empty"},
      {"approval subject empty", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','subject':'','reason':'r',"
         "'fresh':false,'allowedDecisions':[]}}"),
       "params.approval.subject must be non-empty"},
      {"approval subject externalized", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','subject':null,'reason':null,"
         "'fresh':false,'allowedDecisions':[]}}"),
       ""},
      {"approval subject missing", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','reason':null,"
         "'fresh':false,'allowedDecisions':[]}}"),
       "params.approval.subject is required"},
      {"approval reason missing", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','subject':'s','fresh':false,"
         "'allowedDecisions':[]}}"),
       "params.approval.reason is required"},
      {"approval decision outside the enumeration", &decodeAs<PendingPrompt>,
       J("{'kind':'approval','approval':{'promptId':'p','tool':'bash','subject':'s','reason':'r',"
         "'fresh':false,'allowedDecisions':['deny','maybe']}}"),
       "params.approval.allowedDecisions[1] has invalid enum value \"maybe\""},
      {"ask question prompt missing", &decodeAs<PendingPrompt>,
       J("{'kind':'ask','ask':{'promptId':'p','questions':[{'questionId':'q','options':[],"
         "'multi':true}]}}"),
       "params.ask.questions[0].prompt is required"},
      {"ask option label blank", &decodeAs<PendingPrompt>,
       J("{'kind':'ask','ask':{'promptId':'p','questions':[{'questionId':'q','header':'H',"
         "'prompt':'Which?','options':[{'label':'','description':'d'}],'multi':true}]}}"),
       "params.ask.questions[0].options[0].label must be non-empty"},
      {"approve decision", &decodeAs<PromptApproveParams>,
       J(mutation("'promptId':'p','decision':'allow_always'")),
       "params.decision has invalid enum value \"allow_always\""},
      {"answer", &decodeAs<PromptAnswerParams>,
       J(mutation("'promptId':'p','answers':[{'questionId':'q_1','selected':['yes']},"
                  "{'questionId':'q_2','selected':[]}]")),
       ""},
      {"answer the same question twice", &decodeAs<PromptAnswerParams>,
       J(mutation("'promptId':'p','answers':[{'questionId':'q_1','selected':['yes']},"
                  "{'questionId':'q_1','selected':['no']}]")),
       "questionId must be unique"},
      {"answer nothing", &decodeAs<PromptAnswerParams>, J(mutation("'promptId':'p','answers':[]")),
       ""},
      {"answer without answers", &decodeAs<PromptAnswerParams>, J(mutation("'promptId':'p'")),
       "params.answers is required"},
      {"answer selection null", &decodeAs<PromptAnswerParams>,
       J(mutation("'promptId':'p','answers':[{'questionId':'q_1','selected':null}]")),
       "params.answers[0].selected must not be null"},
      {"resolved false", &decodeAs<PromptResolvedResult>, J("{'resolved':false,'promptId':'p'}"),
       "params.resolved must be true"},

      // Profile and goal.
      {"profile patch empty", &decodeAs<SessionProfileSetParams>, J(mutation("'patch':{}")),
       "params.patch: profile patch must contain at least one field"},
      {"profile patch empty goal", &decodeAs<SessionProfileSetParams>,
       J(mutation("'patch':{'goal':''}")), ""},
      {"profile patch empty model", &decodeAs<SessionProfileSetParams>,
       J(mutation("'patch':{'model':''}")), "params.patch.model must be non-empty"},
      {"profile patch null model", &decodeAs<SessionProfileSetParams>,
       J(mutation("'patch':{'model':null,'goal':'g'}")), "params.patch.model must not be null"},
      {"profile patch empty token mode", &decodeAs<SessionProfileSetParams>,
       J(mutation("'patch':{'tokenMode':''}")),
       "params.patch.tokenMode has invalid enum value \"\""},
      {"profile patch approval mode", &decodeAs<SessionProfileSetParams>,
       J(mutation("'patch':{'toolApprovalMode':'yolo'}")), ""},
      {"profile set without patch", &decodeAs<SessionProfileSetParams>, J(mutation("")),
       "params.patch is required"},
      {"profile patch alone, empty", &decodeAs<ProfilePatch>, "{}",
       "profile patch must contain at least one field"},
      {"profile set result", &decodeAs<SessionProfileSetResult>,
       J("{'resolvedProfile':" + kProfile +
         ",'runtimeEpoch':'r','disposition':'rebuilt','autoResolvedPromptIds':[]}"),
       ""},
      {"profile set result without prompt ids", &decodeAs<SessionProfileSetResult>,
       J("{'resolvedProfile':" + kProfile + ",'runtimeEpoch':'r','disposition':'updated'}"),
       "params.autoResolvedPromptIds is required"},
      {"goal set blank", &decodeAs<SessionGoalSetParams>, J(mutation("'goal':'  '")),
       "params.goal must be non-empty"},
      {"goal set result status", &decodeAs<SessionGoalSetResult>,
       J("{'goal':'ship','status':'Blocked'}"), "params.status has invalid enum value \"Blocked\""},
      {"goal resume result with no goal", &decodeAs<SessionGoalResumeResult>,
       J("{'resumed':false,'goal':'','status':'stopped'}"), ""},
      {"goal clear result false", &decodeAs<SessionGoalClearResult>, J("{'cleared':false}"),
       "params.cleared must be true"},
  };
  // Up to this call the rows are only data, as they hold the address of a decoder and not its
  // outcome.
  ExpectDecodeCases(cases);
}

// The records' own checks on values built in memory (what a handler hands the router).
TEST(RecordsSessionTest, ChecksInMemory) {
  // The values follow the member order of TopicSelection: kind, id, title. An empty string stands
  // for a key that was not sent, so topic("existing", "topic_1", "") passes and a title of "x"
  // fails. Because Validate is called on the record itself, the message lacks the "params.topic: "
  // prefix seen in the decode table.
  auto topic = [](std::string kind, std::string id, std::string title) {
    return TopicSelection{kind, id, title}.Validate();
  };
  // Fills only what the cross-field check looks at and leaves the envelope blank. The plain case
  // still passes, which shows that Validate covers the forbidden combinations and leaves the rules
  // for single fields, such as a non-empty request id, to decoding.
  auto submitParams = [](bool recovery, std::string edited, size_t invocations) {
    SessionSubmitParams p;
    p.Input = "x";
    p.DeliveryRecovery = recovery;
    p.EditedOriginal = edited;
    // Makes that many copies of one invocation; zero leaves the list empty, which counts as no
    // invocations. Duplicates are harmless here, since the case with two equal entries is refused
    // for the edit beside them.
    p.Invocations.assign(invocations, Invocation{"review", "skill"});
    return p.Validate();
  };
  // Five of the six arguments are strings, so swapping two of them compiles without complaint; the
  // order is kind, turn id, operation id, operation, effect. An empty string means the field is
  // absent. For example, result("operation", "t", "op", "shell", "", false) is refused because an
  // operation result must not carry a turn id.
  auto result = [](std::string kind, std::string turn, std::string op_id, std::string op,
                   std::string effect, bool snapshot) {
    SessionSubmitResult r;
    r.Kind = kind;
    r.TurnID = turn;
    r.OperationID = op_id;
    r.Operation = op;
    r.Effect = effect;
    // A false flag plays the part of a missing snapshotRequired key. It is an error for the effect
    // runtime_replaced, while a true flag is an error for a turn, an operation or the effect none;
    // state_changed accepts either.
    r.SnapshotRequired = snapshot;
    return r.Validate();
  };
  // The two flags choose which payloads are present, independent of the kind, so mismatches can be
  // built: prompt("approval", true, true) carries both and is refused.
  auto prompt = [](std::string kind, bool approval, bool ask) {
    PendingPrompt p;
    p.Kind = kind;
    // The payload is created with default contents, with no prompt id or tool filled in. The
    // matching cases still pass, so the check weighs only which payload is there, not what it
    // holds.
    if (approval) p.Approval.emplace();
    if (ask) p.Ask.emplace();
    return p.Validate();
  };
  // Takes question ids alone, since the rule under test is that an id occurs once in the list. The
  // case q_1, q_2, q_1 keeps the repeats apart, so a check that compared only neighbours would
  // miss it. An empty list has no repeats and is accepted.
  auto answers = [](std::vector<std::string> ids) {
    PromptAnswerParams p;
    // The second member is the selection, left empty; choosing nothing is a valid answer, so it
    // cannot be the reason for a refusal.
    for (std::string& id : ids) p.Answers.push_back(QuestionAnswer{id, {}});
    return p.Validate();
  };
  // A patch must set at least one field, and these two set exactly one each. The default-built
  // ProfilePatch{} in the table below is the refused counterpart.
  ProfilePatch only_goal;
  // The assignment makes the goal present although its text is empty, and presence is what the
  // rule counts. A check for non-empty text would wrongly treat this patch as having no fields.
  only_goal.Goal = "";
  ProfilePatch only_mode;
  only_mode.TokenMode = TokenMode("delivery");

  // Here the checks run while the list is being built, so each row already holds the outcome of
  // Validate next to the expected message. The row with recovery, an edit and an invocation breaks
  // both submit rules and expects the recovery message, which fixes their order. In the paging
  // rows the members are items, hasMore and nextCursor: an empty page with hasMore true but no
  // cursor is refused, and so is a cursor with hasMore false.
  const std::vector<CheckCase> cases = {
      {"topic new with title", topic("new", "", "Ideas"), ""},
      {"topic new with id", topic("new", "topic_1", ""), "new topic forbids topicId"},
      {"topic existing with id", topic("existing", "topic_1", ""), ""},
      {"topic existing with title", topic("existing", "topic_1", "x"),
       "existing topic requires topicId and forbids title"},
      {"topic existing without id", topic("existing", "", ""),
       "existing topic requires topicId and forbids title"},
      {"submit plain", submitParams(false, "", 0), ""},
      {"submit recovery with invocation", submitParams(true, "", 1),
       "deliveryRecovery cannot be combined with editedOriginal or invocations"},
      {"submit recovery with edit and invocation", submitParams(true, "old", 1),
       "deliveryRecovery cannot be combined with editedOriginal or invocations"},
      {"submit edit with invocation", submitParams(false, "old", 2),
       "editedOriginal cannot be combined with invocations"},
      {"submit edit", submitParams(false, "old", 0), ""},
      {"turn", result("turn", "t", "", "", "", false), ""},
      {"turn with operation id", result("turn", "t", "op", "", "", false),
       "turn result requires only turnId"},
      {"turn with snapshot", result("turn", "t", "", "", "", true),
       "turn result cannot require a snapshot"},
      {"completed state change", result("completed", "", "", "", "state_changed", true), ""},
      {"completed runtime replaced", result("completed", "", "", "", "runtime_replaced", false),
       "runtime or Session replacement must require a snapshot"},
      {"completed with operation", result("completed", "", "", "shell", "none", false),
       "completed result requires only effect"},
      {"completed none with snapshot", result("completed", "", "", "", "none", true),
       "completed result with no effect cannot require a snapshot"},
      {"operation", result("operation", "", "op", "shell", "", false), ""},
      {"operation with turn", result("operation", "t", "op", "shell", "", false),
       "operation result requires operationId and operation"},
      {"operation with snapshot", result("operation", "", "op", "shell", "", true),
       "operation result cannot require a snapshot"},
      {"approval", prompt("approval", true, false), ""},
      {"approval with ask", prompt("approval", true, true),
       "approval prompt requires only approval payload"},
      {"ask", prompt("ask", false, true), ""},
      {"ask without payload", prompt("ask", false, false), "ask prompt requires only ask payload"},
      {"answers distinct", answers({"q_1", "q_2", "q_3"}), ""},
      {"answers repeated, not adjacent", answers({"q_1", "q_2", "q_1"}),
       "questionId must be unique"},
      {"answers none", answers({}), ""},
      {"patch empty", ProfilePatch{}.Validate(), "profile patch must contain at least one field"},
      {"patch empty goal", only_goal.Validate(), ""},
      {"patch token mode", only_mode.Validate(), ""},
      {"session list paging", SessionListResult{{}, true, {}}.Validate(),
       "hasMore requires nextCursor"},
      {"trash list paging", SessionTrashListResult{{}, false, "c"}.Validate(),
       "nextCursor requires hasMore"},
  };
  ExpectCheckCases(cases);
}

// Compares the encoded text as a whole before decoding it. Equality after decoding would not
// notice a changed key order or an optional key written needlessly, because the decoder could
// accept those and still give back an equal record.
TEST(RecordsSessionTest, SubmitParamsRoundTrip) {
  SessionSubmitParams in;
  in.RequestID = "req_1";
  in.ExpectedHostEpoch = "host_1";
  in.Target = RuntimeTarget{"workspace_1", "session_1"};
  in.ExpectedRuntimeEpoch = "runtime_1";
  in.Input = "fix <bug> & test";
  // Two entries of different kinds, so the comparison also covers the order of the list and both
  // accepted kind values.
  in.Invocations = {Invocation{"review", "skill"}, Invocation{"planner", "subagent"}};

  base::Result<std::string> wire = Encode(in);
  // Must be an ASSERT and not an EXPECT, since the value is dereferenced in the lines that follow
  // and exists only on success.
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  // The envelope's keys first and at the top level, the required empty display text kept, the
  // empty optional ones left out.
  EXPECT_EQ(*wire, J("{'requestId':'req_1','expectedHostEpoch':'host_1','target':{'workspaceId':"
                     "'workspace_1','sessionId':'session_1'},'expectedRuntimeEpoch':'runtime_1',"
                     "'input':'fix \\u003cbug\\u003e \\u0026 test','displayText':'',"
                     "'invocations':[{'name':'review','kind':'skill'},{'name':'planner','kind':"
                     "'subagent'}]}"));
  base::Result<SessionSubmitParams> out = decodeAndValidate<SessionSubmitParams>(*wire);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Compares whole records, so the optional fields left out of the text have to come back in the
  // same unset state they had in the input.
  EXPECT_EQ(*out, in);

  // The two invocations are still in the record, so this one assignment turns a valid value into a
  // forbidden combination.
  in.EditedOriginal = "fix the bug";
  // Encoding succeeds even though the record breaks its cross-field rule: Encode does not apply
  // that check here. A sender that wants the refusal before transmission has to call Validate
  // itself; otherwise it surfaces at the decoding end, as the next lines show.
  base::Result<std::string> refused = Encode(in);
  ASSERT_TRUE(refused.has_value());
  base::Result<SessionSubmitParams> again = decodeAndValidate<SessionSubmitParams>(*refused);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "editedOriginal cannot be combined with invocations");
}

// A present empty goal travels; an absent reason travels as null. Both come back as they left.
TEST(RecordsSessionTest, PresenceSurvivesTheWire) {
  // The envelope fields are filled because decodeAndValidate refuses a mutation whose ids are
  // empty, which would hide the behaviour of the patch.
  SessionProfileSetParams set;
  set.RequestID = "req_1";
  set.ExpectedHostEpoch = "host_1";
  set.Target = RuntimeTarget{"workspace_1", "session_1"};
  set.ExpectedRuntimeEpoch = "runtime_1";
  // Only the goal is set. The other patch fields stay absent and must not show up as null, since a
  // null such as 'model':null is refused on decoding.
  set.Patch.Goal = "";
  base::Result<std::string> wire = Encode(set);
  ASSERT_TRUE(wire.has_value()) << wire.error().Message();
  // Checks just the tail, as the envelope's text is covered by the round trip above. The text
  // begins at the comma before 'patch' and runs to the last brace, so any additional patch key
  // would make it fail.
  EXPECT_TRUE(wire->ends_with(J(",'patch':{'goal':''}}"))) << *wire;
  base::Result<SessionProfileSetParams> set_out = decodeAndValidate<SessionProfileSetParams>(*wire);
  ASSERT_TRUE(set_out.has_value()) << set_out.error().Message();
  // An empty goal that came back as absent would fail here, and the patch would already have been
  // refused on decoding for having no fields.
  EXPECT_EQ(*set_out, set);

  PendingPrompt prompt;
  prompt.Kind = "approval";
  // Approval has to be given a value before the arrows below may reach into it. Reason is left
  // untouched from here on, which is the absent value that must travel as null.
  prompt.Approval = ApprovalPrompt{};
  prompt.Approval->PromptID = "prompt_1";
  prompt.Approval->Tool = "bash";
  prompt.Approval->Subject = "rm -rf build";
  prompt.Approval->Fresh = true;
  // The order is part of the expected text, as the list is compared with the one in kApproval.
  prompt.Approval->AllowedDecisions = {PromptDecision("allow_once"), PromptDecision("deny")};
  base::Result<std::string> prompt_wire = Encode(prompt);
  ASSERT_TRUE(prompt_wire.has_value()) << prompt_wire.error().Message();
  // An exact match shows that an unset reason is written as null and not dropped. Dropping it
  // would make the encoder's own output undecodable, because the reason key is required.
  EXPECT_EQ(*prompt_wire, J("{'kind':'approval','approval':" + kApproval + "}"));
  base::Result<PendingPrompt> prompt_out = decodeAndValidate<PendingPrompt>(*prompt_wire);
  ASSERT_TRUE(prompt_out.has_value()) << prompt_out.error().Message();
  EXPECT_EQ(*prompt_out, prompt);

  // A subject moved out of the frame travels as null and reads back as no inline text.
  prompt.Approval->Subject.reset();
  // Reuses the same prompt, now with both subject and reason unset, so the only difference from
  // the first encoding is the subject.
  prompt_wire = Encode(prompt);
  ASSERT_TRUE(prompt_wire.has_value()) << prompt_wire.error().Message();
  // Looks for the two neighbouring keys together, which proves that both are written as null. An
  // empty string would not do for the subject: the decoder refuses it as blank, while null is
  // accepted.
  EXPECT_NE(prompt_wire->find(J("'subject':null,'reason':null")), std::string::npos)
      << *prompt_wire;
  prompt_out = decodeAndValidate<PendingPrompt>(*prompt_wire);
  ASSERT_TRUE(prompt_out.has_value()) << prompt_out.error().Message();
  // The subject must come back unset and not as an empty text, or the records would differ.
  EXPECT_EQ(*prompt_out, prompt);
}

// Mutations carry the envelope of their class first; host queries carry none; results shared by
// several methods are one record.
TEST(RecordsSessionTest, MethodTable) {
  const std::vector<MethodRecords> methods = SessionMethods();
  // Stops the test if the count is off. Adding or removing a session method means changing this
  // number along with the table.
  ASSERT_EQ(methods.size(), 25u);
  // Maps a method's class to the record name its params must embed. The class host_query is left
  // out on purpose: failing to find a class here is what leads to the branch for methods without
  // an envelope.
  const std::map<std::string, std::string> envelope = {
      {"host_mutation", "HostMutation"},
      {"session_mutation", "SessionMutation"},
      {"session_record_mutation", "SessionRecordMutation"},
  };
  // Keeps pointers to the result schemas, because the checks after the loop ask whether methods
  // share the very same record, not merely an equal one.
  std::map<std::string, const Record*> results;
  for (const MethodRecords& m : methods) {
    // Adds the method's name to each failure inside this pass of the loop, which the bare
    // comparisons would not reveal.
    SCOPED_TRACE(std::string(m.Name));
    ASSERT_NE(m.Params, nullptr);
    ASSERT_NE(m.Result, nullptr);
    // A repeated name overwrites the earlier entry and leaves the map smaller than the table,
    // which the size comparison at the end detects.
    results[std::string(m.Name)] = m.Result;
    // Params without fields give a null pointer, since calling front on an empty list is
    // undefined.
    const FieldDesc* first = m.Params->fields.empty() ? nullptr : &m.Params->fields.front();
    // Looking at the first field alone is enough to enforce the order: an envelope embedded
    // further down would count as missing, and the encoded keys would no longer begin with it.
    const bool embeds = first != nullptr && first->embedded;
    auto it = envelope.find(m.Class);
    if (it == envelope.end()) {
      // Any class not in the map ends up here, so a misspelled or new class fails this comparison
      // instead of passing as a query.
      EXPECT_EQ(m.Class, "host_query");
      EXPECT_FALSE(embeds);
    } else {
      // Has to end the test on failure, because the next line follows the pointer, which is null
      // for params without fields.
      ASSERT_TRUE(embeds);
      // Embedding some envelope is not sufficient; a session_record_mutation that embedded
      // SessionMutation would be caught by its record name here.
      EXPECT_EQ(first->type->record().name, it->second);
    }
  }
  // Indexing the map inserts a null pointer for a name that is not in the table. Two missing names
  // would therefore compare equal on this line, but the inserted entries add to the size checked
  // at the end.
  EXPECT_EQ(results["prompt/approve"], results["prompt/answer"]);
  // Compares addresses, so a separate record with the same fields would fail. These three methods
  // start an operation and answer with the one shared schema.
  EXPECT_EQ(results["shell/run"], &OperationStartedResult::Schema());
  EXPECT_EQ(results["session/compact"], &OperationStartedResult::Schema());
  EXPECT_EQ(results["session/summarize"], &OperationStartedResult::Schema());
  // Has to come after the lookups above, so that it counts entries they may have added as well as
  // names lost to repetition.
  EXPECT_EQ(results.size(), methods.size());  // names are unique
}

}  // namespace records_session_test
}  // namespace kestovan::remote::protocol
