#include "cli/mcp_registry.h"

#include <fmt/format.h>

#include <charconv>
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
#include "cli/mcp.h"
#include "config/config.h"
#include "config/load/load.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::cli {

namespace {

constexpr int kRegistryDefaultLimit = 20;
constexpr int kRegistryMaxLimit = 100;

void registryPrint(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void registryLine(std::FILE* f, std::string_view text) {
  registryPrint(f, std::string(text) + "\n");
}

// A decimal integer and nothing else (an optional sign, as strconv reads them).
std::optional<int> registryParseInt(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

// The third column of a listed entry.
std::string registryTransportColumn(const mcpregistry::Entry& e) {
  if (!e.Installable) return "manual setup: " + e.UnavailableReason;
  return e.Transport;
}

// Whether text holds a control character, which a terminal could act on.
bool registryHasControl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A word as a shell would need it typed: as it is when it holds only plain characters. The
// registry's texts reach the terminal here, so control characters are shown escaped.
std::string registryShellWord(std::string_view word) {
  if (registryHasControl(word)) return base::Quote(word);
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789@%+=:,./_-") == std::string_view::npos;
  return plain ? std::string(word) : base::ShellQuote(word);
}

// What the new server runs or reaches, shown before anything starts.
std::string registryLaunchText(const config::PluginEntry& p) {
  if (!p.url.empty()) {
    return fmt::format("connect to {} ({})", registryHasControl(p.url) ? base::Quote(p.url) : p.url,
                       p.type);
  }
  std::string line = registryShellWord(p.command);
  for (const std::string& a : p.args) line += " " + registryShellWord(a);
  return "run " + line;
}

}  // namespace

mcpregistry::Client defaultMCPRegistryClient() {
  // The client's own HTTP client: 15 s for each request, the proxy variables of the environment
  // only (never the configured proxy).
  std::string cache_path;
  if (const std::string dir = paths::CacheDir(); !base::TrimSpace(dir).empty()) {
    cache_path = paths::Join({dir, mcpregistry::kCacheFileName});
  }
  return mcpregistry::New(std::move(cache_path));
}

int mcpBrowseWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                        std::FILE* err) {
  bool json = false;
  int limit = kRegistryDefaultLimit;
  std::optional<std::string> query;
  auto usage = [err](std::string_view message) {
    registryLine(err, message);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--json") {
      json = true;
    } else if (word == "--limit") {
      if (i + 1 >= args.size()) return usage("mcp browse: --limit needs a value");
      const std::optional<int> n = registryParseInt(args[++i]);
      if (!n || *n < 1 || *n > kRegistryMaxLimit) {
        return usage("mcp browse: --limit must be between 1 and 100");
      }
      limit = *n;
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
    registryLine(err, found.error().Message());
    return 1;
  }
  if (found->FromCache) {
    registryLine(
        err, fmt::format("MCP Registry unavailable; showing cached results: {}", found->Warning));
  }
  if (json) {
    base::Json list = base::Json::array();
    for (const mcpregistry::Entry& e : found->Entries) list.push_back(mcpregistry::EntryToJson(e));
    registryPrint(out, base::IndentJson(list, "  ") + "\n");
    return 0;
  }
  if (found->Entries.empty()) {
    registryLine(out, "no MCP Registry servers matched");
    return 0;
  }
  std::string text;
  for (const mcpregistry::Entry& e : found->Entries) {
    text += fmt::format("{}\t{}\t{}\t{}\n", e.Name, e.Version, registryTransportColumn(e),
                        e.Title.empty() ? e.Name : e.Title);
  }
  registryPrint(out, text);
  return 0;
}

int mcpBrowseCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpBrowseWithClient(args, client, out, err);
}

int mcpInstallWithClient(const ArgList& args, mcpregistry::Client& client, std::FILE* out,
                         std::FILE* err) {
  auto fail = [err](std::string_view message, int code) {
    registryLine(err, message);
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

  auto cfg = config::Load();
  if (!cfg) return fail(cfg.error().Message(), 1);
  for (const config::PluginEntry& p : cfg->plugins) {
    if (p.name == entry->name) {
      return fail(fmt::format("MCP server {} is already configured; choose another name with "
                              "--as or remove it first",
                              base::Quote(entry->name)),
                  1);
    }
  }

  // The probe starts the server (or connects to it): the user sees what that means and agrees
  // first, on the terminal or with --yes.
  registryLine(err, fmt::format("mcp install: {} will {}", base::Quote(entry->name),
                                registryLaunchText(*entry)));
  if (!yes) {
    const std::optional<bool> answer = mcpLaunchConfirm()("Install and start it? [y/N] ");
    if (!answer) {
      return fail(fmt::format("mcp install: refusing to launch {} without confirmation; pass --yes",
                              base::Quote(match.Name)),
                  2);
    }
    if (!*answer) return fail("mcp install: cancelled", 2);
  }

  auto [result, probe_err] = mcpReadinessProbe()(*entry);
  const bool needs_action = result.State == "action_required";
  if (!needs_action && (probe_err || result.State == "issue")) {
    const std::string why =
        result.Message.empty() && probe_err ? probe_err.Message() : result.Message;
    return fail(fmt::format("MCP server {} was not installed: {}", base::Quote(entry->name), why),
                1);
  }
  const std::string local = entry->name;
  if (base::Error save = persistCLIInstalledMCP(mcpCLIWorkspaceRoot(), std::move(*entry))) {
    return fail(save.Message(), 1);
  }
  if (needs_action) {
    registryLine(out, fmt::format("installed MCP Registry server {} as {} — authentication "
                                  "required; finish authentication and run `kestovan mcp retry {}`",
                                  base::Quote(match.Name), base::Quote(local), local));
  } else {
    registryLine(out, fmt::format("installed MCP Registry server {} as {} — ready with {} tools",
                                  base::Quote(match.Name), base::Quote(local), result.ToolCount));
  }
  return 0;
}

int mcpInstallCLI(const ArgList& args, std::FILE* out, std::FILE* err) {
  mcpregistry::Client client = defaultMCPRegistryClient();
  return mcpInstallWithClient(args, client, out, err);
}

}  // namespace kestovan::cli
