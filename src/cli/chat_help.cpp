// "/help", "/hooks", "/memory", "/forget", "/output-style" and "/plugins".
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unicode.h"
#include "cli/cards.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/complete.h"
#include "cli/render.h"
#include "cli/slash_registry.h"
#include "cli/theme.h"
#include "cli/tokenize_args.h"
#include "control/memorycmd.h"
#include "control/mgmt.h"
#include "control/submit.h"
#include "hook/config.h"
#include "i18n/i18n.h"
#include "outputstyle/style.h"
#include "paths/locations.h"
#include "pluginpkg/describe.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// Items each help section other than the built-ins shows before its more-line.
constexpr int kHelpSectionLimit = 8;

// The events whose hooks match a tool name.
bool helpHookMatchesTools(std::string_view event) {
  return event == hook::EventPreToolUse || event == hook::EventPostToolUse ||
         event == hook::EventPermissionRequest;
}

// The 21 taken from the width is what surrounds the event and the command: two spaces of indent,
// three separators and the two 8-wide columns for scope and match. With a width of 80 and an event
// column of 16, the command gets a budget of 80 - 16 - 21 = 43. Changing a column or the format
// string means changing this number too.
std::string helpHookLine(int width, const hook::ResolvedHook& h) {
  const std::string event = sanitizeOutsideLine(h.event);
  // "-" stands for an event that has no tool to match, whatever h.Match holds. On a tool event an
  // empty Match is shown as "*".
  std::string match = "-";
  if (helpHookMatchesTools(h.event)) match = h.Match.empty() ? "*" : sanitizeOutsideLine(h.Match);
  const std::string command = viewCompactText(sanitizeOutsideLine(h.Command),
                                              viewBudget(width - viewPadWidth(event, 16) - 21));
  return fmt::format("  {} {} {} {}", padCodePoints(event, 16),
                     dim(padCodePoints(sanitizeOutsideLine(h.scope), 8)),
                     dim(padCodePoints(match, 8)), command);
}

// The hook list with, before its footer, the project hooks the runner skipped: those of a
// workspace that is not trusted (or was trusted after this runtime was built) do not run, and are
// listed so that nobody takes them for active ones.
std::string renderHookTable(int width, const std::vector<hook::ResolvedHook>& active,
                            const std::vector<hook::ResolvedHook>& skipped, bool trusted) {
  // One width is worked out here and shared by both lists, the skipped title and the footer, so
  // that their rows line up.
  const int w = viewWidth(width);
  // The count covers active hooks only; skipped ones are announced by their own title below.
  std::string out = viewHeader("hooks ({} active)", active.size()) + "\n";
  for (const hook::ResolvedHook& h : active) out += helpHookLine(w, h) + "\n";
  if (!skipped.empty()) {
    out += "\n" +
           yellow(compactEnd(control::SkippedProjectHooksTitle(skipped.size(), trusted), w)) + "\n";
    for (const hook::ResolvedHook& h : skipped) out += helpHookLine(w, h) + "\n";
  }
  // When no global path is returned, a placeholder takes its place so that the footer still says
  // which file is meant.
  std::string global = hook::GlobalSettingsPath("");
  if (global.empty()) global = "<Kestovan home>/settings.json";
  return out + "\n" +
         viewHint("config: project .kestovan/settings.json + global " + sanitizeOutsideLine(global),
                  w);
}

}  // namespace

// ---- Help ---------------------------------------------------------------------------------------

void writeHelpItems(std::string& out, int width, std::string_view title,
                    const std::vector<compItem>& items, int limit) {
  // An empty list writes nothing, not even its subhead, so renderHelp can pass every list without
  // testing it first.
  if (items.empty()) return;
  const int w = viewWidth(width);
  out += viewSubhead(title) + "\n";
  // A limit of 0 or less means no limit, and the sign is tested before the cast to size_t. With
  // limit 8, a list of 11 shows 8 and a more-line for the other 3, while a list of exactly 8 shows
  // them all and no more-line.
  const size_t n = limit > 0 && static_cast<size_t>(limit) < items.size()
                       ? static_cast<size_t>(limit)
                       : items.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string label = sanitizeOutsideLine(items[i].label);
    // The 3 is the two spaces of indent plus the one between label and hint. Label and hint are
    // both sanitized here, so the functions that build the items can hand over raw text.
    const std::string hint = viewCompactText(sanitizeOutsideLine(items[i].hint),
                                             viewBudget(w - viewPadWidth(label, 18) - 3));
    out += fmt::format("  {} {}\n", padCodePoints(label, 18), dim(hint));
  }
  if (n < items.size()) out += viewMore(static_cast<long long>(items.size() - n), "items") + "\n";
}

std::vector<compItem> builtinHelpItems() { return builtinSlashHelpItems(); }

// Hidden commands are dropped here, before writeHelpItems applies its limit, so they neither take
// up a row nor add to the count in the more-line.
std::vector<compItem> customHelpItems(const std::vector<command::Command>& commands) {
  std::vector<compItem> items;
  for (const command::Command& c : commands) {
    if (!c.Hidden) items.push_back({.label = "/" + c.Name, .hint = customCommandHint(c)});
  }
  return items;
}

// The hint is built from the inside out: description first, then "subagent" before it, then the
// plugin before both. A subagent skill of plugin "x" described as "Review" gives "plugin x ·
// subagent · Review". An empty part takes its separator with it, so without a description the
// result is "plugin x · subagent".
std::string skillHelpHint(const skill::Skill& s) {
  std::string hint = s.Description;
  if (s.RunAs == skill::kRunAsSubagent) {
    hint = hint.empty() ? std::string("subagent") : "subagent · " + hint;
  }
  if (!s.Plugin.empty()) hint = "plugin " + s.Plugin + (hint.empty() ? "" : " · " + hint);
  return hint;
}

// Nothing is filtered out here, so the result has one item per skill. The label uses SlashName(),
// not a plain name field.
std::vector<compItem> skillHelpItems(const std::vector<skill::Skill>& skills) {
  std::vector<compItem> items;
  items.reserve(skills.size());
  for (const skill::Skill& s : skills) {
    items.push_back({.label = "/" + s.SlashName(), .hint = skillHelpHint(s)});
  }
  return items;
}

std::vector<compItem> promptHelpItems(const std::vector<mcp::Prompt>& prompts) {
  std::vector<compItem> items;
  items.reserve(prompts.size());
  for (const mcp::Prompt& p : prompts) {
    items.push_back({.label = "/" + p.Name, .hint = p.Description});
  }
  return items;
}

// Each section is appended to the same string by writeHelpItems. The built-ins pass 0 and are
// listed in full; the other three stop at kHelpSectionLimit, so a large set of skills cannot push
// the rest out of reach.
std::string renderHelp(int width, const std::vector<command::Command>& commands,
                       const std::vector<skill::Skill>& skills,
                       const std::vector<mcp::Prompt>& prompts) {
  std::string out = viewHeader("commands") + "\n";
  writeHelpItems(out, width, "built-in", builtinHelpItems(), 0);
  writeHelpItems(out, width, "custom", customHelpItems(commands), kHelpSectionLimit);
  writeHelpItems(out, width, "skills", skillHelpItems(skills), kHelpSectionLimit);
  writeHelpItems(out, width, "MCP prompts", promptHelpItems(prompts), kHelpSectionLimit);
  return out + viewHint("type a command, or press Tab after / for completion", width);
}

void chatTUI::showHelp() {
  // Without a host the prompt list is empty, which makes the "MCP prompts" section disappear.
  commitLine(renderHelp(transcriptContentWidth(), commands, skills,
                        host ? host->Prompts() : std::vector<mcp::Prompt>{}));
}

// ---- Hooks --------------------------------------------------------------------------------------

std::string renderHooks(int width, const std::vector<hook::ResolvedHook>& hooks) {
  // The false for trusted has no effect: renderHookTable reads it only for the title of skipped
  // hooks, and none are passed.
  return renderHookTable(width, hooks, {}, false);
}

void chatTUI::hooksList() {
  // With no session the table is still shown with zero hooks, because its footer tells where hooks
  // are configured.
  if (!ctrl) {
    commitLine(renderHooks(transcriptContentWidth(), {}));
    return;
  }
  const control::SessionHookList hooks = control::ListSessionHooks(*ctrl);
  commitLine(renderHookTable(transcriptContentWidth(), hooks.active, hooks.skipped, hooks.trusted));
}

// The first word is the command itself. The subcommand is compared in lower case, so "/hooks LIST"
// works, while the word as typed is kept for the unknown-subcommand notice.
void chatTUI::runHooksSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  const std::string typed = words.size() > 1 ? words[1] : std::string();
  const std::string sub = base::ToLowerUnicode(typed);
  if (sub.empty() || sub == "list" || sub == "ls") {
    hooksList();
  } else if (sub == "trust") {
    // Records the grant; the hooks it lets in run from the next runtime build, never in this one.
    // The notice names project settings keys, which the repository chose.
    notice(ctrl ? sanitizeOutsideLine(control::TrustSessionWorkspace(*ctrl))
                : std::string("hooks trust: no active session"));
  } else {
    notice("unknown /hooks subcommand " + sanitizeOutsideLine(typed) +
           " — try: /hooks or /hooks list");
  }
}

// ---- Memory -------------------------------------------------------------------------------------

std::string renderMemory(int width, const memory::Set* set) {
  // The text is sanitized first, so viewProtectLines works on exactly the characters that will be
  // shown.
  return viewProtectLines(sanitizeOutsideText(control::RenderMemorySummary(set)), width);
}

void chatTUI::showMemory(std::string_view line) {
  std::string_view rest = line;
  // "/memory" is 7 bytes long. "/memory show x" leaves " show x", and the trim below makes it
  // "show x"; a line without the command word is taken as the argument itself.
  if (rest.size() > 6 && rest.starts_with("/memory")) rest.remove_prefix(7);
  rest = base::TrimUnicodeSpace(rest);
  // This branch comes before the session test, so MemoryCommandText can receive a null controller.
  if (!rest.empty()) {
    commitLine(viewProtectLines(sanitizeOutsideText(control::MemoryCommandText(ctrl.get(), rest)),
                                transcriptContentWidth()));
    return;
  }
  if (!ctrl) {
    notice("memory: no active session");
    return;
  }
  // The local shared_ptr keeps the set alive while renderMemory reads it through a raw pointer.
  const std::shared_ptr<const memory::Set> set = ctrl->Memory();
  commitLine(renderMemory(transcriptContentWidth(), set.get()));
}

// The checks run from usage to session to the removal itself, and each reports its own notice and
// stops. The done notice is reached only when ForgetMemory returned no error.
void chatTUI::forgetMemory(std::string_view name) {
  const auto texts = i18n::Current();
  if (name.empty()) {
    notice(texts->ForgetUsage);
    return;
  }
  if (!ctrl) {
    notice("forget: no active session");
    return;
  }
  if (base::Error err = ctrl->ForgetMemory(name)) {
    notice("forget: " + sanitizeOutsideLine(err.Message()));
    return;
  }
  notice(control::fillCatalogueText(texts->ForgetDoneFmt, {sanitizeOutsideLine(name)}));
}

// ---- Output styles ------------------------------------------------------------------------------

std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active) {
  const int w = viewWidth(width);
  // The active name is trimmed and lowered, and each style's name is lowered before comparing, so
  // " Concise " marks the style "concise".
  const std::string current = base::ToLowerUnicode(base::TrimUnicodeSpace(active));
  std::string out = viewHeader("output styles") + "\n";
  for (const outputstyle::OutputStyle& s : styles) {
    const std::string name = sanitizeOutsideLine(s.Name);
    const std::string kind = s.Builtin ? "(builtin)" : "(custom)";
    // An empty active name marks no style at all.
    const bool on = !current.empty() && base::ToLowerUnicode(s.Name) == current;
    const std::string mark = on ? "  " + accent("active") : std::string();
    // The 5 is the indent of two, one space after the name and two after the kind. The mark brings
    // its own two spaces, already counted in its width. For w = 80, a 16-wide name and "(custom)"
    // without a mark, the description gets 80 - 16 - 8 - 0 - 5 = 51.
    const std::string description = viewCompactText(
        sanitizeOutsideLine(s.Description),
        viewBudget(w - viewPadWidth(name, 16) - tui::Width(kind) - tui::Width(mark) - 5));
    out += fmt::format("  {} {}  {}{}\n", padCodePoints(name, 16), dim(kind), description, mark);
  }
  return out +
         viewHint(
             "set agent.output_style in kestovan.toml to apply one (takes effect next session)", w);
}

void chatTUI::showOutputStyles() {
  // Without a session the root is empty, and the list is built from whatever directories Dirs
  // gives for that.
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : std::string();
  const std::vector<outputstyle::OutputStyle> styles = outputstyle::List(outputstyle::Dirs(root));
  if (styles.empty()) {
    notice(i18n::Current()->OutputStyleNone);
    return;
  }
  commitLine(renderOutputStyles(transcriptContentWidth(), styles, outputStyle));
}

// ---- Plugins ------------------------------------------------------------------------------------

std::vector<std::string> pluginArgNames() {
  // A failed lookup gives an empty list, the same as no installed plugins; the error is not passed
  // on.
  base::Result<std::vector<std::string>> names =
      pluginpkg::InstalledNames(paths::KestovanHomeDir());
  return names ? *names : std::vector<std::string>{};
}

// The answer decides where it goes. A listing keeps its line breaks and is committed to the
// transcript without trailing line feeds; any other answer is reduced to one line and shown as a
// notice.
void chatTUI::runPluginSubcommand(std::string_view line) {
  const control::PluginCommandAnswer answer =
      control::PluginCommandText(paths::KestovanHomeDir(), tokenizeArgs(line));
  if (answer.listing) {
    commitLine(sanitizeOutsideText(trimTrailingLineFeeds(answer.text)));
  } else {
    notice(sanitizeOutsideLine(answer.text));
  }
}

}  // namespace kestovan::cli
