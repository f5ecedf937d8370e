// The chat model of the benchmarks: a chat over a controller over a real agent holding a given
// conversation, and the percentile of latency samples.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/chat_tui.h"
#include "controller_over_agent.h"
#include "session/session.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::bench {

struct benchChat {
  std::shared_ptr<control::Controller> controller;
  std::shared_ptr<cli::agentEventQueue> ch;
  std::unique_ptr<cli::chatTUI> model;
};

// A chat over a controller holding sess; none (and the state told why) when the controller cannot
// be built. sized: the first window-size message is applied (the opening replay), as on a 120x40
// terminal. dir: the controller's session folder (NewControllerOverAgent).
inline std::optional<benchChat> newBenchChat(benchmark::State& state,
                                             std::shared_ptr<session::Session> sess, bool sized,
                                             const std::string& dir = "") {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  auto built = NewControllerOverAgent(std::move(sess), dir);
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return std::nullopt;
  }
  benchChat c;
  c.controller = built->controller;
  c.ch = std::make_shared<cli::agentEventQueue>(cli::kAgentEventQueueSize);
  c.model = cli::newChatTUI(c.controller, "", c.ch, 120);
  if (sized) (void)c.model->Update(tui::WindowSizeMsg{120, 40});
  return c;
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace kestovan::bench
