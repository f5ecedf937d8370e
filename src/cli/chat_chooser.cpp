// The question chooser: the panel through which the user answers the questions a turn asks.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

chooser chooser::fromAsk(const event::Ask& ask) {
  chooser c;
  c.id = ask.ID;
  c.questions = ask.Questions;
  c.sel.resize(ask.Questions.size());
  c.custom.resize(ask.Questions.size());
  return c;
}

event::AskAnswer chooser::answer(size_t) const { return {}; }

void chatTUI::openChooser(const event::Ask&) {}
tui::Cmd chatTUI::handleChooserKey(const tui::KeyMsg&) { return {}; }
std::optional<tui::Cmd> chatTUI::handleChooserTypingKey(const tui::KeyMsg&) { return std::nullopt; }
void chatTUI::chooserActivate(int) {}
void chatTUI::chooserAdvance() {}
void chatTUI::chooserAnswer(std::vector<event::AskAnswer>) {}
std::string chatTUI::renderChooser() const { return ""; }
std::string chatTUI::chooserTabs() const { return ""; }
std::string chatTUI::chooserOptionRow(int, std::string_view, std::string_view, bool) const {
  return "";
}

}  // namespace kestovan::cli
