// The status footer and its git runs.
// BM_FooterBlock/<width>: the whole footer of a busy chat (mode tag, hints, model group, git tag,
// cache, context, compaction, jobs, balance) in true colour, a pure function with no I/O; the
// target is under 0.5 ms at width 200.
// BM_GitStatus100kFiles: loadGitStatus of a repository of 100,000 committed files with 50
// changed and 20 untracked, under the footer's 700 ms limit. The repository is made once in a
// temporary folder (that takes a while) and removed at the end; "complete" is 1 when the load
// finished with the branch and the counts inside the limit.
//   chat_footer_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/footer.h"
#include "cli/gitstatus.h"
#include "cli/theme.h"
#include "gitrun/gitrun.h"
#include "tui/style.h"

namespace {

using namespace kestovan;

cli::statusFooterState busyFooter() {
  return {.label = "acme/coder-large-2025",
          .runtimeProfile = "delivery",
          .effortTag = cli::footerMetric("EFFORT", cli::bold("high")),
          .balance = "¥36.00",
          .git = {.Repo = "kestovan-workspace",
                  .Branch = "feature/status-footer",
                  .Added = 120,
                  .Removed = 31,
                  .Untracked = 4},
          .hasController = true,
          .cache = std::make_pair("turn hit 87.50% · avg 64.10%", 64.1),
          .contextUsed = 96000,
          .contextWindow = 128000,
          .compactRatio = 0.8,
          .jobsTag = "⚙ 2"};
}

void BM_FooterBlock(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  const int width = static_cast<int>(state.range(0));
  const cli::statusFooterState s = busyFooter();
  const std::string tag =
      cli::modeTagStyle(cli::modeDefaultColor, cli::modeTagDarkText).Render("Auto");
  for (auto _ : state) {
    std::string block = cli::renderStatusBlock(
        s, cli::composePrimaryStatusLine(tag, cli::idleStatusHint(false), false), width);
    benchmark::DoNotOptimize(block);
  }
  tui::SetColorProfile(tui::ColorProfile::kNone);
}
BENCHMARK(BM_FooterBlock)->Arg(40)->Arg(80)->Arg(200)->Unit(benchmark::kMicrosecond);

void mustGit(const std::string& repo, const std::vector<std::string>& args) {
  auto out = gitrun::runGit(base::Background(), repo, args);
  if (!out) {
    std::fprintf(stderr, "git %s: %s\n", args.front().c_str(), out.error().Message().c_str());
    std::abort();
  }
}

// The repository this run made, removed at the end.
std::string madeRepo;

// A repository of 100,000 files in 1,000 folders, committed, then 50 files changed and 20 new.
std::string hundredThousandFileRepo() {
  char tmpl[] = "/tmp/kestovan-footer-bench-XXXXXX";
  const std::string repo = mkdtemp(tmpl);
  madeRepo = repo;
  mustGit(repo, {"init", "-q", "-b", "main"});
  mustGit(repo, {"config", "user.email", "bench@example.com"});
  mustGit(repo, {"config", "user.name", "Bench"});
  mustGit(repo, {"config", "commit.gpgsign", "false"});
  for (int d = 0; d < 1000; ++d) {
    const std::string dir = fmt::format("{}/pkg{:03}", repo, d);
    std::filesystem::create_directory(dir);
    for (int f = 0; f < 100; ++f) {
      std::ofstream(fmt::format("{}/file{:02}.go", dir, f))
          << fmt::format("package pkg{}\n\nconst N{} = {}\n", d, f, f);
    }
  }
  mustGit(repo, {"add", "-A"});
  mustGit(repo, {"commit", "-q", "-m", "import"});
  for (int i = 0; i < 50; ++i) {
    std::ofstream(fmt::format("{}/pkg{:03}/file00.go", repo, i * 20), std::ios::app)
        << "// changed\n";
  }
  for (int i = 0; i < 20; ++i) std::ofstream(fmt::format("{}/new{}.txt", repo, i)) << "new\n";
  return repo;
}

void BM_GitStatus100kFiles(benchmark::State& state) {
  static const std::string repo = hundredThousandFileRepo();
  int complete = 0;
  int runs = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), cli::kGitStatusTimeLimit);
    auto st = cli::loadGitStatus(ctx, repo);
    cancel();
    runs++;
    if (st && st->Branch == "main" && st->Added == 50 && st->Untracked == 20) complete++;
  }
  state.counters["complete"] = runs > 0 ? static_cast<double>(complete) / runs : 0;
}
BENCHMARK(BM_GitStatus100kFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!madeRepo.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(madeRepo, ec);
  }
  return 0;
}
