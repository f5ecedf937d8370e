// The session package's default user-text rules are the host's own (usertext).
#include <gtest/gtest.h>

#include "session/legacy_content.h"
#include "session/list.h"
#include "session/session_testing.h"
#include "usertext/usertext.h"

namespace kestovan::session {
namespace {

using provider::Message;

TEST(HostUserTextRulesTest, PreviewsCountOnlyTheUsersOwnTurns) {
  const std::string lang =
      "<response-language>\nUse English.\n</response-language>\n\n<memory-update>\nm\n"
      "</memory-update>\n\n";
  // Of the six messages only "Rename the option" and "and the tests" count, which gives 2. The
  // compaction summary, the assistant reply, the steer wrapper and the goal continuation are left
  // out, the last even behind the same leading blocks as a real turn.
  const std::vector<Message> msgs = {
      testutil::Msg("user", "Summary of earlier conversation (compacted up to here):\n- x"),
      testutil::Msg("user", lang + "Rename the option"),
      testutil::Msg("assistant", "ok"),
      testutil::Msg("user", std::string(usertext::kMidTurnSteerWrapper) + "\nalso docs"),
      testutil::Msg("user", lang + "Continue pursuing the active goal."),
      testutil::Msg("user", "and the tests"),
  };
  // The preview text comes from the first counted turn, with its leading blocks stripped.
  EXPECT_EQ(SessionPreviewFromMessages(msgs), (SessionPreviewText{"Rename the option", 2}));
}

TEST(HostUserTextRulesTest, LegacyWrappersGiveTheUsersWordsOnce) {
  Message wrapped = testutil::Msg("user", "<active-goal>\ng\n</active-goal>\n\nShip it\n\n" +
                                              std::string(usertext::kDeliveryRuntimeBlock));
  Message provider_form = testutil::Msg("user", "U");
  provider_form.ProviderContent = "P";
  const std::vector<Message> in = {wrapped, provider_form, testutil::Msg("user", "plain")};
  auto out = migrateLegacyProviderContent(in);
  // A falsy result means nothing needed migrating, so this must stop the test before the
  // dereferences below.
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].Content, wrapped.Content);
  EXPECT_EQ((*out)[0].RawContent, "Ship it");
  // The provider form moves into Content and the typed text into RawContent, leaving
  // ProviderContent empty.
  EXPECT_EQ((*out)[1].Content, "P");
  EXPECT_EQ((*out)[1].RawContent, "U");
  EXPECT_EQ((*out)[1].ProviderContent, "");
  EXPECT_EQ((*out)[2], in[2]);
  EXPECT_FALSE(migrateLegacyProviderContent(*out)) << "a second load changes nothing";
}

}  // namespace
}  // namespace kestovan::session
