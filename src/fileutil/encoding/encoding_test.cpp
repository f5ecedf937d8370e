#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fileutil/atomic.h"

namespace kestovan::fileutil::encoding {
namespace {

using namespace std::string_literals;

// "Hello, 世界" in GB18030 and in UTF-8.
const std::string kGBBytes = "Hello, \xCA\xC0\xBD\xE7";
const std::string kGBText = "Hello, \xE4\xB8\x96\xE7\x95\x8C";

std::string Interleave(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST(Detect, Table) {
  struct Case {
    std::string name;
    std::string data;
    Kind want;
  };
  const Case cases[] = {
      {"empty", "", Kind::UTF8},
      {"ascii", "hello\n", Kind::UTF8},
      {"utf8", "caf\xC3\xA9\n", Kind::UTF8},
      {"bom only", "\xEF\xBB\xBF", Kind::UTF8BOM},
      {"utf8 bom", "\xEF\xBB\xBFhi", Kind::UTF8BOM},
      {"utf16le bom only", "\xFF\xFE", Kind::UTF16LEBOM},
      {"utf32le mark is utf16le", "\xFF\xFE\x00\x00"s, Kind::UTF16LEBOM},
      {"utf16be bom", "\xFE\xFF\x00h"s, Kind::UTF16BEBOM},
      {"15 interleaved bytes are too short", Interleave("abcdefgh", false).substr(0, 15),
       Kind::UTF8},
      {"16 interleaved bytes", Interleave("abcdefgh", false), Kind::UTF16LE},
      {"utf16be without bom", Interleave("abcdefghij", true), Kind::UTF16BE},
      {"gb18030", kGBBytes, Kind::GB18030},
      {"latin-1", "caf\xE9\n", Kind::UTF8Escaped},
      {"truncated gb18030 pair", "\xCA\xC0\xBD", Kind::UTF8Escaped},
  };
  for (const auto& c : cases) {
    auto [kind, bytes] = Detect(c.data);
    EXPECT_EQ(kind, c.want) << c.name;
    EXPECT_EQ(bytes, c.data) << c.name;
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
  EXPECT_EQ(static_cast<int>(Kind::UTF8Escaped), 8);
}

TEST(Detect, QuickLooksAtTheMarkOnly) {
  EXPECT_EQ(DetectQuick("\xEF\xBB\xBF"), Kind::UTF8BOM);
  EXPECT_EQ(DetectQuick("\xFF\xFEx"), Kind::UTF16LEBOM);
  EXPECT_EQ(DetectQuick("\xFE\xFF"), Kind::UTF16BEBOM);
  EXPECT_EQ(DetectQuick("\xEF\xBB"), Kind::UTF8);
  EXPECT_EQ(DetectQuick(kGBBytes), Kind::UTF8);
}

TEST(Detect, UTF16ThresholdsAndBinary) {
  // 30% of the units with a zero high byte is enough; one zero low byte in twenty units is allowed.
  std::string mixed;
  for (int i = 0; i < 20; ++i) mixed += i < 6 ? "a\0"s : "\x11\x4e"s;
  EXPECT_EQ(DetectUTF16NoBOM(mixed), std::make_pair(Kind::UTF16LE, true));
  std::string fewer;
  for (int i = 0; i < 20; ++i) fewer += i < 5 ? "a\0"s : "\x11\x4e"s;
  EXPECT_EQ(DetectUTF16NoBOM(fewer), std::make_pair(Kind::UTF8, false));
  std::string one_even_zero = mixed;
  one_even_zero[38] = '\0';
  EXPECT_EQ(DetectUTF16NoBOM(one_even_zero), std::make_pair(Kind::UTF16LE, true));
  std::string two_even_zero = one_even_zero;
  two_even_zero[36] = '\0';
  EXPECT_EQ(DetectUTF16NoBOM(two_even_zero), std::make_pair(Kind::UTF8, false));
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
  EXPECT_EQ(Decode("\x00\xDEx\0"s, Kind::UTF16LE), "\xEF\xBF\xBDx");
  EXPECT_EQ(Decode("x\0\x3D\xD8"s, Kind::UTF16LE), "x\xEF\xBF\xBD");
}

TEST(Decode, OtherKindsKeepTheBytes) {
  const std::string junk = "a\xFF\xC3(\0z"s;
  EXPECT_EQ(Decode(junk, Kind::UTF8), junk);
  EXPECT_EQ(Decode(junk, Kind::Unknown), junk);
  EXPECT_EQ(Decode(junk, static_cast<Kind>(42)), junk);
  EXPECT_EQ(Decode(kGBBytes, Kind::GB18030), kGBText);
  EXPECT_EQ(DecodeToUTF8(kGBBytes), kGBText);
  EXPECT_EQ(DecodeToUTF8(""), "");
}

TEST(Encode, KnownBytes) {
  EXPECT_EQ(Encode("\xE2\x82\xAC", Kind::UTF16BEBOM), "\xFE\xFF\x20\xAC");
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
  out += dec->Transform(kGBBytes.substr(8), false);
  out += dec->Transform("\xCA", true);  // truncated at the end
  EXPECT_EQ(out, kGBText + "\xEF\xBF\xBD");
}

class ReadFileUTF8Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("encoding_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadFileUTF8Test, FilesInEveryEncodingReadAsUTF8) {
  const std::string text = "key = \"\xE4\xB8\x96\xE7\x95\x8C\"\nname = \"x\"\n";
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
  auto got = ReadFileUTF8((dir_ / "missing").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrnoOf(got.error()), ENOENT);
  EXPECT_EQ(got.error().Message(), "open " + (dir_ / "missing").string() + ": " + strerror(ENOENT));
}

}  // namespace
}  // namespace kestovan::fileutil::encoding
