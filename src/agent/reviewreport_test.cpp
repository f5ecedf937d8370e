// The review_report tool: its error texts against a hand-filled ledger, and a real turn in which
// the child reads files with the real read_file tool, is refused for the paths it has not read,
// reads them and is accepted; the agent then counts the accepted report.
#include "agent/reviewreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/agent_testing.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"

namespace kestovan::agent {
namespace {

using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;

// The refused paths, joined by ", ", go between these two pieces. The texts must equal those in
// the tool byte for byte, including the dash.
const std::string kReviewUnreadPrefix =
    "review_report rejected: no host-observed read evidence for: ";
const std::string kReviewUnreadSuffix =
    " — read these files (or run git diff on them) before reporting them as reviewed";

TEST(ReviewReportToolTest, ResultsAndErrorTexts) {
  auto ledger = evidence::NewLedger();
  // The odd capitals are deliberate: the cases below spell this path differently and still have to
  // find it.
  ledger->Record(evidence::ReceiptFromToolCall("read_file", R"({"path":"/Work/Repo/Src/Main.GO"})",
                                               true, true));
  // The false marks a failed call. Its receipt is in the ledger but proves no read, so
  // lib/failed.go must turn up among the unread paths.
  ledger->Record(evidence::ReceiptFromToolCall(
      "read_file", R"({"path":"/work/repo/lib/failed.go"})", false, true));
  // The tool finds its ledger only through this context.
  const base::Context ctx = evidence::WithLedger(base::Background(), ledger);

  struct Case {
    std::string label;
    std::string args;
    std::string want;  // the result, or the error when want_err
    bool want_err;
  };
  // A report path is matched without regard to case or slash direction, and against the end of the
  // path that was read, from a folder boundary on. So "main.go" is covered by
  // /Work/Repo/Src/Main.GO, but "ain.go" is not, because it begins in the middle of a name.
  const std::vector<Case> cases = {
      {"capitals and blanks are normalised; a relative path is covered by an absolute read",
       R"({"kind":" REVIEW ","verdict":" Pass ","reviewed_paths":["src\\MAIN.go"]})",
       "review_report accepted: kind=review verdict=pass paths=1 findings=0", false},
      {"a finding without severity counts; blank paths are dropped",
       R"({"kind":"security","verdict":"warn","reviewed_paths":["  ","/work/repo/src/main.go"],
           "findings":[{"summary":"odd"}]})",
       "review_report accepted: kind=security verdict=warn paths=1 findings=1", false},
      {"a critical finding makes a passing report blocking",
       R"({"kind":"review","verdict":"pass","reviewed_paths":["src/main.go"],
           "findings":[{"severity":"Critical","summary":"sql injection","path":"src/main.go","line":3}]})",
       "review_report accepted: kind=review verdict=pass paths=1 findings=1 (blocking — parent "
       "delivery will require fixes and re-review)",
       false},
      {"a block verdict is blocking",
       R"({"kind":"review","verdict":"block","reviewed_paths":["main.go"]})",
       "review_report accepted: kind=review verdict=block paths=1 findings=0 (blocking — parent "
       "delivery will require fixes and re-review)",
       false},
      {"unread paths are named in order with slashes; a failed read is no evidence",
       R"({"kind":"review","verdict":"pass",
           "reviewed_paths":["src/main.go","Docs\\Guide.md","lib/failed.go","ain.go"]})",
       kReviewUnreadPrefix + "docs/guide.md, lib/failed.go, ain.go" + kReviewUnreadSuffix, true},
      {"other kind", R"({"kind":"style","verdict":"pass","reviewed_paths":["main.go"]})",
       "review_report.kind must be review or security", true},
      {"other verdict", R"({"kind":"review","verdict":"ok","reviewed_paths":["main.go"]})",
       "review_report.verdict must be pass, warn, or block", true},
      {"no paths", R"({"kind":"review","verdict":"pass","reviewed_paths":[]})",
       "review_report.reviewed_paths must be non-empty", true},
      {"blank paths only", R"({"kind":"review","verdict":"pass","reviewed_paths":[" ",""]})",
       "review_report.reviewed_paths must be non-empty", true},
      {"finding without summary",
       R"({"kind":"review","verdict":"pass","reviewed_paths":["main.go"],
           "findings":[{"severity":"error","summary":"  "}]})",
       "review_report.findings require a non-empty summary", true},
  };
  // One instance serves every case, which works because the tool has no data members to carry
  // over.
  ReviewReportTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = tool.Execute(ctx, c.args);
    if (c.want_err) {
      ASSERT_FALSE(got) << *got;
      // The whole message is compared, so rewording an error in the tool or the parser has to be
      // matched in the table.
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }

  // Arguments that are no report fail before the ledger is consulted.
  for (const char* bad : {"{", "[]", R"({"kind":1})"}) {
    // The inputs are cut-off JSON, an array instead of an object, and a kind of the wrong type.
    // The context has no ledger, so getting the JSON error shows that parsing comes first.
    auto got = tool.Execute(base::Background(), bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("invalid review_report JSON: "));
  }
  // A valid report outside a run with a ledger.
  auto outside = tool.Execute(base::Background(),
                              R"({"kind":"review","verdict":"pass","reviewed_paths":["main.go"]})");
  // This report parses, so with the same bare context the missing ledger is now the reason for the
  // failure.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(),
            "review_report requires the host evidence ledger; submit it from inside a review "
            "subagent run");
}

class ReviewReportTurnTest : public AgentFixture {
 protected:
  ReviewReportTurnTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    // read_file is the only other tool on offer, so read evidence in these turns can come from
    // nowhere else.
    for (auto& t : ws.Tools({"read_file"})) tools->Add(t);
    tools->Add(std::make_shared<ReviewReportTool>());
    // On a file system that distinguishes case, "Src" and "src" are two folders; the report below
    // spells both differently from the disk.
    for (const char* rel : {"Src/Main.go", "src/util.go", "lib/helper.go"}) {
      std::filesystem::create_directories(Path(rel).parent_path());
      std::ofstream(Path(rel)) << "package x\n";
    }
  }
  std::filesystem::path Path(std::string_view rel) const {
    return std::filesystem::path(dir.path()) / rel;
  }
  // The read uses an absolute path while the reports name relative ones, so the turn also
  // exercises matching between the two forms. The id lets ResultOf find the result later.
  ChatToolCall Read(std::string id, std::string_view rel) const {
    return {std::move(id), "read_file", base::CompactJson({{"path", Path(rel).string()}})};
  }
  // Looking up by id keeps the checks independent of how calls are grouped into replies.
  // ADD_FAILURE does not stop the test, so the empty result returned afterwards may satisfy a
  // check for no error, but the test is already marked as failed.
  event::Tool ResultOf(std::string_view id) const {
    for (const auto& e : sink->Of(event::Kind::ToolResult)) {
      if (e.Tool.ID == id) return e.Tool;
    }
    ADD_FAILURE() << "no result for " << id;
    return {};
  }

  testsupport::TempDir dir{"kestovan-reviewreport-"};
};

// The report is refused while two of its paths are unread, accepted once the child read them,
// and only the accepted call counts as a submitted review of its kind.
TEST_F(ReviewReportTurnTest, AcceptedOnlyAfterRealReads) {
  // Backslashes, capitals and an empty severity are all accepted, so only missing reads can make
  // this report fail.
  const std::string report =
      R"({"kind":"Review","verdict":"warn","reviewed_paths":["src\\main.go","SRC/Util.go","lib/helper.go"],)"
      R"("findings":[{"severity":"","summary":"naming","path":"src/util.go","line":2}]})";
  // This read covers only the first of the three reported paths, which leaves two for the refusal.
  Enqueue(ChatToolCalls({Read("r1", "Src/Main.go")}));
  Enqueue(ChatToolCalls({{"rep1", "review_report", report}}));
  // Both reads sit in one reply and finish before the model's next one, so rep2 finds evidence for
  // all three paths.
  Enqueue(ChatToolCalls({Read("r2", "src/util.go"), Read("r3", "lib/helper.go")}));
  // The arguments are identical to rep1; only the ledger has changed in between.
  Enqueue(ChatToolCalls({{"rep2", "review_report", report}}));
  Enqueue(ChatText("reviewed"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "review the change"));

  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(ResultOf(id).Err, "") << id;
  // src/main.go is absent because r1 covered it, and "SRC/Util.go" appears in its normalised
  // spelling.
  EXPECT_EQ(ResultOf("rep1").Err,
            kReviewUnreadPrefix + "src/util.go, lib/helper.go" + kReviewUnreadSuffix);
  EXPECT_EQ(ResultOf("rep2").Err, "");
  EXPECT_THAT(ResultOf("rep2").Output,
              ::testing::HasSubstr("review_report accepted: kind=review verdict=warn paths=3 "
                                   "findings=1"));

  // The report said "Review" but is stored as "review", and the query compares exactly, so asking
  // with a capital finds nothing.
  EXPECT_TRUE(a->HasSuccessfulReviewReport("review"));
  EXPECT_FALSE(a->HasSuccessfulReviewReport("security"));
  EXPECT_FALSE(a->HasSuccessfulReviewReport("Review"));

  // The model is offered the tool with its contract.
  auto body = Requests().at(0).JSON();
  ASSERT_TRUE(body);
  bool offered = false;
  for (const auto& t : (*body)["tools"]) {
    if (t["function"]["name"] != "review_report") continue;
    offered = true;
    EXPECT_THAT(t["function"]["description"].get<std::string>(),
                ::testing::StartsWith("Submit a structured review result for the parent delivery "
                                      "gate."));
    EXPECT_THAT(t["function"]["parameters"]["required"].get<std::vector<std::string>>(),
                ::testing::UnorderedElementsAre("kind", "verdict", "reviewed_paths"));
  }
  // Without this flag the loop would pass silently if the tool were missing from the list.
  EXPECT_TRUE(offered);
}

// A turn whose only report was refused has no successful report.
TEST_F(ReviewReportTurnTest, RefusedReportDoesNotCount) {
  // src/util.go exists on disk, but nothing has read it in this turn; existence alone is no
  // evidence.
  Enqueue(
      ChatToolCalls({{"rep", "review_report",
                      R"({"kind":"review","verdict":"pass","reviewed_paths":["src/util.go"]})"}}));
  Enqueue(ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "review"));
  EXPECT_THAT(ResultOf("rep").Err, ::testing::StartsWith(kReviewUnreadPrefix + "src/util.go"));
  EXPECT_FALSE(a->HasSuccessfulReviewReport("review"));
  // The refused call still leaves exactly one receipt, marked as failed, and that mark keeps it
  // from counting as a review. The size is asserted first because the next line indexes the list.
  ASSERT_EQ(a->Evidence()->Snapshot().size(), 1u);
  EXPECT_FALSE(a->Evidence()->Snapshot()[0]->Success);
}

}  // namespace
}  // namespace kestovan::agent
