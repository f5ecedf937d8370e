#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bot/model.h"
#include "botruntime/botruntime.h"
#include "config/config.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"

namespace kestovan::botruntime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A commented user file with two QQ connections (one bound to a project) and a Feishu/Lark one.
constexpr std::string_view kUserToml = R"toml(
# my bots
[bot]
enabled = true

[bot.allowlist]
enabled = true
qq_users = ["owner"]

[[bot.connections]]
id = "qq-main"
provider = "qq"
enabled = true

[[bot.connections]]
id = "qq-proj"
provider = "qq"
enabled = false
workspace_root = "/proj"

[[bot.connections]]
provider = "feishu"
domain = "Lark"
enabled = true
workspace_root = " /lark-proj "
)toml";

bot::InboundMessage message(std::string platform, std::string chat_type, std::string chat,
                            std::string user, std::string connection = "") {
  bot::InboundMessage m;
  m.Platform = std::move(platform);
  m.ChatType = std::move(chat_type);
  m.ChatID = std::move(chat);
  m.UserID = std::move(user);
  m.ConnectionID = std::move(connection);
  return m;
}

class RememberTest : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    Write(UserFile(), kUserToml);
  }
  config::Config Saved() { return config::LoadForEdit(UserFile()); }
  const config::BotConnectionConfig& Conn(const config::Config& cfg, size_t i) {
    return cfg.bot.connections.at(i);
  }
  base::Error Remember(const bot::InboundMessage& msg, std::string_view session = "",
                       std::string_view root = "") {
    return rememberInbound(base::Background(), UserFile(), msg, session, root, &clock_);
  }

  base::FakeClock clock_;
};

TEST_F(RememberTest, NewDirectChatGetsOneGlobalMappingAndOneSave) {
  const bot::InboundMessage dm = message("qq", "dm", " chat-1 ", " stranger ");
  ASSERT_FALSE(Remember(dm));
  const std::string first = Read(UserFile());
  EXPECT_NE(first, std::string(kUserToml)) << "saved";
  config::Config cfg = Saved();
  const config::BotConnectionConfig& main = Conn(cfg, 0);
  ASSERT_THAT(main.session_mappings, SizeIs(1));
  const config::BotConnectionSessionMapping& m = main.session_mappings[0];
  EXPECT_EQ(m.remote_id, "chat-1");
  EXPECT_EQ(m.session_id, "");
  EXPECT_EQ(m.session_source, "");
  EXPECT_EQ(m.chat_type, "");
  EXPECT_EQ(m.scope, "global");
  EXPECT_EQ(m.workspace_root, "");
  EXPECT_EQ(m.updated_at, base::FormatRfc3339Local(clock_.Now()));
  EXPECT_EQ(main.updated_at, m.updated_at);
  EXPECT_THAT(Conn(cfg, 1).session_mappings, IsEmpty()) << "a disabled connection";
  EXPECT_THAT(Conn(cfg, 2).session_mappings, IsEmpty()) << "another platform";
  // Remembering a chat admits nobody.
  EXPECT_THAT(cfg.bot.allowlist.qq_users, ElementsAre("owner"));
  EXPECT_THAT(cfg.bot.allowlist.qq_groups, IsEmpty());

  // Again, later: nothing changes and nothing is written.
  const FileStamp before = stampFile(UserFile());
  clock_.Advance(std::chrono::hours(1));
  ASSERT_FALSE(Remember(dm));
  EXPECT_EQ(stampFile(UserFile()), before);
  EXPECT_EQ(Read(UserFile()), first);
}

TEST_F(RememberTest, SessionsFillAutomaticMappingsAndNeverReplaceChosenOnes) {
  const bot::InboundMessage dm = message("feishu", "dm", "oc_1", "u", "feishu-Lark");
  ASSERT_FALSE(Remember(dm, "path:/s/one.json", "/given"));
  config::Config cfg = Saved();
  ASSERT_THAT(Conn(cfg, 2).session_mappings, SizeIs(1));
  config::BotConnectionSessionMapping m = Conn(cfg, 2).session_mappings[0];
  EXPECT_EQ(m.session_id, "path:/s/one.json");
  EXPECT_EQ(m.session_source, "auto");
  EXPECT_EQ(m.scope, "project");
  EXPECT_EQ(m.workspace_root, "/lark-proj") << "the connection's root before the given one";

  // A newer session replaces an automatic one; scope and root stay.
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_FALSE(Remember(dm, "path:/s/two.json", "/other"));
  m = Conn(Saved(), 2).session_mappings.at(0);
  EXPECT_EQ(m.session_id, "path:/s/two.json");
  EXPECT_EQ(m.workspace_root, "/lark-proj");
  EXPECT_EQ(m.updated_at, base::FormatRfc3339Local(clock_.Now()));

  // No session given: the mapping is left as it is, and nothing is written.
  FileStamp before = stampFile(UserFile());
  ASSERT_FALSE(Remember(dm));
  EXPECT_EQ(stampFile(UserFile()), before);

  // A session someone chose is never overwritten.
  cfg = Saved();
  cfg.bot.connections[2].session_mappings[0].session_source = "manual";
  {
    auto held = config::LockUserConfigEdits(base::Background());
    ASSERT_TRUE(held.has_value());
    ASSERT_FALSE(config::SaveTo(base::Background(), &cfg, UserFile()));
  }
  before = stampFile(UserFile());
  ASSERT_FALSE(Remember(dm, "path:/s/three.json"));
  EXPECT_EQ(stampFile(UserFile()), before);
  EXPECT_EQ(Conn(Saved(), 2).session_mappings.at(0).session_id, "path:/s/two.json");

  // Without a connection root the given root makes the scope "project".
  ASSERT_FALSE(Remember(message("qq", "dm", "c9", "u"), "path:/s/q.json", "/given"));
  m = Conn(Saved(), 0).session_mappings.at(0);
  EXPECT_EQ(m.scope, "project");
  EXPECT_EQ(m.workspace_root, "/given");
}

TEST_F(RememberTest, GroupAndThreadIdentities) {
  ASSERT_FALSE(Remember(message("qq", "group", "g1", " alice ")));
  ASSERT_FALSE(Remember(message("qq", "group", "g1", "bob")));
  bot::InboundMessage thread = message("qq", "thread", "chan", "carol");
  thread.ThreadID = " t1 ";
  ASSERT_FALSE(Remember(thread));
  thread.UserID = "dave";  // the same thread: one mapping for all its members
  const FileStamp before = stampFile(UserFile());
  ASSERT_FALSE(Remember(thread));
  EXPECT_EQ(stampFile(UserFile()), before);

  const config::Config cfg = Saved();
  const auto& maps = Conn(cfg, 0).session_mappings;
  ASSERT_THAT(maps, SizeIs(3));
  EXPECT_EQ(maps[0].chat_type, "group");
  EXPECT_EQ(maps[0].user_id, "alice");
  EXPECT_EQ(maps[0].thread_id, "");
  EXPECT_EQ(maps[1].user_id, "bob");
  EXPECT_EQ(maps[2].chat_type, "thread");
  EXPECT_EQ(maps[2].user_id, "");
  EXPECT_EQ(maps[2].thread_id, "t1");
  EXPECT_THAT(cfg.bot.allowlist.qq_users, ElementsAre("owner"));
  EXPECT_THAT(cfg.bot.allowlist.qq_groups, IsEmpty());
}

TEST_F(RememberTest, WhichConnectionsMatch) {
  struct Case {
    const char* name;
    bot::InboundMessage msg;
    std::vector<size_t> remembered;  // connection indexes that get a mapping
  };
  auto withDomain = [](bot::InboundMessage m, std::string domain) {
    m.Domain = std::move(domain);
    return m;
  };
  const std::vector<Case> cases = {
      {"connection ID chooses", message("qq", "dm", "a", "u", " qq-main "), {0}},
      {"an unknown connection ID", message("qq", "dm", "b", "u", "qq-other"), {}},
      {"the runtime ID of a connection without id",
       message("feishu", "dm", "c", "u", "feishu-Lark"),
       {2}},
      {"a domain, compared ignoring case", withDomain(message("feishu", "dm", "d", "u"), "lark"),
       {2}},
      {"another domain", withDomain(message("feishu", "dm", "e", "u"), "feishu"), {}},
      {"a platform compared exactly", message("QQ", "dm", "f", "u"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(UserFile(), kUserToml);
    ASSERT_FALSE(Remember(c.msg));
    const config::Config cfg = Saved();
    for (size_t i = 0; i < cfg.bot.connections.size(); ++i) {
      const bool want = std::find(c.remembered.begin(), c.remembered.end(), i) !=
                        c.remembered.end();
      EXPECT_EQ(!cfg.bot.connections[i].session_mappings.empty(), want) << "connection " << i;
    }
  }
}

TEST_F(RememberTest, NothingToRemember) {
  const std::string text = Read(UserFile());
  EXPECT_FALSE(Remember(message("qq", "dm", "  ", "u")));
  EXPECT_FALSE(rememberInbound(base::Background(), "", message("qq", "dm", "c", "u"), "", ""));
  EXPECT_EQ(Read(UserFile()), text);

  // A file that does not load is never replaced by the defaults.
  Write(UserFile(), "[bot\nenabled = true\n");
  EXPECT_FALSE(Remember(message("qq", "dm", "c", "u")));
  EXPECT_EQ(Read(UserFile()), "[bot\nenabled = true\n");
}

TEST_F(RememberTest, ConcurrentRemembersLoseNothing) {
  constexpr int kChats = 8;
  std::vector<std::thread> threads;
  std::vector<base::Error> errs(kChats);
  for (int i = 0; i < kChats; ++i) {
    threads.emplace_back([&, i] {
      errs[i] = Remember(message("qq", "dm", "chat-" + std::to_string(i), "u"),
                         "path:/s/" + std::to_string(i) + ".json");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_THAT(Conn(Saved(), 0).session_mappings, SizeIs(kChats));
}

TEST_F(RememberTest, CallbacksRememberEachChatOnce) {
  auto remote = NewRemoteRememberer(nullptr, &clock_);
  const bot::InboundMessage dm = message("qq", "dm", "c1", "u");
  remote(dm);
  ASSERT_THAT(Conn(Saved(), 0).session_mappings, SizeIs(1));
  // The key is remembered in memory: after the mapping was removed by hand, the same chat is not
  // written again by this callback; a new callback (a new run) does write it.
  Write(UserFile(), kUserToml);
  remote(dm);
  EXPECT_THAT(Conn(Saved(), 0).session_mappings, IsEmpty());
  NewRemoteRememberer(nullptr, &clock_)(dm);
  EXPECT_THAT(Conn(Saved(), 0).session_mappings, SizeIs(1));

  auto session = NewSessionRemembererWithWorkspace(" /ws ", nullptr, &clock_);
  ASSERT_FALSE(session(message("qq", "dm", "c2", "u"), " path:/s/x.json "));
  const config::BotConnectionSessionMapping m = Conn(Saved(), 0).session_mappings.at(1);
  EXPECT_EQ(m.session_id, "path:/s/x.json");
  EXPECT_EQ(m.workspace_root, "/ws");

}

TEST(NormalizedBotSessionPathTest, PrefixShapesAndCleaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {"path:/a/b/../c.jsonl", "/a/c.jsonl"},
      {" PATH:  /a//b/./c.jsonl ", "/a/b/c.jsonl"},
      {"Path:Mixed/Case.jsonl", "Mixed/Case.jsonl"},  // the rest keeps its case
      // Windows-looking references: backslashes are no separators here, only cleaned of "/".
      {"path:C:\\Users\\me\\s.jsonl", "C:\\Users\\me\\s.jsonl"},
      {"pAtH:C:\\a\\..\\b.jsonl", "C:\\a\\..\\b.jsonl"},
      {"D:\\x", "D:\\x"},
      {"~/sessions//a.jsonl", "~/sessions/a.jsonl"},
      {"~", "~"},
      {"s.jsonl", "s.jsonl"},
      {"/a/./b/", "/a/b"},
      // No file: a bare session ID, a suffix in other letters, the prefix alone.
      {"session-123", ""},
      {"s.JSONL", ""},
      {"path:", ""},
      {"path:   ", ""},
      {"path:session-1", ""},
      {"path", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizedBotSessionPath(in), want) << in;
}

// Two connections bound to sessions: automatic and chosen bindings, this session and another.
constexpr std::string_view kMappedToml = R"toml(
[bot]
enabled = true

[[bot.connections]]
id = "qq-main"
provider = "qq"
enabled = true
updated_at = "old"

[[bot.connections.session_mappings]]
remote_id = "gone"
session_id = "path:/s/one.jsonl"
session_source = " auto "

[[bot.connections.session_mappings]]
remote_id = "chosen"
session_id = "path:/s/one.jsonl"
session_source = "manual"

[[bot.connections.session_mappings]]
remote_id = "elsewhere"
session_id = "path:/s/two.jsonl"
session_source = "auto"

[[bot.connections.session_mappings]]
remote_id = "gone-too"
session_id = " PATH: /s/x/../one.jsonl "
session_source = "auto"

[[bot.connections]]
id = "qq-other"
provider = "qq"
enabled = true
updated_at = "old"

[[bot.connections.session_mappings]]
remote_id = "kept"
session_id = "/s/two.jsonl"
session_source = "auto"
)toml";

TEST_F(RememberTest, ForgettingADeletedSessionDropsOnlyItsAutomaticBindings) {
  Write(UserFile(), kMappedToml);
  clock_.Advance(std::chrono::milliseconds(400));  // whole seconds are written
  ASSERT_FALSE(
      forgetAutoSessionMappingsForPath(base::Background(), UserFile(), "/s//one.jsonl", &clock_));
  const config::Config cfg = Saved();
  std::vector<std::string> left;
  for (const auto& m : Conn(cfg, 0).session_mappings) left.push_back(m.remote_id);
  EXPECT_THAT(left, ElementsAre("chosen", "elsewhere"));
  EXPECT_EQ(Conn(cfg, 0).updated_at,
            base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(clock_.Now())));
  EXPECT_THAT(Conn(cfg, 1).session_mappings, SizeIs(1));
  EXPECT_EQ(Conn(cfg, 1).updated_at, "old");

  // Nothing matches (the same session again, a bare ID, no path): the file is not rewritten.
  const std::string text = Read(UserFile());
  const FileStamp before = stampFile(UserFile());
  for (std::string_view ref : {"path:/s/one.jsonl", "session-1", "  ", "/s/three.jsonl"}) {
    ASSERT_FALSE(forgetAutoSessionMappingsForPath(base::Background(), UserFile(), ref, &clock_))
        << ref;
  }
  EXPECT_FALSE(forgetAutoSessionMappingsForPath(base::Background(), "", "/s/two.jsonl"));
  EXPECT_EQ(Read(UserFile()), text);
  EXPECT_EQ(stampFile(UserFile()), before);
}

}  // namespace
}  // namespace kestovan::botruntime
