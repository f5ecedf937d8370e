// Formatting helpers for message placeholders, in the style of Go's fmt verbs.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::base {

// The %q form of s: double quotes, backslash escapes for \a \b \f \n \r \t \v \\ \", \xNN for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable characters.
std::string Quote(std::string_view s);
// s as one word of a POSIX shell: in single quotes, each "'" written as "'\\''".
std::string ShellQuote(std::string_view s);
// A decimal integer as Go's strconv.Atoi reads it: an optional sign, then digits. Fails with
// `strconv.Atoi: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<int64_t> Atoi(std::string_view text);

// The %v form of a list: items separated by single spaces inside square brackets: "[a b c]".
template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
// A duration in Go's notation: "2m0s", "1h2m3s", "1.5s", "250ms", "1.5\u00b5s", "7ns", "0s",
// "-5s" (hours, minutes and seconds from one second up; one unit with a fraction below).
std::string FormatDuration(std::chrono::nanoseconds d);
// A duration in the same notation, as Go's time.ParseDuration reads it: an optional sign, then
// one or more decimal numbers (a fraction allowed) each followed by a unit ("ns", "us", "\u00b5s",
// "\u03bcs", "ms", "s", "m", "h"), such as "300ms", "1.5h" or "2h45m"; "0" needs no unit. Fails
// with `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`; a value beyond the 64-bit nanosecond range
// is invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

std::string_view TrimSpace(std::string_view s);
// TrimSpace as a string of its own, and the same lower-cased (ASCII).
std::string Trimmed(std::string_view s);
std::string LowerTrimmed(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Decodes one UTF-8 code point at s[i]: returns the code point (or U+FFFD for an invalid byte)
// and sets `size` to the bytes consumed (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);
// Appends the UTF-8 encoding of cp.
void AppendRune(std::string& out, char32_t cp);
// The number of code points of s, an invalid byte counting as one (utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// The first n code points of s (all of s when it has no more).
std::string_view FirstRunes(std::string_view s, size_t n);

// s with & ' < > " written as &amp; &#39; &lt; &gt; &#34; (html.EscapeString).
std::string EscapeHTML(std::string_view s);

}  // namespace kestovan::base
