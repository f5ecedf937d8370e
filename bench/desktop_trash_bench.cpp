// The session trash: DeleteSession of an idle 50 MB session that no tab shows (a rename of each
// file into the folder's trash; target under 100 ms), the same with the trash on another device
// (a tmpfs mounted on it: the copy and delete of the files; timed, no target), and the trash
// panel's list over 20 project folders of 200 trashed sessions each (target under 300 ms).
#include <benchmark/benchmark.h>
#include <sys/mount.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_dirs.h"
#include "desktop_sessions_bench_tree.h"

namespace {

using namespace kestovan;

// A transcript of about size bytes: one prompt, then long answers.
void writeLargeSession(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << R"({"role":"user","content":"summarise the build log","ts":1740823200000})" << '\n';
  const std::string answer = base::CompactJson(
      base::Json{{"role", "assistant"}, {"content", std::string(64 * 1024, 'x')}});
  for (size_t n = 0; n < size; n += answer.size() + 1) out << answer << '\n';
}

bool inTrash(const std::string& dir, const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(dir + "/.trash/" + name + "/" + name, ec);
}

void deleteLargeSession(benchmark::State& state, bool acrossDevices) {
  desktopbench::SessionFolder folder;
  // The active tab shows another session of the folder.
  auto app = folder.app(folder.writeSession(0, 2));
  // Across devices the folder's trash is a tmpfs of its own (mounting one needs the right to).
  const std::string trash = folder.dir() + "/.trash";
  bool mounted = false;
  if (acrossDevices) {
    std::filesystem::create_directories(trash);
    if (::mount("tmpfs", trash.c_str(), "tmpfs", 0, "size=256m") != 0) {
      state.SkipWithError("cannot mount a tmpfs on the trash folder (needs CAP_SYS_ADMIN)");
      return;
    }
    mounted = true;
  }
  const std::string name = "20250301-100000.big-s.jsonl";
  const std::string path = folder.dir() + "/" + name;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(folder.dir() + "/.trash/" + name, ec);
    writeLargeSession(path, 50u << 20);
    state.ResumeTiming();
    if (base::Error err = app->DeleteSession(path)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    if (!inTrash(folder.dir(), name)) {
      state.SkipWithError("the session did not reach the trash");
      break;
    }
    state.ResumeTiming();
  }
  if (mounted) (void)::umount2(trash.c_str(), MNT_DETACH);
}

void BM_DeleteSession50MB(benchmark::State& state) { deleteLargeSession(state, false); }
BENCHMARK(BM_DeleteSession50MB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DeleteSession50MBAcrossDevices(benchmark::State& state) {
  deleteLargeSession(state, true);
}
BENCHMARK(BM_DeleteSession50MBAcrossDevices)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListTrashedSessions20x200(benchmark::State& state) {
  desktopbench::SessionFolder folder;
  auto app = folder.app(folder.writeSession(0, 2));
  size_t want = 0;
  for (int p = 0; p < 20; ++p) {
    const std::string root = folder.work() + "-p" + std::to_string(p);
    std::filesystem::create_directories(root);
    (void)desktop::addProject(root, "");
    const std::string dir = desktop::desktopSessionDir(root);
    for (int i = 0; i < 200; ++i) {
      const std::string name =
          "20250301-100000." + std::to_string(100000000 + i) + "-s.jsonl";
      const std::string item = dir + "/.trash/" + name;
      std::filesystem::create_directories(item);
      std::ofstream(item + "/" + name)
          << base::CompactJson(base::Json{{"role", "user"},
                                          {"content", "trashed prompt " + std::to_string(i)},
                                          {"ts", 1'740'823'200'000 + int64_t(i) * 60'000}})
          << '\n'
          << R"({"role":"assistant","content":"done"})" << '\n';
      std::ofstream(item + "/.trash-meta.json")
          << base::CompactJson(
                 base::Json{{"key", name}, {"deletedAt", 1'750'000'000'000 + int64_t(i)}});
      ++want;
    }
  }
  // The first listing may write previews into the items' ".meta" files; the ones measured read
  // those.
  if (app->ListTrashedSessions().size() != want) {
    state.SkipWithError("the first listing did not list every trashed session");
    return;
  }
  size_t listed = 0;
  for (auto _ : state) {
    listed = app->ListTrashedSessions().size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["sessions"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListTrashedSessions20x200)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
