#include "hook/normalize.h"

#include <array>

#include "base/format.h"
#include "shellparse/shellparse.h"

namespace kestovan::hook {

namespace {

bool isShellControl(char c) { return c == '&' || c == ';' || c == '<' || c == '>' || c == '|'; }

// The length of a run of one or more backslashes at s[i] directly followed by a double quote
// (the run and the quote), else 0.
size_t escapedShellQuoteLen(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && s[j] == '\\') ++j;
  if (j == i || j >= s.size() || s[j] != '"') return 0;
  return j - i + 1;
}

bool isDoubleQuoteEscapedByte(char c) {
  return c == '\n' || c == '"' || c == '$' || c == '\\' || c == '`';
}

// The text as the inside of a double-quoted section that reads back as it is: a backslash before
// every double quote, and before every backslash that the next character (or the closing
// quote) would otherwise turn into an escape.
void appendDoubleQuotedText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' ||
        (c == '\\' && (i + 1 == text.size() || isDoubleQuoteEscapedByte(text[i + 1])))) {
      out += '\\';
    }
    out += c;
  }
}

// The text after the last separator (any of seps).
std::string_view lastElement(std::string_view word, std::string_view seps) {
  const size_t at = word.find_last_of(seps);
  return at == std::string_view::npos ? word : word.substr(at + 1);
}

// Every backslash-quote pair turned into a plain double quote.
std::string unescapeJSONStyleQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inner text when script (trimmed) is longer than `more_than` and begins and ends with
// `mark`.
std::optional<std::string_view> between(std::string_view script, std::string_view mark,
                                        size_t more_than) {
  const std::string_view s = base::TrimSpace(script);
  if (s.size() <= more_than || !s.starts_with(mark) || !s.ends_with(mark)) return std::nullopt;
  return s.substr(mark.size(), s.size() - 2 * mark.size());
}

bool startsLikeJSStatement(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {
      "const ",   "const\t", "let ", "let\t", "var ",    "var\t", "import ",
      "require(", "if ",     "if(",  "try ",  "(async ", "async "};
  for (std::string_view p : kPrefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

std::optional<std::string> repairQuotedNodeEvalScript(std::string_view script) {
  for (auto trim : {trimDoubleQuotes, trimEscapedQuotes, trimBackslashEscapedQuotes}) {
    if (auto repaired = trim(script); repaired && isHookStdinNodeEval(*repaired)) return repaired;
  }
  return std::nullopt;
}

// The node word, flag and third static word of a three-word node evaluation line.
std::optional<NodeEval> staticNodeEvalWords(std::string_view line) {
  auto [words, reason] = shellparse::StaticFields(line);
  if (!reason.empty() || words.size() != 3 || !isNodeCommand(words[0]) ||
      !isNodeEvalFlag(words[1])) {
    return std::nullopt;
  }
  return NodeEval{std::move(words[0]), std::move(words[1]), std::move(words[2])};
}

bool powerShellFileRepairApplies(const SimpleFields& parsed, int file_flag) {
  for (size_t i = 0; i < parsed.fields.size(); ++i) {
    if (parsed.escaped[i] && (i == 0 || static_cast<int>(i) > file_flag)) return true;
  }
  return false;
}

}  // namespace

SimpleFields parseSimpleHookCommandFields(std::string_view raw) {
  SimpleFields out;
  if (raw.find_first_of("\r\n") != std::string_view::npos) return out;
  const std::string_view line = base::TrimSpace(raw);
  enum class Quote { kNone, kEscaped, kSingle, kDouble };
  Quote quote = Quote::kNone;
  std::string field;
  bool started = false, escaped = false;
  auto finish = [&] {
    if (!started) return;
    out.fields.push_back(std::move(field));
    out.escaped.push_back(escaped);
    field.clear();
    started = escaped = false;
  };
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    switch (quote) {
      case Quote::kNone:
        if (c == ' ' || c == '\t') {
          finish();
          ++i;
          continue;
        }
        if (isShellControl(c)) return {};
        started = true;
        if (size_t n = escapedShellQuoteLen(line, i); n > 0) {
          out.spans.emplace_back(i, i + n);
          escaped = true;
          quote = Quote::kEscaped;
          i += n;
          continue;
        }
        if (c == '\'') {
          quote = Quote::kSingle;
        } else if (c == '"') {
          quote = Quote::kDouble;
        } else {
          field += c;
        }
        ++i;
        continue;
      case Quote::kEscaped:
        if (size_t n = escapedShellQuoteLen(line, i); n > 0) {
          out.spans.emplace_back(i, i + n);
          escaped = true;
          quote = Quote::kNone;
          i += n;
          continue;
        }
        field += c;
        ++i;
        continue;
      case Quote::kSingle:
        if (c == '\'') {
          quote = Quote::kNone;
        } else {
          field += c;
        }
        ++i;
        continue;
      case Quote::kDouble:
        if (c == '\\' && i + 1 < line.size() && isDoubleQuoteEscapedByte(line[i + 1])) {
          field += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '"') {
          quote = Quote::kNone;
        } else {
          field += c;
        }
        ++i;
        continue;
    }
  }
  if (quote != Quote::kNone) return {};
  finish();
  out.ok = !out.fields.empty();
  if (!out.ok) out.spans.clear();
  return out;
}

bool isNodeCommand(std::string_view word) {
  const std::string name = base::ToLowerASCII(lastElement(word, "/"));
  return name == "node" || name == "node.exe";
}

bool isNodeEvalFlag(std::string_view flag) { return flag == "-e" || flag == "--eval"; }

bool isPowerShellCommand(std::string_view word) {
  const std::string name = base::ToLowerASCII(lastElement(word, "/\\"));
  return name == "powershell" || name == "powershell.exe" || name == "pwsh" || name == "pwsh.exe";
}

bool isHookStdinNodeEval(std::string_view script) {
  const std::string_view s = base::TrimSpace(script);
  if (s.empty() || !startsLikeJSStatement(s) || !s.contains("JSON.parse")) return false;
  return s.contains("readFileSync(0") || s.contains("readFileSync( 0") ||
         s.contains("process.stdin");
}

int powerShellFileFlagIndex(const std::vector<std::string>& fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (base::ToLowerASCII(fields[i]) == "-file") return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> trimDoubleQuotes(std::string_view script) {
  auto inner = between(script, "\"", 1);
  if (!inner) return std::nullopt;
  return std::string(*inner);
}

std::optional<std::string> trimEscapedQuotes(std::string_view script) {
  auto inner = between(script, "\\\"", 3);
  if (!inner) return std::nullopt;
  return unescapeJSONStyleQuotes(*inner);
}

std::optional<std::string> trimBackslashEscapedQuotes(std::string_view script) {
  auto inner = between(script, "\\\\\"", 5);
  if (!inner) return std::nullopt;
  return unescapeJSONStyleQuotes(*inner);
}

std::optional<NodeEval> escapedNodeEvalArgs(std::string_view line) {
  struct Prefix {
    std::string_view text, node, flag;
  };
  static constexpr std::array<Prefix, 4> kPrefixes = {{
      {"node -e ", "node", "-e"},
      {"node --eval ", "node", "--eval"},
      {"node.exe -e ", "node.exe", "-e"},
      {"node.exe --eval ", "node.exe", "--eval"},
  }};
  const std::string_view s = base::TrimSpace(line);
  for (const Prefix& p : kPrefixes) {
    if (!s.starts_with(p.text)) continue;
    auto script = trimEscapedQuotes(s.substr(p.text.size()));
    if (!script || !isHookStdinNodeEval(*script)) return std::nullopt;
    return NodeEval{std::string(p.node), std::string(p.flag), std::move(*script)};
  }
  return std::nullopt;
}

std::optional<NodeEval> repairableNodeEvalArgs(std::string_view line) {
  if (auto words = staticNodeEvalWords(line)) {
    if (auto script = repairQuotedNodeEvalScript(words->script)) {
      words->script = std::move(*script);
      return words;
    }
  }
  return escapedNodeEvalArgs(line);
}

std::optional<NodeEval> directNodeEvalArgs(std::string_view line) {
  if (auto words = staticNodeEvalWords(line)) {
    if (auto script = repairQuotedNodeEvalScript(words->script)) {
      words->script = std::move(*script);
      return words;
    }
    if (isHookStdinNodeEval(words->script)) return words;
  }
  return escapedNodeEvalArgs(line);
}

std::string shellDoubleQuote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 8);
  for (size_t i = 0, n; i < text.size(); i += n) {
    const char32_t r = base::DecodeRune(text, i, n);
    if (r == '"' || r == '$' || r == '\\' || r == '`') out += '\\';
    if (r == 0xFFFD && n == 1) {
      base::AppendRune(out, r);
    } else {
      out.append(text.substr(i, n));
    }
  }
  out += '"';
  return out;
}

std::string shellField(std::string_view word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/' || c == ':';
  };
  if (word.empty() || !std::all_of(word.begin(), word.end(), plain)) return shellDoubleQuote(word);
  return std::string(word);
}

std::string renderNodeEvalCommand(const NodeEval& eval) {
  return shellField(eval.node) + " " + shellField(eval.flag) + " " + shellDoubleQuote(eval.script);
}

std::optional<std::string> normalizeStaticNodeEval(std::string_view line) {
  auto eval = repairableNodeEvalArgs(line);
  if (!eval) return std::nullopt;
  return renderNodeEvalCommand(*eval);
}

std::optional<std::string> normalizeEscapedNodeEval(std::string_view line) {
  auto eval = escapedNodeEvalArgs(line);
  if (!eval) return std::nullopt;
  return renderNodeEvalCommand(*eval);
}

std::optional<PowerShellFileParse> repairablePowerShellFileParse(std::string_view line) {
  SimpleFields parsed = parseSimpleHookCommandFields(line);
  if (!parsed.ok || parsed.fields.size() <= 2 || !isPowerShellCommand(parsed.fields[0])) {
    return std::nullopt;
  }
  const int file_flag = powerShellFileFlagIndex(parsed.fields);
  if (file_flag < 0 || static_cast<size_t>(file_flag) + 1 >= parsed.fields.size()) {
    return std::nullopt;
  }
  if (!powerShellFileRepairApplies(parsed, file_flag)) return std::nullopt;
  return PowerShellFileParse{std::move(parsed.fields), std::move(parsed.spans)};
}

std::optional<std::pair<std::string, std::vector<std::string>>> repairablePowerShellFileArgs(
    std::string_view line) {
  auto parsed = repairablePowerShellFileParse(line);
  if (!parsed) return std::nullopt;
  std::vector<std::string> args(std::make_move_iterator(parsed->fields.begin() + 1),
                                std::make_move_iterator(parsed->fields.end()));
  return std::pair{std::move(parsed->fields[0]), std::move(args)};
}

std::optional<std::string> normalizeEscapedPowerShellFile(std::string_view line) {
  auto parsed = repairablePowerShellFileParse(line);
  if (!parsed || parsed->spans.empty()) return std::nullopt;
  // Spans come in pairs, the opening and the closing run of each escaped section. The section
  // becomes a plain double-quoted one, its text escaped where double quotes would read it
  // otherwise, so that the line splits into the same fields and nothing is left to repair.
  const std::string_view trimmed = base::TrimSpace(line);
  std::string out;
  out.reserve(trimmed.size());
  size_t at = 0;
  for (size_t k = 0; k + 1 < parsed->spans.size(); k += 2) {
    const auto [open, body] = parsed->spans[k];
    const auto [close, end] = parsed->spans[k + 1];
    out.append(trimmed.substr(at, open - at));
    out += '"';
    appendDoubleQuotedText(out, trimmed.substr(body, close - body));
    out += '"';
    at = end;
  }
  out.append(trimmed.substr(at));
  return out;
}

std::string NormalizeCommand(std::string_view line) {
  if (auto out = normalizeStaticNodeEval(line)) return std::move(*out);
  if (auto out = normalizeEscapedNodeEval(line)) return std::move(*out);
  if (auto out = normalizeEscapedPowerShellFile(line)) return std::move(*out);
  return std::string(line);
}

}  // namespace kestovan::hook
