// The recovery copy sweep over 20 project folders of 500 saved sessions each (target under 2 s a
// sweep): most are plain sessions, and one in ten is a recovery copy that stays (half too young,
// half holding what its parent lacks), so every sweep does the whole scan and moves nothing. The
// first sweep fills the coverage verdicts; the ones measured find them cached.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop_sessions_bench_tree.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/storage.h"

namespace {

using namespace kestovan;
using provider::Message;

constexpr int kFolders = 20;
constexpr int kSessions = 500;

std::vector<Message> conversation(int i) {
  return {Message{.Role = "user", .Content = "session " + std::to_string(i) + ": fix the test"},
          Message{.Role = "assistant", .Content = "The loop ends one step early; fixed."}};
}

bool save(const std::string& path, std::vector<Message> msgs) {
  session::Session s;
  s.Replace(std::move(msgs));
  return !session::Save(s, path);
}

// A recovery copy of parentID holding msgs, last updated at updated.
bool saveCopy(const std::string& path, const std::vector<Message>& msgs,
              const std::string& parentID, base::Time updated) {
  if (!save(path, msgs)) return false;
  auto stored = session::LoadBranchMeta(path);
  session::BranchMeta meta = stored && *stored ? **stored : session::BranchMeta{};
  meta.Recovered = true;
  meta.RecoveryDigest = session::digestString(session::digestSessionMessages(msgs));
  meta.ParentID = parentID;
  meta.ForkTurn = -1;
  meta.UpdatedAt = updated;
  return !session::SaveBranchMetaPreserveUpdated(path, meta);
}

void BM_RecoveryGCSweep20x500(benchmark::State& state) {
  using std::chrono::hours;
  desktopbench::SessionFolder folder;
  auto app = folder.app("");
  const base::Time now = app->clock->Now();
  for (int p = 0; p < kFolders; ++p) {
    const std::string root = folder.work() + "-p" + std::to_string(p);
    std::filesystem::create_directories(root);
    (void)desktop::addProject(root, "");
    const std::string dir = desktop::desktopSessionDir(root);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = "20250301-100000." + std::to_string(100000000 + i) + "-s";
      bool ok = true;
      if (i % 10 != 9) {
        ok = save(dir + "/" + id + ".jsonl", conversation(i));
      } else {
        // The copy of the session just before it.
        const std::string parent = "20250301-100000." + std::to_string(100000000 + i - 1) + "-s";
        std::vector<Message> msgs = conversation(i - 1);
        const bool young = i % 20 == 19;
        if (!young) msgs.push_back(Message{.Role = "user", .Content = "only in the copy"});
        ok = saveCopy(dir + "/" + parent + "-recovery-00000000000000" +
                          std::to_string(10 + i % 90) + ".jsonl",
                      msgs, parent, now - (young ? hours(2) : hours(48)));
      }
      if (!ok) {
        state.SkipWithError("cannot write the sessions");
        return;
      }
    }
  }
  if (app->sweepReclaimableRecoveryBranches() != 0) {
    state.SkipWithError("the first sweep moved a copy that should stay");
    return;
  }
  int moved = 0;
  for (auto _ : state) {
    moved = app->sweepReclaimableRecoveryBranches();
    benchmark::DoNotOptimize(moved);
  }
  state.counters["moved"] = moved;
  state.counters["sessions"] = kFolders * kSessions;
}
BENCHMARK(BM_RecoveryGCSweep20x500)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
