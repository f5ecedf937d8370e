#include "permission/approval.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::permission {

namespace {

using Words = std::span<const std::string>;

// Folded flag matching: both sides lower-cased; "--flag" also takes "=value" or ":value";
// a short "-x" also matches "-xyz" (combined letters, attached values); "/x" matches any
// argument starting with it; a longer "-flag" also takes ":value". A flag without "-" or "/"
// matches only an equal argument.
bool foldedFlagMatches(std::string_view arg, std::string_view flag) {
  if (arg == flag) return true;
  if (flag.starts_with("--")) {
    return arg.size() > flag.size() && arg.starts_with(flag) &&
           (arg[flag.size()] == '=' || arg[flag.size()] == ':');
  }
  if (flag.size() == 2 && flag[0] == '-') return arg.starts_with(flag) && !arg.starts_with("--");
  if (flag.size() == 2 && flag[0] == '/') return arg.starts_with(flag);
  if (flag.size() >= 3 && flag[0] == '-') {
    return arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == ':';
  }
  return false;
}

bool hasAnyFoldedArg(Words args, std::initializer_list<std::string_view> flags) {
  return std::ranges::any_of(args, [&](const std::string& a) {
    const std::string arg = base::ToLowerASCII(a);
    return std::ranges::any_of(flags,
                               [&](std::string_view f) { return foldedFlagMatches(arg, f); });
  });
}

// "-c" anywhere among a shell's arguments, also inside a cluster ("-lc", "-xc"), or "--command";
// "--" ends the options.
bool hasShellCommandFlag(Words args) {
  for (const std::string& a : args) {
    const std::string arg = base::ToLowerASCII(a);
    if (arg == "--") return false;
    if (arg == "--command") return true;
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('c', 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

// The table of programs that run code given in their arguments; wrappers already removed.
bool programIsIndirect(std::string_view base, Words args) {
  if (in(base, {".", "source", "eval", "xargs"})) return true;
  if (base == "r") return hasAnyFoldedArg(args, {"-e"});
  if (in(base, {"py", "python", "python3", "pypy", "pypy3"})) return hasAnyFoldedArg(args, {"-c"});
  if (in(base, {"sh", "bash", "dash", "zsh", "ksh", "fish"})) return hasShellCommandFlag(args);
  if (base == "php") return hasAnyFoldedArg(args, {"-r"});
  if (in(base, {"lua", "luajit", "perl", "ruby", "rscript", "osascript"})) {
    return hasAnyFoldedArg(args, {"-e"});
  }
  if (in(base, {"node", "bun"})) return hasAnyFoldedArg(args, {"-e", "--eval", "-p", "--print"});
  if (base == "deno") return hasAnyFoldedArg(args, {"eval"});
  if (base == "cmd") return hasAnyFoldedArg(args, {"/c", "/k"});
  if (in(base, {"powershell", "pwsh"})) {
    return hasAnyFoldedArg(args, {"-c", "-command", "-e", "-enc", "-encodedcommand"});
  }
  if (base == "find") return hasAnyFoldedArg(args, {"-exec", "-execdir", "-ok", "-okdir"});
  return false;
}

// Wrappers (shellsafe's one list: sudo, env, timeout, nice, ...) are looked through to the
// command they run, in a loop so that long chains cost no stack. A wrapper given options of its
// own ("env -i", "command -v", "nice -n 5") is indirect, as is one whose command cannot be found.
bool isIndirect(Words words) {
  for (;;) {
    if (words.empty()) return true;
    const std::string base = executableBase(words[0]);
    const shellsafe::Unwrapped wrapped = shellsafe::UnwrapCommandWrapper(base, words);
    if (wrapped.step == shellsafe::UnwrapStep::kNotWrapper) {
      return programIsIndirect(base, words.subspan(1));
    }
    if (wrapped.step != shellsafe::UnwrapStep::kUnwrapped || wrapped.options) return true;
    words = wrapped.words;
  }
}

// "env FOO=1 cmd", also behind other wrappers: the command runs with a changed environment its
// words do not show. The options and the first operand after "env" are scanned.
bool hasEnvWrapperAssignment(Words words) {
  while (words.size() >= 2) {
    const std::string base = executableBase(words[0]);
    if (base == "env") {
      for (const std::string& w : words.subspan(1)) {
        if (w.empty()) break;
        if (isEnvironmentAssignment(w)) return true;
        if (!w.starts_with("-")) break;
      }
    }
    const shellsafe::Unwrapped wrapped = shellsafe::UnwrapCommandWrapper(base, words);
    if (wrapped.step != shellsafe::UnwrapStep::kUnwrapped) return false;
    words = wrapped.words;
  }
  return false;
}

struct DangerRow {
  std::string_view pattern;
  std::string_view label;
};

constexpr std::array<DangerRow, 15> kDangerRows = {{
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
}};

}  // namespace

std::string executableBase(std::string_view word) {
  const size_t cut = word.find_last_of("/\\");
  if (cut != std::string_view::npos) word.remove_prefix(cut + 1);
  std::string base = base::ToLowerASCII(word);
  if (base.size() > 3 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

bool isIndirectExecution(const std::vector<std::string>& words) { return isIndirect(words); }

bool isEnvironmentAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t k = 0; k < eq; ++k) {
    const char c = word[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(k > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool matchGlob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  // Where the most recent "*" was seen, and the text position it currently swallows up to.
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string normalizeBashSafeRedirectsForMatch(std::string_view command) {
  shellsafe::Normalized n = shellsafe::NormalizeBashSafeRedirectsForMatch(command);
  return n.ok ? std::move(n.text) : std::string(command);
}

int classifyBashSegmentApproval(std::string_view segment) {
  const std::string text = normalizeBashSafeRedirectsForMatch(segment);
  const std::optional<shellparse::ApprovalFeatures> f = shellparse::AnalyzeApprovalFeatures(text);
  if (!f || f->NestedExecution || f->DynamicCommandName) return kApprovalExplicit;
  if (!f->CommandPrefix.empty() && isIndirect(f->CommandPrefix)) return kApprovalExplicit;
  if (f->Expansion || f->Assignment || f->Redirection || shellparse::ContainsUnquotedGlob(text) ||
      hasEnvWrapperAssignment(f->CommandPrefix)) {
    return kApprovalShellFeatures;
  }
  return kApprovalPlain;
}

int classifyBashApproval(std::string_view command) {
  if (base::TrimSpace(command).empty()) return kApprovalPlain;
  const shellparse::TopLevelSplit split = shellparse::SplitTopLevel(command);
  if (!split.ok) return classifyBashSegmentApproval(command);
  if (split.segments.empty()) return kApprovalExplicit;
  int worst = kApprovalPlain;
  for (const std::string& segment : split.segments) {
    worst = std::max(worst, classifyBashSegmentApproval(segment));
    if (worst == kApprovalExplicit) break;
  }
  return worst;
}

bool BashSubjectRequiresExplicitApproval(std::string_view command) {
  return classifyBashApproval(command) == kApprovalExplicit;
}

bool bashSubjectRequiresExactRule(std::string_view command) {
  return classifyBashApproval(command) != kApprovalPlain;
}

std::optional<std::vector<std::string>> DecomposeBashCommand(std::string_view command) {
  shellparse::TopLevelSplit split = shellparse::SplitTopLevel(command);
  if (!split.ok || !split.compound || split.segments.size() < 2) return std::nullopt;
  return std::move(split.segments);
}

bool isReadOnlyBashSubject(std::string_view command) {
  // The argument exclusions ("find -delete", "sort -o", "git diff --output", ...) are part of
  // shellsafe's one table, so that every read-only judgement of the program agrees.
  return shellsafe::CommandIsReadOnly(normalizeBashSafeRedirectsForMatch(command)).ok;
}

bool BashCommandIsReadOnly(std::string_view raw_args) {
  base::Result<base::Json> v = base::ParseJson(raw_args);
  if (!v || !v->is_object()) return false;
  namespace jd = base::jsondecode;
  std::string command;
  bool background = false, preserve = false;
  if (jd::DecodeString(jd::Field(*v, "command"), command, "command") ||
      jd::DecodeBool(jd::Field(*v, "run_in_background"), background, "run_in_background") ||
      jd::DecodeBool(jd::Field(*v, "preserve_background_processes"), preserve,
                     "preserve_background_processes")) {
    return false;
  }
  if (base::TrimSpace(command).empty() || background || preserve) return false;
  return isReadOnlyBashSubject(command);
}

std::string BashDangerWarning(std::string_view command) {
  const std::string_view text = base::TrimSpace(command);
  for (const DangerRow& row : kDangerRows) {
    if (matchGlob(row.pattern, text)) return std::string(row.label);
  }
  return {};
}

}  // namespace kestovan::permission
