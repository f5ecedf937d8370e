/*
 * Drives the three memory tools end to end against a store in a temporary directory and checks
 * replies, error texts and queued notes. Tool calls that go through the fixture carry a queue in
 * their context, so a test reads immediate side effects from the queue and lasting ones from the
 * store. The fixture's queue gathers notes for the whole test, which makes note counts cumulative.
 * The last test covers the context helpers for queues alone, without a tool.
 */
#include "memory/tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "memory/memory.h"
#include "memory/queue.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

// Keeps the notes in arrival order, so a test can compare the whole list, or just the last entry
// after several calls.
class recordingMemoryQueue : public Queue {
 public:
  void QueueMemory(std::string note) override { notes.push_back(std::move(note)); }
  std::vector<std::string> notes;
};

// A queue that also grants automatic-write credits, one per listed argument text.
class creditingMemoryQueue : public recordingMemoryQueue, public AutoMemoryWriteClaimer {
 public:
  // The claim is logged before the credit is looked up, so `claims` also holds the refused ones.
  // Credits match on the exact argument text, and a granted one is removed, so repeating the claim
  // returns false.
  bool ClaimAutoMemoryWrite(std::string_view args) override {
    claims.emplace_back(args);
    return credits.erase(std::string(args)) > 0;
  }
  std::multiset<std::string> credits;
  std::vector<std::string> claims;
};

// gtest builds a new fixture for each test, so the folders, the store and the queue start out
// empty every time.
class MemoryToolsTest : public ::testing::Test {
 protected:
  MemoryToolsTest() : store_{dir_ / "project", dir_ / "global"} {}

  base::Result<std::string> Run(const tool::ToolPtr& t, std::string_view args,
                                std::shared_ptr<Queue> queue = nullptr) {
    // A null queue here means the fixture's own recorder, not a call without a queue.
    if (!queue) queue = queue_;
    return t->Execute(WithQueue(base::Background(), queue), args);
  }
  std::string MustRun(const tool::ToolPtr& t, std::string_view args) {
    auto out = Run(t, args);
    // This failure is not fatal: the helper then returns "", and the caller's comparison with a
    // real reply fails as well. The streamed error is evaluated only when the expectation fails,
    // so it is not touched on success.
    EXPECT_TRUE(out) << args << ": " << out.error().Message();
    return out.value_or("");
  }
  // Writes straight to the store, past the `remember` tool, so preparing facts leaves no note in
  // the queue.
  void Save(std::string name, std::string scope, std::string type, std::string description,
            std::string body) {
    Memory m;
    m.Name = std::move(name);
    m.Scope = std::move(scope);
    m.Type = std::move(type);
    m.Description = std::move(description);
    m.Body = std::move(body);
    auto saved = store_.SaveWithOptions(m, {});
    // ASSERT returns from this helper only; the calling test is marked as failed but keeps
    // running.
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // The declaration order matters: the store is built from paths in `dir_`, and the tools from
  // `store_`. Moving a member above the one it needs would make it read an object not yet
  // constructed.
  testsupport::TempDir dir_{"kestovan-memtools-"};
  Store store_;
  std::shared_ptr<recordingMemoryQueue> queue_ = std::make_shared<recordingMemoryQueue>();
  tool::ToolPtr remember_ = NewRememberTool(store_);
  tool::ToolPtr recall_ = NewRecallTool(store_);
  tool::ToolPtr forget_ = NewForgetTool(store_);
};

TEST_F(MemoryToolsTest, RememberSavesUpdatesAndQueuesNotes) {
  // No name and no scope are given: the title "Prefers Tabs!" yields the slug prefers-tabs, and
  // the scope falls back to project.
  std::string out = MustRun(
      remember_,
      R"({"title":"Prefers Tabs!","description":"Indent   with tabs","type":"feedback","body":"  Tabs, not spaces.\n"})");
  auto fact = store_.Read("prefers-tabs");
  ASSERT_TRUE(fact);
  // The id is taken from the stored fact, since the test can't know it beforehand.
  EXPECT_EQ(out, "Saved memory id=" + fact->ID +
                     " revision=1 (project background) as project/prefers-tabs.md (it applies now "
                     "and its derived index loads automatically in future sessions).");
  ASSERT_EQ(queue_->notes.size(), 1u);
  // The note holds tidied text: the run of spaces in "Indent   with tabs" shrinks to one, and the
  // body loses its leading spaces and trailing newline.
  EXPECT_EQ(queue_->notes[0],
            "Saved memory \"prefers-tabs\" (project): Indent with tabs\nTabs, not spaces.");

  // Reusing the reference updates the fact in place and keeps its scope.
  out = MustRun(remember_, R"({"name":"project/prefers-tabs.md","description":"d2","body":"b2"})");
  // The same id with revision 2 shows that the full reference, folder and .md included, resolved
  // to the fact saved above and did not add a second one.
  EXPECT_NE(out.find("id=" + fact->ID + " revision=2 (project background)"), std::string::npos)
      << out;

  // Scope is trimmed and lower-cased; the name comes from the description without a title.
  out = MustRun(remember_, R"({"description":"Editor Style","body":"b","scope":"Global "})");
  EXPECT_NE(out.find("(global background) as global/editor-style.md"), std::string::npos) << out;
  EXPECT_EQ(queue_->notes.back(), "Saved memory \"editor-style\" (global): Editor Style\nb");
}

TEST_F(MemoryToolsTest, RememberRefusesBadArgumentsWithoutQueueing) {
  // Gives "known" revision 1, which the last case needs for its conflict with an expected revision
  // of 5.
  Save("known", "project", "project", "d", "b");
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"description":"d","body":""})", "description and body are required"},
      // Keys match exactly: "Body" is not "body".
      {R"({"description":"d","Body":"b"})", "description and body are required"},
      {R"({"description":"d","body":"b","scope":"team"})", "scope must be one of project, global"},
      {R"({"description":"d","body":"b",)", "invalid arguments: json: "},
      {R"([1])",
       "invalid arguments: json: cannot unmarshal array into Go value of type "
       "memory.rememberRequest"},
      {R"({"description":"d","body":"b","expected_revision":"2"})",
       "invalid arguments: json: cannot unmarshal string into Go struct field "
       "rememberRequest.expected_revision of type int"},
      {R"({"name":"known","description":"d","body":"b","expected_revision":5})",
       "memory revision conflict: expected 5, found 1"},
  };
  for (const auto& c : cases) {
    auto out = Run(remember_, c.args);
    ASSERT_FALSE(out) << c.args;
    // Only the start is compared, because the decoder's wording after "json: " is left open for
    // the truncated input.
    EXPECT_TRUE(out.error().Message().starts_with(c.error))
        << c.args << "\n  got: " << out.error().Message();
  }
  // Checked once after the loop, which covers every refused call, those stopped at decoding as
  // well as the one stopped by the store.
  EXPECT_TRUE(queue_->notes.empty());
}

TEST_F(MemoryToolsTest, AutomaticWritesAreCreateOnly) {
  // This one string serves as both the credit and the call's arguments; a difference of a single
  // byte would leave the credit unclaimed.
  const std::string args = R"({"name":"deploy","description":"How we deploy","body":"v2"})";
  Save("deploy", "project", "project", "old", "v1");

  auto claimer = std::make_shared<creditingMemoryQueue>();
  claimer->credits.insert(args);
  auto out = Run(remember_, args, claimer);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "memory \"deploy\" already exists; automatic writes are create-only");
  // One save claims exactly once, and with the raw argument text, not a re-encoded form of it.
  EXPECT_EQ(claimer->claims, std::vector<std::string>{args});
  EXPECT_TRUE(claimer->credits.empty());  // consumed although the save failed
  EXPECT_TRUE(claimer->notes.empty());

  // Without a credit (or with a queue that grants none) the same call updates.
  ASSERT_TRUE(Run(remember_, args, claimer));
  ASSERT_TRUE(Run(remember_, args));
  // Revision 1 comes from the direct save, 2 from the call whose credit was already spent, 3 from
  // the call with the plain queue. The refused automatic write did not raise the number.
  EXPECT_EQ(store_.Read("deploy")->Revision, 3);

  // A credit for a new fact lets it be created.
  const std::string fresh = R"({"name":"fresh","description":"d","body":"b"})";
  claimer->credits.insert(fresh);
  EXPECT_TRUE(Run(remember_, fresh, claimer));
}

TEST_F(MemoryToolsTest, MemoryListsAndReads) {
  // The stray white space is deliberate: the body must come back as "alpha body", and the
  // description of beta, split by a newline, as "Second fact".
  Save("alpha", "project", "reference", "First fact", "  alpha body\n");
  Save("beta", "global", "feedback", "Second\nfact", "beta body");
  const std::string alpha = store_.Read("alpha")->ID;
  // A scope prefix picks the folder explicitly, while the read above uses the bare name.
  const std::string beta = store_.Read("global/beta")->ID;

  EXPECT_EQ(MustRun(recall_, R"({"operation":"list"})"),
            "Saved memories:\n"
            "- [alpha](alpha.md) reference=project/alpha.md id=" +
                alpha +
                " revision=1 scope=project type=reference - First fact\n"
                "- [beta](beta.md) reference=global/beta.md id=" +
                beta + " revision=1 scope=global type=feedback - Second fact");
  // The operation is trimmed and the scope is matched without regard to letter case.
  EXPECT_EQ(MustRun(recall_, R"({"operation":" list ","scope":"GLOBAL"})"),
            "Saved memories:\n- [beta](beta.md) reference=global/beta.md id=" + beta +
                " revision=1 scope=global type=feedback - Second fact");
  // A valid filter that matches nothing gives a successful reply, not an error.
  EXPECT_EQ(MustRun(recall_, R"({"operation":"list","type":"user"})"), "No saved memories found.");

  // The facts were saved without a title, so the name stands in for it in the output.
  EXPECT_EQ(MustRun(recall_, R"({"operation":"read","name":"project/alpha.md"})"),
            "Memory alpha\nid: " + alpha +
                "\nrevision: 1\ntitle: alpha\nscope: project\ntype: reference\n"
                "description: First fact\nreference: project/alpha.md\n\nalpha body");
  // A read takes the stable id in the same "name" argument as a reference.
  EXPECT_EQ(MustRun(recall_, R"({"operation":"read","name":")" + beta + R"("})"),
            "Memory beta\nid: " + beta +
                "\nrevision: 1\ntitle: beta\nscope: global\ntype: feedback\n"
                "description: Second fact\nreference: global/beta.md\n\nbeta body");

  // A store without folders is detected before the operation is checked, so even "bogus" gets this
  // reply. It is a success value: an error would have turned into "" here.
  EXPECT_EQ(Run(NewRecallTool(Store{}), R"({"operation":"bogus"})").value_or(""),
            "Memory store is unavailable.");
}

TEST_F(MemoryToolsTest, MemoryRefusals) {
  // The operation is case-sensitive, unlike the scope, so "Search" is unknown. Blank input counts
  // as missing, whereas "?!" is present but holds nothing to search for. A failed read reports the
  // slug old-note, not the "Old Note" that was typed.
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"operation":"Search","query":"x"})", "unknown operation \"Search\""},
      {R"({"operation":" \t"})", "operation is required"},
      {R"({"Operation":"list"})", "operation is required"},
      {R"({"operation":"list","type":"fact"})",
       "type must be one of user, feedback, project, reference"},
      {R"({"operation":"list","scope":"team"})", "scope must be one of project, global"},
      {R"({"operation":"read","name":"Old Note"})", "memory \"old-note\" not found"},
      {R"({"operation":"search","query":"  "})", "query is required"},
      {R"({"operation":"search","query":"?!"})",
       "query must contain at least one letter or number"},
      {R"({"operation":"list","limit":1.5})",
       "invalid arguments: json: cannot unmarshal number into Go struct field "
       "recallRequest.limit of type int"},
  };
  for (const auto& c : cases) {
    auto out = Run(recall_, c.args);
    ASSERT_FALSE(out) << c.args;
    EXPECT_EQ(out.error().Message(), c.error) << c.args;
  }
}

TEST_F(MemoryToolsTest, MemoryLimits) {
  // 22 facts are two more than the largest page of 20, so the cap shows in the count. A limit of
  // zero or below gives the default of 8, and 3 is taken as it is.
  for (int i = 0; i < 22; ++i) {
    Save(fmt::format("fact-{:02}", i), "project", "project", "shared words", "common body");
  }
  auto count = [](const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  const struct {
    const char* args;
    size_t want;
  } cases[] = {
      {R"({"operation":"list","limit":0})", 8},
      {R"({"operation":"list","limit":3})", 3},
      {R"({"operation":"list","limit":50})", 20},
      {R"({"operation":"search","query":"common","limit":-1})", 8},
      {R"({"operation":"search","query":"common","limit":50})", 20},
  };
  for (const auto& c : cases) {
    // Counts results by the word "reference", which each list line and each search hit contains
    // once. That holds because the facts are of type project; with type=reference a list line
    // would count twice.
    EXPECT_EQ(count(MustRun(recall_, c.args), "reference"), c.want) << c.args;
  }
}

TEST_F(MemoryToolsTest, MemorySearch) {
  Save("deploy-steps", "project", "project", "How we ship", "Run make release then tag it.");
  Save("editor", "global", "user", "Editor choice", "Prefers a modal editor.");
  const std::string id = store_.Read("deploy-steps")->ID;

  const std::string out = MustRun(recall_, R"({"operation":"search","query":"release <tag>"})");
  const std::string head = "Memory search results for \"release \\u003ctag\\u003e\":\n\n1. score=";
  ASSERT_TRUE(out.starts_with(head)) << out;
  // Skips the digits of the score up to the next space, so the test does not depend on the ranking
  // formula.
  const std::string rest = out.substr(out.find(' ', head.size()));
  // Comparing the whole remainder also proves that the editor fact is not a second hit. The title
  // is derived from the name, with the hyphen turned into a space.
  EXPECT_EQ(rest,
            " id=" + id +
                " revision=1 name=deploy-steps scope=project type=project title=deploy steps\n"
                "   reference: project/deploy-steps.md\n"
                "   description: How we ship\n"
                "   snippet: deploy-steps project project How we ship Run make release then tag "
                "it.\n\n"
                "Use operation=\"read\" with a stable memory id to inspect the full saved fact.");

  // The only fact with "release" is a project one, so the scope filter leaves no hit and the reply
  // is the search advice.
  EXPECT_EQ(MustRun(recall_, R"({"operation":"search","query":"release","scope":"global"})"),
            "No saved memories matched \"release\".\n\n"
            "0 results does not prove the fact was never recorded. Try:\n"
            "1. Retry with 1-3 distinctive terms (function name, task id, rare phrase) instead of "
            "a long generic sentence.\n"
            "2. For exact literals that punctuation splits (URLs, ports, file paths, command "
            "flags), search one distinctive token or inspect the memory directory directly.\n"
            "3. For verbatim original wording or exact command output, use the history tool; "
            "saved memories may paraphrase.");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The same query would succeed with a live context; a cancelled one must come back as an error
  // that matches Canceled.
  auto cancelled = recall_->Execute(ctx, R"({"operation":"search","query":"release"})");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
}

TEST_F(MemoryToolsTest, ForgetArchivesAndQueues) {
  Save("deploy-steps", "project", "project", "How we ship", "body");
  // The reply repeats the name as typed, while the queued note further down uses the slug
  // deploy-steps.
  EXPECT_EQ(MustRun(forget_, R"({"name":"Deploy Steps"})"),
            "Forgot memory \"Deploy Steps\" (it no longer applies and will not load in future "
            "sessions; archived from project/deploy-steps.md).");
  EXPECT_FALSE(store_.Read("deploy-steps"));
  // The fact was moved, not deleted: it no longer reads, yet it is listed in the archive.
  EXPECT_EQ(store_.ListArchived().size(), 1u);

  // Forgetting a name that has no fact still succeeds and queues a note; only the "archived from"
  // part is absent.
  EXPECT_EQ(MustRun(forget_, R"({"name":"Old Note.md"})"),
            "Forgot memory \"Old Note.md\" (it no longer applies and will not load in future "
            "sessions).");
  EXPECT_EQ(queue_->notes,
            (std::vector<std::string>{
                "Forgot memory \"deploy-steps\" \u2014 disregard its loaded guidance and "
                "background-index entry for the rest of this session.",
                "Forgot memory \"old-note\" \u2014 disregard its loaded guidance and "
                "background-index entry for the rest of this session."}));

  auto out = Run(forget_, R"({"name":""})");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "name is required");
  out = Run(NewForgetTool(Store{}), R"({"name":"x"})");
  ASSERT_FALSE(out);
  // Without folders `forget` fails with an error, unlike `memory`, which answers with a plain
  // message.
  EXPECT_EQ(out.error().Message(), "memory store unavailable (no user config dir)");
  // Still the two notes from the successful calls, so neither refusal queued one.
  EXPECT_EQ(queue_->notes.size(), 2u);
}

TEST(MemoryQueueContext, FindsQueueAndClaimer) {
  auto plain = std::make_shared<recordingMemoryQueue>();
  auto crediting = std::make_shared<creditingMemoryQueue>();
  crediting->credits.insert("{}");
  const base::Context bg = base::Background();
  EXPECT_EQ(QueueFromContext(bg), nullptr);
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(bg, "{}"));
  const base::Context with_plain = WithQueue(bg, plain);
  EXPECT_EQ(QueueFromContext(with_plain), plain);
  // A queue that does not implement the claimer interface simply grants nothing.
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(with_plain, "{}"));
  const base::Context with_credit = WithQueue(with_plain, crediting);
  // The extra space makes a different key, although both texts are the same JSON. The failed claim
  // leaves the credit in place for the next line.
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(with_credit, "{ }"));
  EXPECT_TRUE(ClaimAutoMemoryWriteFromContext(with_credit, "{}"));
  EXPECT_FALSE(ClaimAutoMemoryWriteFromContext(with_credit, "{}"));
  // A null queue hides the outer ones instead of letting the lookup fall through to them.
  EXPECT_EQ(QueueFromContext(WithQueue(with_credit, nullptr)), nullptr);
}

}  // namespace
}  // namespace kestovan::memory
