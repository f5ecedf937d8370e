// Pieces shared by the end-to-end tests that run the WeChat adapter against the fake iLink
// platform.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "bot/weixin/login.h"
#include "testvendor/ilink.h"

namespace kestovan::bot::testing {

// The login begins at the default iLink base, which only builds with test endpoints aim at the
// fake: elsewhere the WeChat end-to-end tests skip.
#ifdef KESTOVAN_TEST_ENDPOINTS
#define WEIXIN_E2E_REQUIRE_TEST_ENDPOINTS()
#else
#define WEIXIN_E2E_REQUIRE_TEST_ENDPOINTS() \
  GTEST_SKIP() << "the default iLink base is fixed in this build"
#endif

// A QR login against the fake (reached as the default base through KESTOVAN_TEST_ILINK_BASE):
// the bot's credentials are saved under "default" with the bot's own ID, which the adapter then
// tells from the people who write to it. Fails the test when the login does not complete.
inline void LoginWeixinBot(testvendor::IlinkFake& ilink, const std::string& bot_id,
                           const std::string& token) {
  ilink.ScriptLogin({testvendor::IlinkLoginStep::Status("scaned"),
                     testvendor::IlinkLoginStep::Confirmed({.bot_id = bot_id, .token = token})});
  auto login = weixin::StartLogin(base::Background());
  ASSERT_TRUE(login) << login.error().Message();
  std::optional<weixin::LoginResult> confirmed;
  for (int i = 0; i < 5 && !confirmed; ++i) {
    auto poll = weixin::PollLogin(base::Background(), &*login);
    ASSERT_FALSE(poll.Err) << poll.Err.Message();
    confirmed = poll.Result;
  }
  ASSERT_TRUE(confirmed);
}

}  // namespace kestovan::bot::testing
