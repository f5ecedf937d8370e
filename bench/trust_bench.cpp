// Workspace trust as runtime assembly asks for it: `Trusted` of a workspace with a project
// "kestovan.toml" (~1 KB) and ".kestovan/settings.json" (~0.5 KB), the state file holding 50
// trusted workspaces; and the whole `ApplyWorkspaceTrust` of an untrusted one (the project file
// read alone, the user file and defaults read without it, the hooks counted). ReadAndHashFloor
// is what `Trusted` cannot avoid: reading the three files and hashing two of them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "config/load/load.h"
#include "fileutil/atomic.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace {

namespace fs = std::filesystem;

// Three fixed sections, then six language server tables. The {0} index repeats one argument: i = 2
// gives lang2, lang2-server and the extensions .l2 and .m2.
std::string projectToml() {
  std::string text =
      "[permissions]\nmode = \"allow\"\nallow = [\"Bash(make:*)\", \"Bash(go test:*)\"]\n"
      "deny = [\"Bash(rm -rf:*)\"]\n[sandbox]\nallow_write = [\"/tmp/build\"]\nnetwork = true\n"
      "[statusline]\ncommand = \"./scripts/status\"\n";
  for (int i = 0; i < 6; ++i) {
    text += fmt::format(
        "[lsp.servers.lang{0}]\ncommand = \"lang{0}-server\"\nargs = [\"--stdio\"]\n"
        "language_id = \"lang{0}\"\nextensions = [\".l{0}\", \".m{0}\"]\n",
        i);
  }
  return text;
}

constexpr std::string_view kSettingsJson = R"({"hooks": {
  "SessionStart": [{"command": "./scripts/session-start", "description": "prepare"}],
  "PreToolUse": [{"match": "bash", "command": "./scripts/check", "timeout": 2000}],
  "Stop": [{"command": "./scripts/notify", "env": {"CHANNEL": "builds"}}]
}})";

// Gives each run its own temporary tree with home, state and workspace. work_ itself stays
// untrusted after SetUp; a benchmark that needs it trusted calls Trust before its loop.
class TrustFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    std::string tmpl = (fs::temp_directory_path() / "kestovan-trustbench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // path only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    work_ = root_ + "/work";
    fs::create_directories(root_ + "/home");
    fs::create_directories(work_ + "/.kestovan");
    // The stream is a temporary: it is flushed and closed at the end of the statement, before
    // anything reads the file.
    std::ofstream(root_ + "/home/config.toml") << "[permissions]\nallow = [\"Read\"]\n";
    std::ofstream(work_ + "/kestovan.toml") << projectToml();
    std::ofstream(work_ + "/.kestovan/settings.json") << kSettingsJson;
    // Must be in place before the first Trust call below, so that the records land in the state
    // folder under root_, where ReadAndHashFloor reads them.
    env_ = std::make_unique<kestovan::base::env::ScopedOverride>(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", root_ + "/home"},
                                           {"KESTOVAN_STATE_HOME", root_ + "/state"},
                                           {"HOME", root_}});
    // With work_ trusted on top, the state file holds 50 records; in the benchmarks that leave it
    // untrusted, 49.
    for (int i = 0; i < 49; ++i) {
      const std::string other = fmt::format("{}/other{}", root_, i);
      fs::create_directories(other);
      // Trust returns an error value that tests true on failure. A missing record would change
      // what is measured, so the process stops.
      if (kestovan::trust::Trust(kestovan::base::Background(), other)) std::abort();
    }
  }

  void TearDown(const benchmark::State&) override {
    // The override ends before the folders it points to are deleted.
    env_.reset();
    fs::remove_all(root_);
  }

 protected:
  std::string root_, work_;
  std::unique_ptr<kestovan::base::env::ScopedOverride> env_;
};

BENCHMARK_F(TrustFixture, Trusted)(benchmark::State& state) {
  if (kestovan::trust::Trust(kestovan::base::Background(), work_)) std::abort();
  for (auto _ : state) {
    bool trusted = kestovan::trust::Trusted(work_);
    // Guards the measurement: a false answer would mean another path was timed.
    if (!trusted) std::abort();
    benchmark::DoNotOptimize(trusted);
  }
}

// The floor: reading the three files and hashing the two project files, nothing else.
BENCHMARK_F(TrustFixture, ReadAndHashFloor)(benchmark::State& state) {
  if (kestovan::trust::Trust(kestovan::base::Background(), work_)) std::abort();
  // The state file has to stay first, because the loop tells it from the project files by
  // position.
  const std::string files[] = {root_ + "/state/workspace-trust.json", work_ + "/kestovan.toml",
                               work_ + "/.kestovan/settings.json"};
  for (auto _ : state) {
    std::string digests;
    for (const std::string& f : files) {
      auto data = kestovan::fileutil::ReadFile(f);
      if (!data) std::abort();
      // Compares addresses to skip the first entry, which is read but not hashed.
      if (&f != &files[0]) digests += kestovan::base::Sha256Hex(*data);
    }
    benchmark::DoNotOptimize(digests);
  }
}

// The negative answer: work_ has no record among the 49 others.
BENCHMARK_F(TrustFixture, TrustedWithoutRecord)(benchmark::State& state) {
  for (auto _ : state) {
    bool trusted = kestovan::trust::Trusted(work_);
    if (trusted) std::abort();
    benchmark::DoNotOptimize(trusted);
  }
}

BENCHMARK_F(TrustFixture, ApplyWorkspaceTrustUntrusted)(benchmark::State& state) {
  // Loaded once outside the loop, so only applying the trust decision is timed.
  auto cfg = kestovan::config::LoadForRootReadOnly(work_);
  if (!cfg) std::abort();
  for (auto _ : state) {
    auto applied = kestovan::trust::ApplyWorkspaceTrust(*cfg, work_);
    // A notice shows that the workspace was handled as untrusted; without one the figure would
    // describe another case.
    if (applied.notice.empty()) std::abort();
    benchmark::DoNotOptimize(applied);
  }
}

}  // namespace

BENCHMARK_MAIN();
