/*
 * Turns the words of "mcp add" into a config::PluginEntry and derives a server name from a command
 * line or an address, checked here by tables of input and expected result. The first two tests put
 * parseMCPAdd through accepted and refused word lists. The others call the naming helpers
 * directly, so a wrong name can be traced to the operand search, the host label or the final
 * clean-up. Rows share no state and can be added or moved freely, and failure texts print the
 * input because the loops carry no row number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/mcp.h"
#include "config/config.h"

namespace kestovan::cli {
namespace {

using Words = std::vector<std::string>;

TEST(MCPAddTest, GrammarBuildsTheDeclaration) {
  struct tc {
    Words words;
    // Fields a row leaves out keep PluginEntry's defaults and are compared too. A stdio row
    // therefore also demands that type stays empty, and a stray value in an unlisted field fails
    // the row.
    config::PluginEntry want;
  };
  // KEY=VALUE is split at the first "=" without trimming: "--env=B= x=y" gives key "B" and value "
  // x=y", and " C =" gives key " C " with an empty value. A repeated key keeps its last value, so
  // A=1 followed by A=2 stores "2".
  for (const tc& c : std::vector<tc>{
           {{"--", "npx", "-y", "@modelcontextprotocol/server-filesystem", "."},
            {.name = "server-filesystem",
            .command = "npx",
            .args = {"-y", "@modelcontextprotocol/server-filesystem", "."}}},
           // After a leading "--" or "<name> --" everything is the program's, dashes included.
           {{"fs", "--", "srv", "--env", "--"},
            {.name = "fs", .command = "srv", .args = {"--env", "--"}}},
           {{" fs ", "npx", "srv"}, {.name = "fs", .command = "npx", .args = {"srv"}}},
           {{"fs", "cmd"}, {.name = "fs", .command = "cmd"}},
           // A lone address names the server after its first host label.
           {{"https://mcp.example.com/mcp"},
            {.name = "mcp", .type = "http", .url = "https://mcp.example.com/mcp"}},
           {{"https://api.example.com/v1", "--header", "Authorization=Bearer x=y"},
            {.name = "api",
            .type = "http",
            .url = "https://api.example.com/v1",
            .headers = {{"Authorization", "Bearer x=y"}}}},
           // Options after a lone address belong to it; a later --sse replaces the transport.
           {{"https://api.example.com/v1", "--sse", "https://other.example/sse"},
            {.name = "api", .type = "sse", .url = "https://other.example/sse"}},
           // An address followed by a plain word is a name and a command.
           {{"https://api.example.com/v1", "srv"},
            {.name = "https://api.example.com/v1", .command = "srv"}},
           {{"web", "--sse", "http://127.0.0.1:9/sse"},
            {.name = "web", .type = "sse", .url = "http://127.0.0.1:9/sse"}},
           {{"web", "--streamable-http=http://h/mcp"},
            {.name = "web", .type = "http", .url = "http://h/mcp"}},
           {{"web", "--sse", "http://a", "--http", "http://b"},
            {.name = "web", .type = "http", .url = "http://b"}},
           // Values are whatever the next word is; keys and values are kept as written.
           {{"s", "--env", "A=1", "--env", "A=2", "--env=B= x=y", "--env", " C =", "cmd"},
            {.name = "s", .command = "cmd", .env = {{"A", "2"}, {"B", " x=y"}, {" C ", ""}}}},
           // Once the command is met, options are the program's arguments.
           {{"s", "cmd", "--env", "A=1"},
            {.name = "s", .command = "cmd", .args = {"--env", "A=1"}}},
           // Mismatched options are accepted and stored.
           {{"s", "--header", "K=V", "cmd"},
            {.name = "s", .command = "cmd", .headers = {{"K", "V"}}}},
           {{"s", "--env", "K=V", "--http", "http://h"},
            {.name = "s", .type = "http", .env = {{"K", "V"}}, .url = "http://h"}},
       }) {
    base::Result<config::PluginEntry> got = parseMCPAdd(c.words);
    // ASSERT rather than EXPECT, because the next line dereferences the result. The first row that
    // does not parse ends the whole test.
    ASSERT_TRUE(got) << ::testing::PrintToString(c.words) << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.words);
  }
}

// Messages are compared in full, so their wording is part of what callers can rely on. Two rows
// turn on empty text: "--http=" leaves no address and reports a missing command or URL, while an
// empty word after a URL already counts as a command and gives the "not both" error.
TEST(MCPAddTest, GrammarErrors) {
  struct tc {
    Words words;
    // An empty text marks a row that must parse; its resulting entry is not examined.
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {{}, "mcp add: missing server name, command, or URL"},
           {{"--"}, "mcp add: -- requires a command argv"},
           {{"fs", "--"}, "mcp add: -- requires a command argv"},
           {{"-x", "cmd"}, "mcp add: first argument must be the server name, got \"-x\""},
           {{"--http", "http://h"},
            "mcp add: first argument must be the server name, got \"--http\""},
           {{"  ", "cmd"}, "mcp add: first argument must be the server name, got \"  \""},
           {{"s", "--env", "NOEQ", "cmd"}, "mcp add: --env expects KEY=VALUE, got \"NOEQ\""},
           {{"s", "--header", " =v", "cmd"}, "mcp add: --header expects KEY=VALUE, got \" =v\""},
           {{"s", "--env=", "cmd"}, "mcp add: --env expects KEY=VALUE, got \"\""},
           // The value is the next word, whatever it looks like.
           {{"s", "--header", "--env", "cmd"},
            "mcp add: --header expects KEY=VALUE, got \"--env\""},
           {{"s", "cmd2", "--env"}, ""},  // the last word is the program's: no error
           {{"s", "--env"}, "mcp add: --env needs a value"},
           {{"s", "--http"}, "mcp add: --http needs a value"},
           {{"s", "--frob", "cmd"}, "mcp add: unknown flag \"--frob\""},
           {{"s", "-y=1", "cmd"}, "mcp add: unknown flag \"-y=1\""},
           // Only a "--" right after the name starts literal arguments.
           {{"s", "--env", "A=1", "--", "cmd"}, "mcp add: unknown flag \"--\""},
           {{"https://h.example/mcp", "--", "cmd"}, "mcp add: unknown flag \"--\""},
           {{"s", "--http", "http://h", "cmd"},
            "mcp add: specify a command OR a --http/--sse URL, not both"},
           {{"s", "--http", "http://h", "", "x"},
            "mcp add: specify a command OR a --http/--sse URL, not both"},
           {{"s"}, "mcp add: need a command (stdio) or a --http/--sse URL"},
           {{"s", "--env", "A=1"}, "mcp add: need a command (stdio) or a --http/--sse URL"},
           {{"s", "--http="}, "mcp add: need a command (stdio) or a --http/--sse URL"},
       }) {
    base::Result<config::PluginEntry> got = parseMCPAdd(c.words);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << ::testing::PrintToString(c.words);
      continue;
    }
    // The error may only be read from a failed result, so a row that parses by mistake stops the
    // test here.
    ASSERT_FALSE(got) << ::testing::PrintToString(c.words);
    EXPECT_EQ(got.error().Message(), c.want) << ::testing::PrintToString(c.words);
  }
}

// A launcher such as npx or python is named after what it runs, another program after its own file
// name. Package scope and version are cut, so "@scope/tool-mcp@latest" gives "tool-mcp", and
// "mcp-server" is the fallback when a launcher has no usable operand.
TEST(MCPAddTest, NameFromTheLaunchedProgram) {
  struct tc {
    std::string command;
    Words args;
    std::string want;
    // Selects Windows path rules, under which a backslash separates directories:
    // "C:\tools\npx.cmd" is then recognised as npx and the name comes from its package. Cutting a
    // lower-case .exe, .cmd or .bat does not depend on it, as "/opt/srv.exe" shows.
    bool windows = false;
  };
  for (const tc& c : std::vector<tc>{
           {"uvx", {"mcp-server-fetch"}, "mcp-server-fetch"},
           {"python", {"-m", "mcp_server_git"}, "mcp-server-git"},
           {"/usr/bin/python3", {"-u", "server.py"}, "server-py"},
           {"python3", {"-m"}, "mcp-server"},
           {"node", {"dist/index.js"}, "index"},
           {"npx", {"-y", "pkg@1.2.3"}, "pkg"},
           {"npx", {"@scope/tool-mcp@latest"}, "tool-mcp"},
           {"npx", {}, "mcp-server"},
           {"npx", {"-y"}, "mcp-server"},
           {"npx", {"-p", "toolkit", "srv-mcp"}, "srv-mcp"},
           {"npx", {"--package=toolkit", "srv-mcp"}, "srv-mcp"},
           {"bunx", {"--", "-odd-name"}, "odd-name"},
           {"uv", {"run", "--with", "dep", "srv"}, "dep"},
           {"uv", {"run", "--python", "3.12", "srv.js"}, "srv"},
           {"uv", {"tool", "run", "x"}, "mcp-server"},
           {"docker", {"run", "image"}, "docker"},
           {"/opt/My Tools/Server.EXE", {}, "server-exe"},
           {"/opt/srv.exe", {}, "srv"},
           {"C:\\tools\\npx.cmd", {"-y", "pkg@1.2.3"}, "pkg", true},
           {"C:\\tools\\srv.bat", {}, "srv", true},
           {"npx.cmd", {"-y", "pkg@1.2.3"}, "pkg"},
       }) {
    EXPECT_EQ(defaultMCPNameFromArgvFor(c.command, c.args, c.windows), c.want)
        << c.command << " " << ::testing::PrintToString(c.args);
  }
  // On this system a backslash is part of a file name.
  EXPECT_EQ(defaultMCPNameFromArgvFor("C:\\tools\\srv.bat", {}, false), "ctoolssrv");
}

TEST(MCPAddTest, FirstOperand) {
  // Words are trimmed before they are judged: the empty one is skipped, " -y " counts as an
  // option, and "  pkg  " is returned without its blanks.
  EXPECT_EQ(firstMCPCommandOperand({"", " -y ", "  pkg  ", "x"}), "pkg");
  // Each of these three options takes the following word as its value, so "cmd", "c" and "o" are
  // passed over and "srv" is the first operand.
  EXPECT_EQ(firstMCPCommandOperand({"-c", "cmd", "--call", "c", "--node-options", "o", "srv"}),
            "srv");
  EXPECT_EQ(firstMCPCommandOperand({"-p", "--", "srv"}), "srv");  // "--" was -p's value
  // After a real "--" the next word that is not empty is the operand, even with a leading dash.
  EXPECT_EQ(firstMCPCommandOperand({"-y", "--", "", "-x"}), "-x");
  // With nothing left after "-p" the result is the empty string, not an error.
  EXPECT_EQ(firstMCPCommandOperand({"-y", "-p"}), "");
}

TEST(MCPAddTest, NameFromTheAddress) {
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://mcp.example.com/mcp", "mcp"},
           {" https://WWW.Example.COM:8443/x ", "example"},
           {"http://localhost:3000/mcp", "localhost"},
           {"https://user:pw@my_host.example/", "my-host"},
           {"https://www./", "remote-mcp"},
           {"https://", "remote-mcp"},
           {"mailto:someone@example.com", "remote-mcp"},
           {"http://exa mple.com/", "remote-mcp"},
       }) {
    EXPECT_EQ(defaultMCPNameFromURL(url), want) << url;
  }
}

// Runs of dots, underscores and dashes become one dash, dashes at the ends go, and other
// characters outside ASCII letters and digits are dropped without a replacement. Lower-casing has
// to come before that filter, or the Kelvin sign would be lost and "ey" remain. The result can be
// empty, so a caller needs a fallback.
TEST(MCPAddTest, SanitizeName) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"  My_Server..beta ", "my-server-beta"},
           {"---", ""},
           {"Café-Über", "caf-ber"},
           {"a/b@c d", "abcd"},
           {"-._a_.-b-._", "a-b"},
           {"\u212Aey", "key"},  // the Kelvin sign lower-cases to k
       }) {
    EXPECT_EQ(sanitizeMCPName(text), want) << text;
  }
}

// Surrounding blanks are ignored, but the scheme is matched in lower case only.
TEST(MCPAddTest, RemoteAddressTest) {
  EXPECT_TRUE(looksLikeRemoteMCPURL(" https://h "));
  EXPECT_TRUE(looksLikeRemoteMCPURL("http://h"));
  EXPECT_FALSE(looksLikeRemoteMCPURL("HTTPS://h"));
  EXPECT_FALSE(looksLikeRemoteMCPURL("ftp://h"));
}

}  // namespace
}  // namespace kestovan::cli
