#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "provider/types.h"

namespace kestovan::evidence {
namespace {

// Receipt builders: every receipt goes through ReceiptFromToolCall as the turn loop's do.
Receipt QueriesCall(std::string_view tool, std::string_view args, bool ok = true,
                    bool read_only = false) {
  // The defaults describe a successful call of a tool that is not read-only; QueriesRead passes
  // true for the last argument.
  return ReceiptFromToolCall(tool, args, ok, read_only);
}

// The result includes the surrounding quotes and escapes what JSON requires, so the builders can
// join it into an object without adding quotes of their own.
std::string QueriesQuoted(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

Receipt QueriesBash(std::string_view command, bool ok = true) {
  return QueriesCall("bash", R"({"command":)" + QueriesQuoted(command) + "}", ok);
}

// `extra` is pasted in unquoted after the path, so it has to start with a comma, as in ,"limit":0.
Receipt QueriesRead(std::string_view path, bool ok = true, std::string_view extra = "") {
  return QueriesCall("read_file", R"({"path":)" + QueriesQuoted(path) + std::string(extra) + "}",
                     ok, true);
}

// The content is fixed to "x"; the expected mutation signature in ProgressSignatures spells it
// out.
Receipt QueriesWrite(std::string_view path, bool ok = true) {
  return QueriesCall("write_file", R"({"path":)" + QueriesQuoted(path) + R"(,"content":"x"})", ok);
}

// A todo_write of (content, status) pairs.
Receipt QueriesTodos(const std::vector<std::pair<std::string, std::string>>& items,
                     bool ok = true) {
  // The active form is "Doing " plus the content. UnverifiedCompletions builds its items by the
  // same rule.
  std::string args = R"({"todos":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) args += ",";
    args += R"({"content":)" + QueriesQuoted(items[i].first) + R"(,"activeForm":)" +
            QueriesQuoted("Doing " + items[i].first) + R"(,"status":)" +
            QueriesQuoted(items[i].second) + "}";
  }
  return QueriesCall("todo_write", args + "]}", ok);
}

// A complete_step of the step with proof; `verified` cites a verification command.
Receipt QueriesSignoff(std::string_view step, bool ok = true, std::string_view verified = "") {
  std::string evidence = verified.empty() ? R"({"kind":"manual","summary":"looked"})"
                                          : R"({"kind":"verification","summary":"ran","command":)" +
                                                QueriesQuoted(verified) + "}";
  return QueriesCall(
      "complete_step",
      R"({"step":)" + QueriesQuoted(step) + R"(,"result":"done","evidence":[)" + evidence + "]}",
      ok);
}

// The builders leave the output size to the test. It matters for reads, which get a progress
// signature only when the size is above zero.
Receipt QueriesWithOutput(Receipt r, int64_t bytes) {
  r.OutputBytes = bytes;
  return r;
}

// Recording follows the vector, so the first receipt of a case is at position 0 and the marks
// passed by the cases can be read off the table.
void QueriesFill(Ledger& l, const std::vector<Receipt>& receipts) {
  for (const auto& r : receipts) l.Record(r);
}

using Paths = std::vector<std::string>;

// One table row: the receipts to record, a question put to the resulting ledger and the expected
// answer. The name identifies the row in a failure message.
struct QueriesCase {
  std::string name;
  std::vector<Receipt> receipts;
  std::function<bool(const Ledger&)> ask;
  bool want;
};

// Pairs of rows often differ in one detail, such as a failed receipt for a successful one or an
// index moved by one, so a wrong answer points at the rule concerned.
TEST(LedgerQueriesTest, BooleanScenarios) {
  const Receipt ask = QueriesCall("ask", R"({"question":"q"})");
  const Receipt todo = QueriesTodos({{"Build", "in_progress"}});
  const Receipt empty_todo = QueriesCall("todo_write", R"({"todos":[]})");
  const Receipt test_ok = QueriesBash("go test ./...");
  const Receipt test_failed = QueriesBash("go test ./...", false);
  const Receipt step = QueriesSignoff("Build");
  const Receipt write_a = QueriesWrite("src/a.txt");
  // Gives the mark one past the last receipt, from which nothing has been recorded yet. The case
  // that uses it captures it by reference, so it must stay alive until the loop below has run.
  auto len = [](const Ledger& l) { return static_cast<int64_t>(l.Len()); };

  std::vector<QueriesCase> cases = {
      {"any: empty ledger", {}, [](const Ledger& l) { return l.HasAnySuccessfulReceipt(); }, false},
      {"any: only failures",
       {test_failed, QueriesRead("a", false)},
       [](const Ledger& l) { return l.HasAnySuccessfulReceipt(); },
       false},
      {"any: one success",
       {test_failed, ask},
       [](const Ledger& l) { return l.HasAnySuccessfulReceipt(); },
       true},
      {"work: control tools only",
       {ask, todo, step, test_failed},
       [](const Ledger& l) { return l.HasSuccessfulWorkReceipt(); },
       false},
      {"work: a read",
       {ask, QueriesRead("a")},
       [](const Ledger& l) { return l.HasSuccessfulWorkReceipt(); },
       true},
      {"todo progress: todo_write and reads do not count",
       {todo, QueriesRead("a"), QueriesCall("glob", R"({"pattern":"*"})", true, true)},
       [](const Ledger& l) { return l.HasSuccessfulTodoProgressReceipt(); },
       false},
      {"todo progress: ask counts",
       {todo, ask},
       [](const Ledger& l) { return l.HasSuccessfulTodoProgressReceipt(); },
       true},
      {"todo progress: complete_step counts",
       {step},
       [](const Ledger& l) { return l.HasSuccessfulTodoProgressReceipt(); },
       true},
      {"todo write: empty list counts",
       {empty_todo},
       [](const Ledger& l) { return l.HasSuccessfulTodoWrite(); },
       true},
      {"todo write: failed one does not",
       {QueriesTodos({{"a", "pending"}}, false)},
       [](const Ledger& l) { return l.HasSuccessfulTodoWrite(); },
       false},
      {"criteria: empty list is none",
       {empty_todo},
       [](const Ledger& l) { return l.HasSuccessfulAcceptanceCriteria(); },
       false},
      {"criteria: a list",
       {empty_todo, todo},
       [](const Ledger& l) { return l.HasSuccessfulAcceptanceCriteria(); },
       true},
      {"verification: failed test run",
       {test_failed, QueriesBash("ls")},
       [](const Ledger& l) { return l.HasSuccessfulVerificationCommand(); },
       false},
      {"verification: test run",
       {test_ok},
       [](const Ledger& l) { return l.HasSuccessfulVerificationCommand(); },
       true},
      {"write or command since Len",
       {write_a, test_ok},
       [&](const Ledger& l) { return l.HasWriteOrCommandSince(len(l)); },
       false},
      {"write or command since a negative mark",
       {write_a, QueriesRead("a")},
       [](const Ledger& l) { return l.HasWriteOrCommandSince(-5); },
       true},
      {"write or command since includes the mark",
       {QueriesRead("a"), test_ok},
       [](const Ledger& l) { return l.HasWriteOrCommandSince(1); },
       true},
      {"write or command: failed bash",
       {test_failed, QueriesRead("a")},
       [](const Ledger& l) { return l.HasWriteOrCommandSince(0); },
       false},
      {"command: blank",
       {test_ok},
       [](const Ledger& l) { return l.HasSuccessfulCommand("  "); },
       false},
      {"command: matches trimmed",
       {test_ok},
       [](const Ledger& l) { return l.HasSuccessfulCommand(" go test ./... "); },
       true},
      {"command: only a failed run",
       {test_failed},
       [](const Ledger& l) { return l.HasSuccessfulCommand("go test ./..."); },
       false},
      {"failed command",
       {test_failed},
       [](const Ledger& l) { return l.HasFailedCommand("go test ./..."); },
       true},
      {"failed command: only a success",
       {test_ok},
       [](const Ledger& l) { return l.HasFailedCommand("go test ./..."); },
       false},
      {"command after: run at the index itself",
       {QueriesRead("a"), test_ok},
       [](const Ledger& l) { return l.HasSuccessfulCommandAfter("go test ./...", 1); },
       false},
      {"command after: run after the index",
       {QueriesRead("a"), test_ok},
       [](const Ledger& l) { return l.HasSuccessfulCommandAfter("go test ./...", 0); },
       true},
      {"command after -1 covers position 0",
       {test_ok},
       [](const Ledger& l) { return l.HasSuccessfulCommandAfter("go test ./...", -1); },
       true},
      {"bash mentions: paths in different commands, any case and separator",
       {QueriesBash("cat src/a.txt"), QueriesBash("wc -l B.TXT")},
       [](const Ledger& l) {
         // The C++ literal holds one backslash. After lower-casing and slash conversion the first
         // path is found in the first command and the second in the other, so both count although
         // no command names both.
         return l.HasSuccessfulBashMentioningPaths(Paths{"Src\\A.txt", "b.txt"});
       },
       true},
      {"bash mentions: one only in a failed command",
       {QueriesBash("cat src/a.txt"), QueriesBash("wc -l b.txt", false)},
       [](const Ledger& l) {
         // The second path occurs just in the failed command, and one path without a mention makes
         // the answer false.
         return l.HasSuccessfulBashMentioningPaths(Paths{"src/a.txt", "b.txt"});
       },
       false},
      {"bash mentions: no usable path",
       {QueriesBash("cat a")},
       [](const Ledger& l) {
         // Both entries must be dropped and the empty request refused. If the blank one stayed in,
         // it would be found in "cat a", which contains a space.
         return l.HasSuccessfulBashMentioningPaths(Paths{" ", ""});
       },
       false},
      {"write: two paths by two receipts",
       {QueriesWrite("a.txt"), QueriesWrite("B.txt")},
       [](const Ledger& l) {
         // The request spells both paths differently from the writes; they meet because both sides
         // are normalized. Each write crosses off one path.
         return l.HasSuccessfulWrite(Paths{"A.TXT", "./b.txt"});
       },
       true},
      {"write: a read does not count",
       {QueriesWrite("a.txt"), QueriesRead("b.txt")},
       [](const Ledger& l) {
         // The write crosses off a.txt, but b.txt was merely read and stays open.
         return l.HasSuccessfulWrite(Paths{"a.txt", "b.txt"});
       },
       false},
      {"write: failed write does not count",
       {QueriesWrite("a.txt", false)},
       [](const Ledger& l) { return l.HasSuccessfulWrite(Paths{"a.txt"}); },
       false},
      {"write: no usable path",
       {QueriesWrite("a.txt")},
       [](const Ledger& l) { return l.HasSuccessfulWrite(Paths{""}); },
       false},
      {"read or write: a read and a write",
       {QueriesWrite("a.txt"), QueriesRead("b.txt")},
       [](const Ledger& l) {
         // The same receipts as in the failing write case above; here the read crosses off b.txt
         // too.
         return l.HasSuccessfulReadOrWrite(Paths{"a.txt", "b.txt"});
       },
       true},
      {"anchor read: limit 0",
       {write_a, QueriesRead("src/a.txt", true, R"(,"limit":0)")},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{"SRC/A.txt"}, 0); },
       true},
      {"anchor read: offset 5",
       {write_a, QueriesRead("src/a.txt", true, R"(,"offset":5)")},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{"src/a.txt"}, 0); },
       false},
      {"anchor read: before the write",
       {QueriesRead("src/a.txt"), write_a},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{"src/a.txt"}, 1); },
       false},
      {"anchor read: another file",
       {write_a, QueriesRead("src/b.txt")},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{"src/a.txt"}, 0); },
       false},
      {"anchor read: undecodable arguments",
       {write_a,
        [] {
          Receipt r = QueriesRead("src/a.txt");
          // The arguments are replaced after the receipt was built, so its tool name, paths and
          // Read flag still fit and the refusal comes from the decoding alone.
          r.Args = "{not json";
          return r;
        }()},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{"src/a.txt"}, 0); },
       false},
      {"anchor read: no usable path",
       {QueriesRead("a")},
       [](const Ledger& l) { return l.HasSuccessfulAnchorRefreshReadAfter(Paths{" "}, -1); },
       false},
      {"complete_step after: at the index",
       {step},
       [](const Ledger& l) { return l.HasSuccessfulCompleteStepAfter(0); },
       false},
      {"complete_step after -1",
       {step},
       [](const Ledger& l) { return l.HasSuccessfulCompleteStepAfter(-1); },
       true},
  };
  for (const auto& c : cases) {
    // A fresh ledger per row keeps positions starting at 0 and rows independent of one another.
    Ledger l;
    QueriesFill(l, c.receipts);
    EXPECT_EQ(c.ask(l), c.want) << c.name;
  }
}

// Review of changes, the completed review and the delivery sign-off share one rule.
TEST(LedgerQueriesTest, ReviewAndSignoffScenarios) {
  // The write is the change under review in most rows. Its position is usually the index passed to
  // the question, so what follows it is what counts.
  const Receipt write_a = QueriesWrite("src/a.txt");
  const Receipt test_ok = QueriesBash("go test ./...");
  // Cites the same command that test_ok and the failed run record, so the sign-off rows turn on
  // where that run lies and how it ended.
  const Receipt signoff = QueriesSignoff("Build", true, "go test ./...");
  const Receipt review = QueriesCall("review", R"({"prompt":"look"})");
  // `bg` is pasted in as raw JSON and needs its leading comma; the rows use it to set
  // run_in_background.
  auto task_review = [](std::string_view bg) {
    return QueriesCall("task", R"({"profile":"review","prompt":"p")" + std::string(bg) + "}");
  };
  // Builds a passing report without findings for a single path, so the rows vary just the kind and
  // the path covered.
  auto report = [](std::string_view kind, std::string_view path) {
    return QueriesCall("review_report", R"({"kind":")" + std::string(kind) +
                                            R"(","verdict":"pass","reviewed_paths":[")" +
                                            std::string(path) + R"("],"findings":[]})");
  };

  // For the sign-off rows, take write 0, read 1, test 2, sign-off 3 with index 0: the search
  // starts at 1, the read at 1 reviews the change, and the run at 2 precedes 3, so the answer is
  // true. With the test moved to the front and index 1, the search starts at 2 and the run at 0 is
  // out of range, so it is false.
  std::vector<QueriesCase> cases = {
      {"review after -1: any read",
       {QueriesWrite("x"), QueriesRead("other")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(-1); },
       true},
      {"review after -1: a failed read",
       {QueriesRead("other", false)},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(-1); },
       false},
      {"review after Len",
       {write_a, QueriesRead("src/a.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(2); },
       false},
      {"review: git diff",
       {write_a, QueriesBash("git diff")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       true},
      {"review: read of the changed file",
       {write_a, QueriesRead("SRC/A.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       true},
      {"review: read of another file",
       {write_a, QueriesRead("src/b.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       false},
      {"review: read before the change",
       {QueriesRead("src/a.txt"), write_a},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(1); },
       false},
      {"review: cat of the changed file",
       {write_a, QueriesBash("cat src/a.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       true},
      {"review: a command that changes the file again",
       {write_a, QueriesBash("sed -i s/a/b/ src/a.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       false},
      {"review: a change without paths is reviewed by any read",
       {QueriesBash("make install"), QueriesRead("notes.txt")},
       [](const Ledger& l) { return l.HasSuccessfulReviewAfter(0); },
       true},
      {"completed review: review call without any mutation",
       {QueriesRead("a"), review},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       true},
      {"completed review: nothing",
       {QueriesRead("a")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: background review task",
       {task_review(R"(,"run_in_background":true)")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: foreground review task",
       {task_review(R"(,"run_in_background":false)")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       true},
      {"completed review: review task with undecodable arguments",
       {[] {
         Receipt r = QueriesCall("task", R"({"profile":"review"})");
         // Valid JSON but no object. The receipt keeps the profile it was built with, so it is
         // taken for a review task until its arguments are decoded, and is then refused.
         r.Args = "[1]";
         return r;
       }()},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: review call right after the change, nothing read",
       {write_a, review},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: change read, then review call",
       {write_a, QueriesRead("src/a.txt"), review},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       true},
      {"completed review: review before the latest change",
       {write_a, QueriesRead("src/a.txt"), review, QueriesWrite("src/b.txt")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: structured report covering the change",
       {write_a, report("review", "src/a.txt")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       true},
      {"completed review: structured report of another kind",
       {write_a, report("security", "src/a.txt")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"completed review: structured report not covering the change",
       {write_a, report("review", "docs/x.md")},
       [](const Ledger& l) { return l.HasCompletedReview(); },
       false},
      {"sign-off: verifier run before the index",
       {test_ok, write_a, QueriesRead("src/a.txt"), signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(1); },
       false},
      {"sign-off: verifier run after the index, changes reviewed",
       {write_a, QueriesRead("src/a.txt"), test_ok, signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(0); },
       true},
      {"sign-off: verifier run after the index, changes not reviewed",
       {write_a, test_ok, signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(0); },
       false},
      {"sign-off: review only after the sign-off",
       {write_a, test_ok, signoff, QueriesRead("src/a.txt")},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(0); },
       false},
      {"sign-off: git diff between the index and the sign-off",
       {write_a, test_ok, QueriesBash("git diff"), signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(0); },
       true},
      {"sign-off: no index needs no review",
       {test_ok, signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       true},
      {"sign-off: the cited command failed",
       {QueriesBash("go test ./...", false), signoff},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       false},
      {"sign-off: run after the sign-off",
       {signoff, test_ok},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       false},
      {"sign-off: cited command is not a verifier",
       {QueriesBash("echo ok"), QueriesSignoff("Build", true, "echo ok")},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       false},
      {"sign-off: failed complete_step",
       {test_ok, QueriesSignoff("Build", false, "go test ./...")},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       false},
      {"sign-off: manual evidence only",
       {test_ok, QueriesSignoff("Build")},
       [](const Ledger& l) { return l.HasSuccessfulDeliverySignoffAfter(-1); },
       false},
  };
  for (const auto& c : cases) {
    // Rows again get their own ledger, since the indexes in the questions count from its first
    // receipt.
    Ledger l;
    QueriesFill(l, c.receipts);
    EXPECT_EQ(c.ask(l), c.want) << c.name;
  }
}

// Seven receipts are recorded at positions 0 to 6. Those at 1, 2, 4 and 5 have a signature, so the
// result has four entries and its indexes do not match the positions.
TEST(LedgerQueriesTest, ProgressSignatures) {
  Ledger l;
  l.Record(QueriesWithOutput(QueriesRead("a"), 0));  // none
  l.Record(QueriesWithOutput(QueriesCall("read_file", R"({"path":"a","limit":2})", true, true),
                             10));  // read
  // The same call as the one before in other dress: padding, a line break, the keys in another
  // order and 2.0 for 2. It must give the same signature.
  l.Record(QueriesWithOutput(
      QueriesCall("read_file", "  {\"limit\": 2.0,\n \"path\": \"a\"} ", true, true), 10));
  l.Record(QueriesBash("go test ./...", false));           // none
  l.Record(QueriesBash("go test ./..."));                  // command
  l.Record(QueriesWrite("b"));                             // mutation
  l.Record(QueriesCall("todo_write", R"({"todos":[]})"));  // none

  // A negative mark and 0 start at the same place, as the comparison with -3 below confirms.
  auto sigs = l.SuccessfulProgressSignaturesSince(0);
  ASSERT_EQ(sigs.size(), 4u);
  using namespace std::string_literals;
  // The s suffix builds a std::string with its full length; as a plain C string the text would end
  // at the first NUL, after "read". The keys stand sorted, limit before path, as the canonical
  // form writes them.
  EXPECT_EQ(sigs[0], base::Sha256Hex("read\0read_file\0{\"limit\":2,\"path\":\"a\"}"s));
  EXPECT_EQ(sigs[1], sigs[0]) << "key order, white space and number form do not matter";
  // The test run is signed as "command", which shows that "go test" is not flagged as a mutation.
  // Its failed twin at position 3 adds nothing.
  EXPECT_EQ(sigs[2], base::Sha256Hex("command\0bash\0{\"command\":\"go test ./...\"}"s));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(sigs[3].size(), 64u);
  EXPECT_EQ(sigs[3], base::Sha256Hex("mutation\0write_file\0{\"content\":\"x\",\"path\":\"b\"}"s));

  EXPECT_EQ(l.SuccessfulProgressSignaturesSince(-3), sigs);
  EXPECT_EQ(l.SuccessfulProgressSignaturesSince(5), std::vector<std::string>{sigs[3]});
  // Seven receipts were recorded, so a mark of 7 lies one past the last.
  EXPECT_TRUE(l.SuccessfulProgressSignaturesSince(7).empty());

  // Arguments that are not JSON are signed as their trimmed text.
  Ledger raw;
  Receipt r = QueriesBash("ls");
  r.Args = "  not json ";
  // Cleared so that the receipt is signed as a command however "ls" is classified; a set flag
  // would change the kind and with it the hash.
  r.Mutation = false;
  raw.Record(r);
  // The outer spaces are gone from the expected text, while the space inside it stays.
  EXPECT_EQ(raw.SuccessfulProgressSignaturesSince(0),
            std::vector<std::string>{base::Sha256Hex("command\0bash\0not json"s)});
}

// One ledger serves all the list and index questions. The trailing numbers are the positions the
// expected indexes refer to.
TEST(LedgerQueriesTest, ListsAndIndexes) {
  Ledger l;
  l.Record(QueriesBash("a"));                                                           // 0
  l.Record(QueriesRead("r1.txt"));                                                      // 1
  l.Record(QueriesBash("b"));                                                           // 2
  // One receipt with two paths, counted as a write. Its paths are expected back in lower case and
  // in the order source, destination.
  l.Record(QueriesCall("move_file", R"({"source_path":"S","destination_path":"D"})"));  // 3
  l.Record(QueriesBash("c"));                                                           // 4
  l.Record(QueriesBash("d", false));                                                    // 5
  // A successful command that is a mutation but not a write, which drives the latest mutation and
  // the latest write apart.
  l.Record(QueriesBash("rm -rf build"));                                                // 6
  // Reads the same path the move named in upper case, so that the lists have a duplicate to merge.
  l.Record(QueriesRead("s"));                                                           // 7
  // A failed write at the very end, which the questions about successful writes must pass over.
  l.Record(QueriesWrite("w.txt", false));                                               // 8

  // Going back from the end, the command at 6 comes first, the failed one at 5 is skipped, and the
  // one at 4 fills the limit.
  EXPECT_EQ(l.SuccessfulCommands(2), (std::vector<std::string>{"rm -rf build", "c"}));
  // A limit above the number of matches returns what there is, here four commands.
  EXPECT_EQ(l.SuccessfulCommands(10), (std::vector<std::string>{"rm -rf build", "c", "b", "a"}));
  EXPECT_TRUE(l.SuccessfulCommands(0).empty());
  EXPECT_TRUE(l.SuccessfulCommands(-1).empty());

  EXPECT_EQ(l.TouchedPaths(1, false), Paths{"s"});
  // The read at 7 gives s. The move at 3 names s again, which is skipped, and d; the read at 1
  // adds r1.txt.
  EXPECT_EQ(l.TouchedPaths(10, false), (Paths{"s", "d", "r1.txt"}));
  // With writes only, the read at 7 is passed over, so s now comes from the move at 3, followed by
  // d.
  EXPECT_EQ(l.TouchedPaths(10, true), (Paths{"s", "d"}));
  EXPECT_EQ(l.TouchedPaths(1, true), Paths{"s"});
  EXPECT_TRUE(l.TouchedPaths(0, false).empty());

  // The failed write at 8 is ignored and the command at 6 is no write, which leaves the move at 3.
  EXPECT_EQ(l.LatestSuccessfulWriterIndex(), (std::pair<int64_t, bool>{3, true}));
  // The command at 6 is the newest mutation, later than the move.
  EXPECT_EQ(l.LatestSuccessfulMutationIndex(), (std::pair<int64_t, bool>{6, true}));
  // The blanks and the upper case are normalized away, so the path matches the move's destination.
  EXPECT_EQ(l.LatestSuccessfulWriteIndex(Paths{" D "}), (std::pair<int64_t, bool>{3, true}));
  // A usable path was searched for without success, because its single write failed; that gives
  // -1.
  EXPECT_EQ(l.LatestSuccessfulWriteIndex(Paths{"w.txt"}), (std::pair<int64_t, bool>{-1, false}));
  // No usable path remains, so the query returns before it searches, and the index is 0 instead of
  // -1.
  EXPECT_EQ(l.LatestSuccessfulWriteIndex(Paths{"", "  "}), (std::pair<int64_t, bool>{0, false}));

  // An empty ledger gives the same not-found pair as a search without a match.
  Ledger empty;
  EXPECT_EQ(empty.LatestSuccessfulWriterIndex(), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_EQ(empty.LatestSuccessfulMutationIndex(), (std::pair<int64_t, bool>{-1, false}));
}

// Three questions read the latest list, and in all of them the flag means that a list exists, not
// that it holds something of interest.
TEST(LedgerQueriesTest, LatestTodos) {
  Ledger l;
  // Without a receipt there is no list, so the three flags are false.
  EXPECT_FALSE(l.LatestTodos().second);
  EXPECT_FALSE(l.IncompleteLatestTodos().second);
  EXPECT_FALSE(l.MatchLatestTodoStep("1").second);

  l.Record(QueriesTodos({{"Old", "pending"}}));
  // This is the list that has to win: it is newer than the first, and the one after it failed. The
  // third entry has a blank status to show how that is read.
  l.Record(QueriesTodos({{"Build", "completed"}, {"Test", "in_progress"}, {"Ship", " "}}));
  l.Record(QueriesTodos({{"Failed list", "pending"}}, false));

  auto [todos, found] = l.LatestTodos();
  ASSERT_TRUE(found);
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[1].Content, "Test");

  auto [open, open_found] = l.IncompleteLatestTodos();
  ASSERT_TRUE(open_found);
  // "Build" is completed, so two entries are left open.
  ASSERT_EQ(open.size(), 2u);
  // Positions count from 1: "Test" stands second in the list.
  EXPECT_EQ(open[0].Index, 2);
  // The blank status of "Ship" is reported as "pending".
  EXPECT_EQ(open[1].Status, "pending");

  // A blank step is refused before the list is looked at, so the flag is false although a list
  // exists.
  EXPECT_FALSE(l.MatchLatestTodoStep("   ").second);
  // The match ignores case: "test" finds "Test".
  auto [m, m_found] = l.MatchLatestTodoStep("test");
  EXPECT_TRUE(m_found);
  EXPECT_TRUE(m.Found);
  EXPECT_EQ(m.Index, 2);
  // A step that matches nothing still has the flag true, since there was a list to search; Found
  // carries the miss.
  auto [miss, miss_found] = l.MatchLatestTodoStep("deploy");
  EXPECT_TRUE(miss_found);
  EXPECT_FALSE(miss.Found);
}

// Compares a proposed list with the recorded one and reports the entries newly marked completed
// that no sign-off supports.
TEST(LedgerQueriesTest, UnverifiedCompletions) {
  using Items = std::vector<std::pair<std::string, std::string>>;
  auto items = [](const Items& in) {
    std::vector<TodoItem> out;
    for (const auto& [c, s] : in) out.push_back(TodoItem{c, s, "Doing " + c, 0});
    return out;
  };
  // The first entry is already completed here, so no row expects position 1 to be reported; the
  // second and third still need proof.
  const Items before = {{"Build the parser", "completed"},
                        {"Write the tests", "in_progress"},
                        {"Update the docs", "pending"}};
  // The blanks around the last status check that the query normalizes the proposed list before it
  // compares.
  const Items after = {{"Build the parser", "completed"},
                       {"Write the tests", "completed"},
                       {"Update the docs", " completed "}};
  struct Case {
    std::string name;
    std::vector<Receipt> receipts;
    std::vector<int64_t> unverified;  // positions reported
    bool found = true;
  };
  // In the row with a failed sign-off after progress, the list is at 0, the write at 1 and the
  // sign-off at 2. The write counts as progress, so the failed sign-off is accepted for step 2 and
  // only position 3 is reported. With a read in place of the write, or the write before the list,
  // both 2 and 3 remain.
  std::vector<Case> cases = {
      {"no todo_write", {QueriesRead("a")}, {}, false},
      {"no todo_write but a failed one", {QueriesTodos(before, false)}, {}, false},
      {"nothing signed off", {QueriesTodos(before)}, {2, 3}},
      {"signed off by step number", {QueriesTodos(before), QueriesSignoff("2")}, {3}},
      {"signed off by text, before the latest list",
       {QueriesSignoff("update the docs"), QueriesTodos(before)},
       {2}},
      {"failed sign-off without progress",
       {QueriesTodos(before), QueriesSignoff("2", false)},
       {2, 3}},
      {"failed sign-off after progress",
       {QueriesTodos(before), QueriesWrite("t_test.go"), QueriesSignoff("2", false)},
       {3}},
      {"failed sign-off after reads only",
       {QueriesTodos(before), QueriesRead("t_test.go"), QueriesSignoff("2", false)},
       {2, 3}},
      {"progress before the latest list does not count",
       {QueriesWrite("t_test.go"), QueriesTodos(before), QueriesSignoff("2", false)},
       {2, 3}},
      {"failed sign-off without proof",
       {QueriesTodos(before), QueriesWrite("t_test.go"),
        QueriesCall("complete_step", R"({"step":"2"})", false)},
       {2, 3}},
  };
  for (const auto& c : cases) {
    Ledger l;
    QueriesFill(l, c.receipts);
    // Every row proposes the same new list, so the recorded receipts alone decide what is
    // reported.
    auto [got, found] = l.UnverifiedCompletedTodos(items(after));
    EXPECT_EQ(found, c.found) << c.name;
    std::vector<int64_t> positions;
    for (const auto& m : got) positions.push_back(m.Index);
    EXPECT_EQ(positions, c.unverified) << c.name;
  }

  // The rows compare positions; this part checks the remaining fields of a reported entry as well.
  Ledger l;
  l.Record(QueriesTodos(before));
  auto [got, found] = l.UnverifiedCompletedTodos(items(after));
  ASSERT_TRUE(found);
  ASSERT_EQ(got.size(), 2u);
  // The status is the plain "completed", without the blanks it was given with, and the position
  // counts from 1.
  EXPECT_EQ(got[1],
            (TodoStepMatch{true, 3, "Update the docs", "completed", "Doing Update the docs"}));
}

// Works on a message history instead of a ledger: the calls say what was attempted, and the tool
// results tied to them by ID say what failed.
TEST(LedgerQueriesTest, PathsProvenInSession) {
  auto assistant = [](std::vector<provider::ToolCall> calls) {
    provider::Message m;
    m.Role = std::string(provider::RoleAssistant);
    m.ToolCalls = std::move(calls);
    return m;
  };
  // The beginning of `content` decides: "error:" or "blocked:" marks the call with this ID as
  // failed, while other text leaves it standing.
  auto result = [](std::string id, std::string content) {
    provider::Message m;
    m.Role = std::string(provider::RoleTool);
    m.ToolCallID = std::move(id);
    m.Content = std::move(content);
    return m;
  };
  auto call = [](std::string id, std::string name, std::string args) {
    provider::ToolCall c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Arguments = std::move(args);
    return c;
  };
  // Calls 3 and 4 end up as failed, by the two different prefixes. Calls 1, 2 and 5 stand. The
  // doubled backslash in the raw string is a JSON escape, so the path of call 1 is Src\A.txt.
  std::vector<provider::Message> messages = {
      assistant({call("1", "write_file", R"({"path":"Src\\A.txt","content":""})"),
                 call("2", "read_file", R"({"path":"b.txt"})")}),
      result("1", "wrote 0 bytes"),
      result("2", "contents"),
      assistant({call("3", "write_file", R"({"path":"c.txt"})"),
                 call("4", "edit_file", R"({"path":"d.txt"})"),
                 call("5", "glob", R"({"pattern":"e.txt","path":"e.txt"})")}),
      result("3", "error: no such directory"),
      result("4", "blocked: outside the workspace"),
      result("5", "e.txt"),
      result("", "error: a result without an id marks nothing"),
  };
  // A write proves its path even when just writes are accepted, and the separator and case do not
  // matter.
  EXPECT_TRUE(PathsProvenInSession(messages, Paths{"src/a.txt"}, true));
  // Two calls share the proof: the write covers the first path and the read the second.
  EXPECT_TRUE(PathsProvenInSession(messages, Paths{"SRC/A.TXT", "b.txt"}, false));
  // The same read is not accepted once writes are required.
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{"b.txt"}, true));
  // The call that names this path failed with an error, so it proves nothing, and neither does the
  // blocked one in the next check.
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{"c.txt"}, false));
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{"d.txt"}, false));
  // The glob succeeded and names e.txt, but that makes it neither a read nor a write of the file.
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{"e.txt"}, false));
  // One unproven path is enough to make the answer false, although the other was written.
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{"src/a.txt", "c.txt"}, false));
  // A blank path leaves nothing to prove, which is answered with false and not with a trivial yes.
  EXPECT_FALSE(PathsProvenInSession(messages, Paths{" "}, false));
  EXPECT_FALSE(PathsProvenInSession({}, Paths{"src/a.txt"}, false));
}

// Queries run while receipts are recorded; the multi-pass ones evaluate their own copy.
TEST(LedgerQueriesTest, AnswersWhileRecording) {
  Ledger l;
  // This receipt takes position 0 and gives UnverifiedCompletedTodos a list to compare with from
  // the start.
  l.Record(QueriesTodos({{"Build", "in_progress"}}));
  // Written by this thread and read by the askers, so it has to be atomic.
  std::atomic<bool> done = false;
  // A jthread joins when destroyed. The vector is declared after the ledger and the flag the
  // threads use, so it is destroyed before them.
  std::vector<std::jthread> askers;
  for (int t = 0; t < 2; ++t) {
    askers.emplace_back([&] {
      // Each asker has its own list; the ledger and the flag are what the threads share.
      std::vector<TodoItem> next = {TodoItem{"Build", "completed", "", 0}};
      while (!done) {
        // The answers are thrown away because they depend on how far recording has come. What
        // matters is that the calls run alongside Record.
        l.HasCompletedReview();
        l.HasSuccessfulDeliverySignoffAfter(0);
        l.HasSuccessfulReviewAfter(-1);
        l.UnverifiedCompletedTodos(next);
        l.TouchedPaths(5, false);
        l.SuccessfulProgressSignaturesSince(0);
        l.HasSuccessfulBashMentioningPaths(Paths{"a.txt"});
      }
    });
  }
  // Each round adds a write, a test run and a sign-off that cites it, so round i fills positions
  // 3i + 1 to 3i + 3.
  for (int i = 0; i < 300; ++i) {
    l.Record(QueriesWrite("f" + std::to_string(i)));
    l.Record(QueriesBash("go test ./..."));
    l.Record(QueriesSignoff("Build", true, "go test ./..."));
  }
  // Must come before the clear below: clearing joins the threads, and their loops end only once
  // the flag is set, so the reverse order would wait forever.
  done = true;
  askers.clear();
  EXPECT_EQ(l.Len(), 901u);
  // The last write is at 898, its test run at 899 and the sign-off at 900. No receipt after the
  // write reviews it, so the sign-off does not count.
  EXPECT_FALSE(l.HasSuccessfulDeliverySignoffAfter(l.LatestSuccessfulMutationIndex().first));
  // With -1 no review is needed, and the first round is enough: the run at 2 comes before the
  // sign-off at 3 that cites it.
  EXPECT_TRUE(l.HasSuccessfulDeliverySignoffAfter(-1));
}

}  // namespace
}  // namespace kestovan::evidence
