// Comment-keeping line edits of TOML text. Every operation walks the text once, line by line,
// carrying the string state of the scanner from line to line so that lines inside multi-line
// strings are never taken for headers or keys, and assembles its result in one string.

#include "config/edit/tomledit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base/format.h"

namespace kestovan::config {
namespace {

// Compared directly with the results of find and rfind, and also used as the missing line or
// header index, so it has to stay equal to npos.
constexpr size_t kNone = std::string_view::npos;

// A one-line string left open (mode 1 or 2) does not count, so the line after it is still
// structural although its scan starts in that mode.
bool inMultilineString(const TOMLScanState& st) { return st.mode == 3 || st.mode == 4; }

// Works as a tag: scanLine compares its callback type with this one to choose the fast path at
// compile time.
struct IgnoreCode {
  void operator()(char) const {}
};

// High bit set in every byte of w that equals c (exact: no carries between bytes).
constexpr uint64_t bytesEqual(uint64_t w, char c) {
  // After the xor, a byte equal to c is 0. Adding 0x7F to the low seven bits sets the high bit
  // unless they are all 0, and the sum is at most 0xFE, so nothing carries. For c = 0x22, byte
  // 0x22 gives 0x00, then 0x7F, inverted 0x80; byte 0x23 gives 0x01, then 0x80, or-ed to 0xFF,
  // inverted 0.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = w ^ (0x0101010101010101ULL * static_cast<uint8_t>(c));
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The index of the first of the characters Cs at or after i, or n; eight bytes at a time.
template <char... Cs>
size_t skipTo(const char* p, size_t i, size_t n) {
  // The word step needs the first byte of the text in the lowest bits, so that the lowest set bit
  // belongs to the earliest match. Other byte orders use the byte loop alone, with the same
  // result.
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words only, so nothing is read at or beyond n; the byte loop below handles the last
    // seven bytes or fewer.
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      // p + i need not be aligned for a uint64_t, so the bytes are copied instead of read through
      // a cast pointer.
      std::memcpy(&w, p + i, 8);
      if (const uint64_t hit = (bytesEqual(w, Cs) | ...); hit != 0) {
        // A match in byte k sets bit 8k + 7, and the shift divides by 8: for byte 2 the lowest set
        // bit is 23, and 23 >> 3 is 2.
        return i + static_cast<size_t>(std::countr_zero(hit) >> 3);
      }
    }
  }
  while (i < n && ((p[i] != Cs) && ...)) ++i;
  return i;
}

// The scanner. Without a code callback it skips runs of ordinary characters in tight loops
// (the long multi-line system prompt of a project file is most of what it reads).
template <typename OnCode>
std::ptrdiff_t scanLine(std::string_view line, TOMLScanState& st, OnCode&& on_code) {
  // A real callback must receive each ordinary character, so only IgnoreCode may jump over runs of
  // them. The decay is needed because OnCode can be deduced as a reference type.
  constexpr bool kFast = std::is_same_v<std::decay_t<OnCode>, IgnoreCode>;
  const char* p = line.data();
  const size_t n = line.size();
  size_t i = 0;
  // Moves i past the whole run as well as measuring it, so the callers below must not advance
  // again.
  auto consumeRun = [&](char q) {
    const size_t from = i;
    while (i < n && p[i] == q) ++i;
    return i - from;
  };
  while (i < n) {
    switch (st.mode) {
      case 1:
      case 3:
        // The character after a backslash is passed over whatever it is, so \" cannot close the
        // string. The flag lives in st because the line may end right after the backslash.
        if (st.escape) {
          st.escape = 0;
          ++i;
          break;
        }
        i = skipTo<'"', '\\'>(p, i, n);
        if (i == n) break;
        if (p[i] == '\\') {
          st.escape = 1;
          ++i;
        } else if (st.mode == 1) {
          st.mode = 0;
          // A run of one or two quotes is content and the string stays open. A run of four or five
          // closes it too: the extra quotes are content standing right before the closing three.
          ++i;
        } else if (consumeRun('"') >= 3) {
          st.mode = 0;
        }
        break;
      // Literal strings know no escapes, so a backslash is not looked for and only a quote can end
      // them.
      case 2:
      case 4:
        i = skipTo<'\''>(p, i, n);
        if (i == n) break;
        if (st.mode == 2) {
          st.mode = 0;
          ++i;
        } else if (consumeRun('\'') >= 3) {
          st.mode = 0;
        }
        break;
      default: {
        if constexpr (kFast) {
          i = skipTo<'"', '\'', '#'>(p, i, n);
          if (i == n) break;
        }
        const char c = p[i];
        if (c == '"' || c == '\'') {
          // The length of the run decides: 1 opens a one-line string, 2 is an empty string and
          // leaves the mode at 0, 3 to 5 open a multi-line string whose first one or two
          // characters may be quotes, and 6 or more count as a multi-line string opened and closed
          // at once.
          const size_t run = consumeRun(c);
          if (run == 1) {
            st.mode = c == '"' ? 1 : 2;
          } else if (run >= 3 && run <= 5) {
            st.mode = c == '"' ? 3 : 4;
          }
        } else if (c == '#') {
          // The rest of the line is left unscanned, so a quote or an apostrophe in a comment
          // cannot open a string and spoil the state for the following lines.
          return static_cast<std::ptrdiff_t>(i);
        } else {
          on_code(c);
          ++i;
        }
      }
    }
  }
  return -1;
}

// Walks the lines of a text with their structural flag, one scan in all.
class LineWalker {
 public:
  explicit LineWalker(std::string_view text) : text_(text) {}

  // Returns false once the text is used up. The span's view points into the walked text, which
  // must outlive it.
  bool Next(TOMLLineSpan& line, bool& structural) {
    if (pos_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', pos_);
    const size_t end = nl == kNone ? text_.size() : nl + 1;
    line = {pos_, end, text_.substr(pos_, end - pos_)};
    // Must be read before the scan below, since the flag describes how the line begins. The line
    // that closes a multi-line string is therefore not structural, while the one that opens it is.
    structural = !inMultilineString(state_);
    scanLine(line.text, state_, IgnoreCode{});
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  TOMLScanState state_;
};

// Strips every trailing "\n" and "\r", not just one line ending.
std::string_view trimRightLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A line of its own: the text without its line ending, then "\n".
std::string asLine(std::string_view s) {
  // The result ends in exactly one "\n"; upsertTOMLSectionKey relies on this when it drops the
  // last character to put a comment there.
  std::string out(trimRightLineEnd(s));
  out += '\n';
  return out;
}

// Drops the empty lines ("\n" or "\r\n") at the end of out; returns whether out then ends with
// a line feed. The last kept line keeps its own line ending.
bool dropTrailingBlankLines(std::string& out) {
  while (!out.empty() && out.back() == '\n') {
    const size_t n = out.size();
    // The search starts before the final line feed, so it finds the end of the line before. For
    // "a\n\n" it finds index 1, the last line starts at 2 and is cut; then "a\n" has no earlier
    // line feed, starts at 0 and is kept.
    const size_t prev = n >= 2 ? out.rfind('\n', n - 2) : kNone;
    const size_t line_start = prev == kNone ? 0 : prev + 1;
    const std::string_view last = std::string_view(out).substr(line_start);
    // Only truly empty lines go; a line holding spaces or tabs counts as content and stops the
    // loop.
    if (last != "\n" && last != "\r\n") return true;
    out.resize(line_start);
  }
  return false;
}

// The text before a removed region: blank lines at its end collapse, and it ends with one line
// feed (a lone "\n" when nothing is left).
void endBeforeRemovedRegion(std::string& out) {
  if (!dropTrailingBlankLines(out)) out += '\n';
}

// A header found on a structural line: start is the byte offset of its line, and name points into
// the scanned text.
struct HeaderAt {
  size_t start = 0;
  std::string_view name;
  bool is_array = false;
};

// Headers come out in text order with rising offsets, which cutSection needs to slice the text
// from one header to the next.
std::vector<HeaderAt> structuralHeaders(std::string_view text) {
  std::vector<HeaderAt> headers;
  LineWalker walker(text);
  TOMLLineSpan line;
  bool structural = false;
  while (walker.Next(line, structural)) {
    if (!structural) continue;
    const TOMLHeaderLine h = tomlEditSectionHeader(line.text);
    if (h.ok) headers.push_back({line.start, h.name, h.is_array});
  }
  return headers;
}

// The lines and structural flags of a text in one scan.
struct ScannedLines {
  std::vector<TOMLLineSpan> spans;
  std::vector<bool> structural;
};

ScannedLines scanLines(std::string_view text) {
  ScannedLines out;
  out.spans = tomlLineSpans(text);
  out.structural = tomlStructuralLineMask(out.spans);
  return out;
}

// Where a key stands in the first table of a name: the table's header line, the next header
// line (or the line count) and the first key line of the key in between, kNone when missing.
struct SectionKeyAt {
  size_t header = kNone;
  size_t next_header = kNone;
  size_t key = kNone;
  size_t key_end = kNone;  // the last line of the key's value
};

SectionKeyAt findSectionKey(const ScannedLines& lines, std::string_view section,
                            std::string_view key) {
  const auto& spans = lines.spans;
  SectionKeyAt at;
  // The line count stands in for a missing next header, so the table's lines are header + 1 up to
  // next_header - 1 in either case.
  at.next_header = spans.size();
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!lines.structural[i]) continue;
    const TOMLHeaderLine h = tomlEditSectionHeader(spans[i].text);
    if (at.header == kNone) {
      if (h.ok && !h.is_array && h.name == section) at.header = i;
      continue;
    }
    // Any header ends the table, even that of its own sub-table, so keys of [a.b] are never found
    // under a.
    if (h.ok) {
      at.next_header = i;
      break;
    }
    if (at.key == kNone) {
      const TOMLKeyLine kv = tomlKeyValue(spans[i].text);
      if (kv.ok && kv.key == key) at.key = i;
    }
  }
  // The value's end is searched without regard to headers, so it is capped here at the last line
  // before the next one; callers can then cut up to key_end without touching that header. The key
  // lies below the header line, so next_header - 1 cannot wrap.
  if (at.key != kNone) at.key_end = std::min(tomlValueEndSpan(spans, at.key), at.next_header - 1);
  return at;
}

bool isBlankOrComment(std::string_view line) {
  const std::string_view t = base::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

// Removes (or, with a body, replaces) the first table or array of tables named `name` from the
// header at `first` on, together with the sub-tables that follow it, and removes every later
// run of headers of the same name and of its sub-tables. A table being replaced keeps its
// sub-tables: only its own lines go.
void cutSection(std::string& out, std::string_view text, const std::vector<HeaderAt>& headers,
                size_t first, std::string_view name, const std::string_view* body) {
  const bool is_array = headers[first].is_array;
  // Sub-tables of either kind belong to the section, but a header of the same name must also be of
  // the same kind: when [[x]] is cut, a plain [x] is not part of it.
  auto member = [&](const HeaderAt& h) {
    return tomlIsSubTableName(h.name, name) || (h.name == name && h.is_array == is_array);
  };
  // Neither text nor body may point into out, because it is emptied before they are copied.
  out.clear();
  out.reserve(text.size() + (body ? body->size() + 1 : 0));
  // Offset up to which the text has been copied or cut. Headers that are skipped over stay behind
  // it and are copied in one slice before the next run, or at the end.
  size_t copied = 0;
  size_t k = first;
  while (k < headers.size()) {
    if (k != first && !member(headers[k])) {
      ++k;
      continue;
    }
    size_t j = k + 1;
    // Members that follow directly join the run. For a plain table being replaced, j stays at k +
    // 1, so the region ends at the very next header even when that is a sub-table.
    if (!(k == first && body && !is_array)) {
      while (j < headers.size() && member(headers[j])) ++j;
    }
    const size_t run_end = j < headers.size() ? headers[j].start : text.size();
    out.append(text.substr(copied, headers[k].start - copied));
    if (k == first && body) {
      if (is_array) {
        // Line feeds at the end of the body shrink to one, whereas a plain table's body below goes
        // in unchanged.
        std::string_view b = *body;
        while (!b.empty() && b.back() == '\n') b.remove_suffix(1);
        out.append(b);
        out += '\n';
      } else {
        out.append(*body);
        // Without this line feed the next header would be glued to the body's last line. At the
        // end of the text nothing follows, so the body keeps its own ending.
        if (!body->empty() && body->back() != '\n' && run_end < text.size()) out += '\n';
      }
      if (!is_array) {
        // A replaced table keeps its sub-tables and everything after them.
        out.append(text.substr(run_end));
        return;
      }
    } else {
      endBeforeRemovedRegion(out);
    }
    copied = run_end;
    k = j;
  }
  out.append(text.substr(copied));
}

}  // namespace

std::vector<TOMLLineSpan> tomlLineSpans(std::string_view text) {
  std::vector<TOMLLineSpan> spans;
  // A guess of 32 bytes a line; it affects only the number of reallocations.
  spans.reserve(text.size() / 32 + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == kNone ? text.size() : nl + 1;
    spans.push_back({pos, end, text.substr(pos, end - pos)});
    pos = end;
  }
  return spans;
}

std::ptrdiff_t scanTOMLLine(std::string_view line, TOMLScanState& state,
                            const std::function<void(char)>& on_code) {
  // Calling an empty std::function would throw, and this way scans without a callback also take
  // the fast path.
  if (!on_code) return scanLine(line, state, IgnoreCode{});
  return scanLine(line, state, on_code);
}

// The state starts outside strings and runs through the spans in order, so they must begin at the
// start of the text and leave no line out.
std::vector<bool> tomlStructuralLineMask(const std::vector<TOMLLineSpan>& spans) {
  std::vector<bool> mask(spans.size());
  TOMLScanState st;
  for (size_t i = 0; i < spans.size(); ++i) {
    mask[i] = !inMultilineString(st);
    scanLine(spans[i].text, st, IgnoreCode{});
  }
  return mask;
}

// Judges the line's text alone; callers must first rule out lines inside multi-line strings, which
// can look just like headers.
TOMLHeaderLine tomlEditSectionHeader(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return {};
  if (const size_t hash = t.find('#'); hash != kNone) t = base::TrimSpace(t.substr(0, hash));
  // Tested before the single brackets, because "[[x]]" would pass that test too and yield the name
  // "[x]".
  if (t.size() >= 4 && t.starts_with("[[") && t.ends_with("]]")) {
    const std::string_view name = base::TrimSpace(t.substr(2, t.size() - 4));
    if (name.empty()) return {};
    return {name, true, true};
  }
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    const std::string_view name = base::TrimSpace(t.substr(1, t.size() - 2));
    if (name.empty()) return {};
    return {name, false, true};
  }
  return {};
}

// Like the header test, this sees one line without context, so callers check the structural flag
// first. For the line k = "v" # c it returns the key k and the value "v" with its quotes.
TOMLKeyLine tomlKeyValue(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty() || t.front() == '#') return {};
  if (const size_t hash = t.find('#'); hash != kNone) t = base::TrimSpace(t.substr(0, hash));
  const size_t eq = t.find('=');
  if (eq == kNone) return {};
  const std::string_view key = base::TrimSpace(t.substr(0, eq));
  // The dot is looked for in the raw key text, so a quoted key with a dot inside is refused as
  // well.
  if (key.empty() || key.find('.') != kNone) return {};
  return {key, base::TrimSpace(t.substr(eq + 1)), true};
}

bool tomlIsSubTableName(std::string_view name, std::string_view of) {
  // The size test comes first so that the index stays in range. With "model", the name "model.x"
  // has "." at index 5 and matches, while "models" has "s" there and does not.
  return name.size() > of.size() && name.starts_with(of) && name[of.size()] == '.';
}

size_t tomlValueEndSpan(const std::vector<TOMLLineSpan>& spans, size_t index) {
  if (index >= spans.size()) return index;
  const TOMLKeyLine kv = tomlKeyValue(spans[index].text);
  if (!kv.ok) return index;
  TOMLScanState st;
  // Brackets are counted only outside strings and comments, since the scanner passes on nothing
  // else. For the lines "a = [", "[1, 2]," and "]" the depth goes 1, then 2 and back to 1, then
  // the last bracket meets depth 1 and closes the array on the third line.
  if (kv.value.starts_with('[')) {
    int depth = 0;
    bool seen = false;
    for (size_t i = index; i < spans.size(); ++i) {
      bool closed = false;
      scanLine(spans[i].text, st, [&](char c) {
        if (c == '[') {
          ++depth;
          seen = true;
        } else if (c == ']' && seen) {
          closed = depth == 1;
          --depth;
        }
      });
      if (closed) return i;
    }
    // An array that never closes counts as its key line alone, so an edit does not swallow the
    // rest of the text. The same holds for an unclosed string below.
    return index;
  }
  // A multi-line string value ends on the line that closes it.
  for (size_t i = index; i < spans.size(); ++i) {
    scanLine(spans[i].text, st, IgnoreCode{});
    // Numbers, booleans and one-line strings leave no multi-line string open after the first line,
    // so they end at index at once.
    if (!inMultilineString(st)) return i;
  }
  return index;
}

// Starts from a fresh state, so the line must not begin inside a string. A "#" within quotes is
// passed over: k = "#a" # b gives "# b".
std::string_view tomlInlineComment(std::string_view line) {
  TOMLScanState st;
  const std::ptrdiff_t hash = scanLine(line, st, IgnoreCode{});
  if (hash < 0) return {};
  return trimRightLineEnd(line.substr(static_cast<size_t>(hash)));
}

std::vector<std::string> tomlCommentsInSpans(const std::vector<TOMLLineSpan>& spans, size_t first,
                                             size_t last) {
  std::vector<std::string> comments;
  TOMLScanState st;
  for (size_t i = first; i <= last && i < spans.size(); ++i) {
    const std::string_view text = spans[i].text;
    const std::ptrdiff_t hash = scanLine(text, st, IgnoreCode{});
    if (hash < 0) continue;
    // The indent is that of the line, not the column of the comment: a line of two spaces, "1,"
    // and "# one" yields two spaces and "# one".
    const size_t indent = std::min(text.find_first_not_of(" \t"), text.size());
    std::string c(text.substr(0, indent));
    c.append(trimRightLineEnd(text.substr(static_cast<size_t>(hash))));
    comments.push_back(std::move(c));
  }
  return comments;
}

std::string replaceTOMLSection(std::string_view text, std::string_view name,
                               std::string_view body) {
  std::string out;
  replaceTOMLSectionInto(out, text, name, body);
  return out;
}

void replaceTOMLSectionInto(std::string& out, std::string_view text, std::string_view name,
                            std::string_view body) {
  const std::vector<HeaderAt> headers = structuralHeaders(text);
  size_t found = kNone;
  // Arrays of tables are tried first, and a plain table is considered only when no array has the
  // name; a hit here keeps the second loop from running.
  for (size_t i = 0; i < headers.size() && found == kNone; ++i) {
    if (headers[i].is_array && headers[i].name == name) found = i;
  }
  for (size_t i = 0; i < headers.size() && found == kNone; ++i) {
    if (!headers[i].is_array && headers[i].name == name) found = i;
  }
  if (found != kNone) {
    cutSection(out, text, headers, found, name, &body);
    return;
  }
  out.clear();
  out.reserve(text.size() + body.size() + 2);
  out.append(text);
  // Brings the end to exactly one line feed, and the next one makes the blank line: "a = 1\n\n\n"
  // becomes "a = 1\n\n" before the body.
  if (!dropTrailingBlankLines(out)) out += '\n';
  out += '\n';
  out.append(body);
}

std::string removeTOMLSection(std::string_view text, std::string_view name) {
  const std::vector<HeaderAt> headers = structuralHeaders(text);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].name != name) continue;
    std::string out;
    cutSection(out, text, headers, i, name, nullptr);
    return out;
  }
  return std::string(text);
}

std::string upsertTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key, std::string_view key_line) {
  const std::string line = asLine(key_line);
  const ScannedLines lines = scanLines(text);
  const auto& spans = lines.spans;
  const SectionKeyAt at = findSectionKey(lines, section, key);
  if (at.header == kNone) {
    // replaceTOMLSection expects a body with its own header line, so the header is built here with
    // the key line below it.
    std::string body = "[";
    body.append(section);
    body += "]\n";
    body += line;
    return replaceTOMLSection(text, section, body);
  }

  std::string out;
  if (const size_t key_at = at.key; key_at != kNone) {
    const size_t end_at = at.key_end;
    out.reserve(text.size() + line.size());
    out.append(text.substr(0, spans[key_at].start));
    // The old value's lines all go, so their comments are collected first and written above the
    // new line, which has no room for several.
    if (end_at > key_at) {
      for (const std::string& c : tomlCommentsInSpans(spans, key_at, end_at)) {
        out += c;
        out += '\n';
      }
      out += line;
    } else if (const std::string_view c = tomlInlineComment(spans[key_at].text); !c.empty()) {
      // Leaves out the final "\n" so that the comment fits on the same line: with the old line "k
      // = 1 # c" and the new "k = 2", the result is "k = 2 # c".
      out.append(line, 0, line.size() - 1);
      out += ' ';
      out.append(c);
      out += '\n';
    } else {
      out += line;
    }
    out.append(text.substr(spans[end_at].end));
    return out;
  }

  // The key goes directly above the next header, below any blank lines or comments at the end of
  // the table.
  const size_t insert_at =
      at.next_header < spans.size() ? spans[at.next_header].start : text.size();
  out.reserve(text.size() + line.size() + 1);
  out.append(text.substr(0, insert_at));
  // Matters only when the text's last line has no line feed; the new key would otherwise run on
  // from it.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += line;
  out.append(text.substr(insert_at));
  return out;
}

std::string removeTOMLSectionKey(std::string_view text, std::string_view section,
                                 std::string_view key) {
  const ScannedLines lines = scanLines(text);
  const auto& spans = lines.spans;
  const SectionKeyAt at = findSectionKey(lines, section, key);
  if (at.key == kNone) return std::string(text);

  // Other keys stay: only the key's lines go. Otherwise the whole table goes.
  bool others = false;
  // Lines of the removed value are skipped, or a multi-line value would count as other content and
  // keep an empty table alive.
  for (size_t i = at.header + 1; i < at.next_header && !others; ++i) {
    if (i >= at.key && i <= at.key_end) continue;
    others = !isBlankOrComment(spans[i].text);
  }
  std::string out;
  out.reserve(text.size());
  if (others) {
    out.append(text.substr(0, spans[at.key].start));
    out.append(text.substr(spans[at.key_end].end));
    return out;
  }
  // Only the table's own lines go, up to the next header, so sub-tables stay. "x = 1\n\n[a]\nk =
  // 1\n\n[b]\n" without k becomes "x = 1\n[b]\n".
  out.append(text.substr(0, spans[at.header].start));
  endBeforeRemovedRegion(out);
  if (at.next_header < spans.size()) out.append(text.substr(spans[at.next_header].start));
  return out;
}

std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key,
                                     std::string_view key_line) {
  std::string out;
  replaceTOMLTopLevelFieldInto(out, text, key, key_line);
  return out;
}

void replaceTOMLTopLevelFieldInto(std::string& out, std::string_view text, std::string_view key,
                                  std::string_view key_line) {
  std::vector<TOMLLineSpan> top;
  std::vector<bool> structural;
  size_t header_start = text.size();
  LineWalker walker(text);
  TOMLLineSpan span;
  bool is_structural = false;
  while (walker.Next(span, is_structural)) {
    // The walk stops at the first header, so the keys of tables are never compared and the rest of
    // the text is not scanned.
    if (is_structural && tomlEditSectionHeader(span.text).ok) {
      header_start = span.start;
      break;
    }
    top.push_back(span);
    structural.push_back(is_structural);
  }
  std::string line(key_line);
  // Only a missing line feed is added; key_line is otherwise kept as given, so it may hold several
  // lines.
  if (line.empty() || line.back() != '\n') line += '\n';

  out.clear();
  out.reserve(text.size() + line.size() + 1);
  for (size_t i = 0; i < top.size(); ++i) {
    if (!structural[i]) continue;
    const TOMLKeyLine kv = tomlKeyValue(top[i].text);
    if (!kv.ok || kv.key != key) continue;
    // top ends before the first header, so the value's range cannot reach into a table.
    const size_t end_at = tomlValueEndSpan(top, i);
    out.append(text.substr(0, top[i].start));
    out += line;
    out.append(text.substr(top[end_at].end));
    return;
  }
  out.append(text.substr(0, header_start));
  // Text before a header is empty or ends with a line feed already, so only an insertion at the
  // very end may need one.
  if (header_start == text.size() && !out.empty() && out.back() != '\n') out += '\n';
  out += line;
  out.append(text.substr(header_start));
}

TOMLValueText tomlSectionKeyValue(std::string_view text, std::string_view section,
                                  std::string_view key) {
  LineWalker walker(text);
  TOMLLineSpan span;
  bool structural = false;
  bool inside = false;
  while (walker.Next(span, structural)) {
    if (!structural) continue;
    if (const TOMLHeaderLine h = tomlEditSectionHeader(span.text); h.ok) {
      // Set anew at each header, so a sub-table or array ends the table, and a later table of the
      // same name is searched too, unlike in findSectionKey.
      inside = !h.is_array && h.name == section;
      continue;
    }
    if (!inside) continue;
    const TOMLKeyLine kv = tomlKeyValue(span.text);
    // The value is copied and so outlives text. It is the raw text of the key line, quotes
    // included, and for a multi-line value just its first line.
    if (kv.ok && kv.key == key) return {std::string(kv.value), true};
  }
  return {};
}

bool tomlStringLiteralEquals(std::string_view value_text, std::string_view want) {
  const std::string_view t = base::TrimSpace(value_text);
  // One matching pair of quotes is removed and escapes are not decoded, so "a", 'a' and a bare a
  // all equal a. The size test stops a lone quote from serving as both ends.
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return t.substr(1, t.size() - 2) == want;
  }
  return t == want;
}

bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key) {
  LineWalker walker(text);
  TOMLLineSpan span;
  bool structural = false;
  while (walker.Next(span, structural)) {
    if (!structural) continue;
    // Past the first header no key is top-level any more, so the answer is known without reading
    // further.
    if (tomlEditSectionHeader(span.text).ok) return false;
    const TOMLKeyLine kv = tomlKeyValue(span.text);
    if (kv.ok && kv.key == key) return true;
  }
  return false;
}

bool tomlBodyHasSection(std::string_view text, std::string_view name) {
  LineWalker walker(text);
  TOMLLineSpan span;
  bool structural = false;
  while (walker.Next(span, structural)) {
    if (!structural) continue;
    const TOMLHeaderLine h = tomlEditSectionHeader(span.text);
    // The kind is not compared: [name] and [[name]] both count.
    if (h.ok && h.name == name) return true;
  }
  return false;
}

}  // namespace kestovan::config
