// Saving a project configuration merges a rendered delta into the project file's own text. A
// project file with a long multi-line system prompt and a dozen tables must merge in well under
// a few milliseconds: every replaced table costs one scan of the text.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "config/edit/tomledit.h"

namespace {

using namespace kestovan::config;

// Measures merging a rendered TOML delta into a large project file, and replacing a single key in
// that file. The prompt built here is the bulk of both texts; its quotes, # and [section n] look
// like TOML syntax but are plain text inside a multi-line string, so the edit code has to tell the
// two apart. Both inputs are fixed and built before the timed loops, so each iteration does the
// same work and only the edit is timed.
std::string longPrompt(int lines) {
  std::string prompt;
  for (int i = 0; i < lines; ++i) {
    prompt += fmt::format(
        "Rule {}: keep changes small, quote \"paths\" and 'names', never # guess; see [section "
        "{}].\n",
        i, i);
  }
  return prompt;
}

// About 60 KB: comments everywhere, a 40 KB prompt, providers, plugins and the usual tables.
std::string projectFile() {
  std::string text =
      "# Project configuration, edited by hand.\n"
      "config_version = 5\n"
      "default_model = \"p0/m0\" # the team's default\n\n"
      "[ui]\n# Dark suits the office.\ntheme = \"dark\"\n\n"
      "[network]\nproxy_mode = \"auto\"\n\n"
      "[agent]\n# The prompt every session starts with.\nsystem_prompt = \"\"\"\n";
  // The index is printed twice, so a line takes 87 to 91 bytes and 620 lines add 56,200 bytes, the
  // bulk of the file.
  text += longPrompt(620);
  // The closing quotes must come before temperature, which would otherwise become part of the
  // prompt; the key still belongs to [agent].
  text += "\"\"\"\ntemperature = 0.2\n\n";
  for (int i = 0; i < 8; ++i) {
    text += fmt::format(
        "# Provider {0}.\n[[providers]]\nname = \"p{0}\"\nkind = \"openai\"\n"
        "base_url = \"https://api{0}.example.test/v1\" # staging\napi_key_env = \"P{0}_KEY\"\n"
        "models = [\n  \"m0\", # fast\n  \"m1\",\n  \"m2\",\n]\ncontext_window = 200000\n\n",
        i);
  }
  // The allow array stays open at the end of this piece; the loop below adds its 60 entries and
  // the next append closes it.
  text +=
      "[tools]\nenabled = [\"bash\", \"read\", \"write\"]\n\n"
      "[tools.background_jobs]\nstalled_warning_seconds = 30\n\n"
      "[tools.shell]\nprefer = \"bash\"\n\n"
      "[lsp]\nenabled = true\n\n"
      "[skills]\npaths = [\"skills\"]\n\n"
      "[permissions]\nmode = \"ask\"\nallow = [\n";
  for (int i = 0; i < 60; ++i) text += fmt::format("  \"Bash(tool-{} *)\", # reviewed\n", i);
  text += "]\n\n[sandbox]\nnetwork = true\n\n[statusline]\ncommand = \"status.sh\"\n\n";
  for (int i = 0; i < 4; ++i) {
    text += fmt::format("[[plugins]]\nname = \"mcp{0}\"\ncommand = \"server{0}\"\n\n", i);
  }
  return text;
}

std::string delta() {
  // The two top-level keys must precede [ui]. default_model has another value than in the project
  // file, and language is a key that file lacks.
  std::string d = "default_model = \"p1/m1\"\nlanguage = \"en\"\n[ui]\ntheme = \"light\"\n\n";
  // Ten lines more than the project's prompt, so the two values differ and the long string cannot
  // count as unchanged.
  d += "[agent]\nsystem_prompt = \"\"\"\n" + longPrompt(630) + "\"\"\"\ntemperature = 0.3\n\n";
  for (int i = 0; i < 8; ++i) {
    d += fmt::format("[[providers]]\nname = \"p{0}\"\nkind = \"openai\"\nmodels = [\"m0\"]\n\n", i);
  }
  d += "[tools]\nenabled = [\"bash\"]\n\n[permissions]\nallow = [\"Read(**)\"]\n\n"
       "[sandbox]\nnetwork = false\n\n[statusline]\ncommand = \"other.sh\"\n\n";
  // Three entries against the project file's four: mcp3 has no counterpart here.
  for (int i = 0; i < 3; ++i) {
    d += fmt::format("[[plugins]]\nname = \"mcp{0}\"\ncommand = \"server{0}\"\n\n", i);
  }
  return d;
}

void BM_MergeTOMLDelta(benchmark::State& state) {
  const std::string existing = projectFile();
  const std::string d = delta();
  for (auto _ : state) benchmark::DoNotOptimize(mergeTOMLDelta(existing, d));
  state.counters["file_bytes"] = static_cast<double>(existing.size());
  // Throughput counts the project file alone; the delta, which is of similar size, is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * existing.size()));
}
BENCHMARK(BM_MergeTOMLDelta)->Unit(benchmark::kMicrosecond);

void BM_UpsertTOMLSectionKey(benchmark::State& state) {
  const std::string existing = projectFile();
  for (auto _ : state) {
    // The last argument is the whole assignment, key included. The list it replaces spans 62 lines
    // and lies behind the long prompt.
    benchmark::DoNotOptimize(
        upsertTOMLSectionKey(existing, "permissions", "allow", "allow = [\"Read(**)\"]"));
  }
}
BENCHMARK(BM_UpsertTOMLSectionKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
