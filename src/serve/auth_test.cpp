/*
 * Checks mode names, the plain-HTTP warning, tokens and password hashes against fixed tables and
 * against the crypt library itself. libraryHash makes hashes without HashPassword, so
 * CheckPassword is also tried on bcrypt variants and foreign schemes that HashPassword does not
 * produce. The limits of bcrypt, 72 bytes and the first NUL, are tested from both sides: what just
 * fits must match and what goes beyond must not.
 */
#include "serve/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace kestovan::serve {
namespace {

TEST(AuthModeTest, NormalizesOrNamesTheValue) {
  struct Case {
    std::string in, want, err;
  };
  // An empty err marks input that must succeed; the last row shows that a quote inside the value
  // comes back escaped.
  const Case cases[] = {
      {"", "none", ""},
      {"   ", "none", ""},
      {" Token ", "token", ""},
      {"PASSWORD", "password", ""},
      {"none", "none", ""},
      {"basic", "", "auth mode must be none, token, or password, got \"basic\""},
      {" Basic\t", "", "auth mode must be none, token, or password, got \"basic\""},
      {"to\"ken", "", "auth mode must be none, token, or password, got \"to\\\"ken\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAuthMode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(AuthModeTest, PlainHTTPWarningOnlyForAuthenticatedNonLoopback) {
  struct Case {
    std::string mode, addr;
    bool warns;
  };
  const Case cases[] = {
      {"token", "127.0.0.1:8787", false},
      {"token", "127.8.9.10:1", false},
      {"password", "[::1]:8787", false},
      {"password", "::1", false},
      {"token", "[::1]", false},
      {"token", "LOCALHOST:80", false},
      {"token", " localhost ", false},
      {"token", "[::ffff:127.0.0.1]:80", false},
      {"token", "0.0.0.0:8787", true},
      {"password", ":8787", true},
      {"token", "", true},
      {"token", "192.168.1.4:8787", true},
      {"token", "[::]:8787", true},
      {"token", "128.0.0.1:1", true},
      {"token", "localhost.example:1", true},
      {"token", "127.1:1", true},  // not an IP address in dotted form
      {"none", "0.0.0.0:8787", false},
      {"", "0.0.0.0:8787", false},
      {"basic", "0.0.0.0:8787", false},
  };
  for (const auto& c : cases) {
    const std::string got = PlainHTTPAuthWarning(c.mode, "tok", "hash", false, c.addr);
    if (c.warns) {
      EXPECT_EQ(got,
                "warning: authenticated serve is listening on non-loopback HTTP; use HTTPS via a "
                "trusted reverse proxy or bind to 127.0.0.1 for local-only access")
          << c.mode << " " << c.addr;
    } else {
      EXPECT_EQ(got, "") << c.mode << " " << c.addr;
    }
  }
}

TEST(AuthTokenTest, GeneratedTokensAre43URLSafeCharacters) {
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a && b);
  // 32 bytes are 256 bits; at 6 bits a character, 42 characters hold 252 and a 43rd carries the
  // last 4.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << *a;
  EXPECT_NE(*a, *b);
}

TEST(AuthPasswordTest, BcryptHashVerifiesAndLongPasswordsAreRefused) {
  const std::string password(72, 'p');  // the longest bcrypt reads whole
  auto hash = HashPassword(password);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  // 7 characters of prefix and cost, 22 of salt and 31 of digest make 60.
  EXPECT_EQ(hash->size(), 60u);
  // Checked with the library directly, not through our own comparison.
  auto data = std::make_unique<crypt_data>();
  const char* again = crypt_rn(password.c_str(), hash->c_str(), data.get(), sizeof *data);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again), *hash);
  EXPECT_TRUE(CheckPassword(password, *hash));
  EXPECT_FALSE(CheckPassword(std::string(71, 'p'), *hash));
  EXPECT_FALSE(CheckPassword(password, "not a hash"));

  auto too_long = HashPassword(std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "bcrypt: password length exceeds 72 bytes");
  // The explicit length 5 keeps the NUL and what follows it; built from the bare literal, the
  // string would be just "ab".
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)));
}

// A hash made by the crypt library itself under the given method prefix, at its lowest cost.
std::string libraryHash(std::string_view password, const char* prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // bcrypt gets cost 4, that is 2^4 = 16 rounds; 0 lets the other methods use their default. With
  // no random bytes given, the library draws the salt itself.
  EXPECT_NE(crypt_gensalt_rn(prefix, prefix[1] == '2' ? 4 : 0, nullptr, 0, setting, sizeof setting),
            nullptr)
      << prefix;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(std::string(password).c_str(), setting, data.get(), sizeof *data);
  EXPECT_TRUE(out != nullptr && out[0] != '*') << prefix;
  // EXPECT does not stop the function, so a null result still gets here and must not be turned
  // into a string.
  return out != nullptr ? out : "";
}

TEST(AuthPasswordTest, OnlyBcryptHashesAndOnlyWholePasswordsMatch) {
  const std::string password = "correct horse";
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash = libraryHash(password, prefix);
    EXPECT_TRUE(CheckPassword(password, hash)) << hash;
    EXPECT_FALSE(CheckPassword("correct hors", hash)) << hash;
  }
  // Hashes the library verifies but that are not bcrypt are not taken.
  for (const char* prefix : {"$1$", "$5$", "$6$"}) {
    const std::string hash = libraryHash(password, prefix);
    EXPECT_FALSE(CheckPassword(password, hash)) << hash;
  }
  EXPECT_FALSE(CheckPassword(password, ""));
  // This passes the prefix test but has no cost or salt, so it has to be turned down by what
  // crypt_rn returns.
  EXPECT_FALSE(CheckPassword(password, "$2b$"));

  // bcrypt reads 72 bytes and stops at a NUL: what lies beyond must not be ignored.
  const std::string long72(72, 'p');
  const std::string hash72 = libraryHash(long72, "$2b$");
  EXPECT_TRUE(CheckPassword(long72, hash72));
  // bcrypt would read the same 72 bytes for both passwords, so only the length check tells them
  // apart.
  EXPECT_FALSE(CheckPassword(long72 + "x", hash72));
  const std::string shortHash = libraryHash("ab", "$2b$");
  EXPECT_TRUE(CheckPassword("ab", shortHash));
  EXPECT_FALSE(CheckPassword(std::string("ab\0cd", 5), shortHash));
}

}  // namespace
}  // namespace kestovan::serve
