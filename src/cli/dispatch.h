// The command-line front door: Run turns the argument list into one handler call and one exit
// code (0 success, help, usage and version included; 1 a failure while doing the work; 2 a usage
// error). Before the handler it selects the interface language (the environment, then the
// configuration's "language", which wins), runs the one-time configuration migrations for the
// commands that need them and sets the terminal theme.
//
// The handlers are replaceable function values (Handlers). A handler that this build does not
// have is an empty function: its command prints "<word>: not available in this build" on
// standard error and exits 1.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::cli {

inline constexpr std::string_view kVersion = "v1.19.3";

using ArgList = std::vector<std::string>;

enum class ThemeStep { kPlain, kProbing };

struct Handlers {
  using WithVersion = std::function<int(const ArgList&, std::string_view version)>;
  using Plain = std::function<int(const ArgList&)>;
  using WithOutput = std::function<int(const ArgList&, std::FILE* out)>;

  WithVersion chat;  // "chat", "code" and the default-interactive forms
  WithVersion run;   // "run", "-p", "--print"
  Plain serve;
  Plain setup;
  std::function<int()> init;
  Plain config;
  WithVersion acp, bot, remote, upgrade, doctor;
  Plain mcp, report, review, plugin, subagent;
  WithOutput hook, task, session;
  Plain diag;  // developer diagnostics ("diag net|config|models ...")

  // Process services the dispatcher calls; replaceable so that tests can watch them.
  std::function<bool()> isInteractive;
  std::function<void()> migrate;
  std::function<base::Result<config::Config>()> loadConfig;
  std::function<void(ThemeStep)> theme;

  // The built-in services and no handlers.
  Handlers();
};

// The handlers the process entry uses (assigned at start-up).
Handlers& handlers();

// Run with handlers(), standard output and standard error.
int Run(const ArgList& args, std::string_view version);
int RunWith(const Handlers& h, const ArgList& args, std::string_view version, std::FILE* out,
            std::FILE* err);

// The entry's way to Run (replaceable).
std::function<int(const ArgList&, std::string_view)>& runFunc();

// The argument list after the print rewriting, and the command word it selects ("" starts the
// chat with all arguments).
struct DispatchPlan {
  std::string word;
  ArgList args;
};
DispatchPlan planDispatch(const ArgList& args);

// An option that selects the interactive chat when it comes first (also as name=value).
bool isDefaultInteractiveFlag(std::string_view arg);
// Whether the command word runs the one-time configuration migrations.
bool runsConfigMigrations(std::string_view word);

// The legacy configuration migration and the user configuration upgrade; failures become warning
// lines on standard error.
void migrateLegacyConfigForCLI();
// The move of MCP declarations of older releases, for the working folder.
void migrateMCPConfigForCLIWorkspace();
// The theme from the loaded configuration ("auto", no style and the "bar" cursor when it does
// not load); the second lets an "auto" theme probe the terminal when standard output is one.
void configureCLIThemeFromConfig();
void configureCLIThemeFromConfigForTTYOutput();

// The hidden word the end-to-end tests crash the program with; it crashes only while
// KESTOVAN_TEST_CRASH is "segv", "abort" or "throw", and is an unknown command otherwise.
inline constexpr std::string_view kCrashTestWord = "__crash-test";

}  // namespace kestovan::cli
