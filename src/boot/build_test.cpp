/*
 * Runs the front stages of a build against configuration files written for each test, with a
 * capturing finisher in the place of the controller stages. A finisher given an error makes
 * buildWith fail after the state was captured, so these tests need no controller; cap.reached
 * tells whether the front stages got that far. BuildCapturing does this through the fixture's
 * capture_ and sink_, and inspect callbacks see the live state before a failed build closes it.
 * Later tests reach further: to a scripted vendor over HTTP, to a second process that holds the
 * lease, and to four builds at once.
 */
#include "boot/build.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "boot/build_stages.h"
#include "boot/build_testing.h"
#include "boot/provider.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "testsupport/child.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::BuildEnvTest;
using buildtest::UserConfig;
using ::testing::HasSubstr;

// A base URL that is never contacted and needs a key (not local).
constexpr char kRemoteBase[] = "https://models.example.invalid/v1";

// Gives these tests a suite name of their own; set-up and helpers come from BuildEnvTest.
class BuildFrontTest : public BuildEnvTest {};

// The finisher fails when the job manager and the lease owner already exist, so closeBuildState
// has both to close. The signal and the lock path are taken inside the callback, because the state
// is gone once the build returns.
TEST_F(BuildFrontTest, FailedControllerStagesCloseJobManagerAndLease) {
  Write(UserFile(), UserConfig(kRemoteBase));
  auto opts = Opts();
  opts.TokenMode = "delivery";
  std::shared_ptr<jobs::DoneSignal> released;
  std::string lock_path;
  // Kept in a variable so that base::Is can match it below: the build must return the finisher's
  // error itself, not a new one.
  const base::Error boom = base::NewError("stage 23 failed");
  auto err = BuildCapturing(opts, boom, [&](buildState& st) {
    ASSERT_TRUE(st.jobs);
    ASSERT_TRUE(st.lease);
    // The signal is held by a shared pointer, so it can still be asked after closeBuildState has
    // dropped the manager.
    released = st.jobs->Released();
    lock_path = st.lease.LockPath();
    // Hold the lease as a running turn would; the failed build must give it back.
    st.lease.BeginRun();
    // AcquireWrite returns an error, so false means that the lease was taken.
    ASSERT_FALSE(st.lease.AcquireWrite(base::Background()));
  });
  EXPECT_TRUE(base::Is(err, boom));
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->IsSet());

  // Another owner of the workspace gets the lease at once.
  auto other = workspacelease::New(work_, paths::WorkspaceLeaseDir());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->LockPath(), lock_path);
  // The limit turns a lease that was not given back into a failed expectation after ten seconds
  // instead of a test that hangs.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  other->BeginRun();
  EXPECT_FALSE(other->AcquireWrite(ctx));
  other->EndRun();
}

TEST_F(BuildFrontTest, ZeroOptionsTakeTheDefaults) {
  Write(UserFile(), UserConfig(kRemoteBase));
  auto opts = Opts();
  // Cleared by hand, as is the session folder below, so that the build itself must supply both.
  opts.Sink = nullptr;
  opts.SessionDir.clear();
  ASSERT_FALSE(BuildCapturing(opts));
  EXPECT_EQ(capture_.workspace_root, work_);
  EXPECT_EQ(capture_.requested_model, "local/m1");
  EXPECT_EQ(capture_.resolved_model, "local/m1");
  EXPECT_EQ(capture_.profile, "balanced");
  // The default goes by two words: the profile is "balanced" while the normalised token mode is
  // "full".
  EXPECT_EQ(capture_.token_mode, "full");
  EXPECT_FALSE(capture_.economy || capture_.delivery);
  EXPECT_EQ(capture_.keep_policy, 1u);
  EXPECT_EQ(capture_.session_dir, paths::SessionDir());
  EXPECT_TRUE(capture_.http);
  ASSERT_TRUE(capture_.provider);
  EXPECT_EQ(capture_.provider->Name(), "local");
  // A null sink discards: the runtime still has one to emit to.
  ASSERT_TRUE(capture_.sink);
  EXPECT_EQ(capture_.sink, event::Discard());
}

// The second provider lists two models, so its bare name leaves a choice: "other" resolves to the
// first, other/o1. A bare model name is looked up among the providers, so "o2" resolves to
// other/o2, while the requested reference stays as it was typed.
TEST_F(BuildFrontTest, ModelSelection) {
  Write(UserFile(), UserConfig(kRemoteBase,
                               "[[providers]]\n"
                               "name = \"other\"\n"
                               "kind = \"openai\"\n"
                               "base_url = \"https://other.example.invalid/v1\"\n"
                               "models = [\"o1\", \"o2\"]\n"
                               "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n"));
  struct Case {
    std::string model;
    std::string requested;  // expected
    std::string resolved;   // expected; empty: unknown model
  };
  const Case cases[] = {
      {"", "local/m1", "local/m1"},
      {"other/o2", "other/o2", "other/o2"},
      {"o2", "o2", "other/o2"},
      {"other", "other", "other/o1"},
      // Used as given: neither trimmed nor replaced by the default.
      {"   ", "   ", ""},
      {"nope/x", "nope/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("model \"" + c.model + "\"");
    // A sink for each case, so that the check for no events sees this build alone.
    auto sink = std::make_shared<event::testing::RecordingSink>();
    auto opts = Opts();
    opts.Model = c.model;
    opts.Sink = sink;
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    std::string requested;
    stages.inspect = [&](buildState& st) { requested = st.requested_model; };
    auto ctl = buildWith(base::Background(), opts, stages);
    ASSERT_FALSE(ctl);
    if (c.resolved.empty()) {
      // Matched by identity through the wrapping, before anything is emitted.
      EXPECT_TRUE(base::Is(ctl.error(), ErrUnknownModel)) << ctl.error().Message();
      // The message quotes the reference, so that one made of blanks can still be seen in it.
      EXPECT_THAT(ctl.error().Message(), HasSubstr(base::Quote(c.requested)));
      // The model is chosen in stage 3 and the finisher runs after stage 9, so a failed choice
      // does not get that far.
      EXPECT_FALSE(cap.reached);
      EXPECT_TRUE(sink->Events().empty());
    } else {
      EXPECT_TRUE(cap.reached) << ctl.error().Message();
      EXPECT_EQ(requested, c.requested);
      EXPECT_EQ(cap.resolved_model, c.resolved);
    }
  }
}

// claude has an effort but no thinking setting, and thinker has thinking but no effort, so the
// cases show which of the two fields an override touches. With "high" on claude/c1 the effort goes
// from "low" to "high" and the empty thinking becomes "adaptive".
TEST_F(BuildFrontTest, EffortOverride) {
  Write(UserFile(), UserConfig(kRemoteBase,
                               "[[providers]]\n"
                               "name = \"claude\"\n"
                               "kind = \"anthropic\"\n"
                               "base_url = \"https://anthropic.example.invalid\"\n"
                               "model = \"c1\"\n"
                               "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n"
                               "effort = \"low\"\n\n"
                               "[[providers]]\n"
                               "name = \"thinker\"\n"
                               "kind = \"anthropic\"\n"
                               "base_url = \"https://anthropic.example.invalid\"\n"
                               "model = \"t1\"\n"
                               "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n"
                               "thinking = \"enabled\"\n"));
  struct Case {
    std::string model;
    std::optional<std::string> effort;
    std::string want_effort;
    std::string want_thinking;
  };
  // No override and an empty one differ: nullopt keeps the configured "low", while "" replaces it
  // with an empty effort.
  const Case cases[] = {
      {"claude/c1", std::nullopt, "low", ""},
      {"claude/c1", "high", "high", "adaptive"},
      // Blanks set the effort as given but do not switch thinking on.
      {"claude/c1", "  ", "  ", ""},
      {"claude/c1", "", "", ""},
      // A configured thinking setting stays.
      {"thinker/t1", "high", "high", "enabled"},
      // Only the anthropic kind gets adaptive thinking.
      {"local/m1", "high", "high", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " effort " + (c.effort ? "\"" + *c.effort + "\"" : "none"));
    auto opts = Opts();
    opts.Model = c.model;
    opts.EffortOverride = c.effort;
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    auto ctl = buildWith(base::Background(), opts, stages);
    // Reading the error here is valid because this build ends with one even when it gets through:
    // the finisher's "stop".
    ASSERT_TRUE(cap.reached) << ctl.error().Message();
    EXPECT_EQ(cap.entry.effort, c.want_effort);
    EXPECT_EQ(cap.entry.thinking, c.want_thinking);
  }
}

// No provider serves the project's ghost/g1, so the choice falls back to the user file's local/m1.
// The last expectation counts all notices, so the fallback must be told once and nothing else with
// it.
TEST_F(BuildFrontTest, IgnoredProjectDefaultModelWarnsOnce) {
  Write(UserFile(), UserConfig(kRemoteBase));
  Write(ProjectFile(), "default_model = \"ghost/g1\"\n");
  ASSERT_FALSE(BuildCapturing(Opts()));
  EXPECT_EQ(capture_.requested_model, "local/m1");
  auto ignored = sink_->WithText("Ignored the project config's default_model.");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].Level, event::Level::Warn);
  EXPECT_EQ(ignored[0].Detail,
            "./kestovan.toml sets default_model = \"ghost/g1\" but no configured provider serves "
            "it; using \"local/m1\" from your user config instead. Edit or remove that "
            "default_model line to silence this notice.");
  EXPECT_EQ(Notices().size(), 1u);
}

TEST_F(BuildFrontTest, MissingAPIKey) {
  Write(UserFile(), UserConfig(kRemoteBase));
  // The key is read from this file; without it BOOT_BUILD_TEST_KEY is not set and the selected
  // entry has no key.
  fs::remove(home_ + "/.env");

  // Strict: the validation error, before anything is emitted or made.
  auto strict = Opts();
  strict.RequireKey = true;
  auto err = BuildCapturing(strict);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("missing env BOOT_BUILD_TEST_KEY"));
  EXPECT_FALSE(capture_.reached);
  // Validation is stage 4 and the runtime's sink is made in stage 5, so a strict failure leaves
  // the sink without events.
  EXPECT_TRUE(sink_->Events().empty());

  // Lenient: the build goes on with one info notice.
  ASSERT_FALSE(BuildCapturing(Opts()));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Info);
  EXPECT_EQ(notices[0].Text, "Selected model is missing its API key.");
  EXPECT_EQ(notices[0].Detail,
            "model \"local/m1\" is selected but its API key BOOT_BUILD_TEST_KEY is not set \u2014 "
            "requests will fail until you set it");
}

// A front end's resolver that counts what it is asked.
class BuildCountingResolver final : public provider::Resolver {
 public:
  // Offers lent/l1, a reference no configured provider has, so that model selection can accept it.
  std::vector<provider::Descriptor> Catalog() const override {
    provider::Descriptor d;
    d.Ref = "lent/l1";
    d.Model = "l1";
    return {d};
  }
  // Fails on purpose: the message shows that the build ended here, and the count shows how often
  // it asked.
  base::Result<std::shared_ptr<provider::Provider>> Resolve(const provider::Selection&) override {
    ++resolves;
    return tl::unexpected(base::NewError("lent providers are not served here"));
  }
  std::atomic<int> resolves{0};
};

// With the key gone, RequireKey alone would end the build in stage 4. Given a resolver, the build
// goes on to stage 8 and ends with the resolver's own error, after asking it once.
TEST_F(BuildFrontTest, ResolverSkipsStrictValidation) {
  Write(UserFile(), UserConfig(kRemoteBase));
  fs::remove(home_ + "/.env");
  auto resolver = std::make_shared<BuildCountingResolver>();
  auto opts = Opts();
  opts.Model = "lent/l1";
  opts.RequireKey = true;
  opts.ProviderResolver = resolver;
  auto err = BuildCapturing(opts);
  // Past validation and model resolution; the provider comes from the resolver.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "lent providers are not served here");
  EXPECT_EQ(resolver->resolves.load(), 1);
}

// Stage 8 settles the proxy before it asks for the provider, so the refused ftp scheme ends the
// build with the resolver's count still at zero. In the opposite order the error would be the
// resolver's message.
TEST_F(BuildFrontTest, InvalidProxySchemeEndsBeforeTheProvider) {
  Write(UserFile(), UserConfig(kRemoteBase,
                               "[network]\n"
                               "proxy_mode = \"custom\"\n"
                               "proxy_url = \"ftp://proxy.example:21\"\n"));
  auto resolver = std::make_shared<BuildCountingResolver>();
  auto opts = Opts();
  opts.Model = "lent/l1";
  opts.ProviderResolver = resolver;
  auto err = BuildCapturing(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "network proxy_url scheme \"ftp\": must be http|https|socks5|socks5h");
  EXPECT_EQ(resolver->resolves.load(), 0);
  EXPECT_FALSE(capture_.reached);
}

TEST_F(BuildFrontTest, StalledWarningSpanAndJobOptions) {
  struct Case {
    std::string setting;  // "" leaves it unset
    int64_t want_seconds;
  };
  // The settings cover the branches of the span: unset and -5 both give 900, 100000 is cut to
  // 86400, and 0 and 60 pass through unchanged.
  const Case cases[] = {{"", 900}, {"0", 0}, {"100000", 86400}, {"-5", 900}, {"60", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stalled_warning_seconds " + c.setting);
    // Written anew for each case, as each build loads the configuration again. An empty setting
    // leaves out the whole section, so the key is absent rather than blank.
    Write(UserFile(), UserConfig(kRemoteBase, c.setting.empty() ? ""
                                                                : "[tools.background_jobs]\n"
                                                                  "stalled_warning_seconds = " +
                                                                      c.setting + "\n"));
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    auto ctl = buildWith(base::Background(), Opts(), stages);
    ASSERT_TRUE(cap.reached) << ctl.error().Message();
    EXPECT_EQ(cap.stalled_warning, std::chrono::seconds(c.want_seconds));
    // Outside delivery: no lease owner, two job options.
    EXPECT_EQ(cap.job_options, 2u);
    EXPECT_FALSE(cap.lease);
  }
}

// A front end's teardown grace reaches the job manager; none keeps the manager's own.
TEST_F(BuildFrontTest, JobTeardownGrace) {
  Write(UserFile(), UserConfig(kRemoteBase));
  using std::chrono::milliseconds;
  // Zero and -5 ms both end at the manager's 15000 ms, so only a positive grace takes effect; 300
  // ms arrives unchanged.
  for (const auto& [grace, want] : {std::pair{milliseconds(0), milliseconds(15000)},
                                    std::pair{milliseconds(-5), milliseconds(15000)},
                                    std::pair{milliseconds(300), milliseconds(300)}}) {
    auto opts = Opts();
    opts.JobTeardownGrace = grace;
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    // Optional, so that a missing job manager leaves it empty and fails the comparison instead of
    // passing for a grace of zero.
    std::optional<base::Duration> seen;
    // Asks the live manager, because the failing build closes and drops it right after the
    // finisher returns.
    stages.inspect = [&](buildState& st) {
      if (st.jobs) seen = st.jobs->TeardownGrace();
    };
    auto ctl = buildWith(base::Background(), opts, stages);
    ASSERT_TRUE(cap.reached) << ctl.error().Message();
    EXPECT_EQ(seen, std::optional<base::Duration>(want)) << grace.count();
  }
}

TEST_F(BuildFrontTest, ProfileWords) {
  Write(UserFile(), UserConfig(kRemoteBase));
  struct Case {
    std::string mode, profile;
    bool lease;
  };
  // Words are normalised before they are matched: "eco" counts as economy, " Delivery " loses its
  // blanks and its capital, "quality" is another word for delivery, and an unknown word falls back
  // to balanced without an error.
  const Case cases[] = {{"eco", "economy", false},
                        {" Delivery ", "delivery", true},
                        {"quality", "delivery", true},
                        {"balanced", "balanced", false},
                        {"whatever", "balanced", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto opts = Opts();
    opts.TokenMode = c.mode;
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    auto ctl = buildWith(base::Background(), opts, stages);
    ASSERT_TRUE(cap.reached) << ctl.error().Message();
    EXPECT_EQ(cap.profile, c.profile);
    EXPECT_EQ(cap.economy, c.profile == "economy");
    EXPECT_EQ(cap.delivery, c.profile == "delivery");
    EXPECT_EQ(cap.lease_made, c.lease);
    // Delivery adds one job option to the two that the other profiles get.
    EXPECT_EQ(cap.job_options, c.lease ? 3u : 2u);
  }
}

TEST_F(BuildFrontTest, KeepPolicy) {
  struct Case {
    std::string setting;  // "" leaves it unset
    uint32_t want;
  };
  // The policy is a set of bits: errors is 1 and user_marked is 2, so both together give 3. An
  // absent setting means 1 but an empty list means 0, so the two must be kept apart. "Errors" with
  // a capital matches no word and adds nothing.
  const Case cases[] = {{"", 1},
                        {"[]", 0},
                        {"[\" errors \", \"user_marked \"]", 3},
                        {"[\"Errors\"]", 0},
                        {"[\"user_marked\"]", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keep " + c.setting);
    Write(UserFile(),
          UserConfig(kRemoteBase, c.setting.empty() ? "" : "[agent]\nkeep = " + c.setting + "\n"));
    buildtest::Capture cap;
    buildtest::CaptureStages stages(cap, base::NewError("stop"));
    auto ctl = buildWith(base::Background(), Opts(), stages);
    ASSERT_TRUE(cap.reached) << ctl.error().Message();
    EXPECT_EQ(cap.keep_policy, c.want);
  }
}

// A failing reconciler does not end the build: the error becomes a single warning and the later
// stages still run.
TEST_F(BuildFrontTest, FailingReconcilerGivesOneWarnNotice) {
  Write(UserFile(), UserConfig(kRemoteBase));
  auto opts = Opts();
  std::vector<std::string> folders;
  opts.CleanupPendingReconciler = [&](std::string_view folder) {
    // Makes a string of the view, which is valid only as long as the text it points to.
    folders.emplace_back(folder);
    return base::NewError("boom");
  };
  ASSERT_FALSE(BuildCapturing(opts));
  // A list with one entry also shows that the reconciler ran just once.
  EXPECT_EQ(folders, std::vector<std::string>{state_ + "/sessions"});
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Text, "cleanup-pending reconciliation failed: boom");
  EXPECT_EQ(notices[0].Detail, "");
}

// The user file holds one key for each of three migrations. Stage 1 removes the keys and keeps the
// outcomes in the state; stage 5 turns them into notices.
TEST_F(BuildFrontTest, RetiredKeysAreRemovedWithNotices) {
  Write(UserFile(), UserConfig(kRemoteBase,
                               "[agent]\n"
                               "max_steps = 40\n"
                               "memory_compiler = \"v5\"\n\n"
                               "[secrets]\n"
                               "redact_tool_output = true\n"));
  ASSERT_FALSE(BuildCapturing(Opts()));
  // Read back from disk after the build, since the migrations rewrite the file itself and not just
  // the loaded configuration.
  const std::string user = Read(UserFile());
  EXPECT_THAT(user, ::testing::Not(HasSubstr("max_steps")));
  EXPECT_THAT(user, ::testing::Not(HasSubstr("memory_compiler")));
  EXPECT_THAT(user, ::testing::Not(HasSubstr("redact_tool_output")));
  std::vector<std::string> texts;
  for (const auto& n : Notices()) {
    EXPECT_EQ(n.Level, event::Level::Info) << n.Text;
    texts.push_back(n.Text);
  }
  // Compares the whole list, so the order counts as well: step limits, then redaction, then memory
  // compiler.
  EXPECT_EQ(texts, (std::vector<std::string>{"Deprecated agent step limits were removed.",
                                             "Deprecated redact_tool_output setting was removed.",
                                             "Deprecated memory_compiler setting was removed."}));
}

// Migrations that cannot run do not fail the build; their errors come out as notices, which are
// looked up by text here because several are emitted.
TEST_F(BuildFrontTest, FailedMigrationThatChangedNothing) {
  Write(UserFile(), UserConfig(kRemoteBase));
  // The configuration edit lock lives under ~/.kestovan/locks: a file in its place makes every
  // migration fail before it changes anything.
  Write(user_home_ + "/.kestovan", "not a folder");
  ASSERT_FALSE(BuildCapturing(Opts()));
  auto failed = sink_->WithText("Deprecated agent step-limit migration did not complete.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Level, event::Level::Warn);
  EXPECT_THAT(failed[0].Detail, HasSubstr("migrate deprecated agent step limits in "));
  // This migration words its failure in another way: the setting is reported as ignored, and the
  // cause stands at the end of the detail.
  auto redact = sink_->WithText("Deprecated redact_tool_output setting was ignored.");
  ASSERT_EQ(redact.size(), 1u);
  EXPECT_THAT(redact[0].Detail, HasSubstr(" The old key could not be removed: migrate deprecated"));
}

// Follows the provider of stage 8 out to HTTP: the vendor answers with one scripted chat stream,
// and the request it recorded shows which key and model the configuration led to.
TEST_F(BuildFrontTest, ProviderAnswersFromTheScriptedVendor) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // The vendor has to be up before this line, as its URL goes into the configuration.
  Write(UserFile(), UserConfig(vendor.URL() + "/v1"));
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatStream().Text("hello from m1").Finish("stop").Done());
  ASSERT_FALSE(BuildCapturing(Opts()));
  ASSERT_TRUE(capture_.provider);

  provider::Request req;
  req.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
  auto ch = capture_.provider->Stream(base::Background(), req);
  ASSERT_TRUE(ch) << ch.error().Message();
  std::string text;
  // An empty result from Recv ends the loop. A failure arrives as a chunk of its own, so it is
  // looked for inside the loop and not after it.
  while (auto chunk = (*ch)->Recv(base::Background())) {
    if (chunk->Type == provider::ChunkText) text += chunk->Text;
    if (chunk->Type == provider::ChunkError) ADD_FAILURE() << chunk->Err.Message();
  }
  EXPECT_EQ(text, "hello from m1");
  auto reqs = vendor.Requests(testvendor::kChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-build-test");
  // Only the model part of local/m1 is sent; the provider name just selects the entry.
  EXPECT_THAT(reqs[0].body, HasSubstr("\"model\":\"m1\""));
}

// EffortOverride checks the provider entry; this test checks the request made from it. The entry
// has no thinking setting, so "high" must show up as adaptive thinking and as the effort in
// output_config.
TEST_F(BuildFrontTest, EffortOverrideReachesTheAnthropicRequest) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  Write(UserFile(), UserConfig(kRemoteBase,
                               "[[providers]]\n"
                               "name = \"claude\"\n"
                               "kind = \"anthropic\"\n"
                               "base_url = \"" +
                                   vendor.URL() +
                                   "\"\n"
                                   "model = \"c1\"\n"
                                   "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n"));
  // Only the request matters here, so a plain error reply will do and no event stream has to be
  // scripted.
  vendor.Enqueue("/v1/messages", testvendor::Reply::JSON(400, R"({"error":"scripted"})"));
  auto opts = Opts();
  opts.Model = "claude/c1";
  opts.EffortOverride = "high";
  ASSERT_FALSE(BuildCapturing(opts));
  ASSERT_TRUE(capture_.provider);
  provider::Request req;
  req.Messages = {provider::Message{.Role = "user", .Content = "hi"}};
  // It makes no difference whether the scripted error comes from Stream or through the channel.
  // Draining the channel makes sure that the exchange is over before the requests are read.
  if (auto ch = capture_.provider->Stream(base::Background(), req)) {
    while ((*ch)->Recv(base::Background())) {
    }
  }
  auto reqs = vendor.Requests("/v1/messages");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("thinking":{"type":"adaptive")"));
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("output_config":{"effort":"high"})"));
}

// The other runtime: a delivery build in a second process whose lease owner takes the write lease
// inside a run, reports "held <lock path>", and keeps it until its input ends.
KESTOVAN_TEST_CHILD(boot_delivery_holder) {
  // The one argument is the workspace folder. Exit code 2 means that the set-up failed; the parent
  // expects 0.
  if (args.size() != 1) return 2;
  buildtest::Capture cap;
  // Given no error, the finisher lets the build succeed, so closeBuildState does not run and the
  // captured lease stays usable.
  buildtest::CaptureStages stages(cap);
  Options opts;
  opts.WorkspaceRoot = args[0];
  opts.TokenMode = "delivery";
  auto ctl = buildWith(base::Background(), opts, stages);
  if (!ctl || !cap.lease) {
    // Failures go to standard output as well, because the parent puts the line it reads there into
    // its own failure message.
    std::printf("error: %s\n", ctl ? "no lease owner" : ctl.error().Message().c_str());
    return 2;
  }
  cap.lease.BeginRun();
  if (auto err = cap.lease.AcquireWrite(base::Background())) {
    std::printf("error: %s\n", err.Message().c_str());
    return 2;
  }
  std::printf("held %s\n", cap.lease.LockPath().c_str());
  // Output to a pipe is held in a buffer. Without the flush the line would stay there while this
  // process waits for its input, and the parent would run into its timeout.
  std::fflush(stdout);
  char buf[64];
  // What is read is ignored; the loop waits for the parent's end of the pipe to close. That also
  // happens when the parent dies, so the lease is not held for good.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  cap.lease.EndRun();
  cap.Close();
  (*ctl)->Close();
  return 0;
}

// Reads byte by byte, so nothing after the newline is taken from the pipe. The 60 s limit applies
// to each byte, not to the whole line. End of file or a read error returns what has come so far,
// perhaps nothing, and a timeout returns a text without the "held " prefix, so the caller can tell
// each of them from success.
std::string buildReadLine(int fd) {
  std::string line;
  char c;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 60'000) <= 0) return "timeout waiting for the holder";
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// The holder process takes the write lease first; this process then builds for the same workspace
// and has to wait. The build itself succeeds all the same, because it only makes a lease owner and
// does not take the lease.
TEST_F(BuildFrontTest, DeliveryLeaseAcrossTwoProcesses) {
  Write(UserFile(), UserConfig(kRemoteBase));
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child: with its own copy of in[1] the child
  // would never see its input end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The parent closes its copies of the child's ends right after this, so a child that dies shows
  // up as end of file in buildReadLine rather than as a long wait.
  pid_t pid =
      testsupport::SpawnChild("boot_delivery_holder", {work_}, {.in = in[0], .out = out[1]});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  // Blocks until the holder has reported, so the build below cannot get to the lease first.
  const std::string status = buildReadLine(out[0]);

  auto opts = Opts();
  opts.TokenMode = "delivery";
  auto err = BuildCapturing(opts);
  // A failed build or holder is reported in the else branch without returning, so the pipes are
  // still closed and the child is still waited for.
  if (!err && status.starts_with("held ")) {
    ASSERT_TRUE(capture_.lease);
    // Equal paths show that both processes derive the same lock from the workspace.
    EXPECT_EQ(status, "held " + capture_.lease.LockPath());
    capture_.lease.BeginRun();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // AcquireWrite blocks while the holder has the lease, so it runs on a thread of its own and
    // this one watches for the notice.
    std::thread waiter([&] {
      // Bounded by the notice below: the wait is cancelled once the lease notice arrived.
      EXPECT_TRUE(base::Is(capture_.lease.AcquireWrite(ctx), base::Canceled));
    });
    const bool noticed = sink_->WaitFor(event::Kind::Notice, 1);
    // Must be read before the cancel, while the waiter is still blocked.
    EXPECT_TRUE(capture_.lease.State().Waiting);
    cancel();
    waiter.join();
    // Asserted only after the join: a failed assertion returns from the test, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_TRUE(noticed);
    auto notices = Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Code, "workspace_lease");
    EXPECT_EQ(notices[0].Level, event::Level::Info);
    EXPECT_EQ(notices[0].Text,
              "Another Delivery session is writing to this workspace; this session will continue "
              "automatically when it is safe.");
    EXPECT_EQ(notices[0].Detail,
              "workspace write lease is busy; read-only work remains concurrent");
    capture_.lease.EndRun();
  } else {
    ADD_FAILURE() << "build: " << err.Message() << "; holder: " << status;
  }
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
}

// Four builds share the user file, and each project file is shared by two of them: runs 0 and 2
// use work_, runs 1 and 3 use the second folder. Both project files hold a retired key, so two
// builds at a time compete to migrate the same file.
TEST_F(BuildFrontTest, ConcurrentBuildsOfTwoWorkspaces) {
  Write(UserFile(), UserConfig(kRemoteBase, "[secrets]\nfilter_subprocess_env = true\n"));
  const std::string second = tmp_ + "/second";
  fs::create_directories(second + "/.git");
  Write(second + "/kestovan.toml", "[agent]\nmax_steps = 3\n");
  Write(ProjectFile(), "[agent]\nmemory_compiler = \"v5\"\n");

  struct Run {
    std::shared_ptr<event::testing::RecordingSink> sink =
        std::make_shared<event::testing::RecordingSink>();
    buildtest::Capture cap;
    base::Error err;
  };
  // Each thread writes only its own element and the main thread reads them after the joins, so the
  // array needs no lock.
  Run runs[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      Options opts;
      opts.WorkspaceRoot = i % 2 ? second : work_;
      opts.Sink = runs[i].sink;
      opts.SessionDir = state_ + "/sessions";
      // Runs 0 and 1 are delivery, 2 and 3 the default. As the folder follows odd and even, each
      // workspace gets one build of each kind.
      opts.TokenMode = i < 2 ? "delivery" : "";
      buildtest::CaptureStages stages(runs[i].cap, base::NewError("stop"));
      auto ctl = buildWith(base::Background(), opts, stages);
      // Holds "stop" for a run that reached the finisher; otherwise it tells why the run did not.
      runs[i].err = ctl ? base::Error() : ctl.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(runs[i].cap.reached) << runs[i].err.Message();
    EXPECT_EQ(runs[i].cap.resolved_model, "local/m1");
  }
  // Whichever build came to a file first, its retired key must be gone once all have ended.
  EXPECT_THAT(Read(ProjectFile()), ::testing::Not(HasSubstr("memory_compiler")));
  EXPECT_THAT(Read(second + "/kestovan.toml"), ::testing::Not(HasSubstr("max_steps")));
}

}  // namespace
}  // namespace kestovan::boot
