/*
 * Turns one argument list into prepared process state and a single handler call. planDispatch
 * first normalises the list and picks the command word; RunWith then migrates and loads the
 * configuration, settles the language and looks the word up in a table that names the theme step
 * and the handler. Migration, loading, theme and commands are all reached through the Handlers
 * passed in, and a handler's exit code is returned unchanged. Run is the same path with the shared
 * handlers() and the standard streams. The order matters, since each step uses what the one before
 * it left behind.
 */
#include "cli/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "cli/console.h"
#include "cli/run_signals.h"
#include "cli/theme.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/migrate/migrate.h"
#include "i18n/i18n.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// The size must match the number of entries: a larger one would add empty strings at the end, and
// an empty argument would then count as an interactive flag.
constexpr std::array<std::string_view, 15> kDispatchInteractiveFlags = {
    "-c",
    "-r",
    "--dir",
    "--copy",
    "--yolo",
    "--model",
    "--effort",
    "--resume",
    "--add-dir",
    "--continue",
    "--max-steps",
    "--allowedTools",
    "--allowed-tools",
    "--permission-mode",
    "--dangerously-skip-permissions"};

// Words are compared after planDispatch, so "-p" arrives here as "run" and "--acp" as "acp". The
// empty entry covers the chat started by options alone and the call without arguments. A command
// missing here, such as "hook" or "version", leaves the configuration files unmigrated.
constexpr std::array<std::string_view, 17> kDispatchMigratingWords = {
    "",    "chat",   "code",   "init",   "serve",  "setup",  "mcp",     "run",     "acp",
    "bot", "plugin", "remote", "update", "config", "doctor", "upgrade", "subagent"};

// Only the exact spellings count; unlike the interactive flags, "--print=x" is not recognised.
bool dispatchIsPrintFlag(std::string_view arg) { return arg == "-p" || arg == "--print"; }

void dispatchPrintUsage(std::FILE* out) {
  auto usage = i18n::Current()->UsageBody;
  // Written by length and not as a format, so a percent sign in the text is printed as it stands.
  std::fwrite(usage.data(), 1, usage.size(), out);
}

int dispatchNotAvailable(std::string_view word, std::FILE* err) {
  // The empty word stands for the default chat, so the message names that. The copy also supplies
  // the terminator that %s needs.
  std::string name = word.empty() ? "chat" : std::string(word);
  std::fprintf(err, "%s: not available in this build\n", name.c_str());
  return 1;
}

// Every value other than "abort" and "throw" goes on to the write through a null pointer. The
// raise and the final abort follow in case that write does not end the process, because a
// [[noreturn]] function must not return.
[[noreturn]] void dispatchCrashForTest(const std::string& how) {
  if (how == "abort") std::abort();
  if (how == "throw") throw std::runtime_error("crash test");
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::raise(SIGSEGV);
  std::abort();
}

}  // namespace

bool isDefaultInteractiveFlag(std::string_view arg) {
  // Cuts at the first "=", so "--dir=a=b" is looked up as "--dir", while "=--model" becomes an
  // empty name and matches nothing.
  if (size_t eq = arg.find('='); eq != std::string_view::npos) arg = arg.substr(0, eq);
  return std::ranges::find(kDispatchInteractiveFlags, arg) != kDispatchInteractiveFlags.end();
}

bool runsConfigMigrations(std::string_view word) {
  return std::ranges::find(kDispatchMigratingWords, word) != kDispatchMigratingWords.end();
}

DispatchPlan planDispatch(const ArgList& args) {
  DispatchPlan plan{args.empty() ? "" : args.front(), args};
  // Only the word changes. The list keeps "--acp" in front, where RunWith drops it like any
  // command word.
  if (plan.word == "--acp") plan.word = "acp";

  bool print = false;
  if (!args.empty() && dispatchIsPrintFlag(args.front())) {
    // Later arguments are searched for a print flag only when the list opens with an interactive
    // flag. In "chat -p x" the flag stays with the chat command, and after "--" everything is task
    // text.
    print = true;
  } else if (!args.empty() && isDefaultInteractiveFlag(args.front())) {
    for (const auto& arg : args) {
      if (arg == "--") break;
      if (dispatchIsPrintFlag(arg)) {
        print = true;
        break;
      }
    }
  }
  if (print) {
    // "run" goes first because RunWith removes the first element as the command word. For example,
    // "--model m -p task" becomes "run --print --model m task".
    ArgList rebuilt{"run", "--print"};
    bool dropped = false;
    for (size_t i = 0; i < args.size(); ++i) {
      // This test comes before the one for print flags, so that the separator and all that follows
      // it are copied untouched: "-p -- -p" keeps its second "-p".
      if (args[i] == "--") {
        rebuilt.insert(rebuilt.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      // The first print flag is already represented by the "--print" put in front; a later one is
      // passed on for the run command to deal with.
      if (!dropped && dispatchIsPrintFlag(args[i])) {
        dropped = true;
        continue;
      }
      rebuilt.push_back(args[i]);
    }
    plan.args = std::move(rebuilt);
    plan.word = "run";
  }
  // Clearing the word sends a list such as "--model m" to the chat. After a print rewrite the word
  // is "run", so this does not apply.
  if (!plan.args.empty() && isDefaultInteractiveFlag(plan.word)) plan.word.clear();
  return plan;
}

// The two steps are independent: a failure is printed as a warning, the second step runs even when
// the first failed, and the command goes on.
void migrateLegacyConfigForCLI() {
  auto ctx = base::Background();
  auto legacy = config::MigrateLegacyIfNeededForRoot(ctx, ".");
  if (legacy.error) {
    std::fprintf(stderr, "warning: config migration failed: %s\n", legacy.error.Message().c_str());
  }
  auto upgraded = config::ApplyUserConfigUpgradesOnStartup(ctx, paths::UserConfigPath());
  if (!upgraded) {
    std::fprintf(stderr, "warning: config upgrade failed: %s\n",
                 upgraded.error().Message().c_str());
  }
}

void migrateMCPConfigForCLIWorkspace() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Without a readable working folder, for instance one that was deleted, there is nothing to
  // migrate for, and the function returns silently.
  if (ec) return;
  auto moved = config::MigrateMCPToUserConfigOnUpgrade(base::Background(), {cwd.string()});
  if (moved.error) {
    std::fprintf(stderr, "warning: MCP config migration failed: %s\n",
                 moved.error.Message().c_str());
  }
}

void configureCLIThemeFromConfig() {
  auto cfg = config::Load();
  if (!cfg) {
    configureCLIThemeWithStyle("auto", "");
    setCLICursorShape("bar");
    return;
  }
  configureCLIThemeWithStyle(config::UITheme(&*cfg), config::UIThemeStyle(&*cfg));
  setCLICursorShape(config::UICursorShape(&*cfg));
}

void configureCLIThemeFromConfigForTTYOutput() {
  if (isTTY(STDOUT_FILENO)) {
    withTerminalProbe(configureCLIThemeFromConfig);
  } else {
    configureCLIThemeFromConfig();
  }
}

// The command members stay empty functions. RunWith tests each before calling it, so a caller may
// assign only the commands it has.
Handlers::Handlers()
    : isInteractive(cli::isInteractive),
      migrate(migrateLegacyConfigForCLI),
      loadConfig([] { return config::Load(); }),
      theme([](ThemeStep step) {
        if (step == ThemeStep::kProbing) {
          configureCLIThemeFromConfigForTTYOutput();
        } else {
          configureCLIThemeFromConfig();
        }
      }) {}

Handlers& handlers() {
  // Built on first use, so start-up code in any source file can assign handlers without depending
  // on the order in which globals are initialised.
  static Handlers process_handlers;
  return process_handlers;
}

std::function<int(const ArgList&, std::string_view)>& runFunc() {
  static std::function<int(const ArgList&, std::string_view)> run = Run;
  return run;
}

int Run(const ArgList& args, std::string_view version) {
  return RunWith(handlers(), args, version, stdout, stderr);
}

int RunWith(const Handlers& h, const ArgList& args, std::string_view version, std::FILE* out,
            std::FILE* err) {
  // Runs on every call, so a language left by an earlier call does not carry over, and messages
  // printed before the configuration is loaded already have one.
  i18n::DetectLanguage("");
  DispatchPlan plan = planDispatch(args);
  // A reference into plan, which the lambdas below capture in turn; plan must therefore stay alive
  // and unchanged until the return.
  const std::string& word = plan.word;
  // The one-shot run, the chat, serve and acp take the termination signals themselves (their
  // signal threads); the chat also takes the window-size changes. `remote` and `bot` decide per
  // subcommand (the workbench processes and "bot start" take them).
  const bool chat = word.empty() || word == "chat" || word == "code";
  if (word != "run" && word != "serve" && word != "acp" && word != "remote" && word != "bot" &&
      !chat) {
    unblockRunSignals();
  }
  // "doctor repair" skips migration, loading and theme, so it reaches its handler whatever state
  // the configuration files are in.
  const bool repair = plan.args.size() >= 2 && plan.args[0] == "doctor" && plan.args[1] == "repair";

  // Migration comes before loading, so the load below sees the migrated files.
  if (!repair && runsConfigMigrations(word) && h.migrate) h.migrate();
  if (!repair && h.loadConfig) {
    // A failed load is not reported here: the language chosen from the environment stays and the
    // command still runs.
    if (auto cfg = h.loadConfig(); cfg && !cfg->language.empty()) {
      i18n::DetectLanguage(cfg->language);
    }
  }

  auto theme = [&](ThemeStep step) {
    if (h.theme) h.theme(step);
  };
  // Only a truly empty list gets the console check. A single empty argument is a list of one and
  // goes to the chat below without it.
  if (plan.args.empty()) {
    if (h.isInteractive && h.isInteractive()) {
      return h.chat ? h.chat({}, version) : dispatchNotAvailable("chat", err);
    }
    theme(ThemeStep::kProbing);
    dispatchPrintUsage(out);
    return 0;
  }

  // Valid only after the empty case has returned, since there must be a first element to skip.
  const ArgList rest(plan.args.begin() + 1, plan.args.end());
  auto withVersion = [&](const Handlers::WithVersion& f, const ArgList& a) {
    return f ? f(a, version) : dispatchNotAvailable(word, err);
  };
  auto plain = [&](const Handlers::Plain& f) {
    return f ? f(rest) : dispatchNotAvailable(word, err);
  };
  auto withOutput = [&](const Handlers::WithOutput& f) {
    return f ? f(rest, out) : dispatchNotAvailable(word, err);
  };

  // The chat gets the whole list, not rest, because the first element is an option here and not a
  // command word.
  if (word.empty()) return withVersion(h.chat, plan.args);
  if (word == "-h" || word == "help" || word == "--help") {
    dispatchPrintUsage(out);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    std::fprintf(out, "kestovan %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }

  // The command table: word, theme step before the handler, handler call.
  using Step = std::optional<ThemeStep>;
  constexpr Step kNone = std::nullopt, kPlain = ThemeStep::kPlain, kProbe = ThemeStep::kProbing;
  // Built anew on each call because the entries capture this call's locals by reference; they must
  // not outlive it. Aliases such as "hooks" and "update" share a handler, but an unavailable
  // command is reported under the word the user typed.
  const struct {
    std::string_view word;
    Step theme;
    std::function<int()> call;
  } routes[] = {
      {"chat", kNone, [&] { return withVersion(h.chat, rest); }},
      {"code", kNone, [&] { return withVersion(h.chat, rest); }},
      {"run", kNone, [&] { return withVersion(h.run, rest); }},
      {"serve", kNone, [&] { return plain(h.serve); }},
      {"setup", kProbe, [&] { return plain(h.setup); }},
      {"init", kPlain, [&] { return h.init ? h.init() : dispatchNotAvailable(word, err); }},
      {"config", kPlain, [&] { return plain(h.config); }},
      {"acp", kPlain, [&] { return withVersion(h.acp, rest); }},
      {"bot", kPlain, [&] { return withVersion(h.bot, rest); }},
      {"mcp", kPlain, [&] { return plain(h.mcp); }},
      {"hook", kPlain, [&] { return withOutput(h.hook); }},
      {"hooks", kPlain, [&] { return withOutput(h.hook); }},
      {"task", kPlain, [&] { return withOutput(h.task); }},
      {"session", kPlain, [&] { return withOutput(h.session); }},
      {"report", kPlain, [&] { return plain(h.report); }},
      {"review", kPlain, [&] { return plain(h.review); }},
      {"remote", kPlain, [&] { return withVersion(h.remote, rest); }},
      {"upgrade", kPlain, [&] { return withVersion(h.upgrade, rest); }},
      {"update", kPlain, [&] { return withVersion(h.upgrade, rest); }},
      {"doctor", repair ? kNone : kPlain, [&] { return withVersion(h.doctor, rest); }},
      {"plugin", kPlain, [&] { return plain(h.plugin); }},
      {"subagent", kProbe, [&] { return plain(h.subagent); }},
      {"diag", kNone, [&] { return plain(h.diag); }},
  };
  for (const auto& route : routes) {
    if (word != route.word) continue;
    if (route.theme) theme(*route.theme);
    return route.call();
  }
  // Checked after the table, so no real command is affected; with the variable empty, control
  // falls through to the unknown-command message.
  if (word == kCrashTestWord) {
    if (auto how = base::env::Get("KESTOVAN_TEST_CRASH"); !how.empty()) dispatchCrashForTest(how);
  }

  std::string message(i18n::Current()->UnknownCommandFmt);
  // printf has no %q, so the quoted word is put in by hand; a translation without the mark is
  // printed as it is.
  if (size_t at = message.find("%q"); at != std::string::npos) {
    message.replace(at, 2, base::Quote(word));
  }
  std::fprintf(err, "%s\n\n", message.c_str());
  // Flushed so that the message comes before the usage text when both streams end up in the same
  // place.
  std::fflush(err);
  dispatchPrintUsage(out);
  return 2;
}

}  // namespace kestovan::cli
