/*
 * Turns the argument lists of the two front ends into option structs, and the words typed for
 * mode, profile and tool rules into checked values. Each front end has a table of runFlagSpec rows
 * and an apply lambda; parseOptions feeds the table to getopt_long and hands the options found to
 * the lambda, which tries applySharedFlag before its own switch. A row's id links table,
 * getopt_long result and switch, so the three must agree. Mode, profile and rule texts are stored
 * as typed; parsePermissionMode, parseRuntimeProfile and splitAllowedToolRules interpret them in
 * separate calls.
 */
#include "cli/run_flags.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "boot/tokenmode.h"

namespace kestovan::cli {

namespace {

// Ids for options without a short letter. They start at 1000, above any one-byte character, so
// they cannot collide with the letters used as ids or with the '?' and ':' that getopt_long
// returns for errors.
enum runFlagID : int {
  kFlagModel = 1000,
  kFlagProfile,
  kFlagMaxSteps,
  kFlagShowThinking,
  kFlagMetrics,
  kFlagDir,
  kFlagResume,
  kFlagCopy,
  kFlagEffort,
  kFlagPermissionMode,
  kFlagEventsJSONL,
  kFlagOutputFormat,
  kFlagAddDir,
  kFlagAllowedTools,
  kFlagAllowedToolsAlias,
  kFlagSkipPermissions,
  kFlagYolo,
};

constexpr const char* kHelpModel = "provider name (default: config default_model)";
constexpr const char* kHelpMaxSteps = "one-off max tool-call rounds (0 = automatic)";
constexpr const char* kHelpDir =
    "change to this directory first (project root); config, sandbox and file tools resolve from "
    "here";
constexpr const char* kHelpContinue = "resume the most recent saved session";
constexpr const char* kHelpEffort = "session reasoning effort override";
constexpr const char* kHelpAddDir = "allow tool access to an additional directory (repeatable)";
constexpr const char* kHelpAllowedTools = "comma or space-separated permission rules to allow";

// Row order is the order of the help listing. A new row needs a case in applySharedFlag or in
// parseRunOptions, otherwise its use ends as "unknown flag"; a new short letter must also go into
// the optstring there. "help" has no case because parseOptions handles it itself.
constexpr runFlagSpec kRunFlagSpecs[] = {
    {"model", required_argument, kFlagModel, 0, "string", kHelpModel},
    {"profile", required_argument, kFlagProfile, 0, "string",
     "runtime profile: economy | balanced | delivery (default \"balanced\")"},
    {"max-steps", required_argument, kFlagMaxSteps, 0, "int", kHelpMaxSteps},
    {"show-thinking", no_argument, kFlagShowThinking, 0, nullptr,
     "show thinking text instead of the collapsed thinking marker"},
    {"metrics", required_argument, kFlagMetrics, 0, "string",
     "write a JSON token/cache/cost summary of the run to this path"},
    {"dir", required_argument, kFlagDir, 0, "string", kHelpDir},
    {"continue", no_argument, 'c', 'c', nullptr, kHelpContinue},
    {"resume", required_argument, kFlagResume, 0, "string",
     "resume a specific session file (non-interactive; takes precedence over --continue)"},
    {"copy", no_argument, kFlagCopy, 0, nullptr,
     "with --resume/--continue: duplicate the session and continue in the copy (escape hatch when "
     "the original is held by another Kestovan process)"},
    {"effort", required_argument, kFlagEffort, 0, "string", kHelpEffort},
    {"permission-mode", required_argument, kFlagPermissionMode, 0, "string",
     "permission mode: manual | ask | auto | acceptEdits | dontAsk | plan | bypassPermissions "
     "(default \"ask\")"},
    {"auto", no_argument, 'y', 'y', nullptr,
     "explicitly auto-approve ordinary writer fallbacks (alias for --permission-mode auto)"},
    {"print", no_argument, 'p', 'p', nullptr, "print only the final response"},
    {"events-jsonl", no_argument, kFlagEventsJSONL, 0, nullptr,
     "emit a redacted structured event stream as JSONL"},
    {"output-format", required_argument, kFlagOutputFormat, 0, "string",
     "output format: text | json | stream-json (default \"text\")"},
    {"add-dir", required_argument, kFlagAddDir, 0, "value", kHelpAddDir},
    {"allowed-tools", required_argument, kFlagAllowedTools, 0, "value", kHelpAllowedTools},
    {"allowedTools", required_argument, kFlagAllowedToolsAlias, 0, "value",
     "alias for --allowed-tools"},
    {"help", no_argument, 'h', 'h', nullptr, "show this help"},
};

// Here "resume" has a short letter and an optional value, while the run's table demands one; a
// bare form is thus legal in the chat. The short letters must match the optstring in
// parseChatOptions.
constexpr runFlagSpec kChatFlagSpecs[] = {
    {"model", required_argument, kFlagModel, 0, "string", kHelpModel},
    {"profile", required_argument, kFlagProfile, 0, "string",
     "runtime profile: economy | balanced | delivery (default \"balanced\")"},
    {"max-steps", required_argument, kFlagMaxSteps, 0, "int", kHelpMaxSteps},
    {"continue", no_argument, 'c', 'c', nullptr, kHelpContinue},
    {"resume", optional_argument, 'r', 'r', "string",
     "resume by session ID/query, or open the picker when no value is given"},
    {"copy", no_argument, kFlagCopy, 0, nullptr,
     "with --resume/--continue: duplicate the selected session and continue in the copy (escape "
     "hatch when the original is held by another Kestovan process)"},
    {"dangerously-skip-permissions", no_argument, kFlagSkipPermissions, 0, nullptr,
     "YOLO: auto-approve approval-gated tool calls this session; same runtime mode as Ctrl+Y"},
    {"yolo", no_argument, kFlagYolo, 0, nullptr, "alias for --dangerously-skip-permissions"},
    {"dir", required_argument, kFlagDir, 0, "string", kHelpDir},
    {"effort", required_argument, kFlagEffort, 0, "string", kHelpEffort},
    {"permission-mode", required_argument, kFlagPermissionMode, 0, "string",
     "permission mode: manual | ask | auto | acceptEdits | dontAsk | plan | bypassPermissions "
     "(default \"ask\")"},
    {"add-dir", required_argument, kFlagAddDir, 0, "value", kHelpAddDir},
    {"allowed-tools", required_argument, kFlagAllowedTools, 0, "value", kHelpAllowedTools},
    {"allowedTools", required_argument, kFlagAllowedToolsAlias, 0, "value",
     "alias for --allowed-tools"},
    {"help", no_argument, 'h', 'h', nullptr, "show this help"},
};

// getopt_long's state (optind, the permutation) is process-wide.
std::mutex& runFlagParseMutex() {
  static std::mutex mu;
  return mu;
}

// Null when no row has the id; parseOptions tests for that before it uses the row.
const runFlagSpec* runFlagByID(std::span<const runFlagSpec> specs, int id) {
  for (const auto& spec : specs) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

// Two lines per option, for example "  -c, --continue" or "  --model string", each followed by the
// help text indented by eight spaces.
std::string optionsHelp(std::string_view set, std::span<const runFlagSpec> specs) {
  std::string out = "Usage of " + std::string(set) + ":\n";
  for (const auto& spec : specs) {
    out += "  ";
    if (spec.short_name != 0) {
      out += '-';
      out += spec.short_name;
      out += ", ";
    }
    out += "--";
    out += spec.name;
    if (spec.value != nullptr) {
      out += ' ';
      out += spec.value;
    }
    out += "\n        ";
    out += spec.help;
    out += '\n';
  }
  return out;
}

}  // namespace

optionParse parseOptions(std::string_view set, std::span<const runFlagSpec> specs,
                         const char* optstring, const std::vector<std::string>& args,
                         std::FILE* err, const flagApply& apply,
                         std::vector<std::string>& positional) {
  // A null flag pointer in each entry makes getopt_long return the row's id instead of storing it
  // and returning 0. The all-null entry ends the array, as getopt_long requires.
  std::vector<option> longopts;
  for (const auto& spec : specs) {
    longopts.push_back(option{spec.name, spec.has_arg, nullptr, spec.id});
  }
  longopts.push_back(option{nullptr, 0, nullptr, 0});

  // getopt_long wants mutable C strings and skips argv[0], so the arguments are copied behind the
  // set's name.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back(set);
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers are taken only once storage is complete: growing it later could move the strings
  // and leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (err == nullptr) err = stderr;
  const std::string head(set);
  // Held until the function returns, so apply runs under the lock and may still read optarg. The
  // mutex is not recursive: an apply that called parseOptions again would deadlock.
  std::lock_guard lock(runFlagParseMutex());
  optind = 0;  // full re-initialisation (GNU)
  opterr = 0;  // the messages are ours, on err
  optionParse result = optionParse::kOK;
  auto fail = [&](const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    result = optionParse::kError;
  };
  // The first failure ends the loop. Options applied before it stay in the caller's struct, so the
  // struct is only complete when the result is kOK.
  while (result == optionParse::kOK) {
    // Stays -1 unless a long option matched, which is how the code below tells "-r=x" from
    // "--resume=x".
    int longindex = -1;
    // The count leaves out the closing null pointer of argv.
    int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), optstring, longopts.data(),
                        &longindex);
    if (c == -1) break;
    if (c == '?') {
      // For an unknown short option optopt holds its letter; for an unknown or ambiguous long name
      // it is 0, and the whole argument is quoted instead.
      if (optopt != 0 && optopt < 256) {
        fail(head + ": unknown shorthand flag: '" + std::string(1, static_cast<char>(optopt)) +
             "'");
      } else {
        fail(head + ": unknown or ambiguous flag: " + std::string(argv[optind - 1]));
      }
      break;
    }
    // Returned for a missing value only because the optstring begins with ':'; without that it
    // would arrive as '?'. optopt then holds the option's id, which leads back to its long name.
    if (c == ':') {
      const runFlagSpec* spec = runFlagByID(specs, optopt);
      fail(head + ": flag needs an argument: --" +
           std::string(spec ? spec->name : argv[optind - 1]));
      break;
    }
    const runFlagSpec* spec = runFlagByID(specs, c);
    if (spec == nullptr) {
      fail(head + ": unknown flag");
      break;
    }
    // Help acts at its place in the order: an error before it wins, and whatever follows it is not
    // parsed.
    if (c == 'h') {
      std::fputs(optionsHelp(set, specs).c_str(), err);
      result = optionParse::kHelp;
      break;
    }
    // A missing value and an empty one both become "" here. An apply that must tell them apart has
    // to look at optarg, as the chat's does for "resume".
    std::string value = optarg != nullptr ? optarg : "";
    // A short option's attached optional value comes as "-r=value" (normalizeOptionalResumeArg).
    if (longindex < 0 && spec->has_arg == optional_argument && value.starts_with('=')) {
      value.erase(0, 1);
    }
    if (auto failure = apply(*spec, std::move(value))) fail(head + ": " + *failure);
  }
  // Permutation has moved the non-options to the end of argv, starting at optind. With args "fix
  // -p bug" argv becomes run, -p, fix, bug, null and optind is 2, so indexes 2 and 3 yield "fix"
  // and "bug"; the i + 1 bound leaves out the null.
  if (result == optionParse::kOK) {
    for (size_t i = static_cast<size_t>(optind); i + 1 < argv.size(); ++i) {
      positional.emplace_back(argv[i]);
    }
  }
  std::fflush(err);
  return result;
}

namespace {

// An option both front ends have: none when id is not one; otherwise the failure text, if any.
std::optional<std::optional<std::string>> applySharedFlag(frontEndOptions& out, int id,
                                                          const std::string& value) {
  // The outer optional says whether the id is a shared one, the inner one carries the failure
  // text. Single-valued options overwrite, so the last one given wins; add_dirs and allowed_tools
  // collect every value.
  switch (id) {
    case kFlagModel:
      out.model = value;
      break;
    case kFlagProfile:
      out.profile = value;
      break;
    case kFlagMaxSteps:
      // in_place fills the outer optional even when parseMaxSteps reports no failure, so success
      // is not mistaken for "not a shared option".
      return std::optional<std::optional<std::string>>(std::in_place,
                                                       parseMaxSteps(value, out.max_steps));
    case kFlagDir:
      out.dir = value;
      break;
    case 'c':
      out.continue_session = true;
      break;
    case kFlagCopy:
      out.copy = true;
      break;
    case kFlagEffort:
      out.effort = value;
      break;
    case kFlagPermissionMode:
      out.permission_mode = value;
      break;
    case kFlagAddDir:
      out.add_dirs.push_back(value);
      break;
    case kFlagAllowedTools:
    case kFlagAllowedToolsAlias:
      out.allowed_tools.push_back(value);
      break;
    default:
      return std::nullopt;
  }
  // An empty inner optional in a filled outer one: handled, no failure. Returning nullopt here
  // would send the caller on to its own switch.
  return std::optional<std::string>();
}

}  // namespace

// White space around the number is dropped, so " 12 " gives 12, while 3000000000 is refused for
// exceeding 2147483647. On failure out keeps its former value.
std::optional<std::string> parseMaxSteps(const std::string& value, int& out) {
  auto n = base::Atoi(base::TrimSpace(value));
  if (!n || *n < INT32_MIN || *n > INT32_MAX) {
    return "invalid argument " + base::Quote(value) + " for --max-steps";
  }
  out = static_cast<int>(*n);
  return std::nullopt;
}

std::string runOptionsHelp() { return optionsHelp("run", kRunFlagSpecs); }
std::string chatOptionsHelp() { return optionsHelp("kestovan", kChatFlagSpecs); }

optionParse parseRunOptions(const std::vector<std::string>& args, runOptions& out, std::FILE* err) {
  auto apply = [&](const runFlagSpec& spec, std::string value) -> std::optional<std::string> {
    // Recorded under the long name even for a short form, so "-y" counts as "auto"; both spellings
    // of the tools option count as "allowed-tools". This happens before the value is checked.
    out.given.insert(spec.id == kFlagAllowedToolsAlias ? "allowed-tools" : spec.name);
    // A filled result ends the matter, and its inner value, failure text or none, is what
    // parseOptions gets.
    if (auto shared = applySharedFlag(out, spec.id, value)) return *shared;
    switch (spec.id) {
      case kFlagShowThinking:
        out.show_thinking = true;
        break;
      case kFlagMetrics:
        out.metrics = value;
        break;
      case kFlagResume:
        out.resume = value;
        break;
      case 'y':
        out.auto_approve = true;
        break;
      case 'p':
        out.print = true;
        break;
      case kFlagEventsJSONL:
        out.events_jsonl = true;
        break;
      case kFlagOutputFormat:
        out.output_format = value;
        break;
      default:
        return "unknown flag";
    }
    return std::nullopt;
  };
  // "+"-less optstring: GNU permutation, so options and positional arguments may be mixed.
  return parseOptions("run", kRunFlagSpecs, ":cyph", args, err, apply, out.positional);
}

optionParse parseChatOptions(const std::vector<std::string>& args, chatOptions& out,
                             std::FILE* err) {
  auto apply = [&](const runFlagSpec& spec, std::string value) -> std::optional<std::string> {
    if (auto shared = applySharedFlag(out, spec.id, value)) return *shared;
    switch (spec.id) {
      // The test is on optarg, not on value: "--resume=" carries an empty value and stores "",
      // while a bare "--resume" leaves optarg null and stores the sentinel.
      case 'r':
        // A bare option opens the picker; a value comes attached with "=".
        out.resume = optarg != nullptr ? value : std::string(kResumePickerSentinel);
        break;
      case kFlagSkipPermissions:
      case kFlagYolo:
        out.skip_permissions = true;
        break;
      default:
        return "unknown flag";
    }
    return std::nullopt;
  };
  std::vector<std::string> positional;  // accepted and ignored
  // The "r::" in the optstring accepts only an attached value, hence the joining of "-r abc"
  // beforehand.
  return parseOptions("kestovan", kChatFlagSpecs, ":cr::h", normalizeOptionalResumeArg(args), err,
                      apply, positional);
}

// Several words share a mode: "plan" is "ask" with the plan switch on, and "acceptEdits" is "ask"
// plus allow rules for seven editing tools. An empty text means "ask"; an unknown word fails with
// the text quoted as it was typed.
base::Result<permissionMode> parsePermissionMode(std::string_view text) {
  std::string word = base::LowerTrimmed(text);
  if (word.empty() || word == "ask" || word == "manual" || word == "default") {
    return permissionMode{.mode = "ask"};
  }
  if (word == "auto") return permissionMode{.mode = "auto"};
  if (word == "plan") return permissionMode{.mode = "ask", .plan = true};
  if (word == "yolo" || word == "bypasspermissions" || word == "bypass-permissions") {
    return permissionMode{.mode = "yolo"};
  }
  if (word == "dontask" || word == "dont-ask") return permissionMode{.mode = "dontAsk"};
  if (word == "acceptedits" || word == "accept-edits") {
    return permissionMode{.mode = "ask",
                          .allow = {"write_file", "edit_file", "multi_edit", "move_file",
                                    "notebook_edit", "delete_range", "delete_symbol"}};
  }
  return base::Fail(base::Errorf(
      "unknown permission mode {} (want manual, ask, auto, acceptEdits, dontAsk, plan, or "
      "bypassPermissions)",
      base::Quote(text)));
}

// "balanced" is the users' word and "full" the internal one; runtimeProfileWorkMode maps back for
// display.
base::Result<std::string> parseRuntimeProfile(std::string_view text) {
  std::string word = base::LowerTrimmed(text);
  if (word.empty() || word == "full" || word == "balanced") return std::string("full");
  if (word == "economy" || word == "delivery") return word;
  return base::Fail(base::Errorf("unknown runtime profile {} (want economy, balanced, or delivery)",
                                 base::Quote(text)));
}

// Never fails, unlike parseRuntimeProfile: whatever does not normalize to "economy" or "delivery"
// is shown as "balanced".
std::string runtimeProfileWorkMode(std::string_view word) {
  const std::string mode = boot::NormalizeTokenMode(word);
  return mode == "economy" || mode == "delivery" ? mode : "balanced";
}

// Entries are compared after trimming, so " a ", "b", "a" gives "a", "b". The set gets a copy,
// which leaves t free to be moved into the result.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t = base::Trimmed(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Scans each value character by character, tracking parenthesis depth. "Bash(git add, git diff)
// Read,Read" gives "Bash(git add, git diff)" and "Read": the comma and spaces inside sit at depth
// 1 and are kept, those outside end a rule, and the repeat is dropped at the end. One malformed
// value fails the whole call, rules of earlier values included.
base::Result<std::vector<std::string>> splitAllowedToolRules(
    const std::vector<std::string>& values) {
  std::vector<std::string> rules;
  for (const auto& value : values) {
    // Depth and rule start afresh for each value, so a parenthesis opened in one value cannot be
    // closed in the next.
    int depth = 0;
    bool open = false;
    std::string rule;
    // Does nothing but reset when no rule has begun, so runs of separators such as ", " add no
    // empty rules.
    auto end_rule = [&] {
      if (open) {
        std::string t(base::TrimUnicodeSpace(rule));
        if (!t.empty()) rules.push_back(std::move(t));
      }
      open = false;
      rule.clear();
    };
    for (size_t i = 0; i < value.size();) {
      size_t size = 1;
      // Decoding whole code points lets Unicode white space separate rules too; piece keeps the
      // original bytes, so the rule text is copied unchanged.
      char32_t cp = base::DecodeRune(value, i, size);
      std::string_view piece(value.data() + i, size);
      // Advanced before the branches, since several of them continue straight to the next
      // character.
      i += size;
      if (cp == U'(') {
        ++depth;
        open = true;
        rule += piece;
        continue;
      }
      if (cp == U')') {
        if (depth == 0) {
          return base::Fail(
              base::Errorf("invalid --allowed-tools value {}: unexpected ')'", base::Quote(value)));
        }
        --depth;
        open = true;
        rule += piece;
        continue;
      }
      if (depth == 0 && (cp == U',' || base::IsUnicodeSpace(cp))) {
        end_rule();
        continue;
      }
      open = true;
      rule += piece;
    }
    // Checked before the last rule is stored, so an unfinished "Bash(git" is reported and not
    // taken as a rule.
    if (depth > 0) {
      return base::Fail(
          base::Errorf("invalid --allowed-tools value {}: unclosed '('", base::Quote(value)));
    }
    // The last rule of a value has no separator behind it and is stored here.
    end_rule();
  }
  return uniqueStrings(rules);
}

// getopt_long takes an optional value only when it is attached; a separate one would count as
// positional, which the chat ignores. So "-r", "abc", "-c" becomes "-r=abc", "-c", while
// "--resume", "-c" stays as it is and opens the picker.
std::vector<std::string> normalizeOptionalResumeArg(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--resume" || a == "-r") && i + 1 < args.size() &&
        (args[i + 1].empty() || args[i + 1][0] != '-')) {
      out.push_back(a + "=" + args[i + 1]);
      // Skips the value just joined, which would otherwise be added a second time.
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace kestovan::cli
