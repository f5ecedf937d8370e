// Tests of pairing: the requests file (its exact form, refresh, limits, expiry, broken files),
// approvals written into real user configuration files, the put-back of a failed approval, the
// pairing offer through the gateway, a running gateway admitting a person approved meanwhile,
// and two processes creating and approving at once.
#include "bot/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "paths/locations.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_zone.h"

namespace kestovan::bot {

// Failures show the request as its file record.
void PrintTo(const PairingRequest& r, std::ostream* os) { *os << base::CompactJson(ToJson(r)); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NewFakeAdapter;

InboundMessage dm(std::string user, std::string platform = "qq", std::string connection = "",
                  std::string chat = "") {
  InboundMessage m;
  m.Platform = std::move(platform);
  m.ConnectionID = std::move(connection);
  m.ChatType = "dm";
  m.ChatID = chat.empty() ? "chat-" + user : std::move(chat);
  m.UserID = std::move(user);
  m.Text = "hello";
  return m;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The program home, state folder and user home in a temporary folder.
class PairingTest : public ::testing::Test {
 protected:
  PairingTest()
      : env_({{"KESTOVAN_HOME", At("home")},
              {"KESTOVAN_STATE_HOME", At("state")},
              {"HOME", At("userhome")}}),
        user_(At("userhome")) {}

  std::string At(const std::string& rel) {
    const fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  std::string Store() const { return dir_ / "state/bot/pairing.json"; }
  std::string UserConfig() const { return dir_ / "home/config.toml"; }

  PairingRequest Create(const InboundMessage& m, int max_pending = 3) {
    auto [req, created, err] =
        CreateOrRefreshPairingRequest(ctx_, true, 1h, max_pending, m, clock_);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(created);
    return req;
  }
  std::vector<PairingRequest> List() {
    auto list = ListPairingRequests(ctx_, clock_);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : std::vector<PairingRequest>{};
  }
  // Creates the sender's request and approves its code (written in lower case); the
  // configuration saved afterwards.
  config::Config CreateAndApprove(const InboundMessage& m) {
    PairingRequest req = Create(m);
    auto approved = ApprovePairingCode(ctx_, base::ToLowerASCII(req.Code), clock_);
    EXPECT_TRUE(approved) << approved.error().Message();
    if (approved) {
      EXPECT_EQ(*approved, req);
    }
    return config::LoadForEditWithoutCredentials(UserConfig());
  }

  testsupport::TempDir dir_{"kestovan-pairing-"};
  base::env::ScopedOverride env_;
  config::testenv::FakeUser user_;
  base::FakeClock clock_;
  base::Context ctx_ = base::Background();
};

TEST_F(PairingTest, StorePathIsInTheStateFolder) { EXPECT_EQ(PairingStorePath(), Store()); }

TEST_F(PairingTest, CreateWritesTheFileExactly) {
  clock_.Advance(123456789ns);  // nine fraction digits; the expiry keeps them
  InboundMessage m = dm(" u1 ", "feishu", " lark-main ", " c1 ");
  m.Domain = " lark ";
  m.UserName = " Ann ";
  m.ChatType = "direct";
  PairingRequest r = Create(m);
  EXPECT_EQ(r.Code.size(), 8u);
  for (char c : r.Code) EXPECT_NE(kPairingCodeAlphabet.find(c), std::string_view::npos) << r.Code;
  EXPECT_EQ(r.ExpiresAt - r.CreatedAt, 1h);

  // A second person without optional values, half a second later.
  clock_.Advance(376543211ns);
  PairingRequest r2 = Create(dm("u2"));

  EXPECT_EQ(readFile(Store()),
            "{\n"
            "  \"requests\": [\n"
            "    {\n"
            "      \"code\": \"" +
                r.Code +
                "\",\n"
                "      \"platform\": \"feishu\",\n"
                "      \"connection_id\": \"lark-main\",\n"
                "      \"domain\": \"lark\",\n"
                "      \"chat_type\": \"direct\",\n"
                "      \"chat_id\": \"c1\",\n"
                "      \"user_id\": \"u1\",\n"
                "      \"user_name\": \"Ann\",\n"
                "      \"created_at\": \"2023-11-14T22:13:20.123456789Z\",\n"
                "      \"expires_at\": \"2023-11-14T23:13:20.123456789Z\"\n"
                "    },\n"
                "    {\n"
                "      \"code\": \"" +
                r2.Code +
                "\",\n"
                "      \"platform\": \"qq\",\n"
                "      \"chat_type\": \"dm\",\n"
                "      \"chat_id\": \"chat-u2\",\n"
                "      \"user_id\": \"u2\",\n"
                "      \"created_at\": \"2023-11-14T22:13:20.5Z\",\n"
                "      \"expires_at\": \"2023-11-14T23:13:20.5Z\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(modeOf(Store()), 0600u);
  EXPECT_EQ(modeOf(dir_ / "state/bot"), 0700u);
  EXPECT_EQ(List(), (std::vector<PairingRequest>{r, r2}));
}

TEST_F(PairingTest, RefreshKeepsCodeAndExpiry) {
  PairingRequest first = Create(dm("u1", "qq", "conn"));
  clock_.Advance(20min);
  // Domain and chat type are not compared; the connection, chat and user are (trimmed).
  InboundMessage again = dm(" u1", "qq", "conn ", " chat-u1");
  again.Domain = "other";
  again.ChatType = "direct";
  auto [req, created, err] = CreateOrRefreshPairingRequest(ctx_, true, 1h, 3, again, clock_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(created);
  EXPECT_EQ(req, first);

  // Another chat, connection or platform of the same user is another request.
  Create(dm("u1", "qq", "conn", "second-chat"));
  Create(dm("u1", "qq", "other-conn"));
  Create(dm("u1", "weixin", "conn"));
  EXPECT_EQ(List().size(), 4u);
}

TEST_F(PairingTest, MaxPendingPerPlatformAndConnection) {
  for (const char* u : {"u1", "u2", "u3"}) Create(dm(u, "qq", "conn"));
  const std::string before = readFile(Store());
  clock_.Advance(1s);
  auto [req, created, err] =
      CreateOrRefreshPairingRequest(ctx_, true, 1h, 3, dm("u4", "qq", "conn"), clock_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "too many pending pairing requests for qq");
  EXPECT_EQ(readFile(Store()), before);
  // A pending person still gets their code back; others elsewhere still get one.
  auto [again, again_created, again_err] =
      CreateOrRefreshPairingRequest(ctx_, true, 1h, 3, dm("u2", "qq", "conn"), clock_);
  EXPECT_FALSE(again_err);
  EXPECT_FALSE(again_created);
  Create(dm("u4", "qq", "conn2"));
  Create(dm("u4", "feishu", "conn"));
  // Zero or less means 3.
  auto [r0, c0, e0] =
      CreateOrRefreshPairingRequest(ctx_, true, 1h, 0, dm("u5", "qq", "conn"), clock_);
  EXPECT_EQ(e0.Message(), "too many pending pairing requests for qq");
}

TEST_F(PairingTest, AHugeTimeToLiveStillWritesAReadableFile) {
  // A time to live past the last time the file can hold must not leave a file that every later
  // operation refuses to read.
  for (base::Duration ttl :
       {base::Duration::max(), base::Duration(std::chrono::hours(24 * 365 * 250))}) {
    auto [req, created, err] = CreateOrRefreshPairingRequest(ctx_, true, ttl, 3, dm("u1"), clock_);
    ASSERT_FALSE(err) << err.Message();
    auto list = ListPairingRequests(ctx_, clock_);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).ExpiresAt, req.ExpiresAt);
    EXPECT_GT(req.ExpiresAt, clock_.Now() + std::chrono::hours(24 * 365 * 200));
    ASSERT_FALSE(RejectPairingCode(ctx_, req.Code, clock_).second);
  }
}

TEST_F(PairingTest, ExpiredRequestsAreDropped) {
  PairingRequest old = Create(dm("u1"));
  clock_.Advance(30min);
  PairingRequest young = Create(dm("u2"));
  clock_.Advance(30min);  // old expires exactly now: not after now, so gone
  const std::string before = readFile(Store());
  EXPECT_EQ(List(), std::vector<PairingRequest>{young});
  EXPECT_NE(readFile(Store()), before);  // rewritten without it

  // A listing that drops nothing leaves the file alone.
  const std::string now = readFile(Store());
  const auto mtime = fs::last_write_time(Store());
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(fs::last_write_time(Store()), mtime);
  EXPECT_EQ(readFile(Store()), now);

  // An expired code is gone for approval too: one second past its expiry.
  clock_.Advance(30min + 1s);
  auto approved = ApprovePairingCode(ctx_, young.Code, clock_);
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().Message(), "pairing code " + young.Code + " not found or expired");
  EXPECT_FALSE(fs::exists(UserConfig()));

  // A request without an expiry never expires.
  writeFile(Store(), R"({"requests":[{"code":"AAAABBBB","platform":"qq","chat_type":"dm",)"
                     R"("chat_id":"c","user_id":"u","created_at":"2020-01-01T00:00:00Z"}]})");
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ExpiresAt, base::Time{});
  // The old person's first code did not come back either.
  EXPECT_NE(list[0].Code, old.Code);
}

TEST_F(PairingTest, CreateRefusals) {
  struct refusal {
    std::string name;
    bool enabled;
    InboundMessage msg;
    std::string err;
  };
  InboundMessage group = dm("u1");
  group.ChatType = "group";
  InboundMessage upper = dm("u1");
  upper.ChatType = "DM";
  const std::vector<refusal> cases = {
      {"disabled", false, group, "bot pairing is disabled"},
      {"group chat", true, group, "bot pairing only supports direct messages"},
      {"chat type compared exactly", true, upper, "bot pairing only supports direct messages"},
      {"blank user", true, dm(" ", "qq", "", "c1"), "bot pairing needs user_id and chat_id"},
      {"blank chat", true,
       [] {
         InboundMessage m = dm("u1");
         m.ChatID = "\t";
         return m;
       }(),
       "bot pairing needs user_id and chat_id"},
  };
  for (const auto& c : cases) {
    auto [req, created, err] = CreateOrRefreshPairingRequest(ctx_, c.enabled, 1h, 3, c.msg, clock_);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_FALSE(created) << c.name;
  }
  EXPECT_FALSE(fs::exists(Store()));
}

TEST_F(PairingTest, WithoutAStateFolderEveryOperationFails) {
  base::env::ScopedOverride none({});
  paths::ScopedOSFolders nowhere(paths::OSFolders{});
  ASSERT_EQ(PairingStorePath(), "");
  const std::string want = "kestovan user state directory is unavailable";
  auto [req, created, err] = CreateOrRefreshPairingRequest(ctx_, true, 1h, 3, dm("u1"), clock_);
  EXPECT_EQ(err.Message(), want);
  EXPECT_EQ(ListPairingRequests(ctx_, clock_).error().Message(), want);
  EXPECT_EQ(ApprovePairingCode(ctx_, "ABCDEFGH", clock_).error().Message(), want);
  EXPECT_EQ(RejectPairingCode(ctx_, "ABCDEFGH", clock_).second.Message(), want);
  EXPECT_EQ(RejectPairingCode(ctx_, "  ", clock_).second.Message(), "pairing code is required");
}

TEST_F(PairingTest, RejectTakesOutEveryRequestOfTheCodeInAnyCase) {
  PairingRequest a = Create(dm("u1"));
  PairingRequest b = Create(dm("u2"));
  auto [removed, err] = RejectPairingCode(ctx_, "  " + base::ToLowerASCII(a.Code) + " ", clock_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(removed, a);
  EXPECT_EQ(List(), std::vector<PairingRequest>{b});
  const std::string before = readFile(Store());
  auto [none, none_err] = removePairingCode(ctx_, "zzzzzzzz", clock_);
  EXPECT_EQ(none_err.Message(), "pairing code ZZZZZZZZ not found or expired");
  EXPECT_EQ(readFile(Store()), before);
  auto empty = ApprovePairingCode(ctx_, "", clock_);
  EXPECT_EQ(empty.error().Message(), "pairing code is required");

  // Two requests that share a code (codes are not checked for clashes) go together; the last is
  // the result.
  writeFile(
      Store(),
      R"({"requests":[)"
      R"({"code":"AAAABBBB","platform":"qq","chat_type":"dm","chat_id":"c1","user_id":"x1"},)"
      R"({"code":"aaaabbbb","platform":"qq","chat_type":"dm","chat_id":"c2","user_id":"x2"},)"
      R"({"code":"CCCCDDDD","platform":"qq","chat_type":"dm","chat_id":"c3","user_id":"x3"}]})");
  auto [last, last_err] = RejectPairingCode(ctx_, "AaAaBbBb", clock_);
  ASSERT_FALSE(last_err);
  EXPECT_EQ(last.UserID, "x2");
  auto rest = List();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].UserID, "x3");
}

TEST_F(PairingTest, FileReading) {
  // Missing and blank files hold nothing; other keys are ignored; null requests are none.
  EXPECT_TRUE(List().empty());
  for (std::string_view text : {"", "  \n", R"({"requests":null,"version":3})", "{}"}) {
    writeFile(Store(), text);
    EXPECT_TRUE(List().empty()) << text;
  }
  writeFile(Store(),
            R"({"requests":[{"code":"AAAABBBB","platform":"qq","chat_type":"dm",)"
            R"("chat_id":"c","user_id":"u","note":{"x":1},)"
            R"("created_at":"2099-01-01T00:00:00Z","expires_at":"2099-01-01T01:00:00Z"}]})");
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Code, "AAAABBBB");
  EXPECT_EQ(base::FormatRfc3339(list[0].ExpiresAt), "2099-01-01T01:00:00Z");
}

TEST_F(PairingTest, AMalformedFileFailsEveryOperationAndStays) {
  for (std::string_view text :
       {"{\"requests\": [", R"({"requests":{"code":"x"}})", R"({"requests":[{"code":7}]})",
        R"([1,2])", R"({"requests":[{"code":"A","created_at":"yesterday"}]})"}) {
    writeFile(Store(), text);
    auto [req, created, err] = CreateOrRefreshPairingRequest(ctx_, true, 1h, 3, dm("u1"), clock_);
    ASSERT_TRUE(err) << text;
    EXPECT_TRUE(err.Message().starts_with("parse bot pairing file " + Store() + ": "))
        << err.Message();
    auto list = ListPairingRequests(ctx_, clock_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().Message(), err.Message());
    EXPECT_EQ(ApprovePairingCode(ctx_, "AAAABBBB", clock_).error().Message(), err.Message());
    EXPECT_EQ(RejectPairingCode(ctx_, "AAAABBBB", clock_).second.Message(), err.Message());
    EXPECT_EQ(readFile(Store()), text);
  }
  EXPECT_FALSE(fs::exists(UserConfig()));
}

// ---- approvals into the user configuration ----

constexpr std::string_view kConnectionsConfig = R"(# my own notes
default_model = "orcalume-pro"

[bot]
enabled = true

[[bot.connections]]
id = "lark-main"
provider = "feishu"
domain = "lark"
label = "Main"

[bot.connections.access]
pairing_enabled = true

[[bot.connections]]
provider = "weixin"
domain = "wx"

[bot.connections.access]
enabled = true
users = ["old"]
)";

TEST_F(PairingTest, ApprovalOnAConnectionBlock) {
  writeFile(UserConfig(), kConnectionsConfig);
  // The first person on a fresh block becomes its user, admin and approver.
  config::Config cfg = CreateAndApprove(dm("ann", "feishu", "lark-main"));
  ASSERT_FALSE(cfg.edit_load_error) << cfg.edit_load_error.Message();
  ASSERT_EQ(cfg.bot.connections.size(), 2u);
  const auto& main = cfg.bot.connections[0].access;
  EXPECT_TRUE(main.enabled);
  EXPECT_TRUE(main.pairing_enabled);
  EXPECT_EQ(main.users, config::StringList{"ann"});
  EXPECT_EQ(main.admins, config::StringList{"ann"});
  EXPECT_EQ(main.approvers, config::StringList{"ann"});
  EXPECT_EQ(cfg.bot.connections[0].label, "Main");
  EXPECT_EQ(cfg.default_model, "orcalume-pro");
  // The file is the commented user template again; it stays private.
  const std::string text = readFile(UserConfig());
  EXPECT_NE(text.find("# Bot gateway: multi-channel IM bot for QQ, Feishu/Lark, and WeChat."),
            std::string::npos);
  EXPECT_EQ(modeOf(UserConfig()), 0600u);
  EXPECT_TRUE(List().empty());

  // The second person there is a plain user.
  cfg = CreateAndApprove(dm("bob", "feishu", "lark-main"));
  EXPECT_EQ(cfg.bot.connections[0].access.users, (config::StringList{"ann", "bob"}));
  EXPECT_EQ(cfg.bot.connections[0].access.admins, config::StringList{"ann"});
  EXPECT_EQ(cfg.bot.connections[0].access.approvers, config::StringList{"ann"});

  // An entry without id is matched by its runtime ID; a block that lists users is not fresh.
  cfg = CreateAndApprove(dm("cat", "weixin", "weixin-wx"));
  EXPECT_EQ(cfg.bot.connections[1].access.users, (config::StringList{"old", "cat"}));
  EXPECT_TRUE(cfg.bot.connections[1].access.admins.empty());

  // A person listed already is not listed twice.
  cfg = CreateAndApprove(dm(" bob ", "feishu", "lark-main", "another-chat"));
  EXPECT_EQ(cfg.bot.connections[0].access.users, (config::StringList{"ann", "bob"}));
  EXPECT_FALSE(cfg.bot.allowlist.enabled && !cfg.bot.allowlist.feishu_users.empty());
}

TEST_F(PairingTest, ApprovalOnTheQQBlock) {
  writeFile(UserConfig(), "[bot.qq]\nenabled = true\napp_id = \"1024\"\n");
  config::Config cfg = CreateAndApprove(dm("q1", "qq", ""));
  EXPECT_TRUE(cfg.bot.qq.access.enabled);
  EXPECT_EQ(cfg.bot.qq.access.users, config::StringList{"q1"});
  EXPECT_EQ(cfg.bot.qq.access.admins, config::StringList{"q1"});
  EXPECT_EQ(cfg.bot.qq.app_id, "1024");
  cfg = CreateAndApprove(dm("q2", "qq", "qq"));
  EXPECT_EQ(cfg.bot.qq.access.users, (config::StringList{"q1", "q2"}));
  EXPECT_EQ(cfg.bot.qq.access.admins, config::StringList{"q1"});
  EXPECT_TRUE(cfg.bot.allowlist.qq_users.empty());
  // A QQ request of an unknown connection goes to the legacy allowlist.
  cfg = CreateAndApprove(dm("q3", "qq", "qq-second"));
  EXPECT_EQ(cfg.bot.allowlist.qq_users, config::StringList{"q3"});
  EXPECT_EQ(cfg.bot.qq.access.users, (config::StringList{"q1", "q2"}));
}

TEST_F(PairingTest, ApprovalOnTheLegacyAllowlist) {
  writeFile(UserConfig(), "# legacy\n[bot.allowlist]\nenabled = false\nqq_groups = [\"g1\"]\n");
  // Unknown connection, not QQ: the legacy allowlist; the first person is admin and approver.
  config::Config cfg = CreateAndApprove(dm("w1", "weixin", "nowhere"));
  EXPECT_TRUE(cfg.bot.allowlist.enabled);
  EXPECT_EQ(cfg.bot.allowlist.weixin_users, config::StringList{"w1"});
  EXPECT_EQ(cfg.bot.allowlist.weixin_admins, config::StringList{"w1"});
  EXPECT_EQ(cfg.bot.allowlist.weixin_approvers, config::StringList{"w1"});
  EXPECT_EQ(cfg.bot.allowlist.qq_groups, config::StringList{"g1"});
  // A second person on any platform is a plain user.
  cfg = CreateAndApprove(dm("f1", "feishu"));
  EXPECT_EQ(cfg.bot.allowlist.feishu_users, config::StringList{"f1"});
  EXPECT_TRUE(cfg.bot.allowlist.feishu_admins.empty());
  EXPECT_TRUE(cfg.bot.allowlist.feishu_approvers.empty());
  cfg = CreateAndApprove(dm("w2", "weixin"));
  EXPECT_EQ(cfg.bot.allowlist.weixin_users, (config::StringList{"w1", "w2"}));
  EXPECT_EQ(cfg.bot.allowlist.weixin_admins, config::StringList{"w1"});
}

TEST_F(PairingTest, AFailedApprovalPutsTheRequestBack) {
  // The configuration cannot be loaded, so it is not saved over.
  const std::string broken = "[bot\nenabled = true\n";
  writeFile(UserConfig(), broken);
  PairingRequest a = Create(dm("u1", "weixin"));
  clock_.Advance(1min);
  PairingRequest b = Create(dm("u2", "weixin"));
  auto approved = ApprovePairingCode(ctx_, base::ToLowerASCII(a.Code), clock_);
  ASSERT_FALSE(approved);
  EXPECT_TRUE(approved.error().Message().starts_with("save config loaded from "))
      << approved.error().Message();
  EXPECT_EQ(readFile(UserConfig()), broken);
  // Back in its place, with its code and expiry.
  EXPECT_EQ(List(), (std::vector<PairingRequest>{a, b}));

  // Without a user configuration path (no home folder) the request comes back too.
  {
    base::env::ScopedOverride state_only({{"KESTOVAN_STATE_HOME", dir_ / "state"}});
    paths::ScopedOSFolders nowhere(paths::OSFolders{});
    ASSERT_EQ(paths::UserConfigPath(), "");
    auto again = ApprovePairingCode(ctx_, b.Code, clock_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "kestovan user config path is unavailable");
    EXPECT_EQ(List(), (std::vector<PairingRequest>{a, b}));
  }

  // Repaired, the same code is approved.
  writeFile(UserConfig(), "[bot]\nenabled = true\n");
  auto fixed = ApprovePairingCode(ctx_, a.Code, clock_);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(List(), std::vector<PairingRequest>{b});
}

TEST(PairingGrant, Steps) {
  config::StringList list = {" a ", "b"};
  appendUnique(list, "a");
  appendUnique(list, "  ");
  appendUnique(list, " c ");
  EXPECT_EQ(list, (config::StringList{" a ", "b", "c"}));

  struct idCase {
    config::BotConnectionConfig c;
    std::string runtime;
  };
  for (const auto& [c, runtime] : std::vector<idCase>{
           {{.id = " main ", .provider = "qq"}, "main"},
           {{.provider = " feishu ", .domain = " lark "}, "feishu-lark"},
           {{.provider = "weixin"}, "weixin"},
           {{.domain = "lark"}, ""},
       }) {
    EXPECT_EQ(pairingConnectionRuntimeID(c), runtime);
    EXPECT_EQ(pairingConnectionMatches(c, runtime), !runtime.empty());
  }
  EXPECT_TRUE(pairingConnectionMatches({.id = " main ", .provider = "qq"}, "main"));
  EXPECT_FALSE(pairingConnectionMatches({.id = "main", .provider = "qq"}, "qq"));

  // Allow-all or a listed group make a block not fresh: no admin is named.
  config::BotAccessConfig open{.allow_all = true};
  approvePairingAccess(open, "u1");
  EXPECT_TRUE(open.admins.empty());
  config::BotAccessConfig grouped{.groups = {"g1"}};
  approvePairingAccess(grouped, "u1");
  EXPECT_TRUE(grouped.enabled);
  EXPECT_EQ(grouped.users, config::StringList{"u1"});
  EXPECT_TRUE(grouped.approvers.empty());

  // The legacy grant of a platform it does not know only switches the allowlist on.
  config::BotAllowlist allow;
  PairingRequest r;
  r.Platform = "slack";
  r.UserID = "s1";
  approvePairingForAllowlist(allow, r);
  EXPECT_TRUE(allow.enabled);
  EXPECT_TRUE(allow.qq_users.empty() && allow.feishu_users.empty() && allow.weixin_users.empty());
}

// ---- through the gateway ----

constexpr std::string_view kDenied = "抱歉，您没有使用此 bot 的权限。";

std::string pairingText(std::string_view lead, const PairingRequest& r) {
  return std::string(lead) + "\n配对码: " + r.Code +
         "\n请在本机运行: kestovan bot pairing approve " + r.Code + "\n此码将在 " +
         base::FormatLocalTime(r.ExpiresAt, "%Y-%m-%d %H:%M") + " 过期。";
}

class recordingCommands final : public chatCommands {
 public:
  void handleSlashCommand(BotGateway&, const base::Context&, const AdapterBinding&,
                          const std::string&, const InboundMessage& msg) override {
    texts.push_back(msg.Text);
  }
  std::vector<std::string> texts;
};

TEST_F(PairingTest, GatewayOffersPairingInDirectChatsOnly) {
  testsupport::ScopedTimeZone east8("XST-8");  // eight hours ahead of UTC, no daylight saving
  auto qq = NewFakeAdapter({.platform = "qq"});
  GatewayConfig cfg;
  cfg.ConnectionAccess["conn"] =
      AccessConfig{.Enabled = true, .PairingEnabled = true, .Groups = {"g1"}};
  cfg.PairingMaxPending = 2;
  auto gw = NewGatewayWithAdapterBindings(cfg, {{"conn", "", "qq", qq}}, nullptr, &clock_);
  const AdapterBinding& b = gw->adapters.at(0);

  InboundMessage m = dm("u1");
  m.ConnectionID = "";  // the binding's
  m.UserName = "Ann";
  gw->handleMessage(ctx_, b, m);
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ConnectionID, "conn");
  EXPECT_EQ(list[0].UserID, "u1");
  EXPECT_EQ(list[0].UserName, "Ann");
  EXPECT_EQ(list[0].ExpiresAt, clock_.Now() + 1h);
  auto sends = qq->CallsOf("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].msg.Text, pairingText("需要先完成配对。", list[0]));
  // The expiry is told in the machine's local time: 2023-11-14T23:13:20Z is 07:13 there.
  EXPECT_TRUE(sends[0].msg.Text.ends_with("\n此码将在 2023-11-15 07:13 过期。"))
      << sends[0].msg.Text;
  EXPECT_EQ(sends[0].msg.ChatID, "chat-u1");

  // The same person again: the same code.
  clock_.Advance(5min);
  gw->handleMessage(ctx_, b, m);
  sends = qq->CallsOf("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].msg.Text, pairingText("你已有待批准的配对请求。", list[0]));

  // A member of an unlisted group is refused and offered nothing.
  InboundMessage g = dm("u9");
  g.ChatType = "group";
  g.ChatID = "g2";
  gw->handleMessage(ctx_, b, g);
  // Past the connection's pending limit: the refusal.
  gw->handleMessage(ctx_, b, dm("u2"));
  gw->handleMessage(ctx_, b, dm("u3"));
  sends = qq->CallsOf("send");
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(sends[2].msg.Text, kDenied);
  EXPECT_EQ(sends[2].msg.ChatID, "g2");
  EXPECT_TRUE(sends[3].msg.Text.starts_with("需要先完成配对。")) << sends[3].msg.Text;
  EXPECT_EQ(sends[4].msg.Text, kDenied);
  EXPECT_EQ(List().size(), 2u);

  // Pairing off (no block: the gateway's switch): the refusal and no request.
  auto wx = NewFakeAdapter({.platform = "weixin"});
  auto off = NewGatewayWithAdapterBindings({}, {{"wx", "", "weixin", wx}}, nullptr, &clock_);
  off->handleMessage(ctx_, off->adapters.at(0), dm("w1", "weixin"));
  ASSERT_EQ(wx->CallsOf("send").size(), 1u);
  EXPECT_EQ(wx->CallsOf("send")[0].msg.Text, kDenied);
  EXPECT_EQ(List().size(), 2u);
}

// The access part of the gateway's settings from the user configuration, as the start-up road
// makes it (connections by runtime ID, the QQ platform's block as "qq").
GatewayConfig accessSettingsFrom(const config::BotConfig& bot) {
  auto block = [](const config::BotAccessConfig& a) {
    return AccessConfig{a.enabled, a.allow_all, a.pairing_enabled, a.users,
                        a.groups,  a.approvers, a.admins};
  };
  GatewayConfig cfg;
  for (const auto& c : bot.connections)
    cfg.ConnectionAccess[pairingConnectionRuntimeID(c)] = block(c.access);
  cfg.ConnectionAccess["qq"] = block(bot.qq.access);
  cfg.Allowlist.Enabled = bot.allowlist.enabled;
  cfg.Allowlist.AllowAll = bot.allowlist.allow_all;
  cfg.Allowlist.Users = {{"qq", bot.allowlist.qq_users},
                         {"feishu", bot.allowlist.feishu_users},
                         {"weixin", bot.allowlist.weixin_users}};
  cfg.Allowlist.Approvers = {{"qq", bot.allowlist.qq_approvers},
                             {"feishu", bot.allowlist.feishu_approvers},
                             {"weixin", bot.allowlist.weixin_approvers}};
  cfg.Allowlist.Admins = {{"qq", bot.allowlist.qq_admins},
                          {"feishu", bot.allowlist.feishu_admins},
                          {"weixin", bot.allowlist.weixin_admins}};
  cfg.PairingEnabled = bot.pairing.enabled;
  return cfg;
}

// The reload callback of the start-up road: new settings when "config.toml" changed (time, size)
// since it was read last.
class configWatch {
 public:
  explicit configWatch(std::string path) : path_(std::move(path)) { changed(); }
  std::optional<GatewayConfig> reload() {
    ++asked;
    if (!changed()) return std::nullopt;
    return accessSettingsFrom(config::LoadForEditWithoutCredentials(path_).bot);
  }
  int asked = 0;

 private:
  bool changed() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    auto seen = std::make_pair(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                               static_cast<long long>(st.st_size));
    return std::exchange(seen_, seen) != seen;
  }
  std::string path_;
  std::pair<long long, long long> seen_{-1, -1};
};

TEST_F(PairingTest, ARunningGatewayAdmitsAPersonApprovedMeanwhile) {
  writeFile(UserConfig(), kConnectionsConfig);
  configWatch watch(UserConfig());
  GatewayConfig cfg = accessSettingsFrom(config::LoadForEditWithoutCredentials(UserConfig()).bot);
  cfg.ReloadAccess = [&watch] { return watch.reload(); };
  auto fs_adapter = NewFakeAdapter({.platform = "feishu"});
  auto gw = NewGatewayWithAdapterBindings(cfg, {{"lark-main", "lark", "feishu", fs_adapter}},
                                          nullptr, &clock_);
  auto commands = std::make_shared<recordingCommands>();
  gw->setChatCommands(commands);
  const AdapterBinding& b = gw->adapters.at(0);

  InboundMessage m = dm("ann", "feishu");
  m.Text = "/status";
  gw->handleMessage(ctx_, b, m);
  ASSERT_EQ(fs_adapter->CallsOf("send").size(), 1u);
  EXPECT_TRUE(commands->texts.empty());
  EXPECT_EQ(watch.asked, 1);  // refused: asked, nothing changed

  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(ApprovePairingCode(ctx_, list[0].Code, clock_));

  gw->handleMessage(ctx_, b, m);
  EXPECT_EQ(commands->texts, std::vector<std::string>{"/status"});
  EXPECT_EQ(fs_adapter->CallsOf("send").size(), 1u);  // neither a code nor a refusal
  EXPECT_EQ(watch.asked, 2);
  // The first person approved on the fresh block holds the admin role at once.
  m.ConnectionID = "lark-main";
  EXPECT_TRUE(gw->checkCommandRole("feishu", kRoleAdmin, m));
  // Admitted messages do not look at the file.
  gw->handleMessage(ctx_, b, m);
  EXPECT_EQ(watch.asked, 2);
}

// ---- two processes ----

// Creates pairing requests for the WeChat users <prefix>0 ... <prefix><count-1>.
KESTOVAN_TEST_CHILD(pairing_create_many) {
  config::testenv::FakeUser user(args.at(0));
  const std::string prefix = args.at(1);
  const int count = std::stoi(args.at(2));
  for (int i = 0; i < count; ++i) {
    auto [req, created, err] = CreateOrRefreshPairingRequest(
        base::Background(), true, 1h, 1000, dm(prefix + std::to_string(i), "weixin"));
    if (err || !created) return 1;
  }
  return 0;
}

// Approves every code given.
KESTOVAN_TEST_CHILD(pairing_approve_codes) {
  config::testenv::FakeUser user(args.at(0));
  for (size_t i = 1; i < args.size(); ++i) {
    if (!ApprovePairingCode(base::Background(), args[i])) return 1;
  }
  return 0;
}

TEST_F(PairingTest, TwoProcessesCreateAndApproveAtOnce) {
  writeFile(UserConfig(), "[bot]\nenabled = true\n");
  std::vector<std::string> codes = {dir_ / "userhome"};
  std::set<std::string> approved;
  for (int i = 0; i < 8; ++i) {
    auto [req, created, err] =
        CreateOrRefreshPairingRequest(ctx_, true, 1h, 1000, dm("a" + std::to_string(i), "weixin"));
    ASSERT_FALSE(err) << err.Message();
    codes.push_back(req.Code);
    approved.insert(req.UserID);
  }
  const pid_t approver = testsupport::SpawnChild("pairing_approve_codes", codes);
  const pid_t creator1 =
      testsupport::SpawnChild("pairing_create_many", {dir_ / "userhome", "b", "15"});
  const pid_t creator2 =
      testsupport::SpawnChild("pairing_create_many", {dir_ / "userhome", "c", "15"});
  ASSERT_GT(approver, 0);
  ASSERT_GT(creator1, 0);
  ASSERT_GT(creator2, 0);
  EXPECT_EQ(testsupport::WaitChild(approver), 0);
  EXPECT_EQ(testsupport::WaitChild(creator1), 0);
  EXPECT_EQ(testsupport::WaitChild(creator2), 0);

  auto list = ListPairingRequests(ctx_);
  ASSERT_TRUE(list) << list.error().Message();
  std::set<std::string> pending;
  for (const auto& r : *list) pending.insert(r.UserID);
  std::set<std::string> want;
  for (int i = 0; i < 15; ++i) {
    want.insert("b" + std::to_string(i));
    want.insert("c" + std::to_string(i));
  }
  EXPECT_EQ(pending, want);
  EXPECT_EQ(list->size(), want.size());

  config::Config cfg = config::LoadForEditWithoutCredentials(UserConfig());
  ASSERT_FALSE(cfg.edit_load_error) << cfg.edit_load_error.Message();
  const auto& users = cfg.bot.allowlist.weixin_users;
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()), approved);
  EXPECT_EQ(users.size(), approved.size());
}

}  // namespace
}  // namespace kestovan::bot
