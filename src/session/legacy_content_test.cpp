/*
 * Checks the conversion of old user messages through its two branches and its nullopt result.
 * Small in-memory lists go in, and the tests compare both the changed messages and the neighbours
 * that must stay equal. A local tag rule replaces the usertext defaults where a wrapper has to be
 * recognised, so those cases do not depend on the host's real tags.
 */
#include "session/legacy_content.h"

#include <gtest/gtest.h>

#include "session/session_testing.h"

namespace kestovan::session {
namespace {

using provider::Message;

Message legacyUser(std::string content, std::string provider_content, std::string raw = "") {
  Message m = testutil::Msg("user", std::move(content));
  m.ProviderContent = std::move(provider_content);
  m.RawContent = std::move(raw);
  return m;
}

// Stand-ins for the host's tag-block rules: a leading "<ctx>...</ctx>\n" block is a wrapper.
UserTextRules taggedRules() {
  UserTextRules r;
  r.hasLegacyProviderWrapper = [](std::string_view t) { return t.starts_with("<ctx>"); };
  // The 7 is the length of the closing tag with its newline, so the preview is whatever follows
  // it. A text without that closing sequence comes back whole.
  r.previewText = [](std::string_view t) {
    const size_t end = t.find("</ctx>\n");
    return std::string(end == std::string_view::npos ? t : t.substr(end + 7));
  };
  return r;
}

TEST(LegacyContentTest, ProviderContentMovesIntoContent) {
  struct Case {
    std::string name;
    Message in;
    std::string content, raw;
  };
  const std::vector<Case> cases = {
      {"raw from the old content", legacyUser("U", "P"), "P", "U"},
      {"raw already set is kept", legacyUser("U", "P", "typed"), "P", "typed"},
      {"empty old content", legacyUser("", "P"), "P", ""},
  };
  for (const Case& c : cases) {
    // The system message in front puts the converted one at index 1, which shows that the copy
    // keeps positions.
    const std::vector<Message> in = {testutil::Msg("system", "sys"), c.in};
    auto out = migrateLegacyProviderContent(in);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ((*out)[1].Content, c.content) << c.name;
    EXPECT_EQ((*out)[1].RawContent, c.raw) << c.name;
    EXPECT_TRUE((*out)[1].ProviderContent.empty()) << c.name;
    EXPECT_EQ((*out)[0], in[0]) << c.name;
    EXPECT_EQ(in[1], c.in) << c.name << ": the input list is never modified";
    EXPECT_FALSE(migrateLegacyProviderContent(*out)) << c.name << ": converting again";
  }
}

TEST(LegacyContentTest, UnchangedListsAreReportedAsSuch) {
  Message assistant = testutil::Msg("assistant", "a");
  // Only the role keeps this message out of the conversion, since its ProviderContent is not
  // empty.
  assistant.ProviderContent = "not a user message";
  const std::vector<Message> in = {testutil::Msg("user", "<ctx>x</ctx>\nhello"), assistant};
  // Without the host's rules no wrapper is recognised.
  EXPECT_FALSE(migrateLegacyProviderContent(in));
  EXPECT_FALSE(migrateLegacyProviderContent({}));
}

TEST(LegacyContentTest, WrappedContentGainsTheUsersWords) {
  const UserTextRules rules = taggedRules();
  const std::vector<Message> in = {
      testutil::Msg("user", "<ctx>lang</ctx>\nRename the option"),
      legacyUser("<ctx>lang</ctx>\nkept", "", "own words"),  // RawContent already set
      testutil::Msg("user", "plain"),
      testutil::Msg("user", "<ctx>only a block</ctx>\n"),  // nothing left: stays as it is
  };
  // Only the first message changes, yet the result holds all four, so the indexes of in and out
  // match.
  auto out = migrateLegacyProviderContent(in, rules);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0].RawContent, "Rename the option");
  EXPECT_EQ((*out)[0].Content, in[0].Content);
  EXPECT_EQ((*out)[1], in[1]);
  EXPECT_EQ((*out)[2], in[2]);
  EXPECT_EQ((*out)[3], in[3]);
  // The first message now has RawContent, which keeps the wrapper branch from running on it again
  // although Content still starts with the tag.
  EXPECT_FALSE(migrateLegacyProviderContent(*out, rules));
  EXPECT_FALSE(migrateLegacyProviderContent(std::vector<Message>{in[3]}, rules))
      << "an empty preview changes nothing, so the list is the same list";
}

}  // namespace
}  // namespace kestovan::session
