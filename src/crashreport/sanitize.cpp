// The redaction rules and the stack reduction of crash reports.
#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "crashreport/crashreport.h"

namespace kestovan::crashreport {

namespace {

struct Rule {
  RE2 pattern;
  std::string rewrite;
};

// Latin-1 mode: an invalid UTF-8 byte still matches a negated class, as it would in a rune-wise
// engine, so a user name with a stray byte cannot slip past rule 1. Every pattern is ASCII, and
// "\b" and "\s" are ASCII either way.
RE2::Options ruleOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// In this order: rule 3 turns "Authorization: Bearer <token>" into "... Bearer [redacted]" before
// rule 4 takes the pair, and the long-run rules 9 and 10 come last.
const std::array<Rule, 10>& rules() {
  static const RE2::Options opts = ruleOptions();
  static const std::array<Rule, 10> all = {{
      {RE2(R"re((?i)([a-z]:\\users\\|/(?:home|users)/)[^/\\:\s"']+)re", opts), R"(\1_)"},
      {RE2(R"re(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)re", opts),
       "[redacted-email]"},
      {RE2(R"re((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{16,})re", opts), "Bearer [redacted]"},
      {RE2(R"re((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|authorization|secret|password|passwd|pwd|token)\b\s*[:=]\s*(?:bearer\s+)?["']?[^"'\s,;]+["']?)re",
           opts),
       R"(\1=[redacted])"},
      {RE2(R"re(\b[A-Z][A-Z0-9_]*(?:API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|SECRET|TOKEN|PASSWORD|PASSWD|PWD)[A-Z0-9_]*\b)re",
           opts),
       "[redacted-env]"},
      {RE2(R"re(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)re", opts), "[redacted-jwt]"},
      {RE2(R"re(\b(?:sk|rk)-(?:proj-)?[A-Za-z0-9_-]{16,}\b)re", opts), "[redacted-key]"},
      {RE2(R"re(\b[0-9a-fA-F]{32,}\b)re", opts), "[redacted-hex]"},
      {RE2(R"re([A-Za-z0-9+/]{40,}={0,2})re", opts), "[redacted-token]"},
      {RE2(R"re(\b[A-Za-z0-9_-]{48,}\b)re", opts), "[redacted-token]"},
  }};
  return all;
}

// The source files a stack names: a run of non-blank characters ending in the file's name and
// extension, a colon and the line number.
const RE2& sourceReference() {
  static const RE2 re(R"re(\S+\.(?:cpp|cc|cxx|c|h|hpp):[0-9]+)re", ruleOptions());
  return re;
}

const RE2& sourceExtensionColon() {
  static const RE2 re(R"re(\.(?:cpp|cc|cxx|c|h|hpp):)re", ruleOptions());
  return re;
}

constexpr std::string_view kElided = "(...)";
constexpr std::string_view kPathPrefix = "<path>/";

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string reduceFrameLine(std::string_view line) {
  std::string_view trimmed = base::TrimUnicodeSpace(line);
  if (trimmed.empty()) return std::string(line);
  re2::StringPiece whole;
  if (sourceReference().Match(re2::StringPiece(trimmed.data(), trimmed.size()), 0, trimmed.size(),
                              RE2::UNANCHORED, &whole, 1)) {
    std::string file(whole.data(), whole.size());
    for (char& c : file) {
      if (c == '\\') c = '/';
    }
    if (size_t slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
    return "\t" + std::string(kPathPrefix) + file;
  }
  if (size_t paren = trimmed.find('('); paren != std::string_view::npos && paren > 0) {
    std::string_view head = trimmed.substr(0, paren);
    // A frame named by its object file ("/usr/lib/…/libc.so.6(+0x29d90)"): only the file's name
    // stays, as for source references; a full path may name a user's folders anywhere.
    if (head.front() == '/') head.remove_prefix(head.rfind('/') + 1);
    return (trimmed.front() == '/' ? std::string(kPathPrefix) : std::string()) + std::string(head) +
           std::string(kElided);
  }
  return std::string(line);
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A function template's demangled name starts with its return type: the qualified name is what
// follows the last space outside template brackets.
std::string_view withoutReturnType(std::string_view function) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < function.size(); ++i) {
    if (function[i] == '<') {
      ++depth;
    } else if (function[i] == '>' && depth > 0) {
      --depth;
    } else if (function[i] == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  return function.substr(start);
}

}  // namespace

std::string clip(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The longest prefix that is valid UTF-8 ends before the first sequence that is broken or
  // would cross the limit.
  size_t end = 0;
  while (end < limit) {
    size_t size = 0;
    char32_t cp = base::DecodeRune(text, end, size);
    bool invalid = cp == U'\uFFFD' && size != 3;
    if (invalid || end + size > limit) break;
    end += size;
  }
  return std::string(text.substr(0, end));
}

std::string sanitizeText(std::string_view text, size_t limit) {
  std::string out(text);
  for (const Rule& rule : rules()) RE2::GlobalReplace(&out, rule.pattern, rule.rewrite);
  return clip(base::TrimUnicodeSpace(out), limit);
}

std::string sanitizeStack(std::string_view stack) {
  std::string text = sanitizeText(stack, 16384);
  std::string out;
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out += '\n';
    first = false;
    out += reduceFrameLine(line);
  }
  return clip(base::TrimUnicodeSpace(out), 8192);
}

std::string topFrame(std::string_view sanitized_stack) {
  std::string function;
  std::string fallback;
  for (std::string_view line : splitLines(sanitized_stack)) {
    std::string_view trimmed = base::TrimUnicodeSpace(line);
    if (trimmed.ends_with(kElided)) {
      function =
          std::string(base::TrimUnicodeSpace(trimmed.substr(0, trimmed.size() - kElided.size())));
      continue;
    }
    if (!hasPrefix(trimmed, kPathPrefix) ||
        !RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()),
                           sourceExtensionColon())) {
      continue;
    }
    std::string frame =
        function.empty() ? std::string(trimmed) : function + " " + std::string(trimmed);
    if (!isCrashCaptureFrame(function)) return clip(frame, 300);
    function.clear();
    if (fallback.empty()) fallback = std::move(frame);
  }
  return clip(fallback, 300);
}

bool isCrashCaptureFrame(std::string_view function) {
  if (function.empty()) return false;
  // The sanitiser's interceptors wrap some of the run time's entry points under their own names.
  for (std::string_view wrapper : {"___interceptor_", "__interceptor_"}) {
    if (hasPrefix(function, wrapper)) {
      function.remove_prefix(wrapper.size());
      break;
    }
  }
  function = withoutReturnType(function);
  // The run time taking the failure down: raising and unwinding, terminate, abort and the signal.
  static constexpr std::array<std::string_view, 22> kExact = {
      "__cxa_throw",
      "__cxa_rethrow",
      "__cxa_call_terminate",
      "__cxa_call_unexpected",
      "__cxa_begin_catch",
      "abort",
      "__GI_abort",
      "raise",
      "__GI_raise",
      "gsignal",
      "pthread_kill",
      "__pthread_kill",
      "__pthread_kill_implementation",
      "__pthread_kill_internal",
      "__restore_rt",
      "killpg",
      // The calls that take the stack: glibc's and libbacktrace's.
      "backtrace",
      "__backtrace",
      "__GI___backtrace",
      "backtrace_full",
      "backtrace_simple",
      "backtrace_pcinfo",
  };
  for (std::string_view name : kExact) {
    if (function == name) return true;
  }
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "_Unwind_",
      "__gxx_personality",
      "__cxxabiv1::",
      // The standard library: terminate, rethrow_exception, and the checks that raise a failure
      // (vector::at, stoi, optional::value), whose header frames carry file lines of their own.
      "std::",
      "__gnu_cxx::",
      // CaptureStack and its helpers.
      "kestovan::crashreport::CaptureStack",
      // The handlers of the top-level crash capture (runWithCrashCapture's file).
      "kestovan::cli::{anonymous}::crash",
  };
  for (std::string_view prefix : kPrefixes) {
    if (hasPrefix(function, prefix)) return true;
  }
  return false;
}

}  // namespace kestovan::crashreport
