// File-reference and command detection over task texts.
#include "agent/detect.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::agent {

namespace {

constexpr std::array<std::string_view, 20> kHostAnchors = {
    "this repo",
    "this repository",
    "current repository",
    "codebase",
    "workspace",
    "pull request",
    "this pr",
    "ci job",
    "/pull/",
    "actions/runs/",
    "当前仓库",
    "这个仓库",
    "当前项目",
    "这个项目",
    "代码库",
    "工作区",
    "这个 pr",
    "这个pr",
    "此 pr",
    "此pr",
};

constexpr std::array<std::string_view, 7> kWellKnownFiles = {
    "readme", "license", "justfile", "makefile", "changelog", "dockerfile", "cmakelists.txt",
};

constexpr std::array<std::string_view, 45> kKnownExtensions = {
    ".c",    ".h",    ".cc",   ".cs",   ".go",   ".js",   ".kt",    ".md",    ".py",
    ".rb",   ".rs",   ".sh",   ".ts",   ".cpp",  ".css",  ".csv",   ".env",   ".hpp",
    ".ini",  ".jsx",  ".log",  ".mod",  ".pdf",  ".php",  ".ps1",   ".sql",   ".sum",
    ".tsx",  ".txt",  ".vue",  ".xml",  ".yml",  ".zsh",  ".conf",  ".fish",  ".html",
    ".java", ".json", ".lock", ".scss", ".toml", ".yaml", ".proto", ".swift", ".svelte",
};

constexpr std::array<std::string_view, 16> kGoSubcommands = {
    "run",  "vet",  "get",  "mod",   "doc",   "env",     "fmt",     "list",
    "test", "tool", "work", "build", "clean", "install", "version", "generate",
};

constexpr std::array<std::string_view, 10> kMakeTargets = {
    "all", "fail", "lint", "test", "build", "check", "clean", "failed", "failing", "install",
};

constexpr std::array<std::string_view, 7> kTestRunners = {
    "tsc", "jest", "ninja", "cmake", "eslint", "vitest", "pytest",
};

constexpr std::array<std::string_view, 29> kTools = {
    "sh",
    "bun",
    "git",
    "gcc",
    "zsh",
    "mvn",
    "npm",
    "npx",
    "bash",
    "deno",
    "fish",
    "helm",
    "pnpm",
    "pwsh",
    "yarn",
    "cargo",
    "clang",
    "rustc",
    "docker",
    "dotnet",
    "gradle",
    "python",
    "gradlew",
    "kubectl",
    "python3",
    "terraform",
    "powershell",
    "xcodebuild",
    "docker-compose",
};

constexpr std::array<std::string_view, 7> kCommandVerbs = {
    "run", "with", "using", "command", "execute", "running", "executing",
};

constexpr std::array<std::string_view, 63> kToolSubcommands = {
    "ps",      "up",       "add",      "dev",      "env",      "fmt",       "get",       "log",
    "mod",     "run",      "tag",      "vet",      "diff",     "down",      "exec",      "init",
    "lint",    "list",     "logs",     "plan",     "pull",     "push",      "show",      "test",
    "tool",    "work",     "apply",    "build",    "check",    "clean",     "clone",     "fetch",
    "image",   "login",    "merge",    "reset",    "serve",    "start",     "stash",     "branch",
    "commit",  "config",   "deploy",   "logout",   "rebase",   "remote",    "remove",    "status",
    "switch",  "update",   "destroy",  "install",  "package",  "publish",   "restore",   "upgrade",
    "version", "checkout", "describe", "generate", "worktree", "container", "uninstall",
};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool pathLike(std::string_view s) {
  return s.starts_with("./") || s.starts_with("../") || s.starts_with("/") ||
         s.find('\\') != std::string_view::npos;
}

bool mentionLead(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '(':
    case '[':
    case '{':
    case '<':
    case ',':
    case ':':
    case ';':
    case U'（':
    case U'【':
    case U'《':
    case U'，':
    case U'。':
    case U'；':
    case U'：':
      return true;
    default:
      return false;
  }
}

bool fileTokenSeparator(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '!':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '?':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
    case U'！':
    case U'，':
    case U'；':
    case U'？':
      return true;
    default:
      return false;
  }
}

bool hasMention(std::string_view text) {
  char32_t prev = 0;
  bool first = true;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t c = base::DecodeRune(text, i, n);
    if (c == '@' && i + n < text.size() && (first || mentionLead(prev))) {
      size_t m = 0;
      const char32_t next = base::DecodeRune(text, i + n, m);
      if (next != ' ' && next != '\t' && next != '\r' && next != '\n') return true;
    }
    prev = c;
    first = false;
    i += n;
  }
  return false;
}

bool fileTokenIsReference(std::string_view raw) {
  const std::string token = base::ToLowerUnicode(base::TrimUnicodeSpace(raw));
  if (token.empty() || token.find("://") != std::string::npos) return false;
  if (pathLike(token)) return true;
  const size_t slash = token.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(token)
                                    : std::string_view(token).substr(slash + 1);
  if (oneOf(kWellKnownFiles, name)) return true;
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && oneOf(kKnownExtensions, name.substr(dot));
}

bool commandTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '\\';
}

}  // namespace

bool deliveryTaskHasHostAnchor(std::string_view text) {
  for (std::string_view anchor : kHostAnchors) {
    if (text.find(anchor) != std::string_view::npos) return true;
  }
  return deliveryTaskHasFileReference(text);
}

bool deliveryTaskHasFileReference(std::string_view text) {
  if (hasMention(text)) return true;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t c = base::DecodeRune(text, i, n);
    if (fileTokenSeparator(c)) {
      if (fileTokenIsReference(text.substr(start, i - start))) return true;
      start = i + n;
    }
    i += n;
  }
  return fileTokenIsReference(text.substr(start));
}

std::vector<std::string> deliveryCommandTokens(std::string_view lowered) {
  return byteRuns(lowered, commandTokenByte);
}

bool deliveryTaskHasCommand(std::string_view text) {
  const std::vector<std::string> tokens = deliveryCommandTokens(base::ToLowerUnicode(text));
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (deliveryCommandStartsAt(tokens, i)) return true;
  }
  return false;
}

bool deliveryCommandStartsAt(const std::vector<std::string>& tokens, size_t i) {
  if (i >= tokens.size()) return false;
  const std::string_view word = base::TrimSpace(tokens[i]);
  if (word.empty()) return false;
  if (pathLike(word)) return true;
  const std::string_view next = i + 1 < tokens.size() ? std::string_view(tokens[i + 1]) : "";
  const std::string_view prev = i > 0 ? std::string_view(tokens[i - 1]) : "";
  if (next.size() >= 2 && next[0] == '-' && next != "--") return true;

  if (word == "go") return oneOf(kGoSubcommands, next);
  if (word == "make" || word == "just") return oneOf(kMakeTargets, next);
  if (word == "node") return oneOf(kCommandVerbs, prev) || next == "inspect" || next == "test";
  if (word == "swift") {
    return next == "build" || next == "package" || next == "run" || next == "test";
  }
  if (oneOf(kTestRunners, word)) {
    return oneOf(kCommandVerbs, prev) || next == "fail" || next == "failed" || next == "failing";
  }
  if (oneOf(kTools, word)) return oneOf(kCommandVerbs, prev) || oneOf(kToolSubcommands, next);
  return false;
}

}  // namespace kestovan::agent
