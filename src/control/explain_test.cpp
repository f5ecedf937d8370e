#include "control/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "provider/retry.h"
#include "provider/types.h"
#include "testsupport/text.h"
#include "testvendor/testvendor.h"

namespace kestovan::control {
namespace {

using provider::APIError;
using provider::AuthError;

const i18n::Messages& en = i18n::English();

base::Error apiError(std::string provider, int status, std::string body, std::string trace = {},
                     std::string tool = {}) {
  return base::MakeError<APIError>(std::move(provider), status, std::move(body), std::move(trace),
                                   std::move(tool));
}

// Errors that are no known provider failure come back as the very same error.
TEST(ExplainError, OtherErrorsPassUnchanged) {
  EXPECT_FALSE(explainError(base::Error()));
  const base::Error reset_and_cancelled =
      base::Join(base::Errorf("read: {}", netclient::ErrUnexpectedEOF), base::Canceled);
  const base::Error cases[] = {
      base::Canceled,
      base::Errorf("turn: {}", base::DeadlineExceeded),
      base::NewError("internal error: boom"),
      reset_and_cancelled,
      apiError("orca", 404, R"({"error":{"message":"no such model"}})"),
      apiError("orca", 418, ""),
      base::Errorf("orca: {}", apiError("orca", 502, "bad gateway")),
  };
  for (const base::Error& err : cases) {
    EXPECT_TRUE(explainError(err, en) == err) << err.Message();
  }
}

TEST(ExplainError, ProviderFailuresBecomeOneReadableText) {
  const base::Error eof = base::Errorf("orca: read body: {}", netclient::ErrUnexpectedEOF);
  const base::Error interrupted =
      base::Errorf("agent: {}", base::MakeError<provider::StreamInterruptedError>(eof));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"interrupted", interrupted,
       "model stream interrupted after recovery attempts: " + interrupted.Message() +
           ". The partial response was kept; retry or ask Kestovan to continue"},
      {"dropped", eof,
       "model stream disconnected before completion after retry attempts: orca: read body: " +
           netclient::ErrUnexpectedEOF.Message() +
           ". Check the provider/proxy connection, then retry or ask Kestovan to continue"},
      {"400", apiError("orca", 400, ""), std::string(en.ProviderErrBadRequest)},
      {"402", apiError("orca", 402, ""), std::string(en.ProviderErrInsufficientBalance)},
      {"403 reads as 401", apiError("orca", 403, ""), std::string(en.ProviderErrAuth)},
      {"422", apiError("orca", 422, ""), std::string(en.ProviderErrUnprocessable)},
      {"429", base::Errorf("orca: {}", apiError("orca", 429, "")),
       std::string(en.ProviderErrRateLimited)},
      {"500", apiError("orca", 500, ""), std::string(en.ProviderErrServer)},
      {"503", apiError("orca", 503, ""), std::string(en.ProviderErrServerBusy)},
      {"reason lines",
       apiError("orca", 429, R"({"error":{"message":"slow down"}})", " t-1 \n",
                "tool 2 is read_file"),
       std::string(en.ProviderErrRateLimited) + "\nslow down\nTrace ID: t-1\ntool 2 is read_file"},
      {"auth, no key variable", base::MakeError<AuthError>("orca", "", "", 401, false, ""),
       std::string(en.ProviderErrAuth)},
      {"auth, variable only", base::MakeError<AuthError>("orca", "ORCA_KEY", "", 401, false, ""),
       std::string(en.ProviderErrAuth) + " (ORCA_KEY)"},
      {"auth rejected",
       base::MakeError<AuthError>("orca", "ORCA_KEY", ".env", 403, true,
                                  R"({"base_resp":{"status_msg":"invalid"}})"),
       std::string(en.ProviderErrAuthRejected) + " (ORCA_KEY from .env)\ninvalid"},
  };
  for (const Case& c : cases) {
    const base::Error got = explainError(c.err, en);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got.Message(), c.want) << c.name;
    // The explanation holds only its text.
    EXPECT_TRUE(got.Causes().empty()) << c.name;
    EXPECT_EQ(base::As<APIError>(got), nullptr) << c.name;
  }
}

TEST(ExplainError, ContentSafetyRejections) {
  const std::string input(en.ProviderErrInputSensitive), output(en.ProviderErrOutputSensitive),
      unprocessable(en.ProviderErrUnprocessable);
  struct Case {
    std::string provider;
    int status;
    std::string body;
    std::string want;  // the first line of the explanation
  } cases[] = {
      {"orca", 422, "blocked: INPUT NEW_SENSITIVE", input},
      {"orca", 422, "Output New_Sensitive", output},
      {"orca", 422, "input new_sensitive and output new_sensitive", input},
      {"MiniMax-CN", 422, R"({"base_resp":{"status_code":1026}})", input},
      {"my-minimax", 422, "1027", output},
      {"minimax", 422, "code 10260", unprocessable},
      {"minimax", 422, "code 21026", unprocessable},
      {"orca", 422, "code 1026", unprocessable},  // the bare number counts only from MiniMax
      {"minimax", 400, "input new_sensitive 1026", std::string(en.ProviderErrBadRequest)},
  };
  for (const Case& c : cases) {
    const base::Error err = apiError(c.provider, c.status, c.body);
    const std::string got = explainError(err, en).Message();
    EXPECT_EQ(got.substr(0, got.find('\n')), c.want) << c.provider << " " << c.body;
  }
  EXPECT_EQ(providerContentSafetyMessage(nullptr, en), "");
  // With a trace id: the safety text, the vendor's reason, then the id on its own line.
  EXPECT_EQ(explainError(apiError("minimax", 422, "error 1026", "abc-1"), en).Message(),
            input + "\nerror 1026\nTrace ID: abc-1");
}

TEST(ExplainError, BodyReason) {
  const std::string long_text = testsupport::Repeat("é", 1000);
  const std::string cut = testsupport::Repeat("é", 800) + "…";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {R"({"error":{"message":"bad key"},"base_resp":{"status_msg":"other"}})", "bad key"},
      {R"({"error":{"message":""},"base_resp":{"status_msg":"insufficient balance"}})",
       "insufficient balance"},
      {R"({"error":null,"base_resp":{"status_msg":"busy"}})", "busy"},
      {R"({"error":{"code":7}})", R"({"error":{"code":7}})"},
      {R"({"error":"flat text"})", R"({"error":"flat text"})"},  // not the shape read here
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {R"(["error"])", R"(["error"])"},
      {"upstream timed out", "upstream timed out"},
      {long_text, cut},
      {testsupport::Repeat("é", 800), testsupport::Repeat("é", 800)},
      {R"({"error":{"message":")" + long_text + R"("}})", cut},
  };
  for (const Case& c : cases) EXPECT_EQ(providerBodyReason(c.body), c.want) << c.body;
}

TEST(ExplainError, ReplyReasonLines) {
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "")), "");
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "", " \t\u3000")), "");  // blank trace id
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "", "", "tool 1 is grep")), "tool 1 is grep");
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "oops", "\u3000id\n")), "oops\nTrace ID: id");
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "", testsupport::Repeat("界", 201))),
            "Trace ID: " + testsupport::Repeat("界", 200) + "…");
  EXPECT_EQ(apiErrorReason(APIError("orca", 500, "", testsupport::Repeat("x", 200))),
            "Trace ID: " + testsupport::Repeat("x", 200));
}

// Vendors echo request details in their bodies: the explanation hides credentials, but keeps the
// trace id whole, and the catalogue texts of every language come through as written.
TEST(ExplainError, ExplanationIsRedacted) {
  const std::string key = "sk-proj-AbCdEfGhIjKlMnOpQrSt1234";
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const base::Error err = apiError(
      "orca", 400, R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})", trace);
  const std::string got = explainError(err, en).Message();
  EXPECT_EQ(got.find("AbCdEfGhIjKlMnOpQrSt1234"), std::string::npos) << got;
  EXPECT_EQ(got.rfind(std::string(en.ProviderErrBadRequest) + "\nIncorrect API key provided: ", 0),
            0u)
      << got;
  EXPECT_TRUE(got.ends_with("\nTrace ID: " + trace)) << got;
  // apiErrorReason itself is the raw reason.
  EXPECT_NE(apiErrorReason(*base::As<APIError>(err)).find(key), std::string::npos);

  const base::Error proxy = base::Errorf(
      "orca: request failed: {}",
      base::MakeError<provider::StreamInterruptedError>(
          base::NewError("proxy http://user:hunter2secret@127.0.0.1:3128 reset the stream")));
  EXPECT_EQ(explainError(proxy, en).Message().find("hunter2secret"), std::string::npos);

  const base::Error auth = base::MakeError<AuthError>("orca", "ORCA_KEY", ".env", 401, true,
                                                      "Authorization: Bearer " + key);
  EXPECT_EQ(explainError(auth, en).Message().find("AbCdEfGhIjKlMnOpQrSt1234"), std::string::npos);

  for (const i18n::Messages* m :
       {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    for (int status : {400, 401, 402, 422, 429, 500, 503}) {
      EXPECT_EQ(explainError(apiError("orca", status, ""), *m).Message(),
                m->ProviderStatusMessage(status))
          << status;
    }
    EXPECT_EQ(explainError(base::MakeError<AuthError>("orca", "", "", 401, true, ""), *m).Message(),
              m->ProviderErrAuthRejected);
    EXPECT_EQ(explainError(apiError("minimax", 422, "1026"), *m).Message(),
              std::string(m->ProviderErrInputSensitive) + "\n1026");
    EXPECT_EQ(explainError(apiError("minimax", 422, "1027"), *m).Message(),
              std::string(m->ProviderErrOutputSensitive) + "\n1027");
  }
  EXPECT_EQ(explainError(apiError("orca", 503, ""), i18n::SimplifiedChinese()).Message(),
            "服务器繁忙（HTTP 503）：提供商负载过高。已退避重试；请稍后再试。");
}

// Failed replies of a real vendor server, as the provider's request path reports them.
TEST(ExplainError, RepliesOfARealServer) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  netclient::ProxySpec direct;
  direct.Mode = "off";
  auto http = netclient::NewHTTPClient({}, direct);
  ASSERT_TRUE(http) << http.error().Message();
  constexpr std::string_view kPath = "/v1/chat/completions";
  auto send = [&](std::string_view provider, bool has_key) {
    auto build = [&](const base::Context&) -> base::Result<netclient::Request> {
      netclient::Request req;
      req.method = "POST";
      req.url = vendor.URL() + std::string(kPath);
      req.body = "{}";
      return req;
    };
    auto resp = provider::SendWithRetry(base::Background(), *http, build, provider, "ORCA_KEY",
                                        "credentials file", has_key, false);
    return resp ? base::Error() : resp.error();
  };

  vendor.Enqueue(std::string(kPath),
                 testvendor::Reply::JSON(422, R"(  {"base_resp":{"status_code":1026,)"
                                              R"("status_msg":"input new_sensitive"}}  )")
                     .Header("Trace-Id", " req-77 "));
  EXPECT_EQ(explainError(send("MiniMax", true), en).Message(),
            std::string(en.ProviderErrInputSensitive) + "\ninput new_sensitive\nTrace ID: req-77");

  vendor.Enqueue(std::string(kPath),
                 testvendor::Reply::JSON(401, R"({"error":{"message":"Incorrect API key )"
                                              R"(provided: sk-AbCdEfGhIjKlMnOpQrSt9876"}})"));
  EXPECT_EQ(explainError(send("orca", true), en).Message(),
            std::string(en.ProviderErrAuthRejected) +
                " (ORCA_KEY from credentials file)\nIncorrect API key provided: ****");
}

}  // namespace
}  // namespace kestovan::control
