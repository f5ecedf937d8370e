/*
 * Replaces one piece of text in a file's content and moves such files between their stored
 * encoding and UTF-8. An edit passes through matchLineEndings, which settles the line-ending form,
 * then a literal search, and only with no hit there a line-by-line fuzzy search. Both searches
 * yield ascending byte ranges of the unchanged content, which replaceRanges splices in one pass.
 * The error builders scan the same content again to say where a failed edit came close. Line
 * segments and normalised lines are views into the caller's content, so it must stay alive and
 * unchanged while they are in use.
 */
#include "tool/builtin/editmatch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"

namespace kestovan::tool::builtin {

namespace enc = fileutil::encoding;

// For UTF8 and Unknown, exact keeps its default of true; for other kinds the cost is a second full
// conversion and a comparison.
EncodedText decodeEncoded(std::string_view bytes, enc::Kind kind) {
  EncodedText out;
  out.kind = kind;
  out.text = enc::Decode(bytes, kind);
  // UTF-8 and undetermined data decode to their own bytes; every other kind is checked, so that
  // a conversion that loses bytes is known before anything is written.
  if (kind != enc::Kind::UTF8 && kind != enc::Kind::Unknown) {
    out.exact = enc::Encode(out.text, kind) == bytes;
  }
  return out;
}

base::Result<EncodedText> readFileEncoded(const std::string& path) {
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  // Detect picks a kind only when its text encodes back to exactly these bytes (anything else is
  // kept byte for byte as UTF8Escaped), so the costly check of decodeEncoded is not repeated.
  enc::Kind kind = enc::Detect(*bytes).first;
  if (kind == enc::Kind::UTF8 || kind == enc::Kind::Unknown) {
    // These decode to their own bytes: keep the buffer instead of copying a large file.
    return EncodedText{.text = std::move(*bytes), .kind = kind, .exact = true};
  }
  return EncodedText{.text = enc::Decode(*bytes, kind), .kind = kind, .exact = true};
}

base::Result<EncodedText> readFileForEdit(const std::string& path) {
  auto file = readFileEncoded(path);
  // A failed read skips this check and leaves through the final return with its own error.
  if (file && !file->exact) {
    return base::Fail(base::NewError(
        "its bytes do not convert back exactly from their detected encoding, so an edit would "
        "change text it does not replace; rewrite the whole file with write_file instead"));
  }
  return file;
}

base::Error writeFileEncoded(const std::string& path, std::string_view text, enc::Kind kind) {
  // Encoded before the open, because O_TRUNC empties the file as soon as it is opened.
  std::string bytes = enc::Encode(text, kind);
  // The mode only matters for a file created here, where the umask still applies; an existing file
  // keeps its permissions.
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::ErrnoError("open " + path);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same rest is offered again.
      if (errno == EINTR) continue;
      return base::ErrnoError("write " + path);
    }
    // write may accept fewer bytes than offered: if 6 of 10 are taken, the next round sends the
    // remaining 4.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closed explicitly so the result can be checked, as some file systems report a failed write
  // only at close.
  if (fd.Close() != 0) return base::ErrnoError("close " + path);
  return {};
}

namespace {

bool containsCRLF(std::string_view s) { return s.find("\r\n") != std::string_view::npos; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Non-overlapping occurrences of needle (not empty), left to right.
std::vector<size_t> literalOccurrences(std::string_view hay, std::string_view needle) {
  std::vector<size_t> at;
  // The search resumes behind the whole match, so "aa" in "aaaa" is found at 0 and 2, not at 1.
  // The step is needle's size, which is why needle must not be empty.
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    at.push_back(pos);
  }
  return at;
}

// content with each range replaced by insert (ranges ascending, not overlapping).
std::string replaceRanges(std::string_view content, const std::vector<editRange>& ranges,
                          std::string_view insert) {
  std::string out;
  out.reserve(content.size() + ranges.size() * insert.size());
  size_t from = 0;
  for (const editRange& r : ranges) {
    // Copies the untouched text between two ranges. With "abcdef", ranges {1,2} and {4,5} and
    // insert "X", the result is "aXcdXf". Ranges out of order would make the unsigned r.start -
    // from wrap around.
    out.append(content.substr(from, r.start - from));
    out.append(insert);
    from = r.end;
  }
  out.append(content.substr(from));
  return out;
}

// Takes off the "\n" only; the "\r" of a CRLF line stays until trimTrailingBlanks removes it.
std::string_view dropFinalNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Counting "\r" as a blank is what lets an LF old line equal a CRLF content line in the fuzzy
// modes.
std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A tab becomes four blanks whatever its column; there are no tab stops, so "ab\tc" gives "ab",
// four blanks and "c".
std::string expandTabsIn(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\t') {
      out.append(kFuzzyTabWidth, ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// normalizeFuzzyLine without the newline handling: the line's body under mode.
std::string normalizedBody(std::string_view line, fuzzyMode mode, bool strip_prefix) {
  // The newline has to go first, since trimming would stop at it. With every flag set, "  12→\tfoo
  // \n" becomes "\tfoo  ", then "\tfoo", then four blanks and "foo".
  line = dropFinalNewline(line);
  if (strip_prefix) line = stripReadFileLinePrefix(line).first;
  if (mode.trimTrailing) line = trimTrailingBlanks(line);
  if (mode.expandTabs) return expandTabsIn(line);
  return std::string(line);
}

// The content's lines normalised once for one pair of trimTrailing/expandTabs flags (content
// lines never lose a prefix). Lines left unchanged by the mode point into the content itself.
class NormalizedLines {
 public:
  NormalizedLines(const std::vector<lineSegment>& lines, fuzzyMode mode) {
    bodies_.reserve(lines.size());
    for (const lineSegment& seg : lines) {
      std::string_view body = dropFinalNewline(seg.raw);
      if (mode.trimTrailing) body = trimTrailingBlanks(body);
      if (mode.expandTabs && body.find('\t') != std::string_view::npos) {
        // The expanded text needs an owner, as body is only a view. A container that moved its
        // strings while growing would leave earlier entries of bodies_ dangling.
        body = owned_.emplace_back(expandTabsIn(body));
      }
      bodies_.push_back(body);
    }
  }
  std::string_view operator[](size_t i) const { return bodies_[i]; }

 private:
  // One entry per content line, under the same index as the segments passed to the constructor.
  std::vector<std::string_view> bodies_;
  std::deque<std::string> owned_;  // stable addresses for the views above
};

bool endsWithNewline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// Old lines already normalised for the mode, against the window of content lines from first.
// Both sides keep a "\n" only when the old line has one, so comparing bodies suffices once a
// content line without "\n" has been ruled out for an old line with one.
bool fuzzyWindowMatches(const std::vector<std::string>& old_bodies,
                        const std::vector<lineSegment>& old_lines, const NormalizedLines& bodies,
                        const std::vector<lineSegment>& content_lines, size_t first) {
  // The caller ensures that first + old_bodies.size() does not pass the last content line; neither
  // index is checked here.
  for (size_t j = 0; j < old_bodies.size(); ++j) {
    const lineSegment& cl = content_lines[first + j];
    if (endsWithNewline(old_lines[j].raw) && !endsWithNewline(cl.raw)) return false;
    if (bodies[first + j] != old_bodies[j]) return false;
  }
  return true;
}

// Where a match whose last content line is last ends: the terminator after the matched text
// stays in the file unless old_string itself ended with "\n".
size_t fuzzyWindowEnd(const lineSegment& last, std::string_view last_old) {
  // Example: the last content line "foo\r\n" spans 10 to 15. For an old line "foo" the match ends
  // at 13 and the "\r\n" survives the edit; for "foo\n" it ends at 15 and the replacement has to
  // bring its own line ending.
  if (endsWithNewline(last_old) || !endsWithNewline(last.raw)) return last.end;
  if (last.raw.size() >= 2 && last.raw[last.raw.size() - 2] == '\r') return last.end - 2;
  return last.end - 1;
}

// Bytes of the form 10xxxxxx, which continue a UTF-8 character; a cut is allowed in front of any
// other byte.
bool isUTF8Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Finds the content line sharing the longest start with the first line of old_text, both compared
// without surrounding blanks and with tabs expanded. Returns its number, counted from 1, and the
// line as stored, which is a view into content. Against "\treturn y;", the key "return x;" shares
// the 7 bytes "return ".
std::optional<std::pair<int64_t, std::string_view>> nearestContentLine(std::string_view old_text,
                                                                       std::string_view content) {
  std::string_view first = old_text.substr(0, old_text.find('\n'));
  if (first.empty()) return std::nullopt;
  first = trimTrailingBlanks(stripReadFileLinePrefix(first).first);
  std::string key_store = expandTabsIn(first);
  std::string_view key = base::TrimSpace(key_store);
  size_t best_len = 0;
  std::optional<std::pair<int64_t, std::string_view>> best;
  int64_t number = 0;
  for (const lineSegment& seg : splitLineSegments(content)) {
    ++number;
    std::string_view stored = dropFinalNewline(seg.raw);
    std::string expanded;
    std::string_view line = stored;
    // expanded holds the text that line views for the rest of this round; stored keeps the
    // original for the result.
    if (line.find('\t') != std::string_view::npos) line = expanded = expandTabsIn(line);
    line = base::TrimSpace(line);
    size_t n = 0;
    while (n < line.size() && n < key.size() && line[n] == key[n]) ++n;
    // Strictly greater, so the earliest of equally close lines wins.
    if (n > best_len) {
      best_len = n;
      best.emplace(number, stored);
    }
  }
  // Also covers a blank key or no common start at all, where best_len is still 0.
  if (best_len < kNearestLineMinPrefix) return std::nullopt;
  return best;
}

std::string_view firstNonEmptyLine(std::string_view text) {
  while (true) {
    size_t nl = text.find('\n');
    // When no newline is left, nl is npos and substr takes the rest of the text, so the last line
    // is examined before the loop gives up.
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
}

// Picks advice for the not-found message. Each text begins with a blank because the caller appends
// it directly after a full stop.
std::string oldStringNotFoundHint(std::string_view old_text, std::string_view content) {
  if (!containsCRLF(content)) {
    return " Re-read the current file before retrying; if several related edits target the same "
           "area, combine the final replacements in one multi_edit call.";
  }
  auto lf = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out.push_back(s[i]);
    }
    return out;
  };
  // Both sides are reduced to LF, so a miss here means old_text is absent however the line endings
  // are written. Only a "\r" directly before "\n" is dropped; a lone one still counts as a
  // difference.
  if (!contains(lf(content), lf(old_text))) {
    return " The target file uses CRLF line endings, but edit_file/multi_edit already tolerate "
           "LF-only old_string for CRLF files; check for stale, incomplete, or non-unique context "
           "before retrying.";
  }
  return " The target file uses CRLF line endings; edit_file/multi_edit normally normalize "
         "LF-only old_string for CRLF files, so this is likely stale context. Re-read the current "
         "file before retrying.";
}

}  // namespace

std::string toCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Dropping the "\r" here keeps an existing CRLF from becoming "\r\r\n": "a\r\nb\n" gives
    // "a\r\nb\r\n". A "\r" elsewhere is copied as it is.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // re-added below
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::pair<std::string, std::string> matchLineEndings(std::string_view content,
                                                     std::string_view old_text,
                                                     std::string_view new_text) {
  // The literal form is tried first, so LF text in a file of mixed endings is matched as written.
  // With content "a\r\nb\r\n" and old "a\nb", only the CRLF form "a\r\nb" is found, and a new text
  // "x\ny" then becomes "x\r\ny".
  if (!contains(content, old_text) && containsCRLF(content)) {
    std::string crlf_old = toCRLF(old_text);
    if (contains(content, crlf_old)) return {std::move(crlf_old), toCRLF(new_text)};
  }
  return {std::string(old_text), std::string(new_text)};
}

std::string matchReplacementLineEndings(std::string_view content, std::string_view new_text) {
  if (containsCRLF(content)) return toCRLF(new_text);
  return std::string(new_text);
}

// The segments cover text without gaps, each starting where the one before ended: "a\r\nb" gives
// "a\r\n" at 0 to 3 and "b" at 3 to 4. Fuzzy matching relies on this to turn line indexes into
// byte ranges.
std::vector<lineSegment> splitLineSegments(std::string_view text) {
  std::vector<lineSegment> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({text.substr(start, end - start), start, end});
    start = end;
  }
  return lines;
}

// A prefix is optional blanks, at least one digit and the arrow. "  12→  foo" gives "  foo" and
// true, keeping the indentation behind the arrow; "12 foo" and "→foo" come back whole, with false.
std::pair<std::string_view, bool> stripReadFileLinePrefix(std::string_view line) {
  static constexpr std::string_view kArrow = "→";
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, kArrow.size()) != kArrow) return {line, false};
  return {line.substr(i + kArrow.size()), true};
}

// A single line without a prefix, even an empty one, makes the answer false, so old text is
// stripped on all its lines or on none.
bool allLinesHaveReadFilePrefix(const std::vector<lineSegment>& lines) {
  if (lines.empty()) return false;
  for (const lineSegment& seg : lines) {
    if (!stripReadFileLinePrefix(dropFinalNewline(seg.raw)).second) return false;
  }
  return true;
}

std::string normalizeFuzzyLine(std::string_view line, bool keep_newline, fuzzyMode mode,
                               bool strip_prefix) {
  std::string out = normalizedBody(line, mode, strip_prefix);
  // Added on request, whether or not line had a newline; a "\r" trimmed from a CRLF ending is not
  // restored.
  if (keep_newline) out.push_back('\n');
  return out;
}

std::vector<editRange> fuzzyEditRanges(std::string_view content, std::string_view old_text) {
  if (old_text.empty() || content.empty()) return {};
  std::vector<lineSegment> content_lines = splitLineSegments(content);
  std::vector<lineSegment> old_lines = splitLineSegments(old_text);
  // No window could fit, so the work of normalising is spared.
  if (old_lines.size() > content_lines.size()) return {};

  // Ordered from strict to lenient. The first mode with any match decides, even if it finds
  // several, and later ones are not tried.
  std::vector<fuzzyMode> modes = {{.trimTrailing = true},
                                  {.trimTrailing = true, .expandTabs = true}};
  // These come last so that content which really contains such numbers and arrows is matched as
  // written first. Old "1→foo\n2→bar" then finds "foo\r\nbar  \r\n" at 0 to 10, leaving the last
  // "\r\n" in place.
  if (allLinesHaveReadFilePrefix(old_lines)) {
    modes.push_back({.stripOldReadPrefixes = true, .trimTrailing = true});
    modes.push_back({.stripOldReadPrefixes = true, .trimTrailing = true, .expandTabs = true});
  }
  // Content lines do not depend on prefix stripping, so two normalisations serve all four modes.
  std::optional<NormalizedLines> normalized[2];

  const size_t m = old_lines.size();
  for (const fuzzyMode& mode : modes) {
    std::vector<std::string> old_bodies;
    old_bodies.reserve(m);
    for (const lineSegment& seg : old_lines) {
      old_bodies.push_back(normalizedBody(seg.raw, mode, mode.stripOldReadPrefixes));
    }
    // The slot depends on expandTabs alone, which is enough because every mode above trims
    // trailing blanks. A mode that did not would need slots of its own.
    std::optional<NormalizedLines>& bodies = normalized[mode.expandTabs ? 1 : 0];
    if (!bodies)
      bodies.emplace(content_lines,
                     fuzzyMode{.trimTrailing = mode.trimTrailing, .expandTabs = mode.expandTabs});
    std::vector<editRange> ranges;
    for (size_t i = 0; i + m <= content_lines.size();) {
      if (fuzzyWindowMatches(old_bodies, old_lines, *bodies, content_lines, i)) {
        // Starts at the beginning of a line, so a fuzzy match takes in the indentation and cannot
        // begin in mid-line.
        ranges.push_back({content_lines[i].start,
                          fuzzyWindowEnd(content_lines[i + m - 1], old_lines.back().raw)});
        i += m;
      } else {
        ++i;
      }
    }
    if (!ranges.empty()) return ranges;
  }
  return {};
}

// Tells its outcomes apart by counts: both refusals return the content with Replaced at 0 and
// Matches set to what was found, which callers can turn into the not-found or not-unique error.
oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view old_text,
                                       std::string_view new_text, bool replace_all) {
  auto [a_old, a_new] = matchLineEndings(content, old_text, new_text);
  std::vector<size_t> at = literalOccurrences(content, a_old);
  oldStringEditResult res;
  const auto count = static_cast<int64_t>(at.size());

  if (count > 0 && (replace_all || count == 1)) {
    std::vector<editRange> ranges;
    ranges.reserve(at.size());
    for (size_t pos : at) ranges.push_back({pos, pos + a_old.size()});
    res.Updated = replaceRanges(content, ranges, a_new);
    res.Replaced = res.Matches = count;
    res.EditReceipt = {.matched = a_old, .replacement = a_new, .occurrences = count};
    return res;
  }
  // An ambiguous literal match ends the edit here; the fuzzy search is more lenient and could not
  // make it unique.
  if (count > 1) {
    res.Updated = std::string(content);
    res.Matches = count;
    return res;
  }

  std::vector<editRange> ranges = fuzzyEditRanges(content, a_old);
  const auto found = static_cast<int64_t>(ranges.size());
  if (found == 0 || (!replace_all && found != 1)) {
    res.Updated = std::string(content);
    res.Matches = found;
    return res;
  }
  // With no literal hit, matchLineEndings returned the new text as given, so its line endings are
  // adapted to the file only now.
  std::string f_new = matchReplacementLineEndings(content, a_new);
  res.Updated = replaceRanges(content, ranges, f_new);
  res.Replaced = res.Matches = found;
  res.Fuzzy = true;
  // The receipt quotes the content itself, since a fuzzy match may differ from a_old in blanks,
  // tabs or prefixes. With several ranges only the first is sampled.
  res.EditReceipt = {.matched = matchedRangeSample(content, a_old, ranges),
                     .replacement = std::move(f_new),
                     .occurrences = found,
                     .fuzzy = true};
  return res;
}

std::string matchedRangeSample(std::string_view content, std::string_view old_text,
                               const std::vector<editRange>& ranges) {
  if (ranges.empty()) return std::string(old_text);
  const editRange& r = ranges.front();
  // Checked before the subtraction below, which would wrap for a reversed range.
  if (r.end < r.start || r.end > content.size()) return std::string(old_text);
  std::string_view sample = content.substr(r.start, r.end - r.start);
  if (sample.size() > kReceiptSampleLimit) {
    return clipUTF8HeadTail(sample, kReceiptSampleLimit, kReplacementSpanMarker);
  }
  return std::string(sample);
}

// Gives about three quarters of the room left by marker to the head and the rest to the tail. With
// a limit of 20 and a marker of 4 bytes, 12 bytes go to the head and 4 to the tail.
std::string clipUTF8HeadTail(std::string_view text, size_t limit, std::string_view marker) {
  auto at_start = [](std::string_view s, size_t i) {
    return i >= s.size() || !isUTF8Continuation(static_cast<unsigned char>(s[i]));
  };
  // No room for any text beside the marker, so the result is as much of the marker as fits, cut
  // between characters.
  if (limit <= marker.size()) {
    size_t cut = std::min(limit, marker.size());
    while (cut > 0 && !at_start(marker, cut)) --cut;
    return std::string(marker.substr(0, cut));
  }
  const size_t budget = limit - marker.size();
  size_t head = std::min(budget * 3 / 4, text.size());
  // Computed as the remainder, so rounding in the head's share loses no byte.
  const size_t tail_len = budget - budget * 3 / 4;
  while (head > 0 && !at_start(text, head)) --head;
  // The head's cut moves left and the tail's moves right when it falls inside a character, so both
  // pieces only shrink and the limit holds.
  size_t tail = text.size() > tail_len ? text.size() - tail_len : 0;
  if (tail < 1) tail = 0;
  while (tail < text.size() && !at_start(text, tail)) ++tail;
  std::string out;
  out.reserve(head + marker.size() + (text.size() - tail));
  out.append(text.substr(0, head));
  out.append(marker);
  out.append(text.substr(tail));
  return out;
}

// Lists lines containing the first non-blank line of old_text, trimmed. This is a plain substring
// test on one line, so the list can differ from the matches of the whole old_text.
std::string oldStringMatchLineSummary(std::string_view old_text, std::string_view content,
                                      int max) {
  if (max <= 0) return {};
  std::string_view key = firstNonEmptyLine(old_text);
  if (key.empty()) return {};
  std::vector<int64_t> numbers;
  bool more = false;
  int64_t number = 0;
  for (const lineSegment& seg : splitLineSegments(content)) {
    ++number;
    std::string_view line = dropFinalNewline(seg.raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!contains(line, key)) continue;
    // Tested before adding, so "..." appears only once a further matching line is known: with max
    // 5, exactly five hits are listed without it.
    if (numbers.size() == static_cast<size_t>(max)) {
      more = true;
      break;
    }
    numbers.push_back(number);
  }
  if (numbers.empty()) return {};
  return fmt::format("; matching lines include {}{}", fmt::join(numbers, ", "),
                     more ? ", ..." : "");
}

base::Error oldStringNotFoundError(std::string_view path, std::string_view old_text,
                                   std::string_view content) {
  std::string hint = oldStringNotFoundHint(old_text, content);
  // nearest holds a view into content, which is used up in the message before returning.
  if (auto nearest = nearestContentLine(old_text, content)) {
    return base::NewError(fmt::format("old_string not found in {} (nearest line {}: {}).{}", path,
                                      nearest->first, base::Quote(nearest->second), hint));
  }
  return base::NewError(fmt::format("old_string not found in {}.{}", path, hint));
}

base::Error oldStringNotUniqueError(std::string_view path, std::string_view old_text,
                                    std::string_view content, int64_t matches,
                                    bool offer_replace_all) {
  // Either empty or starting with "; ", so it fits directly behind the match count in the message
  // below.
  std::string summary = oldStringMatchLineSummary(old_text, content, kMatchSummaryMaxLines);
  std::string msg = fmt::format(
      "old_string is not unique in {} ({} matches){}; add nearby unique code, not "
      "just repeated separator lines",
      path, matches, summary);
  if (offer_replace_all) msg += ", or set replace_all if every match should change";
  return base::NewError(std::move(msg));
}

}  // namespace kestovan::tool::builtin
