// Paste intake of the chat, on the update thread as the runtime runs it.
// BM_ChatPasteFold: a chat over a conversation of range(0) messages (every tenth user message
// carrying a folded-paste label); each iteration pastes a 40-line text, which folds (a paste
// number is taken after merging the conversation's labels: only the messages added since the
// last take are searched), then one message is added to the conversation, as a turn would. The
// frame budget is 16 ms.
// BM_ChatPasteImage: each iteration pastes the path of a 10 MB PNG file while idle: the image is
// read, sniffed, written under ".kestovan/attachments" and labelled.
//   chat_paste_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/chat_tui.h"
#include "controller_over_agent.h"
#include "provider/types.h"
#include "session/session.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

std::unique_ptr<cli::chatTUI> chatOver(std::shared_ptr<control::SessionAPI> ctrl) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  cli::isTermuxTerminal() = [] { return false; };
  auto m = cli::newChatTUI(std::move(ctrl), "", std::make_shared<cli::agentEventQueue>(1024), 100);
  m->Update(tui::WindowSizeMsg{100, 40});
  return m;
}

std::string fortyLines() {
  std::string out;
  for (int i = 0; i < 40; ++i) out += "line " + std::to_string(i) + " of the pasted log\n";
  return out;
}

void BM_ChatPasteFold(benchmark::State& state) {
  auto sess = std::make_shared<session::Session>();
  for (int i = 0; i < state.range(0); ++i) {
    std::string text = "message " + std::to_string(i);
    if (i % 20 == 0) text += " [Pasted text #" + std::to_string(i / 20 + 1) + " · 3 lines]";
    sess->Add(msg(i % 2 == 0 ? "user" : "assistant", text));
  }
  auto built = bench::NewControllerOverAgent(sess);
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  auto m = chatOver(built->controller);
  const std::string paste = fortyLines();
  int added = 0;
  for (auto _ : state) {
    m->Update(tui::PasteMsg{paste});
    benchmark::DoNotOptimize(m->input.Value());
    state.PauseTiming();
    m->clearComposer();
    sess->Add(msg("user", "more " + std::to_string(++added)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatPasteFold)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ChatPasteImage(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "kestovan-paste-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl;
  const std::string path = root + "/big.png";
  {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
    png.resize(10 * 1048576, 'x');
    std::ofstream(path, std::ios::binary) << png;
  }
  auto m = chatOver(nullptr);
  m->attachmentRoot = root + "/ws";
  for (auto _ : state) {
    m->Update(tui::PasteMsg{path});
    state.PauseTiming();
    if (m->pastedBlocks.size() != 1) state.SkipWithError("the image was not labelled");
    m->clearComposer();
    fs::remove_all(m->attachmentRoot + "/.kestovan/attachments");
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ChatPasteImage)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
