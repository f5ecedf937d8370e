// "/work-mode" (and "/profile"): the work modes listed, or the session rebuilt in another.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "boot/tokenmode.h"
#include "cli/cards.h"
#include "cli/chat_tui.h"
#include "cli/footer.h"
#include "cli/pickers.h"
#include "cli/theme.h"
#include "cli/tokenize_args.h"
#include "control/completion.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// One work mode: the name typed, the profile word handed to the builder, its description.
struct workModeRow {
  std::string_view name;
  // The normalized word that parseWorkMode and workModeOf also produce, so rows are matched by
  // plain string comparison. It differs from the name only for "balanced", whose word is "full".
  std::string_view profile;
  std::string_view description;
};

// Both the list and the argument completion are drawn from these rows, in this order.
std::vector<workModeRow> workModeRows() {
  const auto texts = i18n::Current();
  return {{"economy", "economy", texts->WorkModeEconomyDesc},
          {"balanced", "full", texts->WorkModeBalancedDesc},
          {"delivery", "delivery", texts->WorkModeDeliveryDesc}};
}

// The profile word of the mode a runtime profile runs in ("economy", "delivery", else "full").
std::string workModeOf(std::string_view profile) { return boot::NormalizeTokenMode(profile); }

}  // namespace

// Maps a typed name to its profile word after trimming and lower-casing, so " Economy " gives
// "economy". "full" is accepted although no row is named that. Other input, the empty string
// included, gives nullopt.
std::optional<std::string> parseWorkMode(std::string_view word) {
  const std::string w = base::ToLowerUnicode(base::TrimUnicodeSpace(word));
  if (w == "economy") return std::string("economy");
  if (w == "balanced" || w == "full") return std::string("full");
  if (w == "delivery") return std::string("delivery");
  return std::nullopt;
}

// The profile is normalized before rows are compared with it, so one that was never set still
// marks "balanced" as current.
std::string renderWorkModes(int width, std::string_view profile) {
  const auto texts = i18n::Current();
  const std::string current = workModeOf(profile);
  const int total = viewWidth(width);
  std::string out = viewHeader("{}", control::fillCatalogueText(texts->WorkModeListHeaderFmt,
                                                                {runtimeProfileDisplay(profile)}));
  for (const workModeRow& row : workModeRows()) {
    const int column = viewPadWidth(row.name, 10);
    std::string marker;
    if (row.profile == current) marker = "  " + accent(texts->ArgModelCurrent);
    // The 3 covers the two leading spaces and the one between the columns. At width 40 the marked
    // row keeps 40 - 10 - 9 - 3 = 18 cells for its description; the floor of 1 keeps the room
    // positive on very narrow terminals.
    const int room = std::max(1, total - column - tui::Width(marker) - 3);
    out += fmt::format("\n  {} {}{}", padRight(row.name, column),
                       dim(viewCompactText(row.description, room)), marker);
  }
  out += "\n  " + dim(texts->WorkModeListHint);
  return out;
}

// Every check comes before prepareRuntimeSwitch, so a refused command only prints a notice. The
// build itself is left to the returned command.
tui::Cmd chatTUI::runWorkModeCommand(std::string_view line) {
  const auto texts = i18n::Current();
  const std::vector<std::string> words = tokenizeArgs(line);
  // The first word is the command itself, so fewer than two words means no mode was given.
  if (words.size() < 2) {
    appendTranscriptBlock(renderWorkModes(width, runtimeProfile), {});
    return {};
  }
  // Extra arguments give nullopt as well, and so end in the same usage notice as an unknown name.
  std::optional<std::string> profile = words.size() == 2 ? parseWorkMode(words[1]) : std::nullopt;
  if (!profile) {
    notice(texts->WorkModeUsage);
    return {};
  }
  if (!buildController || !ctrl) {
    notice(texts->WorkModeSwitchUnavailable);
    return {};
  }
  if (runtimeSwitchPending()) {
    notice(texts->RuntimeSwitchPending);
    return {};
  }
  if (runtimeSwitchBusy()) {
    notice(texts->WorkModeSwitchBusy);
    return {};
  }
  const std::string label = runtimeProfileDisplay(*profile);
  // Both sides are normalized words: with an unset profile, "balanced" and "full" stop here and
  // nothing is rebuilt.
  if (workModeOf(runtimeProfile) == *profile) {
    notice(control::fillCatalogueText(texts->WorkModeAlreadyOnFmt, {label}));
    return {};
  }
  // This has to succeed before the switching notice appears; otherwise the user would be told of a
  // switch that never starts.
  auto carry = prepareRuntimeSwitch("work-mode", "work-mode: snapshot failed: ");
  if (!carry) return {};
  notice(control::fillCatalogueText(texts->WorkModeSwitchingFmt, {label}));
  // The current model reference is passed on, so that only the profile changes; the remaining
  // fields keep their defaults.
  controllerBuildSpec spec{.ModelRef = modelRef, .RuntimeProfile = *profile};
  return setPendingSwitch(
      runtimeSwitchBuild(std::move(spec), std::move(*carry), *profile, "work-mode",
                         control::fillCatalogueText(texts->WorkModeSwitchedFmt, {label})));
}

control::SlashCompletion chatTUI::workModeArgItemsFor(std::string_view text) const {
  // Without a blank the command name is still being typed, and there is no argument to complete.
  const size_t firstBlank = text.find_first_of(" \t");
  if (firstBlank == std::string_view::npos) return {};
  const std::string_view command = text.substr(0, firstBlank);
  if (command != "/work-mode" && command != "/profile") return {};
  // The start of the word under completion: "/work-mode d" has its blank at 10, giving 11. The
  // check above ensures that a blank is found.
  const size_t from = text.find_last_of(" \t") + 1;
  control::SlashCompletion out{.ReplaceOffset = from};
  // Only the first argument is completed.
  if (base::UnicodeFields(text.substr(0, from)).size() > 1) return out;
  // After a trailing blank this is empty, which is a prefix of every name, so all modes are
  // offered.
  const std::string typed = base::ToLowerUnicode(text.substr(from));
  const std::string current = workModeOf(runtimeProfile);
  const auto texts = i18n::Current();
  for (const workModeRow& row : workModeRows()) {
    if (!row.name.starts_with(typed)) continue;
    std::string hint(row.description);
    if (row.profile == current) hint = fmt::format("{} · {}", texts->ArgModelCurrent, hint);
    out.Items.push_back(control::SlashItem{
        .Label = std::string(row.name), .Insert = std::string(row.name), .Hint = hint});
  }
  return out;
}

}  // namespace kestovan::cli
