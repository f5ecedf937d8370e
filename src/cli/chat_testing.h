// Test helpers of the chat model: a model over a real controller (or none), sized like a
// terminal, and views of the commands an update returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cli/chat_tui.h"
#include "provider/types.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli::testing {

// The leaves of a command tree (batches and sequences opened), in order.
inline void flattenCmd(const tui::Cmd& c, std::vector<tui::Cmd>& out) {
  if (c.kind() == tui::Cmd::Kind::kBatch || c.kind() == tui::Cmd::Kind::kSequence) {
    for (const auto& sub : c.cmds()) flattenCmd(sub, out);
  } else if (c) {
    out.push_back(c);
  }
}
inline std::vector<tui::Cmd> leaves(const tui::Cmd& c) {
  std::vector<tui::Cmd> out;
  flattenCmd(c, out);
  return out;
}
inline int countKind(const tui::Cmd& c, tui::Cmd::Kind k) {
  int n = 0;
  for (const auto& l : leaves(c)) n += l.kind() == k ? 1 : 0;
  return n;
}

// How many transcript blocks hold needle once their styling is removed.
inline int countContaining(const std::vector<std::string>& blocks, std::string_view needle) {
  int n = 0;
  for (const auto& b : blocks) n += tui::StripAnsi(b).find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// The transcript blocks from index from on, without their styling.
inline std::vector<std::string> plainBlocksFrom(const chatTUI& m, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < m.transcript.size(); ++i)
    out.push_back(tui::StripAnsi(m.transcript[i]));
  return out;
}
// A notice line as the transcript holds it once its styling is removed.
inline std::string noticeLine(std::string_view text) { return "  \u00b7 " + std::string(text); }
// An echoed command line as the transcript holds it once its styling is removed.
inline std::string echoLine(std::string_view line) { return "  \u203a " + std::string(line); }
// The blocks, without their styling, that running a slash line adds to the transcript.
inline std::vector<std::string> slashAnswer(chatTUI& m, std::string_view line) {
  const size_t before = m.transcript.size();
  m.runSlashCommand(line);
  return plainBlocksFrom(m, before);
}

// Runs every function leaf with an ended context: timers and the status-line command yield
// nothing at once, the other commands (a turn's start, the balance) run to their end. The
// messages they yield, in order.
inline std::vector<tui::Msg> runFuncs(const tui::Cmd& c) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::vector<tui::Msg> out;
  for (const auto& l : leaves(c)) {
    if (l.kind() != tui::Cmd::Kind::kFunc) continue;
    tui::Msg m = l.fn()(ctx);
    if (m.has_value()) out.push_back(std::move(m));
  }
  return out;
}

// A chat model in the full-screen layout, no Termux probe, plain text, after its first
// window-size message.
inline std::unique_ptr<chatTUI> sizedChat(std::shared_ptr<control::SessionAPI> ctrl, int width,
                                          int height,
                                          std::shared_ptr<agentEventQueue> ch = nullptr) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  auto saved = isTermuxTerminal();
  isTermuxTerminal() = [] { return false; };
  if (!ch) ch = std::make_shared<agentEventQueue>(kAgentEventQueueSize);
  auto m = newChatTUI(std::move(ctrl), "", ch, width);
  isTermuxTerminal() = saved;
  m->mouseCaptureOff = false;
  m->Update(tui::WindowSizeMsg{width, height});
  return m;
}

inline provider::Message message(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

inline tui::KeyMsg key(std::string name) {
  tui::KeyMsg k;
  k.key = std::move(name);
  return k;
}
inline tui::KeyMsg typed(std::string text) {
  tui::KeyMsg k;
  k.key = text;
  k.text = std::move(text);
  return k;
}

}  // namespace kestovan::cli::testing
