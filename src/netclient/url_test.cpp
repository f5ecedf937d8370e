#include "netclient/url.h"

#include <gtest/gtest.h>

#include "netclient/http.h"

namespace kestovan::netclient {
namespace {

TEST(URL, ParsesAuthorityParts) {
  auto u = ParseURL("socks5h://us%40r:p%3Ass@[fe80::1]:1080/x?y");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "socks5h");
  EXPECT_EQ(u->user, "us@r");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "fe80::1");
  EXPECT_EQ(u->port, "1080");
  EXPECT_EQ(u->rest, "/x?y");
  EXPECT_EQ(u->HostPort(), "[fe80::1]:1080");
  EXPECT_EQ(u->String(), "socks5h://us%40r:p%3Ass@[fe80::1]:1080/x?y");
  EXPECT_EQ(u->Redacted(), "socks5h://us%40r:xxxxx@[fe80::1]:1080/x?y");

  auto opaque = ParseURL("proxy.corp:3128");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "proxy.corp");
  EXPECT_EQ(opaque->host, "");
}

TEST(URL, RejectsMalformedInputWithoutEchoingPasswords) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : {
           Case{"", "parse \"\": empty url"},
           Case{"http://u:secret@host:80x",
                "parse \"http://u:xxxxx@host:80x\": invalid port "
                "\":80x\" after host"},
           Case{"http://ho st:1", "parse \"http://ho st:1\": invalid character \" \" in host name"},
           Case{"127.0.0.1:8080",
                "parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
           Case{"http://u:p%zz@h", "parse \"http://u:xxxxx@h\": invalid URL escape \"%zz\""},
       }) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().Message(), c.message);
  }
}

TEST(URL, SplitHostPort) {
  auto v6 = SplitHostPort("[::1]:22");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, "22");
  auto missing = SplitHostPort("example.com");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "address example.com: missing port in address");
  EXPECT_FALSE(SplitHostPort("::1:22"));
}

TEST(URL, RedactURLMasksOnlyThePassword) {
  EXPECT_EQ(RedactURL("https://user:pw@api.example.com/v1?key=1"),
            "https://user:xxxxx@api.example.com/v1?key=1");
  EXPECT_EQ(RedactURL("https://user@api.example.com/a@b"), "https://user@api.example.com/a@b");
  EXPECT_EQ(RedactURL("https://api.example.com/"), "https://api.example.com/");
}

TEST(URL, PathEscapeKeepsOneSegment) {
  EXPECT_EQ(PathEscape("a-Z_0.~$&+:=@"), "a-Z_0.~$&+:=@");
  EXPECT_EQ(PathEscape("a/b?c d%#,;\xc3\xa9"), "a%2Fb%3Fc%20d%25%23%2C%3B%C3%A9");
  EXPECT_EQ(PathEscape(""), "");
}

}  // namespace
}  // namespace kestovan::netclient
