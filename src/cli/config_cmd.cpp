// The "config" subcommand: shows and sets single settings of the user configuration file (the
// pricing currency, the command-line usage-statistics mode, the reasoning language, where
// "--local" writes the project file instead) and answers the retired automatic-plan setting.
//
// Every setting command takes the edit lock of its file before loading it and keeps it until
// after the save, so another editor of the same file (a second command, the setup wizard, the
// desktop program) cannot interleave. Exit codes: 0 done, 1 a file could not be read, locked or
// written, 2 a usage error (flags, too many values, a value refused).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "cli/cli_build.h"
#include "cli/config_values.h"
#include "cli/console.h"
#include "cli/flagset.h"
#include "cli/setup.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "paths/locations.h"
#include "telemetry/telemetry.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kUsageReasoning =
    "  kestovan config reasoning-language [--local] [auto|zh|en]\n";
constexpr std::string_view kUsageCurrency = "  kestovan config currency [auto|CNY|USD]\n";
constexpr std::string_view kUsageTelemetry = "  kestovan config telemetry [auto|on|off]\n";
constexpr std::string_view kUsageAutoPlan = "  kestovan config auto-plan [off]\n";

struct configIO {
  std::ostream& out;
  std::ostream& err;

  // "error: <message>" on standard error; returns code.
  int fail(int code, std::string_view message) const {
    printErrorLine(err, message);
    return code;
  }
  int fail(int code, const base::Error& e) const { return fail(code, e.Message()); }
  // One line on standard output; the command's exit code 0.
  int done(std::string_view line) const {
    out << line << '\n';
    out.flush();
    return 0;
  }
  int usage(std::string_view line) const {
    out << "Usage:\n" << line;
    out.flush();
    return 2;
  }
};

// Parses args with the set, its message and usage going to the error stream. False on a parse
// error or a help request (the caller returns 2).
bool parseFlags(flagSet& flags, const std::vector<std::string>& args, const configIO& io) {
  flags.SetOutput(io.err);
  return !flags.Parse(args);
}

// What lstat says of a path: 1 something is there, 0 nothing, -1 it cannot be examined.
int pathPresence(const std::string& path, int& error_number) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  error_number = errno;
  return errno == ENOENT ? 0 : -1;
}

// The reasoning language as the commands show it: "en", "zh" or "auto".
std::string shownReasoningLanguage(const config::Config& cfg) {
  return cliReasoningLanguageMode(config::NormalizeReasoningLanguage(cfg.agent.reasoning_language));
}

// The start of a subcommand of the user file only: its flags with a refused "local", at most one
// value. The exit code when it ends here, else none.
std::optional<int> parseUserLevelOnly(flagSet& flags, const std::vector<std::string>& args,
                                      const configIO& io, std::string_view what,
                                      std::string_view local_help, std::string_view usage_line) {
  bool* local = flags.Bool("local", false, std::string(local_help));
  if (!parseFlags(flags, args, io)) return 2;
  if (flags.Args().size() > 1) return io.usage(usage_line);
  if (*local) {
    return io.fail(2, std::string(what) + " is user-level only; --local is not supported");
  }
  return std::nullopt;
}

int configCurrencyCommand(const std::vector<std::string>& args, const configIO& io) {
  flagSet flags("config currency");
  if (auto code =
          parseUserLevelOnly(flags, args, io, "currency",
                             "unsupported; pricing currency is user-level only", kUsageCurrency)) {
    return *code;
  }

  if (flags.Args().empty()) {
    auto cfg = config::Load();
    if (!cfg) return io.fail(1, cfg.error());
    // The configured value as the file gives it; the resolution may fill in the locale's.
    return io.done("currency = " + base::Quote(pricingCurrencyDisplay(cfg->desktop.currency)) +
                   " (resolved: " + resolvedPricingCurrency(*cfg) + ")");
  }

  auto currency = parseCLIPricingCurrency(flags.Args().front());
  if (!currency) return io.fail(2, currency.error());
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) return io.fail(1, "cannot resolve user config path");
  std::string resolved;
  bool refused = false;
  if (base::Error err = editUserConfigFile(
          path,
          [&](config::Config& cfg) -> base::Error {
            if (base::Error e = config::SetDesktopCurrency(cfg, *currency)) return e;
            resolved = resolvedPricingCurrency(cfg);
            return {};
          },
          &refused)) {
    return io.fail(refused ? 2 : 1, err);
  }
  return io.done("currency = " + base::Quote(pricingCurrencyDisplay(*currency)) +
                 " (resolved: " + resolved + ", " + displayPath(path) + ")");
}

int configTelemetryCommand(const std::vector<std::string>& args, const configIO& io) {
  flagSet flags("config telemetry");
  if (!parseFlags(flags, args, io)) return 2;
  if (flags.Args().size() > 1) return io.usage(kUsageTelemetry);

  if (flags.Args().empty()) {
    auto cfg = config::Load();
    if (!cfg) return io.fail(1, cfg.error());
    return io.done("cli_metrics = " + base::Quote(config::CLITelemetryMode(&*cfg)));
  }

  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) return io.fail(1, "cannot resolve config path");
  std::string mode;
  bool refused = false;
  if (base::Error err = editUserConfigFile(
          path,
          [&](config::Config& cfg) -> base::Error {
            if (base::Error e = config::SetCLITelemetryMode(cfg, flags.Args().front())) return e;
            mode = config::CLITelemetryMode(&cfg);
            return {};
          },
          &refused)) {
    return io.fail(refused ? 2 : 1, err);
  }
  if (mode == "off") {
    if (auto err = telemetry::Cleanup(paths::KestovanHomeDir())) {
      return io.fail(
          1, "telemetry disabled, but pending metrics could not be deleted: " + err.Message());
    }
  }
  return io.done("cli_metrics = " + base::Quote(mode) + " (" + displayPath(path) + ")");
}

int configAutoPlanCompatibilityCommand(const std::vector<std::string>& args, const configIO& io) {
  flagSet flags("config auto-plan");
  if (auto code =
          parseUserLevelOnly(flags, args, io, "auto-plan",
                             "unsupported; automatic plan mode is retired", kUsageAutoPlan)) {
    return *code;
  }
  if (!flags.Args().empty()) {
    // Checked on the built-in defaults: nothing is ever written.
    config::Config defaults = config::Default();
    if (auto err = config::SetAutoPlan(defaults, flags.Args().front())) return io.fail(2, err);
  }
  return io.done("auto_plan = \"off\"");
}

int configReasoningLanguageCommand(const std::vector<std::string>& args, const configIO& io) {
  flagSet flags("config reasoning-language");
  bool* local = flags.Bool("local", false, "write ./kestovan.toml instead of the user config");
  if (!parseFlags(flags, args, io)) return 2;
  if (flags.Args().size() > 1) return io.usage(kUsageReasoning);

  if (flags.Args().empty()) {
    auto cfg = config::Load();
    if (!cfg) return io.fail(1, cfg.error());
    return io.done("reasoning_language = " + base::Quote(shownReasoningLanguage(*cfg)));
  }

  auto language = parseCLIReasoningLanguage(flags.Args().front());
  if (!language) return io.fail(2, language.error());
  const std::string target = *local ? std::string("kestovan.toml") : paths::UserConfigPath();
  if (base::TrimSpace(target).empty()) return io.fail(1, "cannot resolve config path");
  auto ctx = base::Background();
  auto lock = config::LockConfigFileEdits(ctx, target);
  if (!lock) return io.fail(1, lock.error());

  if (*local) {
    int error_number = 0;
    const int presence = pathPresence(target, error_number);
    if (presence < 0) {
      return io.fail(1, "stat " + target + ": " + std::strerror(error_number));
    }
    if (presence == 0) {
      config::MinimalProjectSave saved =
          config::SaveMinimalProjectReasoningLanguage(ctx, target, *language);
      if (saved.error) return io.fail(1, saved.error);
      return io.done("reasoning_language = " + base::Quote(saved.language) + " (" +
                     displayPath(target) + ")");
    }
  }

  auto cfg = config::LoadForEditReadOnlyStrict(target);
  if (!cfg) return io.fail(1, cfg.error());
  if (auto err = config::SetReasoningLanguage(*cfg, *language)) return io.fail(2, err);
  if (auto err = config::SaveTo(ctx, &*cfg, target)) return io.fail(1, err);
  return io.done("reasoning_language = " + base::Quote(shownReasoningLanguage(*cfg)) + " (" +
                 displayPath(target) + ")");
}

}  // namespace

int configCommandWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const configIO io{out, err};
  if (!args.empty()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& word = args.front();
    if (word == "currency") return configCurrencyCommand(rest, io);
    if (word == "telemetry") return configTelemetryCommand(rest, io);
    if (word == "auto-plan") return configAutoPlanCompatibilityCommand(rest, io);
    if (word == "reasoning-language") return configReasoningLanguageCommand(rest, io);
  }
  out << "Usage:\n" << kUsageReasoning << kUsageCurrency << kUsageTelemetry;
  out.flush();
  return 2;
}

int configCommand(const std::vector<std::string>& args) {
  return configCommandWith(args, std::cout, std::cerr);
}

}  // namespace kestovan::cli
