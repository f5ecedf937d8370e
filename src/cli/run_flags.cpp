#include "cli/run_flags.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::cli {

namespace {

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
  kFlagHelp,
};

struct runFlagSpec {
  const char* name;
  int has_arg;
  int id;
  char short_name;    // 0: none
  const char* value;  // the value's name in the listing; null for a switch
  const char* help;
};

constexpr runFlagSpec kRunFlagSpecs[] = {
    {"model", required_argument, kFlagModel, 0, "string",
     "provider name (default: config default_model)"},
    {"profile", required_argument, kFlagProfile, 0, "string",
     "runtime profile: economy | balanced | delivery (default \"balanced\")"},
    {"max-steps", required_argument, kFlagMaxSteps, 0, "int",
     "one-off max tool-call rounds (0 = automatic)"},
    {"show-thinking", no_argument, kFlagShowThinking, 0, nullptr,
     "show thinking text instead of the collapsed thinking marker"},
    {"metrics", required_argument, kFlagMetrics, 0, "string",
     "write a JSON token/cache/cost summary of the run to this path"},
    {"dir", required_argument, kFlagDir, 0, "string",
     "change to this directory first (project root); config, sandbox and file tools resolve from "
     "here"},
    {"continue", no_argument, 'c', 'c', nullptr, "resume the most recent saved session"},
    {"resume", required_argument, kFlagResume, 0, "string",
     "resume a specific session file (non-interactive; takes precedence over --continue)"},
    {"copy", no_argument, kFlagCopy, 0, nullptr,
     "with --resume/--continue: duplicate the session and continue in the copy (escape hatch when "
     "the original is held by another Kestovan process)"},
    {"effort", required_argument, kFlagEffort, 0, "string", "session reasoning effort override"},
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
    {"add-dir", required_argument, kFlagAddDir, 0, "value",
     "allow tool access to an additional directory (repeatable)"},
    {"allowed-tools", required_argument, kFlagAllowedTools, 0, "value",
     "comma or space-separated permission rules to allow"},
    {"allowedTools", required_argument, kFlagAllowedToolsAlias, 0, "value",
     "alias for --allowed-tools"},
    {"help", no_argument, 'h', 'h', nullptr, "show this help"},
};

// getopt_long's state (optind, the permutation) is process-wide.
std::mutex& runFlagParseMutex() {
  static std::mutex mu;
  return mu;
}

const runFlagSpec* runFlagByID(int id) {
  for (const auto& spec : kRunFlagSpecs) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

}  // namespace

std::string runOptionsHelp() {
  std::string out = "Usage of run:\n";
  for (const auto& spec : kRunFlagSpecs) {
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

optionParse parseRunOptions(const std::vector<std::string>& args, runOptions& out, std::FILE* err) {
  std::vector<option> longopts;
  for (const auto& spec : kRunFlagSpecs) {
    longopts.push_back(option{spec.name, spec.has_arg, nullptr, spec.id});
  }
  longopts.push_back(option{nullptr, 0, nullptr, 0});

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.emplace_back("run");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (err == nullptr) err = stderr;
  std::lock_guard lock(runFlagParseMutex());
  optind = 0;  // full re-initialisation (GNU)
  opterr = 0;  // the messages are ours, on err
  optionParse result = optionParse::kOK;
  auto fail = [&](const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    result = optionParse::kError;
  };
  // "+"-less optstring: GNU permutation, so options and positional arguments may be mixed.
  const char* optstring = ":cyph";
  while (result == optionParse::kOK) {
    int longindex = -1;
    int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), optstring, longopts.data(),
                        &longindex);
    if (c == -1) break;
    if (c == '?') {
      if (optopt != 0 && optopt < 256) {
        fail("run: unknown shorthand flag: '" + std::string(1, static_cast<char>(optopt)) + "'");
      } else {
        fail("run: unknown or ambiguous flag: " + std::string(argv[optind - 1]));
      }
      break;
    }
    if (c == ':') {
      const runFlagSpec* spec = runFlagByID(optopt);
      fail("run: flag needs an argument: --" + std::string(spec ? spec->name : argv[optind - 1]));
      break;
    }
    const runFlagSpec* spec = runFlagByID(c);
    if (spec == nullptr) {
      fail("run: unknown flag");
      break;
    }
    std::string value = optarg != nullptr ? optarg : "";
    std::string name = spec->name;
    if (c == kFlagAllowedToolsAlias) name = "allowed-tools";
    out.given.insert(name);
    switch (c) {
      case kFlagModel:
        out.model = value;
        break;
      case kFlagProfile:
        out.profile = value;
        break;
      case kFlagMaxSteps: {
        auto n = base::Atoi(base::TrimSpace(value));
        if (!n || *n < INT32_MIN || *n > INT32_MAX) {
          fail("run: invalid argument " + base::Quote(value) + " for --max-steps");
        } else {
          out.max_steps = static_cast<int>(*n);
        }
        break;
      }
      case kFlagShowThinking:
        out.show_thinking = true;
        break;
      case kFlagMetrics:
        out.metrics = value;
        break;
      case kFlagDir:
        out.dir = value;
        break;
      case 'c':
        out.continue_session = true;
        break;
      case kFlagResume:
        out.resume = value;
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
      case kFlagAddDir:
        out.add_dirs.push_back(value);
        break;
      case kFlagAllowedTools:
      case kFlagAllowedToolsAlias:
        out.allowed_tools.push_back(value);
        break;
      case 'h':
        std::fputs(runOptionsHelp().c_str(), err);
        result = optionParse::kHelp;
        break;
      default:
        fail("run: unknown flag");
        break;
    }
  }
  if (result == optionParse::kOK) {
    for (size_t i = static_cast<size_t>(optind); i + 1 < argv.size(); ++i) {
      out.positional.emplace_back(argv[i]);
    }
  }
  std::fflush(err);
  return result;
}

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

base::Result<std::string> parseRuntimeProfile(std::string_view text) {
  std::string word = base::LowerTrimmed(text);
  if (word.empty() || word == "full" || word == "balanced") return std::string("full");
  if (word == "economy" || word == "delivery") return word;
  return base::Fail(base::Errorf("unknown runtime profile {} (want economy, balanced, or delivery)",
                                 base::Quote(text)));
}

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

base::Result<std::vector<std::string>> splitAllowedToolRules(
    const std::vector<std::string>& values) {
  std::vector<std::string> rules;
  for (const auto& value : values) {
    int depth = 0;
    bool open = false;
    std::string rule;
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
      char32_t cp = base::DecodeRune(value, i, size);
      std::string_view piece(value.data() + i, size);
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
    if (depth > 0) {
      return base::Fail(
          base::Errorf("invalid --allowed-tools value {}: unclosed '('", base::Quote(value)));
    }
    end_rule();
  }
  return uniqueStrings(rules);
}

std::vector<std::string> normalizeOptionalResumeArg(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--resume" || a == "-r") && i + 1 < args.size() &&
        (args[i + 1].empty() || args[i + 1][0] != '-')) {
      out.push_back(a + "=" + args[i + 1]);
      ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace kestovan::cli
