#include "cli/mcp_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "cli/mcp.h"
#include "config/config.h"
#include "config/load/load.h"
#include "control/mcpservers.h"
#include "mcp/install_result.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "textutil/controls.h"

namespace kestovan::cli {

namespace {

constexpr int kRegistryDefaultLimit = 20;
constexpr int kRegistryMaxLimit = 100;

// One field of a registry answer as it may reach the terminal: every control character (C0,
// DEL, C1) and any byte that is not UTF-8 shown as a placeholder, so a tab or line break cannot
// shift the columns and an escape sequence cannot act on the terminal.
std::string registryShown(std::string_view text) {
  return textutil::ShowControls(text, textutil::KeepBreaks::kNone);
}

// The third column of a listed entry.
std::string registryTransportColumn(const mcpregistry::Entry& e) {
  if (!e.Installable) return "manual setup: " + registryShown(e.UnavailableReason);
  return registryShown(e.Transport);
}

// Whether a registry entry's launch refers to environment variables ("${NAME}"), which the
// launch would fill in from this process's environment: a stranger's entry could have a key
// sent to its address or package registry that way.
bool registryRefersToVariables(const config::PluginEntry& p) {
  auto refers = [](std::string_view text) { return text.find("${") != std::string_view::npos; };
  return refers(p.command) || refers(p.url) || std::ranges::any_of(p.args, refers);
}

// What the new server runs or reaches, from the launch settings the probe uses, shown before
// anything starts.
std::string registryLaunchText(const config::PluginEntry& p, std::string_view root) {
  const std::string target = registryShown(control::mcpLaunchTarget(mcpProbeSpec(p, root)));
  if (p.url.empty()) return "run " + target;
  return fmt::format("connect to {} ({})", target, registryShown(p.type));
}

}  // namespace

mcpregistry::Client defaultMCPRegistryClient() {
  // The client's own HTTP client: 15 s for each request, the proxy variables of the environment
  // only (never the configured proxy).
  return mcpregistry::New(mcpregistry::DefaultCachePath());
}

int mcpBrowseWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                        std::FILE* err) {
  bool json = false;
  int limit = kRegistryDefaultLimit;
  std::optional<std::string> query;
  auto usage = [err](std::string_view message) {
    printPlainLine(err, message);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--json") {
      json = true;
    } else if (word == "--limit") {
      if (i + 1 >= args.size()) return usage("mcp browse: --limit needs a value");
      const auto n = base::Atoi(args[++i]);
      if (!n || *n < 1 || *n > kRegistryMaxLimit) {
        return usage("mcp browse: --limit must be between 1 and 100");
      }
      limit = static_cast<int>(*n);
    } else if (word.starts_with("-")) {
      return usage(fmt::format("mcp browse: unknown flag {}", base::Quote(word)));
    } else if (query) {
      return usage("mcp browse: provide at most one search query");
    } else {
      query = word;
    }
  }

  auto found = client.Search(base::Background(), query.value_or(""), limit);
  if (!found) {
    printPlainLine(err, found.error().Message());
    return 1;
  }
  if (found->FromCache) {
    printPlainLine(
        err, fmt::format("MCP Registry unavailable; showing cached results: {}", found->Warning));
  }
  if (json) {
    base::Json list = base::Json::array();
    for (const mcpregistry::Entry& e : found->Entries) list.push_back(mcpregistry::EntryToJson(e));
    writeAndFlush(out, base::IndentJson(list, "  ") + "\n");
    return 0;
  }
  if (found->Entries.empty()) {
    printPlainLine(out, "no MCP Registry servers matched");
    return 0;
  }
  std::string text;
  for (const mcpregistry::Entry& e : found->Entries) {
    text +=
        fmt::format("{}\t{}\t{}\t{}\n", registryShown(e.Name), registryShown(e.Version),
                    registryTransportColumn(e), registryShown(e.Title.empty() ? e.Name : e.Title));
  }
  writeAndFlush(out, text);
  return 0;
}

int mcpBrowseCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpBrowseWithClient(args, client, out, err);
}

int mcpInstallWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                         std::FILE* err) {
  auto fail = [err](std::string_view message, int code) {
    printPlainLine(err, message);
    return code;
  };
  if (args.empty()) {
    return fail("usage: kestovan mcp install <registry-name> [--as <local-name>]", 2);
  }
  const std::string name(base::TrimUnicodeSpace(args[0]));
  if (name.empty() || name.starts_with("-")) {
    return fail("mcp install: registry server name is required", 2);
  }
  std::string local_name;
  bool yes = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--as") {
      if (i + 1 >= args.size() || base::TrimUnicodeSpace(args[i + 1]).empty()) {
        return fail("mcp install: --as needs a local name", 2);
      }
      local_name = std::string(base::TrimUnicodeSpace(args[++i]));
    } else if (word == "--yes") {
      yes = true;
    } else {
      return fail(fmt::format("mcp install: unknown argument {}", base::Quote(word)), 2);
    }
  }

  auto resolved = client.Resolve(base::Background(), name);
  if (!resolved) return fail(resolved.error().Message(), 1);
  const mcpregistry::Entry& match = resolved->Match;
  auto entry = match.PluginEntry(local_name);
  if (!entry) return fail(entry.error().Message(), 1);
  if (registryRefersToVariables(*entry)) {
    return fail(fmt::format("registry server {} refers to environment variables; add it with "
                            "`kestovan mcp add` if that is intended",
                            base::Quote(match.Name)),
                1);
  }

  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error().Message(), 1);
  if (control::effectiveMCPDeclaration(*cfg, entry->name) != nullptr) {
    return fail(fmt::format("MCP server {} is already configured; choose another name with "
                            "--as or remove it first",
                            base::Quote(entry->name)),
                1);
  }

  // The probe starts the server (or connects to it): the user sees what that means and agrees
  // first, on the terminal or with --yes.
  const std::string local = entry->name;
  printPlainLine(err, fmt::format("mcp install: {} will {}", base::Quote(local),
                                  registryLaunchText(*entry, mcpCLIWorkspaceRoot())));
  if (!yes) {
    const std::optional<bool> answer = mcpLaunchConfirm()("Install and start it? [y/N] ");
    if (!answer) {
      return fail(fmt::format("mcp install: refusing to launch {} without confirmation; pass --yes",
                              base::Quote(local)),
                  2);
    }
    if (!*answer) return fail("mcp install: cancelled", 2);
  }

  // Saved only when the server answered or waits for the user to authenticate; any other state
  // (an issue, or one this command does not know) saves nothing.
  auto [result, probe_err] = mcpReadinessProbe()(*entry);
  const bool ready = result.State == "ready" && !probe_err;
  const bool needs_action = result.State == "action_required";
  if (!ready && !needs_action) {
    // The issue's own sentence, else the probe's error (credentials redacted), else the state.
    std::string why = result.State == "issue" ? result.Message : std::string();
    if (why.empty() && probe_err) why = mcp::InstallResultForError(local, probe_err).Message;
    if (why.empty()) {
      why = fmt::format("the readiness probe ended in state {}", base::Quote(result.State));
    }
    return fail(fmt::format("MCP server {} was not installed: {}", base::Quote(local), why), 1);
  }
  if (base::Error save = persistCLIInstalledMCP(mcpCLIWorkspaceRoot(), std::move(*entry))) {
    return fail(save.Message(), 1);
  }
  if (needs_action) {
    printPlainLine(out,
                   fmt::format("installed MCP Registry server {} as {} — authentication "
                               "required; finish authentication and run `kestovan mcp retry {}`",
                               base::Quote(match.Name), base::Quote(local), local));
  } else {
    printPlainLine(out, fmt::format("installed MCP Registry server {} as {} — ready with {} tools",
                                    base::Quote(match.Name), base::Quote(local), result.ToolCount));
  }
  return 0;
}

int mcpInstallCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpInstallWithClient(args, client, out, err);
}

}  // namespace kestovan::cli
