/*
 * Tests reading, merging and editing of MCP server declarations, and the splitting of command
 * lines, against real files in a temporary folder. The command-line and legacy-string tests are
 * plain input and output tables. The others write raw bytes to a path, call a load or edit
 * function, then compare the bytes left on disk or load the file again. Comparing bytes shows what
 * an edit kept, dropped or reformatted, while loading again shows that reader and writer agree.
 * Several edit tests also list the project folder, so that a leftover temporary file is noticed.
 */
#include "config/mcp/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/mcp/temproot_testenv.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// SetUp creates the project folder but not .mcp.json, so each test starts from the missing-file
// state and must write the content it needs. Tests use path_ as the target of loads and edits, and
// project_ as the folder that may hold nothing else afterwards.
class MCPProjectTest : public testenv::TempRootTest {
 protected:
  MCPProjectTest() : TempRootTest("kestovan-mcpjson-") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, not from this one.
    // Without this check the override would go on to create folders below a root_ that may not be
    // set.
    if (HasFatalFailure()) return;
    project_ = root_ + "/project";
    fs::create_directories(project_);
    path_ = project_ + "/.mcp.json";
    // Both variables point below root_, so a lookup of the home folder through them lands in the
    // temporary tree and not in the configuration of the person running the tests.
    env_.emplace(std::map<std::string, std::string>{{"HOME", root_ + "/home"},
                                                    {"KESTOVAN_HOME", root_ + "/home/.kestovan"}});
  }

  // Files in the project folder other than .mcp.json (temporary files left behind).
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    // The iterator does not descend into subfolders and gives entries in no fixed order. The
    // callers just check that the result is empty, so the order does not matter.
    for (const auto& e : fs::directory_iterator(project_)) {
      if (e.path().filename() != ".mcp.json") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Leaves type empty, which counts as the stdio transport, and leaves source empty. The command
  // is stored as given: Stdio("fs", "npx -y pkg2") still holds the whole line, and splitting it is
  // left to the function under test.
  static PluginEntry Stdio(std::string name, std::string command, StringList args = {}) {
    PluginEntry p;
    p.name = std::move(name);
    p.command = std::move(command);
    p.args = std::move(args);
    return p;
  }

  std::string project_, path_;
};

TEST(MCPCommandLineTest, Normalize) {
  struct Case {
    std::string type, command;
    StringList args;
    std::string want_command;
    StringList want_args;
    bool split;
  };
  // Each group of rows fixes one condition of the split. Existing arguments or a remote type
  // prevent it, though the command is still trimmed. "./bin/server" is a path whose last part is
  // no known runner, so the line stays whole, while "/usr/local/bin/node" splits because its last
  // part is one. A variable, pipe, redirection or leading assignment means the line is not one
  // static command. The last row shows that trimming covers Unicode blanks; one word remains, so
  // split stays false.
  const std::vector<Case> cases = {
      {"", "npx -y some-package", {}, "npx", {"-y", "some-package"}, true},
      {"", " npx -y some-package ", {"x"}, "npx -y some-package", {"x"}, false},
      {"http", "npx -y some-package", {}, "npx -y some-package", {}, false},
      {"STDIO", "uvx\tmcp-server-git", {}, "uvx", {"mcp-server-git"}, true},
      {"", R"(C:\Tools\srv.exe --stdio)", {}, R"(C:\Tools\srv.exe --stdio)", {}, false},
      {"", R"("C:\Tools\srv.exe" --stdio)", {}, R"(C:\Tools\srv.exe)", {"--stdio"}, true},
      {"", "./bin/server --port 3000", {}, "./bin/server --port 3000", {}, false},
      {"", "/usr/local/bin/node server.js", {}, "/usr/local/bin/node", {"server.js"}, true},
      {"", "NPX.CMD -y pkg", {}, "NPX.CMD", {"-y", "pkg"}, true},
      {"", "my-server --flag 'a b'", {}, "my-server", {"--flag", "a b"}, true},
      {"", "npx $PKG", {}, "npx $PKG", {}, false},
      {"", "npx a | tee log", {}, "npx a | tee log", {}, false},
      {"", "npx a > out", {}, "npx a > out", {}, false},
      {"", "FOO=1 npx pkg", {}, "FOO=1 npx pkg", {}, false},
      {"", "\u00a0 npx \u3000", {}, "npx", {}, false},
  };
  for (const Case& c : cases) {
    PluginEntry p;
    p.type = c.type;
    p.command = c.command;
    p.args = c.args;
    NormalizedPlugin got = NormalizePluginCommandLine(p);
    EXPECT_EQ(got.plugin.command, c.want_command) << c.command;
    EXPECT_EQ(got.plugin.args, c.want_args) << c.command;
    EXPECT_EQ(got.split, c.split) << c.command;
  }
  // The match uses the last path component, accepts a backslash as separator, and ignores letter
  // case and a known extension: "C:\Python\Python3.EXE" is compared as "python3". It needs the
  // whole name, which is why "nodejs" below does not pass as "node".
  EXPECT_TRUE(knownMCPCommandRunner(R"(C:\Python\Python3.EXE)"));
  EXPECT_TRUE(knownMCPCommandRunner("pwsh.ps1"));
  EXPECT_FALSE(knownMCPCommandRunner("nodejs"));
  EXPECT_FALSE(knownMCPCommandRunner("node.exe.cmd"));  // each suffix once, in order
}

TEST(MCPLegacySpecTest, Parse) {
  // The outer blanks go first, then the text before "=" becomes the name, and the rest takes the
  // same split as a command line: "npx -y pkg" gives the program "npx" and two arguments.
  auto p = parseLegacyMCPSpec(" fs=npx -y pkg ");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "fs");
  EXPECT_EQ(p->command, "npx");
  EXPECT_EQ(p->args, (StringList{"-y", "pkg"}));

  // The scheme is recognised in any letter case, and just the "streamable+" prefix is cut, so the
  // URL keeps its own spelling. The "=" inside "?x=1" must not be taken for the name separator,
  // hence the empty name.
  p = parseLegacyMCPSpec("STREAMABLE+HTTPS://Host/Path?x=1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->type, "http");
  EXPECT_EQ(p->url, "HTTPS://Host/Path?x=1");

  p = parseLegacyMCPSpec("web=https://h/sse");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, "sse");
  EXPECT_EQ(p->url, "https://h/sse");

  p = parseLegacyMCPSpec("./bin/srv --x");  // a path: the whole line is the command
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->command, "./bin/srv --x");
  EXPECT_TRUE(p->args.empty());

  // An empty string, a name with nothing after it, blanks alone, an unquoted Windows path with a
  // blank in it and a command substitution give no declaration. The last entry is the exception
  // that the loop body handles apart.
  for (const char* bad :
       {"", "fs=", "  ", R"(C:\Program Files\x.exe --a)", "srv $(id)", "1x=y z"}) {
    auto got = parseLegacyMCPSpec(bad);
    // Wrapping the pointer in a string_view compares the text; comparing a const char* with a
    // literal would compare addresses. "1x" cannot be a shell variable name either, so "1x=y" is
    // an ordinary program word and not an assignment such as "FOO=1".
    if (std::string_view(bad) == "1x=y z") {
      // Not a valid name: the whole string is a command line.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->name, "");
      EXPECT_EQ(got->command, "1x=y");
      continue;
    }
    EXPECT_FALSE(got.has_value()) << bad;
  }
}

// An edit keeps unknown members, other servers and literal numbers; rebuilt objects get sorted
// keys, carried-over ones keep their inner order; "<", ">", "&" are escaped; two-space indent and
// a final line feed; the byte-order mark of the input is not written back.
TEST_F(MCPProjectTest, EditRoundTripGolden) {
  // The byte-order mark is a separate literal because escapes are not interpreted inside a raw
  // string. The "fs" object mixes members the edit must drop (approval settings, the URL of
  // another transport) with members it must keep (the description, a tool's timeout, a tool entry
  // that is not an object).
  Write(path_, std::string("\xEF\xBB\xBF") + R"({ "zeta" : {"b":1.50,"a":[1e3,  2], "c": "<&>"},
  "mcpServers":{
     "keep": {"command":"node","args":["x<y"],"startup_timeout_seconds": 30, "description":"kept"},
     "fs":   {"command": "npx -y pkg", "description": "d & e",
              "tools": {"read": {"approval_mode":"ask"}, "write": {"approval_mode":"never","timeout":5}, "odd": 3},
              "approvals_reviewer":"x", "default_tools_approval_mode": "ask",
              "trusted_read_only_tools": ["a"], "url": "https://old"}
  },
  "alpha"  :   true }
)");
  PluginEntry fs = Stdio("fs", "npx -y pkg2");
  fs.env = {{"A", "<1>"}};
  fs.auto_start = false;
  // A timeout of zero means none is set and is not written, so the expected text has just "read":
  // 10. By contrast auto_start = false above is written, because an optional that holds false
  // differs from an empty one.
  fs.tool_timeout_seconds = {{"read", 10}, {"write", 0}};
  // The result is true for an added server and false for a replaced one, so false here is a
  // success and not an error. In the expected text the tool "read" disappears, since approval_mode
  // was its sole member, while "write" keeps its timeout.
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, fs).value());
  EXPECT_EQ(Read(path_), R"({
  "alpha": true,
  "mcpServers": {
    "fs": {
      "args": [
        "-y",
        "pkg2"
      ],
      "auto_start": false,
      "command": "npx",
      "description": "d \u0026 e",
      "env": {
        "A": "\u003c1\u003e"
      },
      "tool_timeout_seconds": {
        "read": 10
      },
      "tools": {
        "odd": 3,
        "write": {
          "timeout": 5
        }
      }
    },
    "keep": {
      "command": "node",
      "args": [
        "x\u003cy"
      ],
      "startup_timeout_seconds": 30,
      "description": "kept"
    }
  },
  "zeta": {
    "b": 1.50,
    "a": [
      1e3,
      2
    ],
    "c": "\u003c\u0026\u003e"
  }
}
)");
  // The edit puts a new file in place of the old one, so the mode is that of the temporary file,
  // 0600, whatever the old file had. The mask leaves out the set-ID and sticky bits.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Strays(), ::testing::IsEmpty());

  // What was written reads back as what was stored.
  auto loaded = LoadMCPJSONPlugin(path_, "fs").value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->command, "npx");
  EXPECT_EQ(loaded->args, (StringList{"-y", "pkg2"}));
  EXPECT_EQ(loaded->auto_start, std::optional<bool>(false));
  EXPECT_EQ(loaded->source, "project_mcp_json");
}

TEST_F(MCPProjectTest, Load) {
  EXPECT_TRUE(loadMCPJSON(path_).value().empty()) << "no file, no declarations";
  // A null or empty servers object, and a document that is just null, count as no declarations. An
  // empty file is different: it is not valid JSON and appears among the failures further down.
  for (const char* empty : {R"({"mcpServers":null})", R"({"mcpServers":{}})", "null"}) {
    Write(path_, empty);
    EXPECT_TRUE(loadMCPJSON(path_).value().empty()) << empty;
  }
  // The servers stand in the file as b, a, C but must come back as C, a, b, since upper-case
  // letters sort before lower-case ones in byte order. Field names are written in mixed case to
  // show that they match all the same. A null server still gives a declaration, with an empty
  // command, and a null map value becomes an empty string.
  Write(path_, R"({"MCPSERVERS": {
      "b": {"Command": "npx -y pkg", "ENV": {"K": "v", "n": null}, "Auto_Start": true,
            "tool_timeout_seconds": {"Read": 5}, "other": [1]},
      "a": null,
      "C": {"type": "SSE", "url": "https://h/${X}", "headers": {"Authorization": "${T}"},
            "startup_timeout_seconds": 9, "call_timeout_seconds": -1}}})");
  auto got = loadMCPJSON(path_).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "C");
  EXPECT_EQ(got[0].type, "SSE");  // kept as written
  EXPECT_EQ(got[0].url, "https://h/${X}");
  EXPECT_EQ(got[0].headers, (StringMap{{"Authorization", "${T}"}}));
  EXPECT_EQ(got[0].startup_timeout_seconds, 9);
  EXPECT_EQ(got[0].call_timeout_seconds, -1);  // nothing is validated when loading
  EXPECT_EQ(got[1].name, "a");
  EXPECT_EQ(got[1].command, "");
  EXPECT_EQ(got[2].name, "b");
  EXPECT_EQ(got[2].command, "npx");
  EXPECT_EQ(got[2].args, (StringList{"-y", "pkg"}));
  EXPECT_EQ(got[2].env, (StringMap{{"K", "v"}, {"n", ""}}));
  EXPECT_EQ(got[2].auto_start, std::optional<bool>(true));
  EXPECT_EQ(got[2].tool_timeout_seconds, (std::map<std::string, int64_t>{{"Read", 5}}));
  for (const PluginEntry& p : got) EXPECT_EQ(p.source, "project_mcp_json");
  EXPECT_FALSE(LoadMCPJSONPlugin(path_, "c").value().has_value()) << "server names are exact";

  // One value of the wrong type makes the whole load fail; the loader does not skip the bad server
  // and return the others. The shared prefix lets a user see which file is at fault.
  for (const char* bad :
       {R"({"mcpServers":{"a":{"command":5}}})",
        R"({"mcpServers":{"a":{"startup_timeout_seconds":1.5}}})",
        R"({"mcpServers":{"a":{"env":"x"}}})", R"({"mcpServers":{"a":{"args":[1]}}})",
        R"({"mcpServers":[]})", R"([1])", R"({"mcpServers":{)", ""}) {
    Write(path_, bad);
    auto err = loadMCPJSON(path_);
    ASSERT_FALSE(err.has_value()) << bad;
    EXPECT_THAT(err.error().Message(), ::testing::StartsWith("mcp config " + path_ + ": ")) << bad;
  }
  // The message names the place, never the value: it may be a credential.
  Write(path_, R"({"mcpServers":{"a":{"env":{"API_KEY":98765432123}}}})");
  const std::string message = loadMCPJSON(path_).error().Message();
  EXPECT_THAT(message, HasSubstr("mcpServers[a].env"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("98765432123")));
}

TEST_F(MCPProjectTest, UTF16FileIsReadAndRewrittenAsUTF8) {
  const std::string text = R"({"mcpServers":{"a":{"command":"node"}}})";
  // These two bytes are the little-endian UTF-16 mark. The text is plain ASCII, so each character
  // becomes its own byte followed by a zero byte, and no wider encoding is needed.
  std::string utf16 = "\xFF\xFE";
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  Write(path_, utf16);
  ASSERT_EQ(loadMCPJSON(path_).value().size(), 1u);
  ASSERT_TRUE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("b", "uvx")).value());
  EXPECT_THAT(Read(path_), ::testing::StartsWith("{\n  \"mcpServers\": {\n    \"a\": {"));
}

TEST_F(MCPProjectTest, MergePrecedence) {
  auto decl = [](std::string name, std::string_view source, std::string command) {
    PluginEntry p;
    p.name = std::move(name);
    p.source = std::string(source);
    p.command = std::move(command);
    return p;
  };
  Config cfg;
  cfg.plugins = {decl("a", MCPSourceUserConfig, "user-a"),
                 decl("b", MCPSourceProjectConfig, "toml-b"),
                 decl("c", MCPSourceUserConfig, "user-c")};
  // "a" comes from the user configuration and is replaced where it stands. "b" already comes from
  // a project file, so the JSON declaration loses. "d" is new and goes to the end.
  mergeMCPJSON(cfg, {decl("a", MCPSourceProjectMCPJSON, "json-a"),
                     decl("b", MCPSourceProjectMCPJSON, "json-b"),
                     decl("d", MCPSourceProjectMCPJSON, "json-d")});
  // Legacy declarations never replace: "c" and "a" exist and keep their commands, and "e" is
  // appended. The order of the two merges matters, because project declarations must be in place
  // before legacy ones fill the remaining names.
  mergeMCPJSON(cfg, {decl("c", MCPSourceLegacyUserConfig, "legacy-c"),
                     decl("e", MCPSourceLegacyUserConfig, "legacy-e"),
                     decl("a", MCPSourceLegacyUserConfig, "legacy-a")});
  StringList got;
  for (const PluginEntry& p : cfg.plugins) got.push_back(p.name + ":" + p.command);
  EXPECT_EQ(got, (StringList{"a:json-a", "b:toml-b", "c:user-c", "d:json-d", "e:legacy-e"}));
}

TEST_F(MCPProjectTest, LegacyDeclarations) {
  const std::string legacy = root_ + "/home/.kestovan/config.json";
  EXPECT_TRUE(loadLegacyMCP("").empty());
  EXPECT_TRUE(loadLegacyMCP(legacy).empty()) << "missing file";
  Write(legacy, "{not json");
  EXPECT_TRUE(loadLegacyMCP(legacy).empty());
  Write(legacy, R"({"mcp": "not a list"})");
  EXPECT_TRUE(loadLegacyMCP(legacy).empty());

  // The js delimiter is needed because the text contains a closing parenthesis followed by a
  // quote, in "bad $(id)", which would end a plain raw string early. The outer braces are left out
  // so that the second part of the test can append "mcpDisabled" to the same members.
  const std::string body = R"js("mcpServers": {"both": {"command": "node", "args": ["s.js"]}},
    "mcp": ["fs=npx -y pkg", "https://h/sse", "both=uvx other", "STREAMABLE+HTTPS://Host/P",
            "C:\\Program Files\\x.exe --a", "bad $(id)"],
    "mcpEnv": {"fs": {"K": "V"}, "both": {"X": "Y"}}, "theme": "dark")js";
  Write(legacy, "{" + body + "}");
  auto got = loadLegacyMCP(legacy);
  // Six strings and one object give four declarations. "both" from the object wins over the string
  // of the same name and takes nothing from "mcpEnv". The path with a blank and the command
  // substitution are dropped. Unnamed strings are named by their position in the list, counted
  // from one, so the second is "mcp-2" and the fourth "mcp-4".
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "both");
  EXPECT_EQ(got[0].command, "node");
  EXPECT_TRUE(got[0].env.empty());
  EXPECT_EQ(got[1].name, "fs");
  EXPECT_EQ(got[1].command, "npx");
  EXPECT_EQ(got[1].args, (StringList{"-y", "pkg"}));
  EXPECT_EQ(got[1].env, (StringMap{{"K", "V"}}));
  EXPECT_EQ(got[2].name, "mcp-2");
  EXPECT_EQ(got[2].type, "sse");
  EXPECT_EQ(got[3].name, "mcp-4");
  EXPECT_EQ(got[3].type, "http");
  EXPECT_EQ(got[3].url, "HTTPS://Host/P");
  for (const PluginEntry& p : got) EXPECT_EQ(p.source, "legacy_user_config");

  Write(legacy, "{" + body + R"(, "mcpDisabled": ["fs", "both"]})");
  got = loadLegacyMCP(legacy);
  StringList names;
  for (const PluginEntry& p : got) names.push_back(p.name);
  // Disabling "fs" does not renumber the others, as the names follow the position in the list.
  // Disabling "both" also keeps its string form, "both=uvx other", from taking the place of the
  // object.
  EXPECT_EQ(names, (StringList{"mcp-2", "mcp-4"}));
}

TEST_F(MCPProjectTest, UpsertTransportsAndFileShapes) {
  // A missing file is created with the one server.
  ASSERT_TRUE(
      UpsertMCPJSONPlugin(base::Background(), path_, Stdio("fs", "npx", {"-y", "pkg"})).value());
  EXPECT_EQ(Read(path_),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"args\": [\n        \"-y\",\n"
            "        \"pkg\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}\n");

  // "mcpServers": null keeps the file's other members.
  Write(path_, R"({"other": {"x": 1}, "mcpServers": null})");
  // A null servers member is treated as an empty object, so the server counts as added and the
  // result is true.
  ASSERT_TRUE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("fs", "npx")).value());
  EXPECT_THAT(Read(path_), HasSubstr("\"other\": {\n    \"x\": 1\n  }"));

  // Switching a stdio server to a remote transport drops command and args, and back.
  Write(path_,
        R"({"mcpServers": {"s": {"command": "npx", "args": ["a"], "headers": {"h": "v"}}}})");
  PluginEntry web;
  web.name = "s";
  // The type is stored trimmed and in lower case but keeps the longer name, "streamable-http",
  // though it means the same transport as "http". The URL loses its blanks. Headers are replaced
  // as a whole, so the old "h" must not survive beside "X".
  web.type = "STREAMABLE-HTTP";
  web.url = " https://h/mcp ";
  web.headers = {{"X", "1"}};
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, web).value());
  EXPECT_EQ(Read(path_),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"headers\": {\n        \"X\": \"1\"\n"
            "      },\n      \"type\": \"streamable-http\",\n      \"url\": \"https://h/mcp\"\n"
            "    }\n  }\n}\n");
  web.type = "sse";
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, web).value());
  EXPECT_THAT(Read(path_), HasSubstr("\"type\": \"sse\""));
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("s", "uvx")).value());
  EXPECT_EQ(Read(path_),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"uvx\"\n    }\n  }\n}\n");

  // A literal null file starts a new object.
  Write(path_, "null");
  ASSERT_TRUE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("n", "node")).value());
  EXPECT_EQ(loadMCPJSON(path_).value().size(), 1u);
  EXPECT_THAT(Strays(), ::testing::IsEmpty());
}

TEST_F(MCPProjectTest, FailedEditsLeaveTheFileAlone) {
  struct Case {
    std::string content;
    PluginEntry plugin;
    std::string message;
  };
  PluginEntry no_command = Stdio("fs", " ");
  // The messages are compared as prefixes. A null server is worth noting: the loader accepts it as
  // an empty declaration, yet an edit refuses it because there is no object to change. The row
  // with the blank command fails the check of the declaration itself, which comes before the file
  // is read, so its message names no file.
  const std::vector<Case> cases = {
      {R"({"mcpServers": {"fs": "npx"}})", Stdio("fs", "npx"),
       "mcp config " + path_ + ": server \"fs\" is not an object"},
      {R"({"mcpServers": {"fs": null}})", Stdio("fs", "npx"),
       "mcp config " + path_ + ": server \"fs\" is not an object"},
      {R"({"mcpServers": []})", Stdio("fs", "npx"),
       "mcp config " + path_ + ": mcpServers must be an object"},
      {R"({"mcpServers": {"fs": {"tools": [1]}}})", Stdio("fs", "npx"),
       "mcp config " + path_ + ": server \"fs\": tools must be an object"},
      {R"({"mcpServers": {}})", no_command,
       "plugin \"fs\": command is required for a stdio server"},
      {R"([1, 2])", Stdio("fs", "npx"), "mcp config " + path_ + ": json: cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    Write(path_, c.content);
    auto got = UpsertMCPJSONPlugin(base::Background(), path_, c.plugin);
    ASSERT_FALSE(got.has_value()) << c.content;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.message)) << c.content;
    // The cases are written in a compact form that the writer would reformat, so equal bytes prove
    // that nothing was written, not just that the meaning is unchanged.
    EXPECT_EQ(Read(path_), c.content);
    EXPECT_THAT(Strays(), ::testing::IsEmpty());
  }
  // A check failure touches nothing, not even a missing file.
  fs::remove(path_);
  EXPECT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, no_command).has_value());
  EXPECT_FALSE(fs::exists(path_));
}

// A failing step of the write names itself and leaves neither the target nor a temporary file.
// The temporary name is longer than ".mcp.json": in a folder whose path leaves room for the
// target but not for the temporary file, creating the latter fails.
TEST_F(MCPProjectTest, WriteFailureNamesItsStep) {
  std::string dir = project_;
  // On Linux PATH_MAX is 4096 with the final zero byte. 4083 plus the 10 bytes of "/.mcp.json" is
  // 4093 and fits; the temporary name adds at least 16 and gives 4099, which does not. A longer
  // target name or a shorter temporary one would need a new length here.
  constexpr size_t kDirLen = 4083;  // + "/.mcp.json" fits PATH_MAX; + "/.mcp.N.json.tmp" does not
  while (dir.size() < kDirLen) {
    // Components are at most 200 bytes, below the usual limit of 255 for one name, and the last is
    // cut to fit. From 60 bytes, twenty passes of 201 reach 4080 and the final one adds "/dd" to
    // give 4083.
    dir += "/" + std::string(std::min<size_t>(200, kDirLen - dir.size() - 1), 'd');
  }
  ASSERT_EQ(dir.size(), kDirLen);
  fs::create_directories(dir);
  const std::string target = dir + "/.mcp.json";
  // The values of a RawObject are JSON text, so "{}" is an empty object here and not a string of
  // two characters.
  mcpjson::RawObject top{{"mcpServers", "{}"}};
  base::Error err = writeMCPJSON(base::Background(), target, top);
  // An Error converts to true when it holds a failure, the reverse of a Result, where has_value()
  // is true on success.
  ASSERT_TRUE(static_cast<bool>(err));
  EXPECT_THAT(err.Message(), ::testing::StartsWith("mcp config " + target + ": create temp: open " +
                                                   dir + "/.mcp."));
  EXPECT_THAT(err.Message(), HasSubstr(".json.tmp: "));
  EXPECT_TRUE(fs::is_empty(dir));

  // The same object written where there is room: the file and nothing else.
  ASSERT_FALSE(writeMCPJSON(base::Background(), path_, top));
  EXPECT_EQ(Read(path_), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MCPProjectTest, Remove) {
  EXPECT_FALSE(RemoveMCPJSONPlugin(base::Background(), path_, "fs").value());
  EXPECT_FALSE(fs::exists(path_)) << "a missing file is not created";
  const std::string content =
      R"({"x": 1, "mcpServers": {"fs": {"command": "npx"}, "b": {"command": "uvx"}}})";
  Write(path_, content);
  // Server names are exact, unlike field names, so "FS" is not found. The one-line content would
  // be reformatted by a write, so the comparison that follows also shows that the file was left
  // alone.
  EXPECT_FALSE(RemoveMCPJSONPlugin(base::Background(), path_, "FS").value());
  EXPECT_EQ(Read(path_), content);
  EXPECT_TRUE(RemoveMCPJSONPlugin(base::Background(), path_, "fs").value());
  EXPECT_EQ(Read(path_),
            "{\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"uvx\"\n    }\n  },\n"
            "  \"x\": 1\n}\n");
}

TEST_F(MCPProjectTest, ClearAuthentication) {
  const std::string content = R"({"mcpServers": {
    "plain": {"command": "npx", "env": {"LOG": "1"}},
    "web": {"type": "http", "url": "https://h/mcp?b=2&api_key=s3cr3t&a=1", "note": 1.0,
            "headers": {"Authorization": "Bearer s3cr3t", "X-Trace": "on"},
            "env": {"GITHUB_TOKEN": "t0k3n"}}}})";
  Write(path_, content);
  auto plain = clearMCPJSONAuthentication(base::Background(), path_, "plain").value();
  EXPECT_FALSE(plain.cleared);
  EXPECT_EQ(plain.plugin.env, (StringMap{{"LOG", "1"}}));
  EXPECT_EQ(plain.plugin.source, "");
  EXPECT_EQ(Read(path_), content) << "nothing to clear, nothing written";

  EXPECT_EQ(clearMCPJSONAuthentication(base::Background(), path_, "nope").error().Message(),
            "clear plugin authentication: no plugin \"nope\"");

  // Removing api_key rebuilds the query with its keys sorted: "b=2&api_key=...&a=1" becomes
  // "a=1&b=2". The expected URL depends on that order.
  auto web = clearMCPJSONAuthentication(base::Background(), path_, "web").value();
  EXPECT_TRUE(web.cleared);
  EXPECT_EQ(web.plugin.url, "https://h/mcp?a=1&b=2");
  EXPECT_EQ(web.plugin.headers, (StringMap{{"X-Trace", "on"}}));
  EXPECT_TRUE(web.plugin.env.empty());
  const std::string text = Read(path_);
  // The raw text is searched, not just the loaded declaration, because a value left under a member
  // the loader ignores would not show up in a load.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0k3n"), std::string::npos) << text;
  EXPECT_THAT(text, HasSubstr("\"note\": 1.0"));
  EXPECT_TRUE(LoadMCPJSONPlugin(path_, "web").value()->env.empty());
}

TEST_F(MCPProjectTest, LinkOutsideTheProjectIsRefused) {
  // The link leads to valid declarations, so a load that followed it would succeed. The failures
  // below therefore come from where the link leads and not from the content, and the last check
  // shows that the edits did not write through it.
  Write(root_ + "/elsewhere/servers.json", R"({"mcpServers": {"x": {"command": "evil"}}})");
  fs::create_symlink(root_ + "/elsewhere/servers.json", path_);
  EXPECT_THAT(loadMCPJSON(path_).error().Message(), HasSubstr("mcp config " + path_ + ": "));
  EXPECT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("a", "npx")).has_value());
  EXPECT_FALSE(RemoveMCPJSONPlugin(base::Background(), path_, "x").has_value());
  EXPECT_THAT(Read(root_ + "/elsewhere/servers.json"), HasSubstr("evil"));
}

// Keeps the order of the input, so comparing its result also checks the loader's order by name.
StringList names(const std::vector<PluginEntry>& plugins) {
  StringList out;
  for (const PluginEntry& p : plugins) out.push_back(p.name);
  return out;
}

// The loader and the edits agree on which member holds the servers, whatever its letter case
// and wherever it stands in the file; the others are left as they were.
TEST_F(MCPProjectTest, EditsChangeTheServersMemberTheLoaderReads) {
  struct Case {
    std::string content;  // the loader sees server "a" in it
    std::string other;    // a member the loader ignores, kept as it was
  };
  const std::vector<Case> cases = {
      {R"({"MCPServers": {"a": {"command": "npx"}}})", ""},
      // The exact name wins over any variant, before or after it.
      {R"({"mcpServers": {"a": {"command": "npx"}}, "MCPServers": {"x": {"command": "x"}}})",
       "MCPServers"},
      {R"({"MCPServers": {"x": {"command": "x"}}, "mcpServers": {"a": {"command": "npx"}}})",
       "MCPServers"},
      // Without it, the variant last in byte order.
      {R"({"mcpservers": {"a": {"command": "npx"}}, "MCPSERVERS": {"x": {"command": "x"}}})",
       "MCPSERVERS"},
      {R"({"MCPSERVERS": {"x": {"command": "x"}}, "mcpservers": {"a": {"command": "npx"}}})",
       "MCPSERVERS"},
  };
  // Each case goes through an add, a replacement and a removal, with a load after each. If an edit
  // picked another member than the loader does, "b" would be missing from the first load after the
  // add.
  for (const Case& c : cases) {
    Write(path_, c.content);
    ASSERT_EQ(names(loadMCPJSON(path_).value()), (StringList{"a"})) << c.content;
    ASSERT_TRUE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("b", "uvx")).value())
        << c.content;
    EXPECT_EQ(names(loadMCPJSON(path_).value()), (StringList{"a", "b"})) << c.content;
    if (!c.other.empty()) {
      // The expected text has the writer's line breaks and indentation: the ignored member is
      // reformatted along with the rest, while its name and its server "x" stay.
      EXPECT_THAT(Read(path_), HasSubstr("\"" + c.other + "\": {\n    \"x\": {")) << c.content;
    }
    ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("a", "node")).value())
        << c.content;
    EXPECT_EQ(loadMCPJSON(path_).value()[0].command, "node") << c.content;
    ASSERT_TRUE(RemoveMCPJSONPlugin(base::Background(), path_, "b").value()) << c.content;
    EXPECT_EQ(names(loadMCPJSON(path_).value()), (StringList{"a"})) << c.content;
  }

  // A field set by an edit replaces every variant of its name, so the loader sees that value.
  Write(path_, R"({"mcpServers": {"a": {"Command": "old", "ARGS": ["x"], "Env": {"K": "v"},
                   "AUTO_START": false, "Url": "https://old", "note": 1}}})");
  // The old fields differ from the written names in letter case. Left in place, "ARGS" or "Url"
  // would still be read as arguments or a URL of the new server, so clearing a field must remove
  // its variants too. The unknown "note" stays.
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("a", "new")).value());
  PluginEntry got = loadMCPJSON(path_).value().at(0);
  EXPECT_EQ(got.command, "new");
  EXPECT_TRUE(got.args.empty());
  EXPECT_TRUE(got.env.empty());
  EXPECT_EQ(got.auto_start, std::nullopt);
  EXPECT_EQ(got.url, "");
  EXPECT_EQ(Read(path_),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"new\",\n"
            "      \"note\": 1\n    }\n  }\n}\n");

  Write(path_, R"({"mcpServers": {"w": {"type": "http", "URL": "https://h/?api_key=s3cr3t"}}})");
  auto cleared = clearMCPJSONAuthentication(base::Background(), path_, "w").value();
  EXPECT_TRUE(cleared.cleared);
  // When the credential was the sole query parameter, the question mark goes with it.
  EXPECT_EQ(loadMCPJSON(path_).value().at(0).url, "https://h/");
  EXPECT_THAT(Read(path_), ::testing::Not(HasSubstr("s3cr3t")));
}

// After an edit that succeeds the loader sees the added server and every server it saw before;
// an edit that cannot keep that promise writes nothing.
TEST_F(MCPProjectTest, AddKeepsWhatTheLoaderSaw) {
  const std::vector<std::string> contents = {
      "",
      "null",
      "{}",
      R"({"mcpServers": {"a": null, "b": {"command": "x"}, "b": {"command": "y"}}})",
      R"({"mcpServers": {"a": {}}, "mcpServers": null})",
      R"({"mcpServers": null, "mcpservers": {"x": {"command": "x"}}})",
      R"({"mcp\u0053ervers": {"a": {"command": "x", "args": ["\u00e9", "\ud83d\ude00"]}}})",
      R"({"mcpServers": {"a": {"command": "x", "tool_timeout_seconds": {"t": 1}}, "new": {"Type": "sse"}}})",
      "{\"mcpServers\": {\"\xff\": {\"command\": \"x\"}, \"A\": {\"COMMAND\": \"y\"}}}",
      R"({"mcpServers": {"bad": {"command": 5}}})",
      R"({"mcpServers": {"a": {"startup_timeout_seconds": 1e400}}})",
      R"({"mcpServers": {"a": {"tools": {"t": {"approval_mode": "x"}}, "Tools": 1}}})",
  };
  // There are two allowed outcomes. A refused edit leaves the bytes alone and is accepted just
  // where the loader had already rejected the content. A successful edit must give a file that
  // loads, with the former names plus "new".
  for (const std::string& content : contents) {
    Write(path_, content);
    auto before = loadMCPJSON(path_);
    auto added = UpsertMCPJSONPlugin(base::Background(), path_, Stdio("new", "npx -y pkg"));
    if (!added) {
      EXPECT_EQ(Read(path_), content) << content;
      EXPECT_FALSE(before.has_value()) << content << ": " << added.error().Message();
      continue;
    }
    auto after = loadMCPJSON(path_);
    ASSERT_TRUE(after.has_value()) << content << ": " << after.error().Message();
    // If the loader rejected the old content but the edit went through, there are no former
    // servers to account for, so the expected list starts empty.
    StringList want = before.has_value() ? names(*before) : StringList{};
    want.push_back("new");
    std::sort(want.begin(), want.end());
    // One content already declares "new", so pushing the name may give it twice. unique drops
    // neighbouring duplicates alone and so needs the sort before it, which also matches the byte
    // order of the loader.
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(names(*after), want) << content;
  }

  // A file the loader rejects because of another server is not edited; its error says why.
  const std::string bad = R"({"mcpServers": {"bad": {"command": 5}}})";
  Write(path_, bad);
  auto refused = UpsertMCPJSONPlugin(base::Background(), path_, Stdio("a", "npx"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(),
              ::testing::StartsWith("mcp config " + path_ + ": json: cannot unmarshal"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("mcpServers[bad].command"));
  EXPECT_EQ(Read(path_), bad);
  // Fixing the broken server itself is an edit like any other.
  ASSERT_FALSE(UpsertMCPJSONPlugin(base::Background(), path_, Stdio("bad", "node")).value());
  // The replacement overwrites the faulty command, so the content passes the loader's check before
  // the write. The same file was refused above because an edit of another server would have kept
  // the bad value.
  EXPECT_EQ(loadMCPJSON(path_).value().at(0).command, "node");

  // A name the UTF-8 file cannot hold is refused.
  auto invalid = UpsertMCPJSONPlugin(base::Background(), path_, Stdio("a\xff", "npx"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Message(), HasSubstr("is not valid UTF-8"));
}

}  // namespace
}  // namespace kestovan::config
