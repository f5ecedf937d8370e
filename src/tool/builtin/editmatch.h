// Finding the text an edit replaces, and reading and writing files in their own encoding.
//
// A file is edited as UTF-8 text and written back in the encoding it was read in, byte-order mark
// included. A replacement is looked for literally first (switching to CRLF when the file uses it
// and the caller wrote LF); when there is no literal occurrence, a line-based fuzzy match forgives
// trailing blanks, tabs written as spaces and line-number prefixes copied from read_file output.
// All functions are pure except readFileEncoded/readFileForEdit (read) and writeFileEncoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::tool::builtin {

// Byte budget of the replaced-text sample of a fuzzy receipt.
inline constexpr size_t kReceiptSampleLimit = 896;
inline constexpr std::string_view kReplacementSpanMarker = "\n…[replacement span truncated]…\n";
// Common leading bytes a line needs with old_string's first line to be named as the nearest.
inline constexpr size_t kNearestLineMinPrefix = 3;
inline constexpr int kMatchSummaryMaxLines = 5;
inline constexpr size_t kFuzzyTabWidth = 4;

// A file's text in UTF-8 with the encoding it was read in.
struct EncodedText {
  std::string text;
  fileutil::encoding::Kind kind = fileutil::encoding::Kind::UTF8;
  // Encoding text in kind gives the file's bytes back. When false an edit would also change bytes
  // outside the replaced text, so edits are refused (see readFileForEdit).
  bool exact = true;
};

// Decodes bytes read as kind and records whether they convert back exactly. For a kind that did
// not come from Detect on these bytes (a stored kind, say).
EncodedText decodeEncoded(std::string_view bytes, fileutil::encoding::Kind kind);

// Reads the whole file, detects its encoding and decodes it. A read error is returned as it is.
base::Result<EncodedText> readFileEncoded(const std::string& path);

// readFileEncoded for a change of part of the file: a file whose text does not convert back to
// its bytes is refused, since writing it would rewrite bytes the edit never touched. (Detect keeps
// such files byte for byte today; the refusal guards the edit tools should that ever change.)
base::Result<EncodedText> readFileForEdit(const std::string& path);

// Writes text in kind (byte-order mark again for kinds 1 to 3) to path in place: created with
// permission bits 0644 when missing, else truncated. Errors come from the system calls as they are.
base::Error writeFileEncoded(const std::string& path, std::string_view text,
                             fileutil::encoding::Kind kind);

// Every line ending (LF or CRLF) as CRLF.
std::string toCRLF(std::string_view text);

// The old and new texts to use against content: both in CRLF when content holds no literal old
// text, uses CRLF somewhere, and holds the CRLF form of old; else both as given.
std::pair<std::string, std::string> matchLineEndings(std::string_view content,
                                                     std::string_view old_text,
                                                     std::string_view new_text);

// new_text in CRLF when content holds any CRLF, else as given.
std::string matchReplacementLineEndings(std::string_view content, std::string_view new_text);

struct editRange {
  size_t start = 0;
  size_t end = 0;  // exclusive
  bool operator==(const editRange&) const = default;
};

// One line of a text: raw includes its "\n" when it has one (and any "\r").
struct lineSegment {
  std::string_view raw;
  size_t start = 0;
  size_t end = 0;  // exclusive
};

// The lines of text; the last one has no "\n" when text does not end with one. Empty text: none.
std::vector<lineSegment> splitLineSegments(std::string_view text);

struct fuzzyMode {
  bool stripOldReadPrefixes = false;
  bool trimTrailing = false;
  bool expandTabs = false;
};

// What an edit actually replaced, for the receipt shown after writing.
struct editReplacementReceipt {
  std::string matched;
  std::string replacement;
  int64_t occurrences = 0;
  bool fuzzy = false;
  bool operator==(const editReplacementReceipt&) const = default;
};

struct oldStringEditResult {
  std::string Updated;  // the edited text, or the content unchanged when nothing was replaced
  int64_t Replaced = 0;
  int64_t Matches = 0;
  bool Fuzzy = false;
  editReplacementReceipt EditReceipt;  // empty when nothing was replaced
};

// Replaces old_text (not empty) in content: literally first, fuzzily when there is no literal
// occurrence. Without replace_all only a unique match is replaced; Replaced == 0 with Matches > 0
// means "not unique", with Matches == 0 "not found".
oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view old_text,
                                       std::string_view new_text, bool replace_all);

// The non-overlapping ranges of content matching old_text line by line under the first fuzzy
// mode that finds any: trailing blanks; then tabs as four blanks; then (only when every line of
// old_text carries a read_file prefix) the same two with the prefixes stripped.
std::vector<editRange> fuzzyEditRanges(std::string_view content, std::string_view old_text);

// "old_string not found in <path>..." with the nearest line when one is close, and a hint.
base::Error oldStringNotFoundError(std::string_view path, std::string_view old_text,
                                   std::string_view content);
// "old_string is not unique in <path> (<n> matches)..." naming up to five matching lines;
// offer_replace_all adds the replace_all advice.
base::Error oldStringNotUniqueError(std::string_view path, std::string_view old_text,
                                    std::string_view content, int64_t matches,
                                    bool offer_replace_all);

// The content of the first range (clipped to kReceiptSampleLimit), or old_text when there is no
// valid first range.
std::string matchedRangeSample(std::string_view content, std::string_view old_text,
                               const std::vector<editRange>& ranges);

// Head and tail of text around marker within limit bytes, never splitting a UTF-8 character.
// Callers call it only for a text longer than limit.
std::string clipUTF8HeadTail(std::string_view text, size_t limit, std::string_view marker);

// Internals, exposed for tests.
std::pair<std::string_view, bool> stripReadFileLinePrefix(std::string_view line);
bool allLinesHaveReadFilePrefix(const std::vector<lineSegment>& lines);
std::string normalizeFuzzyLine(std::string_view line, bool keep_newline, fuzzyMode mode,
                               bool strip_prefix);
std::string oldStringMatchLineSummary(std::string_view old_text, std::string_view content, int max);

}  // namespace kestovan::tool::builtin
