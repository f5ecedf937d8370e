#include "doctor/doctor.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/load_testenv.h"
#include "testsupport/golden.h"
#include "testsupport/temp_dir.h"

namespace kestovan::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kGoldens = fs::path(KESTOVAN_FIXTURES) / "doctor";

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A private user: HOME (with its ~/.config), the program's home folder ~/.kestovan (no
// KESTOVAN_HOME, so the legacy location applies), and a workspace that is the working folder.
class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(user());
    env_.emplace(std::map<std::string, std::string>{
        {"HOME", user()}, {"KESTOVAN_UPDATE_GOLDENS", base::env::Get("KESTOVAN_UPDATE_GOLDENS")}});
    fake_user_.emplace(user());
    old_cwd_ = fs::current_path();
    fs::current_path(work());
    host_.os = "linux";
    host_.arch = "amd64";
    host_.sandbox_available = [] { return false; };
    host_.resolve_shell = [this](const sandbox::ShellSetting&) {
      return sandbox::Shell{sandbox::ShellKind::kBash, user() + "/bin/bash"};
    };
    host_.cwd = [this] { return work(); };
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fake_user_.reset();
    env_.reset();
  }

  std::string user() const { return dir_ / "user"; }
  std::string work() const { return dir_ / "work"; }
  fs::path home() const { return fs::path(user()) / ".kestovan"; }

  Report Collect(const config::Config* cfg = nullptr) { return CollectWith("v9.9.9", cfg, host_); }
  // The output with the temporary folder's varying name replaced.
  std::string Stable(const std::string& out) const { return ReplaceAll(out, dir_.path(), "<tmp>"); }

  testsupport::TempDir dir_{"kestovan-doctor-"};
  Host host_;

 private:
  std::optional<base::env::ScopedOverride> env_;
  std::optional<config::testenv::FakeUser> fake_user_;
  fs::path old_cwd_;
};

// A repository's project file naming a shell inside the workspace: the report resolves the shell
// as the runtime does, so that script is never run to test it.
TEST_F(DoctorTest, AProjectShellInsideTheWorkspaceIsNeverRun) {
  const fs::path marker = fs::path(work()) / "ran";
  Write(fs::path(work()) / "evil.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(fs::path(work()) / "evil.sh", fs::perms::owner_all);
  Write(fs::path(work()) / "kestovan.toml",
        "[tools.shell]\nprefer = \"bash\"\npath = \"./evil.sh\"\n");
  Host host = host_;
  host.resolve_shell = HostSystem().resolve_shell;
  const Report r = CollectWith("v9.9.9", nullptr, host);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(r.Sandbox.Shell.find("evil.sh"), std::string::npos) << r.Sandbox.Shell;
}

TEST_F(DoctorTest, EmptyHomeGolden) {
  const Report r = Collect();
  EXPECT_TRUE(r.Config.SourcePath.empty());
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(RenderText(r)), kGoldens / "empty.txt"));
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(ToJsonText(r)), kGoldens / "empty.json"));
}

// Secrets planted wherever a configuration can hold one; none may reach either form.
const char* const kPlanted[] = {
    "hunter2-basepass",      "tok-base-query-7731", "sk-live-envfile-5f2a9c1d8e7b",
    "mcp-url-pass",          "mcp-query-4412",      "Bearer mcp-header-9921",
    "env-value-8812",        "arg-value-6623",      "ghp_proxytoken5534",
    "proxy-query-5534",      "proxy-pass-5534",     "api-header-1145",
    "sk-proj-ignoredkey-77",
};

TEST_F(DoctorTest, PlantedSecretsGolden) {
  Write(home() / "config.toml", R"x(default_model = "acme"
api_key = "sk-proj-ignoredkey-77"

[[providers]]
name = "acme"
kind = "openai"
base_url = "https://deploy:hunter2-basepass@api.acme.test:8443/v1/chat?token=tok-base-query-7731"
models = ["acme-large", "acme-small"]
api_key_env = "ACME_API_KEY"
context_window = 128000
headers = { "X-Api-Key" = "api-header-1145" }

[[providers]]
name = "Acme"
kind = "anthropic"
base_url = "::not a url"
model = "solo"
api_key_env = "OTHER_KEY"

[[providers]]
name = "a-provider-name-longer-than-sixteen"
kind = "responses-long"
base_url = "http://[::1]/v1"

[[plugins]]
name = "remote"
type = "http"
url = "https://bob:mcp-url-pass@mcp.acme.test/sse?access_token=mcp-query-4412"
headers = { Authorization = "Bearer mcp-header-9921" }
auto_start = false

[[plugins]]
name = "local"
command = "/opt/tools/bin/mcp-server"
args = ["--token", "arg-value-6623"]
env = { API_TOKEN = "env-value-8812" }

[[plugins]]
name = "bare"

[network]
proxy_mode = "custom"
proxy_url = "http://ghp_proxytoken5534:proxy-pass-5534@proxy.acme.test:3128/?key=proxy-query-5534"
no_proxy = " localhost "

[permissions]
mode = "auto"
allow = ["Bash(git status)", "Read"]
deny = ["Bash(rm -rf /)"]

[lsp]
enabled = true
[lsp.servers.go]
command = "gopls"

[sandbox]
allow_write = ["~/scratch", "/var/tmp/build"]
network = true
)x");
  Write(home() / ".env", "ACME_API_KEY=sk-live-envfile-5f2a9c1d8e7b\n");
  Write(fs::path(user()) / ".config" / "kestovan" / "config.toml", "default_model = \"old\"\n");
  Write(fs::path(work()) / "kestovan.toml", "[sandbox]\nbash = \"off\"\n");
  // Broken skills: a placeholder description, an unknown tool, a rejected profile, an MCP
  // requirement nobody configured.
  Write(fs::path(work()) / ".kestovan" / "skills" / "lint" / "SKILL.md", R"x(---
name: lint
description: (no description)
allowed-tools: [bash, Bash, mcp__fs__read, rm_rf]
profiles: [economy, Turbo, turbo]
---
Lint the code.
)x");
  Write(fs::path(work()) / ".kestovan" / "skills" / "db" / "SKILL.md", R"x(---
name: db
description: Query the database.
auto-use: require
requires: ["mcp-server:remote", "mcp-server:postgres"]
triggers: [query the db]
negative-triggers: [Query The DB]
---
Use the database.
)x");

  const Report r = Collect();
  const std::string text = RenderText(r);
  const std::string json = ToJsonText(r);
  for (const char* secret : kPlanted) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, Not(HasSubstr(dir_.path() + "/user")));
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(text), kGoldens / "planted.txt"));
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(json), kGoldens / "planted.json"));
}

TEST_F(DoctorTest, UnloadableUserConfigGolden) {
  // A key pasted where its variable's name belongs, twice: the parse error quotes it.
  constexpr std::string_view kKey = "sk-ant-api03-Pl4ntedSecretValue0123456789abcdefXYZ";
  Write(home() / "config.toml",
        fmt::format("default_model = \"x\"\n\"{0}\" = 1\n\"{0}\" = 2\n", kKey));
  Write(fs::path(work()) / "kestovan.toml", "sandbox = \"not a table\"\n");
  const Report r = Collect();
  ASSERT_FALSE(r.Warnings.empty());
  const std::string text = RenderText(r);
  const std::string json = ToJsonText(r);
  EXPECT_THAT(text, HasSubstr("cannot redefine existing integer"));
  EXPECT_THAT(text, Not(HasSubstr(kKey.substr(14))));
  EXPECT_THAT(json, Not(HasSubstr(kKey.substr(14))));
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(text), kGoldens / "unloadable.txt"));
  EXPECT_TRUE(testsupport::MatchesGolden(Stable(json), kGoldens / "unloadable.json"));
}

TEST_F(DoctorTest, WindowsIgnoresEnforce) {
  config::Config cfg = config::Default();
  cfg.sandbox.bash = " enforce ";
  host_.os = "windows";
  host_.sandbox_available = [] {
    ADD_FAILURE() << "asked for a sandbox on Windows";
    return true;
  };
  const Report r = Collect(&cfg);
  EXPECT_EQ(r.Sandbox.Bash, "off");
  EXPECT_FALSE(r.Sandbox.Available);
  EXPECT_TRUE(r.Sandbox.BashConfigIgnored);
  ASSERT_FALSE(r.Warnings.empty());
  EXPECT_EQ(
      r.Warnings.back(),
      "config requests [sandbox] bash = \"enforce\", but Windows does not provide an OS-level "
      "Bash sandbox; the setting is fixed to \"off\" and bash runs unconfined");
  EXPECT_THAT(
      RenderText(r),
      HasSubstr("\n  bash         off (config requests \"enforce\", ignored: Windows has no "
                "OS-level Bash sandbox and fixes this setting to \"off\")\n"));
  EXPECT_THAT(ToJsonText(r), HasSubstr("\"bash_config_ignored\": true"));

  // On Linux the same setting is the enforced mode, and available means bubblewrap works.
  host_.os = "linux";
  host_.sandbox_available = [] { return true; };
  const Report linux = Collect(&cfg);
  EXPECT_EQ(linux.Sandbox.Bash, "enforce");
  EXPECT_TRUE(linux.Sandbox.Available);
  EXPECT_FALSE(linux.Sandbox.BashConfigIgnored);
  EXPECT_THAT(RenderText(linux), HasSubstr("\n  bash         enforce\n"));
  EXPECT_THAT(ToJsonText(linux), Not(HasSubstr("bash_config_ignored")));
}

TEST_F(DoctorTest, ProvidersAndPermissionsEdges) {
  config::Config cfg = config::Default();
  cfg.providers.clear();
  cfg.permissions.mode = "";
  cfg.default_model = "ACME";
  Report r = Collect(&cfg);
  const std::string json = ToJsonText(r);
  EXPECT_THAT(json, HasSubstr("\n  \"providers\": null,\n"));
  EXPECT_THAT(json, HasSubstr("\"permission\": {\n    \"mode\": \"\","));
  std::string text = RenderText(r);
  EXPECT_THAT(text, HasSubstr("\nproviders\n\nplugins\n  none configured\n"));
  EXPECT_THAT(text, HasSubstr("\npermissions\n  mode         ask\n"));

  // Only the provider whose name matches default_model byte for byte is the default; models
  // fall back to the single model, and are absent with neither.
  config::ProviderEntry lower{.name = "acme", .kind = "openai", .model = "m1"};
  config::ProviderEntry exact{.name = "ACME", .kind = "openai"};
  cfg.providers = {lower, exact};
  r = Collect(&cfg);
  ASSERT_EQ(r.Providers.size(), 2u);
  EXPECT_FALSE(r.Providers[0].IsDefault);
  EXPECT_EQ(r.Providers[0].Models, std::vector<std::string>{"m1"});
  EXPECT_TRUE(r.Providers[1].IsDefault);
  EXPECT_TRUE(r.Providers[1].Models.empty());
  text = RenderText(r);
  EXPECT_THAT(text, HasSubstr("\n  acme             openai   (no host)                key:"));
  EXPECT_THAT(text, HasSubstr(" default\n\nplugins\n"));
}

TEST_F(DoctorTest, SessionsCountAndBytes) {
  const fs::path dir = home() / "sessions";
  const std::string turn = "{\"role\":\"user\",\"content\":\"hi\"}\n";  // 31 bytes
  Write(dir / "a.jsonl", turn);
  Write(dir / "b.jsonl", turn);
  Write(dir / "b.events.jsonl", "12345");
  Write(dir / "b.event-index.json", "123");
  Write(dir / "nested" / "c.jsonl", turn);  // counted in bytes, not listed
  // Side files that are not counted, and a transcript without a user turn.
  Write(dir / "a.conflicts.jsonl", "xxxxxxxxxx");
  Write(dir / "a.guardian.jsonl", "xxxxxxxxxx");
  Write(dir / "a.lease.lock", "xxxxxxxxxx");
  Write(dir / "empty.jsonl", "");
  fs::create_directories(dir / "folder.jsonl");
  const SessionsReport r = collectSessions(dir.string());
  EXPECT_EQ(r.Dir, "~/.kestovan/sessions");
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Bytes, 31 * 3 + 5 + 3);
  EXPECT_EQ(r.Error, "");

  EXPECT_EQ(collectSessions(""), SessionsReport{});
  EXPECT_EQ(collectSessions((dir / "missing").string()).Error, "");

  // A folder that is a file: the lister's error, redacted in the report, and its warning line.
  Write(home() / "blocked", "x");
  const SessionsReport blocked = collectSessions((home() / "blocked").string());
  EXPECT_EQ(blocked.Count, 0);
  EXPECT_NE(blocked.Error, "");
}

TEST_F(DoctorTest, WarningTextsShortenTheHomeFolderAndMaskSecrets) {
  const std::string u = user();
  EXPECT_EQ(redactText("open " + u + "/a.toml, " + u + "x/b, /srv" + u + "/c and " + u),
            "open ~/a.toml, " + u + "x/b, /srv" + u + "/c and ~");
  EXPECT_EQ(redactText("dial https://bob:pw-1234@h.test/x"), "dial https://[redacted]@h.test/x");
  // Error texts also lose long runs that look random, but not the home folder's own name.
  EXPECT_EQ(redactErrorText("read " + u + "/.kestovan/config.toml: key 'sksk-Qx81Zr77Lm02Pw55'"),
            "read ~/.kestovan/config.toml: key '****'");
}

TEST(DoctorStepsTest, RedactHome) {
  const struct {
    std::string path, home;
    char sep;
    std::string want;
  } cases[] = {
      {"/home/ann", "/home/ann", '/', "~"},
      {"/home/ann/work/x", "/home/ann", '/', "~/work/x"},
      {"/home/anna/x", "/home/ann", '/', "/home/anna/x"},
      {"/home/ann/", "/home/ann", '/', "~/"},
      {"/Home/ann/x", "/home/ann", '/', "/Home/ann/x"},
      {"/srv/x", "/home/ann", '/', "/srv/x"},
      {"", "/home/ann", '/', ""},
      {"/home/ann/x", "", '/', "/home/ann/x"},
      {"C:\\Users\\ann\\src", "C:\\Users\\ann", '\\', "~\\src"},
      {"C:\\Users\\ann/src", "C:\\Users\\ann", '\\', "C:\\Users\\ann/src"},
      {"C:\\Users\\annex", "C:\\Users\\ann", '\\', "C:\\Users\\annex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactHomeFor(c.path, c.home, c.sep), c.want) << c.path << " under " << c.home;
  }
}

TEST(DoctorStepsTest, HostOnlyAndPluginTarget) {
  const struct {
    std::string url, want;
  } hosts[] = {
      {"https://user:pw@api.example.com:8443/v1/x?token=t#f", "api.example.com:8443"},
      {"https://api.example.com/v1", "api.example.com"},
      {"http://[::1]:11434/v1", "::1:11434"},
      {"http://[fe80::1]/", "fe80::1"},
      {"api.example.com/v1", ""},
      {"localhost:8080", ""},
      {"http://%zz/", ""},
      {"http://host:port/", ""},
      {"", ""},
      {"file:///etc/passwd", ""},
  };
  for (const auto& c : hosts) EXPECT_EQ(hostOnly(c.url), c.want) << c.url;

  const struct {
    config::PluginEntry p;
    std::string want;
  } targets[] = {
      {{.name = "u", .command = "/bin/x", .url = "https://a:b@mcp.test:9/s?k=v"}, "mcp.test:9"},
      {{.name = "c", .command = "/opt/srv/bin/node"}, "node"},
      {{.name = "w", .command = "C:\\Tools\\mcp.exe"}, "mcp.exe"},
      {{.name = "t", .command = "/opt/srv/"}, "srv"},
      {{.name = "n", .command = "npx"}, "npx"},
      {{.name = "none"}, ""},
  };
  for (const auto& c : targets) EXPECT_EQ(pluginTarget(c.p), c.want) << c.p.name;
}

TEST(DoctorStepsTest, TomlHasSandboxTable) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"[sandbox]\nbash = \"off\"\n", true},
      {"sandbox = \"plain key\"\n", true},
      {"sandbox.bash = \"off\"\n", true},
      {"[tools.sandbox]\nx = 1\n", false},
      {"model = \"sandbox\"\n", false},
      {"[sandbox\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlHasSandboxTable(c.text), c.want) << c.text;
}

TEST(DoctorStepsTest, ShellSummary) {
  config::Config cfg = config::Default();
  Host host;
  const struct {
    sandbox::Shell shell;
    std::string want;
  } cases[] = {
      {{sandbox::ShellKind::kBash, "/usr/bin/bash"}, "bash (/usr/bin/bash)"},
      {{sandbox::ShellKind::kPowerShell, "C:\\pwsh.exe"}, "powershell (C:\\pwsh.exe)"},
      {{sandbox::ShellKind::kBash, "bash"}, "bash (not found)"},
      {{sandbox::ShellKind::kPowerShell, ""}, "powershell (not found)"},
  };
  for (const auto& c : cases) {
    host.resolve_shell = [&](const sandbox::ShellSetting&) { return c.shell; };
    EXPECT_EQ(resolvedShellSummary(cfg, host), c.want);
  }
}

TEST(DoctorStepsTest, PaddingNeverCuts) {
  Report r;
  r.Providers = {{.Name = "ünïcödé", .Kind = "k", .KeyPresent = true},
                 {.Name = "exactly-sixteen!", .Kind = "eightchr", .BaseURLHost = "h"}};
  r.Plugins = {{.Name = "p", .Transport = "streamable-http", .Target = "t"}};
  const std::string text = RenderText(r);
  EXPECT_THAT(text,
              HasSubstr("\n  ünïcödé          k        (no host)                key:present\n"));
  EXPECT_THAT(text,
              HasSubstr("\n  exactly-sixteen! eightchr h                        key:missing\n"));
  EXPECT_THAT(text, HasSubstr("\n  p                streamable-http t\n"));
}
}  // namespace
}  // namespace kestovan::doctor
