// The chat's session controls: the quick picker (a filterable one-of-many list), the question
// chooser, the rewind and resume pickers, and the plain functions of the settings, work-mode,
// resume and branch commands. The chat model holds each picker behind one field (chat_tui.h);
// an absent field means closed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "event/event.h"
#include "session/list.h"
#include "tui/tui.h"

namespace kestovan::cli {

// ---- Quick picker (quick_picker.cpp)
// -------------------------------------------------------------

// What a quick picker chooses: "model", "provider", "provider-model" or "resume".
using quickPickerKind = std::string;

struct quickPickerItem {
  std::string ID;  // handed back on a pick; never shown, never searched
  std::string Label;
  std::string Description;  // a second, dimmed line when set
  std::string Status;       // "(status)" after the label; "active" also colours the row

  bool operator==(const quickPickerItem&) const = default;
};

// The footer shown when hint is empty.
inline constexpr std::string_view kQuickPickerDefaultHint =
    "Type to filter · ↑/↓ navigate · Enter select · Esc cancel";
// At most this many rows are shown at once.
inline constexpr int kQuickPickerRows = 8;

struct quickPicker {
  quickPickerKind kind;
  std::string title;
  std::string hint;
  std::vector<quickPickerItem> items;
  std::string query;
  int selected = 0;

  // The entries matching the query, in item order: every entry for a blank query, else those
  // whose lower-cased "label description status" holds the lower-cased trimmed query.
  std::vector<quickPickerItem> filteredItems() const;
  // One key: the picked entry (none when nothing was picked) and whether the picker was
  // cancelled. Changes query and selected.
  std::pair<std::optional<quickPickerItem>, bool> handleKey(const tui::KeyMsg& k);
  // The panel at width (10 at least); clamps selected to the filtered list.
  std::string render(int width);
};

// A key's name for the pickers: its text, or its keystroke name when the text is empty or a
// single blank.
std::string pickerKeyName(const tui::KeyMsg& k);
// Backspace in a picker's query: the text without its last code point (nothing for an empty one).
void dropLastCodePoint(std::string& s);

// ---- Question chooser (chat_chooser.cpp)
// ----------------------------------------------------------

struct chooser {
  std::string id;
  std::vector<event::AskQuestion> questions;
  int tab = 0;     // 0 … n-1 the questions, n the Submit tab
  int cursor = 0;  // options 0 … k-1, k the typed-answer row, k+1 "None — just chat"
  std::vector<std::map<int, bool>> sel;
  std::vector<std::string> custom;
  bool typing = false;
  // What the composer held when the typed answer began; it comes back when the answer ends.
  std::string draft;

  // A chooser for an ask request: every question unanswered, on the first tab.
  static chooser fromAsk(const event::Ask& ask);
  // The answer of question i: the typed text alone, else the chosen labels in option order.
  event::AskAnswer answer(size_t i) const;
};

// ---- Rewind picker (chat_rewind.cpp)
// --------------------------------------------------------------

struct rewindPicker {
  std::vector<checkpoint::Meta> metas;
  int sel = 0;
  int stage = 0;  // 0 turns, 1 options
  int scope = 0;  // option row 0 … 5
};

// The row text of a turn in the turn list at width.
std::string turnLabel(const checkpoint::Meta& m, int width);
// The text on one line (line feeds as blanks, trimmed; "(empty)" for nothing) cut to limit
// columns.
std::string oneLine(std::string_view text, int limit);

// ---- Resume picker (chat_resume.cpp)
// --------------------------------------------------------------

struct resumePicker {
  std::vector<session::SessionInfo> sessions;
  int sel = 0;
  int active = -1;
  quickPicker quick;
};

// How many recent sessions "/resume" offers and numbers.
inline constexpr size_t kRecentSessions = 10;
// The first ten sessions of dir, most recently active first; none for an empty dir or a listing
// error.
std::vector<session::SessionInfo> recentSessions(std::string_view dir);
// "%d turns · <title>"; the picker label cuts the title to 60 columns.
std::string sessionSummary(const session::SessionInfo& s);
std::string sessionPickerLabel(const session::SessionInfo& s);
// The notice when another process holds a session file: area + ": " (none for an empty area),
// the in-use text and "; close the other Kestovan window or process first" (chat_switch.cpp).
std::string sessionInUseNotice(std::string_view area, const base::Error& err);

// ---- Branch tree (chat_branch.cpp)
// ----------------------------------------------------------------

std::string renderBranchTree(std::string_view tree);
std::string renderBranchTreeLine(std::string_view line);

// ---- Model references (chat_model_switch.cpp)
// ----------------------------------------------------

// "provider/model" of every chat model of every usable provider, from the configuration loaded
// afresh (none when it does not load).
std::vector<std::string> modelRefs();
// The usable providers' names, in file order.
std::vector<std::string> providerNames();

// ---- Settings (chat_settings.cpp)
// -----------------------------------------------------------------

// "en", "zh", or "" for auto; an error for anything else.
base::Result<std::string> normalizeLanguageArg(std::string_view arg);
std::string describeLanguages(std::string_view current, std::string_view resolved);
std::string describePricingCurrencies(std::string_view current, std::string_view resolved);
// Clears the user file's language when the user file is another file than target.
base::Error clearUserLanguageOverride(const std::string& target);
// Whether two paths name the same file (each made absolute and cleaned, then compared).
bool sameConfigPath(std::string_view a, std::string_view b);

// ---- Work modes (chat_workmode.cpp)
// ---------------------------------------------------------------

// The profile word of a typed mode name ("economy", "full", "delivery"); none for any other.
std::optional<std::string> parseWorkMode(std::string_view word);
std::string renderWorkModes(int width, std::string_view profile);

}  // namespace kestovan::cli
