/*
 * Pins the JSON text of events byte by byte, so key order, key names and left-out fields are all
 * part of what is checked. Most cases fill an event, pass it through ToWire, ToJson and the JSON
 * writer, and compare the whole string. Events often carry fields that their kind does not send,
 * which shows that the conversion drops them. The last case builds a wire record directly and
 * walks its JSON with a small path lookup, to hold the list of externalizable fields against what
 * ToJson really writes. The cases share no state, so their order does not matter.
 */
#include "eventwire/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestovan::eventwire {
namespace {

using event::Kind;

// Compares the final text rather than a JSON value, because equality of parsed values could hide a
// changed key order or a different escape.
std::string Wire(const event::Event& e) { return base::WriteJson(ToJson(ToWire(e))); }

template <class T>
std::shared_ptr<const T> Ref(T v) {
  // The pointee is const, so one record can be shared by several events of a test without one of
  // them changing it for the others.
  return std::make_shared<const T>(std::move(v));
}

// A tool record with its diff part (a base, so it cannot be named in a designated initializer).
event::Tool WithDiff(event::FileDiff diff, event::Tool tool) {
  // Assigning through a base reference replaces the diff part alone; the id, name and other fields
  // already set in the tool stay as they were.
  static_cast<event::FileDiff&>(tool) = std::move(diff);
  return tool;
}

TEST(KindNames, AllKindsInOrder) {
  const auto names = KindNames();
  // Stops the test here if the table is shorter, since the fixed indexes below, up to 18, would
  // read past the end of the span.
  ASSERT_EQ(names.size(), 19u);
  EXPECT_EQ(names[0], "turn_started");
  EXPECT_EQ(names[6], "usage");
  EXPECT_EQ(names[15], "mcp_surface_ready");
  EXPECT_EQ(names[18], "guardian_assessment");
  EXPECT_EQ(KindName(Kind::Steer), "steer");
  // With 19 names the valid kinds are 0 to 18, so 19 is the first value past the table, and -1
  // checks the lower bound, which a test against the size alone could miss on a signed value.
  EXPECT_EQ(KindName(static_cast<Kind>(19)), "");
  EXPECT_EQ(KindName(static_cast<Kind>(-1)), "");
  // An unknown kind does not lose the event: the kind key is still written, though empty, and the
  // text goes with it.
  EXPECT_EQ(Wire(event::Event{.Kind = static_cast<Kind>(42), .Text = "t"}),
            R"({"kind":"","text":"t"})");
}

TEST(ToWire, UsageWithPricingAndCost) {
  // Code, Level and Err are set here only to show that a usage event leaves them out. Source and
  // UsageSource differ so that the expected "compaction" proves which of the two reaches the
  // record.
  event::Event e{
      .Kind = Kind::Usage,
      .Code = "not-for-usage",
      .Usage = Ref(provider::Usage{.PromptTokens = 1000,
                                   .CompletionTokens = 100,
                                   .TotalTokens = 1100,
                                   .CacheHitTokens = 600}),
      .Pricing = Ref(provider::Pricing{.CacheHit = 0.5, .Input = 2, .Output = 8}),
      .Source = "executor",
      .UsageSource = "compaction",
      .CacheDiagnostics = Ref(event::CacheDiagnostics{.PrefixHash = "p1",
                                                      .PrefixChanged = true,
                                                      .PrefixChangeReasons = {"tools"},
                                                      .SystemHash = "s1",
                                                      .ToolsHash = "t1",
                                                      .LogRewriteVersion = 2,
                                                      .ToolSchemaTokens = 1500,
                                                      .CacheMissTokens = 400,
                                                      .CacheHitTokens = 600}),
      .SessionHit = 6000,
      .SessionMiss = 4000,
      .Level = event::Level::Warn,
      .Err = base::NewError("not for usage"),
  };
  // The cost shows that misses are derived when the provider reports none: 1000 prompt tokens less
  // 600 hits leaves 400. So 600 * 0.5 + 400 * 2 + 100 * 8 = 1900, and per million tokens that is
  // 0.0019. The written cacheMissTokens still stays at the reported 0. Pricing that sets no
  // currency comes out as "¥".
  EXPECT_EQ(Wire(e),
            R"({"kind":"usage","usage":{"promptTokens":1000,"completionTokens":100,)"
            R"("totalTokens":1100,"cacheHitTokens":600,"cacheMissTokens":0,"source":"compaction",)"
            R"("cacheDiagnostics":{"prefixHash":"p1","prefixChanged":true,)"
            R"("prefixChangeReasons":["tools"],"systemHash":"s1","toolsHash":"t1",)"
            R"("logRewriteVersion":2,"toolSchemaTokens":1500,"cacheMissTokens":400,)"
            R"("cacheHitTokens":600},"sessionCacheHitTokens":6000,"sessionCacheMissTokens":4000,)"
            R"("cost":0.0019,"currency":"¥","costUsd":0.0019}})");
}

TEST(ToWire, UsageWithoutPricingOrDiagnostics) {
  const auto usage = Ref(provider::Usage{.PromptTokens = 10, .ReasoningTokens = 3});
  // Zero counts are written, but reasoningTokens appears just because it is 3; the usage case
  // above, where it is zero, has no such key. Without pricing, the cost, currency and costUsd keys
  // are all missing instead of being zero, so a reader can tell an unknown cost from a free call.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Usage, .Usage = usage}),
            R"({"kind":"usage","usage":{"promptTokens":10,"completionTokens":0,"totalTokens":0,)"
            R"("cacheHitTokens":0,"cacheMissTokens":0,"reasoningTokens":3,)"
            R"("sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})");
  // The cost is in the pricing's currency, and "costUsd" repeats it whatever the currency.
  auto w = ToWire(event::Event{.Kind = Kind::Usage,
                               .Usage = usage,
                               .Pricing = Ref(provider::Pricing{.Input = 3, .Currency = "EUR"})});
  // The lines below dereference the optional, which is undefined when it is empty, so a missing
  // record must end the test here.
  ASSERT_TRUE(w.Usage);
  EXPECT_EQ(w.Usage->Currency, "€");
  // Ten prompt tokens with no cache hits all count as input: 10 * 3 = 30, divided by a million.
  // The comparison allows for floating-point rounding, while the next one can be exact because
  // both fields should hold the same value.
  EXPECT_DOUBLE_EQ(w.Usage->Cost, 30 / 1e6);
  EXPECT_EQ(w.Usage->CostUsd, w.Usage->Cost);
  // No usage at all: no usage record, even with pricing.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Usage, .Pricing = Ref(provider::Pricing{})}),
            R"({"kind":"usage"})");
}

TEST(ToWire, NoticeLevels) {
  // No level is set on this event, so the expected "info" also fixes the default; for a notice it
  // is written out and not left implied.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Notice, .Text = "saved"}),
            R"({"kind":"notice","text":"saved","level":"info"})");
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Notice,
                              .Text = "steer not applied",
                              .Detail = "the turn ended first",
                              .Code = "unapplied_steer",
                              .Level = event::Level::Warn}),
            R"({"kind":"notice","text":"steer not applied","detail":"the turn ended first",)"
            R"("code":"unapplied_steer","level":"warn"})");
  // Only notices carry a level or a code.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Phase,
                              .Text = "executing",
                              .Detail = "step 2",
                              .Code = "c",
                              .Source = "planner",
                              .Level = event::Level::Warn}),
            R"({"kind":"phase","text":"executing","detail":"step 2"})");
}

TEST(ToWire, ApprovalRequest) {
  event::Event e{.Kind = Kind::ApprovalRequest,
                 .Approval = {.ID = "ap-1",
                              .Tool = "shell",
                              .Subject = "rm -rf build && make",
                              .Reason = "writes outside <workspace>",
                              .RawInput = R"({"command":"rm -rf build"})",
                              .Fresh = true,
                              .Kind = "recovery",
                              .Recovery = Ref(event::RecoveryApproval{
                                  .SourceAgent = "executor",
                                  .FailedTool = "shell",
                                  .NextAction = "retry",
                                  .CanGrantTask = true,
                              })}};
  EXPECT_EQ(
      Wire(e),
      R"({"kind":"approval_request","approval":{"id":"ap-1","tool":"shell",)"
      R"("subject":"rm -rf build \u0026\u0026 make","reason":"writes outside \u003cworkspace\u003e",)"
      R"("fresh":true,"kind":"recovery","recovery":{"source_agent":"executor",)"
      R"("failed_tool":"shell","next_action":"retry","can_grant_task":true}}})");
  // Subject and tool are written even when empty.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::ApprovalRequest}),
            R"({"kind":"approval_request","approval":{"id":"","tool":"","subject":""}})");
}

TEST(ToWire, TurnDone) {
  // The wrapped error travels as one flat string holding both messages. Cancelled is set but has
  // no key on the wire, so a client has to read how the turn ended from err and outcome.
  EXPECT_EQ(
      Wire(event::Event{
          .Kind = Kind::TurnDone,
          .Err = base::Errorf("final answer blocked: {}", base::NewError("missing verification")),
          .Cancelled = true,
          .Outcome = "final_readiness",
          .Readiness =
              Ref(event::FinalReadiness{.Attempts = 3, .Missing = {"verification", "review"}})}),
      R"({"kind":"turn_done","err":"final answer blocked: missing verification",)"
      R"("outcome":"final_readiness","readiness":{"attempts":3,)"
      R"("missing":["verification","review"]}})");
  // A turn that ends without error, outcome or readiness is reduced to its kind; no empty or null
  // keys stand in for them.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::TurnDone}), R"({"kind":"turn_done"})");
}

TEST(ToWire, ToolEventsCarryTheToolError) {
  // Two different errors are set so that the expected text shows which one travels: the tool's own
  // goes inside the tool record, and the event's is dropped for this kind.
  event::Event e{.Kind = Kind::ToolResult,
                 .Tool = WithDiff({.Diff = "@@ -1 +1 @@", .Added = 1, .Removed = 2},
                                  {.ID = "c1",
                                   .Name = "edit",
                                   .Args = R"({"path":"a"})",
                                   .ResolvedName = "edit_file",
                                   .CapabilityID = "cap",
                                   .Err = "no such file",
                                   .Truncated = true,
                                   .DurationMs = 12,
                                   .ParentID = "p0",
                                   .Profile = Ref(event::Profile{.Model = "m"})}),
                 .Err = base::NewError("event-level error is for turn_done only")};
  // The arguments stay a string that happens to contain JSON, hence the escaped quotes; a client
  // has to parse them a second time. readOnly is written even when false, unlike partial, which is
  // absent here.
  EXPECT_EQ(Wire(e),
            R"({"kind":"tool_result","tool":{"id":"c1","name":"edit","args":"{\"path\":\"a\"}",)"
            R"("resolvedName":"edit_file","capabilityId":"cap","err":"no such file",)"
            R"("readOnly":false,"truncated":true,"durationMs":12,"parentId":"p0",)"
            R"("diff":"@@ -1 +1 @@","added":1,"removed":2,"profile":{"model":"m"}}})");
  // A streaming dispatch.
  EXPECT_EQ(
      Wire(event::Event{
          .Kind = Kind::ToolDispatch,
          .Tool = WithDiff(
              {},
              {.ID = "c2", .Name = "read", .ReadOnly = true, .Partial = true, .ArgChars = 17})}),
      R"({"kind":"tool_dispatch","tool":{"id":"c2","name":"read","readOnly":true,)"
      R"("partial":true,"argChars":17}})");
  // The name is written even when empty, and so is readOnly, while args, err and the diff keys
  // vanish when they are not set.
  EXPECT_EQ(
      Wire(event::Event{.Kind = Kind::ToolProgress,
                        .Tool = WithDiff({}, {.ID = "c3", .Output = "50%"})}),
      R"({"kind":"tool_progress","tool":{"id":"c3","name":"","output":"50%","readOnly":false}})");
}

TEST(ToWire, AskWithEmptyOptions) {
  event::Event e{
      .Kind = Kind::AskRequest,
      .Ask = {
          .ID = "ask-1",
          .Questions = {{.ID = "q1", .Prompt = "Which database?"},
                        {.Header = "Scope",
                         .Prompt = "What to include?",
                         .Options = {{.Label = "tests", .Description = "unit"}, {.Label = "docs"}},
                         .Multi = true}}}};
  // A question without options gets an empty list, so a client can loop over the key without
  // checking for it. Empty ids, headers and descriptions and a false multi are left out instead,
  // as the missing header of the first question and the missing id of the second show.
  EXPECT_EQ(Wire(e),
            R"({"kind":"ask_request","ask":{"id":"ask-1","questions":[)"
            R"({"id":"q1","prompt":"Which database?","options":[]},)"
            R"({"header":"Scope","prompt":"What to include?","options":[)"
            R"({"label":"tests","description":"unit"},{"label":"docs"}],"multi":true}]}})");
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::AskRequest}),
            R"({"kind":"ask_request","ask":{"id":"","questions":[]}})");
}

TEST(ToWire, SteerCarriesOnlyKindAndText) {
  // Fills fields that other kinds do send, such as tool, approval and compaction, so that a leak
  // from any of them into a steer event would show up in the text.
  event::Event e{.Kind = Kind::Steer,
                 .Text = "use the v2 API instead",
                 .Code = "c",
                 .Tool = WithDiff({.Diff = "d"}, {.ID = "c1"}),
                 .Usage = Ref(provider::Usage{.PromptTokens = 1}),
                 .Approval = {.ID = "a"},
                 .Err = base::NewError("e"),
                 .Outcome = "o",
                 .Compaction = {.Trigger = "manual"},
                 .RetryAttempt = 1};
  EXPECT_EQ(Wire(e), R"({"kind":"steer","text":"use the v2 API instead"})");
}

TEST(ToWire, MemoryCitationsWithoutSourceIdOrNoteAreDropped) {
  // The first citation has line numbers and a kind but none of the three fields that keep one, so
  // it goes. The third survives on its note, and its source is then written as an empty string; a
  // line number of zero is left out.
  event::Event e{.Kind = Kind::Message,
                 .Text = "Done.",
                 .Reasoning = "checked notes",
                 .MemoryCitations = {{.LineStart = 3, .LineEnd = 7, .Kind = "project"},
                                     {.Source = "notes.md", .LineStart = 1},
                                     {.Note = "only a note"}}};
  EXPECT_EQ(Wire(e),
            R"({"kind":"message","text":"Done.","reasoning":"checked notes","memoryCitations":[)"
            R"({"source":"notes.md","lineStart":1},{"source":"","note":"only a note"}]})");
  // When the filter drops every citation the key disappears as well, rather than leaving an empty
  // list.
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Message, .MemoryCitations = {{.LineStart = 1}}}),
            R"({"kind":"message"})");
}

TEST(ToWire, GuardianCompactionRetrying) {
  event::Event g{
      .Kind = Kind::GuardianAssessment,
      .Guardian = {.ID = "g1",
                   .Tool = "shell",
                   .Subject = "curl example.test",
                   .Outcome = "allow",
                   .Rationale = "read-only request",
                   .DurationMs = 840,
                   .Usage = Ref(provider::Usage{
                       .PromptTokens = 2000, .CompletionTokens = 50, .TotalTokens = 2050}),
                   .Pricing = Ref(provider::Pricing{.Input = 1, .Output = 2, .Currency = "usd"})}};
  // The cost is 2000 * 1 + 50 * 2 = 2100, or 0.0021 per million tokens, and the lower-case "usd"
  // still maps to "$". The session counts are written as zero because a verdict's usage has none
  // to give, and the risk level and user authorization are absent because they are empty.
  EXPECT_EQ(Wire(g),
            R"({"kind":"guardian_assessment","guardian":{"id":"g1","tool":"shell",)"
            R"("subject":"curl example.test","outcome":"allow","rationale":"read-only request",)"
            R"("duration_ms":840,"usage":{"promptTokens":2000,"completionTokens":50,)"
            R"("totalTokens":2050,"cacheHitTokens":0,"cacheMissTokens":0,)"
            R"("sessionCacheHitTokens":0,"sessionCacheMissTokens":0,"cost":0.0021,)"
            R"("currency":"$","costUsd":0.0021}}})");
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::GuardianAssessment}),
            R"({"kind":"guardian_assessment","guardian":{"id":"","tool":"","subject":"",)"
            R"("outcome":""}})");

  EXPECT_EQ(Wire(event::Event{.Kind = Kind::CompactionDone,
                              .Compaction = {.Trigger = "auto",
                                             .Messages = 42,
                                             .Summary = "so far",
                                             .Archive = "archive/1.jsonl"}}),
            R"({"kind":"compaction_done","compaction":{"trigger":"auto","messages":42,)"
            R"("summary":"so far","archive":"archive/1.jsonl"}})");
  // A started compaction has no results yet, so the zero message count and the empty summary and
  // archive are left out; the trigger is all that remains.
  EXPECT_EQ(
      Wire(event::Event{.Kind = Kind::CompactionStarted, .Compaction = {.Trigger = "manual"}}),
      R"({"kind":"compaction_started","compaction":{"trigger":"manual"}})");
  EXPECT_EQ(Wire(event::Event{.Kind = Kind::Retrying, .RetryAttempt = 2, .RetryMax = 5}),
            R"({"kind":"retrying","retryAttempt":2,"retryMax":5})");
  // A default event has the first kind in the table, so a forgotten Kind shows up on the wire as
  // the start of a turn and not as an error.
  EXPECT_EQ(Wire(event::Event{}), R"({"kind":"turn_started"})");
}

// Follows a path such as "ask.questions[].options[].description" through a JSON value, taking
// the first element of each list.
const base::Json* Find(const base::Json& root, std::string_view path) {
  // The result points into the tree under root and is valid only as long as that tree lives and is
  // not changed. An empty path gives root itself.
  const base::Json* at = &root;
  while (!path.empty()) {
    // For "ask.questions[].options[].description" the parts are "ask", "questions[]", "options[]"
    // and "description". With no dot left, the search gives npos, so the part takes the whole rest
    // and the path becomes empty, which ends the loop.
    const size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    const bool list = part.ends_with("[]");
    // The marker is not part of the key, so it must come off before the lookup; the flag remembers
    // that a list has to be entered afterwards.
    if (list) part.remove_suffix(2);
    auto it = at->find(std::string(part));
    // A lookup on a value that is not an object also gives the end iterator, so a path that runs
    // through a string or a number ends here with null.
    if (it == at->end()) return nullptr;
    at = &*it;
    if (list) {
      // Without this check an empty list would be indexed at 0, which is out of range.
      if (!at->is_array() || at->empty()) return nullptr;
      at = &(*at)[0];
    }
  }
  return at;
}

TEST(Externalizable, EveryMarkedFieldIsATextOfTheWireForm) {
  // Built by hand and not through ToWire, which keeps only the parts that belong to one kind;
  // ToJson writes whatever is set. Each externalizable text needs a non-empty value here, because
  // most empty texts are left out and the lookup would then find nothing. A newly marked field has
  // to be added to this record too.
  Event w{.Kind = "x",
          .Text = "t",
          .Detail = "d",
          .Reasoning = "r",
          .Tool = Tool{.Args = "a", .Output = "o", .Err = "e", .Diff = "d"},
          .Approval = Approval{.Subject = "s", .Reason = "r"},
          .Ask = Ask{.Questions = {{.Prompt = "p", .Options = {{.Description = "d"}}}}},
          .Compaction = Compaction{.Summary = "s", .Archive = "a"},
          .Guardian = Guardian{.Rationale = "r"},
          .Err = "e"};
  const base::Json j = ToJson(w);
  size_t strings = 0;
  for (std::string_view path : ExternalizableFields()) {
    const base::Json* v = Find(j, path);
    ASSERT_NE(v, nullptr) << path;
    EXPECT_TRUE(v->is_string()) << path;
    ++strings;
  }
  // Guards against a short or empty path list, which would let the loop pass without checking
  // much. The texts set above make 15: four on the event itself, four on the tool, two on the
  // approval, two under ask, two on the compaction and one on the guardian.
  EXPECT_EQ(strings, 15u);

  // The per-record lists agree with the paths.
  auto keys = [](std::span<const std::string_view> s) {
    // Spans have no equality operator, so the keys are copied into vectors, which compare by
    // content and order.
    return std::vector<std::string_view>(s.begin(), s.end());
  };
  EXPECT_EQ(keys(Event::ExternalizableKeys()),
            (std::vector<std::string_view>{"text", "detail", "reasoning", "err"}));
  EXPECT_EQ(keys(Tool::ExternalizableKeys()),
            (std::vector<std::string_view>{"args", "output", "err", "diff"}));
  EXPECT_EQ(keys(AskOption::ExternalizableKeys()), std::vector<std::string_view>{"description"});
  EXPECT_TRUE(Usage::ExternalizableKeys().empty());
}

}  // namespace
}  // namespace kestovan::eventwire
