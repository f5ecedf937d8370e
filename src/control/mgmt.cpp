/*
 * Answers the management slash commands a user types into a session, and builds the texts that
 * other front ends can show as well. A line is split into words and dispatched on the first one;
 * the handler either acts on the controller or composes a text, and the outcome normally goes out
 * as a notice. The controller is held weakly, so the member functions lock it first and give up
 * with false or an empty text once it is gone. The model and provider texts load the configuration
 * afresh on every call, while hooks, skills and MCP servers come from the live session.
 */
#include "control/mgmt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "base/unicode.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "control/controller.h"
#include "hook/config.h"
#include "hook/runner.h"
#include "i18n/i18n.h"
#include "migration/rescue.h"
#include "paths/locations.h"
#include "pluginpkg/describe.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::control {

namespace {

// The configuration the list texts read: the workspace's, else the working folder's; never
// written.
base::Result<config::Config> mgmtLoadConfig(const SessionIdentity& c) {
  // The trim only decides whether the root is blank. A root of two spaces loads ".", but any other
  // root is passed on exactly as the session holds it, outer spaces included.
  const std::string_view root = base::TrimUnicodeSpace(c.WorkspaceRoot());
  return config::LoadForRootReadOnly(root.empty() ? std::string_view(".") : c.WorkspaceRoot());
}

// A provider's models as the provider texts show them: its chat models, else its `models`
// setting, else its `model` setting alone.
std::vector<std::string> mgmtProviderModels(const config::ProviderEntry& p) {
  // Each fallback applies only while the list is still empty, so the sources are never merged: no
  // chat models but `models` of a and b gives both, and a lone `model` of a gives just a. With all
  // three empty the result is empty, which callers must handle.
  std::vector<std::string> models = config::ChatModelList(&p);
  if (models.empty()) models = p.models;
  if (models.empty() && !p.model.empty()) models.push_back(p.model);
  return models;
}

// No newline follows the last line, and an empty entry becomes a blank line; the hook and MCP
// lists use that to separate their sections.
std::string mgmtJoinLines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// A hook without a match pattern is shown with "*", so the column is never blank.
std::string mgmtHookLine(const hook::ResolvedHook& h) {
  return fmt::format("  {} [{}] {} \u2014 {}", h.event, h.scope, h.Match.empty() ? "*" : h.Match,
                     h.Command);
}

}  // namespace

// The result says whether the line was consumed. A command that fails still returns true, because
// its error has already gone out as a notice; false is kept for a blank line, an unknown first
// word, a missing memory handler or a controller that is gone. The locked pointer keeps the
// controller alive until the command has finished.
bool controllerManagement::managementNotice(std::string_view trimmed) {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return false;
  const std::vector<std::string> words = base::UnicodeFields(trimmed);
  if (words.empty()) return false;
  const std::string& first = words[0];
  // Only the subcommand is folded to lower case: "/hooks LIST" works, "/Hooks" is not recognised.
  // The typed form is kept beside it for messages and for names, where case matters.
  const std::string sub = words.size() > 1 ? base::ToLowerUnicode(words[1]) : std::string();
  const std::string typed = words.size() > 1 ? words[1] : std::string();
  const std::string arg = words.size() > 2 ? words[2] : std::string();
  // Takes the arguments from the line itself and not from the words, so inner spacing survives:
  // "/memory a  b" gives "a  b" with both spaces. It relies on the line arriving trimmed; with a
  // leading space the prefix test would fail and the command word would stay in the result.
  auto rest = [&] {
    std::string_view line = trimmed;
    if (line.starts_with(first)) line.remove_prefix(first.size());
    return std::string(base::TrimUnicodeSpace(line));
  };

  if (first == "/mcp") {
    // The word is compared as typed, and a server name is required: "/mcp connect" alone falls
    // through to the list.
    if (words.size() >= 3 && words[1] == "connect") {
      auto tools = c->ConnectConfiguredMCPServer(arg);
      if (!tools) {
        c->notice("mcp connect: " + tools.error().Message());
      } else {
        c->notice(fmt::format("connected {} \u2014 {} tools", arg, *tools));
      }
    } else {
      c->notice(mcpListText());
    }
    return true;
  }
  if (first == "/hooks") {
    if (sub.empty() || sub == "ls" || sub == "list") {
      c->notice(hookListText());
    } else if (sub == "trust") {
      c->notice(hooksTrustText());
    } else {
      c->notice("unknown /hooks subcommand " + typed + " \u2014 try: /hooks or /hooks list");
    }
    return true;
  }
  if (first == "/model") {
    c->notice(modelListText());
    return true;
  }
  if (first == "/skill" || first == "/skills") {
    // Without a skill name, enable and disable fall through to the list, as does any other
    // subcommand.
    if (words.size() >= 3 && (sub == "enable" || sub == "disable")) {
      const bool enable = sub == "enable";
      if (base::Error err = c->SetSkillEnabled(arg, enable)) {
        c->notice("skill " + sub + ": " + err.Message());
      } else {
        c->notice((enable ? "enabled skill " : "disabled skill ") + arg +
                  " \u2014 restart or refresh the session for the prompt and tools to update");
      }
    } else {
      c->notice(skillListText());
    }
    return true;
  }
  if (first == "/memory") {
    // With no handler installed the line is left unconsumed, so the caller may still treat it as
    // something else.
    if (!memoryCommand) return false;
    c->notice(memoryCommand(rest()));
    return true;
  }
  if (first == "/plugin" || first == "/plugins") {
    // The whole word list is passed, command included, which is why the callee counts its
    // subcommand from index 1.
    c->notice(PluginCommandText(paths::KestovanHomeDir(), words).text);
    return true;
  }
  if (first == "/provider") {
    // Passes the typed form, since provider names are matched with their case.
    c->notice(words.size() == 1 ? providerListText() : providerSwitchText(typed));
    return true;
  }
  if (first == "/migrate" || first == "/migration") {
    // The rescue command gets the sink itself, so no text comes back here to send as a notice.
    migration::RunLegacyRescueCommand(rest(), c->sink_);
    return true;
  }
  if (first == "/reload-cmd") {
    // A reload is refused during a turn, yet the line counts as consumed, so the user has to send
    // it again.
    if (c->Running()) {
      c->notice("wait for the current turn to finish, then retry /reload-cmd");
      return true;
    }
    if (base::Error err = c->ReloadCommands(base::Background())) {
      c->notice("reload-cmd: " + err.Message());
      return true;
    }
    // Hidden commands are reloaded too but left out of the count: five commands with two hidden
    // report 3.
    int available = 0;
    for (const command::Command& cmd : c->Commands()) {
      if (!cmd.Hidden) available++;
    }
    c->notice(fmt::format("commands reloaded ({} available)", available));
    return true;
  }
  return false;
}

std::string controllerManagement::modelListText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  auto cfg = mgmtLoadConfig(*c);
  if (!cfg) return "model: " + cfg.error().Message();
  const auto texts = i18n::Current();
  std::vector<std::string> lines{fillCatalogueText(texts->ListModelsHeaderFmt, {c->Label()})};
  for (const config::ProviderEntry& p : cfg->providers) {
    if (!config::Configured(&p)) continue;
    // Unlike the provider texts, this uses the chat models alone, without falling back to `models`
    // or `model`. A provider counted there with one model may therefore have no line here.
    for (const std::string& m : config::ChatModelList(&p)) {
      lines.push_back(fmt::format("  {}/{}", p.name, m));
    }
  }
  lines.emplace_back(texts->ListModelsHint);
  return mgmtJoinLines(lines);
}

std::string controllerManagement::providerListText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  auto cfg = mgmtLoadConfig(*c);
  if (!cfg) return "provider: " + cfg.error().Message();
  // The provider of the current model reference ("provider/model"; a reference without a slash
  // names a provider or a bare model).
  const std::string& ref = c->ModelRef();
  // Without a slash, find returns npos and substr keeps the whole reference: "p/m" gives "p", and
  // "p" stays "p". A bare model name marks a provider only if the two names are equal.
  const std::string active = ref.substr(0, ref.find('/'));
  std::vector<std::string> lines{std::string(i18n::Current()->ProviderListHeader)};
  for (const config::ProviderEntry& p : cfg->providers) {
    if (!config::Configured(&p)) continue;
    // Counts by the same fallback order as mgmtProviderModels; the two must change together, or
    // the count here will differ from the models listed for the provider.
    size_t count = config::ChatModelList(&p).size();
    if (count == 0) count = p.models.size();
    if (count == 0) count = p.model.empty() ? 0 : 1;
    lines.push_back(fmt::format("  {} \u2014 {} models{}", p.name, count,
                                !active.empty() && p.name == active ? " (active)" : ""));
  }
  lines.emplace_back("switch with /provider <name>");
  return mgmtJoinLines(lines);
}

// Changes nothing in the session: it shows the provider's models and the /model command that would
// select one. A provider that exists but is not configured is answered as unknown.
std::string controllerManagement::providerSwitchText(std::string_view name) {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  auto cfg = mgmtLoadConfig(*c);
  if (!cfg) return "provider: " + cfg.error().Message();
  const auto texts = i18n::Current();
  // Points into cfg, which must stay alive and unmodified while the pointer is used. Among
  // configured providers of the same name the first wins.
  const config::ProviderEntry* found = nullptr;
  for (const config::ProviderEntry& p : cfg->providers) {
    if (p.name == name && config::Configured(&p)) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return fillCatalogueText(texts->ProviderUnknownFmt, {name});
  const std::vector<std::string> models = mgmtProviderModels(*found);
  const std::string& n = found->name;
  if (models.empty()) return fillCatalogueText(texts->ProviderNoModelsFmt, {n});
  // A single model allows a complete command to be shown, such as "/model p/m"; with several, the
  // user has to fill in the model.
  if (models.size() == 1) {
    return fmt::format("provider {} \u2014 model: {} (switch with /model {}/{})", n, models[0], n,
                       models[0]);
  }
  std::vector<std::string> lines{fmt::format("provider {} \u2014 {} models:", n, models.size())};
  for (const std::string& m : models) lines.push_back(fmt::format("  {}/{}", n, m));
  lines.push_back(fmt::format("switch with /model {}/<model>", n));
  return mgmtJoinLines(lines);
}

std::string controllerManagement::skillListText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  const auto texts = i18n::Current();
  const std::vector<skill::Skill> skills = c->Skills();
  if (skills.empty()) return std::string(texts->ListSkillsNone);
  std::vector<std::string> lines{
      fillCatalogueText(texts->ListSkillsHeaderFmt, {std::to_string(skills.size())})};
  for (const skill::Skill& s : skills) {
    lines.push_back(fmt::format("  /{}{} \u2014 {}", s.Name,
                                s.RunAs == skill::kRunAsSubagent ? " \U0001F9EC" : "",
                                s.Description));
  }
  return mgmtJoinLines(lines);
}

// Sets listing only when a list or show succeeded, so a caller can tell real content from a usage
// line, an unknown subcommand or an error. The subcommand ignores case; the plugin name is passed
// as typed.
PluginCommandAnswer PluginCommandText(std::string_view home,
                                      const std::vector<std::string>& words) {
  const std::string typed = words.size() > 1 ? words[1] : std::string();
  const std::string sub = base::ToLowerUnicode(typed);
  base::Result<std::string> text;
  if (sub.empty() || sub == "ls" || sub == "list") {
    text = pluginpkg::InstalledListText(home);
  } else if (sub == "show" || sub == "cat") {
    if (words.size() < 3) return {.text = "usage: /plugins show <name>"};
    text = pluginpkg::InstalledShowText(home, words[2]);
  } else {
    return {.text = "unknown /plugins subcommand " + typed +
                    " - try: /plugins or /plugins show <name>"};
  }
  if (!text) return {.text = "plugins: " + text.error().Message()};
  return {.text = *text, .listing = true};
}

SessionHookList ListSessionHooks(SessionAPI& session) {
  SessionHookList out;
  if (std::shared_ptr<hook::Runner> runner = session.HookRunner()) out.active = runner->Hooks();
  // Project hooks run only in a trusted workspace, and only from the runtime build after the
  // trust was given: those the runner lacks are shown as skipped.
  const std::string& root = session.WorkspaceRoot();
  // One active project hook is enough to show that the runner was built with them, and the search
  // for skipped ones is then left out.
  const bool runs_project = std::any_of(out.active.begin(), out.active.end(), [](const auto& h) {
    return h.scope == hook::ScopeProject;
  });
  if (!base::TrimUnicodeSpace(root).empty() && !runs_project) {
    // Only the skipped part of this load is used; the active hooks must come from the runner,
    // which knows what it really holds. Trust is looked up only when there is something skipped to
    // explain.
    out.skipped = hook::Load(root, "", false).skipped;
    if (!out.skipped.empty()) out.trusted = trust::Trusted(root);
  }
  return out;
}

std::string SkippedProjectHooksTitle(size_t count, bool trusted) {
  return trusted ? fmt::format(
                       "skipped project hooks ({}) \u2014 the workspace is trusted; they "
                       "run from the next runtime build",
                       count)
                 : fmt::format(
                       "skipped project hooks ({}) \u2014 this workspace is not trusted; "
                       "/hooks trust enables them from the next runtime build",
                       count);
}

std::string controllerManagement::hookListText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  const auto texts = i18n::Current();
  const SessionHookList hooks = ListSessionHooks(*c);
  if (hooks.active.empty() && hooks.skipped.empty()) return std::string(texts->ListHooksNone);
  // The header counts active hooks only. With none active and two skipped it says 0, followed by a
  // blank line, the skipped title and two hook lines.
  std::vector<std::string> lines{
      fillCatalogueText(texts->ListHooksHeaderFmt, {std::to_string(hooks.active.size())})};
  for (const hook::ResolvedHook& h : hooks.active) lines.push_back(mgmtHookLine(h));
  if (!hooks.skipped.empty()) {
    lines.emplace_back();
    lines.push_back(SkippedProjectHooksTitle(hooks.skipped.size(), hooks.trusted));
    for (const hook::ResolvedHook& h : hooks.skipped) lines.push_back(mgmtHookLine(h));
  }
  return mgmtJoinLines(lines);
}

std::string controllerManagement::mcpListText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  const std::shared_ptr<mcpManager> mcp = c->mcp_;
  const std::vector<std::string> names = mcp->serverNames();
  const std::vector<mcp::Failure> fails = mcp->failures();
  const auto texts = i18n::Current();
  if (names.empty() && fails.empty()) return std::string(texts->ListMcpNone);
  std::vector<std::string> lines;
  if (!names.empty()) {
    lines.emplace_back(texts->ListMcpHeader);
    for (const std::string& n : names) lines.push_back("  " + n);
  }
  if (!fails.empty()) {
    // The blank line is added only after a server section, so a text with nothing but failures
    // does not start with one.
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back("MCP startup failures:");
    for (const mcp::Failure& f : fails) {
      lines.push_back(fmt::format("  {} ({}): {}", f.Name, f.Transport, f.Error));
    }
  }
  return mgmtJoinLines(lines);
}

// A blank root is refused before any trust is recorded. The running session keeps its hooks as
// they are, so ListSessionHooks goes on showing project hooks as skipped, now with the trusted
// title, until the runtime is rebuilt.
std::string TrustSessionWorkspace(SessionAPI& session) {
  const std::string& root = session.WorkspaceRoot();
  if (base::TrimUnicodeSpace(root).empty()) return "hooks trust: no workspace folder to trust";
  if (base::Error err = trust::Trust(base::Background(), root)) {
    return "hooks trust: " + err.Message();
  }
  // What the trust lets in, as the untrusted-workspace notice names it.
  config::StringList enabled;
  if (auto cfg = mgmtLoadConfig(session)) enabled = trust::WhatNeedsTrust(root, *cfg);
  const std::string what = enabled.empty()
                               ? std::string(
                                     "the project hooks (.kestovan/settings.json) and settings "
                                     "(kestovan.toml); neither sets anything that needs trust now")
                               : fmt::format("{}", fmt::join(enabled, ", "));
  return "workspace trusted: enables " + what +
         " \u2014 applies from the next runtime build (restart the session)";
}

std::string controllerManagement::hooksTrustText() {
  const std::shared_ptr<Controller> c = controller_.lock();
  if (!c) return {};
  return TrustSessionWorkspace(*c);
}

}  // namespace kestovan::control
