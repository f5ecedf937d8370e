// A tab's event sink: the cost of Emit on the emitting task (the controller's turn), which only
// updates the tab's side state and appends to the tab's queue (target: under 50 us an event), and
// the heap after 100,000 events through one tab (target: within 10 MB of its start).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "desktop/app.h"
#include "desktop/shell.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop_bench.h"
#include "event/event.h"

namespace {

using namespace kestovan;
using desktop::App;
using desktop::tabEventSink;
using desktop::WorkspaceTab;

// A shell that counts the events it is given and drops them.
class countingShell final : public desktop::Shell {
 public:
  base::Context Context() const override { return base::Background(); }
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void Unminimise() override {}
  void Maximise() override {}
  void ToggleMaximise() override {}
  bool IsMaximised() override { return false; }
  void Centre() override {}
  void SetPosition(int, int) override {}
  base::Result<std::vector<desktop::Screen>> Screens() override {
    return std::vector<desktop::Screen>{};
  }
  base::Result<std::string> MessageDialog(const desktop::DialogOptions&) override {
    return std::string("OK");
  }
  base::Result<bool> ConfirmDialog(const desktop::ConfirmDialogOptions&) override { return false; }
  base::Result<std::string> FolderDialog(const desktop::FolderDialogOptions&) override {
    return std::string();
  }
  base::Result<std::string> OpenFileDialog(const desktop::FileDialogOptions&) override {
    return std::string();
  }
  base::Result<std::string> SaveFileDialog(const desktop::FileDialogOptions&) override {
    return std::string();
  }
  base::Result<std::optional<std::string>> ClipboardImage() override {
    return std::optional<std::string>();
  }
  void Quit() override {}
  void Emit(std::string, base::Json) override {
    std::lock_guard lock(mu_);
    ++count_;
  }
  uint64_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
};

// One registered tab of an App, its sink delivering to the shell.
struct tabFixture {
  std::shared_ptr<App> app = desktop::NewApp();
  std::shared_ptr<countingShell> shell = std::make_shared<countingShell>();
  std::shared_ptr<WorkspaceTab> tab = std::make_shared<WorkspaceTab>("tab_bench");
  tabFixture() {
    tab->sink = std::make_shared<tabEventSink>(tab->ID, app.get(), shell);
    tab->sink->setRuntimeEpoch("epoch_0123456789abcdef01234567");
    std::unique_lock lock(app->mu);
    app->tabs[tab->ID] = tab;
  }
  void waitDelivered(uint64_t n) {
    while (shell->count() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_TabSinkEmit(benchmark::State& state) {
  tabFixture f;
  uint64_t n = 0;
  for (auto _ : state) f.tab->sink->Emit(desktopbench::TurnStreamEvent(n++));
  f.waitDelivered(n);
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_TabSinkEmit)->Unit(benchmark::kMicrosecond);

void BM_TabSinkHeap100k(benchmark::State& state) {
  constexpr uint64_t kEvents = 100000;
  for (auto _ : state) {
    tabFixture f;
    f.tab->sink->Emit(desktopbench::TurnStreamEvent(0));
    f.waitDelivered(1);
    size_t start = heapInUse();
    size_t peak = start;
    for (uint64_t i = 1; i <= kEvents; ++i) {
      f.tab->sink->Emit(desktopbench::TurnStreamEvent(i));
      if (i % 1000 == 0) peak = std::max(peak, heapInUse());
    }
    f.waitDelivered(kEvents + 1);
    // The drain task drops the emptied queue right after its last delivery.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t end = heapInUse();
    state.counters["heap_start_MB"] = static_cast<double>(start) / (1 << 20);
    state.counters["heap_peak_growth_MB"] = static_cast<double>(peak - start) / (1 << 20);
    state.counters["heap_end_growth_MB"] =
        (static_cast<double>(end) - static_cast<double>(start)) / (1 << 20);
  }
}
BENCHMARK(BM_TabSinkHeap100k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
