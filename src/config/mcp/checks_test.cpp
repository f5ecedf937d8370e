/*
 * Runs validatePlugin over a table of declarations and compares each message with the exact text
 * expected; an accepted declaration gives an empty message. Two cases break several rules at once,
 * which pins the order of the checks as well as their wording.
 */
#include "config/mcp/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::config {
namespace {

TEST(MCPChecksTest, ValidatePlugin) {
  // Leaves the type unset, so these cases take the empty-type path unless they set one themselves.
  auto stdio = [](std::string name, std::string command) {
    PluginEntry p;
    p.name = std::move(name);
    p.command = std::move(command);
    return p;
  };
  auto remote = [](std::string type, std::string url) {
    PluginEntry p;
    p.name = "web";
    p.type = std::move(type);
    p.url = std::move(url);
    return p;
  };
  struct Case {
    std::string label;
    PluginEntry plugin;
    std::string want;  // "" for accepted
  };
  std::vector<Case> cases = {
      {"stdio with zero timeouts", stdio("fs", "npx"), ""},
      {"sse in capitals with blanks", remote(" SSE ", "https://h/sse"), ""},
      {"streamable-http", remote("streamable-http", "https://h/mcp"), ""},
      {"http without url", remote("http", " "),
       "plugin \"web\": url is required for a http server"},
      {"stdio in capitals without command",
       [&] {
         PluginEntry p = stdio("fs", "  ");
         // Reaches the stdio branch through lower-casing; the command of two blanks then counts as
         // missing.
         p.type = "STDIO";
         return p;
       }(),
       "plugin \"fs\": command is required for a stdio server"},
      {"unknown type quoted as written", remote("WebSocket", "ws://h"),
       "plugin \"web\": unknown type \"WebSocket\" (want stdio|http|sse)"},
      {"blank name wins over everything",
       [&] {
         PluginEntry p = remote("bogus", "");
         p.name = " ";
         // The type is unknown and the url empty too, yet the name is reported because it is
         // checked first.
         p.startup_timeout_seconds = -1;
         return p;
       }(),
       "plugin: name is required"},
      {"negative startup timeout",
       [&] {
         PluginEntry p = stdio("fs", "npx");
         p.startup_timeout_seconds = -1;
         // Negative as well, but the start-up check comes first and ends the call.
         p.call_timeout_seconds = -1;
         return p;
       }(),
       "plugin \"fs\": startup_timeout_seconds must be >= 0"},
      {"negative call timeout",
       [&] {
         PluginEntry p = stdio("fs", "npx");
         p.call_timeout_seconds = -5;
         return p;
       }(),
       "plugin \"fs\": call_timeout_seconds must be >= 0"},
      {"empty tool name",
       [&] {
         PluginEntry p = stdio("fs", "npx");
         p.tool_timeout_seconds = {{" ", 3}};
         return p;
       }(),
       "plugin \"fs\": tool_timeout_seconds contains an empty tool name"},
      {"negative tool timeout",
       [&] {
         PluginEntry p = stdio("fs", "npx");
         // The 0 for "read" passes, so the loop must go on to reach the -1. The quote inside the
         // second name shows that the message escapes it.
         p.tool_timeout_seconds = {{"read", 0}, {"write\"", -1}};
         return p;
       }(),
       "plugin \"fs\": tool_timeout_seconds[\"write\\\"\"] must be >= 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validatePlugin(c.plugin).Message(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace kestovan::config
