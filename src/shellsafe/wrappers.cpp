// The programs that run another command: which words of their own come first, and where the
// command they run begins. Options are read the way getopt reads them for these programs (all of
// them stop at their first operand), but only the options each program has: an unknown one, an
// abbreviated long one or a missing value means the command cannot be found, which every caller
// treats as the cautious case.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::shellsafe {
namespace {

using Args = std::span<const std::string>;
using Names = std::initializer_list<std::string_view>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool named(std::string_view word, Names names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// The options of one wrapper.
struct Options {
  std::string_view flags;   // short options without a value
  std::string_view valued;  // short options with a value, attached or in the next word
  Names long_flags = {};
  Names long_valued = {};
};

// Consumes the option word args[i] (it begins with "-" and is neither "-" nor "--") and its
// value; the index of the next word, or std::nullopt when the option is unknown or its value is
// missing.
std::optional<size_t> skipOption(Args args, size_t i, const Options& o) {
  std::string_view w = args[i];
  if (w.starts_with("--")) {
    const size_t eq = w.find('=');
    const std::string_view name = w.substr(0, eq);
    if (named(name, o.long_valued)) {
      if (eq != std::string_view::npos) return i + 1;
      if (i + 1 >= args.size()) return std::nullopt;
      return i + 2;
    }
    if (eq == std::string_view::npos && named(name, o.long_flags)) return i + 1;
    return std::nullopt;
  }
  for (size_t k = 1; k < w.size(); k++) {
    const char c = w[k];
    if (o.valued.find(c) != std::string_view::npos) {
      if (k + 1 < w.size()) return i + 1;  // "-sKILL": the rest of the word is the value
      if (i + 1 >= args.size()) return std::nullopt;
      return i + 2;
    }
    if (o.flags.find(c) == std::string_view::npos) return std::nullopt;
  }
  return i + 1;
}

bool isOption(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// The index of the first operand after the options, "--" consumed; std::nullopt for a bad option.
std::optional<size_t> skipOptions(Args args, const Options& o) {
  size_t i = 0;
  while (i < args.size() && isOption(args[i])) {
    if (args[i] == "--") return i + 1;
    std::optional<size_t> next = skipOption(args, i, o);
    if (!next) return std::nullopt;
    i = *next;
  }
  return i;
}

// nice also takes the adjustment as an option of its own: "-5", "--5" (that is -5), "-+5".
std::optional<size_t> skipNiceOptions(Args args) {
  const Options o{.valued = "n", .long_valued = {"--adjustment"}};
  size_t i = 0;
  while (i < args.size() && isOption(args[i])) {
    const std::string_view w = args[i];
    if (w == "--") return i + 1;
    const size_t digit = (w[1] == '-' || w[1] == '+') ? 2 : 1;
    if (digit < w.size() && isDigit(w[digit])) {
      i++;
      continue;
    }
    std::optional<size_t> next = skipOption(args, i, o);
    if (!next) return std::nullopt;
    i = *next;
  }
  return i;
}

// A duration as timeout reads one: a decimal number with an optional unit s, m, h or d.
bool isDuration(std::string_view w) {
  if (!w.empty() && (w.back() == 's' || w.back() == 'm' || w.back() == 'h' || w.back() == 'd')) {
    w.remove_suffix(1);
  }
  const size_t dot = w.find('.');
  if (dot != std::string_view::npos && w.find('.', dot + 1) != std::string_view::npos) return false;
  return std::any_of(w.begin(), w.end(), isDigit) &&
         std::all_of(w.begin(), w.end(), [](char c) { return c == '.' || isDigit(c); });
}

// A CPU mask ("0x3", "ff") or CPU list ("0,1", "0-3:2") as taskset reads them.
bool isCPUMask(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' ||
           c == ',' || c == '-' || c == ':';
  });
}

bool isNumber(std::string_view w) { return !w.empty() && std::all_of(w.begin(), w.end(), isDigit); }

// The wrapped command's start in args (the words after the wrapper), std::nullopt when it
// cannot be found; kNotWrapper is reported through not_wrapper.
std::optional<size_t> commandStart(std::string_view name, Args args, bool& not_wrapper) {
  if (name == "env") {
    std::optional<Args> wrapped = UnwrapEnvArguments(args);
    if (!wrapped) return std::nullopt;
    return args.size() - wrapped->size();
  }
  if (name == "nohup") {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-")) i++;
    return i;
  }
  if (name == "builtin" || name == "sudo") {
    // sudo's options change whose rights and which shell the command gets: none is looked
    // through.
    return skipOptions(args, {});
  }
  if (name == "exec") return skipOptions(args, {.flags = "cl", .valued = "a"});
  if (name == "nice") return skipNiceOptions(args);
  if (name == "time") {
    return skipOptions(args, {.flags = "apqv",
                              .valued = "fo",
                              .long_flags = {"--append", "--portability", "--quiet", "--verbose"},
                              .long_valued = {"--format", "--output"}});
  }
  if (name == "stdbuf") {
    return skipOptions(args, {.valued = "ioe", .long_valued = {"--input", "--output", "--error"}});
  }
  if (name == "setsid") {
    return skipOptions(args, {.flags = "cfw", .long_flags = {"--ctty", "--fork", "--wait"}});
  }
  if (name == "ionice") {
    // "-p", "-P" and "-u" name processes to change instead of a command: not options here.
    return skipOptions(args, {.flags = "t",
                              .valued = "cn",
                              .long_flags = {"--ignore"},
                              .long_valued = {"--class", "--classdata"}});
  }
  if (name == "timeout") {
    std::optional<size_t> i =
        skipOptions(args, {.flags = "fpv",
                           .valued = "ks",
                           .long_flags = {"--foreground", "--preserve-status", "--verbose"},
                           .long_valued = {"--kill-after", "--signal"}});
    if (!i || *i >= args.size() || !isDuration(args[*i])) return std::nullopt;
    return *i + 1;
  }
  if (name == "chrt") {
    // "-p" changes a running process and "-m" only prints: no command either way.
    std::optional<size_t> i = skipOptions(
        args, {.flags = "abdfiorRv",
               .valued = "TPD",
               .long_flags = {"--all-tasks", "--batch", "--deadline", "--fifo", "--idle", "--other",
                              "--rr", "--reset-on-fork", "--verbose"},
               .long_valued = {"--sched-runtime", "--sched-period", "--sched-deadline"}});
    if (!i) return std::nullopt;
    // The priority may be left out for the policies without one; a word that is not a number is
    // then the command.
    if (*i < args.size() && isNumber(args[*i])) return *i + 1;
    return i;
  }
  if (name == "taskset") {
    std::optional<size_t> i =
        skipOptions(args, {.flags = "ac", .long_flags = {"--all-tasks", "--cpu-list"}});
    if (!i || *i >= args.size() || !isCPUMask(args[*i])) return std::nullopt;
    return *i + 1;
  }
  if (name == "flock") {
    std::optional<size_t> i =
        skipOptions(args, {.flags = "sexnuoF",
                           .valued = "wE",
                           .long_flags = {"--shared", "--exclusive", "--unlock", "--nonblock",
                                          "--nb", "--close", "--no-fork", "--verbose"},
                           .long_valued = {"--timeout", "--wait", "--conflict-exit-code"}});
    if (!i || *i >= args.size()) return std::nullopt;
    const size_t cmd = *i + 1;  // past the lock file
    // "flock FILE -c TEXT" runs TEXT through the shell.
    if (cmd < args.size() && (args[cmd] == "-c" || args[cmd] == "--command")) return std::nullopt;
    return cmd;
  }
  not_wrapper = true;
  return std::nullopt;
}

}  // namespace

Unwrapped UnwrapCommandWrapper(std::string_view name, std::span<const std::string> words) {
  if (words.empty()) return {};
  const Args args = words.subspan(1);
  if (name == "command") {
    std::optional<Args> wrapped = UnwrapCommandArguments(args);
    if (!wrapped) return {.step = UnwrapStep::kFailed};
    if (wrapped->empty()) return {.step = UnwrapStep::kLookup};
    const bool options = wrapped->size() != args.size();
    return {.step = UnwrapStep::kUnwrapped, .words = *wrapped, .options = options};
  }
  bool not_wrapper = false;
  std::optional<size_t> start = commandStart(name, args, not_wrapper);
  if (not_wrapper) return {};
  if (!start || *start >= args.size()) return {.step = UnwrapStep::kFailed};
  const Args skipped = args.first(*start);
  const bool options = std::any_of(skipped.begin(), skipped.end(),
                                   [](const std::string& w) { return w.starts_with("-"); });
  return {.step = UnwrapStep::kUnwrapped, .words = args.subspan(*start), .options = options};
}

std::optional<std::span<const std::string>> UnwrapEnvArguments(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string w = base::ToLowerASCII(args[i]);
    if (w == "-i" || w == "--ignore-environment" || w == "-0" || w == "--null") {
      i++;
    } else if (w == "-u" || w == "--unset" || w == "-c" || w == "--chdir") {
      if (args.size() - i < 2) return std::nullopt;
      i += 2;
    } else if (w.starts_with("--unset=") || w.starts_with("--chdir=")) {
      i++;
    } else if (w.starts_with("-")) {
      return std::nullopt;
    } else if (w.find('=') != std::string::npos) {
      i++;  // a variable assignment
    } else {
      return args.subspan(i);
    }
  }
  return std::nullopt;
}

std::optional<std::span<const std::string>> UnwrapCommandArguments(
    std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string w = base::ToLowerASCII(args[i]);
    if (w == "-p") continue;
    if (w == "-v") return std::span<const std::string>();
    if (w.starts_with("-")) return std::nullopt;
    return args.subspan(i);
  }
  return std::nullopt;
}

}  // namespace kestovan::shellsafe
