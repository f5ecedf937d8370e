/*
 * Tests the code behind old-text/new-text edits, first on strings and then on files. The string
 * tests run applyOldStringEdit and its helpers for fuzzy ranges, line prefixes, line endings,
 * clipped samples and error messages, and compare their results with fixed values. The file tests
 * follow a whole edit in order: detect the encoding while reading, edit the decoded text, write it
 * back in the same kind, and compare raw bytes. They work in a temporary folder, so the fixtures
 * stay unchanged.
 */
#include "tool/builtin/editmatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::tool::builtin {
namespace {

namespace enc = fileutil::encoding;

// One call and what it must report. The two counts differ when an edit is refused: two hits
// without replace_all give replaced 0 and matches 2, and want then equals content. The fuzzy flag
// belongs to an applied edit, so a refused fuzzy one expects false.
struct EditCase {
  const char* name;
  std::string content, old_text, new_text;
  bool replace_all;
  std::string want;
  int64_t replaced, matches;
  bool fuzzy;
};

TEST(ApplyOldStringEdit, Table) {
  // The rows climb through the matching modes: exact text, trailing blanks ignored, a tab taken as
  // four blanks, read_file prefixes stripped, and prefixes together with tabs. Line endings are a
  // separate matter: LF old text that is converted to CRLF to fit the file still counts as exact,
  // with fuzzy false.
  const EditCase cases[] = {
      {"exact unique", "a b c", "b", "X", false, "a X c", 1, 1, false},
      {"exact twice is not unique", "ab ab", "ab", "X", false, "ab ab", 0, 2, false},
      {"exact twice replace_all", "ab ab", "ab", "X", true, "X X", 2, 2, false},
      {"literal occurrences never overlap", "aaa", "aa", "b", true, "ba", 1, 1, false},
      {"LF old against CRLF file goes CRLF", "a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", false,
       "x\r\ny\r\nc\r\n", 1, 1, false},
      {"CRLF old kept as given with its new text", "a\r\nb\r\nc", "a\r\nb", "x\ny", false,
       "x\ny\r\nc", 1, 1, false},
      {"trailing blanks: first mode", "int a;   \nint b;\n", "int a;\nint b;\n", "X\n", false,
       "X\n", 1, 1, true},
      {"tab against four blanks: second mode", "    foo();\n    bar();\n", "\tfoo();\n\tbar();",
       "\tbaz();", false, "\tbaz();\n", 1, 1, true},
      {"read_file prefixes: third mode", "alpha  \nbeta\n", "   1→alpha\n   2→beta", "gamma", false,
       "gamma\n", 1, 1, true},
      {"read_file prefixes and tabs: fourth mode", "\tx = 1\n\ty = 2\n",
       "12→    x = 1\n13→    y = 2\n", "z\n", false, "z\n", 1, 1, true},
      {"prefixes stripped only when every line has one", "alpha \nbeta\n", "1→alpha\nbeta", "g",
       false, "alpha \nbeta\n", 0, 0, false},
      {"mixed endings: fuzzy insert in CRLF", "a \r\nb\nc\n", "a\nb\n", "x\ny\n", false,
       "x\r\ny\r\nc\n", 1, 1, true},
      {"terminator after the match stays", "foo\t \r\nbar\r\n", "foo  ", "baz", false,
       "baz\r\nbar\r\n", 1, 1, true},
      {"empty last line ends before its newline", "a\n\nb\n", "a\n ", "Z", false, "Z\nb\n", 1, 1,
       true},
      {"last line without newline cannot match one with it", "a\nb  ", "a\nb\n", "X", false,
       "a\nb  ", 0, 0, false},
      {"two fuzzy matches are not unique", "x \ny\nx \ny\n", "x\ny\n", "Z\n", false,
       "x \ny\nx \ny\n", 0, 2, false},
      {"two fuzzy matches with replace_all", "x \ny\nx \ny\n", "x\ny\n", "Z\n", true, "Z\nZ\n", 2,
       2, true},
      {"fuzzy windows never overlap", "x \nx \nx \n", "x\nx\n", "Y\n", true, "Y\nx \n", 1, 1, true},
      {"old text longer than the file", "a \n", "a\nb\n", "X", false, "a \n", 0, 0, false},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    oldStringEditResult r = applyOldStringEdit(c.content, c.old_text, c.new_text, c.replace_all);
    EXPECT_EQ(r.Updated, c.want);
    EXPECT_EQ(r.Replaced, c.replaced);
    EXPECT_EQ(r.Matches, c.matches);
    EXPECT_EQ(r.Fuzzy, c.fuzzy);
    // A refused edit must leave the receipt at its default value, or a caller could show a
    // replacement that never took place.
    if (r.Replaced == 0) {
      EXPECT_EQ(r.EditReceipt, editReplacementReceipt{});
    }
  }
}

TEST(ApplyOldStringEdit, ReceiptsShowWhatWasReplaced) {
  // The receipt holds the text as it stood in the file, not as it was asked for: a\nb was found as
  // a\r\nb, and the new text was converted the same way.
  oldStringEditResult exact = applyOldStringEdit("a\r\nb\r\n", "a\nb", "x\ny", false);
  EXPECT_EQ(exact.EditReceipt, (editReplacementReceipt{"a\r\nb", "x\r\ny", 1, false}));

  // With two replacements the sample comes from the first one. It ends after v, before the
  // newline, because the old text has no final newline either.
  oldStringEditResult fuzzy = applyOldStringEdit("k \nv\nk \nv\n", "k\nv", "z", true);
  EXPECT_EQ(fuzzy.EditReceipt, (editReplacementReceipt{"k \nv", "z", 2, true}));

  // A long fuzzy match is sampled head and tail.
  std::string big;
  // Each line carries a trailing blank that old_text lacks, which forces the fuzzy path. The match
  // covers the whole text of 1890 bytes (10 lines of 8, 90 of 9, 100 of 10), so the receipt has to
  // be cut.
  for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + " \n";
  std::string old_text;
  for (int i = 0; i < 200; ++i) old_text += "line " + std::to_string(i) + "\n";
  oldStringEditResult clipped = applyOldStringEdit(big, old_text, "", false);
  ASSERT_EQ(clipped.Replaced, 1);
  EXPECT_EQ(clipped.Updated, "");
  EXPECT_LE(clipped.EditReceipt.matched.size(), kReceiptSampleLimit);
  EXPECT_NE(clipped.EditReceipt.matched.find(kReplacementSpanMarker), std::string::npos);
  EXPECT_TRUE(clipped.EditReceipt.matched.starts_with("line 0 \n"));
  EXPECT_TRUE(clipped.EditReceipt.matched.ends_with("line 199 \n"));
}

TEST(FuzzyEditRanges, RangesAndModeOrder) {
  // The first two lines take 3 and 2 bytes, hence {0, 5}, with the end exclusive and the last
  // newline included. The indented pair is left out because trimming trailing blanks does not
  // touch leading ones.
  EXPECT_EQ(fuzzyEditRanges("a \nb\n    a\n    b\n", "a\nb\n"), (std::vector<editRange>{{0, 5}}));
  // The first mode with a match wins: trimming alone finds the second line, so the tab that
  // expanding tabs would also match is not reported.
  EXPECT_EQ(fuzzyEditRanges("\ta\n    a\n", "    a"), (std::vector<editRange>{{3, 8}}));
  // Here trimming finds nothing, as both lines start with a tab, so the tab mode gets its turn and
  // reports both. The offsets refer to the original bytes, not to the expanded ones: each tab
  // counts as one.
  EXPECT_EQ(fuzzyEditRanges("\ta\n\ta\n", "    a"), (std::vector<editRange>{{0, 2}, {3, 5}}));
  // An empty side gives no range, so an empty old text cannot match at every position.
  EXPECT_TRUE(fuzzyEditRanges("", "a").empty());
  EXPECT_TRUE(fuzzyEditRanges("a", "").empty());
}

TEST(EditMatchHelpers, PrefixesAndNormalisation) {
  // A prefix is optional blanks or tabs, digits, then the arrow directly after them. The next two
  // checks break this rule by leaving out the digits and by putting a blank before the arrow.
  EXPECT_EQ(stripReadFileLinePrefix(" \t42→text"),
            (std::pair<std::string_view, bool>{"text", true}));
  EXPECT_EQ(stripReadFileLinePrefix("→text").second, false);
  EXPECT_EQ(stripReadFileLinePrefix("42 →text").second, false);
  // No lines at all counts as false, not as vacuously true. An empty line after the arrow still
  // has its prefix, but one line without a prefix spoils the whole text.
  EXPECT_FALSE(allLinesHaveReadFilePrefix({}));
  EXPECT_TRUE(allLinesHaveReadFilePrefix(splitLineSegments("1→a\n2→\n")));
  EXPECT_FALSE(allLinesHaveReadFilePrefix(splitLineSegments("1→a\n\n")));
  EXPECT_EQ(
      normalizeFuzzyLine("\tx \t\r\n", true, {.trimTrailing = true, .expandTabs = true}, false),
      "    x\n");
  // The second argument says whether the line's newline stays in the result: the call above keeps
  // it, this one drops it. The tab survives because expandTabs is off.
  EXPECT_EQ(normalizeFuzzyLine("7→\tx\n", false, {.trimTrailing = true}, true), "\tx");
  // Existing CRLF pairs are not doubled, and a lone carriage return at the end is left alone.
  EXPECT_EQ(toCRLF("a\nb\r\nc\r"), "a\r\nb\r\nc\r");
  EXPECT_EQ(matchReplacementLineEndings("a\nb", "x\ny"), "x\ny");
  EXPECT_EQ(matchReplacementLineEndings("a\r\nb", "x\ny"), "x\r\ny");
}

TEST(ClipUTF8HeadTail, NeverSplitsACharacter) {
  // The text has 200 bytes, so every odd offset falls inside a character. Head and tail get 69 and
  // 23 bytes, a ratio of three to one. The head backs up to 68; the tail would start at 177 and
  // moves on to 178, which leaves 22 bytes.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "é";  // two bytes each
  std::string out = clipUTF8HeadTail(text, 128, kReplacementSpanMarker);
  ASSERT_TRUE(base::ValidUTF8(out));
  size_t at = out.find(kReplacementSpanMarker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at, 68u);  // 69 moved back to a character start
  EXPECT_EQ(out.size() - at - kReplacementSpanMarker.size(), 22u);  // 23 moved forward

  std::string ascii(200, 'a');
  out = clipUTF8HeadTail(ascii, 128, kReplacementSpanMarker);
  EXPECT_EQ(out, std::string(69, 'a') + std::string(kReplacementSpanMarker) + std::string(23, 'a'));

  // A limit that leaves no room for text: the marker alone, cut at a character start.
  EXPECT_EQ(clipUTF8HeadTail(ascii, 3, kReplacementSpanMarker), "\n");
  // The ellipsis takes three bytes after the one-byte newline, so a limit of 4 just fits both,
  // while 3 would cut into it and keeps the newline alone.
  EXPECT_EQ(clipUTF8HeadTail(ascii, 4, kReplacementSpanMarker), "\n…");
  EXPECT_EQ(clipUTF8HeadTail(ascii, 0, kReplacementSpanMarker), "");
}

TEST(MatchedRangeSample, InvalidRangesFallBackToOldText) {
  // No range, an end before its start and an end past the text all fall back to the old text. Only
  // the first range is looked at, so the bad second one in the last check does no harm.
  EXPECT_EQ(matchedRangeSample("abc", "old", {}), "old");
  EXPECT_EQ(matchedRangeSample("abc", "old", {{2, 1}}), "old");
  EXPECT_EQ(matchedRangeSample("abc", "old", {{1, 4}}), "old");
  EXPECT_EQ(matchedRangeSample("abc", "old", {{1, 3}, {0, 9}}), "bc");
}

TEST(OldStringErrors, Messages) {
  const std::string lf_hint =
      " Re-read the current file before retrying; if several related edits target the same area, "
      "combine the final replacements in one multi_edit call.";
  EXPECT_EQ(oldStringNotFoundError("f.go", "    funky(x)\nmore", "a\n\tfunc main() {\n\tfunc x\n")
                .Message(),
            "old_string not found in f.go (nearest line 2: \"\\tfunc main() {\")." + lf_hint);
  // No nearest line: an empty first line, or fewer than three common bytes.
  EXPECT_EQ(oldStringNotFoundError("f", "\nfunc", "func\n").Message(),
            "old_string not found in f." + lf_hint);
  // "fuzz" and "fun" share two bytes, one short of the minimum.
  EXPECT_EQ(oldStringNotFoundError("f", "fuzz", "fun\n").Message(),
            "old_string not found in f." + lf_hint);
  EXPECT_EQ(oldStringNotFoundError("f", "zz\nyy", "a\r\nb\r\n").Message(),
            "old_string not found in f. The target file uses CRLF line endings, but "
            "edit_file/multi_edit already tolerate LF-only old_string for CRLF files; check for "
            "stale, incomplete, or non-unique context before retrying.");
  // A CRLF file gets one of two hints, depending on whether a nearest line was found. The quoted
  // line keeps its carriage return, which makes the line ending visible.
  EXPECT_EQ(oldStringNotFoundError("f", "zzz", "zzz\r\n").Message(),
            "old_string not found in f (nearest line 1: \"zzz\\r\"). The target file uses CRLF "
            "line endings; edit_file/multi_edit normally normalize LF-only old_string for CRLF "
            "files, so this is likely stale context. Re-read the current file before retrying.");

  // The empty first line of the old text is skipped and the blanks around x = 1 are ignored when
  // the matching lines are looked up.
  EXPECT_EQ(oldStringNotUniqueError("f", "\n  x = 1\n", "a\nx = 1\nb\nx = 1\n", 2, false).Message(),
            "old_string is not unique in f (2 matches); matching lines include 2, 4; add nearby "
            "unique code, not just repeated separator lines");
  // At most five line numbers are listed, then dots. The last argument adds the advice about
  // replace_all.
  EXPECT_EQ(
      oldStringNotUniqueError("f", "}", "}\n}\n}\n}\n}\n}\n}\n", 7, true).Message(),
      "old_string is not unique in f (7 matches); matching lines include 1, 2, 3, 4, 5, ...; "
      "add nearby unique code, not just repeated separator lines, or set replace_all if every "
      "match should change");
  EXPECT_EQ(oldStringMatchLineSummary(" \n", "a\n", 5), "");
  EXPECT_EQ(oldStringMatchLineSummary("a", "a\n", 0), "");
}

std::string fixturePath(std::string_view name) {
  return std::string(KESTOVAN_FIXTURES) + "/editmatch/" + std::string(name);
}

// Replaces every occurrence of from by to in bytes.
std::string replaceAllBytes(std::string bytes, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains from is not
  // replaced again. An empty from must not be passed, because it would match at every position.
  for (size_t at = bytes.find(from); at != std::string::npos;
       at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
  }
  return bytes;
}

// The encoding of a bare word in kind, without a byte-order mark.
enc::Kind kindWithoutMark(enc::Kind kind) {
  // The mark belongs at the start of a file only. Words searched for in the middle of one must be
  // encoded without it, or they would not be found.
  switch (kind) {
    case enc::Kind::UTF16LEBOM:
      return enc::Kind::UTF16LE;
    case enc::Kind::UTF16BEBOM:
      return enc::Kind::UTF16BE;
    case enc::Kind::UTF8BOM:
      return enc::Kind::UTF8;
    default:
      return kind;
  }
}

TEST(EncodedFiles, EditKeepsEncodingAndEveryOtherByte) {
  struct Fixture {
    const char* file;
    std::optional<enc::Kind> kind;  // unset: any byte-preserving kind
  };
  const Fixture fixtures[] = {
      {"utf8-bom.txt", enc::Kind::UTF8BOM},
      {"utf16le-bom.txt", enc::Kind::UTF16LEBOM},
      {"utf16be-bom.txt", enc::Kind::UTF16BEBOM},
      {"gb18030.txt", enc::Kind::GB18030},
      {"latin1.txt", std::nullopt},
  };
  testsupport::TempDir dir;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    auto original = fileutil::ReadFile(fixturePath(f.file));
    ASSERT_TRUE(original);
    std::string path = dir / f.file;
    // Writing as UTF8 serves here as a plain byte copy, also for fixtures in other encodings. The
    // write returns an error object, so false means success.
    ASSERT_FALSE(writeFileEncoded(path, *original, enc::Kind::UTF8));

    auto file = readFileForEdit(path);
    ASSERT_TRUE(file) << file.error().Message();
    if (f.kind) {
      EXPECT_EQ(file->kind, *f.kind);
    }
    EXPECT_TRUE(file->exact);
    // LF old text against the CRLF file.
    oldStringEditResult r =
        applyOldStringEdit(file->text, "first line\nzweite", "1st\nsecond", false);
    ASSERT_EQ(r.Replaced, 1);
    ASSERT_FALSE(writeFileEncoded(path, r.Updated, file->kind));

    auto written = fileutil::ReadFile(path);
    ASSERT_TRUE(written);
    // The expected bytes come from the original file by a substitution on raw bytes, not from the
    // decoded text. A lost mark or a character changed elsewhere would therefore show up.
    enc::Kind bare = kindWithoutMark(file->kind);
    EXPECT_EQ(*written, replaceAllBytes(*original, enc::Encode("first line\r\nzweite", bare),
                                        enc::Encode("1st\r\nsecond", bare)));
    auto again = readFileEncoded(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, file->kind);
    EXPECT_EQ(again->text, r.Updated);
  }
}

TEST(EncodedFiles, TextThatDoesNotConvertBackIsFlagged) {
  auto odd = fileutil::ReadFile(fixturePath("utf16le-odd.txt"));
  ASSERT_TRUE(odd);
  // Read as UTF-16 the trailing odd byte (or an unpaired surrogate) would be lost on writing.
  EXPECT_FALSE(decodeEncoded(*odd, enc::Kind::UTF16LEBOM).exact);
  // After the mark ff fe, the bytes 00 d8 form the unit D800, a high surrogate without its
  // partner. The length is given explicitly because the literal contains a zero byte.
  EXPECT_FALSE(decodeEncoded(std::string("\xff\xfe\x00\xd8", 4), enc::Kind::UTF16LEBOM).exact);
  // Without its last byte the same file has whole units again and converts back.
  EXPECT_TRUE(decodeEncoded(odd->substr(0, odd->size() - 1), enc::Kind::UTF16LEBOM).exact);
  // Detection never picks such a reading: the file is kept byte for byte instead.
  testsupport::TempDir dir;
  std::string path = dir / "odd.txt";
  ASSERT_FALSE(writeFileEncoded(path, *odd, enc::Kind::UTF8));
  auto file = readFileForEdit(path);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_NE(file->kind, enc::Kind::UTF16LEBOM);
  EXPECT_EQ(enc::Encode(file->text, file->kind), *odd);
}

TEST(EncodedFiles, WriteAndReadErrors) {
  testsupport::TempDir dir;
  std::string path = dir / "new.txt";
  ASSERT_FALSE(writeFileEncoded(path, "héllo", enc::Kind::UTF16LEBOM));
  auto bytes = fileutil::ReadFile(path);
  ASSERT_TRUE(bytes);
  // Two bytes of mark and five units of two bytes make 12; é is the single unit 00E9, stored low
  // byte first.
  EXPECT_EQ(*bytes, std::string("\xff\xfeh\0\xe9\0l\0l\0o\0", 12));
  // Truncated, not appended to.
  ASSERT_FALSE(writeFileEncoded(path, "x", enc::Kind::UTF8));
  EXPECT_EQ(*fileutil::ReadFile(path), "x");

  // A missing parent folder is an error; the write does not create it.
  EXPECT_TRUE(writeFileEncoded(dir / "missing/x.txt", "x", enc::Kind::UTF8));
  auto missing = readFileEncoded(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::tool::builtin
