/*
 * Checks both Base64 forms with tables of known texts, round trips over all byte values, and
 * malformed inputs whose exact error message is compared. The messages carry the byte position, so
 * a decoder that fails at the wrong place fails the test too. Each test stands alone and shares no
 * state.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::base {
namespace {

TEST(Base64, EncodesAndDecodesEveryTailLength) {
  struct Case {
    std::string bytes, text;
  };
  // The tails of one, two and zero leftover bytes all occur. The last entry passes its length
  // because the leading NUL would otherwise end the string.
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    // ASSERT leaves the test here on failure, so *back below is read only when it holds a value.
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value_or(""), all);
}

// Breaks fall between quanta, inside one, before the padding and after it, so skipping must leave
// the sextet count untouched.
TEST(Base64, DecodeSkipsLineBreaksAnywhere) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg\n==\r\n").value_or("<error>"), "foob");
  EXPECT_EQ(Base64Decode("\nZ\rm\n8=").value_or("<error>"), "fo");
}

// One case per way to fail; positions count from 0, and a text that ends early reports its length.
TEST(Base64, DecodeRefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},        // short final quantum
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},  // space is not skipped
      {"Zm-v", "illegal base64 data at input byte 2"},       // URL alphabet
      {"Z===", "illegal base64 data at input byte 1"},       // padding too early
      {"Zg==Zg==", "illegal base64 data at input byte 4"},   // data after padding
      {"Zg=a", "illegal base64 data at input byte 3"},       // data inside padding
      {"Zm9v\t", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
}

// The bytes 0xfb 0xff split into sextets 62, 63 and 60, which reach both characters that differ.
TEST(Base64, RawURLAlphabetWithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  // "\xfb\xff" is "+/8=" in the standard alphabet: the two alphabets differ exactly there.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"$\\frac{a}{b}$", "JFxmcmFje2F9e2J9JA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawURLEncode(c.bytes), c.text);
    auto back = Base64RawURLDecode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 go through every
  // tail length in turn.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(part)).value_or("<error>"), part) << n;
  }
}

// A lone last character is reported at its own position, 4 for "Zm9vY", unlike the padded decoder,
// which reports the length of a short text.
TEST(Base64, RawURLDecodeRefusesOtherForms) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},    // padding
      {"+/8", "illegal base64 data at input byte 0"},     // standard alphabet
      {"Zm9vY", "illegal base64 data at input byte 4"},   // one character left over
      {"Zm\n9v", "illegal base64 data at input byte 2"},  // line breaks are not skipped
  };
  for (const auto& c : cases) {
    auto got = Base64RawURLDecode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace kestovan::base
