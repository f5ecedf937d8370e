// The words of "mcp add" (and of the chat's "/mcp add") turned into one server declaration, and
// the server names derived from a launched program or a remote address. Pure functions.
#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/mcp.h"
#include "config/config.h"
#include "installsource/classify.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kMCPAddFallbackName = "mcp-server";
constexpr std::string_view kMCPRemoteFallbackName = "remote-mcp";

#ifdef _WIN32
constexpr bool kMCPAddWindowsPaths = true;
#else
constexpr bool kMCPAddWindowsPaths = false;
#endif

base::Error mcpAddError(std::string message) { return base::NewError("mcp add: " + message); }

// The last element of a path (trailing separators ignored), as a path's base name is taken.
std::string_view mcpAddBaseName(std::string_view path, bool windows) {
  const std::string_view seps = windows ? "/\\" : "/";
  while (path.size() > 1 && seps.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  const size_t cut = path.find_last_of(seps);
  if (cut != std::string_view::npos && path.size() > 1) path.remove_prefix(cut + 1);
  return path;
}

// Each suffix removed at most once, in the order given, when the text ends with it.
std::string mcpAddStripSuffixes(std::string text,
                                std::initializer_list<std::string_view> suffixes) {
  for (std::string_view suffix : suffixes) {
    if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  }
  return text;
}

bool mcpAddOneOf(std::string_view word, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (word == s) return true;
  }
  return false;
}

// The host of an address without its port and brackets; empty when there is none.
std::string mcpAddHostname(std::string_view url) {
  const std::optional<installsource::parsedURL> parts = installsource::parseURL(url);
  return parts ? parts->Hostname() : std::string();
}

struct mcpAddOption {
  std::string_view name;
  std::string value;
};

}  // namespace

bool looksLikeRemoteMCPURL(std::string_view word) {
  const std::string_view t = base::TrimUnicodeSpace(word);
  return t.starts_with("http://") || t.starts_with("https://");
}

std::string sanitizeMCPName(std::string_view text) {
  const std::string lower = base::ToLowerUnicode(base::TrimUnicodeSpace(text));
  std::string out;
  for (const char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-' || c == '_' || c == '.') {
      out += '-';
    }
  }
  std::string collapsed;
  for (const char c : out) {
    if (c == '-' && (collapsed.empty() || collapsed.back() == '-')) continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == '-') collapsed.pop_back();
  return collapsed;
}

std::string firstMCPCommandOperand(const std::vector<std::string>& args) {
  bool literal = false;    // after "--"
  bool skipValue = false;  // the previous option takes this argument as its value
  for (const std::string& raw : args) {
    const std::string_view arg = base::TrimUnicodeSpace(raw);
    if (arg.empty()) continue;
    if (literal) return std::string(arg);
    if (skipValue) {
      skipValue = false;
      continue;
    }
    if (arg == "--") {
      literal = true;
      continue;
    }
    if (arg.starts_with('-')) {
      skipValue =
          mcpAddOneOf(arg, {"-p", "--package", "-c", "--call", "--node-options", "--python"});
      continue;
    }
    return std::string(arg);
  }
  return {};
}

std::string defaultMCPNameFromArgvFor(std::string_view command,
                                      const std::vector<std::string>& args, bool windows) {
  const std::string launcher = base::ToLowerUnicode(
      mcpAddStripSuffixes(std::string(mcpAddBaseName(command, windows)), {".exe", ".cmd", ".bat"}));
  std::string operand;
  if (mcpAddOneOf(launcher, {"py", "python", "python3"})) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-m") {
        operand = args[i + 1];
        break;
      }
    }
    if (operand.empty()) operand = firstMCPCommandOperand(args);
  } else if (launcher == "uv") {
    if (!args.empty() && args.front() == "run") {
      operand = firstMCPCommandOperand(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  } else if (mcpAddOneOf(launcher, {"npx", "uvx", "bunx", "node"})) {
    operand = firstMCPCommandOperand(args);
  }
  const bool bareLauncher = operand.empty();
  if (bareLauncher) operand = std::string(command);

  std::string base(mcpAddBaseName(operand, windows));
  if (const size_t at = base.find('@'); at != std::string::npos && at > 0) base.resize(at);
  base = mcpAddStripSuffixes(std::move(base), {".js", ".exe", ".cmd", ".bat"});
  std::string name = sanitizeMCPName(base);
  if (name.empty() || (bareLauncher && mcpAddOneOf(launcher, {"py", "uv", "npx", "uvx", "bunx",
                                                              "node", "python", "python3"}))) {
    return std::string(kMCPAddFallbackName);
  }
  return name;
}

std::string defaultMCPNameFromArgv(std::string_view command, const std::vector<std::string>& args) {
  return defaultMCPNameFromArgvFor(command, args, kMCPAddWindowsPaths);
}

std::string defaultMCPNameFromURL(std::string_view url) {
  std::string host = base::ToLowerUnicode(mcpAddHostname(base::TrimUnicodeSpace(url)));
  if (host.starts_with("www.")) host.erase(0, 4);
  std::string name = sanitizeMCPName(std::string_view(host).substr(0, host.find('.')));
  if (name.empty()) return std::string(kMCPRemoteFallbackName);
  return name;
}

base::Result<config::PluginEntry> parseMCPAdd(const std::vector<std::string>& words) {
  if (words.empty()) return base::Fail(mcpAddError("missing server name, command, or URL"));
  config::PluginEntry entry;
  const auto literalCommand = [&](size_t at) -> base::Error {
    if (at >= words.size()) return mcpAddError("-- requires a command argv");
    entry.command = words[at];
    entry.args.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    return {};
  };

  if (words.front() == "--") {
    if (base::Error err = literalCommand(1)) return base::Fail(err);
    entry.name = defaultMCPNameFromArgv(entry.command, entry.args);
    return entry;
  }
  if (looksLikeRemoteMCPURL(words.front()) &&
      (words.size() == 1 || (!words[1].empty() && words[1].front() == '-'))) {
    if (words.size() == 1) {
      entry.name = defaultMCPNameFromURL(words.front());
      entry.type = "http";
      entry.url = words.front();
      return entry;
    }
    // The options that follow belong to this server: read them as "<name> --http <url> ...".
    std::vector<std::string> again{defaultMCPNameFromURL(words.front()), "--http", words.front()};
    again.insert(again.end(), words.begin() + 1, words.end());
    return parseMCPAdd(again);
  }

  entry.name = base::TrimUnicodeSpace(words.front());
  if (entry.name.empty() || entry.name.front() == '-') {
    return base::Fail(mcpAddError(
        fmt::format("first argument must be the server name, got {}", base::Quote(words.front()))));
  }
  if (words.size() > 1 && words[1] == "--") {
    if (base::Error err = literalCommand(2)) return base::Fail(err);
    return entry;
  }

  size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || word.front() != '-') break;  // the command: options end here
    const size_t eq = word.find('=');
    const std::string_view flag = std::string_view(word).substr(0, eq);
    if (!mcpAddOneOf(flag, {"--http", "--streamable-http", "--sse", "--env", "--header"})) {
      return base::Fail(mcpAddError(fmt::format("unknown flag {}", base::Quote(word))));
    }
    std::string value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      value = words[++i];
    } else {
      return base::Fail(mcpAddError(fmt::format("{} needs a value", flag)));
    }
    if (flag == "--env" || flag == "--header") {
      const size_t split = value.find('=');
      if (split == std::string::npos || base::TrimUnicodeSpace(value.substr(0, split)).empty()) {
        return base::Fail(
            mcpAddError(fmt::format("{} expects KEY=VALUE, got {}", flag, base::Quote(value))));
      }
      config::StringMap& into = flag == "--env" ? entry.env : entry.headers;
      into[value.substr(0, split)] = value.substr(split + 1);
    } else {
      entry.type = flag == "--sse" ? "sse" : "http";
      entry.url = std::move(value);
    }
  }
  const bool commandWord = i < words.size();
  if (commandWord) {
    entry.command = words[i];
    entry.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  }
  if (commandWord && !entry.url.empty()) {
    return base::Fail(mcpAddError("specify a command OR a --http/--sse URL, not both"));
  }
  if (entry.command.empty() && entry.url.empty()) {
    return base::Fail(mcpAddError("need a command (stdio) or a --http/--sse URL"));
  }
  return entry;
}

}  // namespace kestovan::cli
