/*
 * Checks the credential functions mostly with tables of inputs and expected results, each looped
 * over with the row's name or input printed on failure. The tests go from detecting credentials
 * and diagnosing a server, through removing and masking them in maps and URLs, to the parsing and
 * encoding underneath, and end with command-line arguments. They share no fixture or state, so
 * they can run in any order.
 */
#include "mcpdiag/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestovan::mcpdiag {
namespace {

TEST(AuthTest, HasAuthConfig) {
  struct Case {
    std::string name;
    StringMap headers, env;
    std::string url;
    bool want;
  };
  // The rows pin down where headers and environment differ: a "${FOO}" header under an ordinary
  // name does not count, but "${HOME}/bin" in a variable does. A blank header name cancels its
  // entry, while a blank variable name does not. "?key=1" is not counted, although clearing would
  // remove it.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "https://mcp.example.com/", false},
      {"authorization header", {{"Authorization", "x"}}, {}, "", true},
      {"blank header value", {{"Authorization", "  "}}, {}, "", false},
      {"blank header name", {{" ", "Bearer abc"}}, {}, "", false},
      {"bearer in capitals", {{"X-Custom", "BEARER abc"}}, {}, "", true},
      {"api-key name in capitals", {{"X-API-KEY", "abc"}}, {}, "", true},
      {"header reference alone", {{"X-Custom", "${FOO}"}}, {}, "", false},
      {"url reference", {}, {}, "https://h/?x=${TOKEN}", true},
      {"url explicit material", {}, {}, "https://h/?api_key=1", true},
      {"url plain key", {}, {}, "https://h/?key=1", false},
      {"token env by reference", {}, {{"GITHUB_TOKEN", "${GH}"}}, "", true},
      {"path env by reference", {}, {{"PATH", "${HOME}/bin"}}, "", true},
      {"blank env value", {}, {{"API_TOKEN", ""}}, "", false},
      {"blank env name counts", {}, {{"", "Bearer x"}}, "", true},
      {"plain env", {}, {{"LOG_LEVEL", "debug"}}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasAuthConfig(c.headers, c.env, c.url), c.want) << c.name;
  }
}

TEST(AuthTest, DiagnoseAuth) {
  struct Case {
    std::string name, transport, status, last_error, url;
    bool configured;
    AuthDiagnosis want;
  };
  const std::string u = "https://mcp.example.com/v1";
  const std::vector<Case> cases = {
      {"401 on stdio", "stdio", "failed", "HTTP 401", u, false, {"required", ""}},
      {"401 on sse, url trimmed",
       "sse",
       "failed",
       "status 401",
       "  " + u + " ",
       false,
       {"required", u}},
      {"forbidden with credentials", "http", "failed", "Forbidden", u, true, {"required", u}},
      {"initializing", "streamable-http", "initializing", "", u, false, {"possible", u}},
      {"deferred in capitals", "SSE", " Deferred ", "", u, false, {"possible", u}},
      {"connected", "streamable-http", "connected", "", u, false, {"none", ""}},
      {"other error",
       "streamable-http",
       "initializing",
       "connection refused",
       u,
       false,
       {"none", ""}},
      {"configured", "streamable-http", "initializing", "", u, true, {"none", ""}},
      {"not http url", "sse", "initializing", "", "ws://h/", false, {"none", ""}},
      {"stdio", "stdio", "initializing", "", u, false, {"none", ""}},
      // The authorisation URL is shown and opened: credentials never go with it.
      {"url with token parameter",
       "http",
       "deferred",
       "",
       "https://u:p@h/x?b=1&token=s3cr3t",
       false,
       {"possible", "https://h/x?b=1"}},
      {"unparsable url", "http", "failed", "401", "https://h:x/", false, {"required", ""}},
  };
  for (const Case& c : cases) {
    // The comparison covers both members, so a right state with a wrong address fails as well.
    EXPECT_EQ(DiagnoseAuth(c.transport, c.status, c.last_error, c.url, c.configured), c.want)
        << c.name;
  }
}

TEST(AuthTest, IsAuthFailureAndRemoteTransport) {
  // Upper and mixed case are used on purpose: the phrases are stored in lower case and match only
  // because the text is lower-cased first.
  EXPECT_TRUE(IsAuthFailure("Request failed: UNAUTHORIZED"));
  EXPECT_TRUE(IsAuthFailure("Not Authenticated"));
  EXPECT_FALSE(IsAuthFailure(""));
  EXPECT_FALSE(IsAuthFailure("timeout after 30s"));
  // The blanks around the name check the trimming; unlike the failure phrases, the transport must
  // then match in full.
  EXPECT_TRUE(IsRemoteTransport(" Streamable-HTTP "));
  EXPECT_FALSE(IsRemoteTransport("stdio"));
  EXPECT_FALSE(IsRemoteTransport("websocket"));
}

TEST(AuthTest, ClearAuthConfigMaps) {
  const StringMap headers = {{"Authorization", ""},  // removed even when blank
                             {"X-Trace", "on"},
                             {"X-Custom", "${FOO}"}};
  // One entry for each rule: GITHUB_TOKEN goes by its name even though the value is a reference,
  // PATH stays because a reference alone is no reason, and OPTS goes because its value holds
  // "bearer " after lower-casing.
  const StringMap env = {
      {"GITHUB_TOKEN", "${GH}"}, {"PATH", "${HOME}/bin"}, {"OPTS", "--header=Bearer abc"}};
  const ClearedAuth got = ClearAuthConfig(headers, env, "https://h/");
  EXPECT_EQ(got.headers, (StringMap{{"X-Custom", "${FOO}"}, {"X-Trace", "on"}}));
  EXPECT_EQ(got.env, (StringMap{{"PATH", "${HOME}/bin"}}));
  EXPECT_EQ(got.url, "https://h/");
  EXPECT_TRUE(got.changed);

  // Everything is taken out here, so the maps must come back empty. The empty address is no HTTP
  // URL and does not by itself count as a change.
  const ClearedAuth all = ClearAuthConfig({{"Cookie", "a=b"}}, {{"API_KEY", "k"}}, "");
  EXPECT_TRUE(all.headers.empty());
  EXPECT_TRUE(all.env.empty());
  EXPECT_TRUE(all.changed);

  // With nothing to remove, the address must keep its outer blanks, although it is trimmed
  // internally before parsing.
  const ClearedAuth none = ClearAuthConfig({}, {}, " https://h/?q=1 ");
  EXPECT_EQ(none, (ClearedAuth{{}, {}, " https://h/?q=1 ", false}));
}

TEST(AuthTest, ClearAuthConfigURL) {
  struct Case {
    std::string in, want;
    bool changed;
  };
  // The first row shows the sorting that comes with encoding the query again. "author" goes
  // because it contains "auth", while "monkey" stays because "key" must match in full. The
  // upper-case scheme and the user information survive clearing. The last rows are not HTTP URLs
  // or do not parse, and must come back as passed with changed false.
  const std::vector<Case> cases = {
      {"https://h/p?b=2&api_key=x&a=1", "https://h/p?a=1&b=2", true},
      {"https://h/?author=me&q=1", "https://h/?q=1", true},
      {"https://h/?Key=1&monkey=2", "https://h/?monkey=2", true},
      {"https://h/?token=1", "https://h/", true},
      {"https://h/?token=1&token=2&x=a+b%2Fc#frag", "https://h/?x=a+b%2Fc#frag", true},
      {"  HTTP://user:pw@h:8080/p?secret=1 ", "HTTP://user:pw@h:8080/p", true},
      {" https://h/?q=1 ", " https://h/?q=1 ", false},
      {"wss://h/?token=1", "wss://h/?token=1", false},
      {"h/?token=1", "h/?token=1", false},
      {"https://h:port/?token=1", "https://h:port/?token=1", false},
      {"https://h/%zz?token=1", "https://h/%zz?token=1", false},
      {"https://exa mple/?token=1", "https://exa mple/?token=1", false},
  };
  for (const Case& c : cases) {
    const ClearedAuth got = ClearAuthConfig({}, {}, c.in);
    EXPECT_EQ(got.url, c.want) << c.in;
    EXPECT_EQ(got.changed, c.changed) << c.in;
    // No maps were passed in, so none may appear in the result, whatever the URL does.
    EXPECT_TRUE(got.headers.empty() && got.env.empty());
  }
}

TEST(AuthTest, RedactAuthConfigMasksWhatClearingRemoves) {
  const ClearedAuth got = RedactAuthConfig({{"Authorization", "Bearer s3cr3t"}, {"X-A", "1"}},
                                           {{"API_TOKEN", "t0k3n"}, {"PATH", "${HOME}/bin"}},
                                           "https://me:pw@h/?token=abc&q=1");
  EXPECT_EQ(got.headers, (StringMap{{"Authorization", "[redacted]"}, {"X-A", "1"}}));
  EXPECT_EQ(got.env, (StringMap{{"API_TOKEN", "[redacted]"}, {"PATH", "${HOME}/bin"}}));
  // Searches for the secret parts instead of comparing the whole address, so this test does not
  // depend on parameter order or on how the mask is escaped; the next test fixes the exact form.
  EXPECT_EQ(got.url.find("abc"), std::string::npos) << got.url;
  EXPECT_EQ(got.url.find("pw"), std::string::npos) << got.url;
  EXPECT_NE(got.url.find("q=1"), std::string::npos) << got.url;
  EXPECT_TRUE(got.changed);
  // An ordinary header and query must leave the flag false, otherwise a caller would report
  // masking that did not happen.
  EXPECT_FALSE(RedactAuthConfig({{"X-A", "1"}}, {}, "https://h/?q=1").changed);
}

// Addresses shown to the user: the same masking for those that are not HTTP URLs.
TEST(AuthTest, RedactAuthConfigURLsForDisplay) {
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://h.example/?token=a&b=1", "https://h.example/?b=1&token=%5Bredacted%5D"},
           {"https://me:pw@h.example/p", "https://[redacted]@h.example/p"},
           {"HTTP://H.example:8080/a%20b?", "HTTP://H.example:8080/a%20b?"},
           {"", ""},
           {"  ", "  "},
           // Without a scheme: still an address, its query masked the same way.
           {"h.example/mcp?token=abc&b=1", "h.example/mcp?b=1&token=%5Bredacted%5D"},
           {"h.example/mcp", "h.example/mcp"},
           // Not an address: masked whole only when it reads like a secret.
           {"Bearer abc at host", "[redacted]"},
           {"https://h.example/%zz?access_token=abc", "[redacted]"},
           {"not an address", "not an address"},
       }) {
    const ClearedAuth got = RedactAuthConfig({}, {}, url);
    EXPECT_EQ(got.url, want) << url;
    // Derives the expected flag from the row itself: it must be true exactly when the text shown
    // differs from the text given.
    EXPECT_EQ(got.changed, want != url) << url;
  }
}

TEST(AuthTest, ParseURLAuthorityCharacters) {
  // Userinfo and host share the unreserved and sub-delimiter characters; each adds its own.
  const std::string shared = "a-._~!$&'()*+,;=";
  struct Case {
    std::string url;
    bool ok;
  };
  // The first row puts all the accepted characters into one URL. Its host starts with "a" and not
  // "[", so the port is found at the last colon. "%41" is fine in user information but not in a
  // host, where an ASCII escape other than "%25" is refused.
  const std::vector<Case> cases = {
      {"http://" + shared + ":%41@" + shared + "[]<>\"%25%C3:80/", true},
      {"http://a@b@h/", true},        // "@" in userinfo; the last one ends it
      {"http://h\xC3\xA9/", true},    // bytes >= 0x80 in a host
      {"http://\xC3\xA9@h/", false},  // but not in userinfo
      {"http://h%41/", false},        // an ASCII escape in a host
      {"http://a%4@h/", false},       // a broken escape in userinfo
  };
  for (const Case& c : cases) EXPECT_EQ(parseURL(c.url).has_value(), c.ok) << c.url;
  // The first five characters here are the ones a host accepts and user information does not; the
  // rest are refused in both places, which the second loop confirms for the host.
  for (char c : std::string_view("[]<>\"^|{}`\\ ")) {
    EXPECT_FALSE(parseURL(std::string("http://a") + c + "@h/")) << "userinfo " << c;
  }
  for (char c : std::string_view("^|{}`\\ ")) {
    EXPECT_FALSE(parseURL(std::string("http://h") + c + "/")) << "host " << c;
  }
}

TEST(AuthTest, QueryEscaping) {
  // Covers the three outcomes for a byte: the space turns into "+", the characters "~_.-" stay,
  // and "/", "&" and "=" are escaped in upper case.
  EXPECT_EQ(queryEscape("a b/c&d=e~f_g.h-i"), "a+b%2Fc%26d%3De~f_g.h-i");
  // Lower-case hex digits are accepted on input, although queryEscape writes upper case.
  EXPECT_EQ(queryUnescape("a+b%2fc").value(), "a b/c");
  // One escape is cut short and the next has a character that is no hex digit; each must fail
  // instead of passing through as text.
  EXPECT_FALSE(queryUnescape("%4").has_value());
  EXPECT_FALSE(queryUnescape("%g1").has_value());
}

TEST(AuthTest, QueryPairsParseAndEncode) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    Pairs pairs;
    bool ok;
    std::string encoded;
  };
  // In the "flag" row the empty pair is skipped with ok still true, and the pair "=v" has an empty
  // key that sorts to the front. "%2B" decodes to "+" and "+" to a space, and encoding restores
  // both. Rows with ";" or a bad escape lose just that pair and turn ok false.
  const std::vector<Case> cases = {
      {"", {}, true, ""},
      {"b=2&a=1&b=1", {{"b", "2"}, {"a", "1"}, {"b", "1"}}, true, "a=1&b=2&b=1"},
      {"flag&&x=a%2Bb+c&=v", {{"flag", ""}, {"x", "a+b c"}, {"", "v"}}, true, "=v&flag=&x=a%2Bb+c"},
      {"x;y=1&k=v", {{"k", "v"}}, false, "k=v"},
      {"bad=%zz&k=v&%4=1", {{"k", "v"}}, false, "k=v"},
      {"k=1=2", {{"k", "1=2"}}, true, "k=1%3D2"},
  };
  for (const Case& c : cases) {
    const QueryPairs got = parseQuery(c.query);
    EXPECT_EQ(got.pairs, c.pairs) << c.query;
    EXPECT_EQ(got.ok, c.ok) << c.query;
    // Encodes the parsed pairs, not the raw text, so a pair that was left out is also missing from
    // the encoded form.
    EXPECT_EQ(encodeQuery(got.pairs), c.encoded) << c.query;
  }
  const QueryPairs q = parseQuery("a=1&b=2&a=3");
  // ASSERT stops the test here on a null pointer, which the next line would dereference.
  ASSERT_NE(q.first("a"), nullptr);
  EXPECT_EQ(*q.first("a"), "1");
  EXPECT_EQ(q.first("A"), nullptr);
}

}  // namespace
}  // namespace kestovan::mcpdiag

namespace kestovan::mcpdiag {
namespace {

TEST(AuthTest, RedactArgs) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    Args in, want;
  };
  // An empty expected list stands for "unchanged", which the loop below replaces with the input.
  // The references row relies on this: "${A}:${B}" and "Bearer ${T}" must come out exactly as they
  // went in. Compare the two URL rows: without a reference the parameters are sorted, and with one
  // they keep their places.
  const std::vector<Case> cases = {
      {"plain arguments stay", {"-y", "@scope/server", "--port", "8080"}, {}},
      {"value after a credential flag",
       {"--api-key", "sk-1", "--verbose"},
       {"--api-key", "<redacted>", "--verbose"}},
      {"a flag after a credential flag is not a value", {"--token", "--debug", "x"}, {}},
      {"credential flag with its value joined",
       {"--token=abc", "--name=x"},
       {"--token=<redacted>", "--name=x"}},
      {"KEY=VALUE with a credential key",
       {"GITHUB_TOKEN=ghp_1", "PATH=/bin"},
       {"GITHUB_TOKEN=<redacted>", "PATH=/bin"}},
      {"explicit material in a free argument", {"Bearer abc"}, {"<redacted>"}},
      {"header lines with a credential-like name",
       {"Authorization: Basic dXNlcjpwYXNz", "X-Auth-Token: abc", "x-access_token:1",
        "Accept: text/plain", "Authorization: "},
       {"Authorization: <redacted>", "X-Auth-Token: <redacted>", "x-access_token:<redacted>",
        "Accept: text/plain", "Authorization: "}},
      {"a URL keeps all but its credential parameters",
       {"https://h/p?token=1&page=2"},
       {"https://h/p?page=2&token=%5Bredacted%5D"}},
      {"references stay",
       {"--token", "${GH_TOKEN}", "API_KEY=${K}", "--secret=${S}", "Authorization: Bearer ${T}",
        "https://h/p?token=${T}&page=2", "--user=${A}:${B}"},
       {}},
      {"literal material beside a reference is masked",
       {"--token=sk-live${X}", "--api-key", "sk-${X}-live", "Authorization: Bearer abc${T}",
        "Bearer ${A}xyz", "X-Auth-Token: ${T}${abc"},
       {"--token=<redacted>${X}", "--api-key", "<redacted>${X}<redacted>",
        "Authorization: Bearer <redacted>${T}", "Bearer ${A}<redacted>",
        "X-Auth-Token: ${T}<redacted>"}},
      {"a URL with a reference masks its credential parameters and user information in place",
       {"https://h/p?token=abc&x=${Y}#f", "https://h/p?page=${P}&api_key=k${K}",
        "https://u:pw@h/${P}?q=1"},
       {"https://h/p?token=%5Bredacted%5D&x=${Y}#f",
        "https://h/p?page=${P}&api_key=%5Bredacted%5D${K}", "https://[redacted]@h/${P}?q=1"}},
      {"a blank value stays", {"--token", "", "--auth="}, {}},
      {"the last argument a credential flag", {"x", "--cookie"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactArgs(c.in), c.want.empty() ? c.in : c.want) << c.name;
  }
  // A free argument goes through the credential redactor: a well-known token form is hidden.
  const std::string token = "ghp_" + std::string(36, 'a') + "Z9";
  // The token stands alone, with no flag or name before it, so none of the other branches applies
  // and the argument reaches secrets::RedactCredentials.
  const Args shown = RedactArgs({"--port", "8080", token});
  // The size is asserted first because the lines below index into the result.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1], "8080");
  // Looks for 30 characters from the middle of the token, which leaves open what the redactor puts
  // in its place and whether it keeps the prefix or the end.
  EXPECT_EQ(shown[2].find(token.substr(4, 30)), std::string::npos) << shown[2];
}

}  // namespace
}  // namespace kestovan::mcpdiag
