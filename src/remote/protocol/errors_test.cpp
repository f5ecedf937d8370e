/*
 * Pins the Remote V1 error contract from both ends: building an error from a code and details, and
 * checking a record that arrives ready made. Cases mostly go through NewRemoteError, which joins
 * the table row with the details and validates the result, so a broken rule shows up as the exact
 * text of the failed result. Records that pass are encoded, wrapped as a JSON-RPC error and
 * decoded again, which ties the wire text to the in-memory form. MustRemoteError is exercised
 * separately, because it turns the same failures into either a reduced product error or a plain
 * one. The tests share no state and may run in any order.
 */
#include "remote/protocol/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/protocol/validate.h"
#include "rpcwire/errors.h"

namespace kestovan::remote::protocol {
namespace {

// Takes optionals so that a case can tell an absent flag from one that is present and false; the
// validation answers the two differently.
RemoteErrorDetails rewindFlags(std::optional<bool> workspace, std::optional<bool> conversation,
                               std::optional<bool> snapshot) {
  RemoteErrorDetails d;
  d.WorkspaceMayHaveChanged = workspace;
  d.ConversationMayHaveChanged = conversation;
  d.SnapshotRequired = snapshot;
  return d;
}

// Stores the values exactly as given, so any trimming a test observes was done while the error was
// made.
RemoteErrorDetails pair(std::string expected, std::string actual) {
  RemoteErrorDetails d;
  d.Expected = std::move(expected);
  d.Actual = std::move(actual);
  return d;
}

// Accepts zero and negative delays unchecked, leaving the range rule to the code under test.
RemoteErrorDetails retryAfter(int64_t ms) {
  RemoteErrorDetails d;
  d.RetryAfterMs = ms;
  return d;
}

// Table-driven check of what NewRemoteError accepts. Failures are compared by full message, so a
// case also shows which rule fired.
TEST(RemoteErrorMake, DetailsCheckedAgainstTheCode) {
  // The rewind rule has two stages. Absence is looked at first: (true, absent, true) gives the
  // "all flags" message. With all three present, the snapshot flag and at least one range flag
  // must be true: (false, true, true) passes, while (true, true, false) fails on the snapshot and
  // (false, false, true) on the ranges, both with the second message.
  const std::string kRewindAll = "REWIND_PARTIAL requires all change and snapshot flags";
  const std::string kRewindRefresh =
      "REWIND_PARTIAL requires snapshot refresh and at least one possibly changed range";
  const std::string kFlagsElsewhere = "change and snapshot flags are only valid for REWIND_PARTIAL";
  const std::string kBadToken = "expected must be a bounded path-free diagnostic token";
  // The session ID is one space, not an empty string, so this target is refused only if blank text
  // counts as empty.
  RemoteErrorDetails blank_target;
  blank_target.Target =
      RuntimeTarget{protocol::WorkspaceID("workspace_1"), protocol::SessionID(" ")};
  RemoteErrorDetails good_target;
  good_target.Target =
      RuntimeTarget{protocol::WorkspaceID("workspace_1"), protocol::SessionID("s")};
  struct Case {
    std::string name;
    std::string code;
    RemoteErrorDetails details;
    std::string want;  // empty: made
  };
  // The length limit applies after trimming: two spaces, 256 letters and one space make 259 bytes
  // and still pass, while 257 letters fail. The NUL case passes the length 3 explicitly, because a
  // string built from the bare literal would end at the NUL, become the valid token "a" and test
  // nothing.
  const Case cases[] = {
      {"unknown code",
       "NO_SUCH_CODE",
       {},
       "protocol: unknown Kestovan error code \"NO_SUCH_CODE\""},
      {"unknown code in lower case",
       "host_busy",
       {},
       "protocol: unknown Kestovan error code \"host_busy\""},
      {"plain code", std::string(errcode::kSessionNotFound), {}, ""},
      {"host busy without delay",
       "HOST_BUSY",
       {},
       "HOST_BUSY requires a non-negative retryAfterMs"},
      {"host busy with negative delay", "HOST_BUSY", retryAfter(-1),
       "HOST_BUSY requires a non-negative retryAfterMs"},
      {"host busy with zero delay", "HOST_BUSY", retryAfter(0), ""},
      {"delay on another code", "SESSION_BUSY", retryAfter(5),
       "retryAfterMs is only valid for HOST_BUSY"},
      {"rewind with one changed range", "REWIND_PARTIAL", rewindFlags(false, true, true), ""},
      {"rewind without refresh", "REWIND_PARTIAL", rewindFlags(true, true, false), kRewindRefresh},
      {"rewind with nothing changed", "REWIND_PARTIAL", rewindFlags(false, false, true),
       kRewindRefresh},
      {"rewind with a flag absent", "REWIND_PARTIAL", rewindFlags(true, std::nullopt, true),
       kRewindAll},
      {"rewind without flags", "REWIND_PARTIAL", {}, kRewindAll},
      {"flag false on another code", "TURN_MISMATCH",
       rewindFlags(std::nullopt, std::nullopt, false), kFlagsElsewhere},
      {"expected of 256 bytes", "TURN_MISMATCH", pair(std::string(256, 'e'), "turn_1"), ""},
      {"expected of 257 bytes", "TURN_MISMATCH", pair(std::string(257, 'e'), "turn_1"), kBadToken},
      {"spaces around are trimmed first", "TURN_MISMATCH",
       pair("  " + std::string(256, 'e') + " ", "a"), ""},
      {"expected with a slash", "TURN_MISMATCH", pair("a/b", "c"), kBadToken},
      {"expected with a backslash", "TURN_MISMATCH", pair("a\\b", "c"), kBadToken},
      {"expected with a line feed inside", "TURN_MISMATCH", pair("a\nb", "c"), kBadToken},
      {"expected with a carriage return", "TURN_MISMATCH", pair("a\rb", "c"), kBadToken},
      {"expected with NUL", "TURN_MISMATCH", pair(std::string("a\0b", 3), "c"), kBadToken},
      {"actual with a slash", "TURN_MISMATCH", pair("a", "c/d"),
       "actual must be a bounded path-free diagnostic token"},
      {"expected without actual", "TURN_MISMATCH", pair("turn_2", ""),
       "expected and actual must be supplied together"},
      {"actual blank after trimming", "TURN_MISMATCH", pair("turn_2", "   "),
       "expected and actual must be supplied together"},
      {"pair checked before the delay", "SESSION_BUSY",
       [] {
         // Breaks two rules at once, half a pair and a delay on a code other than HOST_BUSY. A
         // single failure is reported, so the expected text fixes the order of the checks.
         RemoteErrorDetails d = pair("x", "");
         d.RetryAfterMs = 1;
         return d;
       }(),
       "expected and actual must be supplied together"},
      {"blank target", "SESSION_BUSY", blank_target,
       "target: workspaceId and sessionId must be non-empty opaque strings"},
      {"target", "SESSION_BUSY", good_target, ""},
  };
  for (const Case& c : cases) {
    base::Result<RemoteError> made = NewRemoteError(c.code, c.details);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(made) << c.name << ": " << made.error().Message();
    } else {
      // Stops the whole test rather than one case, since the next line reads error(), which needs
      // a failed result.
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().Message(), c.want) << c.name;
    }
  }
}

TEST(RemoteErrorMake, RecordCopiesTheRowAndTheTrimmedDetails) {
  // The line feed at the end of the second value would break the token rule if it were still there
  // when the check ran, so success here also proves that trimming comes first.
  auto made = NewRemoteError(errcode::kRemoteNotInstalled, pair("  v1.2  ", "\tv1.1\n"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Code, "REMOTE_NOT_INSTALLED");
  EXPECT_EQ(made->Message(), "Kestovan Remote is not installed on the Host.");
  EXPECT_EQ(made->Data.KestovanCode, "REMOTE_NOT_INSTALLED");
  EXPECT_FALSE(made->Data.Retryable);
  EXPECT_EQ(made->Data.Action, "run_command");
  EXPECT_EQ(made->Data.SuggestedCommand, "kestovan remote install");
  EXPECT_EQ(made->Data.Expected, "v1.2");
  EXPECT_EQ(made->Data.Actual, "v1.1");
  // A base::Error tests true when it holds a failure, so false means the record is valid.
  EXPECT_FALSE(made->Data.Validate());

  // Handlers return it as an error; the router finds it in the chain.
  base::Error err = base::Errorf("session/open: {}", ToError(*made));
  // The lookup goes by type through the wrapping, so the "session/open" prefix added above doesn't
  // hide the product error.
  const RemoteError* found = base::As<RemoteError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "REMOTE_NOT_INSTALLED");
}

TEST(RemoteErrorData, ReceivedRecordMustMatchTheFrozenRow) {
  const std::string kFrozen =
      "retryable, action, and suggestedCommand must match the frozen error table";
  // Builds a valid record for the test to spoil. HOST_BUSY needs a delay before it can be made at
  // all; another code with mandatory details, such as REWIND_PARTIAL, would need its own branch
  // here, because the result is dereferenced unchecked.
  auto row = [](std::string code) {
    RemoteErrorData d =
        NewRemoteError(code, code == "HOST_BUSY" ? retryAfter(1) : RemoteErrorDetails{})->Data;
    return d;
  };
  // From here each step starts from a valid row and spoils one frozen field. This row is
  // retryable, so false contradicts it.
  RemoteErrorData d = row("HOST_STOPPED");
  d.Retryable = false;
  EXPECT_EQ(d.Validate().Message(), kFrozen);
  d = row("REMOTE_NOT_INSTALLED");
  d.SuggestedCommand.clear();
  EXPECT_EQ(d.Validate().Message(), kFrozen);
  d = row("VERSION_MISMATCH");
  // A command that is correct for another row, DAEMON_RESTART_REQUIRED, is still refused, because
  // this row suggests none.
  d.SuggestedCommand = "kestovan remote restart";
  EXPECT_EQ(d.Validate().Message(), kFrozen);
  d = row("HOST_BUSY");
  d.Action = RemoteAction("");
  EXPECT_EQ(d.Validate().Message(), kFrozen);
  d = row("DAEMON_RESTART_REQUIRED");
  // The command is compared exactly; unlike the diagnostic pair, it isn't trimmed, so one trailing
  // space is a mismatch.
  d.SuggestedCommand += " ";
  EXPECT_EQ(d.Validate().Message(), kFrozen);
  // The record still carries the spoiled command from above, yet the code is what gets reported:
  // the row has to be found before anything can be compared with it. The lookup is also
  // case-sensitive.
  d.KestovanCode = KestovanErrorCode("daemon_restart_required");
  EXPECT_EQ(d.Validate().Message(), "unknown kestovanCode \"daemon_restart_required\"");
}

// Calls the check directly, so no trimming comes before it. Colons, commas, dots and inner spaces
// are allowed, which means that in the last case the backslash is what causes the refusal, not the
// drive colon. The key appears only in the message.
TEST(RemoteErrorData, DiagnosticTokenRule) {
  EXPECT_FALSE(validateControlledDiagnosticValue("expected", ""));
  EXPECT_FALSE(validateControlledDiagnosticValue("expected", std::string(256, 'x')));
  EXPECT_FALSE(validateControlledDiagnosticValue("actual", "turn_0a1b: spaces, dots. ok"));
  EXPECT_EQ(validateControlledDiagnosticValue("expected", std::string(257, 'x')).Message(),
            "expected must be a bounded path-free diagnostic token");
  EXPECT_EQ(validateControlledDiagnosticValue("actual", "C:\\x").Message(),
            "actual must be a bounded path-free diagnostic token");
}

// Fixes the wire text byte for byte, including the order of the members and which ones are left
// out.
TEST(RemoteErrorWire, DataJSONForm) {
  struct Case {
    std::string code;
    RemoteErrorDetails details;
    std::string want;
  };
  RemoteErrorDetails targeted = pair("epoch_a", "epoch_b");
  targeted.Target =
      RuntimeTarget{protocol::WorkspaceID("workspace_1"), protocol::SessionID("session_2")};
  // Optional members are written when present, whatever their value: a delay of 0 and a false
  // workspace flag both appear. Absent optionals, an empty pair and an empty command leave no
  // member behind. The neighbouring raw literals join into one string with no line break between
  // them.
  const Case cases[] = {
      {"HOST_BUSY", retryAfter(0),
       R"({"kestovanCode":"HOST_BUSY","retryable":true,"action":"retry","retryAfterMs":0})"},
      {"VERSION_MISMATCH",
       {},
       R"({"kestovanCode":"VERSION_MISMATCH","retryable":false,"action":"none"})"},
      {"HOST_STOPPED",
       {},
       R"({"kestovanCode":"HOST_STOPPED","retryable":true,"action":"run_command",)"
       R"("suggestedCommand":"kestovan remote start"})"},
      {"STALE_RUNTIME_EPOCH", targeted,
       R"({"kestovanCode":"STALE_RUNTIME_EPOCH","retryable":true,"action":"resubscribe",)"
       R"("target":{"workspaceId":"workspace_1","sessionId":"session_2"},)"
       R"("expected":"epoch_a","actual":"epoch_b"})"},
      {"REWIND_PARTIAL", rewindFlags(false, true, true),
       R"({"kestovanCode":"REWIND_PARTIAL","retryable":false,"action":"resubscribe",)"
       R"("workspaceMayHaveChanged":false,"conversationMayHaveChanged":true,)"
       R"("snapshotRequired":true})"},
  };
  for (const Case& c : cases) {
    auto made = NewRemoteError(c.code, c.details);
    ASSERT_TRUE(made) << c.code << ": " << made.error().Message();
    auto json = Encode(made->Data);
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ(*json, c.want) << c.code;

    // The JSON-RPC error carries the same text as its data, and the data reads back equal.
    const rpcwire::RPCError rpc = made->RPCError();
    EXPECT_EQ(rpc.Code, -32000);
    EXPECT_EQ(rpc.Msg, made->Message());
    auto data = rpc.Data.Marshal();
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(*data, c.want);
    // Decoding runs the frozen row check again, so a record that can be made must also be one that
    // can be received.
    auto back = decodeAndValidate<RemoteErrorData>(*data);
    ASSERT_TRUE(back) << back.error().Message();
    // The comparison covers every member, so an absent optional must come back absent and not as
    // false or zero.
    EXPECT_EQ(*back, made->Data);
  }
}

// These texts are well-formed JSON that disagrees with the table, so the refusal comes from
// validation and not from parsing.
TEST(RemoteErrorWire, DecodedDataWithAWrongFrozenFlagIsRefused) {
  auto refused = decodeAndValidate<RemoteErrorData>(
      R"({"kestovanCode":"HOST_STOPPED","retryable":false,"action":"run_command",)"
      R"("suggestedCommand":"kestovan remote start"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "retryable, action, and suggestedCommand must match the frozen error table");
  // The missing command is an error for this code: it decodes as empty, which differs from the
  // row's "kestovan remote install".
  refused = decodeAndValidate<RemoteErrorData>(
      R"({"kestovanCode":"REMOTE_NOT_INSTALLED","retryable":false,"action":"run_command"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "retryable, action, and suggestedCommand must match the frozen error table");
  // The flag is refused although it is false, because its presence alone is what counts outside
  // REWIND_PARTIAL.
  refused = decodeAndValidate<RemoteErrorData>(
      R"({"kestovanCode":"SESSION_BUSY","retryable":true,"action":"retry","snapshotRequired":false})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "change and snapshot flags are only valid for REWIND_PARTIAL");
}

TEST(RemoteErrorWire, AbsentErrorValueIsAnInternalError) {
  const rpcwire::RPCError rpc = RPCErrorOf(nullptr);
  EXPECT_EQ(rpc.Code, -32603);
  EXPECT_EQ(rpc.Msg, "internal error");
  // The internal error carries no data at all, so a client has no product code to act on.
  EXPECT_FALSE(rpc.Data.Given());
  EXPECT_EQ(RemoteErrorText(nullptr), "");

  auto made = NewRemoteError(errcode::kQueryFailed);
  ASSERT_TRUE(made);
  // The argument points into the result, so the result must outlive the call.
  EXPECT_EQ(RPCErrorOf(&*made).Code, -32000);
  EXPECT_EQ(RemoteErrorText(&*made), "The Host query could not be completed.");
}

// Covers the three outcomes of MustRemoteError: the full error, the same code without its pair,
// and a plain error when dropping the pair doesn't help.
TEST(RemoteErrorMust, NeverStopsAndKeepsTheCodeWhenOnlyTheDiagnosticsAreBad) {
  // A value from the request that breaks the token rule: the same code, without the pair.
  base::Error err = MustRemoteError(errcode::kTurnMismatch, pair("../../etc/passwd", "turn_1"));
  const RemoteError* remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr) << err.Message();
  EXPECT_EQ(remote->Code, "TURN_MISMATCH");
  EXPECT_EQ(remote->Data.Expected, "");
  // The actual value was a valid token, but it goes too: keeping it alone would break the rule
  // that both are supplied together.
  EXPECT_EQ(remote->Data.Actual, "");
  EXPECT_FALSE(remote->Data.Validate());

  // This time the second value is the bad one, 300 bytes against a limit of 256.
  RemoteErrorDetails long_actual = pair("turn_1", std::string(300, 'a'));
  long_actual.Target = RuntimeTarget{protocol::WorkspaceID("w"), protocol::SessionID("s")};
  err = MustRemoteError(errcode::kStaleRuntimeEpoch, long_actual);
  remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr) << err.Message();
  EXPECT_EQ(remote->Data.Target, long_actual.Target);  // the other details stay
  EXPECT_EQ(remote->Data.Expected, "");

  // A request's value that is blank (here Unicode white space) leaves half a pair.
  err = MustRemoteError(errcode::kTurnMismatch, pair("\u00a0 ", "turn_1"));
  // The no-break space and the space are trimmed away, leaving an empty expected value beside
  // "turn_1". That fails as half a pair, not as a bad token, and still ends in the reduced error.
  remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr) << err.Message();
  EXPECT_EQ(remote->Code, "TURN_MISMATCH");
  EXPECT_EQ(remote->Data.Actual, "");

  err = MustRemoteError(errcode::kSessionBusy, pair("turn_1", "turn_2"));
  remote = base::As<RemoteError>(err);
  ASSERT_NE(remote, nullptr);
  // A valid pair is kept, so the fallback is taken only after a failure.
  EXPECT_EQ(remote->Data.Expected, "turn_1");

  // A caller's fault: a plain error, which the router answers as an internal error.
  for (const auto& [code, details] : std::vector<std::pair<std::string, RemoteErrorDetails>>{
           {"NOT_A_CODE", {}},
           {"HOST_BUSY", {}},
           {"SESSION_BUSY", rewindFlags(true, true, true)},
           {"HOST_BUSY", pair("a/b", "c")},  // without the pair the delay is still missing
       }) {
    // The last case fails twice: first on the slash, then, with the pair removed, on the missing
    // retryAfterMs. The first three have no pair to blame.
    err = MustRemoteError(code, details);
    ASSERT_TRUE(err) << code;
    // Neither error type may be found in the chain, or the router would send a specific answer
    // instead of the internal error.
    EXPECT_EQ(base::As<RemoteError>(err), nullptr) << code;
    EXPECT_EQ(base::As<rpcwire::RPCError>(err), nullptr) << code;
    // Only the prefix with the code is fixed here; the cause follows it.
    EXPECT_TRUE(err.Message().starts_with("protocol: make remote error \"" + code + "\": "))
        << err.Message();
  }
}

TEST(ErrorTable, ContractsSortedWithTheFrozenRows) {
  const std::vector<ErrorContract> rows = ErrorContracts();
  // Must stop the test on failure, as front() and back() below need a list that isn't empty.
  ASSERT_EQ(rows.size(), 51u);
  EXPECT_EQ(rows.front().KestovanCode, "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(rows.back().KestovanCode, "WORKSPACE_SESSION_MISMATCH");
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.KestovanCode < b.KestovanCode;
  }));
  // The sort check accepts equal neighbours, so duplicates need their own check; in a sorted list
  // they would stand side by side.
  EXPECT_EQ(std::adjacent_find(
                rows.begin(), rows.end(),
                [](const auto& a, const auto& b) { return a.KestovanCode == b.KestovanCode; }),
            rows.end());
  size_t commands = 0;
  for (const ErrorContract& row : rows) {
    EXPECT_EQ(row.JSONRPCCode, -32000) << row.KestovanCode;
    EXPECT_NE(lookupErrorSpec(row.KestovanCode), nullptr);
    if (!row.SuggestedCommand.empty()) {
      ++commands;
      // A command added to the table must also be accepted by allowedCLICommand, and the count
      // below must change with it.
      EXPECT_TRUE(allowedCLICommand(row.SuggestedCommand)) << row.SuggestedCommand;
    }
  }
  EXPECT_EQ(commands, 3u);
  // A fresh list every call.
  std::vector<ErrorContract> again = ErrorContracts();
  // Changes only the caller's copy. If calls shared one list, the next line would read "changed"
  // instead of the message.
  again[0].Message = "changed";
  EXPECT_EQ(ErrorContracts()[0].Message, "This capability is unavailable on the Host.");

  // Dereferences the search result without testing for the end, so it may only be asked for codes
  // that are in the table.
  auto find = [&](std::string_view code) {
    return *std::find_if(rows.begin(), rows.end(),
                         [&](const ErrorContract& r) { return r.KestovanCode == code; });
  };
  // Compares whole rows, so a change to the message, flag, action or command of these codes fails
  // here.
  EXPECT_EQ(find("DAEMON_RESTART_REQUIRED"),
            (ErrorContract{KestovanErrorCode("DAEMON_RESTART_REQUIRED"), -32000,
                           "The running daemon does not match the installed CLI.", false,
                           RemoteAction("restart_daemon"), "kestovan remote restart"}));
  EXPECT_EQ(find("STALE_CONNECTION"),
            (ErrorContract{KestovanErrorCode("STALE_CONNECTION"), -32000,
                           "This transport has been replaced by a newer connection.", true,
                           RemoteAction("reconnect"), ""}));
  EXPECT_EQ(
      find("RECOVERY_DUVED_FAILED"),
      (ErrorContract{KestovanErrorCode("RECOVERY_DUVED_FAILED"), -32000,
                     "The recovery-only safety check failed.", false, RemoteAction("none"), ""}));
  EXPECT_EQ(find("CHECKPOINT_NOT_FOUND"),
            (ErrorContract{KestovanErrorCode("CHECKPOINT_NOT_FOUND"), -32000,
                           "The checkpoint is not available in this runtime.", false,
                           RemoteAction("resubscribe"), ""}));

  auto json = Encode(find("VERSION_MISMATCH"));
  ASSERT_TRUE(json) << json.error().Message();
  // The published row includes the JSON-RPC code and the message, which the error data omits, and
  // leaves out the empty command.
  EXPECT_EQ(*json, R"({"kestovanCode":"VERSION_MISMATCH","jsonRpcCode":-32000,)"
                   R"("message":"Desktop and Host CLI builds do not match.","retryable":false,)"
                   R"("action":"none"})");
}

}  // namespace
}  // namespace kestovan::remote::protocol
