#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::shellsafe {

namespace {

using Args = std::span<const std::string>;

const std::unordered_set<std::string_view>& ReadOnlyPrograms() {
  static const std::unordered_set<std::string_view> set = {
      "cat",
      "head",
      "tail",
      "less",
      "more",
      "ls",
      "find",
      "locate",
      "which",
      "whereis",
      "type",
      "grep",
      "egrep",
      "fgrep",
      "rg",
      "echo",
      "printf",
      "pwd",
      "cd",
      "whoami",
      "id",
      "uname",
      "hostname",
      "date",
      "printenv",
      "wc",
      "sort",
      "uniq",
      "cut",
      "tr",
      "stat",
      "file",
      "du",
      "df",
      "ps",
      "top",
      "htop",
      "diff",
      "cmp",
      "comm",
      "man",
      "info",
      "help",
      "true",
      "false",
      "test",
      "[",
      "basename",
      "dirname",
      "realpath",
      "readlink",
      "get-childitem",
      "get-content",
      "get-item",
      "get-location",
      "get-process",
      "get-command",
      "get-nettcpconnection",
      "resolve-path",
      "select-string",
      "measure-object",
      "compare-object",
  };
  return set;
}

const std::unordered_map<std::string_view, std::unordered_set<std::string_view>>&
ReadOnlySecondWords() {
  static const std::unordered_map<std::string_view, std::unordered_set<std::string_view>> table = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse",
        "rev-list", "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file",
        "for-each-ref", "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      // "cargo check" and "cargo doc" compile build scripts and procedural macros, which run.
      {"cargo", {"search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
      {"node", {"-v", "--version"}},
      {"python", {"--version", "-v"}},
      {"python3", {"--version", "-v"}},
  };
  return table;
}

const std::unordered_set<std::string_view>& WorkspaceSafePrograms() {
  static const std::unordered_set<std::string_view> set = {"test-netconnection"};
  return set;
}

// ---- Arguments that make a read-only program write or run something ---------------------------

// How one program reads its options, GNU style: clusters of short letters ("-nro"), long options
// with "=" or a following value, unambiguous abbreviations of long names, "--" ending the options,
// options and operands in any order.
struct OptionSyntax {
  // Short letters that write or run something.
  std::string_view danger_short;
  // Short letters that take a value: the rest of the cluster, else the next word.
  std::string_view value_short;
  // Short letters whose optional value can only be attached ("-I" of date).
  std::string_view attached_short;
  // Long names that write or run something; any abbreviation of them counts.
  std::initializer_list<std::string_view> danger_long;
  // Long names whose value may be the next word.
  std::initializer_list<std::string_view> value_long;
};

struct OptionScan {
  bool danger = false;
  std::vector<std::string_view> operands;
  std::string short_seen;                   // every short letter used
  std::vector<std::string_view> long_seen;  // every long name used (before "=")
};

bool Contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether `written` is a non-empty abbreviation of (or equal to) one of the names.
bool AbbreviatesAny(std::string_view written, std::initializer_list<std::string_view> names) {
  if (written.empty()) return false;
  return std::ranges::any_of(names, [&](std::string_view n) { return n.starts_with(written); });
}

OptionScan ScanOptions(Args args, const OptionSyntax& syntax) {
  OptionScan scan;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view w = args[i];
    if (w == "--") {
      for (++i; i < args.size(); ++i) scan.operands.push_back(args[i]);
      break;
    }
    if (w.starts_with("--")) {
      std::string_view name = w.substr(2);
      size_t eq = name.find('=');
      bool has_value = eq != std::string_view::npos;
      if (has_value) name = name.substr(0, eq);
      scan.long_seen.push_back(name);
      if (AbbreviatesAny(name, syntax.danger_long)) scan.danger = true;
      if (!has_value && AbbreviatesAny(name, syntax.value_long)) ++i;
      continue;
    }
    if (w.size() < 2 || w[0] != '-') {
      scan.operands.push_back(w);
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      scan.short_seen += c;
      if (Contains(syntax.danger_short, c)) scan.danger = true;
      if (Contains(syntax.attached_short, c)) break;
      if (Contains(syntax.value_short, c)) {
        if (k + 1 == w.size()) ++i;
        break;
      }
    }
  }
  return scan;
}

bool AnyWordIn(Args args, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(args, [&](const std::string& a) {
    return std::ranges::find(words, std::string_view(a)) != words.end();
  });
}

// A Go-style flag: "-name", "--name", "-name=value" or "--name=value".
bool IsGoFlag(std::string_view word, std::string_view name) {
  if (!word.starts_with("-")) return false;
  word.remove_prefix(word.starts_with("--") ? 2 : 1);
  if (!word.starts_with(name)) return false;
  word.remove_prefix(name.size());
  return word.empty() || word.front() == '=';
}

bool AnyGoFlag(Args args, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(args, [&](const std::string& a) {
    return std::ranges::any_of(names, [&](std::string_view n) { return IsGoFlag(a, n); });
  });
}

bool FindWrites(Args args) {
  return AnyWordIn(args, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0",
                          "-fprintf", "-fls"});
}

bool SortWrites(Args args) {
  return ScanOptions(args,
                     {.danger_short = "o",
                      .value_short = "kSoTt",
                      .danger_long = {"output", "compress-program"},
                      .value_long = {"batch-size", "buffer-size", "compress-program",
                                     "field-separator", "files0-from", "key", "output", "parallel",
                                     "random-source", "sort", "temporary-directory"}})
      .danger;
}

// "date -s", "date --set" and an operand that is not a "+FORMAT" set the clock.
bool DateWrites(Args args) {
  OptionScan scan =
      ScanOptions(args, {.danger_short = "s",
                         .value_short = "dfrs",
                         .attached_short = "I",
                         .danger_long = {"set"},
                         .value_long = {"date", "file", "reference", "rfc-3339", "set"}});
  return scan.danger || std::ranges::any_of(scan.operands, [](std::string_view op) {
           return !op.starts_with('+');
         });
}

// "uniq INPUT OUTPUT" writes OUTPUT.
bool UniqWrites(Args args) {
  OptionScan scan = ScanOptions(
      args, {.value_short = "fsw", .value_long = {"check-chars", "skip-chars", "skip-fields"}});
  return scan.operands.size() > 1;
}

bool LessWrites(Args args) {
  return ScanOptions(args, {.danger_short = "oO",
                            .value_short = "bhjkoOpPtTxyz#",
                            .danger_long = {"log-file", "LOG-FILE"}})
      .danger;
}

bool InfoWrites(Args args) {
  return ScanOptions(
             args,
             {.danger_short = "o", .value_short = "dfkno", .danger_long = {"output", "dribble"}})
      .danger;
}

// "file -C" compiles a magic file next to its source.
bool FileWrites(Args args) {
  return ScanOptions(args,
                     {.danger_short = "C", .value_short = "eFfmP", .danger_long = {"compile"}})
      .danger;
}

// "hostname NAME", "-F FILE" and "-b" set the host name.
bool HostnameWrites(Args args) {
  OptionScan scan = ScanOptions(args, {.danger_short = "Fb", .danger_long = {"file", "boot"}});
  return scan.danger || !scan.operands.empty();
}

// "man -P PAGER" and "man -H[BROWSER]" run the named program.
bool ManRuns(Args args) {
  return ScanOptions(args, {.danger_short = "PH",
                            .value_short = "CELMPRSemprs",
                            .attached_short = "TX",
                            .danger_long = {"pager", "html"}})
      .danger;
}

bool RgRuns(Args args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--pre" || a.starts_with("--pre=")) return true;
  }
  return false;
}

// "git tag" lists tags only without operands (or with patterns after -l/--list) and without the
// options that create, sign, force or delete.
bool GitTagWrites(Args args) {
  OptionScan scan =
      ScanOptions(args, {.danger_short = "dasfumFe",
                         .value_short = "umF",
                         .attached_short = "n",
                         .danger_long = {"delete", "annotate", "sign", "force", "local-user",
                                         "message", "file", "edit", "create-reflog", "cleanup"},
                         .value_long = {"contains", "no-contains", "merged", "no-merged",
                                        "points-at", "sort", "format"}});
  if (scan.danger) return true;
  bool listing = Contains(scan.short_seen, 'l') ||
                 std::ranges::find(scan.long_seen, "list") != scan.long_seen.end();
  return !scan.operands.empty() && !listing;
}

bool GitReflogWrites(Args args) { return AnyWordIn(args, {"expire", "delete"}); }

bool GitWritesOutput(Args args) { return ScanOptions(args, {.danger_long = {"output"}}).danger; }

// "git grep -O[PAGER]" opens the matches in a program.
bool GitGrepRuns(Args args) {
  return ScanOptions(
             args,
             {.danger_short = "O", .value_short = "efABCm", .danger_long = {"open-files-in-pager"}})
      .danger;
}

bool GoEnvWrites(Args args) { return AnyGoFlag(args, {"w", "u"}); }

// A vet tool or a tool wrapper is a program of the caller's choosing.
bool GoToolRuns(Args args) { return AnyGoFlag(args, {"vettool", "toolexec"}); }

bool NpmAuditFixes(Args args) { return AnyWordIn(args, {"fix"}); }

// "python -V" prints the version; anything after it ("python -v script.py") runs code.
bool PythonRuns(Args args) { return !args.empty(); }

using ArgRule = bool (*)(Args);

// Keyed by the program, or by the program, a space and the second word.
const std::unordered_map<std::string_view, ArgRule>& ArgumentRules() {
  static const std::unordered_map<std::string_view, ArgRule> rules = {
      {"find", FindWrites},
      {"sort", SortWrites},
      {"date", DateWrites},
      {"uniq", UniqWrites},
      {"less", LessWrites},
      {"info", InfoWrites},
      {"file", FileWrites},
      {"hostname", HostnameWrites},
      {"man", ManRuns},
      {"rg", RgRuns},
      {"git tag", GitTagWrites},
      {"git reflog", GitReflogWrites},
      {"git diff", GitWritesOutput},
      {"git log", GitWritesOutput},
      {"git show", GitWritesOutput},
      {"git grep", GitGrepRuns},
      {"go env", GoEnvWrites},
      {"go vet", GoToolRuns},
      {"go list", GoToolRuns},
      {"npm audit", NpmAuditFixes},
      {"python -v", PythonRuns},
      {"python --version", PythonRuns},
      {"python3 -v", PythonRuns},
      {"python3 --version", PythonRuns},
  };
  return rules;
}

// Whether the arguments may make the program write or run something. An unquoted pattern ("*",
// "?", "[") becomes whatever file names the folder holds, "-delete" or "--output=x" among them,
// so for a program with such arguments a pattern anywhere counts as one.
bool ArgumentsMayWrite(std::string_view command, std::string_view key, Args rest) {
  const auto& rules = ArgumentRules();
  auto it = rules.find(key);
  if (it == rules.end()) return false;
  return shellparse::ContainsUnquotedGlob(command) || it->second(rest);
}

}  // namespace

Match CommandIsReadOnly(std::string_view command) {
  auto [words, reason] = shellparse::StaticFields(command);
  if (!reason.empty() || words.empty()) return {};
  std::string program = base::ToLowerASCII(words[0]);
  Args args(words);
  if (ReadOnlyPrograms().contains(program)) {
    if (ArgumentsMayWrite(command, program, args.subspan(1))) return {};
    return {std::move(program), "", true};
  }
  if (words.size() < 2) return {};
  auto table = ReadOnlySecondWords().find(program);
  if (table == ReadOnlySecondWords().end()) return {};
  std::string second = base::ToLowerASCII(words[1]);
  if (!table->second.contains(second)) return {};
  if (ArgumentsMayWrite(command, program + " " + second, args.subspan(2))) return {};
  return {std::move(program), std::move(second), true};
}

Match CommandIsWorkspaceNonMutating(std::string_view command) {
  if (Match m = CommandIsReadOnly(command); m.ok) return m;
  auto [words, reason] = shellparse::StaticFields(command);
  if (!reason.empty() || words.empty()) return {};
  std::string program = base::ToLowerASCII(words[0]);
  if (!WorkspaceSafePrograms().contains(program)) return {};
  return {std::move(program), "", true};
}

bool ContainsShellSyntax(std::string_view command) {
  return shellparse::ContainsShellSyntax(command);
}

}  // namespace kestovan::shellsafe
