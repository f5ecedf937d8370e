// Saving a project configuration: a change made in the desktop or the chat renders the project
// delta, compares it with the file's own, merges what changed into the file's text, checks the
// result and writes it. A hand-written project file of about 60 KB with some fifteen tables and a
// long multi-line system prompt must save in a few milliseconds.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "config/edit/delta.h"
#include "config/edit/save.h"
#include "config/load/load_edit.h"

namespace {

using namespace kestovan::config;

// About 60 KB: comments in and above the tables, a 40 KB prompt, providers, MCP servers, a
// multi-line allow list and the usual tables.
std::string projectSaveFixture() {
  std::string text =
      "# Project configuration, edited by hand.\n"
      "default_model = \"gw/coder\"\n"
      "language = \"en\"\n\n"
      "# Look and feel\n[ui]\ntheme = \"dark\" # night shifts\nshow_reasoning = true\n\n"
      "[network]\nproxy_mode = \"env\"\nno_proxy = \"localhost,127.0.0.1\"\n\n"
      "[agent]\n# The house rules.\nsystem_prompt = \"\"\"\n";
  for (int i = 0; i < 560; ++i) {
    text += fmt::format(
        "Rule {}: keep changes small, quote \"paths\" and 'names', never # guess; see [section "
        "{}].\n",
        i, i);
  }
  text += "\"\"\"\ntemperature = 0.2\nmax_steps = 60 # ours\nplanner_model = \"gw/planner\"\n\n";
  for (int i = 0; i < 4; ++i) {
    text += fmt::format(
        "# Gateway {}\n[[providers]]\nname = \"gw{}\"\nkind = \"openai\"\n"
        "base_url = \"https://gw{}.example/v1\"\nmodels = [\"coder\", \"planner\", \"fast\"]\n"
        "api_key_env = \"GW{}_KEY\"\ncontext_window = 200000\n\n",
        i, i, i, i);
  }
  text += "[tools]\nenabled = [\"read\", \"write\", \"bash\"]\nbash_timeout_seconds = 120\n\n";
  text += "[tools.shell]\nprefer = \"bash\"\n\n[lsp]\nenabled = true\n\n";
  text += "[lsp.servers.go]\ncommand = \"gopls\"\nextensions = [\".go\"]\n\n";
  text += "[skills]\npaths = [\"skills\", \"more/skills\"]\nmax_depth = 3\n\n";
  text += "# Rules\n[permissions]\nmode = \"auto\"\nallow = [\n";
  for (int i = 0; i < 150; ++i) text += fmt::format("  \"Bash(tool-{} *)\", # rule {}\n", i, i);
  text += "]\ndeny = [\"Bash(rm -rf *)\"]\n\n";
  text += "[sandbox]\nallow_write = [\"/tmp\"]\nforbid_read = [\"/secret\"]\nnetwork = false\n\n";
  text += "[statusline]\ncommand = \"git branch --show-current\"\n\n";
  for (int i = 0; i < 3; ++i) {
    text += fmt::format(
        "[[plugins]]\nname = \"srv{}\"\ncommand = \"npx\"\nargs = [\"-y\", \"srv{}\"]\n"
        "env = {{ TOKEN = \"${{SRV{}_TOKEN}}\" }}\n\n",
        i, i, i);
  }
  return text;
}

struct SaveFixture {
  std::string dir;
  std::string path;
  std::string text;
  Config cfg;

  SaveFixture() {
    char tmpl[] = "/tmp/kestovan-save-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/kestovan.toml";
    text = projectSaveFixture();
    std::ofstream(path, std::ios::binary) << text;
    auto loaded = loadForEditStrict(path, false);
    if (loaded) cfg = std::move(loaded->config);
    cfg.ui.theme = "light";  // the change being saved
  }
  ~SaveFixture() { std::filesystem::remove_all(dir); }
};

void BM_ProjectDeltaAndMerge(benchmark::State& state) {
  SaveFixture f;
  size_t bytes = 0;
  for (auto _ : state) {
    auto next = projectSaveText(f.text, f.cfg, "linux");
    if (!next) state.SkipWithError(next.error().Message().c_str());
    bytes = next ? next->text.size() : 0;
    benchmark::DoNotOptimize(next);
  }
  state.counters["file_bytes"] = static_cast<double>(f.text.size());
  state.counters["saved_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectDeltaAndMerge)->Unit(benchmark::kMicrosecond);

void BM_ProjectDeltaOnly(benchmark::State& state) {
  SaveFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(RenderTOMLProjectDelta(&f.cfg));
}
BENCHMARK(BM_ProjectDeltaOnly)->Unit(benchmark::kMicrosecond);

// For scale: one decode of the file's text, as the save does it to compare and to check.
void BM_DecodeProjectFile(benchmark::State& state) {
  SaveFixture f;
  for (auto _ : state) {
    Config c = Default();
    benchmark::DoNotOptimize(DecodeTOML(f.text, c));
  }
}
BENCHMARK(BM_DecodeProjectFile)->Unit(benchmark::kMicrosecond);

// The whole save: read, delta, merge, check and the atomic write into a temporary folder.
void BM_ProjectSaveToDisk(benchmark::State& state) {
  SaveFixture f;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << f.text;
    state.ResumeTiming();
    kestovan::base::Error err = saveProjectIncrementalResolved(kestovan::base::Background(), f.cfg,
                                                               f.path, f.path, "linux");
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ProjectSaveToDisk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
