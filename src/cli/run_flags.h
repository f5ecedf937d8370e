// The options of the one-shot run ("kestovan run", "-p") and of the chat, and the small parsers
// the command-line front ends share: permission mode, runtime profile, allowed-tool rules and the
// optional value of "--resume".
//
// The option parsers are a thin wrapper over getopt_long: GNU rules (long options with "=" or the
// next argument as value, one-letter short forms, unique prefixes of long options, options and
// positional arguments mixed, "--" ends the options) with the parser's own messages on standard
// error. getopt_long keeps process-wide state, so the parsers hold a lock while they parse.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::cli {

// The value of a bare "--resume"/"-r" of the chat: the session picker opens.
inline constexpr std::string_view kResumePickerSentinel = "__kestovan_resume_picker__";

// The options the one-shot run and the chat share.
struct frontEndOptions {
  std::string model;
  std::string profile = "balanced";
  int max_steps = 0;
  std::string dir;
  bool continue_session = false;
  std::string resume;
  bool copy = false;
  std::string effort;
  std::string permission_mode = "ask";
  std::vector<std::string> add_dirs;
  std::vector<std::string> allowed_tools;  // "--allowed-tools" and "--allowedTools" together
};

struct runOptions : frontEndOptions {
  bool show_thinking = false;
  std::string metrics;
  bool auto_approve = false;
  bool print = false;
  bool events_jsonl = false;
  std::string output_format = "text";
  std::vector<std::string> positional;
  // Long names of the options given on the command line ("permission-mode", ...).
  std::set<std::string> given;

  bool Given(std::string_view name) const { return given.contains(std::string(name)); }
};

// How a parse ended: parsed, or refused (a parse error or a help request) after the parser
// printed its own text to err. Either refusal exits 2.
enum class optionParse { kOK, kError, kHelp };

// One option of a GNU-style option set: its long name, getopt_long's argument kind, its id (the
// short letter when there is one, else a number of the set's own), short letter (0: none), the
// value's name in the listing (null for a switch) and its help text.
struct runFlagSpec {
  const char* name;
  int has_arg;
  int id;
  char short_name;
  const char* value;
  const char* help;
};

// The value of an option, or the text of its failure.
using flagApply = std::function<std::optional<std::string>(const runFlagSpec&, std::string)>;

// GNU parsing of args under the set's name (which heads the parser's messages and the listing):
// apply receives each option with its value; "-h"/"--help" prints the listing to err. The
// arguments that are no options go to positional. Failures are printed to err, one line.
optionParse parseOptions(std::string_view set, std::span<const runFlagSpec> specs,
                         const char* optstring, const std::vector<std::string>& args,
                         std::FILE* err, const flagApply& apply,
                         std::vector<std::string>& positional);

// Parses the arguments after "run". Help ("--help", "-h") prints the option listing to err.
optionParse parseRunOptions(const std::vector<std::string>& args, runOptions& out, std::FILE* err);
// The listing of the run's options with their help texts.
std::string runOptionsHelp();

// The options of the interactive chat ("kestovan", "kestovan chat", "-c", "-r ...").
// resume is kResumePickerSentinel for a bare "--resume"/"-r".
struct chatOptions : frontEndOptions {
  bool skip_permissions = false;  // "--dangerously-skip-permissions", "--yolo"
};

// Parses the chat's arguments (optional "--resume" values joined first; positional arguments
// are ignored). Help prints the option listing to err.
optionParse parseChatOptions(const std::vector<std::string>& args, chatOptions& out,
                             std::FILE* err);
std::string chatOptionsHelp();

// A permission mode word as approval mode, plan switch and extra allow rules.
struct permissionMode {
  std::string mode;  // "ask", "auto", "yolo" or "dontAsk"
  bool plan = false;
  std::vector<std::string> allow;

  bool operator==(const permissionMode&) const = default;
};
base::Result<permissionMode> parsePermissionMode(std::string_view text);

// A "--max-steps" value as a round count: none on success; otherwise the failure text (the value
// is no integer or lies outside the int range).
std::optional<std::string> parseMaxSteps(const std::string& value, int& out);

// "economy", "full" ("balanced" and empty included) or "delivery".
base::Result<std::string> parseRuntimeProfile(std::string_view text);
// The work mode users see for a profile word: "economy", "delivery", anything else (the internal
// "full" included) "balanced".
std::string runtimeProfileWorkMode(std::string_view word);

// The rules of "--allowed-tools" values: commas and white space separate rules outside
// parentheses; the rules of all values de-duplicated.
base::Result<std::vector<std::string>> splitAllowedToolRules(
    const std::vector<std::string>& values);

// Each entry trimmed; empty ones and repeats dropped, first occurrences in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& items);

// Joins "--resume"/"-r" with a following argument that is empty or is no option into one
// "--resume=<value>" ("-r=<value>") argument; a bare one stays as it is.
std::vector<std::string> normalizeOptionalResumeArg(const std::vector<std::string>& args);

}  // namespace kestovan::cli
