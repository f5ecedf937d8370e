#include "secrets/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::secrets {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(RedactTest, Table) {
  const Case cases[] = {
      {"", ""},
      {"nothing secret here: plain words = fine", "nothing secret here: plain words = fine"},
      // URL user info.
      {"clone https://alice:s3cret@git.example.com/x.git now",
       "clone https://[redacted]@git.example.com/x.git now"},
      {"proxy socks5://u@10.0.0.1:1080", "proxy socks5://[redacted]@10.0.0.1:1080"},
      // Authorization headers: the scheme stays, the credential goes whole.
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
       "Authorization: Bearer [redacted]"},
      {"proxy-authorization=Basic dXNlcjpwYXNzd29yZA==", "proxy-authorization=Basic [redacted]"},
      {"X-Authorization: token abc", "X-Authorization: token [redacted]"},
      {"X-Authorization: 'token' abc", "X-Authorization: '[redacted]' abc"},
      // Credential-like keys: short values hidden, long ones keep their ends and length.
      {"api_key=abc123", "api_key=[redacted]"},
      {"password: abcd1234efgh5678", "password: abcd********5678"},
      {R"({"client_secret": "abcd1234efgh5678", "name": "x"})",
       R"({"client_secret": "abcd********5678", "name": "x"})"},
      {"x_api_key=abcdefghijklmnop private-key=abcdefghijklmnop",
       "x_api_key=abcd********mnop private-key=abcd********mnop"},
      {"db_password=pw user_pwd=pw2", "db_password=[redacted] user_pwd=[redacted]"},
      {"API-KEY = 'abcdefghijklmnopq';", "API-KEY = 'abcd*********nopq';"},
      // Already masked values stay.
      {"token=**** secret=[redacted]", "token=**** secret=[redacted]"},
      // Not sensitive: the dot is not squeezed out, and an empty value changes nothing.
      {"api.key=abcdefghijklmnop", "api.key=abcdefghijklmnop"},
      {"token= ;", "token= ;"},
      // Cookies: names stay, every value goes.
      {"Cookie: session=abc; theme=dark; id=42",
       "Cookie: session=[redacted]; theme=[redacted]; id=[redacted]"},
      {"set-cookie: a=1; Path=/; HttpOnly", "set-cookie: a=[redacted]; Path=[redacted]; HttpOnly"},
      // Bearer tokens in free text.
      {"curl -H x:Bearer_ -H 'X: Bearer abcdefghijklmnopqrst'",
       "curl -H x:Bearer_ -H 'X: Bearer abcd************qrst'"},
      {"sent bearer abcdefghijklmnopqrst", "sent Bearer [redacted]"},
      {"BEARER abcdefghijklmnopqrst", "Bearer [redacted]"},
      {"Bearer short", "Bearer short"},
      // Vendor token forms.
      {"key sk-abcdefghijklmnopqrstuvwx end", "key sk-abc*****************uvwx end"},
      {"sk-proj-abcdefghijkl1234", "sk-pro**************1234"},
      {"rk-abcdefghijklmnop", "rk-abc*********mnop"},
      {"task-abcdefghijklmnopq", "task-abcdefghijklmnopq"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ghp_********************************6789"},
      {"github_pat_11ABCDEFG0123456789_abcdef", "gith*****************************cdef"},
      {"xoxb-1234567890-abcdefghij", "xoxb******************ghij"},
      {"id AKIAIOSFODNN7EXAMPLE,", "id AKIA************MPLE,"},
      {"ASIAIOSFODNN7EXAMPL", "ASIAIOSFODNN7EXAMPL"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl ok",
       "jwt eyJh*****************************************dXJl ok"},
  };
  for (const auto& c : cases) {
    std::string got = Redact(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    // Redacting twice changes nothing more.
    EXPECT_EQ(Redact(got), got) << "input: " << c.in;
  }
}

TEST(RedactTest, CredentialsHideWholeValues) {
  const Case cases[] = {
      {"", ""},
      {"api_key=abcd1234efgh5678", "api_key=****"},
      {"key sk-abcdefghijklmnopqrstuvwx end", "key **** end"},
      {"Token abcdefghijklmnop", "Token ****"},
      {"the credentials: 'xyzxyzxyzxyzxyz'", "the credential: '****'"},
      {"request id ab12cd34ef56gh78ij failed", "request id **** failed"},
      {"MixedCaseIdentifierX", "****"},
      {"field some_long_snake_case_identifier", "field some_long_snake_case_identifier"},
      {"CONSTANT_NAME_WITHOUT_DIGITS", "CONSTANT_NAME_WITHOUT_DIGITS"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
       "Authorization: Bearer [redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactCredentials(c.in), c.want) << "input: " << c.in;
  }
}

TEST(RedactTest, Error) {
  EXPECT_EQ(RedactError(base::Error()), "");
  base::Error err =
      base::Errorf("mcp: start server: {}",
                   base::NewError("env GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123"));
  EXPECT_EQ(RedactError(err), "mcp: start server: env GITHUB_TOKEN=****");
}

TEST(RedactTest, LargeTextWithoutSecretsIsUnchanged) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + ": key = value; ok\n";
  EXPECT_EQ(Redact(text), text);
}

TEST(RedactMessageTest, EveryTextFieldIsRedactedAndTheInputKept) {
  const std::string secret = "sk-abcdefghijklmnopqrstuvwx";
  const std::string masked = "sk-abc*****************uvwx";
  provider::Message m;
  m.Role = "user";
  m.Content = "use " + secret;
  m.RawContent = "raw " + secret;
  m.ProviderContent = "provider " + secret;
  m.ReasoningContent = "think " + secret;
  m.Original = "orig " + secret;
  m.Images = {"data:image/png;base64,AAAA"};
  m.ReasoningSignature = "sig-" + secret;
  m.ToolCallID = "call_1";
  m.Name = "n";
  m.Edited = true;
  provider::ToolCall call;
  call.ID = "c1";
  call.Name = "bash";
  call.Arguments = R"({"cmd":"export API_KEY=abcdefghijklmnop"})";
  call.Diff = "+token: abcdefghijklmnop";
  m.ToolCalls = {call};
  provider::MemoryCitation cite;
  cite.ID = "m1";
  cite.Note = "remember " + secret;
  m.MemoryCitations = {cite};
  const provider::Message before = m;

  provider::Message got = RedactMessage(m);
  EXPECT_EQ(m, before);
  EXPECT_EQ(got.Content, "use " + masked);
  EXPECT_EQ(got.RawContent, "raw " + masked);
  EXPECT_EQ(got.ProviderContent, "provider " + masked);
  EXPECT_EQ(got.ReasoningContent, "think " + masked);
  EXPECT_EQ(got.Original, "orig " + masked);
  ASSERT_EQ(got.ToolCalls.size(), 1u);
  EXPECT_EQ(got.ToolCalls[0].Arguments, R"({"cmd":"export API_KEY=abcd********mnop"})");
  EXPECT_EQ(got.ToolCalls[0].Diff, "+token: abcd********mnop");
  EXPECT_EQ(got.ToolCalls[0].ID, "c1");
  ASSERT_EQ(got.MemoryCitations.size(), 1u);
  EXPECT_EQ(got.MemoryCitations[0].Note, "remember " + masked);
  // Opaque fields are copied as they are.
  EXPECT_EQ(got.Images, before.Images);
  EXPECT_EQ(got.ReasoningSignature, before.ReasoningSignature);
  EXPECT_EQ(got.ToolCallID, "call_1");
  EXPECT_TRUE(got.Edited);

  EXPECT_TRUE(RedactMessages({}).empty());
  auto list = RedactMessages({m, before});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].RawContent, "raw " + masked);
}

}  // namespace
}  // namespace kestovan::secrets
