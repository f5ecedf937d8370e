/*
 * Pins down report parsing, path coverage, finding severities, and the ledger's review, read and
 * risk queries. The report tests build values directly or from JSON, while the ledger tests record
 * receipts in a chosen order and query by position. That order is part of each expectation, so
 * inserting a receipt shifts the indices used below it.
 */
#include "evidence/review.h"

#include <gtest/gtest.h>

namespace kestovan::evidence {
namespace {

// An empty result means that parsing succeeded, so comparing with a message also fails when bad
// input is accepted.
std::string ParseErrorText(std::string_view raw) {
  auto r = ParseReviewReport(raw);
  return r ? std::string() : r.error().Message();
}

TEST(ReviewReportTest, ParsesAndValidates) {
  // One input covers the normalising rules: kind and verdict are lowered, the blank path is
  // dropped, and the blank severity becomes "info".
  auto r = ParseReviewReport(
      R"({"kind":" Security ","verdict":"PASS","reviewed_paths":["Src/App.ts"," "],)"
      R"("findings":[{"severity":" ","summary":" s ","path":" a.ts ","line":3}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "security");
  EXPECT_EQ(r->Verdict, "pass");
  EXPECT_EQ(r->ReviewedPaths, std::vector<std::string>{"src/app.ts"});
  ASSERT_EQ(r->Findings.size(), 1u);
  EXPECT_EQ(r->Findings[0], (ReviewFinding{"info", "s", "a.ts", 3}));

  struct ErrCase {
    const char* raw;
    const char* want;
  };
  // The first case has both a bad kind and a bad verdict, which fixes the order of the checks:
  // kind is reported first. The last one omits path and line, showing that they are optional.
  const ErrCase cases[] = {
      {R"({"kind":"audit","verdict":"nope","reviewed_paths":["a"]})",
       "review_report.kind must be review or security"},
      {R"({"kind":"review","verdict":"ok","reviewed_paths":["a"]})",
       "review_report.verdict must be pass, warn, or block"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":[" ",""]})",
       "review_report.reviewed_paths must be non-empty"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":["a"],"findings":[{"severity":"low","summary":" "}]})",
       "review_report.findings require a non-empty summary"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseErrorText(c.raw), c.want) << c.raw;
  // Only the prefix is compared, since the rest of the text comes from the JSON helpers. Broken
  // syntax and a wrong field type share it.
  EXPECT_EQ(ParseErrorText("{").rfind("invalid review_report JSON: ", 0), 0u);
  EXPECT_EQ(ParseErrorText(R"({"kind":1})").rfind("invalid review_report JSON: ", 0), 0u);
}

TEST(ReviewReportTest, CoverageBlockingAndWarnings) {
  ReviewReport rep{"review", "pass", {"pkg/a/util.ts"}, {}};
  EXPECT_TRUE(rep.CoversPaths(std::vector<std::string>{"cmd/util.ts"}));
  EXPECT_FALSE(rep.CoversPaths(std::vector<std::string>{"cmd/index.ts"}));
  // Case differences vanish in normalising, and the blank entry is skipped instead of counting as
  // uncovered.
  EXPECT_TRUE(rep.CoversPaths(std::vector<std::string>{"PKG/A/UTIL.ts", " "}));
  // An empty request is covered only if the report reviewed something, hence the opposite result
  // for a default report.
  EXPECT_TRUE(rep.CoversPaths({}));
  EXPECT_FALSE(ReviewReport{}.CoversPaths({}));

  // The verdict alone would not block here; the mixed-case "Critical" does.
  ReviewReport warn{"review", "warn", {"a"}, {{"Critical", "bad", "", 0}}};
  EXPECT_TRUE(warn.HasBlockingFinding());
  ReviewReport pass{"review", "pass", {"a"}, {{"low", "x", "", 0}, {"info", "y", "", 0}}};
  EXPECT_FALSE(pass.HasBlockingFinding());
  EXPECT_TRUE((ReviewReport{"review", "block", {"a"}, {}}).HasBlockingFinding());

  // Checks order and format: verdict first, a path prefix only where the finding has a path, and
  // "info" left out.
  ReviewReport w{"review",
                 "warn",
                 {"a"},
                 {{"medium", "x", "a.ts", 0}, {"Warning", "y", "", 0}, {"info", "z", "", 0}}};
  EXPECT_EQ(w.WarningSummaries(),
            (std::vector<std::string>{"review verdict=warn", "a.ts: x", "y"}));
  EXPECT_TRUE(pass.WarningSummaries().empty());
}

// Inserts its arguments without JSON escaping, so they must not contain quotes or backslashes.
std::string ReviewArgs(const char* kind, const char* verdict, const char* path) {
  return std::string(R"({"kind":")") + kind + R"(","verdict":")" + verdict +
         R"(","reviewed_paths":[")" + path + R"("]})";
}

TEST(ReviewLedgerTest, StructuredReviewsAndReadEvidence) {
  Ledger l;
  // Positions in this ledger: 0 is the edit, 1 the blocking review, 2 the passing review, 3 the
  // failed security report.
  l.Record(ReceiptFromToolCall("edit_file", R"({"path":"a.go"})", true, false));
  l.Record(ReceiptFromToolCall("review_report", ReviewArgs("review", "block", "a.go"), true, true));
  l.Record(ReceiptFromToolCall("review_report", ReviewArgs("review", "pass", "a.go"), true, true));
  l.Record(
      ReceiptFromToolCall("review_report", ReviewArgs("security", "pass", "b.go"), false, true));
  const std::vector<std::string> changed{"a.go"};
  // The search starts at 1 and stops at the block, although a pass follows.
  auto first = l.HasStructuredReviewAfter("review", 0, changed);
  EXPECT_TRUE(first.found);
  EXPECT_TRUE(first.blocking);
  ASSERT_NE(first.report, nullptr);
  EXPECT_EQ(first.report->Verdict, "block");
  EXPECT_FALSE(l.HasSuccessfulStructuredReviewAfter("review", 0, changed));
  EXPECT_TRUE(l.HasSuccessfulStructuredReviewAfter("review", 1, changed));
  // Only position 3 is left, and its receipt failed.
  EXPECT_FALSE(l.HasStructuredReviewAfter("review", 2, changed).found);
  // Every receipt is searched and no path is required, so the failed call is the sole reason why
  // nothing is found.
  EXPECT_FALSE(l.HasStructuredReviewAfter("security", -1, {}).found);
  EXPECT_TRUE(l.HasSuccessfulReviewReportOfKind("review"));
  EXPECT_FALSE(l.HasSuccessfulReviewReportOfKind("security"));

  Ledger reads;
  reads.Record(ReceiptFromToolCall("read_file", R"({"path":"/repo/src/a.ts"})", true, true));
  reads.Record(ReceiptFromToolCall("read_file", R"({"path":"/repo/xsrc/b.ts"})", true, true));
  // Recorded first without output and then, under another file name, with 10 bytes, so that c.ts
  // and d.ts differ in whether anything was shown.
  Receipt silent = ReceiptFromToolCall("bash", R"({"command":"cat c.ts"})", true, true);
  reads.Record(silent);
  silent.Command = "cat d.ts";
  silent.OutputBytes = 10;
  reads.Record(silent);
  // An absolute path answers for its relative tail, but only at a directory boundary: "xsrc/b.ts"
  // does not stand for "src/b.ts".
  EXPECT_TRUE(reads.HasReadEvidenceForPath("src/a.ts"));
  EXPECT_FALSE(reads.HasReadEvidenceForPath("src/b.ts"));
  EXPECT_FALSE(reads.HasReadEvidenceForPath("c.ts"));
  EXPECT_TRUE(reads.HasReadEvidenceForPath("D.ts"));
  EXPECT_FALSE(reads.HasReadEvidenceForPath(" "));
}

TEST(ReviewLedgerTest, MutationRisk) {
  auto edit = [](const char* path, bool ok = true) {
    return ReceiptFromToolCall("edit_file", std::string(R"({"path":")") + path + "\"}", ok, false);
  };
  struct RiskCase {
    std::vector<Receipt> receipts;
    int64_t index;
    const char* want;
  };
  // Each of these .md files is low risk alone, so only the limit of ten distinct paths can make
  // the result high.
  std::vector<Receipt> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(edit(("d" + std::to_string(i) + ".md").c_str()));
  // The bash case rates high because it names no path. The failed src/app.js edit is ignored, and
  // with index 1 the earlier one is out of range, so both leave just the low-risk test file. Index
  // 5 lies past the end.
  const RiskCase cases[] = {
      {{}, -1, "low"},
      {{ReceiptFromToolCall("read_file", R"({"path":"a"})", true, true)}, -1, "low"},
      {{edit("docs/guide.md")}, 0, "low"},
      {{edit("src/app.js")}, 0, "medium"},
      {{edit("internal/auth/login.js")}, 0, "high"},
      {{edit("docs/tools.md")}, 0, "high"},
      {{ReceiptFromToolCall("bash", R"({"command":"rm -rf x"})", true, false)}, 0, "high"},
      {ten, -1, "high"},
      {{ReceiptFromToolCall("mcp__srv__write", "{}", true, false)}, 0, "high"},
      {{edit("src/app.js", false), edit("a_test.go")}, 0, "low"},
      {{edit("src/app.js"), edit("a_test.go")}, 1, "low"},
      {{edit("src/app.js")}, 5, "low"},
      {{edit("web/x/README"), edit("/r/docs/y.go"), edit("s.css")}, -1, "low"},
      {{edit("docs/y.go")}, -1, "medium"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Ledger l;
    for (const auto& r : cases[i].receipts) l.Record(r);
    EXPECT_EQ(l.MutationRiskAfter(cases[i].index), cases[i].want) << "case " << i;
  }

  // Positions: 0 edits b, 1 reads r, 2 fails on c, 3 edits a, 4 edits b again.
  Ledger l;
  l.Record(edit("b"));
  l.Record(ReceiptFromToolCall("read_file", R"({"path":"r"})", true, true));
  l.Record(edit("c", false));
  l.Record(edit("a"));
  l.Record(edit("b"));
  // The read and the failed edit add nothing, and the second b is a duplicate. Starting at 3
  // instead, a is seen first, so the order turns round.
  EXPECT_EQ(l.PathsSince(-3), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(l.PathsSince(3), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(l.PathsSince(9).empty());
}

}  // namespace
}  // namespace kestovan::evidence
