/*
 * Runs the launch approval from end to end against a scripted stdio server and a local listener,
 * then checks the helpers on their own. The fixture builds a temporary workspace, a server script
 * and one launch manager, and projectSpec hands out equal specs that share this manager, so a
 * grant given to one holds for the next. A stdio start is detected by the log file the server
 * writes, a network start by the connections waiting at the listener. The tool safety tests need
 * no server and work on tool objects and a cache folder of their own.
 */
#include "mcp/authorization.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "mcp/client.h"
#include "mcp/schema_cache.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "mcplaunch/mcplaunch.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using ::testing::HasSubstr;

// A project-declared stdio server: an executable script in a temporary workspace that starts the
// scripted fake server, whose log file appears as soon as the process runs (the marker).
class AuthorizationTest : public ::testing::Test {
 protected:
  // Answers the shell PATH probe with an empty string, so the tests do not depend on the login
  // shell of the machine.
  ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-mcp-auth-"};
  // The initialiser uses dir_, so this member must stay declared after it.
  std::shared_ptr<mcplaunch::Manager> manager_ = std::make_shared<mcplaunch::Manager>(
      mcplaunch::StatePath(dir_ / "home"), mcplaunch::WorkspaceFingerprint(dir_.path()));

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    // The fake server answers tools/list with an empty list, which is enough for a granted start
    // to complete.
    std::ofstream(dir_ / "script.json") << R"({"on":{"tools/list":[{"reply":{"tools":[]}}]}})";
    writeLauncher("");
  }

  // The server script; extra changes its bytes without changing what it runs.
  void writeLauncher(const std::string& extra) {
    const std::string path = dir_ / "server.sh";
    std::filesystem::remove(path);
    // The extra text lands in a shell comment: the file's hash changes while the command it runs
    // stays the same.
    std::ofstream(path) << "#!/bin/sh\n# " << extra << "\nexec python3 " << KESTOVAN_FIXTURES
                        << "/mcp/fake_server.py " << (dir_ / "script.json") << " "
                        << (dir_ / "started.log") << "\n";
    // A newly created file has no execute permission, and without it the script could not be
    // launched.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The log is not removed between starts, so a false answer covers every start of the test so
  // far.
  bool started() const { return std::filesystem::exists(dir_ / "started.log"); }

  Spec projectSpec() {
    Spec s;
    s.Name = "proj";
    s.Command = dir_ / "server.sh";
    s.Args = {"--flag"};
    // One literal value and one reference, because the identity treats both as written: changing
    // the literal voids the grant, while changing the variable behind the reference does not.
    s.Env = {{"NODE_OPTIONS", "--max-old-space-size=512"}, {"TOKEN", "${PROJ_TOKEN}"}};
    s.Headers = {{"X-Trace", "one"}};
    s.WorkspaceRoot = dir_.path();
    s.ConfigSource = "project_config";
    s.RequireLaunchApproval = true;
    s.LaunchManager = manager_;
    return s;
  }

  // Returns "" after recording the failure, so a comparison with a real digest fails as well.
  std::string digestOf(const Spec& s) {
    auto d = projectLaunchIdentityDigest(base::Background(), s);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : "";
  }
};

// Checks that a start was stopped at the approval step and returns the typed error. A start that
// succeeded gives null, which the callers' ASSERT_NE turns into a failure.
const launchApprovalError* authorizationBlock(const base::Result<std::shared_ptr<Client>>& r) {
  if (r) return nullptr;
  EXPECT_EQ(startupFailureDetails(r.error()).stage, "authorization") << r.error().Message();
  EXPECT_TRUE(requiresLaunchApproval(r.error()));
  return base::As<launchApprovalError>(r.error());
}

TEST_F(AuthorizationTest, StdioServerStartsOnlyAfterTheGrant) {
  const Spec spec = projectSpec();
  auto blocked = start(base::Background(), base::Background(), spec);
  ASSERT_FALSE(blocked);
  const launchApprovalError* e = authorizationBlock(blocked);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->server, "proj");
  // No grant was ever recorded for this server, so the block must not claim that its definition
  // changed.
  EXPECT_FALSE(e->changed);
  EXPECT_THAT(blocked.error().Message(),
              HasSubstr("project-provided MCP server \"proj\" is blocked before process or network "
                        "startup until the user authorizes it"));
  EXPECT_FALSE(started());
  EXPECT_FALSE(ResolveStoredAuthorization(base::Background(), spec).Authorized);

  ASSERT_FALSE(AuthorizeSpecLaunch(base::Background(), spec));
  EXPECT_TRUE(ResolveStoredAuthorization(base::Background(), spec).Authorized);
  // The spec itself is still unmarked; the start finds the grant through the manager and marks the
  // copy that the client keeps.
  auto c = start(base::Background(), base::Background(), spec);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(started());
  EXPECT_TRUE((*c)->spec.Authorized);
  (*c)->close();
}

TEST_F(AuthorizationTest, ChangedDefinitionAsksAgain) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
  };
  const std::vector<Case> cases = {
      {"env value", [](Spec& s) { s.Env["NODE_OPTIONS"] = "--require=/tmp/evil.js"; }},
      {"env added", [](Spec& s) { s.Env["LD_PRELOAD"] = "/tmp/evil.so"; }},
      {"env removed", [](Spec& s) { s.Env.erase("TOKEN"); }},
      {"args", [](Spec& s) { s.Args.push_back("--more"); }},
      {"launch args",
       [](Spec& s) {
         s.LaunchArgs = {"--flag", "x"};
       }},
      {"header added", [](Spec& s) { s.Headers["Authorization"] = "x"; }},
      {"folder", [](Spec& s) { s.Dir = "/"; }},
      {"launcher", [](Spec& s) { s.LauncherDigest = "abc"; }},
      {"executable content", [this](Spec&) { writeLauncher("replaced"); }},
  };
  // One grant for the unchanged definition is the base for all cases, and none of them grants
  // again.
  ASSERT_FALSE(AuthorizeSpecLaunch(base::Background(), projectSpec()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the approved definition, so exactly one thing differs. The last case
    // leaves the spec alone and changes the script on disk.
    Spec changed = projectSpec();
    c.change(changed);
    auto r = start(base::Background(), base::Background(), changed);
    ASSERT_FALSE(r);
    const launchApprovalError* e = authorizationBlock(r);
    ASSERT_NE(e, nullptr);
    // A grant exists under this name but for another digest, so the user is told of a change and
    // not of a first approval.
    EXPECT_TRUE(e->changed);
    EXPECT_EQ(e->Message(),
              "project-provided MCP server \"proj\" changed; blocked before process or network "
              "startup and requires explicit re-authorization");
    EXPECT_FALSE(started());
    // Puts the approved bytes back, so a case added after the content change would still differ in
    // only one thing.
    writeLauncher("");
  }
}

TEST_F(AuthorizationTest, IdentityKeepsWhatDoesNotChangeTheLaunch) {
  const std::string base = digestOf(projectSpec());
  {
    // A referenced secret rotates without touching the declaration.
    auto vars = base::env::Snapshot();
    vars["PROJ_TOKEN"] = "rotated";
    // The override is built from a full snapshot, so the other variables, PATH among them, keep
    // their values and only the token differs. It ends with this block.
    base::env::ScopedOverride rotated(vars);
    EXPECT_EQ(digestOf(projectSpec()), base);
  }
  Spec header = projectSpec();
  // The value changes but the name stays, and only header names are part of the identity.
  header.Headers["X-Trace"] = "two";
  EXPECT_EQ(digestOf(header), base);
  // An empty type means stdio, and blanks and letter case do not matter, so all three spellings
  // share one grant.
  for (const char* type : {"", "stdio", "  STDIO "}) {
    Spec s = projectSpec();
    s.Type = type;
    EXPECT_EQ(digestOf(s), base) << type;
  }
  Spec workspace_dir = projectSpec();
  workspace_dir.Dir = dir_.path();  // the folder a launch without Dir uses anyway
  EXPECT_EQ(digestOf(workspace_dir), base);

  auto id = buildProjectLaunchIdentity(base::Background(), projectSpec());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Transport, "stdio");
  EXPECT_EQ(id->CommandPath, dir_ / "server.sh");
  // A SHA-256 hash has 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(id->CommandSHA256.size(), 64u);
  EXPECT_EQ(id->Dir, dir_.path());
  EXPECT_EQ(id->EnvKeys, (std::vector<std::string>{"NODE_OPTIONS", "TOKEN"}));
  EXPECT_EQ(id->HeaderKeys, std::vector<std::string>{"X-Trace"});
  EXPECT_EQ(id->URL, "");
  // Values enter only the digest, never the stored grant.
  ASSERT_FALSE(AuthorizeSpecLaunch(base::Background(), projectSpec()));
  std::ifstream in(manager_->Path());
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(stored, HasSubstr(base));
  EXPECT_THAT(stored, ::testing::Not(HasSubstr("max-old-space-size")));
}

TEST_F(AuthorizationTest, NetworkIdentity) {
  Spec s = projectSpec();
  s.Command.clear();
  // Combines everything the normalisation evens out: letter case in scheme and host, the default
  // port, the order of the query, a secret value and a fragment. The equivalent address further
  // down has none of these in the same form and must still give the same digest.
  s.URL = "HTTPS://Example.COM:443/mcp?b=2&b=1&api_key=secret#frag";
  s.Type = "streamable_http";
  const std::string base = digestOf(s);
  for (const char* type : {"http", "streamable-http", " HTTP "}) {
    Spec t = s;
    t.Type = type;
    EXPECT_EQ(digestOf(t), base) << type;
  }
  Spec equivalent = s;
  equivalent.URL = "https://example.com/mcp?b=1&b=2&api_key=other";
  EXPECT_EQ(digestOf(equivalent), base);
  Spec sse = s;
  sse.Type = "sse";
  // The address is the same, but another transport is another identity and needs its own grant.
  EXPECT_NE(digestOf(sse), base);
  auto id = buildProjectLaunchIdentity(base::Background(), sse);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Transport, "sse");
  // From the address above, scheme and host are lowered, :443 and the fragment dropped, the query
  // sorted so that b=1 comes before b=2, and the value of api_key replaced.
  EXPECT_EQ(id->URL, "https://example.com/mcp?api_key=__redacted__&b=1&b=2");
  EXPECT_EQ(id->CommandPath, "");
  EXPECT_EQ(id->Dir, "");
}

// A listener that never accepts: connections the client opens wait in its backlog, where a
// non-blocking accept finds them.
class AuthorizationListener {
 public:
  AuthorizationListener() {
    // Non-blocking, so the accept loop in connections() ends when no client is waiting instead of
    // hanging.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The port stays zero, which lets the system choose a free one; getsockname reads it back for
    // the address under test.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~AuthorizationListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() {
    // Empties the backlog and keeps the accepted sockets, so the count covers all connections
    // since construction and not only those since the last call.
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    return static_cast<int>(accepted_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(AuthorizationTest, HTTPServerOpensNoConnectionBeforeTheGrant) {
  AuthorizationListener listener;
  Spec s = projectSpec();
  s.Command.clear();
  s.Type = "http";
  s.URL = "http://127.0.0.1:" + std::to_string(listener.port()) + "/mcp";
  auto blocked = start(base::Background(), base::Background(), s);
  ASSERT_FALSE(blocked);
  ASSERT_NE(authorizationBlock(blocked), nullptr);
  // The system completes a connection in the backlog without an accept, so even a client that
  // connected and sent nothing would be counted.
  EXPECT_EQ(listener.connections(), 0);

  ASSERT_FALSE(AuthorizeSpecLaunch(base::Background(), s));
  // The listener never replies, so the startup context needs a limit or the granted start could
  // wait without end.
  auto [startup, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto granted = start(base::Background(), startup, s);
  cancel();
  if (granted) {
    (*granted)->close();
  } else {
    // The start went on to the transport (which may not answer here).
    EXPECT_NE(startupFailureDetails(granted.error()).stage, "authorization")
        << granted.error().Message();
    EXPECT_FALSE(requiresLaunchApproval(granted.error()));
  }
}

TEST_F(AuthorizationTest, StoreAndDefinitionErrors) {
  // With approval required and no manager, both granting and starting must fail with the store
  // error; the check that nothing started shows it does not slip through.
  Spec no_store = projectSpec();
  no_store.LaunchManager.reset();
  EXPECT_TRUE(
      base::Is(AuthorizeSpecLaunch(base::Background(), no_store), errLaunchStoreUnavailable));
  auto r = start(base::Background(), base::Background(), no_store);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("MCP launch authorization store is unavailable"));
  EXPECT_FALSE(started());

  Spec no_source = projectSpec();
  // A grant is stored for a name, a config source and a digest, so an empty source is refused.
  no_source.ConfigSource.clear();
  EXPECT_THAT(AuthorizeSpecLaunch(base::Background(), no_source).Message(),
              HasSubstr("MCP launch authorization requires server, config source, and identity"));

  Spec no_command = projectSpec();
  no_command.Command = " ";
  EXPECT_EQ(projectLaunchIdentityDigest(base::Background(), no_command).error().Message(),
            "stdio plugin \"proj\": command is required");

  Spec unreadable = projectSpec();
  // Execute permission alone lets the file be found as a command but not read, so the failure
  // comes from the hashing step.
  std::filesystem::permissions(dir_ / "server.sh", std::filesystem::perms::owner_exec);
  auto d = projectLaunchIdentityDigest(base::Background(), unreadable);
  if (::access((dir_ / "server.sh").c_str(), R_OK) != 0) {  // root reads anything
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Message(),
                HasSubstr("hash MCP executable \"" + (dir_ / "server.sh") + "\": "));
  }

  // A server that needs no approval passes unchanged without any store.
  Spec plain = no_store;
  plain.RequireLaunchApproval = false;
  EXPECT_FALSE(AuthorizeSpecLaunch(base::Background(), plain));
  auto resolved = resolveProjectLaunchAuthorization(base::Background(), plain);
  ASSERT_TRUE(resolved);
  // Passing without approval is not the same as being approved: the flag stays false for a server
  // that needs none.
  EXPECT_FALSE(resolved->Authorized);
  EXPECT_FALSE(ResolveStoredAuthorization(base::Background(), plain).Authorized);
}

TEST(AuthorizationHelpers, SortedKeysAndStateDir) {
  // The blank key is dropped and " b " is trimmed to a second "b". Capital "B" comes first because
  // bytes are compared, 66 before 97.
  EXPECT_EQ(sortedMapKeys({{" b ", "1"}, {"a", "2"}, {" ", "3"}, {"b", "4"}, {"B", "5"}}),
            (std::vector<std::string>{"B", "a", "b", "b"}));
  EXPECT_EQ(MCPStateDir("  ", "/w", "s"), "");
  // No workspace gives "global" in place of the fingerprint. The server name goes through slug, so
  // the folder need not carry it as written.
  EXPECT_EQ(MCPStateDir("/state", "", "My Server"), "/state/mcp-state/global/" + slug("My Server"));
  EXPECT_EQ(MCPStateDir("/state", "/", "s"),
            "/state/mcp-state/" + mcplaunch::WorkspaceFingerprint("/").substr(0, 16) + "/s");
}

// A tool that is not a remote tool, with or without the destructive hint.
class AuthorizationFakeTool : public tool::Tool {
 public:
  explicit AuthorizationFakeTool(bool read_only) : read_only_(read_only) {}
  std::string Name() const override { return "t"; }
  std::string Description() const override { return ""; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return "{}"; }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string();
  }

 private:
  bool read_only_;
};
// Implements the annotation interface beside tool::Tool, so the cast from one base to the other
// inside LiveToolSafety succeeds. The plain fake has no such base and counts as not destructive.
class AuthorizationAnnotatedTool final : public AuthorizationFakeTool, public tool::MCPAnnotations {
 public:
  AuthorizationAnnotatedTool() : AuthorizationFakeTool(true) {}
  bool MCPDestructiveHint() const override { return true; }
};

TEST(AuthorizationToolSafety, LiveFlags) {
  EXPECT_FALSE(LiveToolSafety(nullptr).readOnly);
  AuthorizationFakeTool plain(true);
  EXPECT_TRUE(LiveToolSafety(&plain).readOnly);
  EXPECT_FALSE(LiveToolSafety(&plain).destructive);
  AuthorizationAnnotatedTool annotated;
  EXPECT_TRUE(LiveToolSafety(&annotated).destructive);
  remoteTool remote({.name = "mcp__s__t", .rawName = "t", .readOnly = true, .server = "s"});
  EXPECT_TRUE(LiveToolSafety(&remote).readOnly);
  // Changes the flags after construction, to show that the live answer follows the current state
  // and not the values the tool was created with.
  remote.setSecurity(false, true);
  const ToolSafety now = LiveToolSafety(&remote);
  EXPECT_FALSE(now.readOnly);
  EXPECT_TRUE(now.destructive);
}

TEST(AuthorizationToolSafety, Reconcile) {
  struct Case {
    bool cached_ro, cached_destr, live_ro, live_destr;
    const char* error;  // "" for none
  };
  // Each row pairs cached with live flags. Only a step towards less safety gives an error, and the
  // last row worsens both flags, so it shows that the lost read-only mark is the one reported.
  const Case cases[] = {
      {true, false, true, false, ""},
      {false, true, true, false, ""},  // safer: passes
      {true, false, false, false, "no longer marks tool \"t\" as read-only"},
      {false, false, false, true, "now marks tool \"t\" as destructive"},
      {true, true, true, true, ""},  // read-only kept, destructive known
      {true, false, true, true, "now marks tool \"t\" as destructive"},
      {true, false, false, true, "no longer marks tool \"t\" as read-only"},
  };
  for (const Case& c : cases) {
    remoteTool live({.name = "mcp__s__t", .rawName = "t", .server = "s"});
    live.setSecurity(c.live_ro, c.live_destr);
    auto [flags, err] = ReconcileCachedToolSafety("s", "t", c.cached_ro, c.cached_destr, &live);
    // The live flags come back even when there is an error, so the caller always learns the
    // current state.
    EXPECT_EQ(flags.readOnly, c.live_ro);
    EXPECT_EQ(flags.destructive, c.live_destr);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
      EXPECT_THAT(err.Message(), HasSubstr("MCP server \"s\""));
      EXPECT_THAT(err.Message(), HasSubstr("Plan/read-only safety boundary"));
    }
  }
  // Without a live tool there is nothing to compare, so a cached read-only mark alone gives no
  // error.
  auto [none, err] = ReconcileCachedToolSafety("s", "t", true, false, nullptr);
  EXPECT_FALSE(none.readOnly || none.destructive || err);
}

TEST(AuthorizationToolSafety, CachedFlagsOfASpec) {
  testsupport::TempDir dir("kestovan-mcp-auth-cache-");
  // Points the schema cache at the temporary folder, so the test neither reads nor changes the
  // user's own cache.
  base::env::ScopedOverride env({{"KESTOVAN_CACHE_HOME", dir.path()}});
  Spec spec;
  spec.Name = "srv";
  spec.Command = "srv-bin";
  // Nothing has been saved yet, so this is the miss for an absent schema; the misses further down
  // come from a wrong tool name and from another key.
  EXPECT_FALSE(CachedToolSafetyForSpec("t", spec).second);
  CachedSchema schema;
  // The entry must carry the key computed from this same spec, because a lookup with a spec that
  // yields another key is a miss.
  schema.CacheKey = SchemaCacheKey(spec);
  schema.Tools = {{.Name = "t", .Schema = R"({"type":"object"})", .ReadOnly = true},
                  {.Name = "d", .Schema = R"({"type":"object"})", .Destructive = true}};
  ASSERT_FALSE(SaveCachedSchema(spec.Name, schema));
  auto [t, found_t] = CachedToolSafetyForSpec("t", spec);
  EXPECT_TRUE(found_t && t.ReadOnly && !t.Destructive);
  auto [d, found_d] = CachedToolSafetyForSpec("d", spec);
  EXPECT_TRUE(found_d && !d.ReadOnly && d.Destructive);
  // Tool names are compared exactly, so "T" does not find "t".
  EXPECT_FALSE(CachedToolSafetyForSpec("T", spec).second);
  Spec other = spec;
  other.Args = {"x"};  // another key: a miss
  EXPECT_FALSE(CachedToolSafetyForSpec("t", other).second);
}

}  // namespace
}  // namespace kestovan::mcp
