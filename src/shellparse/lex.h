// Character classes, reserved-word stops, word modes and the look-ahead scans of the shell
// parser. Internal to the package.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace kestovan::shellparse::lex {

constexpr size_t kNpos = std::string_view::npos;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that end an unquoted word ('\0' stands for the end of the text).
inline bool IsMeta(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>':
    case '\0':
      return true;
    default:
      return false;
  }
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
inline bool IsSpecialParam(char c) { return c != '\0' && std::strchr("@*#?-$!", c) != nullptr; }

enum Stop : unsigned {
  kStopParen = 1u << 0,     // ")"
  kStopBrace = 1u << 1,     // "}"
  kStopThen = 1u << 2,      // "then"
  kStopElse = 1u << 3,      // "elif", "else", "fi"
  kStopFi = 1u << 4,        // "fi"
  kStopDo = 1u << 5,        // "do"
  kStopDone = 1u << 6,      // "done"
  kStopEsac = 1u << 7,      // "esac"
  kStopCaseItem = 1u << 8,  // ";;", ";&", ";;&"
};

inline bool IsStopWord(std::string_view rw, unsigned stops) {
  if (rw == "}") return stops & kStopBrace;
  if (rw == "then") return stops & kStopThen;
  if (rw == "elif" || rw == "else") return stops & kStopElse;
  if (rw == "fi") return stops & (kStopElse | kStopFi);
  if (rw == "do") return stops & kStopDo;
  if (rw == "done") return stops & kStopDone;
  if (rw == "esac") return stops & kStopEsac;
  return false;
}

inline bool IsCompoundStart(std::string_view rw) {
  return rw == "{" || rw == "if" || rw == "while" || rw == "until" || rw == "for" ||
         rw == "select" || rw == "case" || rw == "[[" || rw == "function";
}

enum class Mode {
  kNormal,     // an unquoted word: ends at blanks and operators
  kTestRegex,  // the right side of "=~": parentheses and "|" belong to the word
  kDblQuote,   // inside "...": ends at the closing quote
  kHeredoc,    // an unquoted here-document body: up to the end of the text
  kParam,      // after the operator of ${...}: ends at the closing brace
  kParamInDq,  // the same inside double quotes, where single quotes are plain characters
  kArith,      // arithmetic text: up to the end of the text
};

// ---- Look-ahead scans over the text ----

// With k at a backslash or a quote: the offset just past the escaped character or the quoted
// text, or kNpos when the quote does not close. Inside double quotes a backslash escapes the
// next character.
inline size_t SkipQuotedSpan(std::string_view src, size_t k) {
  switch (src[k]) {
    case '\\':
      return k + 2;
    case '\'': {
      size_t e = src.find('\'', k + 1);
      return e == kNpos ? kNpos : e + 1;
    }
    default:  // '"'
      ++k;
      while (k < src.size() && src[k] != '"') k += src[k] == '\\' ? 2 : 1;
      return k >= src.size() ? kNpos : k + 1;
  }
}

// Steps from k over the text, skipping quoted spans whole; `step(at, c)` sees each character
// outside them and ends the scan with its result, or lets it go on with nullopt. kNpos when
// the text ends first or a quote does not close.
template <class Step>
size_t ScanUnquoted(std::string_view src, size_t k, Step step) {
  while (k < src.size()) {
    char c = src[k];
    if (c == '\\' || c == '\'' || c == '"') {
      k = SkipQuotedSpan(src, k);  // kNpos, past the end, when a quote does not close
      continue;
    }
    if (std::optional<size_t> done = step(k, c)) return *done;
    ++k;
  }
  return kNpos;
}

// With k just after "((": the position of the first ")" of the matching "))", or kNpos when
// the parentheses do not close as "))" (then the text is command substitution or subshells).
inline size_t ArithEnd(std::string_view src, size_t k) {
  int depth = 0;
  return ScanUnquoted(src, k, [&](size_t at, char c) -> std::optional<size_t> {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return at + 1 < src.size() && src[at + 1] == ')' ? at : kNpos;
      --depth;
    }
    return std::nullopt;
  });
}

// With k at "[": the position of the matching "]", or kNpos.
inline size_t ScanBracket(std::string_view src, size_t k) {
  int depth = 0;
  return ScanUnquoted(src, k, [&](size_t at, char c) -> std::optional<size_t> {
    if (c == '\n') return kNpos;
    if (c == '[') ++depth;
    if (c == ']' && --depth == 0) return at;
    return std::nullopt;
  });
}

}  // namespace kestovan::shellparse::lex
