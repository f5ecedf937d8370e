/*
 * Judges shell command text without running it: whether it is a verification, may change files,
 * shows a file's content or matches an expected command. Most predicates split the text into
 * top-level segments, normalise the redirections, reduce each segment to static words and hand
 * these to `bashSegmentIsVerification`, which picks its rule by the program's name. Text that
 * cannot be analysed gets the cautious answer: it is no verification and it may mutate. Command
 * matching is more lenient and falls back to plain text splitting. Nothing is stored between
 * calls.
 */
#include "evidence/verification.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "base/format.h"
#include "base/json.h"
#include "evidence/text_internal.h"
#include "evidence/todo.h"
#include "shellparse/shellparse.h"
#include "shellparse/syntax.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::evidence {
namespace {

using namespace internal;
using Words = std::vector<std::string>;

// Lower-cased option name: the part before the first "=".
std::string OptionName(std::string_view arg) {
  // Without "=" `find` gives npos and the whole argument is the name. The dashes stay:
  // "--noEmit=true" becomes "--noemit", so tables compared with this result list their names with
  // dashes.
  return base::ToLowerASCII(arg.substr(0, arg.find('=')));
}

// An argument that starts with "-" and has more than dashes.
bool IsDashOption(std::string_view arg) {
  return StartsWith(arg, "-") && arg.find_first_not_of('-') != std::string_view::npos;
}

// Reduces the spellings of one flag to a single name: "-test.cpuprofile=x" and "--cpuprofile" both
// give "cpuprofile". The "test." prefix is how a Go test binary spells the flags of go test.
std::string StripDashesName(std::string_view arg) {
  std::string name = OptionName(arg);
  name.erase(0, name.find_first_not_of('-'));
  if (StartsWith(name, "test.")) name.erase(0, 5);
  return name;
}

// Matched against `StripDashesName`, so entries must be lower-case and without dashes.
constexpr std::array<std::string_view, 15> kOutputFileOptions = {
    "snapshot-update", "updatesnapshot", "junitxml",   "junit-xml",  "junitfile",
    "jsonfile",        "coverprofile",   "cpuprofile", "memprofile", "blockprofile",
    "mutexprofile",    "testlogfile",    "gocoverdir", "outputfile", "report-log"};

// Options that make the display commands print less than the file's content, or none. They are
// compared with the whole lower-cased argument, dashes included.
constexpr std::array<std::string_view, 12> kContentSuppressing = {
    "-q",          "--quiet",       "-s",        "--silent",    "--brief",   "--no-patch",
    "--name-only", "--name-status", "--numstat", "--shortstat", "--summary", "--check"};

constexpr std::array<std::string_view, 3> kBuildGoals = {"test", "check", "verify"};

// Applies to every program before its own rules are looked at. Besides the full name, the part
// before the first dot is tried, so "--outputFile.json=r.json" gives "outputfile.json" and is
// caught through "outputfile".
bool hasWriteOutputFlag(const Words& args) {
  for (const auto& a : args) {
    if (!IsDashOption(a)) continue;
    std::string name = StripDashesName(a);
    if (In(name, kOutputFileOptions)) return true;
    auto dot = name.find('.');
    if (dot != std::string::npos && dot > 0 &&
        In(std::string_view(name).substr(0, dot), kOutputFileOptions))
      return true;
  }
  return false;
}

// The dash test matters because the table holds bare names: a package argument "c" must not be
// taken for the flag -c, while "-test.trace=t.out" is reduced to "trace" and matches.
bool goTestFlagWritesFile(std::string_view arg) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "c",          "o",           "trace",        "artifacts",    "cpuprofile",  "gocoverdir",
      "memprofile", "testlogfile", "blockprofile", "coverprofile", "mutexprofile"};
  return IsDashOption(arg) && In(StripDashesName(arg), kNames);
}

// Expects a name from `OptionName`, already lower-cased. Any of these turns tsc away from a single
// type check that leaves no files behind: help and version output, watching, building, set-up or
// trace files.
bool tscFlagDisqualifiesVerification(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kNames = {"-h",
                                                              "-v",
                                                              "-w",
                                                              "-?",
                                                              "-b",
                                                              "--all",
                                                              "--help",
                                                              "--init",
                                                              "--build",
                                                              "--clean",
                                                              "--watch",
                                                              "--nocheck",
                                                              "--version",
                                                              "--showconfig",
                                                              "--generatetrace",
                                                              "--listfilesonly",
                                                              "--tsbuildinfofile",
                                                              "--generatecpuprofile"};
  return In(name, kNames);
}

// tsc writes output by default, so only an explicit no-emit option qualifies. The loop runs to the
// end even after finding it, because a later disqualifying option or "--noEmit=false" must still
// reject the command.
bool tscSegmentIsVerification(std::span<const std::string> args) {
  bool no_emit = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = OptionName(args[i]);
    if (tscFlagDisqualifiesVerification(name)) return false;
    if (EqualFold(args[i], "--noemit")) {
      // Covers the value given as a separate word: "tsc --noEmit false" is rejected here, while
      // "tsc --noEmit -p ." goes on and passes.
      if (i + 1 < args.size() && EqualFold(args[i + 1], "false")) return false;
      no_emit = true;
    } else if (EqualFold(args[i], "--noemit=true")) {
      no_emit = true;
    } else if (EqualFold(args[i], "--noemit=false")) {
      return false;
    }
  }
  return no_emit;
}

// Takes a bare package name with an optional version and returns the lower-cased name: "Jest@29"
// gives "jest". Paths, scoped names such as "@x/jest" and an empty version as in "jest@" give
// nullopt, since none of them plainly names a known runner.
std::optional<std::string> npxRunnerName(std::string_view word) {
  if (word.empty() || word.find_first_of("/\\") != std::string_view::npos || StartsWith(word, "@"))
    return std::nullopt;
  std::string lower = base::ToLowerASCII(word);
  auto at = lower.rfind('@');
  if (at == std::string::npos) return lower;
  std::string_view version = std::string_view(lower).substr(at + 1);
  if (version.empty()) return std::nullopt;
  for (char c : version) {
    // The accepted characters cover plain versions, ranges such as "^29.1" and tags. A colon is
    // not among them, so the alias "jest@npm:other", which would run a different package, is
    // refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view(".*+-^_~").find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  return lower.substr(0, at);
}

// Rejects runner options that write reports, caches, coverage or snapshots. "--coverage.enabled"
// needs the prefix test because its name up to "=" differs from the table entry "--coverage".
bool npxRunnerCheck(std::span<const std::string> rest) {
  static constexpr std::array<std::string_view, 8> kNames = {"-o",
                                                             "-u",
                                                             "--update",
                                                             "--output-file",
                                                             "--cache-location",
                                                             "--updatesnapshot",
                                                             "--update-snapshots",
                                                             "--coverage"};
  for (const auto& a : rest) {
    std::string name = OptionName(a);
    if (In(name, kNames) || StartsWith(name, "--coverage.")) return false;
  }
  return true;
}

bool npxSegmentIsVerification(std::span<const std::string> args) {
  // The runner must be the first word after npx. Options of npx itself are not interpreted, so
  // "npx -y jest" is refused.
  if (args.empty() || StartsWith(args[0], "-")) return false;
  auto runner = npxRunnerName(args[0]);
  if (!runner) return false;
  auto rest = args.subspan(1);
  if (*runner == "tsc") return tscSegmentIsVerification(rest);
  static constexpr std::array<std::string_view, 5> kRunners = {"ava", "jest", "mocha", "eslint",
                                                               "vitest"};
  if (In(std::string_view(*runner), kRunners)) return npxRunnerCheck(rest);
  // Without a check option prettier prints formatted text instead of judging the files, so one of
  // these must be present in addition to the common runner checks.
  if (*runner == "prettier") {
    static constexpr std::array<std::string_view, 3> kCheck = {"--check", "-c", "--list-different"};
    bool check = std::any_of(rest.begin(), rest.end(),
                             [](const std::string& a) { return InFold(a, kCheck); });
    return check && npxRunnerCheck(rest);
  }
  return false;
}

// The table lists names with their dashes, so no separate dash test is needed. A value after "="
// is cut off first: "--cpu-prof=x" still matches.
bool nodeTestFlagWritesFile(std::string_view arg) {
  static constexpr std::array<std::string_view, 18> kNames = {"--prof",
                                                              "--cpu-prof",
                                                              "--heap-prof",
                                                              "--perf-prof",
                                                              "--tls-keylog",
                                                              "--perf-basic-prof",
                                                              "--report-on-signal",
                                                              "--localstorage-file",
                                                              "--redirect-warnings",
                                                              "--heapsnapshot-signal",
                                                              "--test-rerun-failures",
                                                              "--report-on-fatalerror",
                                                              "--trace-events-enabled",
                                                              "--test-update-snapshots",
                                                              "--report-uncaught-exception",
                                                              "--test-reporter-destination",
                                                              "--heapsnapshot-near-heap-limit",
                                                              "--perf-basic-prof-only-functions"};
  return In(OptionName(arg), kNames);
}

// The mode must be the first argument. With --test, other options may follow unless they write
// files.
bool nodeSegmentIsVerification(std::span<const std::string> args) {
  if (args.empty()) return false;
  auto rest = args.subspan(1);
  if (args[0] == "--test") {
    return std::none_of(rest.begin(), rest.end(),
                        [](const std::string& a) { return nodeTestFlagWritesFile(a); });
  }
  if (args[0] == "--check" || args[0] == "-c") {
    // Syntax checking allows operands and a lone "-" (standard input) but no further option: "node
    // --check -" passes and "node --check -r x.js" does not.
    return std::none_of(rest.begin(), rest.end(),
                        [](const std::string& a) { return StartsWith(a, "-") && a != "-"; });
  }
  return false;
}

// The last path element of the first word, lower-cased.
std::string CommandName(std::string_view word) {
#ifdef _WIN32
  // A backslash also separates path elements on Windows, so both characters are searched for
  // there.
  auto slash = word.find_last_of("/\\");
#else
  // Dropping the directory lets "./node_modules/.bin/tsc" be judged as "tsc"; a word without a
  // slash is kept whole.
  auto slash = word.rfind('/');
#endif
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return base::ToLowerASCII(word);
}

// The static words of one segment after its safe redirections are removed.
std::optional<Words> SegmentWords(std::string_view segment) {
  auto norm = shellsafe::NormalizeBashSafeRedirectsForMatch(segment);
  if (!norm.ok) return std::nullopt;
  auto fields = shellparse::StaticFields(norm.text);
  // An empty word list is refused too, so callers may read the first word of any returned value
  // without a check.
  if (!fields.reason.empty() || fields.words.empty()) return std::nullopt;
  return std::move(fields.words);
}

// The trimmed "command" of bash call arguments; nullopt when they are not a JSON object.
// Arguments that are not a JSON object read as an empty command.
std::string BashArgsCommand(std::string_view args) {
  return stringField(DecodeArgs(args), "command");
}

// Prefers the parser's split and falls back to cutting at the separator texts. The fallback knows
// nothing of quotes, so "a 'x;y'" would be cut inside the quotes. It therefore serves command
// matching only; the verification and mutation checks call `SplitTopLevel` themselves and do not
// accept a failed split.
std::vector<std::string> commandSegments(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (split.ok) return split.segments;
  std::vector<std::string> pieces{std::string(command)};
  for (std::string_view sep : {"&&", "||", ";", "|", "\n"}) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      size_t start = 0;
      while (true) {
        auto at = p.find(sep, start);
        // When no separator is left, the count is npos and the remaining tail is pushed. Each
        // piece thus yields at least one piece, possibly empty; the empty ones are dropped below.
        next.push_back(p.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + sep.size();
      }
    }
    pieces = std::move(next);
  }
  std::vector<std::string> out;
  for (auto& p : pieces) {
    std::string t = base::Trimmed(p);
    // Drops the gaps left by neighbouring separators, along with comment lines.
    if (t.empty() || t[0] == '#') continue;
    out.push_back(std::move(t));
  }
  return out;
}

// When the words are not static, falls back to splitting at white space and deleting quote
// characters. Quotes then no longer group: "'a b'" gives the two tokens a and b. A blank segment
// gives an empty list, which `segmentMatches` rejects.
Words segmentTokens(std::string_view segment) {
  auto fields = shellparse::StaticFields(segment);
  if (fields.reason.empty() && !fields.words.empty()) return std::move(fields.words);
  Words out;
  size_t i = 0;
  while (i < segment.size()) {
    while (i < segment.size() && std::isspace(static_cast<unsigned char>(segment[i]))) ++i;
    std::string tok;
    while (i < segment.size() && !std::isspace(static_cast<unsigned char>(segment[i]))) {
      if (segment[i] != '"' && segment[i] != '\'') tok.push_back(segment[i]);
      ++i;
    }
    if (!tok.empty()) out.push_back(std::move(tok));
  }
  return out;
}

std::string JoinWords(const Words& w) {
  std::string out;
  for (const auto& s : w) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// Decides whether the actual words `a` cover the expected words `e`; the two sides are not
// interchangeable. "go test ./x" is matched by "go test -v ./x", since extra words and their order
// do not matter, but not the other way round.
bool segmentMatches(const Words& e, const Words& a) {
  if (e.empty() || a.empty()) return false;
  // Comparing the joined text makes a different grouping of the same words equal: {"a b"} and
  // {"a", "b"} both join to "a b".
  if (JoinWords(e) == JoinWords(a)) return true;
  // A single expected word must match exactly, so "pytest" is not satisfied by "pytest tests/".
  // Longer expectations must at least start with the same program.
  if (e.size() < 2 || e[0] != a[0]) return false;
  return std::all_of(e.begin(), e.end(), [&](const std::string& t) {
    return std::find(a.begin(), a.end(), t) != a.end();
  });
}

// A second look at commands that shellsafe classes as not changing the workspace, for options that
// write all the same. `first` and `sub` are the program and subcommand that shellsafe matched, and
// an empty `sub` means that the arguments start right after the program.
bool bashReadOnlyCommandWrites(std::string_view first, std::string_view sub, const Words& words) {
  size_t skip = sub.empty() ? 1 : 2;
  std::span<const std::string> args;
  // With no words beyond the command itself `args` stays empty and each test below answers false.
  if (words.size() > skip) args = std::span<const std::string>(words).subspan(skip);
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  if (first == "git" && (sub == "diff" || sub == "show" || sub == "log")) {
    return any([](const std::string& a) { return a == "--output" || StartsWith(a, "--output="); });
  }
  if (first == "find" && sub.empty()) {
    static constexpr std::array<std::string_view, 9> kActs = {
        "-exec", "-execdir", "-delete", "-ok", "-okdir", "-fls", "-fprint", "-fprint0", "-fprintf"};
    return any([](const std::string& a) { return InFold(a, kActs); });
  }
  if (first == "sort" && sub.empty()) {
    return any([](const std::string& a) {
      // The prefix test also catches a file name attached to the option, as in "-oout.txt".
      return StartsWith(a, "-o") || a == "--output" || StartsWith(a, "--output=");
    });
  }
  if (first == "go" && sub == "env") {
    return any([](const std::string& a) { return EqualFold(a, "-w") || EqualFold(a, "-u"); });
  }
  return false;
}

// `path` must already be normalised, because only the operand is normalised here. The whole
// operand is tried first, then the part after its first colon, so that "HEAD:src/a.go" names
// "src/a.go". Operands that are empty or start with "-" name nothing.
bool argNamesPath(std::string_view operand, std::string_view path) {
  auto norm = [](std::string_view s) { return base::ToLowerASCII(Slashed(normalizePath(s))); };
  auto names = [&](const std::string& n) { return NamesPath(n, path); };
  std::string n = norm(operand);
  if (n.empty() || n[0] == '-') return false;
  if (names(n)) return true;
  auto colon = n.find(':');
  if (colon == std::string::npos) return false;
  // Normalised again because cleaning the whole operand cannot drop a "./" that follows the colon:
  // "HEAD:./src/a.go" becomes "src/a.go" only in this step.
  std::string after = norm(std::string_view(n).substr(colon + 1));
  return !after.empty() && after[0] != '-' && names(after);
}

// git show prints a file's content for the form revision:path, so a plain path does not count
// here. Both sides of the colon must be non-empty: "HEAD:a.go" qualifies, while ":a.go" and
// "HEAD:" do not.
bool argNamesGitRevisionPath(std::string_view operand, std::string_view path) {
  std::string n = base::ToLowerASCII(Slashed(normalizePath(operand)));
  auto colon = n.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= n.size()) return false;
  std::string_view after = std::string_view(n).substr(colon + 1);
  return NamesPath(after, path);
}

// `words` must not be empty, as the first word is read unchecked. Only a few programs that print
// file content qualify.
bool contentArgvShowsPath(const Words& words, std::string_view path) {
  std::string name = CommandName(words[0]);
  size_t skip = 0;
  bool revision = false;
  if (name == "cat" || name == "cmp" || name == "diff" || name == "head" || name == "tail") {
    skip = 1;
  } else if (name == "git" && words.size() > 1 &&
             (EqualFold(words[1], "diff") || EqualFold(words[1], "show"))) {
    skip = 2;
    revision = EqualFold(words[1], "show");
  } else {
    return false;
  }
  std::span<const std::string> ops = std::span<const std::string>(words).subspan(skip);
  // Checked over all operands before any path is compared, so a suppressing option rejects the
  // command wherever it stands: "git diff a.go --stat" does not show a.go.
  for (const auto& op : ops) {
    std::string lower = base::ToLowerASCII(op);
    if (In(lower, kContentSuppressing) || StartsWith(lower, "--stat") ||
        StartsWith(lower, "--dirstat"))
      return false;
  }
  return std::any_of(ops.begin(), ops.end(), [&](const std::string& op) {
    return revision ? argNamesGitRevisionPath(op, path) : argNamesPath(op, path);
  });
}

}  // namespace

CommandTokens ParseCommandTokens(std::string_view command) {
  CommandTokens out;
  for (const auto& seg : commandSegments(command)) out.push_back(segmentTokens(seg));
  return out;
}

bool CommandTokensMatch(const CommandTokens& expected, const CommandTokens& actual) {
  // `all_of` is true for an empty range, so without this an empty expectation would match every
  // command.
  if (expected.empty()) return false;
  // Each expected segment may be found anywhere in the actual command. Order is ignored, and one
  // actual segment may satisfy several expected ones.
  return std::all_of(expected.begin(), expected.end(), [&](const Words& et) {
    return std::any_of(actual.begin(), actual.end(),
                       [&](const Words& at) { return segmentMatches(et, at); });
  });
}

bool CommandMatches(std::string_view expected, std::string_view actual) {
  CommandTokens e = ParseCommandTokens(expected);
  if (e.empty()) return false;
  return CommandTokensMatch(e, ParseCommandTokens(actual));
}

// Rejections common to all programs come first, then the rule for the program named by the first
// word; an unknown name ends in false. Because of that order "cargo clippy --fix" fails before
// cargo is even considered. `words` must be static words with redirections already dealt with, as
// `SegmentWords` gives them.
bool bashSegmentIsVerification(const Words& words) {
  if (words.empty()) return false;
  std::span<const std::string> args = std::span<const std::string>(words).subspan(1);
  static constexpr std::array<std::string_view, 5> kWriters = {"--fix", "--write", "-w", "--update",
                                                               "-u"};
  for (const auto& a : args) {
    // The whole argument is compared, at any position and in any case.
    if (InFold(a, kWriters)) return false;
  }
  Words argv(args.begin(), args.end());
  if (hasWriteOutputFlag(argv)) return false;
  std::string name = CommandName(words[0]);
  auto first_in = [&](auto set) { return !args.empty() && InFold(args[0], set); };
  if (name == "go") {
    if (args.empty()) return false;
    if (args[0] == "vet") return true;
    // The subcommand must come directly after go. The flag test adds what the common check does
    // not know, such as "-c", "-o" and "-trace".
    return args[0] == "test" && std::none_of(args.begin() + 1, args.end(),
                                             [](const auto& a) { return goTestFlagWritesFile(a); });
  }
  static constexpr std::array<std::string_view, 5> kAlways = {"gotestsum", "staticcheck",
                                                              "golangci-lint", "pytest", "py.test"};
  // These programs exist to check code, so whatever arguments got past the common rejections are
  // accepted.
  if (In(std::string_view(name), kAlways)) return true;
  if (name == "git") {
    // Plain "git diff" is inspection; only with "--check" does its exit status report a problem.
    return args.size() >= 2 && args[0] == "diff" &&
           std::any_of(args.begin() + 1, args.end(),
                       [](const auto& a) { return EqualFold(a, "--check"); });
  }
  if (name == "python" || name == "python3") {
    return args.size() >= 2 && args[0] == "-m" &&
           (EqualFold(args[1], "pytest") || EqualFold(args[1], "unittest"));
  }
  if (name == "mypy") {
    return std::none_of(args.begin(), args.end(), [](const auto& a) {
      std::string n = OptionName(a);
      // Catches mypy's family of report options by shape: "--html-report=out" is reduced to
      // "--html-report" and matches, as these options write a report directory.
      return StartsWith(n, "--") && EndsWith(n, "-report");
    });
  }
  if (name == "tsc") return tscSegmentIsVerification(args);
  if (name == "npx") return npxSegmentIsVerification(args);
  if (name == "node") return nodeSegmentIsVerification(args);
  static constexpr std::array<std::string_view, 5> kPkg = {"npm", "pnpm", "yarn", "bun", "cargo"};
  if (In(std::string_view(name), kPkg)) {
    static constexpr std::array<std::string_view, 4> kDirect = {"test", "check", "lint", "clippy"};
    static constexpr std::array<std::string_view, 4> kRun = {"test", "check", "lint", "typecheck"};
    // The short form takes the task as first argument ("npm test"), the long form takes it after
    // "run" ("npm run typecheck"). "npm run build" matches neither.
    if (first_in(kDirect)) return true;
    return args.size() >= 2 && args[0] == "run" && InFold(args[1], kRun);
  }
  if (name == "make" || name == "just") {
    static constexpr std::array<std::string_view, 5> kGoals = {"test", "check", "lint", "verify",
                                                               "ci"};
    // Only the first goal counts, so "make test" passes while "make build test" does not.
    return first_in(kGoals);
  }
  if (name == "dotnet") return !args.empty() && args[0] == "test";
  if (name == "mvn" || name == "mvnw" || name == "gradle" || name == "gradlew") {
    // Here the goal may stand anywhere, since other goals commonly come first: "mvn clean test"
    // passes. It must be the whole word, so ":app:test" does not count.
    return std::any_of(args.begin(), args.end(),
                       [](const auto& a) { return InFold(a, kBuildGoals); });
  }
  return false;
}

// Each segment must be a verification or read-only, and at least one must be a verification. In
// "tail -n +1 file | node --check -" the second segment supplies that one; a command made of
// read-only segments alone gives false. Any segment that cannot be reduced to static words rejects
// the whole command.
bool bashCommandIsVerification(std::string_view command) {
  std::string cmd = base::Trimmed(command);
  if (cmd.empty()) return false;
  auto split = shellparse::SplitTopLevel(cmd);
  if (!split.ok || split.segments.empty()) return false;
  bool any = false;
  for (const auto& seg : split.segments) {
    auto norm = shellsafe::NormalizeBashSafeRedirectsForMatch(seg);
    if (!norm.ok) return false;
    auto fields = shellparse::StaticFields(norm.text);
    if (!fields.reason.empty() || fields.words.empty()) return false;
    if (bashSegmentIsVerification(fields.words)) {
      any = true;
    } else if (!shellsafe::CommandIsReadOnly(norm.text).ok) {
      return false;
    }
  }
  return any;
}

bool IsDeliveryVerificationCommand(std::string_view command) {
  return bashCommandIsVerification(command);
}

// Weaker than `bashCommandIsVerification`: one recognised segment is enough, and the others may be
// anything, even unreadable.
bool bashContainsVerificationSegment(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return false;
  return std::any_of(split.segments.begin(), split.segments.end(), [](const std::string& seg) {
    auto words = SegmentWords(seg);
    return words && bashSegmentIsVerification(*words);
  });
}

// Answers false only when each segment is shown to leave the workspace alone. Empty text, a failed
// split, leftover shell syntax and non-static words all give true, so callers must read true as
// "cannot be ruled out".
bool bashMayMutate(std::string_view command) {
  if (base::TrimSpace(command).empty()) return true;
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok || split.segments.empty()) return true;
  for (const auto& seg : split.segments) {
    auto norm = shellsafe::NormalizeBashSafeRedirectsForMatch(seg);
    if (!norm.ok || shellsafe::ContainsShellSyntax(norm.text)) return true;
    auto fields = shellparse::StaticFields(norm.text);
    if (!fields.reason.empty() || fields.words.empty()) return true;
    // A recognised check counts as non-mutating without asking shellsafe, although running tests
    // executes project code.
    if (bashSegmentIsVerification(fields.words)) continue;
    auto m = shellsafe::CommandIsWorkspaceNonMutating(norm.text);
    if (!m.ok || bashReadOnlyCommandWrites(m.program, m.second, fields.words)) return true;
  }
  return false;
}

// A readable check next to a segment that cannot be analysed also counts as mixed, since
// `bashMayMutate` answers true for such a segment.
bool BashToolCallMixesMutationAndVerification(std::string_view args) {
  std::string cmd = BashArgsCommand(args);
  return bashContainsVerificationSegment(cmd) && bashMayMutate(cmd);
}

// Finds a status printed after a check, as in "go test ./...; echo $?": the line then ends with
// the status of echo, and a failed test looks like success.
bool BashToolCallMasksVerificationExit(std::string_view args) {
  std::string cmd = BashArgsCommand(args);
  if (cmd.empty() || !bashContainsVerificationSegment(cmd)) return false;
  auto split = shellparse::SplitTopLevel(cmd);
  if (!split.ok) return false;
  bool seen = false;
  for (const auto& seg : split.segments) {
    auto words = SegmentWords(seg);
    if (words && bashSegmentIsVerification(*words)) {
      seen = true;
      continue;
    }
    // "$?" refers to the check only if it comes later, so segments before the first verification
    // are passed over. The raw segment is searched because a word with an expansion is not static.
    if (!seen || seg.find("$?") == std::string::npos) continue;
    std::string lower = base::LowerTrimmed(seg);
    if (StartsWith(lower, "echo ") || StartsWith(lower, "printf ")) return true;
  }
  return false;
}

// Code passed as an argument cannot be judged from the command's words, so its mere presence is
// reported. Segments without static words are skipped, and one hit in any segment decides.
bool BashToolCallUsesOpaqueInlineInterpreter(std::string_view args) {
  std::string cmd = BashArgsCommand(args);
  if (cmd.empty()) return false;
  auto split = shellparse::SplitTopLevel(cmd);
  if (!split.ok) return false;
  for (const auto& seg : split.segments) {
    auto words = SegmentWords(seg);
    if (!words) continue;
    std::string name = CommandName((*words)[0]);
    std::span<const std::string> rest = std::span<const std::string>(*words).subspan(1);
    auto any_of = [&](auto set) {
      return std::any_of(rest.begin(), rest.end(), [&](const auto& a) { return InFold(a, set); });
    };
    if (name == "node" || name == "bun") {
      static constexpr std::array<std::string_view, 4> k = {"-e", "--eval", "-p", "--print"};
      if (any_of(k)) return true;
    } else if (name == "deno") {
      // eval is a subcommand of deno, not an option, so it counts only as the first argument.
      if (!rest.empty() && EqualFold(rest[0], "eval")) return true;
    } else if (name == "php") {
      static constexpr std::array<std::string_view, 1> k = {"-r"};
      if (any_of(k)) return true;
    } else if (name == "python" || name == "python3" || name == "perl" || name == "ruby") {
      static constexpr std::array<std::string_view, 2> k = {"-c", "-e"};
      if (any_of(k)) return true;
    }
  }
  return false;
}

std::string VerificationCommandSummary() {
  // Each example must be one that `bashSegmentIsVerification` accepts, or the advice would
  // mislead. The list is a selection; npx runners are recognised without being named. The array
  // size has to follow the list: too small does not compile, too large adds empty entries to the
  // text.
  static constexpr std::array<std::string_view, 27> kExamples = {"go test ./...",
                                                                 "go vet ./...",
                                                                 "git diff --check",
                                                                 "pytest tests/",
                                                                 "py.test tests/",
                                                                 "gotestsum",
                                                                 "staticcheck ./...",
                                                                 "golangci-lint run",
                                                                 "tsc --noEmit",
                                                                 "mypy src/",
                                                                 "npm test",
                                                                 "pnpm check",
                                                                 "yarn lint",
                                                                 "bun test",
                                                                 "npm run typecheck",
                                                                 "cargo test",
                                                                 "cargo check",
                                                                 "cargo clippy",
                                                                 "node --check index.js",
                                                                 "node --test",
                                                                 "make test",
                                                                 "just verify",
                                                                 "python -m pytest",
                                                                 "python -m unittest",
                                                                 "dotnet test",
                                                                 "mvn test",
                                                                 "gradle check"};
  std::string out = "recommended recognized verification commands: ";
  for (size_t i = 0; i < kExamples.size(); ++i) {
    if (i > 0) out += ", ";
    out += kExamples[i];
  }
  out +=
      ". Read-only inspection commands (grep/find/cat/wc/head/tail) are NOT verification; "
      "inline interpreters (node -e, python -c) are blocked in delivery mode. "
      "A read-only extraction pipeline ending in a recognized verifier "
      "(e.g. tail -n +1 file | node --check -) is accepted.";
  return out;
}

// Demands one plain command, because a pipe, a redirection or a second statement could keep the
// content from being displayed: "cat a.go > b" is refused. `path` must be normalised, as operands
// are normalised before they are compared with it.
bool commandShowsContentForPath(std::string_view command, std::string_view path) {
  auto file = shellparse::ParseBash(command);
  if (!file || shellparse::HasHereDoc(&*file) || file->stmts.size() != 1) return false;
  const shellparse::Stmt* st = file->stmts[0];
  if (st->negated || st->background || !st->redirs.empty() || st->cmd == nullptr ||
      st->cmd->kind != shellparse::NodeKind::kCallExpr)
    return false;
  const auto* call = static_cast<const shellparse::CallExpr*>(st->cmd);
  Words words;
  for (const shellparse::Word* w : call->args) {
    auto s = shellparse::StaticWord(w);
    // A word that depends on an expansion could name any file, so one such word rejects the
    // command.
    if (!s) return false;
    words.push_back(std::move(*s));
  }
  if (words.empty()) return false;
  return contentArgvShowsPath(words, path);
}

// Any one segment suffices, and no path is compared. "git status" counts here although it shows no
// file content.
bool commandReviewsChanges(std::string_view command) {
  auto split = shellparse::SplitTopLevel(command);
  if (!split.ok) return false;
  return std::any_of(split.segments.begin(), split.segments.end(), [](const std::string& seg) {
    auto words = SegmentWords(seg);
    if (!words) return false;
    std::string name = CommandName((*words)[0]);
    if (name == "diff" || name == "cmp") return true;
    return name == "git" && words->size() > 1 &&
           (EqualFold((*words)[1], "diff") || EqualFold((*words)[1], "status") ||
            EqualFold((*words)[1], "show"));
  });
}

// A plain substring search after both sides are lower-cased and given forward slashes, so
// "Src\\App.go" meets "src/app.go". Word and element boundaries are not considered: the path "a/b"
// is also found in "x/a/b.txt". An empty path would match every command.
bool commandMentionsPaths(std::string_view command, const std::set<std::string>& paths) {
  auto fold = [](std::string_view s) { return Slashed(base::ToLowerASCII(s)); };
  std::string cmd = fold(command);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return cmd.find(fold(p)) != std::string::npos; });
}

std::vector<std::string> completeStepVerificationCommands(std::string_view args) {
  std::vector<std::string> out;
  auto v = base::ParseJson(args);
  if (!v || !v->is_object()) return out;
  auto it = v->find("evidence");
  if (it == v->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // An ill-typed entry discards everything collected so far, as a failed decode of the whole
    // list would. Entries that are well-formed but of another kind, or without a command, are
    // merely skipped further down.
    if (!e.is_object()) return {};
    auto kind = e.find("kind");
    auto command = e.find("command");
    // Null is tolerated for both members and then has the same effect as a missing one.
    if ((kind != e.end() && !kind->is_string() && !kind->is_null()) ||
        (command != e.end() && !command->is_string() && !command->is_null()))
      return {};
    if (kind == e.end() || !kind->is_string() || kind->get<std::string>() != "verification")
      continue;
    if (command == e.end() || !command->is_string()) continue;
    std::string c = base::Trimmed(command->get<std::string>());
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kestovan::evidence
