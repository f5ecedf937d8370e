/*
 * Checks text-encoding detection, decoding and encoding against fixed byte strings. The central
 * rule is that the detected kind gives the same bytes back: the entries of kDetectCases go through
 * Detect, Decode and Encode, first unchanged and then with text inserted at every character
 * boundary. Further tests pin the stored kind numbers, the thresholds for UTF-16 without a mark,
 * escaped bytes, split stream input and reading whole files. Byte strings holding a zero byte
 * carry the s suffix, since a plain literal converted to a string would end at that byte.
 */
#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::fileutil::encoding {
namespace {

using namespace std::string_literals;

// "Hello, 世界" in GB18030 and in UTF-8.
const std::string kGBBytes = "Hello, \xCA\xC0\xBD\xE7";
// 世 is CA C0 in GB18030 and E4 B8 96 here; 界 is BD E7 and E7 95 8C. kDetectCases copies kGBBytes
// while it is built, and objects at namespace scope are initialised in the order of their
// definitions, so the byte string has to stay above the table.
const std::string kGBText = "Hello, \xE4\xB8\x96\xE7\x95\x8C";

// Builds UTF-16 without a mark by giving each character a zero high byte, after it for
// little-endian and before it for big-endian. This is right for ASCII only. "abcdefgh" becomes 16
// bytes, the shortest length the table expects to be taken for UTF-16.
std::string Interleave(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// One input and the kind Detect must choose for it; the name serves only to label failures.
struct DetectCase {
  std::string name;
  std::string data;
  Kind want;
};

// Inputs of every kind, and damaged ones that only the byte-preserving kind gives back exactly.
const DetectCase kDetectCases[] = {
    {"empty", "", Kind::UTF8},
    {"ascii", "hello\n", Kind::UTF8},
    {"utf8", "caf\xC3\xA9\n", Kind::UTF8},
    {"bom only", "\xEF\xBB\xBF", Kind::UTF8BOM},
    {"utf8 bom", "\xEF\xBB\xBFhi \xF0\x9F\x98\x80", Kind::UTF8BOM},
    {"utf8 bom then latin-1",
     "\xEF\xBB\xBF"
     "caf\xE9",
     Kind::UTF8Escaped},
    {"utf8 bom then encoded surrogate", "\xEF\xBB\xBF\xED\xA0\x80", Kind::UTF8Escaped},
    {"utf8 bom then truncated sequence",
     "\xEF\xBB\xBF"
     "a\xE2\x82",
     Kind::UTF8Escaped},
    {"utf16le bom only", "\xFF\xFE", Kind::UTF16LEBOM},
    {"utf32le mark is utf16le", "\xFF\xFE\x00\x00"s, Kind::UTF16LEBOM},
    {"utf16le bom with surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDEh\0"s, Kind::UTF16LEBOM},
    {"utf16le bom odd trailing byte", "\xFF\xFEh\0i\0j"s, Kind::UTF8Escaped},
    {"utf16le bom lone low surrogate", "\xFF\xFE\x00\xDCh\0"s, Kind::UTF8Escaped},
    {"utf16le bom high surrogate at end", "\xFF\xFEh\0\x3D\xD8"s, Kind::UTF8Escaped},
    {"utf16be bom", "\xFE\xFF\x00h"s, Kind::UTF16BEBOM},
    {"utf16be bom odd trailing byte", "\xFE\xFF\0h\0ij"s, Kind::UTF8Escaped},
    {"utf16be bom lone high surrogate", "\xFE\xFF\xD8\x3D\0h"s, Kind::UTF8Escaped},
    {"utf16be bom reversed pair", "\xFE\xFF\xDE\x00\xD8\x3D"s, Kind::UTF8Escaped},
    {"15 interleaved bytes are too short", Interleave("abcdefgh", false).substr(0, 15), Kind::UTF8},
    {"16 interleaved bytes", Interleave("abcdefgh", false), Kind::UTF16LE},
    {"utf16le with surrogate pair", Interleave("abcdefghijklmnopqrst", false) + "\x3D\xD8\x00\xDE"s,
     Kind::UTF16LE},
    {"utf16be without bom", Interleave("abcdefghij", true), Kind::UTF16BE},
    // Whole units of binary data with the zero pattern of UTF-16 decode and encode exactly.
    {"binary with utf16le zero pattern", "\x01\0\x02\0\x03\0\x04\0\x05\0\x06\0\x07\0\x08\0"s,
     Kind::UTF16LE},
    // With an odd byte or an unpaired surrogate they do not, and the other rules decide.
    {"utf16le odd trailing ascii byte", Interleave("abcdefgh", false) + "j", Kind::UTF8},
    {"utf16le odd trailing byte", Interleave("abcdefgh", false) + "\xE9", Kind::UTF8Escaped},
    {"utf16le high surrogate at end", Interleave("abcdefgh", false) + "\x3D\xD8",
     Kind::UTF8Escaped},
    {"utf16be lone low surrogate",
     Interleave("abcdefghij", true) + "\xDC\x00"s + Interleave("klmnopqrst", true),
     Kind::UTF8Escaped},
    {"binary with utf16le zero pattern and lone surrogate",
     "\x01\0\x02\0\x03\0\x04\0\xFF\xDB\x06\0\x07\0\x08\0"s, Kind::UTF8Escaped},
    {"gb18030", kGBBytes, Kind::GB18030},
    {"gb18030 four-byte sequence", kGBBytes + "\x95\x32\x82\x36", Kind::GB18030},
    {"latin-1", "caf\xE9\n", Kind::UTF8Escaped},
    {"truncated gb18030 pair", "\xCA\xC0\xBD", Kind::UTF8Escaped},
    {"lone 0x80", "\x80", Kind::UTF8Escaped},
};

TEST(Detect, ChoosesOnlyKindsThatGiveTheBytesBack) {
  for (const auto& c : kDetectCases) {
    // Detect returns a view, so bytes is usable only while c.data lives, which the table
    // guarantees.
    auto [kind, bytes] = Detect(c.data);
    EXPECT_EQ(kind, c.want) << c.name;
    // The view covers the whole input, mark included: for EF BB BF alone it is three bytes long,
    // and dropping the mark is left to Decode.
    EXPECT_EQ(bytes, c.data) << c.name;
    const std::string text = Decode(bytes, kind);
    EXPECT_TRUE(base::ValidUTF8(text)) << c.name;
    EXPECT_EQ(DecodeToUTF8(c.data), text) << c.name;
    EXPECT_EQ(Encode(text, kind), c.data) << c.name;
  }
}

// The path of an editor: detect, decode, insert text, encode with the detected kind. The bytes
// before and after the insertion must be the original ones, wherever the insertion falls.
TEST(Detect, EditKeepsTheBytesItDidNotTouch) {
  // One character each of three, four and one UTF-8 bytes. In UTF-16 they take 2, 4 and 2 bytes,
  // so the insertion includes a surrogate pair.
  const std::string inserted = "\xE2\x82\xAC\xF0\x9F\x98\x80x";
  for (const auto& c : kDetectCases) {
    auto [kind, bytes] = Detect(c.data);
    const std::string text = Decode(bytes, kind);
    // p visits each character boundary, including 0 and the end, so an empty text still gets one
    // insertion. n is 0 at first and then holds the width of the character at p.
    for (size_t p = 0, n = 0;; p += n) {
      std::string edited = text;
      edited.insert(p, inserted);
      const std::string out = Encode(edited, kind);
      // Encoding the prefix alone tells how many file bytes precede the insertion, with any mark
      // that Encode writes counted in. For "caf\xE9\n" the text is 8 bytes, as E9 becomes a
      // four-byte code point; at p = 7 head is 4 and tail is 1.
      const size_t head = Encode(text.substr(0, p), kind).size();
      // Without this bound the unsigned subtraction for tail could wrap around.
      ASSERT_LE(head, c.data.size()) << c.name << " at " << p;
      const size_t tail = c.data.size() - head;
      // As tail is at most c.data.size(), a longer out also keeps out.size() - tail below from
      // wrapping.
      ASSERT_GT(out.size(), c.data.size()) << c.name << " at " << p;
      EXPECT_EQ(out.substr(0, head), c.data.substr(0, head)) << c.name << " at " << p;
      EXPECT_EQ(out.substr(out.size() - tail), c.data.substr(head)) << c.name << " at " << p;
      // Leaves before DecodeRune would be asked for a character past the end.
      if (p == text.size()) break;
      base::DecodeRune(text, p, n);
    }
  }
}

TEST(Detect, KindValuesAreFixed) {
  // Stored in checkpoint files as integers.
  EXPECT_EQ(static_cast<int>(Kind::UTF8), 0);
  EXPECT_EQ(static_cast<int>(Kind::UTF8BOM), 1);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LEBOM), 2);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BEBOM), 3);
  EXPECT_EQ(static_cast<int>(Kind::GB18030), 4);
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 5);
  EXPECT_EQ(static_cast<int>(Kind::UTF16LE), 6);
  EXPECT_EQ(static_cast<int>(Kind::UTF16BE), 7);
  // The loops over k in RoundTripEveryKind and in the StreamDecoder test stop at this value, so a
  // new kind needs their bounds raised too.
  EXPECT_EQ(static_cast<int>(Kind::UTF8Escaped), 8);
}

TEST(Detect, QuickLooksAtTheMarkOnly) {
  EXPECT_EQ(DetectQuick("\xEF\xBB\xBF"), Kind::UTF8BOM);
  // The single byte after the mark is not judged here, whereas Detect turns UTF-16 with an odd
  // byte into UTF8Escaped.
  EXPECT_EQ(DetectQuick("\xFF\xFEx"), Kind::UTF16LEBOM);
  EXPECT_EQ(DetectQuick("\xFE\xFF"), Kind::UTF16BEBOM);
  EXPECT_EQ(DetectQuick("\xEF\xBB"), Kind::UTF8);
  // UTF8 from DetectQuick means only that no mark was found; these bytes are GB18030.
  EXPECT_EQ(DetectQuick(kGBBytes), Kind::UTF8);
}

TEST(Detect, UTF16ThresholdsAndBinary) {
  // 30% of the units with a zero high byte is enough; one zero low byte in twenty units is allowed.
  std::string mixed;
  // 6 of 20 units are "a" with a zero high byte, exactly 30%; the others are U+4E11, which has no
  // zero byte.
  for (int i = 0; i < 20; ++i) mixed += i < 6 ? "a\0"s : "\x11\x4e"s;
  EXPECT_EQ(DetectUTF16NoBOM(mixed), std::make_pair(Kind::UTF16LE, true));
  std::string fewer;
  // 5 of 20 units is 25%, below the threshold.
  for (int i = 0; i < 20; ++i) fewer += i < 5 ? "a\0"s : "\x11\x4e"s;
  EXPECT_EQ(DetectUTF16NoBOM(fewer), std::make_pair(Kind::UTF8, false));
  std::string one_even_zero = mixed;
  // Offset 38 is the low byte of the last unit, which becomes U+4E00: one zero low byte in 20
  // units, or 5%.
  one_even_zero[38] = '\0';
  EXPECT_EQ(DetectUTF16NoBOM(one_even_zero), std::make_pair(Kind::UTF16LE, true));
  std::string two_even_zero = one_even_zero;
  // A second zero low byte makes 2 in 20, or 10%, which is too many.
  two_even_zero[36] = '\0';
  EXPECT_EQ(DetectUTF16NoBOM(two_even_zero), std::make_pair(Kind::UTF8, false));
  // The right share of zeros, but an unpaired surrogate or an odd byte: not UTF-16.
  std::string lone_high = mixed;
  // The last unit becomes D83D, a high surrogate with nothing after it. Neither byte is zero, so
  // the share of zeros stays as in mixed and only the pairing check can refuse it.
  lone_high.replace(38, 2, "\x3D\xD8");
  EXPECT_EQ(DetectUTF16NoBOM(lone_high), std::make_pair(Kind::UTF8, false));
  EXPECT_EQ(DetectUTF16NoBOM(mixed + "a"), std::make_pair(Kind::UTF8, false));
  // All zero: both patterns, neither passes the "few zeros on the other side" test.
  EXPECT_EQ(DetectUTF16NoBOM(std::string(64, '\0')), std::make_pair(Kind::UTF8, false));
}

TEST(Decode, UTF16) {
  EXPECT_EQ(Decode("\xEF\xBB\xBF", Kind::UTF8BOM), "");
  EXPECT_EQ(Decode("\xFF\xFE", Kind::UTF16LEBOM), "");
  EXPECT_EQ(Decode("\xFF\xFEh\0i\0"s, Kind::UTF16LEBOM), "hi");
  EXPECT_EQ(Decode("\xFE\xFF\0h\0i"s, Kind::UTF16BEBOM), "hi");
  // Trailing odd byte ignored.
  EXPECT_EQ(Decode("h\0i\0j"s, Kind::UTF16LE), "hi");
  // Surrogate pair, lone low surrogate, high surrogate at the end.
  EXPECT_EQ(Decode("\x3D\xD8\x00\xDE"s, Kind::UTF16LE), "\xF0\x9F\x98\x80");
  // An unpaired surrogate becomes U+FFFD and decoding goes on with the next unit. That loses the
  // two bytes, which is why Detect does not choose a UTF-16 kind for such data.
  EXPECT_EQ(Decode("\x00\xDEx\0"s, Kind::UTF16LE), "\xEF\xBF\xBDx");
  EXPECT_EQ(Decode("x\0\x3D\xD8"s, Kind::UTF16LE), "x\xEF\xBF\xBD");
}

TEST(Decode, OtherKindsKeepTheBytes) {
  const std::string junk = "a\xFF\xC3(\0z"s;
  EXPECT_EQ(Decode(junk, Kind::UTF8), junk);
  EXPECT_EQ(Decode(junk, Kind::Unknown), junk);
  // Kind has a fixed underlying type, so casting a number outside its enumerators is well defined.
  EXPECT_EQ(Decode(junk, static_cast<Kind>(42)), junk);
  EXPECT_EQ(Decode(kGBBytes, Kind::GB18030), kGBText);
  EXPECT_EQ(DecodeToUTF8(kGBBytes), kGBText);
  EXPECT_EQ(DecodeToUTF8(""), "");
}

TEST(Encode, KnownBytes) {
  EXPECT_EQ(Encode("\xE2\x82\xAC", Kind::UTF16BEBOM), "\xFE\xFF\x20\xAC");
  // U+1F600 less 0x10000 is 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200
  // give DE00, each stored low byte first.
  EXPECT_EQ(Encode("\xF0\x9F\x98\x80", Kind::UTF16LE), "\x3D\xD8\x00\xDE"s);
  EXPECT_EQ(Encode("hi", Kind::UTF16LEBOM), "\xFF\xFEh\0i\0"s);
  EXPECT_EQ(Encode("hi", Kind::UTF8BOM), "\xEF\xBB\xBFhi");
  EXPECT_EQ(Encode(kGBText, Kind::GB18030), kGBBytes);
  // An invalid UTF-8 byte counts as U+FFFD.
  EXPECT_EQ(Encode("\xFF", Kind::UTF16BE), "\xFF\xFD");
  const std::string junk = "\x80\x81\xFE\0\xC0"s;
  EXPECT_EQ(Encode(junk, Kind::UTF8), junk);
  EXPECT_EQ(Encode(junk, Kind::Unknown), junk);
}

// Goes from text to bytes and back, the reverse of the table tests, so each kind must be able to
// hold all of the sample's characters.
TEST(Encode, RoundTripEveryKind) {
  const std::string text =
      "plain ascii\r\ncaf\xC3\xA9 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xE2\x82\xAC\n";
  for (int k = 0; k <= 8; ++k) {
    auto kind = static_cast<Kind>(k);
    if (kind == Kind::Unknown) continue;
    EXPECT_EQ(Decode(Encode(text, kind), kind), text) << k;
  }
}

TEST(Escaped, RoundTripsBytesExactly) {
  const std::string inputs[] = {
      "caf\xE9\n",
      "\xFF\xFE\xFD",
      "a\xC3",                     // truncated sequence at the end
      "\xED\xA0\x80",              // encoded surrogate
      "\xC0\xAF",                  // overlong
      "\xF4\x8F\xBF\xBF\xE9",      // a genuine U+10FFFF next to an invalid byte
      "\xF4\x8F\xBE\x80 ok \xE4",  // a genuine U+10FF80
  };
  for (const auto& in : inputs) {
    // For F4 8F BF BF E9 the result is five escapes, 20 bytes of text: U+10FFFF lies in the escape
    // range itself, so its four bytes are escaped singly. Kept as it is, it would be encoded back
    // as the one byte FF.
    std::string text = Decode(in, Kind::UTF8Escaped);
    EXPECT_EQ(Encode(text, Kind::UTF8Escaped), in);
    // The decoded text is valid UTF-8, so it survives JSON and matching.
    EXPECT_EQ(Detect(text).first, Kind::UTF8);
  }
  // Valid UTF-8 is decoded as is.
  EXPECT_EQ(Decode("x\xE9y \xC3\xA9", Kind::UTF8Escaped), "x\xF4\x8F\xBF\xA9y \xC3\xA9");
}

TEST(Escaped, EditToAnotherLineKeepsUnchangedBytes) {
  const std::string original = "caf\xE9\nold line\n";
  auto [kind, bytes] = Detect(original);
  ASSERT_EQ(kind, Kind::UTF8Escaped);
  std::string text = Decode(bytes, kind);
  auto pos = text.find("old line");
  ASSERT_NE(pos, std::string::npos);
  // The euro sign is valid UTF-8 outside the escape range, so it is stored as its usual three
  // bytes beside the lone E9.
  text.replace(pos, 8, "new \xE2\x82\xAC line");
  EXPECT_EQ(Encode(text, kind), "caf\xE9\nnew \xE2\x82\xAC line\n");
}

TEST(StreamDecoder, OnlyGB18030HasOneAndItJoinsSplitSequences) {
  for (int k = 0; k <= 8; ++k) {
    if (k == 4) continue;
    EXPECT_EQ(Decoder(static_cast<Kind>(k)), nullptr) << k;
  }
  auto dec = Decoder(Kind::GB18030);
  ASSERT_NE(dec, nullptr);
  std::string out;
  // Split inside the two-byte sequence of 世.
  out += dec->Transform(kGBBytes.substr(0, 8), false);
  // "Hello, " is 7 bytes, so the first chunk ended with CA and this one starts with C0. final
  // stays false, leaving the end of input to the next call.
  out += dec->Transform(kGBBytes.substr(8), false);
  out += dec->Transform("\xCA", true);  // truncated at the end
  EXPECT_EQ(out, kGBText + "\xEF\xBF\xBD");
}

class ReadFileUTF8Test : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ReadFileUTF8Test, FilesInEveryEncodingReadAsUTF8) {
  const std::string text = "key = \"\xE4\xB8\x96\xE7\x95\x8C\"\nname = \"x\"\n";
  // UTF8Escaped is absent because this text encodes to the same bytes as UTF8 and would be
  // detected as that. The UTF-16 kinds without a mark are recognised because 20 of the text's 22
  // units are ASCII.
  for (Kind kind : {Kind::UTF8, Kind::UTF8BOM, Kind::UTF16LEBOM, Kind::UTF16BEBOM, Kind::UTF16LE,
                    Kind::UTF16BE, Kind::GB18030}) {
    std::string bytes = Encode(text, kind);
    std::string path = Write("f" + std::to_string(static_cast<int>(kind)), bytes);
    auto got = ReadFileUTF8(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, text) << static_cast<int>(kind);
    EXPECT_EQ(Detect(bytes).first, kind);
  }
}

TEST_F(ReadFileUTF8Test, MissingFileReturnsTheReadError) {
  auto got = ReadFileUTF8(dir_ / "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOENT);
  EXPECT_EQ(got.error().Message(), "open " + (dir_ / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kestovan::fileutil::encoding
