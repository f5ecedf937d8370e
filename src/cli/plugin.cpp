/*
 * Runs the "plugin" command: the first word picks an operation, and the remaining words go to that
 * operation's function. Install and remove turn their words into a JSON request for the
 * install_source tool, and the "ok" of its JSON answer sets the exit code. An install with --yes
 * calls the tool twice, first for a plan and then to apply that plan by its id. The other
 * operations work on the state kept in the Kestovan home folder, and show and doctor also parse
 * the package's own folder. Exit codes are 0 for success, 1 for a failed operation and 2 for wrong
 * usage. The functions ending in "With" take the streams, executor or checker as arguments, and
 * the plain ones pass the real ones.
 */
#include "cli/plugin.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "cli/console.h"
#include "cli/render.h"
#include "config/load/load.h"
#include "hook/inspect.h"
#include "installsource/tool.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "pluginpkg/describe.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kPluginUsage =
    "usage:\n"
    "  kestovan plugin install <source> [--yes] [--dry-run] [--link] [--replace]\n"
    "  kestovan plugin list\n"
    "  kestovan plugin show <name>\n"
    "  kestovan plugin enable <name>\n"
    "  kestovan plugin disable <name>\n"
    "  kestovan plugin remove <name>\n"
    "  kestovan plugin doctor <name>";

constexpr std::string_view kPluginShellRemediation =
    "remediation: install bash, or configure [tools.shell] prefer=\"bash\" and path to a usable "
    "bash";

// The line feed is added here, so callers pass the text without one.
void pluginPrintLine(std::FILE* f, std::string_view text) {
  writeAndFlush(f, std::string(text) + "\n");
}

// The remaining words after the operation word.
ArgList pluginRest(const ArgList& args) { return ArgList(args.begin() + 1, args.end()); }

// This one folder holds the installed-plugin state and is also the base from which a recorded root
// is resolved, so look-ups, listing and enabling must all use it.
std::string pluginStateDir() { return paths::KestovanHomeDir(); }

// The package a "show" or "doctor" names: its recorded entry, resolved root and parsed folder.
struct pluginOpened {
  pluginpkg::InstalledPlugin entry;
  // The root after ResolveRoot; entry.Root keeps the form recorded in the state.
  std::string root;
  pluginpkg::ParseResult parsed;
};

// Exactly one name, installed, whose folder parses; otherwise the failure is printed on err and
// code is set (2 for the usage error, 1 else). A parse error is printed after parse_prefix.
std::optional<pluginOpened> pluginOpenNamed(const ArgList& args, std::string_view usage_error,
                                            std::string_view parse_prefix, std::FILE* err,
                                            int& code) {
  // Failure is assumed from the start, so the returns below need not set the code. Only the usage
  // error changes it to 2, and only the last step sets 0.
  code = 1;
  if (args.size() != 1) {
    pluginPrintLine(err, usage_error);
    code = 2;
    return std::nullopt;
  }
  // The result has two layers: an error when the look-up itself fails, and an empty optional when
  // it works but the name is not installed. Both must be tested before the entry is taken out.
  auto found = findInstalledPlugin(args[0]);
  if (!found) {
    pluginPrintLine(err, found.error().Message());
    return std::nullopt;
  }
  if (!*found) {
    writeAndFlush(err, fmt::format("plugin {} is not installed\n", base::Quote(args[0])));
    return std::nullopt;
  }
  pluginOpened opened{.entry = std::move(**found), .root = {}, .parsed = {}};
  opened.root = pluginpkg::ResolveRoot(pluginStateDir(), opened.entry.Root);
  auto parsed = pluginpkg::ParseDir(opened.root);
  if (!parsed) {
    // The message can quote text from the package, so it is sanitized. The prefix is the program's
    // own and is printed as given.
    pluginPrintLine(err, std::string(parse_prefix) + sanitizeOutsideLine(parsed.error().Message()));
    return std::nullopt;
  }
  opened.parsed = std::move(*parsed);
  code = 0;
  return opened;
}

// The slash name of a package's skill or command.
std::string pluginSlashName(std::string_view plugin, std::string_view name) {
  // Plugin "demo" and skill "lint" give "/demo:lint". The parts are joined raw, and the callers
  // sanitize the joined name.
  return fmt::format("/{}:{}", plugin, name);
}

// One skill or command line: its head (slash name and what follows it), a tab, the description.
// Here and below, what a package's manifest or files decide (names, versions, descriptions,
// commands, paths, warnings) passes sanitizeOutsideLine: a package can neither break a line nor
// send a control sequence to the terminal.
void pluginPrintEntry(std::FILE* out, std::string_view head, std::string_view description) {
  // The head is printed as it is given, so the caller must have sanitized it; only the description
  // is sanitized here.
  writeAndFlush(out, fmt::format("  {}\t{}\n", head,
                                 description.empty() ? std::string("(no description)")
                                                     : sanitizeOutsideLine(description)));
}

// The first of the folders that is not an existing folder; empty when all are.
std::string pluginMissingFolder(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::error_code ec;
    // With the error_code argument a failed look-up does not throw. It returns false, so a folder
    // that cannot be read is reported like a missing one.
    if (!std::filesystem::is_directory(folder, ec)) return folder;
  }
  return {};
}

// The one positional word of install and remove: any other dash-led word, or a second word, is
// an error.
base::Error pluginTakeWord(const std::string& arg, std::string_view command,
                           std::string_view count_error, std::optional<std::string>& word) {
  // The parsers test their known flags before calling this, so a dash-led word that gets here is
  // an unknown flag.
  if (arg.starts_with("-")) {
    return base::NewError(fmt::format("unknown plugin {} flag {}", command, base::Quote(arg)));
  }
  if (word) return base::NewError(std::string(count_error));
  word = arg;
  // An empty error means success. The callers test it as a condition and go on with the next word
  // when it is false.
  return {};
}

// Runs one request through execute; an execution error is printed on err.
std::optional<std::string> pluginExecuteTool(const pluginToolExecutor& execute,
                                             const base::Json& request, std::FILE* err) {
  // The keys are written in sorted order, whatever order they were set in.
  auto text = execute(base::WriteJson(request, {.sort_keys = true}));
  if (!text) {
    pluginPrintLine(err, text.error().Message());
    return std::nullopt;
  }
  return std::move(*text);
}

// A result text as an object whose "ok", when present, is a boolean.
base::Result<base::Json> pluginDecodeResult(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::NewError("install_source: result is not a JSON object"));
  }
  // A missing "ok" is let through and later counts as false. One of another type is rejected here,
  // because reading it as a boolean in pluginResultOK would throw.
  if (const auto ok = parsed->find("ok"); ok != parsed->end() && !ok->is_boolean()) {
    return base::Fail(base::NewError("install_source: result \"ok\" is not a boolean"));
  }
  return std::move(*parsed);
}

// Whether a decoded result's "ok" is true.
bool pluginResultOK(const base::Json& result) { return result.value("ok", false); }

}  // namespace

std::string_view pluginUsageText() { return kPluginUsage; }

int pluginCommand(const ArgList& args) { return pluginCommandWith(args, stdout, stderr); }

int pluginCommandWith(const ArgList& args, std::FILE* out, std::FILE* err) {
  // front() is undefined on an empty list, so the empty case gets an empty word and is then
  // handled as a request for help.
  const std::string op = args.empty() ? std::string() : args.front();
  // A bare "plugin" shows the usage like the help words do, and returns 0. An unknown command,
  // further down, prints the same text but returns 2.
  if (args.empty() || op == "-h" || op == "help" || op == "--help") {
    pluginPrintLine(err, kPluginUsage);
    return 0;
  }
  // Dropping the first word needs a non-empty list, which the return above guarantees.
  const ArgList rest = pluginRest(args);
  if (op == "install") return pluginInstallCommand(rest, out, err);
  if (op == "remove" || op == "uninstall") return pluginRemoveCommand(rest, out, err);
  // List gets no words: anything typed after it is ignored.
  if (op == "list") return pluginListCommand(out, err);
  if (op == "show") return pluginShowCommand(rest, out, err);
  if (op == "doctor") return pluginDoctorCommand(rest, out, err);
  if (op == "enable") return pluginSetEnabledCommand(rest, true, out, err);
  if (op == "disable") return pluginSetEnabledCommand(rest, false, out, err);
  writeAndFlush(err, fmt::format("unknown plugin command {}\n\n", base::Quote(op)));
  pluginPrintLine(err, kPluginUsage);
  return 2;
}

// ---- install and remove ----

base::Result<pluginInstallArgs> parsePluginInstallArgs(const ArgList& args) {
  constexpr std::string_view kInstallCount = "plugin install requires exactly one source";
  pluginInstallArgs a;
  // An optional tells "no source yet" from an empty word, so a second word is an error even when
  // the first was "".
  std::optional<std::string> source;
  // Flags may stand before or after the source. A repeated --name keeps the last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--yes") {
      a.yes = true;
    } else if (arg == "--dry-run") {
      a.dryRun = true;
    } else if (arg == "--link") {
      a.link = true;
    } else if (arg == "--replace") {
      a.replace = true;
    } else if (arg == "--name") {
      if (i + 1 >= args.size()) return base::Fail(base::NewError("--name requires a value"));
      // The index moves on with the value, so the loop does not read the name again as the source.
      a.name = args[++i];
    } else if (arg.starts_with("--name=")) {
      // "--name=" has seven characters, so "--name=demo" gives "demo". Nothing after the sign
      // gives an empty name, which pluginInstallRequest leaves out.
      a.name = arg.substr(7);
    } else if (base::Error e = pluginTakeWord(arg, "install", kInstallCount, source)) {
      return base::Fail(e);
    }
  }
  // Without this test a call with flags alone would go on and dereference an empty optional.
  if (!source) return base::Fail(base::NewError(std::string(kInstallCount)));
  a.source = std::move(*source);
  return a;
}

// Works like the install parser, but --yes is the only flag; any other dash-led word is reported
// as unknown.
base::Result<pluginRemoveArgs> parsePluginRemoveArgs(const ArgList& args) {
  constexpr std::string_view kRemoveCount = "plugin remove requires a plugin name";
  pluginRemoveArgs a;
  std::optional<std::string> name;
  for (const std::string& arg : args) {
    if (arg == "--yes") {
      a.yes = true;
    } else if (base::Error e = pluginTakeWord(arg, "remove", kRemoveCount, name)) {
      return base::Fail(e);
    }
  }
  if (!name) return base::Fail(base::NewError(std::string(kRemoveCount)));
  a.name = std::move(*name);
  return a;
}

base::Json pluginInstallRequest(const pluginInstallArgs& a) {
  // Keys in sorted order, as the request is written.
  base::Json req = base::Json::object();
  // Only --dry-run turns this off. That --yes was given is tested by the install command and is
  // not part of the request.
  req["apply"] = !a.dryRun;
  req["kind"] = "plugin";
  req["mode"] = a.link ? "link" : "copy";
  // A blank name is left out altogether instead of being sent as an empty string.
  if (const std::string_view name = base::TrimSpace(a.name); !name.empty()) {
    req["name"] = std::string(name);
  }
  req["replace"] = a.replace;
  req["source"] = a.source;
  return req;
}

base::Result<std::string> pluginExecuteInstallSource(const std::string& request) {
  installsource::ToolOptions opts;
  // The callback returns an empty error for whatever actions it is given and asks the user
  // nothing. Consent is settled before this point, by the --yes tests in the install and remove
  // commands, so a new caller that changes files needs such a test of its own.
  opts.approval = [](const base::Context&, const std::vector<installsource::action>&) {
    return base::Error();
  };
  opts.policy = installsource::ApprovalPolicy::kApprovalRequired;
  return installsource::NewTool(opts)->Execute(base::Background(), request);
}

int pluginInstallCommand(const ArgList& args, std::FILE* out, std::FILE* err) {
  return pluginInstallCommandWith(args, out, err, pluginExecuteInstallSource);
}

// The executor is an argument, so the order and content of the requests can be observed without
// installing anything.
int pluginInstallCommandWith(const ArgList& args, std::FILE* out, std::FILE* err,
                             const pluginToolExecutor& execute) {
  auto parsed = parsePluginInstallArgs(args);
  if (!parsed) {
    pluginPrintLine(err, parsed.error().Message());
    return 2;
  }
  // This comes before the first call of the executor, so without --yes or --dry-run no request is
  // sent. When both flags are given, the dry run wins, because the request then has "apply" false.
  if (!parsed->yes && !parsed->dryRun) {
    pluginPrintLine(err,
                    "plugin install writes files; re-run with --yes to apply, or --dry-run to "
                    "preview");
    return 2;
  }
  base::Json req = pluginInstallRequest(*parsed);
  // The request already has "apply" false, so a single call gives the preview and its result is
  // printed as the answer.
  if (parsed->dryRun) return runInstallSourceJSONWith(req, out, err, execute);

  // An apply must echo the plan it carries out: plan first (its result printed only when the
  // plan fails), then apply that plan id. The id hashes everything but "apply" and "planId", so
  // the apply request is the plan's with those two set.
  base::Json plan_req = req;
  plan_req["apply"] = false;
  auto plan_text = pluginExecuteTool(execute, plan_req, err);
  // pluginExecuteTool has already printed the error, so nothing is added here.
  if (!plan_text) return 1;
  auto plan = pluginDecodeResult(*plan_text);
  // The decoding failure is tested first, since only a decoded result may be dereferenced. A plan
  // without "ok" counts as failed as well.
  if (!plan || !pluginResultOK(*plan)) {
    // The raw text goes to out even when it could not be decoded, so the user sees what the tool
    // answered.
    pluginPrintLine(out, *plan_text);
    if (!plan) pluginPrintLine(err, plan.error().Message());
    return 1;
  }
  const auto plan_id = plan->find("planId");
  // The order of these tests matters: the end iterator must not be dereferenced, and get would
  // throw on a value that is not a string.
  if (plan_id == plan->end() || !plan_id->is_string() || plan_id->get<std::string>().empty()) {
    pluginPrintLine(out, *plan_text);
    pluginPrintLine(err, "plugin install: the plan gave no planId");
    return 1;
  }
  // req still has the "apply" value true from pluginInstallRequest; only its copy plan_req was
  // changed.
  req["planId"] = *plan_id;
  return runInstallSourceJSONWith(req, out, err, execute);
}

// Removal sends a single request, without the plan step of install.
int pluginRemoveCommand(const ArgList& args, std::FILE* out, std::FILE* err) {
  auto parsed = parsePluginRemoveArgs(args);
  if (!parsed) {
    pluginPrintLine(err, parsed.error().Message());
    return 2;
  }
  // There is no dry run here, so --yes is the only way past this point.
  if (!parsed->yes) {
    pluginPrintLine(err, "plugin remove writes files; re-run with --yes to apply");
    return 2;
  }
  base::Json req = base::Json::object();
  req["kind"] = "plugin";
  req["name"] = parsed->name;
  req["op"] = "uninstall";
  // The scope is fixed; the command has no flag to choose another.
  req["scope"] = "global";
  return runInstallSourceJSON(req, out, err);
}

int runInstallSourceJSON(const base::Json& request, std::FILE* out, std::FILE* err) {
  return runInstallSourceJSONWith(request, out, err, pluginExecuteInstallSource);
}

int runInstallSourceJSONWith(const base::Json& request, std::FILE* out, std::FILE* err,
                             const pluginToolExecutor& execute) {
  auto text = pluginExecuteTool(execute, request, err);
  if (!text) return 1;
  // The text is printed before it is decoded, so an answer that is malformed or has "ok" false
  // still reaches the user.
  pluginPrintLine(out, *text);
  auto result = pluginDecodeResult(*text);
  if (!result) {
    pluginPrintLine(err, result.error().Message());
    return 1;
  }
  // A well-formed answer without "ok" gives 1, since success must be stated.
  return pluginResultOK(*result) ? 0 : 1;
}

// ---- the installed packages ----

base::Result<std::optional<pluginpkg::InstalledPlugin>> findInstalledPlugin(std::string_view name) {
  // The caller must tell three outcomes apart: an error, an empty optional for a name that is not
  // installed, and the entry.
  return pluginpkg::FindInstalled(pluginStateDir(), name);
}

int pluginListCommand(std::FILE* out, std::FILE* err) {
  auto state = pluginpkg::LoadState(pluginStateDir());
  if (!state) {
    pluginPrintLine(err, state.error().Message());
    return 1;
  }
  // An empty list is a normal state, so the notice goes to out and the code is 0.
  if (state->Plugins.empty()) {
    pluginPrintLine(out, "no plugins installed");
    return 0;
  }
  for (const pluginpkg::InstalledPlugin& p : state->Plugins) {
    // One line for each package with four tab-separated fields: name, state, version and source. A
    // missing version is written as "-" so that its column is not empty.
    writeAndFlush(out, fmt::format("{}\t{}\t{}\t{}\n", sanitizeOutsideLine(p.Name),
                                   p.Enabled ? "enabled" : "disabled",
                                   p.Version.empty() ? "-" : sanitizeOutsideLine(p.Version),
                                   sanitizeOutsideLine(pluginpkg::displaySource(p.Source))));
  }
  return 0;
}

int pluginShowCommand(const ArgList& args, std::FILE* out, std::FILE* err) {
  int code = 0;
  // code is set on every path through pluginOpenNamed, so it can be returned as it is when nothing
  // was opened.
  auto opened = pluginOpenNamed(args, "plugin show requires a plugin name", "", err, code);
  if (!opened) return code;
  // These references point into opened, which must stay alive and unmoved until the function ends.
  const pluginpkg::InstalledPlugin& entry = opened->entry;
  const pluginpkg::Package& pkg = opened->parsed.package;
  const pluginpkg::CapabilityCountsResult counts = pkg.CapabilityCounts();
  writeAndFlush(
      out, fmt::format("name: {}\nversion: {}\nenabled: {}\nkind: {}\nroot: {}\n"
                       "source: {}\nskills: {}\ncommands: {}\nhooks: {}\nmcpServers: {}\n",
                       sanitizeOutsideLine(entry.Name), sanitizeOutsideLine(entry.Version),
                       entry.Enabled, sanitizeOutsideLine(entry.ManifestKind),
                       sanitizeOutsideLine(opened->root),
                       sanitizeOutsideLine(pluginpkg::displaySource(entry.Source)), counts.skills,
                       counts.commands, counts.hooks, counts.mcp_servers));
  printPluginInventory(out, entry.Name, pkg.Inventory());
  // Warnings from parsing do not make the command fail; they follow the inventory, and the code
  // stays 0.
  for (const std::string& warning : opened->parsed.warnings)
    pluginPrintLine(out, "warning: " + sanitizeOutsideLine(warning));
  return 0;
}

// A section without entries is left out together with its heading, so a package with no skills,
// commands, hooks or servers prints nothing here.
void printPluginInventory(std::FILE* out, std::string_view plugin,
                          const pluginpkg::Inventory& inventory) {
  if (!inventory.Skills.empty()) {
    writeAndFlush(out,
                  "usage:\n"
                  "  skills are available in interactive sessions; run /skills to browse them, or "
                  "invoke a skill directly with /<plugin>:<name>.\n"
                  "skills:\n");
    for (const pluginpkg::SkillRef& s : inventory.Skills) {
      std::string head = sanitizeOutsideLine(pluginSlashName(plugin, s.Name));
      // The optional run mode is its own tab-separated field between the name and the description.
      // For commands, the argument hint follows the name after a blank instead, as it would be
      // typed.
      if (!s.RunAs.empty()) head += "\t" + sanitizeOutsideLine(s.RunAs);
      pluginPrintEntry(out, head, s.Description);
    }
  }
  if (!inventory.Commands.empty()) {
    writeAndFlush(out, "commands:\n");
    for (const pluginpkg::CommandRef& c : inventory.Commands) {
      std::string head = sanitizeOutsideLine(pluginSlashName(plugin, c.Name));
      if (!c.ArgHint.empty()) head += " " + sanitizeOutsideLine(c.ArgHint);
      pluginPrintEntry(out, head, c.Description);
    }
  }
  if (!inventory.Hooks.empty()) {
    writeAndFlush(out, "hooks:\n");
    for (const pluginpkg::HookRef& h : inventory.Hooks) {
      // An empty match is shown as "*". Only the package's own text needs sanitizing, so the star
      // is used as it is.
      const std::string match = h.Match.empty() ? std::string("*") : sanitizeOutsideLine(h.Match);
      // A hook without a command is shown by its context file, so the column tells what the hook
      // uses in either case.
      const std::string runs = sanitizeOutsideLine(h.Command.empty() ? h.ContextFile : h.Command);
      const std::string event = sanitizeOutsideLine(h.Event);
      // The description is the last column and is left out with its tab when empty, unlike skills
      // and commands, which print "(no description)".
      if (!h.Description.empty()) {
        writeAndFlush(out, fmt::format("  {}\tmatch={}\t{}\t{}\n", event, match, runs,
                                       sanitizeOutsideLine(h.Description)));
      } else {
        writeAndFlush(out, fmt::format("  {}\tmatch={}\t{}\n", event, match, runs));
      }
    }
  }
  if (!inventory.MCPServers.empty()) {
    writeAndFlush(out, "mcpServers:\n");
    for (const pluginpkg::MCPServerRef& m : inventory.MCPServers) {
      // An address is shown without its user information and credential-looking values.
      writeAndFlush(
          out, fmt::format("  {}\t{}\t{}\n", sanitizeOutsideLine(m.Name),
                           sanitizeOutsideLine(m.Transport),
                           sanitizeOutsideLine(m.Command.empty() ? pluginpkg::displaySource(m.URL)
                                                                 : m.Command)));
    }
  }
}

int pluginDoctorCommand(const ArgList& args, std::FILE* out, std::FILE* err) {
  return pluginDoctorCommandWith(args, out, err, hook::HostRuntimeChecker());
}

// The checks run from the folders to the hooks. The first missing folder ends the command, while
// hook problems are collected and all printed. Parse warnings are shown but do not change the
// code.
int pluginDoctorCommandWith(const ArgList& args, std::FILE* out, std::FILE* err,
                            const hook::RuntimeChecker& checker) {
  int code = 0;
  auto opened =
      pluginOpenNamed(args, "plugin doctor requires a plugin name", "invalid: ", err, code);
  if (!opened) return code;
  const pluginpkg::Package& pkg = opened->parsed.package;
  // The skill folders come first, so when both kinds are missing only the skill folder is
  // reported.
  if (std::string missing = pluginMissingFolder(pkg.SkillRoots()); !missing.empty()) {
    writeAndFlush(err, fmt::format("missing skill root: {}\n", sanitizeOutsideLine(missing)));
    return 1;
  }
  if (std::string missing = pluginMissingFolder(pkg.CommandRoots()); !missing.empty()) {
    writeAndFlush(err, fmt::format("missing command root: {}\n", sanitizeOutsideLine(missing)));
    return 1;
  }
  for (const std::string& warning : opened->parsed.warnings)
    pluginPrintLine(out, "warning: " + sanitizeOutsideLine(warning));

  // These defaults remain in use when the configuration does not load; that failure is not
  // reported, and the hooks are still checked.
  hook::RuntimeOptions shell;
  auto cwd = paths::Abs(".");
  // If the current folder cannot be made absolute, "." itself is used.
  if (auto cfg = config::LoadForRootReadOnly(cwd ? *cwd : std::string("."))) {
    shell = hook::RuntimeOptionsForShell(cfg->tools.shell.prefer, cfg->tools.shell.path);
  }
  const std::vector<hook::RuntimeIssue> issues = checker.CheckPackage(shell, pkg);
  for (const hook::RuntimeIssue& issue : issues) {
    writeAndFlush(err, fmt::format("unavailable {} hook: {}\n", sanitizeOutsideLine(issue.event),
                                   sanitizeOutsideLine(issue.Err.Message())));
  }
  // The advice is printed once, after all the unavailable hooks, and one such hook is enough for
  // code 1.
  if (!issues.empty()) {
    pluginPrintLine(err, kPluginShellRemediation);
    return 1;
  }
  // The "ok" line is reached only when every skill and command folder exists and the checker found
  // no issue.
  writeAndFlush(out, fmt::format("ok: {} ({})\n", sanitizeOutsideLine(opened->entry.Name),
                                 sanitizeOutsideLine(paths::CleanPath(opened->root))));
  return 0;
}

// Serves both enable and disable, which differ only in the flag and in the word printed at the
// end. The package folder is not parsed here, unlike in show and doctor.
int pluginSetEnabledCommand(const ArgList& args, bool enabled, std::FILE* out, std::FILE* err) {
  if (args.size() != 1) {
    pluginPrintLine(err, "plugin enable/disable requires a plugin name");
    return 2;
  }
  // An empty error means that the change succeeded, so the confirmation below is printed only
  // after SetEnabled has returned without one.
  if (base::Error e =
          pluginpkg::SetEnabled(base::Background(), pluginStateDir(), args[0], enabled)) {
    pluginPrintLine(err, e.Message());
    return 1;
  }
  writeAndFlush(out, fmt::format("{} {}\n", enabled ? "enabled" : "disabled", args[0]));
  return 0;
}

}  // namespace kestovan::cli
