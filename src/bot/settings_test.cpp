// Tests of chat settings resolution: one configuration with every layer (defaults, platform and
// connection channels with their remembered mappings, routes, runtime overrides) and the profile
// each message gets from it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/session_manager.h"

namespace kestovan::bot {
namespace {

GatewayConfig layeredConfig() {
  GatewayConfig cfg;
  cfg.Model = "base-model";
  cfg.WorkspaceRoot = "/ws/default";
  cfg.ToolApprovalMode = "";  // "ask"

  ChannelConfig qq{"qq-model", "auto", "/ws/qq", {}};
  qq.SessionMappings = {
      {.RemoteID = "g1", .ChatType = "group", .UserID = "u1", .WorkspaceRoot = "/ws/g1-u1"},
      {.RemoteID = "g1", .ChatType = "group", .UserID = "u1", .WorkspaceRoot = "/ws/later"},
      {.RemoteID = "dm1", .Scope = "GLOBAL"},
      {.RemoteID = " th-chat ",
       .ChatType = "thread",
       .ThreadID = "th-chat",
       .WorkspaceRoot = "/ws/thread-by-chat"},
      {.RemoteID = "c2", .ChatType = "thread", .ThreadID = "t9", .WorkspaceRoot = "/ws/t9"},
      {.RemoteID = "c3",
       .ChatType = "thread",
       .UserID = "u1",
       .ThreadID = "t1",
       .WorkspaceRoot = "/ws/never"},  // a thread identity has no user
  };
  cfg.Channels["qq"] = qq;
  cfg.Channels["feishu"] = {"fs-model", "deny", "/ws/fs", {}};
  // A connection's channel hides the platform's, even where it leaves values empty.
  cfg.ConnectionChannels["fs-conn"] = {
      "", " FULL-ACCESS ", "", {{.RemoteID = "oc1", .WorkspaceRoot = "/ws/conn-map"}}};

  cfg.Routes = {
      {.Platform = "qq ", .Channel = {.Model = "never: platform with a blank"}},
      {.ChatID = " route-chat ",
       .Channel = {.Model = "route-model",
                   .WorkspaceRoot = "/ws/route",
                   .SessionMappings = {{.RemoteID = "route-chat", .Scope = "global"}}}},
      {.ChatID = "route-chat", .Channel = {.Model = "second-route"}},
      {.ConnectionID = " qq-2 ", .ChatType = "dm", .Channel = {.ToolApprovalMode = "Yolo"}},
      {.UserID = "global-user", .Channel = {.WorkspaceRoot = "/ws/after-global"}},
  };
  return cfg;
}

InboundMessage message(std::string platform, std::string connection, std::string chat_type,
                       std::string chat, std::string user = "", std::string thread = "") {
  InboundMessage m;
  m.Platform = std::move(platform);
  m.ConnectionID = std::move(connection);
  m.ChatType = std::move(chat_type);
  m.ChatID = std::move(chat);
  m.UserID = std::move(user);
  m.ThreadID = std::move(thread);
  return m;
}

TEST(SessionProfile, LayersFromDefaultsToOverrides) {
  auto gw = NewGatewayWithAdapterBindings(layeredConfig(), {}, nullptr);
  auto override_for = [&](const InboundMessage& m, sessionRuntimeOverride ov) {
    std::lock_guard lock(gw->mu);
    gw->sessionOverrides[BuildSessionKey(m.Session())] = std::move(ov);
  };
  const InboundMessage ov_chat = message("qq", "", "dm", "ov-chat");
  override_for(ov_chat,
               {{.Model = " ov-model ", .ToolApprovalMode = "bogus", .WorkspaceRoot = " /ws/ov "},
                "",
                "project:p1"});
  const InboundMessage attached = message("qq", "", "dm", "attach-chat");
  override_for(attached, {{}, " /tmp/sessions/../s/one.jsonl ", "session:s1"});

  struct Case {
    std::string name;
    InboundMessage msg;
    sessionProfile want;
  };
  const Case cases[] = {
      {"platform channel", message("qq", "", "dm", "x"), {"qq-model", "/ws/qq", "auto", ""}},
      {"group mapping: the first match",
       message("qq", "", "group", "g1", " u1 "),
       {"qq-model", "/ws/g1-u1", "auto", ""}},
      {"group mapping of another sender",
       message("qq", "", "group", "g1", "u2"),
       {"qq-model", "/ws/qq", "auto", ""}},
      {"global scope clears the root",
       message("qq", "", "dm", "dm1"),
       {"qq-model", "", "auto", ""}},
      {"a later route sets it again",
       message("qq", "", "dm", "dm1", "global-user"),
       {"qq-model", "/ws/after-global", "auto", ""}},
      {"a chat-wide mapping skips group members",
       message("qq", "", "group", "dm1", "u9"),
       {"qq-model", "/ws/qq", "auto", ""}},
      {"thread without ID: the chat ID",
       message("qq", "", "thread", "th-chat", "someone"),
       {"qq-model", "/ws/thread-by-chat", "auto", ""}},
      {"thread mapping",
       message("qq", "", "thread", "c2", "", " t9 "),
       {"qq-model", "/ws/t9", "auto", ""}},
      {"thread mapping naming a user",
       message("qq", "", "thread", "c3", "u1", "t1"),
       {"qq-model", "/ws/qq", "auto", ""}},
      {"connection channel hides the platform's",
       message("feishu", "fs-conn", "dm", "oc1"),
       {"base-model", "/ws/conn-map", "yolo", ""}},
      {"connection IDs are not trimmed for the lookup",
       message("feishu", " fs-conn", "dm", "x"),
       {"fs-model", "/ws/fs", "ask", ""}},  // "deny" is no bot mode: the default stays
      {"only the first matching route; its mappings unused",
       message("feishu", "", "dm", " route-chat "),
       {"route-model", "/ws/route", "ask", ""}},
      {"route by connection and chat type",
       message("qq", "qq-2", "dm", "z"),
       {"qq-model", "/ws/qq", "yolo", ""}},
      {"a route's chat type is exact",
       message("qq", "qq-2", "group", "z"),
       {"qq-model", "/ws/qq", "auto", ""}},
      {"unknown platform: the defaults",
       message("weixin", "", "dm", "w"),
       {"base-model", "/ws/default", "ask", ""}},
      {"override channel wins", ov_chat, {"ov-model", "/ws/ov", "auto", ""}},
      {"override with a session only",
       attached,
       {"qq-model", "/ws/qq", "auto", "/tmp/s/one.jsonl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sessionProfile got = gw->sessionProfileForMessage(c.msg);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.workspaceRoot, c.want.workspaceRoot);
    EXPECT_EQ(got.toolApprovalMode, c.want.toolApprovalMode);
    EXPECT_EQ(got.sessionPath, c.want.sessionPath);
    auto [model, root, mode] = gw->sessionOptionsForMessage(c.msg);
    EXPECT_EQ(model, c.want.model);
    EXPECT_EQ(root, c.want.workspaceRoot);
    EXPECT_EQ(mode, c.want.toolApprovalMode);
  }

  // Chat commands change the defaults while the gateway runs; the next message sees them.
  {
    std::lock_guard lock(gw->mu);
    gw->cfg.ToolApprovalMode = "bypass";
    gw->cfg.Channels["qq"].ToolApprovalMode = "";
  }
  EXPECT_EQ(gw->sessionProfileForMessage(message("qq", "", "dm", "x")).toolApprovalMode, "yolo");
}

TEST(SessionProfile, BotToolApprovalModeWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"ask", "ask"},     {" AUTO ", "auto"},      {"yolo", "yolo"}, {"Full", "yolo"},
      {"bypass", "yolo"}, {"FULL-ACCESS", "yolo"}, {"deny", ""},     {"auto-edit", ""},
      {"", ""},           {"full access", ""},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(normalizeOptionalBotToolApprovalMode(word), want) << word;
  }
}

}  // namespace
}  // namespace kestovan::bot
