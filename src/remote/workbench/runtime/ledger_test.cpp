// The mutation ledger through the request path a serialised mutation takes (throughLedger): a
// counting handler shows whether a repeat ran the mutation again; a fake clock drives expiry.
#include "remote/workbench/runtime/ledger.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/registry.h"
#include "remote/workbench/runtime/runtime_testing.h"

namespace kestovan::remote::workbench::runtime {
namespace {

namespace protocol = remote::protocol;
namespace ec = protocol::errcode;
using namespace std::chrono_literals;

// The defaults give every request the same content apart from its id, so two calls that differ
// only in the request argument share a fingerprint, and a test changes one argument to make a
// different request.
protocol::SessionRewindParams rewindParams(std::string request, std::string session = "session_a",
                                           std::string epoch = "runtime_1") {
  protocol::SessionRewindParams p;
  p.RequestID = std::move(request);
  p.ExpectedHostEpoch = "host_1";
  p.Target = {.WorkspaceID = "workspace_1", .SessionID = std::move(session)};
  p.ExpectedRuntimeEpoch = std::move(epoch);
  p.CheckpointID = "checkpoint_1";
  p.Scope = "both";
  return p;
}

// Differs from an empty record in three flags, so comparing a replay with it shows that the stored
// result came back whole.
protocol::SessionRewindResult rewound() {
  return {.WorkspaceChanged = true, .ConversationRewritten = true, .SnapshotRequired = true};
}

// Carries neither a target nor a workspace id, so its target key is "host" and its session key is
// empty; entries made from it count towards the total cap only.
protocol::WorkspaceOpenParams openParams(std::string request) {
  protocol::WorkspaceOpenParams p;
  p.RequestID = std::move(request);
  p.ExpectedHostEpoch = "host_1";
  p.PrimaryDirectoryRef = "dir_1";
  return p;
}

// Null both for a success and for a failure without a Remote error in its chain, so a non-null
// answer proves a failure as well as its kind.
const protocol::RemoteError* remoteOf(const base::Result<std::any>& r) {
  return r ? nullptr : base::As<protocol::RemoteError>(r.error());
}

// A ledger on a fake clock and a handler that counts its runs and answers what it is told.
struct fixture {
  // Declared before the ledger, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the clock outlives the ledger.
  base::FakeClock clock;
  mutationLedger ledger{&clock};
  int runs = 0;

  // The count goes up inside the callback handed to throughLedger, not in send itself, so a
  // replay, a refusal or an identity error leaves runs as it was.
  base::Result<std::any> send(std::string_view method, const std::any& params,
                              std::function<base::Result<std::any>()> answer) {
    return throughLedger(ledger, method, params, [&]() {
      ++runs;
      return answer();
    });
  }
  base::Result<std::any> rewind(const protocol::SessionRewindParams& p) {
    return send("session/rewind", p, [] { return std::any(rewound()); });
  }
  // The handler fails with PERMISSION_DENIED, one of the recorded codes, so each new id still
  // leaves an entry. Callers therefore expect a Remote error from the first run and from a replay
  // alike.
  base::Result<std::any> open(const std::string& request) {
    return send("workspace/open", openParams(request), [] {
      return base::Result<std::any>(base::Fail(protocol::MustRemoteError(ec::kPermissionDenied)));
    });
  }
};

TEST(MutationIdentity, KeysAndRequiredRequestId) {
  auto id = mutationIdentityFor("session/rewind", std::any(rewindParams(" r1 ")));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->requestID, " r1 ");  // kept as sent
  EXPECT_EQ(id->targetKey, "session:workspace_1:session_a");
  EXPECT_EQ(id->sessionKey, id->targetKey);
  ASSERT_TRUE(id->target);
  EXPECT_EQ(id->target->SessionID, "session_a");
  EXPECT_EQ(id->fingerprint.size(), 32u);

  protocol::SessionCreateParams create;
  create.RequestID = "r2";
  create.WorkspaceID = "workspace_1";
  id = mutationIdentityFor("session/create", std::any(create));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->targetKey, "workspace:workspace_1");
  EXPECT_EQ(id->sessionKey, "");
  EXPECT_FALSE(id->target);
  // A workspace id of nothing but spaces counts as missing, so the key falls through to "host", as
  // it does for a request that sets none.
  create.WorkspaceID = "  ";
  EXPECT_EQ(mutationIdentityFor("session/create", std::any(create))->targetKey, "host");
  EXPECT_EQ(mutationIdentityFor("workspace/open", std::any(openParams("r3")))->targetKey, "host");

  // The last case is the ideographic space, three bytes in UTF-8: the blank test has to know
  // Unicode white space, not only the ASCII kind.
  for (std::string blank : {"", " \t", "\u3000"}) {
    auto bad = mutationIdentityFor("session/rewind", std::any(rewindParams(blank)));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "remote idempotency: requestId is required");
  }
  // A target that is present but has a blank session is an error; it does not fall back to the
  // workspace or host key, which would file a session's mutation under the wrong key.
  auto no_target = rewindParams("r4");
  no_target.Target.SessionID = " ";
  EXPECT_EQ(mutationIdentityFor("session/rewind", std::any(no_target)).error().Message(),
            "remote idempotency: validate target: workspaceId and sessionId must be non-empty "
            "opaque strings");
  // The record belongs to another method than the one named, so it cannot be encoded as that
  // method's params and no identity comes out.
  auto wrong = mutationIdentityFor("session/rewind", std::any(openParams("r5")));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("remote idempotency: encode params: "));
}

TEST(MutationIdentity, FingerprintCoversParamsButNotRequestIdOrLayout) {
  auto fp = [](const protocol::SessionRewindParams& p) {
    return mutationIdentityFor("session/rewind", std::any(p))->fingerprint;
  };
  EXPECT_EQ(fp(rewindParams("r1")), fp(rewindParams("r2")));
  EXPECT_NE(fp(rewindParams("r1")), fp(rewindParams("r1", "session_a", "runtime_2")));
  // The host epoch is part of the fingerprint too, so resending an id with a new epoch makes a
  // different request, not a repeat.
  auto host = rewindParams("r1");
  host.ExpectedHostEpoch = "host_2";
  EXPECT_NE(fp(rewindParams("r1")), fp(host));

  // The same request as two clients may lay it out.
  auto a = protocol::DecodeRequestParams(
      "session/rewind",
      R"({"requestId":"r1","expectedHostEpoch":"host_1","target":{"workspaceId":"workspace_1",)"
      R"("sessionId":"session_a"},"expectedRuntimeEpoch":"runtime_1","checkpointId":"c1",)"
      R"("scope":"code"})");
  // Differs from the first text in spacing, in the order of the outer keys and in the order of the
  // keys inside target, so the normalising has to reach nested objects.
  auto b = protocol::DecodeRequestParams(
      "session/rewind",
      R"({ "scope" : "code", "checkpointId":"c1", "target":{"sessionId":"session_a",)"
      R"( "workspaceId":"workspace_1"}, "expectedRuntimeEpoch":"runtime_1",)"
      R"( "expectedHostEpoch":"host_1", "requestId":"r1" })");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mutationIdentityFor("session/rewind", *a)->fingerprint,
            mutationIdentityFor("session/rewind", *b)->fingerprint);
}

TEST(MutationLedger, RepeatReplaysTheResultWithoutRunning) {
  fixture f;
  ASSERT_TRUE(f.rewind(rewindParams("r1")));
  ASSERT_TRUE(f.rewind(rewindParams("r2")));
  EXPECT_EQ(f.ledger.recencyOrder(), (std::vector<std::string>{"r1", "r2"}));

  auto again = f.rewind(rewindParams("r1"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(f.runs, 2);
  // The pointer form of any_cast yields null on a type mismatch, so this also checks that the
  // stored JSON was decoded into the result record of this method.
  const auto* got = std::any_cast<protocol::SessionRewindResult>(&*again);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, rewound());
  EXPECT_EQ(f.ledger.recencyOrder(), (std::vector<std::string>{"r2", "r1"}));
}

TEST(MutationLedger, RecordedErrorIsReplayedEvenWhenTheStateChanged) {
  fixture f;
  const protocol::RemoteErrorDetails missing{
      .Target = protocol::RuntimeTarget{"workspace_1", "session_a"},
      .Expected = "runtime_1",
      .Actual = "runtime_2"};
  const protocol::RemoteErrorDetails partial{.Target = missing.Target,
                                             .WorkspaceMayHaveChanged = true,
                                             .ConversationMayHaveChanged = false,
                                             .SnapshotRequired = true};
  // Flipped between the two rounds: from then on the handler would succeed, so a repeat that ran
  // it would show as a success instead of the recorded failure.
  bool exists = false;
  auto attempt = [&](const std::string& request, std::string_view code,
                     const protocol::RemoteErrorDetails& details) {
    return f.send("session/rewind", rewindParams(request), [&]() -> base::Result<std::any> {
      if (exists) return std::any(rewound());
      // The Remote error is wrapped in another error, so the ledger has to search the chain to
      // find it; looking at the outermost error alone would record nothing.
      return base::Fail(base::Errorf("rewind: {}", protocol::MustRemoteError(code, details)));
    });
  };
  auto first = attempt("r1", ec::kSessionNotFound, missing);
  auto first_partial = attempt("r2", ec::kRewindPartial, partial);
  exists = true;
  auto second = attempt("r1", ec::kSessionNotFound, missing);
  auto second_partial = attempt("r2", ec::kRewindPartial, partial);
  // Four sends, two runs: the second round was answered from the ledger.
  EXPECT_EQ(f.runs, 2);
  for (auto [was, is] : {std::pair{&first, &second}, std::pair{&first_partial, &second_partial}}) {
    const protocol::RemoteError* replayed = remoteOf(*is);
    ASSERT_NE(remoteOf(*was), nullptr) << "found in the chain";
    ASSERT_NE(replayed, nullptr);
    // Both results are still alive here, so two different addresses do mean two objects.
    EXPECT_NE(replayed, remoteOf(*was)) << "a fresh copy";
    EXPECT_EQ(replayed->Code, remoteOf(*was)->Code);
    EXPECT_EQ(replayed->Msg, remoteOf(*was)->Msg);
    EXPECT_EQ(replayed->Data, remoteOf(*was)->Data);
  }
  EXPECT_EQ(remoteOf(second)->Data.Actual, "runtime_2");
  EXPECT_EQ(remoteOf(second_partial)->Data.ConversationMayHaveChanged, false);
}

TEST(MutationLedger, ReusedIdForAnotherRequestIsRefused) {
  struct reuse {
    const char* name;
    std::string method;
    protocol::SessionRewindParams params;
  };
  // Each case keeps the id r1 and changes one thing against the recorded request. Another session
  // changes the target key as well as the params; the other two change the params alone.
  const std::vector<reuse> cases = {
      {"other runtime epoch", "session/rewind", rewindParams("r1", "session_a", "runtime_2")},
      {"other session", "session/rewind", rewindParams("r1", "session_b")},
      {"other scope", "session/rewind",
       [] {
         auto p = rewindParams("r1");
         p.Scope = "code";
         return p;
       }()},
  };
  for (const reuse& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    ASSERT_TRUE(f.rewind(rewindParams("r0")));
    ASSERT_TRUE(f.rewind(rewindParams("r1")));
    // This handler would succeed if it ran, so an error can come only from the ledger.
    auto refused = f.send(c.method, c.params, [] { return std::any(rewound()); });
    const protocol::RemoteError* err = remoteOf(refused);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, ec::kRequestIdConflict);
    // In the session case this is session_b, from the refused request, not session_a from the
    // recorded entry.
    EXPECT_EQ(err->Data.Target, c.params.Target) << "the target the request named";
    EXPECT_EQ(f.runs, 2);
    EXPECT_EQ(f.ledger.recencyOrder(), (std::vector<std::string>{"r0", "r1"}));
    EXPECT_EQ(f.ledger.size(), 2u) << "the refusal is not recorded";
    EXPECT_TRUE(f.rewind(rewindParams("r1"))) << "the first request still replays";
    EXPECT_EQ(f.runs, 2);
  }

  // Another method under the same id, and a host mutation, whose refusal names no target.
  fixture f;
  ASSERT_TRUE(f.rewind(rewindParams("r1")));
  protocol::SessionClearParams clear;
  // Assigns only the base part that both records share, with the request id and the target; the
  // checkpoint and the scope of the rewind are left behind.
  static_cast<protocol::SessionMutation&>(clear) = rewindParams("r1");
  auto other_method = f.send("session/clear", clear, [] { return std::any(); });
  ASSERT_NE(remoteOf(other_method), nullptr);
  EXPECT_EQ(remoteOf(other_method)->Code, ec::kRequestIdConflict);
  // Had the handler run, the code would be PERMISSION_DENIED, so the conflict code shows that the
  // lookup refused it first. The lookup goes by request id across all target keys: a session's
  // entry blocks a host mutation.
  auto host = f.open("r1");
  ASSERT_NE(remoteOf(host), nullptr);
  EXPECT_EQ(remoteOf(host)->Code, ec::kRequestIdConflict);
  EXPECT_FALSE(remoteOf(host)->Data.Target);
  EXPECT_EQ(f.runs, 1);
}

TEST(MutationLedger, RetryableFailuresAreNotRecorded) {
  const std::vector<std::string_view> unrecorded = {
      ec::kHostBusy,           ec::kHostStopped,
      ec::kLeaseNotHeld,       ec::kStaleConnection,
      ec::kStaleHostEpoch,     ec::kVersionMismatch,
      ec::kRequestIdConflict,  ec::kStaleRuntimeEpoch,
      ec::kRemoteNotInstalled, ec::kDaemonRestartRequired,
  };
  std::vector<base::Error> failures;
  for (std::string_view code : unrecorded) failures.push_back(protocol::MustRemoteError(code));
  failures.push_back(base::NewError("rewind: disk full"));  // no Remote error at all
  for (const base::Error& failure : failures) {
    SCOPED_TRACE(failure.Message());
    fixture f;
    // The first pass must leave no entry, so the second finds nothing and runs the handler again:
    // two runs and an empty ledger.
    for (int i = 0; i < 2; ++i) {
      auto got = f.send("session/rewind", rewindParams("r1"),
                        [&]() -> base::Result<std::any> { return base::Fail(failure); });
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), failure) << "the handler's own error";
    }
    EXPECT_EQ(f.runs, 2);
    EXPECT_EQ(f.ledger.size(), 0u);
  }

  // Every other code is recorded, SESSION_BUSY among them.
  fixture f;
  // The first pass gets the handler's error and the second the recorded copy; both satisfy the
  // same checks, and only the run count tells them apart.
  for (int i = 0; i < 2; ++i) {
    auto got = f.send("session/rewind", rewindParams("r1"), []() -> base::Result<std::any> {
      return base::Fail(protocol::MustRemoteError(ec::kSessionBusy));
    });
    ASSERT_NE(remoteOf(got), nullptr);
    EXPECT_EQ(remoteOf(got)->Code, ec::kSessionBusy);
  }
  EXPECT_EQ(f.runs, 1);
}

TEST(MutationLedger, UnencodableResultIsRecordedAsInternalError) {
  fixture f;
  for (int i = 0; i < 2; ++i) {
    // An int is not the result record of session/rewind, so encoding fails after the handler has
    // already run. The first pass gets the error from recording, the second the text kept in the
    // entry, and both read the same.
    auto got = f.send("session/rewind", rewindParams("r1"), [] { return std::any(42); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("remote idempotency: encode result: "))
        << got.error().Message();
    EXPECT_EQ(remoteOf(got), nullptr) << "answered as an internal error";
  }
  EXPECT_EQ(f.runs, 1) << "the mutation took effect once and never runs again";
  EXPECT_EQ(f.ledger.size(), 1u);
}

// The identity is worked out before the lookup and the run, so its error answers the request with
// the handler untouched.
TEST(MutationLedger, IdentityFailureRunsNothing) {
  fixture f;
  auto got = f.rewind(rewindParams(" "));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "remote idempotency: requestId is required");
  EXPECT_EQ(f.runs, 0);
}

TEST(MutationLedger, SessionCapEvictsThatSessionsLeastRecent) {
  fixture f;
  // Recorded first, so it is the oldest entry of all; it must survive, because the session cap
  // evicts within the session that overflowed.
  ASSERT_TRUE(f.rewind(rewindParams("b-0", "session_b")));
  // Fills session_a exactly to its cap with a-0 to a-1023, without evicting anything yet.
  for (size_t i = 0; i < kMaxMutationsPerSession; ++i) {
    ASSERT_TRUE(f.rewind(rewindParams("a-" + std::to_string(i))));
  }
  ASSERT_TRUE(f.rewind(rewindParams("a-0"))) << "replayed: a-0 becomes the most recent";
  ASSERT_TRUE(f.rewind(rewindParams("b-1", "session_b")));
  EXPECT_EQ(f.ledger.sessionCount("session:workspace_1:session_a"), kMaxMutationsPerSession);

  // The 1025th entry of session_a pushes one out. The replay moved a-0 to the back, so a-1 is now
  // the least recent. The ledger holds about a thousand entries, far below the total cap, which
  // plays no part.
  ASSERT_TRUE(f.rewind(rewindParams("a-new")));
  EXPECT_EQ(f.ledger.sessionCount("session:workspace_1:session_a"), kMaxMutationsPerSession);
  EXPECT_EQ(f.ledger.sessionCount("session:workspace_1:session_b"), 2u);
  EXPECT_FALSE(f.ledger.entries.contains("a-1")) << "the session's least recent";
  EXPECT_TRUE(f.ledger.entries.contains("a-0"));
  EXPECT_TRUE(f.ledger.entries.contains("b-0")) << "older, but of another session";
  const int runs = f.runs;
  ASSERT_TRUE(f.rewind(rewindParams("a-1")));
  EXPECT_EQ(f.runs, runs + 1) << "an evicted request runs again";
}

TEST(MutationLedger, TotalCapEvictsTheLeastRecentOfAnyKey) {
  fixture f;
  ASSERT_TRUE(f.rewind(rewindParams("s-0")));
  // With s-0 this makes 1 + 8191 = 8192 entries. The host entries have no session key, so the cap
  // of 1024 per session does not stop them.
  for (size_t i = 1; i < kMaxMutations; ++i)
    ASSERT_TRUE(remoteOf(f.open("h-" + std::to_string(i))));
  ASSERT_EQ(f.ledger.size(), kMaxMutations);
  const int runs = f.runs;
  // The two replays move h-1 and h-2 to the back, so the list now starts s-0, h-3, h-4.
  ASSERT_TRUE(remoteOf(f.open("h-1")));  // replays
  ASSERT_TRUE(remoteOf(f.open("h-2")));
  EXPECT_EQ(f.runs, runs);

  // Entry 8193 evicts the front of the whole list, s-0, although the newcomer is a host mutation.
  ASSERT_TRUE(remoteOf(f.open("h-last")));
  EXPECT_EQ(f.runs, runs + 1);
  EXPECT_EQ(f.ledger.size(), kMaxMutations);
  EXPECT_FALSE(f.ledger.entries.contains("s-0")) << "a session's entry is the oldest overall";
  EXPECT_EQ(f.ledger.sessionCount("session:workspace_1:session_a"), 0u);
  // The count is erased when it reaches zero, not kept as 0, so the map does not grow with every
  // session ever seen.
  EXPECT_FALSE(f.ledger.sessionCounts.contains("session:workspace_1:session_a"));
  // One more new entry evicts the next in line, which is h-3.
  ASSERT_TRUE(remoteOf(f.open("h-0-more")));
  EXPECT_FALSE(f.ledger.entries.contains("h-3")) << "h-1 and h-2 were replayed since";
  EXPECT_TRUE(f.ledger.entries.contains("h-1"));
}

// Times from the start: "early" is recorded at 0 h and "late" at 1 h, "early" is replayed at 23 h,
// "other" is recorded at 24 h and "late" is sent again at 25 h.
TEST(MutationLedger, EntriesExpireADayAfterRecording) {
  fixture f;
  ASSERT_TRUE(f.rewind(rewindParams("early")));
  f.clock.Advance(1h);
  ASSERT_TRUE(f.rewind(rewindParams("late")));
  f.clock.Advance(22h);
  ASSERT_TRUE(f.rewind(rewindParams("early")));  // replayed: now behind "late"
  EXPECT_EQ(f.runs, 2);
  EXPECT_EQ(f.ledger.recencyOrder(), (std::vector<std::string>{"late", "early"}));

  f.clock.Advance(1h);  // exactly a day after "early" was recorded; the replay did not extend it
  // At 24 h the front, "late", is 23 h old and valid, while "early" behind it is exactly 24 h old
  // and expired. Replays break the age order of the list, so pruning cannot stop at the first
  // valid entry.
  ASSERT_TRUE(f.rewind(rewindParams("other")));  // a record prunes too
  EXPECT_EQ(f.ledger.recencyOrder(), (std::vector<std::string>{"late", "other"}))
      << "the walk goes past the still valid front";

  f.clock.Advance(1h);
  // "late" is now exactly 24 h old, which already counts as expired. Runs so far: early, late,
  // other and late again.
  ASSERT_TRUE(f.rewind(rewindParams("late")));
  EXPECT_EQ(f.runs, 4) << "an expired request runs again";
  ASSERT_TRUE(f.rewind(rewindParams("early")));
  EXPECT_EQ(f.runs, 5);
}

// Goes through the server's own runMutation, so it checks how the ledger is wired up. On the real
// clock, moving the fake one by a day would change nothing and the third send would be a replay.
TEST(MutationLedger, ServersLedgerRunsOnTheOptionsClock) {
  testing::TestServer ts;
  int runs = 0;
  auto send = [&] {
    return ts.server->runMutation("session/rewind", std::any(rewindParams("r1")), [&] {
      ++runs;
      return base::Result<std::any>(std::any(rewound()));
    });
  };
  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  EXPECT_EQ(runs, 1);
  ts.clock.Advance(kMutationTTL);
  ASSERT_TRUE(send());
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
