// The question chooser: the panel through which the user answers the questions a turn asks. One
// tab per question with numbered options, a typed answer in the composer, a row that declines,
// and, past the last question, a Submit tab that shows every answer before it is sent.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "control/controller.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// The tab label of question i: its header, else "Q" and its number.
std::string chooserQuestionLabel(const event::AskQuestion& q, size_t i) {
  // Numbered from 1: without a header the second question, i = 1, is "Q2".
  if (q.Header.empty()) return fmt::format("Q{}", i + 1);
  return sanitizeOutsideLine(q.Header);
}

// The current tab: padded and, with colour, in reverse video; another tab is dimmed.
std::string chooserTab(std::string_view text, bool current) {
  if (!current) return dim(text);
  // The padding stays without colour, where it is the only mark of the current tab: "☐ Q2" becomes
  // " ☐ Q2 ".
  const std::string padded = " " + std::string(text) + " ";
  return colorEnabled() ? reverse(padded) : padded;
}

}  // namespace

// The choices and the typed answers run parallel to the questions, one entry each. The other
// methods index them by tab without a check of their own, so the sizes must stay equal.
chooser chooser::fromAsk(const event::Ask& ask) {
  chooser c;
  c.id = ask.ID;
  c.questions = ask.Questions;
  c.sel.resize(ask.Questions.size());
  c.custom.resize(ask.Questions.size());
  return c;
}

// A typed answer takes the place of any options. With A, B and C, and 0 and 2 switched on, the
// result is "A", "C". A question left open still gives its ID with nothing selected; an index past
// the end gives an empty answer.
event::AskAnswer chooser::answer(size_t i) const {
  event::AskAnswer a;
  if (i >= questions.size()) return a;
  a.QuestionID = questions[i].ID;
  if (!custom[i].empty()) {
    a.Selected.push_back(custom[i]);
    return a;
  }
  const std::vector<event::AskOption>& options = questions[i].Options;
  for (const auto& [index, on] : sel[i]) {
    // An option toggled off remains in the map as false, so being present is not enough.
    if (on && index >= 0 && static_cast<size_t>(index) < options.size()) {
      a.Selected.push_back(options[static_cast<size_t>(index)].Label);
    }
  }
  return a;
}

void chatTUI::openChooser(const event::Ask& ask) {
  // Inside the class the member hides the type of the same name, hence the qualified cli::chooser.
  chooser = std::make_shared<cli::chooser>(chooser::fromAsk(ask));
}

// Tabs 0 to n - 1 are the questions and tab n is Submit. On a question the cursor runs over the
// options, then the typed-answer row, then the decline row. Letters and digits are commands here,
// so while an answer is typed the keys belong to handleChooserTypingKey.
tui::Cmd chatTUI::handleChooserKey(const tui::KeyMsg& k) {
  if (!chooser) return {};
  cli::chooser& c = *chooser;
  const std::string name = pickerKeyName(k);
  const int n = static_cast<int>(c.questions.size());

  if (name == "h" || name == "left") {
    if (c.tab > 0) {
      --c.tab;
      c.cursor = 0;
    }
    return {};
  }
  if (name == "l" || name == "right") {
    // The bound is n and not n - 1, since Submit lies one past the last question.
    if (c.tab < n) {
      ++c.tab;
      c.cursor = 0;
    }
    return {};
  }
  if (name == "esc") {
    // An empty list declines the whole request, unlike a list whose entries have nothing selected.
    // The call drops the chooser, so c must not be used after it.
    chooserAnswer({});
    return {};
  }
  if (name == "ctrl+c") {
    // Cancels the turn itself and sends no answer.
    if (ctrl) ctrl->Cancel();
    chooser.reset();
    return {};
  }

  // Has to come before the lookup of the current question below, as tab n has none.
  if (c.tab >= n) {
    if (name == "j" || name == "k" || name == "up" || name == "down") {
      c.tab = std::max(n - 1, 0);
      c.cursor = 0;
    } else if (name == "enter") {
      std::vector<event::AskAnswer> all;
      // One entry per question, in their order, including those left unanswered.
      for (size_t i = 0; i < c.questions.size(); ++i) all.push_back(c.answer(i));
      chooserAnswer(std::move(all));
    }
    return {};
  }

  const event::AskQuestion& q = c.questions[static_cast<size_t>(c.tab)];
  const int options = static_cast<int>(q.Options.size());
  if (name == "k" || name == "up") {
    c.cursor = std::max(c.cursor - 1, 0);
  } else if (name == "j" || name == "down") {
    // Row options + 1, the decline row, is the last.
    c.cursor = std::min(c.cursor + 1, options + 1);
  } else if (name == "enter") {
    chooserActivate(c.cursor);
  } else if (name == " " || name == "space") {
    if (c.cursor < options && q.Multi) {
      // The first press creates the entry as false and flips it to true; a second leaves it in the
      // map as false. Either press drops a typed answer.
      bool& on = c.sel[static_cast<size_t>(c.tab)][c.cursor];
      on = !on;
      c.custom[static_cast<size_t>(c.tab)].clear();
    }
  } else if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') {
    // The digits reach the options only: the typed-answer and decline rows have none.
    const int d = name[0] - '1';
    if (d < options) chooserActivate(d);
  }
  return {};
}

// nullopt means the key was not taken and still belongs to the composer; an empty command means it
// was handled. Only Esc and Enter end the typing, and Enter on blanks acts like Esc.
std::optional<tui::Cmd> chatTUI::handleChooserTypingKey(const tui::KeyMsg& k) {
  if (!chooser || !chooser->typing) return std::nullopt;
  const std::string name = pickerKeyName(k);
  if (name != "esc" && name != "enter") return std::nullopt;
  cli::chooser& c = *chooser;
  // Copied out first, because the composer is emptied just below.
  const std::string text(base::TrimUnicodeSpace(input.Value()));
  // The composer gets back what it held before the answer (its folded pastes never left).
  clearComposerText();
  input.SetValue(std::exchange(c.draft, {}));
  growInputToFit();
  closeCompletion();
  c.typing = false;
  if (name == "enter" && !text.empty() && c.tab < static_cast<int>(c.questions.size())) {
    c.custom[static_cast<size_t>(c.tab)] = text;
    // The typed text replaces the options chosen earlier, as choosing an option clears the typed
    // text in chooserActivate.
    c.sel[static_cast<size_t>(c.tab)] = {};
    // With a single question this sends the answer and drops the chooser, so c is not touched
    // again.
    chooserAdvance();
  }
  return tui::Cmd{};
}

// With two options, rows 0 and 1 choose, row 2 starts a typed answer, and row 3 or beyond
// declines.
void chatTUI::chooserActivate(int row) {
  if (!chooser) return;
  cli::chooser& c = *chooser;
  if (c.tab < 0 || c.tab >= static_cast<int>(c.questions.size())) return;
  const size_t t = static_cast<size_t>(c.tab);
  const event::AskQuestion& q = c.questions[t];
  const int options = static_cast<int>(q.Options.size());
  if (row < options) {
    // A multi-select question is chosen with space; Enter and the digits confirm the set.
    if (!q.Multi) {
      // The whole map is replaced, so a single-choice question never keeps an earlier option
      // beside the new one.
      c.sel[t] = {{row, true}};
      c.custom[t].clear();
    }
    chooserAdvance();
  } else if (row == options) {
    c.typing = true;
    c.cursor = options;
    // The draft is saved before the reset; handleChooserTypingKey puts it back.
    c.draft = input.Value();
    input.Reset();
    input.SetHeight(1);
  } else {
    chooserAnswer({});
  }
}

// A single question is sent at once, without the Submit tab. With more, the last question, tab n -
// 1, leads to Submit at n.
void chatTUI::chooserAdvance() {
  if (!chooser) return;
  cli::chooser& c = *chooser;
  const int n = static_cast<int>(c.questions.size());
  if (n == 1) {
    chooserAnswer({c.answer(0)});
    return;
  }
  if (c.tab < n) {
    ++c.tab;
    c.cursor = 0;
  }
}

void chatTUI::chooserAnswer(std::vector<event::AskAnswer> answers) {
  // The controller's reply queue holds one answer per question: this never blocks.
  if (chooser && ctrl) ctrl->AnswerQuestion(chooser->id, std::move(answers));
  // Comes last, as the id is read from the chooser above.
  chooser.reset();
}

void chatTUI::syncComposerPlaceholder() {
  // Worked out from the present state rather than set on entering the mode, so the prompt goes
  // away however the chooser was closed.
  input.SetPlaceholder(chooser && chooser->typing ? std::string(i18n::Current()->AskTypeSomething)
                                                  : std::string());
}

std::string chatTUI::renderChooser() const {
  if (!chooser) return "";
  const cli::chooser& c = *chooser;
  const auto texts = i18n::Current();
  const int w = std::max(width, 10);
  const size_t n = c.questions.size();
  std::string out;
  if (n > 1) out += chooserTabs() + "\n\n";

  if (c.tab >= static_cast<int>(n)) {
    out += accent(texts->AskSubmitTitle) + "\n";
    for (size_t i = 0; i < n; ++i) {
      // Uses the same function as the sending, so the summary shows what Enter will send.
      const event::AskAnswer a = c.answer(i);
      std::string value;
      for (const std::string& s : a.Selected) {
        if (!value.empty()) value += ", ";
        value += sanitizeOutsideLine(s);
      }
      if (a.Selected.empty()) value = dim(texts->AskUnanswered);
      out += "  " + dim(chooserQuestionLabel(c.questions[i], i)) + ": " + value + "\n";
    }
    out += dim(texts->AskSubmitHint);
  } else {
    const size_t t = static_cast<size_t>(c.tab);
    const event::AskQuestion& q = c.questions[t];
    const int options = static_cast<int>(q.Options.size());
    out += accent("? ") + sanitizeOutsideText(q.Prompt) + "\n";
    for (int i = 0; i < options; ++i) {
      const event::AskOption& o = q.Options[static_cast<size_t>(i)];
      out += chooserOptionRow(i, o.Label, o.Description, q.Multi) + "\n";
    }
    const std::string& typedText = c.custom[t];
    std::string typedRow = !typedText.empty() ? sanitizeOutsideLine(typedText)
                           : c.typing         ? std::string(texts->AskTypingHint)
                                              : std::string(texts->AskTypeSomething);
    // While an answer is typed its text is in the composer, so this row shows the hint, or the
    // answer given earlier if there is one.
    out += rowLine(c.cursor == options, options + 1, "", typedRow, typedText.empty() && c.typing) +
           "\n";
    std::string rule;
    // Two less than the panel and at most 40: a width of 10 gives 8, and 42 or 120 give 40. The
    // glyph is several bytes long, so it is appended piece by piece.
    for (int i = 0; i < std::min(w - 2, 40); ++i) rule += "─";
    out += dim(rule) + "\n";
    out += rowLine(c.cursor == options + 1, options + 2, "", texts->AskChatInstead, false);
  }

  tui::Style box = overlayPanelStyle();
  box.width = w;
  return box.Render(out);
}

std::string chatTUI::chooserTabs() const {
  if (!chooser) return "";
  const cli::chooser& c = *chooser;
  std::string row = dim("← ");
  bool allAnswered = true;
  for (size_t i = 0; i < c.questions.size(); ++i) {
    // An option toggled off still counts: the map holds it.
    const bool answered = !c.sel[i].empty() || !c.custom[i].empty();
    allAnswered = allAnswered && answered;
    if (i > 0) row += "  ";
    row += chooserTab(
        std::string(answered ? "✔" : "☐") + " " + chooserQuestionLabel(c.questions[i], i),
        c.tab == static_cast<int>(i));
  }
  // Submit is ticked once every question is, but it can be opened and sent before that.
  row += "  " + chooserTab(std::string(allAnswered ? "✔" : "☐") + " Submit",
                           c.tab >= static_cast<int>(c.questions.size()));
  return row + dim(" →");
}

std::string chatTUI::chooserOptionRow(int i, std::string_view label, std::string_view description,
                                      bool multi) const {
  if (!chooser) return "";
  const cli::chooser& c = *chooser;
  std::string prefix;
  if (multi) {
    const auto& chosen = c.sel[static_cast<size_t>(c.tab)];
    // Looked up with find, since drawing must not add an entry: chooserTabs would take it for an
    // answer.
    const auto it = chosen.find(i);
    prefix = it != chosen.end() && it->second ? "☑ " : "☐ ";
  }
  std::string out = rowLine(c.cursor == i, i + 1, prefix, sanitizeOutsideLine(label), false);
  // The description is a second line of the same row, so the cursor and the numbers do not count
  // it.
  if (!description.empty()) out += "\n" + dim("       " + sanitizeOutsideLine(description));
  return out;
}

}  // namespace kestovan::cli
