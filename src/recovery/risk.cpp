// Failure classes, diagnostic successes, safe verification retries and the high-risk boundary of
// shell commands. Word lists are compared as whole lowered words; see rules.h for the guarantees.
#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/unicode.h"
#include "recovery/rules.h"
#include "recovery/words.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::recovery {
namespace {

using Words = std::span<const std::string>;
using internal::WordSet;

// Changes only the bytes a to z, so multi-byte characters pass through intact. The callers need it
// because most of them receive lowered words, while riskReadMethod compares capitals.
std::string riskUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The request methods that only read.
bool riskReadMethod(std::string_view method) {
  // Expects capitals. An empty method is not in the list and so does not count as reading, which
  // callers must allow for when no method was given.
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// An option word that is "--name" alone or "--name=value".
bool riskLongOption(std::string_view word, std::string_view name) {
  // The character after the name must be '=', so "--data=x" matches "--data" but "--data-raw" does
  // not. Longer options therefore need entries of their own.
  return word == name ||
         (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
}

// Whether an interpreter's arguments carry the option that runs code from the command line: the
// flag alone ("-c") or inside a cluster of short options ("-ec", "-lc"). Arguments are lowered,
// so perl's "-E" counts as "-e".
bool riskInlineCodeFlag(Words args, char flag) {
  for (const auto& a : args) {
    // Skips plain words, a lone "-" and long options. Callers test long forms such as "--eval"
    // themselves.
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    // Anything but letters after the dash rules the word out as a cluster: "-ec" qualifies, "-o2"
    // does not.
    bool letters = std::all_of(a.begin() + 1, a.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (letters && a.find(flag) != std::string::npos) return true;
  }
  return false;
}

// The commands that are high risk whatever their arguments.
bool riskAlways(const std::string& name) {
  // Names are matched whole and must already have passed through commandName, which strips the
  // path and lowers the rest. An ".exe" ending stays, hence both spellings of the Windows shells.
  static constexpr std::string_view kAlways[] = {
      // destructive, container and infrastructure commands
      "rm", "rmdir", "unlink", "shred", "dd", "mkfs", "chmod", "chown", "docker", "kubectl",
      "terraform",
      // remote hosts, cloud and deployment tools, database clients
      "ssh", "scp", "sftp", "rsync", "az", "aws", "oci", "gcloud", "doctl", "flyctl", "heroku",
      "vercel", "netlify", "railway", "firebase", "wrangler", "cloudflared", "psql", "mysql",
      "mongosh", "redis-cli",
      // Windows shells, PowerShell cmdlets and Windows disk commands
      "cmd", "cmd.exe", "pwsh", "pwsh.exe", "powershell", "powershell.exe", "rd", "del", "erase",
      "format", "diskpart", "new-item", "copy-item", "move-item", "remove-item", "rename-item",
      "set-content", "add-content", "clear-content", "clear-disk", "format-volume",
      "initialize-disk", "stop-process", "start-process", "stop-computer", "restart-computer",
      "invoke-restmethod", "invoke-webrequest",
      // privilege and indirection
      "sudo", "doas", "pkexec", "xargs"};
  return std::find(std::begin(kAlways), std::end(kAlways), name) != std::end(kAlways);
}

// The table for one command name, wrappers already removed.
bool riskCommandTable(const std::string& name, Words words) {
  // Needs at least one word, since the arguments are taken from the second word on. The caller's
  // loop guarantees that.
  if (riskAlways(name)) return true;
  // Lowering folds options too: "-D" is looked up as "-d" in the checks that use args.
  const std::vector<std::string> args = lowerFields(words.subspan(1));
  // Finds a word at any position, so options in front do not hide the subcommand: "apt -y install
  // x" matches just as "apt install x" does.
  auto has = [&](WordSet set) { return internal::hasAnyWord(args, set); };

  if (internal::wordIn(name, {"apk", "apt", "apt-get", "dnf", "yum", "brew", "pacman"})) {
    return has({"install", "add", "remove", "uninstall", "upgrade", "update"});
  }
  if (internal::wordIn(name, {"gem", "bundle", "bundler"})) {
    return has({"install", "uninstall", "update", "add", "remove", "push", "yank", "publish"});
  }
  if (internal::wordIn(name, {"pip", "pip3", "pipx"}))
    return has({"install", "uninstall", "inject", "upgrade"});
  if (name == "cargo") return has({"install", "uninstall", "publish", "yank", "login", "logout"});
  if (name == "poetry") return has({"publish", "config", "self"});
  if (name == "uv") return has({"publish", "tool"});
  if (name == "find") return has({"-delete", "-exec", "-execdir", "-ok", "-okdir"});
  if (name == "npm") {
    // A plain install is not listed here, so it becomes high risk only through the scope flag
    // test. The same holds for pnpm and yarn below.
    return has({"publish", "unpublish", "link", "unlink", "config"}) ||
           internal::hasScopeFlag(args);
  }
  if (name == "pnpm") {
    return has({"publish", "deploy", "link", "unlink", "setup"}) || internal::hasScopeFlag(args);
  }
  if (name == "dotnet") return has({"push", "delete"}) || internal::hasScopeFlag(args);
  if (name == "yarn") {
    return has({"publish", "link", "unlink"}) || internal::hasScopeFlag(args) ||
           (has({"global"}) && has({"add", "remove", "upgrade"}));
  }
  // "go env" alone only prints, so it takes a writing flag to count: "go env -w A=b" is high risk
  // and "go env A" is not.
  if (name == "go") return has({"install", "clean"}) || (has({"env"}) && has({"-w", "-u"}));
  if (name == "composer") {
    return (has({"config"}) && internal::hasScopeFlag(args)) ||
           (has({"global"}) && has({"require", "remove", "update", "install", "config", "exec"}));
  }
  // POSIX shells and interpreters running code given on the command line.
  if (internal::wordIn(name, {"sh", "bash", "zsh"})) return riskInlineCodeFlag(args, 'c');
  if (internal::wordIn(name, {"python", "python3"})) return riskInlineCodeFlag(args, 'c');
  if (name == "perl") return riskInlineCodeFlag(args, 'e');
  if (name == "node") {
    // Node can also evaluate and print through -p. The long forms need their own test because the
    // cluster check skips words with two dashes.
    return riskInlineCodeFlag(args, 'e') || riskInlineCodeFlag(args, 'p') ||
           std::any_of(args.begin(), args.end(), [](const std::string& a) {
             return riskLongOption(a, "--eval") || riskLongOption(a, "--print");
           });
  }
  if (name == "git") return gitCommandHighRisk(args);
  if (name == "gh") return ghCommandHighRisk(args);
  // Gets the words in their original case, because curl gives -X, -F and -T other meanings than
  // -x, -f and -t. The git, gh, wget and http checks work on lowered words.
  if (name == "curl") return curlCommandHighRisk(words.subspan(1));
  if (name == "wget") return wgetCommandHighRisk(args);
  if (internal::wordIn(name, {"http", "https", "xh"})) return httpCommandHighRisk(args);
  // An unknown command is not high risk by itself. In strict mode bashRiskBoundary still demands
  // that it be a known safe mutation.
  return false;
}

}  // namespace

// ---- Small operations -------------------------------------------------------------------------

bool transientFailureText(std::string_view text) {
  // The fragments below are in lower case, so the text must be lowered before the search.
  const std::string lowered = base::ToLowerUnicode(base::TrimUnicodeSpace(text));
  if (lowered.empty()) return false;
  // Each fragment may stand anywhere in the text. "Timed out after 30s" matches, while a bare
  // "connection timed out" contains none of them.
  for (std::string_view frag :
       {"command timed out", "timed out after", "timed out (>", "context deadline exceeded",
        "deadline exceeded", "execution timeout"}) {
    if (lowered.find(frag) != std::string::npos) return true;
  }
  return false;
}

// Every way of failing gives the same empty string: no arguments, bad JSON, no object, no
// "command" or one that is not text. bashRiskBoundary treats that as high risk, so a call that
// cannot be read is not waved through.
std::string commandFromArgs(std::string_view args) {
  if (args.empty()) return "";
  auto parsed = base::ParseJson(args);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("command");
  if (it == parsed->end() || !it->is_string()) return "";
  // The trimmed view points into the parsed document, which dies on return, so the text has to be
  // copied out.
  return std::string(base::TrimUnicodeSpace(it->get_ref<const std::string&>()));
}

// Joins the words with single spaces, so "  go  test ./... " and "go test ./..." compare equal.
// Letter case is kept.
std::string normalizeCommand(std::string_view text) {
  std::string out;
  for (const auto& w : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> lowerFields(std::span<const std::string> words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  // Gives one entry for each word, blank ones included, so positions still agree with the input.
  for (const auto& w : words) out.push_back(base::ToLowerUnicode(base::TrimUnicodeSpace(w)));
  return out;
}

std::string commandName(std::string_view word) {
  // Accepts both kinds of separator: "/usr/bin/RM" becomes "rm" and "C:\Tools\cmd.exe" becomes
  // "cmd.exe". A word that ends in a separator gives an empty name.
  size_t slash = word.find_last_of("/\\");
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return base::ToLowerUnicode(word);
}

// ---- Failures ---------------------------------------------------------------------------------

bool QualifyingFailure(const agent::RecoveryObservation& obs) {
  // These outcomes rule a failure out before anything else is asked, even for a mutation or a
  // verification.
  if (obs.Success || obs.Blocked || obs.UserRejected || obs.ProviderError || obs.Cancelled ||
      obs.EmptySearch) {
    return false;
  }
  // Must come before the read-only test, so that a verification marked read-only still qualifies.
  if (obs.Mutates || obs.Verification) return true;
  if (obs.ReadOnly) return false;
  return !base::TrimUnicodeSpace(obs.Tool).empty();
}

FailureClass ClassifyFailure(const agent::RecoveryObservation& obs) {
  // Comes first so that a timeout outranks the kind of call: a verification whose output says
  // "timed out after 30s" is transient, not a verification failure. Verification in turn outranks
  // mutation.
  if (transientFailureText(obs.ErrSummary) || transientFailureText(obs.Output)) {
    return FailureClass(kFailureTransient);
  }
  if (obs.Verification) return FailureClass(kFailureVerification);
  if (obs.Mutates) return FailureClass(kFailureMutation);
  return FailureClass(kFailureExecution);
}

bool IsDiagnosticSuccess(const agent::RecoveryObservation& obs) {
  if (!obs.Success || obs.Mutates || obs.Verification) return false;
  const std::string_view tool = base::TrimUnicodeSpace(obs.Tool);
  if (internal::wordIn(tool, {"ls", "glob", "grep", "read_file", "codeindex", "code_index"})) {
    // For these tools the observation's own flag decides. For bash the flag is not consulted and
    // the command text is judged instead.
    return obs.ReadOnly;
  }
  if (tool == "bash") return shellsafe::CommandIsReadOnly(commandFromArgs(obs.Args)).ok;
  return false;
}

bool IsSafeVerificationRetry(const FailureEvent* failure, const agent::RecoveryProposal& proposal) {
  // The remaining retry count is only read here. Spending a retry is left to the caller.
  if (failure == nullptr || !failure->Verification || failure->SafeRetryLeft <= 0) return false;
  if (!proposal.Verification || proposal.HighRisk || proposal.ExpandedScope ||
      proposal.StrategyChanged) {
    return false;
  }
  if (base::TrimUnicodeSpace(proposal.Tool) != base::TrimUnicodeSpace(failure->Tool)) return false;
  const std::string want = normalizeCommand(failure->Subject);
  const std::string got = normalizeCommand(proposal.Subject);
  // With two subjects present their normalized texts settle the matter either way, and the
  // arguments are not compared.
  if (!want.empty() && !got.empty()) return want == got;
  // Reached when a subject is blank. If only one is, the fingerprints differ and the retry is
  // refused; if both are, the arguments decide. The preview is empty on both sides so that it
  // cannot cause a difference.
  return CallFingerprint(proposal.Tool, proposal.Subject, "", proposal.Args) ==
         CallFingerprint(failure->Tool, failure->Subject, "", failure->Args);
}

// ---- Risk boundary ----------------------------------------------------------------------------

RiskVerdict riskBoundaryForProposal(const agent::RecoveryProposal& proposal) {
  // A proposal already flagged gets no grant key, since no command has been examined that a grant
  // could name.
  if (proposal.HighRisk) return {.HighRisk = true};
  const std::string_view tool = base::TrimUnicodeSpace(proposal.Tool);
  // File tools, MCP tools and every other tool are judged by their own flags.
  if (tool.starts_with("mcp__") || tool.find("mcp") != std::string_view::npos || tool != "bash") {
    return {};
  }
  // Strict mode applies to mutations that are not verifications, so a test run need not be on the
  // list of known safe mutations.
  return bashRiskBoundary(commandFromArgs(proposal.Args),
                          proposal.Mutates && !proposal.Verification);
}

RiskVerdict bashRiskBoundary(std::string_view command, bool strict) {
  const RiskVerdict high{.HighRisk = true};
  const std::string_view trimmed = base::TrimUnicodeSpace(command);
  // Also the path for arguments from which commandFromArgs could read no command.
  if (trimmed.empty()) return high;
  const std::string lowered = base::ToLowerUnicode(trimmed);
  // Searched in the raw text before any parsing, so a hit inside quotes or a nested command counts
  // as well, and "mkfs.ext4" is caught although the name table holds only "mkfs". "> /dev/null"
  // matches "> /", but "2>/dev/null" does not. A hit here carries no grant key.
  for (std::string_view frag : {"rm -", "rmdir", "unlink ", "shred ", "git reset --hard",
                                "git clean", "chmod ", "chown ", "mkfs", "dd if=", "> /", ">> /"}) {
    if (lowered.find(frag) != std::string::npos) return high;
  }
  // Splits the text in its original case, because the curl check depends on it.
  const shellparse::TopLevelSplit split = shellparse::SplitTopLevel(trimmed);
  if (!split.ok) return high;
  for (const auto& segment : split.segments) {
    auto [words, reason] = shellparse::StaticFields(segment);
    // A segment whose words cannot be determined from the text alone is high risk, as is one with
    // no words.
    if (!reason.empty() || words.empty()) return high;
    if (commandFieldsHighRisk(words)) {
      // Only a command that stands alone can be covered by a grant of its operation.
      if (split.segments.size() != 1) return high;
      TaskGrantBoundary boundary = commandFieldsTaskGrantBoundary(words);
      return {.HighRisk = true,
              .GrantKey = std::move(boundary.Key),
              .GrantDisplay = std::move(boundary.Display)};
    }
    // In strict mode not being high risk is not enough: each segment must also be a known safe
    // mutation.
    if (strict && !commandFieldsKnownSafeMutation(words)) return high;
  }
  return {};
}

bool commandFieldsHighRisk(std::span<const std::string> words) {
  // Peels off one wrapper per round and judges the command underneath: "env A=1 git push" is
  // looked at as env first, then as "git push". The spans refer to the caller's words, so those
  // must stay alive.
  while (!words.empty()) {
    const std::string name = commandName(words.front());
    // "sudo" is a wrapper too, but high risk whatever it runs.
    if (riskAlways(name)) return true;
    const shellsafe::Unwrapped wrapped = shellsafe::UnwrapCommandWrapper(name, words);
    switch (wrapped.step) {
      case shellsafe::UnwrapStep::kNotWrapper:
        return riskCommandTable(name, words);
      case shellsafe::UnwrapStep::kUnwrapped:
        words = wrapped.words;
        // Leaves only the switch. The loop then takes the inner command's name afresh, since it
        // may be another wrapper.
        break;
      case shellsafe::UnwrapStep::kLookup:
        return false;
      case shellsafe::UnwrapStep::kFailed:
        // A wrapper whose arguments cannot be followed hides what it runs, so the answer is the
        // cautious one.
        return true;
    }
  }
  // Reached with no words at all, or when a wrapper leaves none.
  return true;
}

std::optional<std::span<const std::string>> unwrapEnvCommand(std::span<const std::string> words) {
  return shellsafe::UnwrapEnvArguments(words);
}

std::optional<std::span<const std::string>> unwrapCommandBuiltin(
    std::span<const std::string> words) {
  return shellsafe::UnwrapCommandArguments(words);
}

// Expects lowered arguments, which is how "git branch -D x" matches "-d" below. Words count
// wherever they stand, so "git commit -m push" is high risk, while a quoted message "push fix" is
// a single word and is not.
bool gitCommandHighRisk(std::span<const std::string> args) {
  auto has = [&](WordSet set) { return internal::hasAnyWord(args, set); };
  if (has({"push", "clean", "prune", "filter-branch", "filter-repo", "gc"})) return true;
  if (has({"reset"}) && has({"--hard", "--merge", "--keep"})) return true;
  if (has({"checkout"})) return true;
  if (has({"switch"}) && has({"--discard-changes"})) return true;
  // Only unstaging passes: with --staged and without --worktree the files on disk stay as they
  // are. "git restore a.txt" is high risk.
  if (has({"restore"}) && !(has({"--staged"}) && !has({"--worktree"}))) return true;
  if (has({"branch"}) && has({"-d", "--delete", "-f", "--force"})) return true;
  if (has({"tag"}) && has({"-d", "--delete", "-f", "--force"})) return true;
  if (has({"stash"}) && has({"clear", "drop"})) return true;
  if (has({"reflog"}) && has({"expire", "delete"})) return true;
  if (has({"worktree"}) && has({"remove", "prune"})) return true;
  if (has({"update-ref"}) && has({"-d", "--delete", "--stdin"})) return true;
  if (has({"remote"}) && has({"add", "remove", "rm", "rename", "set-url", "set-head",
                              "set-branches", "prune", "update"})) {
    return true;
  }
  // Writing options are tested before reading ones, so a command with both is high risk. A form
  // with neither is too, even "git config user.name", since a bare key may be followed by a value
  // to set.
  if (has({"config"})) {
    if (has({"--unset", "--unset-all", "--add", "--replace-all", "--rename-section",
             "--remove-section", "--edit", "-e"})) {
      return true;
    }
    // Setting a key writes the configuration; only the reading forms are harmless.
    return !has(
        {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l", "--name-only"});
  }
  return false;
}

GhCommandGroup ghCommandGroup(std::span<const std::string> args) {
  static constexpr std::string_view kGroups[] = {
      "api",    "pr",       "issue",  "repo",      "release", "workflow", "run",
      "secret", "variable", "label",  "gist",      "ssh-key", "gpg-key",  "cache",
      "auth",   "alias",    "config", "extension", "project", "codespace"};
  // Takes the first word that names a group, which passes over options in front: "gh -R o/r pr
  // list" gives "pr" with "list" as the rest. The rest is a view into args and must not outlive
  // them.
  for (size_t i = 0; i < args.size(); i++) {
    if (std::find(std::begin(kGroups), std::end(kGroups), args[i]) != std::end(kGroups)) {
      return {args[i], args.subspan(i + 1)};
    }
  }
  return {};
}

bool ghCommandHighRisk(std::span<const std::string> args) {
  const GhCommandGroup g = ghCommandGroup(args);
  auto follows = [&](WordSet set) { return internal::hasAnyWord(g.rest, set); };
  const std::string& group = g.group;
  // No known group means not high risk, as with an unknown command.
  if (group.empty()) return false;
  if (group == "api") return ghAPICommandHighRisk(g.rest);
  if (group == "pr") {
    return follows({"create", "close", "comment", "edit", "merge", "ready", "reopen", "review"});
  }
  if (group == "issue") {
    return follows({"create", "close", "comment", "delete", "edit", "reopen", "transfer", "pin",
                    "unpin", "lock", "unlock"});
  }
  if (group == "repo") {
    return follows({"create", "delete", "archive", "edit", "fork", "rename", "sync"});
  }
  if (group == "release") return follows({"create", "delete", "edit", "upload"});
  if (group == "workflow") return follows({"run", "enable", "disable"});
  if (group == "run") return follows({"cancel", "delete", "rerun"});
  if (group == "secret" || group == "variable") return follows({"set", "delete"});
  if (group == "label") return follows({"create", "delete", "edit", "clone"});
  if (group == "gist") return follows({"create", "delete", "edit"});
  if (group == "ssh-key" || group == "gpg-key") return follows({"add", "delete"});
  if (group == "cache") return follows({"delete"});
  if (group == "auth") return follows({"login", "logout", "refresh", "setup-git", "switch"});
  if (group == "alias") return follows({"set", "delete"});
  if (group == "config") return follows({"set", "clear"});
  if (group == "extension") return follows({"install", "remove", "upgrade", "create"});
  if (group == "codespace" || group == "project") {
    // Here the test is reversed: everything is high risk unless a reading word follows, so a bare
    // "gh codespace" is too.
    return !follows({"list", "view", "status", "logs"});
  }
  // Each name in kGroups has a branch above. A group added to that list without one would end here
  // as not high risk.
  return false;
}

bool ghAPICommandHighRisk(std::span<const std::string> args) {
  std::string method;
  bool body = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    // The arguments arrive lowered, so gh's -X is looked for as "-x", and -F is covered by "-f"
    // below.
    if (w == "-x" || w == "--method") {
      if (i + 1 >= args.size()) return true;
      method = riskUpperASCII(args[i + 1]);  // the value is still examined in its own turn
    } else if (w.starts_with("-x") && w.size() > 2) {
      method = riskUpperASCII(std::string_view(w).substr(2));
    } else if (w.starts_with("--method=")) {
      method = riskUpperASCII(std::string_view(w).substr(9));
    } else if (w == "-f" || w == "--raw-field" || w == "--field" || w == "--input" ||
               (w.starts_with("-f") && w.size() > 2) || w.starts_with("--raw-field=") ||
               w.starts_with("--field=") || w.starts_with("--input=")) {
      body = true;
    }
  }
  // Without a method gh sends a POST as soon as fields are given, so a body alone decides. A named
  // method outranks the body: "-f a=b" is high risk, but "--method GET -f a=b" is not.
  if (method.empty()) return body;
  return !riskReadMethod(method);
}

bool curlCommandHighRisk(std::span<const std::string> args) {
  std::string method;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    const std::string lw = base::ToLowerUnicode(w);
    // The short option is compared in its original case, because -x names a proxy in curl. The
    // long one is compared lowered.
    if (w == "-X" || lw == "--request") {
      if (i + 1 >= args.size()) return true;
      method = riskUpperASCII(args[i + 1]);  // the value is still examined in its own turn
      continue;
    }
    if (w.starts_with("-X") && w.size() > 2) {
      method = riskUpperASCII(std::string_view(w).substr(2));
      continue;
    }
    if (lw.starts_with("--request=")) {
      method = riskUpperASCII(std::string_view(lw).substr(10));
      continue;
    }
    // Upload and body options, alone or with their value joined.
    if (w.starts_with("-d") || w.starts_with("-F") || w.starts_with("-T")) return true;
    for (std::string_view opt :
         {"--data", "--data-ascii", "--data-binary", "--data-raw", "--data-urlencode", "--json",
          "--form", "--form-string", "--upload-file"}) {
      if (riskLongOption(lw, opt)) return true;
    }
  }
  return !method.empty() && !riskReadMethod(method);
}

bool wgetCommandHighRisk(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    if (riskLongOption(w, "--post-data") || riskLongOption(w, "--post-file")) return true;
    if (w == "--method") {
      if (i + 1 >= args.size()) return true;
      // The word was lowered earlier, so "delete" is raised to "DELETE" before the comparison. An
      // empty value after "--method=" counts as not reading.
      return !riskReadMethod(riskUpperASCII(args[i + 1]));
    }
    if (w.starts_with("--method=")) {
      return !riskReadMethod(riskUpperASCII(std::string_view(w).substr(9)));
    }
  }
  return false;
}

bool httpCommandHighRisk(std::span<const std::string> args) {
  for (const auto& w : args) {
    // The method may stand at any position and in any case, since each word is raised before it is
    // compared.
    if (internal::wordIn(riskUpperASCII(w), {"PUT", "POST", "PATCH", "DELETE", "PURGE", "LOCK",
                                             "UNLOCK", "CONNECT"})) {
      return true;
    }
    if (w == "--raw" || w == "--form" || w.starts_with("--raw=")) return true;
    if (w.starts_with("-") || w.find("://") != std::string::npos) continue;  // option or URL
    const bool query = w.find("==") != std::string::npos && w.find(":=") == std::string::npos &&
                       w.find('@') == std::string::npos;
    if (query) continue;
    // A body field, JSON field or file upload.
    if (w.find('=') != std::string::npos || w.find('@') != std::string::npos) return true;
  }
  return false;
}

// ---- Fingerprints -----------------------------------------------------------------------------

std::string normalizeArgs(std::string_view args) {
  if (args.empty()) return "";
  auto parsed = base::ParseJson(args);
  // Text that is not JSON is used as it stands, so such calls still match when their arguments are
  // identical byte for byte.
  if (!parsed) return std::string(args);
  // Numbers are compared as the doubles they denote, so 1, 1.0 and 1e0 give one fingerprint.
  std::vector<base::Json*> stack{&*parsed};
  // Walks the tree with its own stack instead of recursion, so deep nesting costs no call stack.
  // Numbers are replaced in place and nothing is inserted, so the stored pointers stay valid.
  while (!stack.empty()) {
    base::Json* v = stack.back();
    stack.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) stack.push_back(&child);
    }
  }
  // Sorting the keys makes the order of arguments irrelevant: {"b":1,"a":2.0} and {"a":2,"b":1}
  // give the same text.
  return base::WriteJson(*parsed, {.sort_keys = true, .escape_html = true});
}

std::string CallFingerprint(std::string_view tool, std::string_view subject,
                            std::string_view preview, std::string_view args) {
  std::string text;
  // The labels and line breaks take 30 bytes, so 32 covers them. Normalizing can lengthen the
  // arguments, in which case the string simply grows.
  text.reserve(tool.size() + subject.size() + preview.size() + args.size() + 32);
  text += "tool=";
  text += base::TrimUnicodeSpace(tool);
  text += "\nsubject=";
  text += base::TrimUnicodeSpace(subject);
  text += "\npreview=";
  text += base::TrimUnicodeSpace(preview);
  text += "\nargs=";
  text += normalizeArgs(args);
  text += "\n";
  // The hash covers the labels and their order, so changing either changes every fingerprint, and
  // values computed before no longer match.
  return base::Sha256Hex(text);
}

}  // namespace kestovan::recovery
