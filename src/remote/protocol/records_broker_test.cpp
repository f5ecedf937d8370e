/*
 * Tests the broker records in three ways: JSON texts go through the decoder and are matched with
 * expected error texts, records filled in by hand have Validate called on them directly, and
 * provider values are converted, encoded, decoded and converted back. The string helpers build
 * JSON in which everything around the part under test is valid, so an expected error comes from
 * that part. The provider builders further down feed both the chunk and the message round trips,
 * so a change to one of their values reaches several tests. The last test pins the method table by
 * position, name and record.
 */
#include "remote/protocol/records_broker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace records_broker_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

// A tool with its three keys, in single-quoted text that is passed through J with the rest of the
// case before decoding. The object in parameters satisfies the rule that tool parameters must be a
// JSON object.
const std::string kTool =
    "{'name':'read','description':'reads a file','parameters':{'type':'object'}}";

// Wraps a request in open params whose two ids are valid, so the error of a case can only come
// from the request. The request text is pasted in unchanged, which lets a case leave out a key or
// pass a wrong type.
std::string open(std::string_view request) {
  return "{'streamId':'bs_1','providerRef':'openai/gpt','request':" + std::string(request) + "}";
}
// Both arguments are JSON text, not values: request("[]", "null") gives a request whose tools key
// is present but null. maxTokens is 0, the lowest value accepted, so it never causes the error of
// a case.
std::string request(std::string_view messages, std::string_view tools) {
  return "{'messages':" + std::string(messages) + ",'tools':" + std::string(tools) +
         ",'maxTokens':0}";
}
// Wraps a chunk body in params with seq 1, the lowest number accepted, so the error of a case
// comes from the body. Cases about streamId or seq write their whole text themselves.
std::string chunk(std::string_view body) {
  return "{'streamId':'bs_1','seq':1,'chunk':" + std::string(body) + "}";
}

// Expected texts come in three shapes. A field rule names the full path with zero-based indexes,
// as in params.request.messages[1].tool_calls[0].arguments. A record's own Validate text follows
// the path of that record and a colon, as in "params.chunk: usage chunks require usage". An
// unknown key, however deep it sits, gives the one general text without a path.
TEST(BrokerRecords, DecodeTable) {
  const auto openP = decodeAs<BrokerStreamOpenParams>;
  const auto chunkP = decodeAs<BrokerStreamChunkParams>;
  // Holds all six counts, each of which is required; the row that leaves out reasoningTokens is
  // refused. The cases about a negative or missing count write out their own object.
  const std::string usage =
      "{'promptTokens':1,'completionTokens':2,'totalTokens':3,'cacheHitTokens':0,"
      "'cacheMissTokens':1,'reasoningTokens':0,'finishReason':'stop'}";
  // A valid error object, used in two rows: accepted inside an error chunk and refused inside a
  // text chunk, so the chunk type alone makes the difference.
  const std::string failed = "{'code':'provider_failed','message':'boom'}";
  // An empty last column means the text must decode. Field rules are reported before a record's
  // own check: the "seq zero" row also has a usage chunk without usage, yet the seq error is
  // expected. For the same reason a negative maxTokens gives the minimum error here and not the
  // text from Validate. Blank covers more than ASCII spaces, as the provider ref made of U+3000
  // shows. Lower bounds differ by field: generation starts at 1, while lastSeq may be 0 for a
  // stream that sent nothing.
  ExpectDecodeCases({
      // Catalogue.
      {"catalog params empty", decodeAs<BrokerCatalogParams>, "{}", ""},
      {"catalog params refs", decodeAs<BrokerCatalogParams>, J("{'allowedRefs':['a/b']}"), ""},
      {"catalog result empty list", decodeAs<BrokerCatalogResult>, J("{'providers':[]}"), ""},
      {"catalog result providers required", decodeAs<BrokerCatalogResult>, "{}",
       "params.providers is required"},
      {"descriptor full", decodeAs<BrokerCatalogResult>,
       J("{'providers':[{'ref':'a/b','displayName':'B','model':'b','contextWindow':128000,"
         "'pricingCurrency':'USD','cacheHitPerMillion':0.1,'inputPerMillion':1,"
         "'outputPerMillion':2.5,'supportsVision':true,'supportedEfforts':['low','high'],"
         "'defaultEffort':'low','toolCallReasoning':true,'reasoningRoundTrip':true,"
         "'warnOnMissingToolCallReasoning':true}]}"),
       ""},
      {"descriptor blank ref", decodeAs<BrokerCatalogResult>, J("{'providers':[{'ref':' '}]}"),
       "params.providers[0].ref must be non-empty"},
      {"descriptor negative window", decodeAs<BrokerCatalogResult>,
       J("{'providers':[{'ref':'a','contextWindow':-1}]}"),
       "params.providers[0].contextWindow is below its minimum"},
      {"descriptor negative price", decodeAs<BrokerCatalogResult>,
       J("{'providers':[{'ref':'a','outputPerMillion':-0.5}]}"),
       "params.providers[0].outputPerMillion is below its minimum"},
      {"descriptor unknown key", decodeAs<BrokerCatalogResult>,
       J("{'providers':[{'ref':'a','vision':true}]}"), "params do not match the registered type"},
      {"catalog changed", decodeAs<BrokerCatalogChangedParams>, J("{'generation':1}"), ""},
      {"catalog changed generation 0", decodeAs<BrokerCatalogChangedParams>, J("{'generation':0}"),
       "params.generation is below its minimum"},

      // Stream open and its request.
      {"open empty lists", openP, J(open(request("[]", "[]"))), ""},
      {"open full", openP,
       J("{'streamId':'bs_1','providerRef':'a/b','effort':'high','request':{'messages':[{'role':"
         "'user','content':'hi'},{'role':'assistant','tool_calls':[{'id':'c1','name':'read',"
         "'arguments':'{}'}]}],'tools':[" +
         kTool + "],'temperature':0.2,'maxTokens':100}}"),
       ""},
      {"open blank stream id", openP,
       J("{'streamId':'  ','providerRef':'a','request':" + request("[]", "[]") + "}"),
       "params.streamId must be non-empty"},
      {"open blank provider ref", openP,
       J("{'streamId':'bs_1','providerRef':'\\u3000','request':" + request("[]", "[]") + "}"),
       "params.providerRef must be non-empty"},
      {"open request missing", openP, J("{'streamId':'bs_1','providerRef':'a'}"),
       "params.request is required"},
      {"tools null", openP, J(open(request("[]", "null"))),
       "params.request.tools must not be null"},
      {"messages missing", openP, J(open("{'tools':[],'maxTokens':0}")),
       "params.request.messages is required"},
      {"max tokens negative", openP, J(open("{'messages':[],'tools':[],'maxTokens':-1}")),
       "params.request.maxTokens is below its minimum"},
      {"temperature zero kept", openP,
       J(open("{'messages':[],'tools':[],'temperature':0,'maxTokens':0}")), ""},
      {"parameters object with space", openP,
       J(open(request("[]", "[{'name':'t','description':'d','parameters':  {'a':1}  }]"))), ""},
      {"parameters array", openP,
       J(open(request("[]", "[{'name':'t','description':'d','parameters':[1]}]"))),
       "params.request: tool parameters must be a JSON object"},
      {"parameters number", openP,
       J(open(request("[]", "[{'name':'t','description':'d','parameters':3}]"))),
       "params.request: tool parameters must be a JSON object"},
      {"parameters null", openP,
       J(open(request("[]", "[{'name':'t','description':'d','parameters':null}]"))),
       "params.request.tools[0].parameters must not be null"},
      {"tool without description", openP, J(open(request("[]", "[{'name':'t','parameters':{}}]"))),
       "params.request.tools[0].description is required"},
      {"message without role", openP, J(open(request("[{'content':'x'}]", "[]"))),
       "params.request.messages[0].role is required"},
      {"message with unknown role", openP, J(open(request("[{'role':'developer'}]", "[]"))),
       "params.request.messages[0].role has invalid enum value \"developer\""},
      {"message with unknown key", openP,
       J(open(request("[{'role':'user','contents':'x'}]", "[]"))),
       "params do not match the registered type"},
      {"tool call without arguments", openP,
       J(open(request("[{'role':'assistant'},{'role':'assistant','tool_calls':[{'id':'c',"
                      "'name':'n'}]}]",
                      "[]"))),
       "params.request.messages[1].tool_calls[0].arguments is required"},
      {"memory citation without source", openP,
       J(open(request("[{'role':'assistant','memoryCitations':[{'id':'m1'}]}]", "[]"))),
       "params.request.messages[0].memoryCitations[0].source is required"},

      // Stream cancel and end.
      {"cancel", decodeAs<BrokerStreamCancelParams>, J("{'streamId':'bs_1'}"), ""},
      {"cancel blank", decodeAs<BrokerStreamCancelParams>, J("{'streamId':''}"),
       "params.streamId must be non-empty"},
      {"cancel result", decodeAs<BrokerStreamCancelResult>, J("{'cancelled':false}"), ""},
      {"open result required", decodeAs<BrokerStreamOpenResult>, "{}",
       "params.accepted is required"},
      {"end nothing sent", decodeAs<BrokerStreamEndParams>, J("{'streamId':'bs_1','lastSeq':0}"),
       ""},
      {"end interrupted", decodeAs<BrokerStreamEndParams>,
       J("{'streamId':'bs_1','lastSeq':4,'error':'cut','interrupted':true}"), ""},
      {"end negative last seq", decodeAs<BrokerStreamEndParams>,
       J("{'streamId':'bs_1','lastSeq':-1}"), "params.lastSeq is below its minimum"},

      // Chunks.
      {"text chunk", chunkP, J(chunk("{'type':'text','text':'hi'}")), ""},
      {"seq zero", chunkP, J("{'streamId':'bs_1','seq':0,'chunk':{'type':'usage'}}"),
       "params.seq is below its minimum"},
      {"stream id of spaces", chunkP, J("{'streamId':'   ','seq':1,'chunk':{'type':'usage'}}"),
       "params.streamId must be non-empty"},
      {"usage chunk without usage", chunkP, J(chunk("{'type':'usage'}")),
       "params.chunk: usage chunks require usage"},
      {"usage chunk", chunkP, J(chunk("{'type':'usage','usage':" + usage + "}")), ""},
      {"usage negative count", chunkP,
       J(chunk("{'type':'usage','usage':{'promptTokens':-1,'completionTokens':0,'totalTokens':0,"
               "'cacheHitTokens':0,'cacheMissTokens':0,'reasoningTokens':0}}")),
       "params.chunk.usage.promptTokens is below its minimum"},
      {"usage count missing", chunkP,
       J(chunk("{'type':'usage','usage':{'promptTokens':1,'completionTokens':0,'totalTokens':0,"
               "'cacheHitTokens':0,'cacheMissTokens':0}}")),
       "params.chunk.usage.reasoningTokens is required"},
      {"error chunk", chunkP, J(chunk("{'type':'error','error':" + failed + "}")), ""},
      {"error chunk without error", chunkP, J(chunk("{'type':'error'}")),
       "params.chunk: error chunks require error"},
      {"text chunk with error", chunkP, J(chunk("{'type':'text','error':" + failed + "}")),
       "params.chunk: non-error chunks forbid error"},
      {"error code unknown", chunkP,
       J(chunk("{'type':'error','error':{'code':'oops','message':'m'}}")),
       "params.chunk.error.code has invalid enum value \"oops\""},
      {"error message blank", chunkP,
       J(chunk("{'type':'error','error':{'code':'provider_failed','message':' '}}")),
       "params.chunk.error.message must be non-empty"},
      {"chunk type unknown", chunkP, J(chunk("{'type':'delta'}")),
       "params.chunk.type has invalid enum value \"delta\""},
      {"arg chars negative", chunkP, J(chunk("{'type':'done','argChars':-1}")),
       "params.chunk.argChars is below its minimum"},
      {"tool call chunk", chunkP,
       J(chunk("{'type':'tool_call','toolCall':{'id':'c','name':'n','arguments':'{}',"
               "'resolved_read_only':false},'argChars':2}")),
       ""},
      {"tool call chunk missing id", chunkP,
       J(chunk("{'type':'tool_call_start','toolCall':{'name':'n','arguments':''}}")),
       "params.chunk.toolCall.id is required"},
  });
}

// Calling Validate directly reaches checks that decoding answers earlier with a field error, such
// as the ones for maxTokens, argChars and seq. Some records break several rules at once, so that
// the expected text also fixes the order of the checks.
TEST(BrokerRecords, ChecksOfRecordsBuiltInMemory) {
  // emplace() makes a list present but empty, and the other list stays without a value. The pair
  // noTools and noMessages shows that either absence alone is refused.
  BrokerProviderRequest noTools;
  noTools.Messages.emplace();
  BrokerProviderRequest noMessages;
  noMessages.Tools.emplace();
  // Both lists have to be present here, because the check for missing lists runs before the one
  // for maxTokens and would hide it.
  BrokerProviderRequest negative;
  negative.Messages.emplace();
  negative.Tools.emplace();
  negative.MaxTokens = -1;
  BrokerProviderRequest emptyParams = negative;
  // The copy still carries -1 from the record above. Without this reset the maxTokens check would
  // answer first and the tool parameters would not be reached.
  emptyParams.MaxTokens = 0;
  // The name and description are filled in, so the empty parameters text is the one thing left to
  // refuse.
  emptyParams.Tools->push_back(ProviderToolSchema{"t", "d", RawJSON{}});
  BrokerProviderRequest badJson = emptyParams;
  // Starts and ends with a brace but has no value after the key, so a check that looked no further
  // than the first character would accept it. The text has to parse as JSON.
  badJson.Tools->back().Parameters = RawJSON{" {\"a\": } "};
  BrokerProviderRequest fine = emptyParams;
  // A newline, a space and a tab around the object are legal JSON whitespace, so this must pass
  // although the text does not start with a brace.
  fine.Tools->back().Parameters = RawJSON{"\n {\"a\": 1}\t"};

  // A space and a tab count as blank for ProviderRef, although the string is not empty. StreamID
  // is valid, which shows that one blank id is enough for the shared error text.
  BrokerStreamOpenParams openBlank;
  openBlank.StreamID = "bs_1";
  openBlank.ProviderRef = " \t";
  openBlank.Request = fine;
  BrokerStreamOpenParams openBadRequest = openBlank;
  // With both ids valid the check goes on to the request, whose error text comes back as it is,
  // with no path in front of it.
  openBadRequest.ProviderRef = "a/b";
  openBadRequest.Request = noTools;

  // Breaks two rules: the count is negative and a chunk of type "done" carries an error. The
  // argChars text is expected, so that check has to stay ahead of the error rules.
  BrokerProviderChunk doneNegative;
  doneNegative.Type = "done";
  doneNegative.ArgChars = -1;
  doneNegative.Error = BrokerProviderError{"provider_failed", "x"};
  BrokerProviderChunk errorBare;
  errorBare.Type = "error";
  BrokerProviderChunk textWithError;
  textWithError.Type = "text";
  textWithError.Error = BrokerProviderError{"provider_failed", "x"};
  BrokerProviderChunk usageBare;
  usageBare.Type = "usage";

  // Breaks three rules at once, and the two copies below repair them one at a time. The blank id
  // is reported first, then seq 0, and once seq is 1 the missing usage of the inner chunk. Each
  // copy builds on the previous one, so changing this record changes all three cases.
  BrokerStreamChunkParams chunkBlank;
  chunkBlank.StreamID = " ";
  chunkBlank.Seq = 0;
  chunkBlank.Chunk = usageBare;
  BrokerStreamChunkParams chunkSeq = chunkBlank;
  chunkSeq.StreamID = "bs_1";
  BrokerStreamChunkParams chunkRule = chunkSeq;
  chunkRule.Seq = 1;

  ExpectCheckCases({
      {"request without tool list", noTools.Validate(), "messages and tools must be arrays"},
      {"request without message list", noMessages.Validate(), "messages and tools must be arrays"},
      {"request negative max tokens", negative.Validate(), "maxTokens must be non-negative"},
      {"request empty parameters", emptyParams.Validate(), "tool parameters must be a JSON object"},
      {"request invalid parameters", badJson.Validate(), "tool parameters must be a JSON object"},
      {"request fine", fine.Validate(), ""},
      {"open blank provider ref", openBlank.Validate(), "streamId and providerRef are required"},
      {"open runs the request check", openBadRequest.Validate(),
       "messages and tools must be arrays"},
      {"arg chars before anything else", doneNegative.Validate(), "argChars must be non-negative"},
      {"error chunk without error", errorBare.Validate(), "error chunks require error"},
      {"text chunk with error", textWithError.Validate(), "non-error chunks forbid error"},
      {"usage chunk without usage", usageBare.Validate(), "usage chunks require usage"},
      {"chunk params blank stream first", chunkBlank.Validate(), "streamId is required"},
      {"chunk params seq", chunkSeq.Validate(), "seq must be >= 1"},
      {"chunk params run the chunk rules", chunkRule.Validate(), "usage chunks require usage"},
  });
  // Through the engine, the top-level text stands alone.
  EXPECT_EQ(validateDecoded(noTools).Message(), "messages and tools must be arrays");
}

// ---- Conversions

std::shared_ptr<provider::ToolCall> call(std::string id) {
  // Each call makes a new object, so chunks built from it do not share one tool call. The fields
  // not set here keep their defaults; richMessage fills in three more on its own copy.
  auto c = std::make_shared<provider::ToolCall>();
  c->ID = std::move(id);
  c->Name = "edit";
  c->Arguments = "{\"path\":\"a\"}";
  c->Diff = "-a\n+b\n";
  c->Added = 1;
  c->Removed = 1;
  // The wire form holds this as an optional, where false and absent are different states. Setting
  // it to false checks that the value is not dropped as if it were a default.
  c->ResolvedReadOnly = false;
  return c;
}

// The six counts all differ, so a conversion that swaps two of them fails the comparison. They
// also add up: 10 + 5 = 15 in total, and 4 + 6 = 10 for the cached and uncached prompt parts.
std::shared_ptr<provider::Usage> usage() {
  return std::make_shared<provider::Usage>(provider::Usage{10, 5, 15, 4, 6, 2, "stop"});
}

// The tool call and usage are held by pointer and the round trip builds new objects, so they are
// compared first by presence and then by value; comparing the pointers would fail on equal
// content. The ASSERT on presence leaves this helper before a null pointer could be dereferenced,
// but it does not stop the calling test.
void expectSameChunk(const provider::Chunk& got, const provider::Chunk& want) {
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.Signature, want.Signature);
  EXPECT_EQ(got.ArgChars, want.ArgChars);
  ASSERT_EQ(got.ToolCall == nullptr, want.ToolCall == nullptr);
  if (want.ToolCall) {
    EXPECT_EQ(*got.ToolCall, *want.ToolCall);
  }
  ASSERT_EQ(got.Usage == nullptr, want.Usage == nullptr);
  if (want.Usage) {
    EXPECT_EQ(*got.Usage, *want.Usage);
  }
  // Compares presence and not text or kind. That is enough for the caller, which comes here just
  // for chunks expected to travel without an error.
  EXPECT_EQ(static_cast<bool>(got.Err), static_cast<bool>(want.Err));
}

// Provider chunk -> broker chunk (what the client sends), through the wire, -> provider chunk
// (what the runtime's caller sees).
TEST(BrokerRecords, ChunkConversionsBothWays) {
  // One error object serves two cases: directly as the error of a chunk, and wrapped inside
  // another error.
  const base::Error interrupted =
      base::MakeError<provider::StreamInterruptedError>(base::NewError("socket reset"));
  // wantError decides which checks a case gets: without a value the chunk must come back equal to
  // local, with one the error that comes back is checked against it. wantBack is listed separately
  // because a chunk can return with another type than it had.
  struct Case {
    std::string_view name;
    provider::Chunk local;
    std::string wantType;
    std::optional<BrokerProviderError> wantError;
    provider::ChunkType wantBack;
  };
  auto mk = [](provider::ChunkType t, std::string text = {}) {
    provider::Chunk c;
    c.Type = t;
    c.Text = std::move(text);
    return c;
  };
  provider::Chunk reasoning = mk(provider::ChunkReasoning, "thinking");
  reasoning.Signature = "sig";
  provider::Chunk start = mk(provider::ChunkToolCallStart);
  start.ToolCall = call("c1");
  provider::Chunk delta = mk(provider::ChunkToolCallDelta);
  delta.ToolCall = call("c1");
  delta.ArgChars = 42;
  provider::Chunk complete = mk(provider::ChunkToolCall);
  complete.ToolCall = call("c1");
  complete.ArgChars = 12;
  provider::Chunk used = mk(provider::ChunkUsage);
  used.Usage = usage();
  // The type is text but an error is set, and the error wins: the chunk goes out as "error". Its
  // text "partial" still travels with it.
  provider::Chunk textFailed = mk(provider::ChunkText, "partial");
  // The text holds a marker that the loop later searches for in the encoded JSON, to prove that a
  // local error's own words stay behind.
  textFailed.Err = base::NewError("401 unauthorized: key sk-secret");
  provider::Chunk textInterrupted = mk(provider::ChunkText, "partial");
  textInterrupted.Err = base::Errorf("read body: {}", interrupted);  // wrapped deeper
  provider::Chunk errorInterrupted = mk(provider::ChunkError);
  errorInterrupted.Err = interrupted;
  // The two numbers lie above and below the known chunk types, so the lookup has to hold at both
  // ends. Either one becomes an "error" chunk with provider_failed, and the text "odd" is kept.
  provider::Chunk outOfRange = mk(static_cast<provider::ChunkType>(9), "odd");
  provider::Chunk negativeType = mk(static_cast<provider::ChunkType>(-1));
  // An error chunk without an error value cannot be sent as it is, because the chunk's Validate
  // demands one. The conversion has to supply the provider_failed error itself.
  provider::Chunk bareError = mk(provider::ChunkError);

  // The sentences are written out here and not taken from the header's constants, so changing a
  // constant makes this test fail.
  const BrokerProviderError kFailed{"provider_failed", "The local provider stream failed."};
  const BrokerProviderError kInterrupted{"provider_interrupted",
                                         "The local provider stream was interrupted."};
  // In the first seven rows the chunk must survive unchanged; in the last six it becomes an error
  // chunk, whatever type it had before.
  const std::vector<Case> cases = {
      {"text", mk(provider::ChunkText, "hello"), "text", std::nullopt, provider::ChunkText},
      {"reasoning", reasoning, "reasoning", std::nullopt, provider::ChunkReasoning},
      {"tool call start", start, "tool_call_start", std::nullopt, provider::ChunkToolCallStart},
      {"argument progress", delta, "tool_call_args_delta", std::nullopt,
       provider::ChunkToolCallDelta},
      {"tool call complete", complete, "tool_call", std::nullopt, provider::ChunkToolCall},
      {"usage", used, "usage", std::nullopt, provider::ChunkUsage},
      {"done", mk(provider::ChunkDone), "done", std::nullopt, provider::ChunkDone},
      {"text with a failure", textFailed, "error", kFailed, provider::ChunkError},
      {"text with a wrapped interruption", textInterrupted, "error", kInterrupted,
       provider::ChunkError},
      {"error with an interruption", errorInterrupted, "error", kInterrupted, provider::ChunkError},
      {"error without an error value", bareError, "error", kFailed, provider::ChunkError},
      {"type 9", outOfRange, "error", kFailed, provider::ChunkError},
      {"type -1", negativeType, "error", kFailed, provider::ChunkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BrokerProviderChunk sent = BrokerProviderChunkFromProvider(c.local);
    EXPECT_EQ(sent.Type, c.wantType);
    EXPECT_EQ(sent.Error, c.wantError);
    // Text, argument count, tool call and usage are expected to be carried over for error chunks
    // too, so these checks apply to all rows.
    EXPECT_EQ(sent.Text, c.local.Text);
    EXPECT_EQ(sent.ArgChars, c.local.ArgChars);
    EXPECT_EQ(sent.ToolCall.has_value(), c.local.ToolCall != nullptr);
    EXPECT_EQ(sent.Usage.has_value(), c.local.Usage != nullptr);

    BrokerStreamChunkParams params{"bs_1", 3, sent};
    // The chunk travels inside full stream params, since that is the record the client sends. The
    // number 3 has no special role; anything from 1 up would pass.
    base::Result<std::string> wire = Encode(params);
    ASSERT_TRUE(wire) << wire.error().Message();
    EXPECT_EQ(wire->find("sk-secret"), std::string::npos);
    // Decoding also runs the chunk's rules, so a conversion that made an error chunk without an
    // error, or a usage chunk without usage, would already fail at this step.
    base::Result<BrokerStreamChunkParams> got = decodeAndValidate<BrokerStreamChunkParams>(*wire);
    ASSERT_TRUE(got) << got.error().Message() << " " << *wire;
    EXPECT_EQ(*got, params);

    const provider::Chunk back = got->Chunk.ProviderChunk();
    EXPECT_EQ(back.Type, c.wantBack);
    // Chunks without an expected error are compared as a whole and end here. The checks below
    // would fail for them, as they require an error to be present.
    if (!c.wantError) {
      expectSameChunk(back, c.local);
      continue;
    }
    ASSERT_TRUE(back.Err);
    // The caller sees the fixed sentence and not the local text: for the wrapped interruption
    // neither "read body" nor "socket reset" comes back.
    EXPECT_EQ(back.Err.Message(), c.wantError->Message);
    // The kind of error is rebuilt from the code, so a caller can still tell an interruption from
    // a failure after the wire. With provider_failed the lookup must give null.
    EXPECT_EQ(base::As<provider::StreamInterruptedError>(back.Err) != nullptr,
              c.wantError->Code == "provider_interrupted");
    EXPECT_EQ(back.Text, c.local.Text);
  }
}

// Starts from broker chunks built by hand and skips decoding, so it can cover a type name that the
// decoder would refuse. Error messages other than the two fixed sentences must pass through
// unchanged.
TEST(BrokerRecords, ProviderChunkOfBrokerChunks) {
  struct Case {
    std::string_view name;
    BrokerProviderChunk in;
    provider::ChunkType wantType;
    std::string wantErr;  // empty: no error
    bool interrupted;
  };
  // Filled by position in the order the members are declared: type, text, signature, tool call,
  // argument count, usage, error. A member added or moved in the struct has to be matched here.
  BrokerProviderChunk failed{"error",
                             "",
                             "",
                             std::nullopt,
                             0,
                             std::nullopt,
                             BrokerProviderError{"provider_failed", "quota exceeded"}};
  BrokerProviderChunk cut = failed;
  cut.Error = BrokerProviderError{"provider_interrupted", "connection lost"};
  // An unknown name turns into ChunkError, but no error is invented: the expected message is empty
  // and the text "t" stays. A ChunkError from this conversion can therefore come without an error
  // value.
  BrokerProviderChunk unknown;
  unknown.Type = "sparkle";
  unknown.Text = "t";
  BrokerProviderChunk usageChunk;
  usageChunk.Type = "usage";
  usageChunk.Usage = BrokerProviderUsage{1, 2, 3, 4, 5, 6, "length"};
  const std::vector<Case> cases = {
      {"failed", failed, provider::ChunkError, "quota exceeded", false},
      {"interrupted", cut, provider::ChunkError, "connection lost", true},
      {"unknown type name", unknown, provider::ChunkError, "", false},
      {"usage", usageChunk, provider::ChunkUsage, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const provider::Chunk out = c.in.ProviderChunk();
    EXPECT_EQ(out.Type, c.wantType);
    // For rows without an error this relies on an empty base::Error giving an empty message.
    EXPECT_EQ(out.Err.Message(), c.wantErr);
    EXPECT_EQ(base::As<provider::StreamInterruptedError>(out.Err) != nullptr, c.interrupted);
    EXPECT_EQ(out.Text, c.in.Text);
    // Stops the test if presence differs, so the branch below compares usage exactly when the
    // input had one.
    ASSERT_EQ(out.Usage != nullptr, c.in.Usage.has_value());
    if (out.Usage) {
      EXPECT_EQ(*out.Usage, (provider::Usage{1, 2, 3, 4, 5, 6, "length"}));
    }
  }
}

// Gives a non-default value to the counterpart of each ProviderMessage field, so a field forgotten
// in either conversion shows up as a difference. When a field is added to the record, it needs a
// value here as well. The combination need not make sense as a real message, since it mixes tool
// calls with a tool call id.
provider::Message richMessage() {
  provider::Message m;
  m.Role = "assistant";
  // Angle brackets and ampersands are characters that some JSON writers escape. The tests parse
  // the texts before comparing them, so the decoded value counts and not the way it was written.
  m.Content = "done <ok> & fine";
  m.RawContent = "raw";
  m.ProviderContent = "pc";
  m.Images = {"data:image/png;base64,AAAA"};
  m.ReasoningContent = "because";
  m.ReasoningSignature = "rs";
  // Takes a copy of the object, so the changes below stay out of call(). The list then holds one
  // tool call with these extra fields set and one with them empty, which covers both states of the
  // optional keys.
  provider::ToolCall c = *call("c1");
  c.ThoughtSignature = "ts";
  c.ResolvedName = "fs.edit";
  c.CapabilityID = "cap";
  c.ResolvedReadOnly = true;
  m.ToolCalls = {c, *call("c2")};
  m.ToolCallID = "c0";
  m.Name = "edit";
  // The first citation has all its values, the second leaves everything but one text empty or
  // zero. Both have to survive the encoding, including the empty id.
  m.MemoryCitations = {provider::MemoryCitation{"m1", "MEMORY.md", 3, 5, "note", "fact"},
                       provider::MemoryCitation{"", "notes.md", 0, 0, "", ""}};
  m.WorkDurationMs = 1200;
  // Too large for 32 bits, so a narrower integer anywhere along the way would change it.
  m.CreatedAt = 1700000000000;
  m.Edited = true;
  m.Original = "orig";
  m.LocalOnly = true;
  provider::InterruptedTurnRecovery r;
  r.Pending = true;
  r.CompletedTools = {provider::InterruptedToolSummary{"t1", "bash", {"a.go", "b.go"}, 3, 1}};
  r.InterruptedTools = {"t2"};
  r.DroppedPartialText = true;
  r.DroppedPartialReasoning = true;
  m.InterruptedTurn = r;
  return m;
}

// The wire form of a message is the transcript form, key for key and in the same order.
TEST(BrokerRecords, MessageWireFormIsTheTranscriptForm) {
  // Sets nothing but the role, which tests that fields left at their defaults are treated the same
  // way by both encoders.
  provider::Message bare;
  bare.Role = "user";
  provider::Message tool;
  tool.Role = "tool";
  tool.Content = "output";
  tool.ToolCallID = "c1";
  // Each message is checked in both directions: the record's encoding against the provider's own,
  // then the provider's text through the record decoder and back to an equal message.
  for (const provider::Message& m : {richMessage(), bare, tool}) {
    base::Result<std::string> wire = Encode(FromProvider(m));
    ASSERT_TRUE(wire) << wire.error().Message();
    base::Result<base::Json> ours = base::ParseJson(*wire);
    base::Result<base::Json> transcript = base::ParseJson(provider::MarshalMessage(m));
    ASSERT_TRUE(ours && transcript);
    EXPECT_EQ(*ours, *transcript) << *wire;
    // The record decoder refuses unknown keys, so a key the provider writes but the field tables
    // lack fails here, even if both encoders were to agree on the other keys.
    base::Result<ProviderMessage> decoded =
        decodeAndValidate<ProviderMessage>(provider::MarshalMessage(m));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(ToProvider(*decoded), m);
  }
  provider::ToolSchema schema{"read", "reads", "{\"type\":\"object\"}"};
  base::Result<std::string> wire = Encode(FromProvider(schema));
  base::Result<base::Json> transcript = provider::ToJson(schema);
  ASSERT_TRUE(wire && transcript);
  // The provider keeps the schema as raw JSON inside its tree: compare the written texts' trees.
  EXPECT_EQ(base::ParseJson(*wire).value(), base::ParseJson(base::WriteJson(*transcript)).value());
}

TEST(BrokerRecords, RequestRoundTrip) {
  provider::Message user;
  user.Role = "user";
  user.Content = "fix the build";
  provider::Request req;
  // Two different messages, one plain and one with many fields, so that a change of order or a
  // lost entry is noticed.
  req.Messages = std::vector<provider::Message>{user, richMessage()};
  // The second tool has "{}" as its parameters, the smallest text that still counts as a JSON
  // object.
  req.Tools = {provider::ToolSchema{"read", "reads a file",
                                    "{\"type\":\"object\",\"properties\":{\"path\":{}}}"},
               provider::ToolSchema{"bash", "runs a command", "{}"}};
  req.Temperature = 0.7;
  req.MaxTokens = 4096;

  BrokerStreamOpenParams params;
  params.StreamID = "bs_0123";
  params.ProviderRef = "openai/gpt";
  params.Effort = "high";
  params.Request = BrokerProviderRequestFromProvider(req);
  base::Result<std::string> wire = Encode(params);
  ASSERT_TRUE(wire) << wire.error().Message();
  base::Result<BrokerStreamOpenParams> got = decodeAndValidate<BrokerStreamOpenParams>(*wire);
  ASSERT_TRUE(got) << got.error().Message();
  // Compares the broker records before and after the wire, which covers encoding and decoding. The
  // comparison with req further down covers the conversions from and to the provider type as well.
  EXPECT_EQ(*got, params);
  const provider::Request back = got->Request.ProviderRequest();
  EXPECT_EQ(back, req);
  EXPECT_EQ(back.Temperature, std::optional<double>(0.7));

  // Empty lists stay empty lists (sent as arrays), an absent temperature stays absent.
  const BrokerProviderRequest empty = BrokerProviderRequestFromProvider(provider::Request{});
  // The exact text matters: both lists are written even when empty, because the decoder requires
  // them, maxTokens is written even when 0, and an absent temperature leaves no key behind.
  base::Result<std::string> emptyWire = Encode(empty);
  ASSERT_TRUE(emptyWire);
  EXPECT_EQ(*emptyWire, R"({"messages":[],"tools":[],"maxTokens":0})");
  const provider::Request none = empty.ProviderRequest();
  EXPECT_TRUE(none.Messages.empty());
  EXPECT_TRUE(none.Tools.empty());
  EXPECT_FALSE(none.Temperature.has_value());

  // A temperature of 0 is a choice of its own, not the provider's default: it survives the wire
  // and the conversion.
  provider::Request greedy;
  greedy.Temperature = 0.0;
  base::Result<std::string> greedyWire = Encode(BrokerProviderRequestFromProvider(greedy));
  ASSERT_TRUE(greedyWire);
  // The value 0.0 is written as 0, and the key takes its place between tools and maxTokens.
  EXPECT_EQ(*greedyWire, R"({"messages":[],"tools":[],"temperature":0,"maxTokens":0})");
  base::Result<BrokerProviderRequest> greedyBack =
      decodeAndValidate<BrokerProviderRequest>(*greedyWire);
  ASSERT_TRUE(greedyBack) << greedyBack.error().Message();
  EXPECT_EQ(greedyBack->ProviderRequest().Temperature, std::optional<double>(0.0));
}

// Pins the table row by row, including the order, so adding, moving or renaming a broker method
// has to be repeated here.
TEST(BrokerRecords, Methods) {
  const std::vector<BrokerMethodRecords> methods = BrokerMethods();
  // params and result hold the names of the expected records. An empty result stands for a
  // notification, whose Result pointer must be null.
  struct Want {
    std::string_view name, direction, cls, params, result;
  };
  const std::vector<Want> want = {
      {"broker/catalog", "host_to_client_request", "broker_request", "BrokerCatalogParams",
       "BrokerCatalogResult"},
      {"broker/stream/open", "host_to_client_request", "broker_request", "BrokerStreamOpenParams",
       "BrokerStreamOpenResult"},
      {"broker/stream/cancel", "host_to_client_request", "broker_request",
       "BrokerStreamCancelParams", "BrokerStreamCancelResult"},
      {"broker/stream/chunk", "client_to_host_notification", "broker_notification",
       "BrokerStreamChunkParams", ""},
      {"broker/stream/end", "client_to_host_notification", "broker_notification",
       "BrokerStreamEndParams", ""},
      {"broker/catalog-changed", "client_to_host_notification", "broker_notification",
       "BrokerCatalogChangedParams", ""},
  };
  // Stops the test when the sizes differ, since the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(methods.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(methods[i].Name, want[i].name);
    EXPECT_EQ(methods[i].Direction, want[i].direction);
    EXPECT_EQ(methods[i].Class, want[i].cls);
    ASSERT_NE(methods[i].Params, nullptr);
    // Comparing the record's name catches two records swapped between methods, which the null
    // check above would let pass.
    EXPECT_EQ(methods[i].Params->name, want[i].params);
    if (want[i].result.empty()) {
      EXPECT_EQ(methods[i].Result, nullptr);
    } else {
      ASSERT_NE(methods[i].Result, nullptr);
      EXPECT_EQ(methods[i].Result->name, want[i].result);
    }
  }
}

}  // namespace records_broker_test
}  // namespace kestovan::remote::protocol
