// The queries the final-answer readiness check asks of a turn ledger of 2,000 receipts, and the
// session proof over a saved conversation of 10,000 messages.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "evidence/ledger.h"
#include "provider/types.h"

namespace {

using namespace kestovan::evidence;
namespace provider = kestovan::provider;

constexpr int kReceipts = 2000;

std::string Path(int i) {
  return "src/pkg" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".go";
}

std::string PathArgs(const std::string& path, std::string_view rest = "") {
  return R"({"path":")" + path + "\"" + std::string(rest) + "}";
}

std::string BashArgs(std::string_view command) {
  return R"({"command":")" + std::string(command) + "\"}";
}

std::string SignoffArgs(int step, std::string_view command) {
  return R"({"step":")" + std::to_string(step) +
         R"(","result":"done","evidence":[{"kind":"verification","summary":"ran","command":")" +
         std::string(command) + R"("}]})";
}

// A working turn: reads, edits, searches, shell commands of several kinds, a todo list and
// sign-offs. With `late_change` the latest edit is near the end (the usual case); without it the
// only edit is the first receipt, so every "after the latest change" question scans the turn.
// Sign-offs cite a verifier that never ran, so the sign-off question never stops early.
std::vector<Receipt> Turn(bool late_change) {
  static const char* const kCommands[] = {"grep -rn Handler src | head -n 40",
                                          "ls -la src/pkg1",
                                          "git status --short",
                                          "go vet ./pkg/...",
                                          "cat go.mod",
                                          "go build ./... 2>&1 | tail -n 20",
                                          "find . -name '*.go' | wc -l",
                                          "go test ./pkg/... -run TestParse"};
  std::vector<Receipt> out;
  out.reserve(kReceipts);
  out.push_back(ReceiptFromToolCall(
      "todo_write",
      R"({"todos":[{"content":"Read the code","status":"completed"},)"
      R"({"content":"Change the parser","status":"in_progress"},{"content":"Run the tests","status":"pending"}]})",
      true, false));
  for (int i = 1; i < kReceipts; ++i) {
    const std::string path = Path(i);
    const bool edit_allowed = late_change || i == 1;
    switch (i % 10) {
      case 0:
      case 5:
        out.push_back(ReceiptFromToolCall("read_file", PathArgs(path), true, true));
        break;
      case 1:
        out.push_back(
            edit_allowed
                ? ReceiptFromToolCall("edit_file", PathArgs(path, R"(,"old":"a","new":"b")"), true,
                                      false)
                : ReceiptFromToolCall("grep", PathArgs("src", R"(,"pattern":"x")"), true, true));
        break;
      case 2:
      case 6:
      case 8:
        out.push_back(ReceiptFromToolCall("bash", BashArgs(kCommands[i % 8]), i % 7 != 0, false));
        break;
      case 3:
        out.push_back(
            ReceiptFromToolCall("grep", PathArgs("src", R"(,"pattern":"x")"), true, true));
        break;
      case 4:
        out.push_back(ReceiptFromToolCall("complete_step", SignoffArgs(2, "go test ./never/..."),
                                          true, false));
        break;
      case 7:
        out.push_back(ReceiptFromToolCall("read_file", PathArgs(path, R"(,"offset":10,"limit":40)"),
                                          true, true));
        break;
      default:
        out.push_back(ReceiptFromToolCall("glob", R"({"pattern":"**/*.go"})", true, true));
    }
    out.back().OutputBytes = 100;
  }
  return out;
}

Ledger& Filled(bool late_change) {
  static Ledger* late = nullptr;
  static Ledger* early = nullptr;
  Ledger*& l = late_change ? late : early;
  if (!l) {
    l = new Ledger;
    for (const auto& r : Turn(late_change)) l->Record(r);
  }
  return *l;
}

// One readiness check: the dozen questions, the project checks after the latest write and the
// review and sign-off questions after the latest change.
int Readiness(const Ledger& l) {
  int yes = 0;
  yes += l.HasAnySuccessfulReceipt();
  yes += l.HasSuccessfulWorkReceipt();
  yes += l.HasSuccessfulTodoProgressReceipt();
  yes += l.HasSuccessfulTodoWrite();
  yes += static_cast<int>(l.IncompleteLatestTodos().first.size());
  yes += l.HasSuccessfulVerificationCommand();
  auto [writer, wrote] = l.LatestSuccessfulWriterIndex();
  auto [mutation, mutated] = l.LatestSuccessfulMutationIndex();
  yes += l.HasSuccessfulCommandAfter("go test ./...", writer);
  yes += l.HasSuccessfulCommandAfter("golangci-lint run", writer);
  yes += l.HasSuccessfulCompleteStepAfter(mutation);
  yes += l.HasSuccessfulDeliverySignoffAfter(mutation);
  yes += l.HasSuccessfulReviewAfter(mutation);
  return yes + wrote + mutated;
}

void BM_ReadinessLateChange(benchmark::State& state) {
  const Ledger& l = Filled(true);
  for (auto _ : state) benchmark::DoNotOptimize(Readiness(l));
}
BENCHMARK(BM_ReadinessLateChange)->Unit(benchmark::kMillisecond);

void BM_ReadinessEarlyChange(benchmark::State& state) {
  const Ledger& l = Filled(false);
  for (auto _ : state) benchmark::DoNotOptimize(Readiness(l));
}
BENCHMARK(BM_ReadinessEarlyChange)->Unit(benchmark::kMillisecond);

// The sign-off question alone over the whole turn: about 200 sign-offs, each compared with the
// up to 600 shell commands before it.
void BM_DeliverySignoffWholeTurn(benchmark::State& state) {
  const Ledger& l = Filled(false);
  for (auto _ : state) benchmark::DoNotOptimize(l.HasSuccessfulDeliverySignoffAfter(0));
}
BENCHMARK(BM_DeliverySignoffWholeTurn)->Unit(benchmark::kMillisecond);

void BM_ProgressSignatures(benchmark::State& state) {
  const Ledger& l = Filled(true);
  for (auto _ : state) benchmark::DoNotOptimize(l.SuccessfulProgressSignaturesSince(0));
}
BENCHMARK(BM_ProgressSignatures)->Unit(benchmark::kMillisecond);

// 10,000 messages: 2,500 assistant messages with one call each (reads, edits, shell commands,
// searches), each followed by its result, some of them errors; the paths asked include one that
// no call proves, so every call is looked at.
std::vector<provider::Message> Conversation() {
  std::vector<provider::Message> out;
  out.reserve(10000);
  for (int i = 0; out.size() < 10000; ++i) {
    provider::Message user;
    user.Role = std::string(provider::RoleUser);
    user.Content = "continue";
    out.push_back(std::move(user));
    provider::Message a;
    a.Role = std::string(provider::RoleAssistant);
    a.Content = "Working on it.";
    provider::ToolCall call;
    call.ID = "call_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        call.Name = "read_file";
        call.Arguments = PathArgs(Path(i));
        break;
      case 1:
        call.Name = "edit_file";
        call.Arguments = PathArgs(Path(i), R"(,"old_string":"a","new_string":"b")");
        break;
      case 2:
        call.Name = "bash";
        call.Arguments = BashArgs("go test ./pkg/... && git diff --stat");
        break;
      default:
        call.Name = "grep";
        call.Arguments = PathArgs("src", R"(,"pattern":"func ")");
    }
    a.ToolCalls.push_back(call);
    out.push_back(std::move(a));
    provider::Message result;
    result.Role = std::string(provider::RoleTool);
    result.ToolCallID = call.ID;
    result.Content = i % 9 == 0 ? "error: something failed" : "ok";
    out.push_back(std::move(result));
    provider::Message note;
    note.Role = std::string(provider::RoleAssistant);
    note.Content = "Next.";
    out.push_back(std::move(note));
  }
  return out;
}

void BM_PathsProvenInSession10000(benchmark::State& state) {
  const auto messages = Conversation();
  const std::vector<std::string> paths{Path(1), "SRC\\PKG4\\FILE4.GO", "src/missing.go"};
  for (auto _ : state) benchmark::DoNotOptimize(PathsProvenInSession(messages, paths, false));
}
BENCHMARK(BM_PathsProvenInSession10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
