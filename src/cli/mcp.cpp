// The "mcp" command: its dispatcher and help, the readiness probe shared with "install", and the
// subcommands over declarations already in the configuration or typed by the user.
#include "cli/mcp.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "boot/stage_mcp.h"
#include "cli/cards.h"
#include "cli/console.h"
#include "cli/mcp_registry.h"
#include "cli/render.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcpedit/edit.h"
#include "config/mcpedit/import.h"
#include "control/mcpservers.h"
#include "mcp/host.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// The whole probe, start-up, handshake and tool listing together.
constexpr auto kMCPProbeLimit = std::chrono::seconds(45);
// Goes into the probe's options as the default limit of a single call. It stays below the 45
// seconds of the whole probe, so that one stalled call can run into its own limit before
// everything is cut off.
constexpr auto kMCPProbeCallTimeout = std::chrono::seconds(30);

// Must be printed as an argument of "{}", as the dispatcher does, and not as the format string
// itself: the text holds "${ACME_TOKEN}", whose braces fmt would read as a replacement field.
constexpr std::string_view kMCPHelp =
    "Manage MCP servers (global installs use config.toml; project entries stay in project "
    "config).\n"
    "\n"
    "Usage:\n"
    "  kestovan mcp list\n"
    "  kestovan mcp get <name>\n"
    "  kestovan mcp install <registry-name> [--as <name>]\n"
    "  kestovan mcp add -- <command> [args...]            stdio argv (no shell)\n"
    "  kestovan mcp add <name> -- <command> [args...]\n"
    "  kestovan mcp add <name> <command> [args...]        legacy stdio form\n"
    "  kestovan mcp add https://mcp.example.com/mcp       remote HTTP\n"
    "  kestovan mcp add <name> --http <url> [--header K=V]\n"
    "  kestovan mcp add <name> --sse  <url>\n"
    "  kestovan mcp enable <name>\n"
    "  kestovan mcp disable <name>\n"
    "  kestovan mcp retry <name>\n"
    "  kestovan mcp update <name>\n"
    "  kestovan mcp browse [query] [--limit N] [--json]\n"
    "  kestovan mcp import\n"
    "  kestovan mcp remove <name>\n"
    "\n"
    "Flags for add:\n"
    "  --http <url> | --sse <url>   remote transport (omit for a stdio command)\n"
    "  --env K=V                    set an environment variable (repeatable, stdio)\n"
    "  --header K=V                 set an HTTP header (repeatable, remote)\n"
    "\n"
    "Examples:\n"
    "  kestovan mcp add fs npx -y @modelcontextprotocol/server-filesystem .\n"
    "  kestovan mcp add acme --http https://mcp.acme.example/mcp --header "
    "'Authorization=Bearer ${ACME_TOKEN}'\n"
    "\n"
    "CLI config changes take effect on the next session. Inside a running chat, use\n"
    "/mcp add to save and connect a server immediately. Installing a server is also\n"
    "its authorization; there is no separate trust step.\n"
    "\n"
    "Servers declared by project kestovan.toml or .mcp.json start only once you\n"
    "approve their launch (the exact command line or URL). Project entries override\n"
    "same-name global entries; within a project, kestovan.toml overrides .mcp.json.\n"
    "Writer or destructive annotations never trigger per-call approval. Explicit\n"
    "deny rules still win; Plan Mode and strict read-only subagents may filter which\n"
    "tools are available.\n";

// The text is passed as an argument, so braces in an error message or a server name are printed as
// they stand and are not parsed as formatting.
void mcpPrintLine(std::FILE* f, std::string_view text) { fmt::print(f, "{}\n", text); }

void mcpPrintError(std::FILE* err, const base::Error& e) { mcpPrintLine(err, e.Message()); }

void mcpPrintNoSuchServer(std::FILE* err, std::string_view name) {
  fmt::print(err, "no MCP server named {} in config\n", base::Quote(name));
}

// The declaration of exactly that name in the effective configuration of root ("." is the
// working directory); a load failure or a missing name printed, none then.
std::optional<config::PluginEntry> mcpDeclaredServer(std::string_view root, std::string_view name,
                                                     std::FILE* err) {
  base::Result<config::Config> cfg = config::LoadForRoot(root);
  if (!cfg) {
    mcpPrintError(err, cfg.error());
    return std::nullopt;
  }
  const config::PluginEntry* entry = control::effectiveMCPDeclaration(*cfg, name);
  if (entry == nullptr) {
    mcpPrintNoSuchServer(err, name);
    return std::nullopt;
  }
  // Copied out while cfg is still alive: the pointer was obtained from this local configuration
  // and must not outlive it.
  return *entry;
}

// A declaration without a type counts as stdio, the same default that printMCPEntry applies. The
// comparison is exact, so any other value is listed as a remote type.
bool mcpStdioType(std::string_view type) { return type.empty() || type == "stdio"; }

// The launch grant of a server the workspace declares itself, asked for on the terminal when
// there is none for its current launch identity: the prepared settings, authorised; or the
// reason nothing may run. The question shows the workspace's own texts (name, command line)
// with their control characters made visible, so that they cannot redraw what is approved.
base::Result<mcp::Spec> mcpAuthorizeProjectLaunch(const mcp::Spec& spec) {
  // Settings that already carry their authorisation go back unchanged, and no question is put to
  // the user.
  if (spec.Authorized) return spec;
  // The callback runs only when a decision is needed, and it has three outcomes: true for a yes,
  // an error for a no, and a different error when nobody could be asked. It never returns a plain
  // false, so each way of not launching reaches the caller with a reason it can print.
  return control::authorizeProjectMCPLaunch(
      spec, [](const control::mcpLaunchApproval& request) -> base::Result<bool> {
        // Only this copy is cleaned for display. The request itself is left as it is, so what is
        // shown can differ from the exact texts in it, but only by the treatment of the control
        // characters.
        const control::mcpLaunchApproval shown{
            sanitizeOutsideLine(request.Server), sanitizeOutsideLine(request.Source),
            sanitizeOutsideLine(request.Target), request.Changed};
        const std::string question =
            fmt::format("{}:\n  {}\nallow this launch? [y/N] ",
                        control::mcpLaunchApprovalReason(shown), shown.Target);
        // An empty optional means the question could not be asked, for example because input is
        // piped, which is not the same as a no. The two must stay apart: the first tells the user
        // how to approve later, the second reports a refusal.
        const std::optional<bool> answer = mcpLaunchConfirm()(question);
        if (!answer) {
          return base::Fail(base::Errorf(
              "{} declared by this workspace ({}) needs your approval before it is launched; run "
              "\"kestovan mcp update {}\" on a terminal to approve it",
              base::Quote(request.Server), shown.Source, shown.Server));
        }
        // mcpUpdateCLI puts this text after "was not applied:", so it is worded as a reason and
        // not as a whole sentence.
        if (!*answer) return base::Fail(base::NewError("launch not approved"));
        return true;
      });
}

}  // namespace

// ---- Shared operations --------------------------------------------------------------------------

std::string mcpCLIWorkspaceRoot() {
  // The error_code form is used because the other overload throws, for instance when the working
  // directory has been deleted. In that case, or when the path is blank, "." stands for the
  // workspace.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || base::TrimUnicodeSpace(cwd.string()).empty()) return ".";
  return cwd.string();
}

// Turns one declaration into the settings the host needs, without starting anything. A source that
// is already set is kept, and mcpUpdateCLI depends on that: a project's entry must still be known
// as the project's when its launch is put to the user.
mcp::Spec mcpProbeSpec(const config::PluginEntry& entry, std::string_view root) {
  config::PluginEntry copy = entry;
  // A source of nothing but spaces counts as missing, and the entry is then taken as the user's
  // own.
  if (base::TrimUnicodeSpace(copy.source).empty())
    copy.source = std::string(config::MCPSourceUserConfig);
  boot::PluginSpecOptions opts;
  opts.DefaultCallTimeout = kMCPProbeCallTimeout;
  opts.ConfigSource = std::string(config::MCPSourceUserConfig);
  opts.StateHome = paths::KestovanHomeDir();
  opts.Network = true;
  // One entry goes in, and its settings are the first element of the list that comes back; front()
  // requires that list not to be empty. The element is copied into the return value before the
  // temporary list is destroyed.
  return boot::PluginSpecsForRootWithOptions({copy}, root, opts).front();
}

// Starts the server under a host of its own and gives back both halves of the outcome. Callers
// read the result even when the error is set: its State tells a missing login from a real failure,
// and its Message is what they print.
std::pair<mcp::MCPInstallResult, base::Error> probeMCPSpec(const mcp::Spec& spec) {
  mcp::Host host;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kMCPProbeLimit);
  // The limit released and the host closed on every way out: no server outlives the probe.
  struct closer {
    base::CancelFunc& cancel;
    mcp::Host& host;
    // The context is cancelled first, so that work still waiting on it is released before the host
    // is closed. The guard is declared after both objects it refers to and is therefore destroyed
    // before them.
    ~closer() {
      cancel();
      host.Close();
    }
  } done{cancel, host};
  // The same context is given for both parameters, so the 45 second limit covers the connection
  // and the server's lifecycle alike. The returned pair is built before the guard closes the host.
  return host.InstallAndConnectWithLifecycle(ctx, ctx, spec);
}

// Probes an entry as if the user had declared it: the source is overwritten here, whatever it was,
// while mcpProbeSpec alone would only fill in a blank one. For that reason a project's entry must
// not be sent through this function; mcpUpdateCLI takes it to probeMCPSpec after asking.
std::pair<mcp::MCPInstallResult, base::Error> probeMCPReadiness(const config::PluginEntry& entry) {
  config::PluginEntry copy = entry;
  copy.source = std::string(config::MCPSourceUserConfig);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return probeMCPSpec(mcpProbeSpec(copy, ec ? std::string() : cwd.string()));
}

// Hands out a reference to one shared function object, so assigning to it replaces the probe for
// later calls through it. There is no lock around such a change. Project entries in mcpUpdateCLI
// do not pass through here.
std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>&
mcpReadinessProbe() {
  static std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>
      probe = probeMCPReadiness;
  return probe;
}

// Gives nothing when either end is not a terminal, false for a no, and true only when answerIsYes
// accepts the line.
std::optional<bool> mcpAskLaunchOn(int in, std::FILE* out, std::string_view question) {
  // An answer typed without seeing the question is no approval.
  if (!isTTY(in) || !isTTY(out)) return std::nullopt;
  // The question ends without a line feed, so a buffered stream could hold it back; the flush
  // makes it visible before the read blocks.
  fmt::print(out, "{}", question);
  std::fflush(out);
  FdByteStream bytes(in);
  LineReader reader(bytes);
  const std::optional<std::string> line = reader.ReadLine();
  // Input that ends before a line arrives is a refusal. The question was shown by then, so this is
  // not the case of nobody being asked.
  if (!line) return false;
  return answerIsYes(*line);
}

// By default the question goes to stderr, which keeps stdout for the command's own output even
// though the answer is read from the terminal. As with the probe, the reference lets the function
// be replaced.
mcpLaunchConfirmFunc& mcpLaunchConfirm() {
  static mcpLaunchConfirmFunc confirm = [](std::string_view question) {
    return mcpAskLaunchOn(STDIN_FILENO, stderr, question);
  };
  return confirm;
}

// Takes the entry by value because it changes the source and then moves the entry into the
// configuration call.
base::Error persistCLIInstalledMCP(const std::string& root, config::PluginEntry entry) {
  entry.source = std::string(config::MCPSourceUserConfig);
  // Read before the entry is moved away below. An unset auto_start means enabled; only an explicit
  // false installs the server switched off.
  const bool enable = entry.auto_start.value_or(true);
  return config::InstallUserPluginForRoot(base::Background(), root, enable, std::move(entry)).error;
}

// ---- Dispatch -----------------------------------------------------------------------------------

int mcpCommandWith(const ArgList& args, std::FILE* out, std::FILE* err) {
  // Exit codes follow one pattern in these commands: 0 for done, 1 for an operation that failed, 2
  // for a wrong command line. Calling without a subcommand is the last kind, so it returns 2
  // although it prints the same help as "--help", which returns 0.
  if (args.empty()) {
    fmt::print(out, "{}", kMCPHelp);
    return 2;
  }
  const std::string& word = args.front();
  const ArgList rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    fmt::print(out, "{}", kMCPHelp);
    return 0;
  }
  if (word == "add") return mcpAddCLI(rest, out, err);
  if (word == "get") return mcpGetCLI(rest, out, err);
  // The subcommands "list" and "import" get no arguments, so words typed after them are ignored.
  if (word == "list" || word == "ls") return mcpList(out, err);
  if (word == "remove" || word == "rm") return mcpRemoveCLI(rest, out, err);
  if (word == "enable") return mcpEnableCLI(rest, true, out, err);
  if (word == "disable") return mcpEnableCLI(rest, false, out, err);
  if (word == "retry" || word == "connect") return mcpRetryCLI(rest, out, err);
  if (word == "update") return mcpUpdateCLI(rest, out, err);
  if (word == "import") return mcpImportCLI(out, err);
  if (word == "browse" || word == "search") return mcpBrowseCLI(rest, out, err);
  if (word == "install") return mcpInstallCLI(rest, out, err);
  // The complaint goes to the error stream, the help to the output stream.
  fmt::print(err, "unknown mcp subcommand {}\n\n", base::Quote(word));
  fmt::print(out, "{}", kMCPHelp);
  return 2;
}

int mcpCommand(const ArgList& args) { return mcpCommandWith(args, stdout, stderr); }

// ---- add ----------------------------------------------------------------------------------------

base::Error mcpNameTakenError(const config::Config& cfg, std::string_view name) {
  // Any source counts: a global server of a name a project declares would never be used.
  if (control::effectiveMCPDeclaration(cfg, name) == nullptr) return {};
  return base::Errorf("MCP server {} is already configured; remove it first or choose another name",
                      base::Quote(name));
}

// The steps go from cheap to lasting: parse, load, check the name, probe, save. Nothing is written
// before the probe has run, so a server that cannot start leaves the configuration as it was.
int mcpAddCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  base::Result<config::PluginEntry> parsed = parseMCPAdd(args);
  if (!parsed) {
    mcpPrintError(err, parsed.error());
    return 2;
  }
  const config::PluginEntry& entry = *parsed;
  base::Result<config::Config> cfg = config::Load();
  if (!cfg) {
    mcpPrintError(err, cfg.error());
    return 1;
  }
  // Checked before the probe, so that a name already in use does not start a process or open a
  // connection.
  if (base::Error taken = mcpNameTakenError(*cfg, entry.name)) {
    fmt::print(err, "{}\n", taken.Message());
    return 1;
  }
  const auto [result, probeErr] = mcpReadinessProbe()(entry);
  // A server that only lacks a login has been reached, so it is saved even if the probe also
  // returned an error. Any other error ends the command with nothing added.
  const bool needsAuth = result.State == "action_required";
  if (probeErr && !needsAuth) {
    fmt::print(err, "MCP server {} was not added: {}\n", base::Quote(entry.name), result.Message);
    return 1;
  }
  if (base::Error saveErr = persistCLIInstalledMCP(mcpCLIWorkspaceRoot(), entry)) {
    mcpPrintError(err, saveErr);
    return 1;
  }
  if (needsAuth) {
    fmt::print(out,
               "added MCP server {} \u2014 authentication required; finish authentication and "
               "retry\n",
               base::Quote(entry.name));
  } else {
    fmt::print(out, "added MCP server {} \u2014 ready with {} tools\n", base::Quote(entry.name),
               result.ToolCount);
  }
  return 0;
}

// ---- get and list -------------------------------------------------------------------------------

void printMCPEntry(std::FILE* out, const config::PluginEntry& entry) {
  const std::string type = entry.type.empty() ? std::string("stdio") : entry.type;
  fmt::print(out, "name: {}\ntype: {}\n", entry.name, type);
  // Masked as the chat's server view masks them.
  const mcpdiag::ClearedAuth shown = mcpdiag::RedactAuthConfig(entry.headers, entry.env, entry.url);
  // An empty map prints nothing at all, not even its title.
  const auto printMap = [out](std::string_view title, const config::StringMap& values) {
    if (values.empty()) return;
    fmt::print(out, "{}:\n", title);
    for (const auto& [key, value] : values) {  // a std::map: sorted by name
      fmt::print(out, "  {}={}\n", key, value);
    }
  };
  if (type == "stdio") {
    fmt::print(out, "command: {}\n", entry.command);
    if (!entry.args.empty()) {
      // This inner "shown" hides the outer one only within the block; the env line after it uses
      // the outer, masked settings again.
      const std::vector<std::string> shown = mcpdiag::RedactArgs(entry.args);
      // The separator starts each further argument on a new line behind six spaces, the width of
      // "args: ", so all arguments stand in one column.
      fmt::print(out, "args: {}\n", fmt::join(shown, "\n      "));
    }
    printMap("env", shown.env);
  } else {
    fmt::print(out, "url: {}\n", shown.url);
    printMap("headers", shown.headers);
  }
  // auto_start is an optional: comparing it with false holds only when it is set and false. An
  // unset value prints nothing, and the list below relies on the same comparison for its suffix.
  if (entry.auto_start == false) fmt::print(out, "auto_start: false\n");
}

int mcpGetCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    mcpPrintLine(err, "usage: kestovan mcp get <name>");
    return 2;
  }
  const std::optional<config::PluginEntry> entry = mcpDeclaredServer(".", args.front(), err);
  if (!entry) return 1;
  printMCPEntry(out, *entry);
  return 0;
}

// No probe is run, so the list tells what is declared and not whether a server can be reached.
int mcpList(std::FILE* out, std::FILE* err) {
  base::Result<config::Config> cfg = config::Load();
  if (!cfg) {
    mcpPrintError(err, cfg.error());
    return 1;
  }
  if (cfg->plugins.empty()) {
    mcpPrintLine(out, "no MCP servers configured");
    return 0;
  }
  for (const config::PluginEntry& p : cfg->plugins) {
    const std::string_view suffix = p.auto_start == false ? " [auto_start=false]" : "";
    if (mcpStdioType(p.type)) {
      std::string line = p.command;
      // The line is for reading only: arguments are masked and joined by single spaces without
      // quoting, so their boundaries can't be recovered from it.
      for (const std::string& arg : mcpdiag::RedactArgs(p.args)) line += " " + arg;
      fmt::print(out, "{} (stdio){}  {}\n", padCodePoints(p.name, 16), suffix,
                 base::TrimUnicodeSpace(line));
    } else {
      // Only the address is printed here, so the headers and environment are passed as empty maps.
      fmt::print(out, "{} ({}){}  {}\n", padCodePoints(p.name, 16), p.type, suffix,
                 mcpdiag::RedactAuthConfig({}, {}, p.url).url);
    }
  }
  return 0;
}

// ---- remove, enable, disable, retry -------------------------------------------------------------

int mcpRemoveCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    mcpPrintLine(err, "usage: kestovan mcp remove <name>");
    return 2;
  }
  const std::string root = mcpCLIWorkspaceRoot();
  const config::RemovedPlugin removed =
      config::RemovePluginFromEffectiveSourceForRoot(base::Background(), root, args.front());
  if (removed.error) {
    mcpPrintError(err, removed.error);
    return 1;
  }
  // Finding nothing to remove is not an error of the configuration call, so it needs its own check
  // to be reported as a failure.
  if (!removed.removed) {
    mcpPrintNoSuchServer(err, args.front());
    return 1;
  }
  // A stale on/off override would apply to a later declaration of the same name.
  (void)config::DefaultMCPActivationStore()->ClearServer(base::Background(), root, removed.plugin);
  // Reached whether or not the override could be cleared, since the declaration itself has been
  // removed by this point.
  fmt::print(out, "removed MCP server {}\n", base::Quote(args.front()));
  return 0;
}

// Shared by "enable", "disable" and "retry". The switch is recorded in the activation store under
// the workspace root; the entry is only passed along to identify the server, and no process is
// started or stopped here.
int mcpEnableCLI(const ArgList& args, bool on, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    fmt::print(err, "usage: kestovan mcp {} <name>\n", on ? "enable" : "disable");
    return 2;
  }
  const std::string name(base::TrimUnicodeSpace(args.front()));
  const std::string root = mcpCLIWorkspaceRoot();
  // The lookup comes first so that a mistyped name is reported and no switch is stored for a
  // server that is not declared.
  const std::optional<config::PluginEntry> entry = mcpDeclaredServer(root, name, err);
  if (!entry) return 1;
  if (base::Error e = config::DefaultMCPActivationStore()->SetServerEnabled(base::Background(),
                                                                            root, *entry, on)) {
    mcpPrintError(err, e);
    return 1;
  }
  if (on) {
    fmt::print(out,
               "enabled MCP server {} \u2014 tools restore from cache; process starts on first "
               "call\n",
               base::Quote(name));
  } else {
    fmt::print(out,
               "disabled MCP server {} \u2014 tools removed from the catalog; authorization "
               "retained\n",
               base::Quote(name));
  }
  return 0;
}

int mcpRetryCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    mcpPrintLine(err, "usage: kestovan mcp retry <name>");
    return 2;
  }
  // A retry is the same write as "enable" and prints the same message. The empty case is handled
  // above because mcpEnableCLI would name "enable" in its usage line.
  return mcpEnableCLI(args, true, out, err);
}

// ---- update and import --------------------------------------------------------------------------

int mcpUpdateCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) {
    mcpPrintLine(err, "usage: kestovan mcp update <name>");
    return 2;
  }
  const std::string name(base::TrimUnicodeSpace(args.front()));
  const std::optional<config::PluginEntry> entry = mcpDeclaredServer(".", name, err);
  if (!entry) return 1;
  // Returns the exit code 1 as well as printing, so that each failing path can return the call
  // directly.
  const auto notApplied = [&](std::string_view why) {
    fmt::print(err, "MCP update for {} was not applied: {}\n", base::Quote(name), why);
    return 1;
  };
  std::pair<mcp::MCPInstallResult, base::Error> probed;
  if (config::ProjectScoped(entry->source)) {
    // A repository's own server runs only under the user's launch grant, never as if the user
    // had declared it.
    base::Result<mcp::Spec> spec =
        mcpAuthorizeProjectLaunch(mcpProbeSpec(*entry, mcpCLIWorkspaceRoot()));
    // Covers a refusal and a missing terminal alike; in both cases the server is not probed.
    if (!spec) return notApplied(spec.error().Message());
    probed = probeMCPSpec(*spec);
  } else {
    probed = mcpReadinessProbe()(*entry);
  }
  // Stricter than mcpAddCLI: an error that comes with "action_required" also counts as not applied
  // here.
  if (probed.second) return notApplied(probed.first.Message);
  fmt::print(out,
             "updated MCP server {} \u2014 candidate handshake passed with {} tools; cached schema "
             "switched atomically\n",
             base::Quote(name), probed.first.ToolCount);
  return 0;
}

// Unlike "add", this neither probes the servers nor asks anything; it passes on the counts the
// import reports.
int mcpImportCLI(std::FILE* out, std::FILE* err) {
  base::Result<config::MCPImportCounts> counts = config::ImportCCSwitchMCP(base::Background());
  if (!counts) {
    mcpPrintError(err, counts.error());
    return 1;
  }
  fmt::print(out,
             "imported {} MCP servers from cc-switch ({} added, {} updated) \u2014 servers load on "
             "the next session\n",
             counts->found, counts->added, counts->updated);
  return 0;
}

}  // namespace kestovan::cli
