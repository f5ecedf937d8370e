// The information and export commands of the chat: status, goal, copy, export, sandbox, MCP
// servers and remote hosts. Each answers in the transcript (an echo of the line and notices);
// no failure escapes as an error.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/steer.h"
#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/mcp.h"
#include "cli/render.h"
#include "cli/tokenize_args.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/commandline.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/submit.h"
#include "fileutil/fd.h"
#include "i18n/i18n.h"
#include "mcp/host.h"
#include "provider/types.h"
#include "secrets/redact.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// firstLine keeps this many code points of a longer line and adds "...".
constexpr size_t kFirstLineMax = 80;
// 77 kept code points plus the three dots make 80, so a cut line is no longer than the longest
// line shown whole.
constexpr size_t kFirstLineKeep = 77;

// The turn "/goal <objective>" starts.
constexpr std::string_view kGoalKickoff = "Start pursuing the active goal now.";

bool isRole(const provider::Message& m, std::string_view role) { return m.Role == role; }

// "  <label padded to 11> <value>", the rows of the status block.
std::string statusRow(std::string_view label, std::string_view value) {
  // The line feed comes first, so rows can be appended straight to the title and the block ends
  // without an empty line.
  return fmt::format("\n  {:<11}{}", label, value);
}

}  // namespace

// ---- Pure helpers -------------------------------------------------------------------------------

std::string firstLine(std::string_view text) {
  // Skips blank lines and returns the first one with text, trimmed: "\n\n  hi" gives "hi". Text
  // with no such line gives "...".
  size_t start = 0;
  // The test is <= because start may equal the size, for an empty text or after a final line feed.
  // The loop still ends: at the last line end is the size, so start becomes size + 1.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimUnicodeSpace(text.substr(start, end - start));
    if (!line.empty()) {
      if (base::RuneCount(line) > kFirstLineMax) {
        return std::string(base::FirstRunes(line, kFirstLineKeep)) + "...";
      }
      return std::string(line);
    }
    start = end + 1;
  }
  return "...";
}

// Collects the assistant texts after the last user message, oldest first. Without a user message
// start stays 0 and the whole history counts.
std::vector<std::string> copyAssistantParts(const std::vector<provider::Message>& history) {
  size_t start = 0;
  for (size_t i = history.size(); i > 0; i--) {
    // i is one past the message tested, so it is already the index of the first message after the
    // user's. For user, assistant, user, assistant the match is at i = 3, and only the last
    // message is collected.
    if (isRole(history[i - 1], "user")) {
      start = i;
      break;
    }
  }
  std::vector<std::string> parts;
  for (size_t i = start; i < history.size(); i++) {
    if (!isRole(history[i], "assistant")) continue;
    const std::string_view text = base::TrimUnicodeSpace(history[i].Content);
    // Messages without text or with only an ellipsis are left out, so they do not shift the
    // numbers that "/copy <n>" counts by.
    if (text.empty() || text == "..." || text == "…") continue;
    parts.emplace_back(text);
  }
  return parts;
}

std::string exportUserContent(std::string_view content) {
  const std::string stripped = control::StripComposePrefixes(content);
  // The context prefix is looked for in what the first strip left, so the two steps cannot be
  // swapped freely. The trimmed result is copied into a string because it is only a view of text
  // that ends with this function.
  return std::string(base::TrimUnicodeSpace(control::StripReferencedContextPrefix(stripped)));
}

// Writes user and assistant messages as sections, with a heading only where the role changes.
// Messages of other roles are passed over without touching last, so assistant, tool, assistant
// comes out under a single "## Assistant".
std::string exportMarkdown(const std::vector<provider::Message>& history) {
  std::string doc = "# kestovan session\n\n";
  std::string_view last;  // the role of the last section written
  for (const provider::Message& m : history) {
    std::string text;
    std::string_view heading;
    if (isRole(m, "user")) {
      // Steering messages carry the user role too, but they are kept out of the export.
      if (agent::SteerText(m.Content)) continue;
      text = exportUserContent(m.Content);
      heading = "## User\n\n";
    } else if (isRole(m, "assistant")) {
      text = std::string(base::TrimUnicodeSpace(m.Content));
      heading = "## Assistant\n\n";
    } else {
      continue;
    }
    // This must come before last is updated: a message with no text neither writes a heading nor
    // splits the section around it.
    if (text.empty()) continue;
    if (last != m.Role) doc += heading;
    last = isRole(m, "user") ? "user" : "assistant";
    doc += text + "\n\n";
  }
  // With no section written the title alone is dropped too, and runExportCommand takes the empty
  // string as nothing to export.
  return last.empty() ? std::string() : doc;
}

// The name uses local time. struct tm counts years from 1900 and months from 0, hence the + 1900
// and + 1: tm_mon 0 is written as "01".
std::string exportFileName(base::Time at) {
  const time_t secs = std::chrono::system_clock::to_time_t(at);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("session-{:04}{:02}{:02}-{:02}{:02}{:02}.md", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// An existing file at the path is truncated and replaced. Each step that fails returns an error
// naming the step and the path; a failed write can leave a partial file behind.
base::Error writeExportFile(const std::string& path, std::string_view doc) {
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::ErrnoError("open " + path);
  // WriteAll hands back its error number, so it is passed on explicitly instead of being read from
  // errno.
  if (int err = fileutil::WriteAll(fd.get(), doc); err != 0) {
    return base::ErrnoError("write " + path, err);
  }
  // The close is checked because some file systems report a failed write only then.
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

// The system name is a parameter, so the bash mode can be worked out for a system other than the
// host; showSandboxStatus passes the host's. Path rows with nothing configured are left out, while
// the bash and network rows are always written.
std::string sandboxStatusText(const config::Config& cfg, std::string_view goos) {
  std::string out = "sandbox\n  phase 0  file-writer confinement\n";
  const config::StringList roots = config::WriteRootsForRoot(&cfg, ".");
  if (!roots.empty()) out += "    write_roots  " + fmt::format("{}", fmt::join(roots, ", ")) + "\n";
  if (!cfg.sandbox.workspace_root.empty()) {
    out += "    workspace_root  " + cfg.sandbox.workspace_root + "\n";
  }
  if (!cfg.sandbox.allow_write.empty()) {
    out += "    allow_write  " + fmt::format("{}", fmt::join(cfg.sandbox.allow_write, ", ")) + "\n";
  }
  out += "  phase 1  OS bash sandbox\n";
  out += "    bash        " + config::BashModeForGOOS(&cfg, goos) + "\n";
  out += std::string("    network     ") + (cfg.sandbox.network ? "true" : "false") + "\n";
  return out;
}

// The port is shown only when it adds something: 0 means none was set and 22 is the SSH default.
// User "dev", host "box" and port 2222 give "dev@box:2222"; with port 22 it is "dev@box".
std::string remoteHostTarget(const config::RemoteHostEntry& h) {
  std::string target = h.user.empty() ? h.host : h.user + "@" + h.host;
  if (h.port != 0 && h.port != 22) target += ":" + std::to_string(h.port);
  return target;
}

std::string remoteHostsText(const config::RemoteConfig& remote) {
  std::string out;
  for (const config::RemoteHostEntry& h : remote.hosts) {
    out += "  · " + h.name + "  " + remoteHostTarget(h) + "\n";
  }
  out += "  run `kestovan remote connect <name>` in a terminal to open the remote workspace";
  return out;
}

// ---- The commands -------------------------------------------------------------------------------

bool chatTUI::controllerBound() {
  // The notice is given here, so a caller that gets false only has to return.
  if (ctrl) return true;
  notice("controller not ready");
  return false;
}

// Builds one block and commits it once. Most rows appear only when their text is not empty, and
// the context, cache and jobs tags are asked for only while a controller exists.
void chatTUI::showStatusDetails() {
  const auto texts = i18n::Current();
  std::string block = accent("Session status");
  block += statusRow("mode", ctrl ? modeTagText() : std::string("Ask"));
  // The label stands in only when modelRef is empty.
  const std::string_view model = base::TrimUnicodeSpace(modelRef.empty() ? label : modelRef);
  if (!model.empty()) block += statusRow("model", model);
  if (ctrl) {
    if (std::string t = contextTag(); !t.empty()) block += statusRow("context", t);
  }
  if (std::string t = workModeTag(); !t.empty()) block += statusRow("profile", t);
  if (!effortLevel.empty()) block += statusRow("effort", "effort " + effortLevel);
  if (ctrl) {
    if (std::string t = cacheTag(); !t.empty()) block += statusRow("cache", t);
  }
  if (std::string t = gitTag(); !t.empty()) block += statusRow("git", t);
  if (ctrl) {
    if (std::string t = jobsTag(); !t.empty()) block += statusRow("jobs", t);
  }
  if (!balance.empty()) block += statusRow("balance", balance);
  if (mouseCaptureOff) block += statusRow("mouse", dim(texts->MouseCaptureTag));
  commitLine(std::move(block));
}

// Setting a goal is the one case that starts a turn and returns its command. The others echo the
// line, give a notice and return an empty command.
tui::Cmd chatTUI::runGoalSubcommand(std::string_view line) {
  const auto texts = i18n::Current();
  const std::optional<control::GoalCommand> goal = control::ParseGoalCommand(line);
  if (!goal) {
    echoLocalCommand(line);
    notice(texts->GoalEmpty);
    return {};
  }
  switch (goal->Action) {
    case control::GoalCommandAction::kSet: {
      if (!controllerBound()) return {};
      // Plan mode is switched off both here and in the controller, so that the two stay in step
      // before the turn starts.
      planMode = false;
      ctrl->SetPlanMode(false);
      // The goal has to be set before startTurn below, since the kickoff text only refers to "the
      // active goal" and does not contain it.
      ctrl->SetGoalWithResearchMode(goal->Text, goal->ResearchMode);
      ctrl->GoalStrict(goal->Strict);
      notice(
          control::fillCatalogueText(texts->GoalSetFmt, {control::ShortGoalForNotice(goal->Text)}));
      std::string typed(line);
      return startTurn(std::string(kGoalKickoff), typed, typed);
    }
    case control::GoalCommandAction::kClear:
      echoLocalCommand(line);
      // Clearing without a controller is not an error: there is no goal to clear, and the notice
      // is the same.
      if (ctrl) ctrl->ClearGoal();
      notice(texts->GoalCleared);
      return {};
    // Sharing the default branch makes any other action a harmless report of the current goal.
    case control::GoalCommandAction::kStatus:
    default: {
      echoLocalCommand(line);
      const std::string current = ctrl ? ctrl->Goal() : std::string();
      if (!base::TrimUnicodeSpace(current).empty()) {
        notice(control::fillCatalogueText(texts->GoalCurrentFmt, {current}));
      } else {
        notice(texts->GoalEmpty);
      }
      return {};
    }
  }
}

// "/copy <n>" copies the n-th assistant text counted from the newest; anything that is not a
// positive number opens the picker instead.
tui::Cmd chatTUI::runCopyCommand(std::string_view line) {
  echoLocalCommand(line);
  std::string_view arg = base::TrimUnicodeSpace(line);
  // "/copy" is 5 bytes long; "/copy 2" leaves " 2", which the second trim turns into "2".
  if (arg.starts_with("/copy")) arg.remove_prefix(5);
  arg = base::TrimUnicodeSpace(arg);
  const base::Result<int64_t> n = base::Atoi(arg);
  if (!n || *n <= 0) {
    openCopyPicker();
    return {};
  }
  const std::vector<std::string> parts =
      ctrl ? copyAssistantParts(ctrl->History()) : std::vector<std::string>{};
  // Compared as int64_t before any cast, so the subtraction below cannot wrap below zero.
  if (*n > static_cast<int64_t>(parts.size())) {
    notice(i18n::Current()->SlashCopyEmpty);
    return {};
  }
  // With three parts, n = 1 picks index 2, the newest, and n = 3 picks index 0.
  return copyTextCmd(parts[parts.size() - static_cast<size_t>(*n)], false);
}

void chatTUI::runExportCommand(std::string_view line) {
  echoLocalCommand(line);
  const auto texts = i18n::Current();
  const provider::SharedMessages history = ctrl ? ctrl->History() : provider::SharedMessages();
  // An empty history and one without exportable text both end in an empty doc and so in the same
  // notice.
  const std::string doc = history.empty() ? std::string() : exportMarkdown(history);
  if (doc.empty()) {
    notice(texts->SlashExportEmpty);
    return;
  }
  std::string folder = ctrl ? ctrl->WorkspaceRoot() : std::string();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::path path = std::filesystem::path(folder) / exportFileName(now());
  // The notice names the full path, also for the current folder.
  if (std::filesystem::path abs = std::filesystem::absolute(path, ec); !ec) path = abs;
  // The error is reported as a notice and ends the command, so the done notice is never shown for
  // a failed write.
  if (base::Error err = writeExportFile(path.string(), doc)) {
    notice("export: " + err.Message());
    return;
  }
  notice(control::fillCatalogueText(texts->SlashExportDoneFmt, {path.string()}));
}

void chatTUI::showSandboxStatus() {
  if (!cfg) {
    notice("sandbox: config not loaded");
    return;
  }
  notice(sandboxStatusText(*cfg, config::HostGOOS()));
}

void chatTUI::showMCPStatus() {
  if (host) {
    std::vector<mcp::ServerStatus> servers = host->Servers();
    std::vector<mcp::Failure> failures = host->Failures();
    // Failures alone are enough for the table, so a server that did not start is still shown. No
    // host, or a host with neither, falls through to the notice.
    if (!servers.empty() || !failures.empty()) {
      commitLine(renderMCPStatus(transcriptContentWidth(), servers, host->Prompts(),
                                 host->Resources(), failures));
      return;
    }
  }
  notice(i18n::Current()->SlashMCPNone);
}

namespace {

// "/mcp add ...": the words of "mcp add", saved to the user configuration and connected at once.
// The start-up runs off the update loop, as "/mcp connect" does; its mcpAddDoneMsg goes to
// handleMCPAddDone.
tui::Cmd chatInfoAddMCPServer(chatTUI& m, const std::vector<std::string>& words) {
  // The words are parsed first, so a mistyped command is reported even without a session.
  base::Result<config::PluginEntry> entry = parseMCPAdd(words);
  if (!entry) {
    m.notice(sanitizeOutsideLine(entry.error().Message()));
    return {};
  }
  if (!m.controllerBound() || m.mcpChangeRefused()) return {};
  // Set only after every check has passed. An early return after this point would leave it set, as
  // no mcpAddDoneMsg would follow to clear it.
  m.mcpActionPending = true;
  m.notice("connecting " + sanitizeOutsideLine(entry->name) + "…");
  // The command holds its own reference to the controller. It keeps the controller alive while the
  // server starts and lets handleMCPAddDone see whether the session was replaced meanwhile. The
  // chat itself is not captured, since the command runs off the update loop.
  std::shared_ptr<control::SessionAPI> c = m.ctrl;
  return tui::Cmd::Func([c, entry = std::move(*entry)](const base::Context&) -> tui::Msg {
    mcpAddDoneMsg done;
    // Controller and name are filled in before the guarded part, so the message carries them even
    // when the add fails.
    done.ctrl = c;
    done.name = entry.name;
    // The message must arrive whatever happens: it is what clears mcpActionPending.
    done.err = base::CatchAll([&]() -> base::Error {
      // Refused like the command line's add: saving over a declared name would leave the
      // session on the old server's tools.
      base::Result<config::Config> cfg = config::LoadForRootReadOnly(c->WorkspaceRoot());
      if (!cfg) return cfg.error();
      // The name is checked against a freshly loaded configuration before AddMCPServer is called,
      // so a taken name changes nothing.
      if (base::Error taken = mcpNameTakenError(*cfg, entry.name)) return taken;
      base::Result<int> tools = c->AddMCPServer(entry);
      if (!tools) return tools.error();
      done.tools = *tools;
      return {};
    });
    return done;
  });
}

}  // namespace

void chatTUI::handleMCPAddDone(const mcpAddDoneMsg& m) {
  // Cleared before any of the returns below, so failure and a replaced session also allow the next
  // change.
  mcpActionPending = false;
  if (m.err) {
    // Credentials are redacted before the message is made fit for one line, since a start-up error
    // can quote what it was given.
    notice("mcp add: " + sanitizeOutsideLine(secrets::RedactCredentials(m.err.Message())));
    return;
  }
  const std::string shown = sanitizeOutsideLine(m.name);
  // The replaced controller connected it; the one now running has its own host and servers.
  if (!m.ctrl || m.ctrl != ctrl) {
    notice("mcp add: saved " + shown +
           " to global config on a replaced session; use /mcp connect " + shown +
           " to connect it here");
    return;
  }
  // The raw name is the key here; the sanitized one is only for display.
  mcpDisabled.erase(m.name);
  // The host is taken again from the controller before the manager is refreshed, so the refresh
  // works with the one now in use.
  host = ctrl->Host();
  refreshMCPManager();
  notice(fmt::format("connected {} — {} tools, saved to global config (available next message)",
                     shown, m.tools));
}

// Most subcommands act at once and fall through to the empty command at the end. "add" and
// "connect" do their work in a command, which must be returned or it would not run.
tui::Cmd chatTUI::runMCPSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    openMCPManager("");
    return {};
  }
  const std::string& sub = words[1];
  const std::string name = words.size() > 2 ? words[2] : std::string();
  if (sub == "ls" || sub == "list") {
    showMCPStatus();
  } else if (sub == "show" || sub == "tools") {
    if (name.empty()) {
      notice("usage: /mcp " + sub + " <name>");
    } else if (sub == "show") {
      openMCPManager(name);
    } else {
      openMCPManagerTools(name);
    }
  } else if (sub == "add") {
    // There are at least two words here, so begin() + 2 is in range; a bare "/mcp add" passes an
    // empty list and leaves the answer to parseMCPAdd.
    return chatInfoAddMCPServer(*this, std::vector<std::string>(words.begin() + 2, words.end()));
  } else if (sub == "import") {
    openMCPImportPicker();
  } else if (sub == "connect") {
    // The manager's deferred connect: the update loop stays free to show a launch approval.
    if (name.empty()) {
      notice("usage: /mcp connect <name>");
    } else if (controllerBound()) {
      return connectMCPServer(name, false);
    }
  } else if (sub == "rm" || sub == "remove") {
    if (name.empty()) {
      notice("usage: /mcp remove <name>");
    } else if (controllerBound()) {
      (void)removeMCPServer(name);
    }
  } else {
    notice("unknown /mcp subcommand " + sanitizeOutsideLine(sub) +
           " — try: /mcp, /mcp list, /mcp show, /mcp add, /mcp connect, /mcp import, /mcp remove");
  }
  return {};
}

void chatTUI::showRemoteHosts() {
  // The configuration is loaded anew instead of using cfg, so hosts added since the chat started
  // are listed too.
  base::Result<config::Config> loaded = config::Load();
  if (!loaded) {
    notice(loaded.error().Message());
    return;
  }
  if (loaded->remote.hosts.empty()) {
    notice(i18n::Current()->RemoteNoHostsHint);
    return;
  }
  commitLine(dim(remoteHostsText(loaded->remote)));
}

}  // namespace kestovan::cli
