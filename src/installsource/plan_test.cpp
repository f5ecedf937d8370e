// Install planning: repositories on the code-hosting site served by a cpp-httplib server on
// 127.0.0.1 (raw files and contents listings), URLs, and local files and folders.
#include "installsource/plan.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "installsource/errors.h"
#include "installsource/tool.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as given, and the temporary stream is closed at the end of
// its statement, so a plan made right afterwards reads the complete file. Folders that already
// exist are left as they are.
void planTestWrite(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The same call yields both the text served or stored and the text expected back, so tests can
// compare whole contents. Name and description go into the front matter unquoted, so pass values
// that stay plain there.
std::string planTestSkill(std::string_view name, std::string_view description = "Does a thing") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nBody of {}.\n", name, description, name);
}

// The code-hosting site's raw-file and contents-listing hosts. Files are keyed
// "owner/repo/ref/path"; a listing shows the files and folders directly under a path.
class planTestSite {
 public:
  planTestSite() {
    // The capture is everything after "/raw/" and serves directly as the key of files_:
    // "/raw/o/r/v1/a.md" looks up "o/r/v1/a.md". The lock is held until the body has been copied
    // into the response, because put may change the map from the test's thread.
    srv_.Get(R"(/raw/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("404: Not Found", "text/plain");
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    // Owner and repository are the first two captures and the folder is the third, which is empty
    // for the root whether or not a slash follows "contents". A request for
    // "/api/repos/o/r/contents/pack?ref=v1" becomes listing("o/r", "pack", "v1").
    srv_.Get(R"(/api/repos/([^/]+)/([^/]+)/contents/?(.*))",
             [this](const httplib::Request& req, httplib::Response& res) {
               listing(req.matches[1].str() + "/" + req.matches[2].str(), req.matches[3].str(),
                       req.get_param_value("ref"), res);
             });
    // Odd listings: one object for a file path, a body that is no JSON for anything else.
    srv_.Get(R"(/odd/repos/o/r/contents/?(.*))",
             [](const httplib::Request& req, httplib::Response& res) {
               if (req.matches[1].str() == "one.md") {
                 res.set_content(R"({"name":"one.md","path":"one.md","type":"file","sha":"x",)"
                                 R"("download_url":null})",
                                 "application/json");
                 return;
               }
               res.set_content("<html>rate limited</html>", "text/html");
             });
    // Recorded before the handler answers, so a request is on record once its answer arrives.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      // The path carries no query, and only ref is put back. A recorded line therefore reads
      // "/api/repos/o/r/contents/pack?ref=v1" whatever other parameters came along, and tests
      // should not look for those parameters here.
      std::string line = req.path;
      if (req.has_param("ref")) line += "?ref=" + req.get_param_value("ref");
      requests_.push_back(line);
      // Unhandled passes the request on to the routes above; Handled would end it here without a
      // lookup.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Binding happens before the thread starts, so port_ is set once and the addresses built from
    // it hold from then on. The loop below then waits for the server to run, at most 500 times 10
    // ms, about 5 seconds.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~planTestSite() {
    // Stopping makes listen_after_bind return, which lets the join finish. The join has to come
    // before the members are destroyed: the handlers use the mutex and the maps, and destroying a
    // joinable std::thread ends the process.
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::string rawBase() const { return base() + "/raw"; }
  std::string apiBase() const { return base() + "/api"; }

  // Storing a second file under the same repository, ref and path replaces the first. A ref or a
  // folder needs no setup of its own, since it exists as soon as one key contains it.
  void put(std::string_view repo, std::string_view ref, std::string_view path,
           std::string content) {
    std::lock_guard lock(mu_);
    files_[fmt::format("{}/{}/{}", repo, ref, path)] = std::move(content);
  }
  // Returns a copy made under the lock, so a caller can loop over it while the server goes on
  // recording.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Matches any part of a recorded line, so a needle that names a folder also matches requests
  // below it. The lock is taken inside requests(); taking it here as well would deadlock, because
  // std::mutex is not recursive.
  bool requested(std::string_view needle) const {
    for (const std::string& r : requests()) {
      if (r.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Derives one folder level from the flat keys. For folder "skills" of "o/tools" at "master" the
  // prefix is "o/tools/master/skills/"; the key ending in "alpha/SKILL.md" then shows as the
  // folder "alpha", while a key ending in "x.md" would show as a file.
  void listing(const std::string& repo, std::string folder, const std::string& ref,
               httplib::Response& res) {
    std::lock_guard lock(mu_);
    while (folder.ends_with('/')) folder.pop_back();
    // The closing slash keeps a folder such as "skills2" out of the listing of "skills". It also
    // means that a file's own path matches no key and gets the 404 below.
    const std::string prefix = repo + "/" + ref + "/" + (folder.empty() ? "" : folder + "/");
    std::map<std::string, base::Json> entries;
    for (const auto& [key, content] : files_) {
      if (!key.starts_with(prefix)) continue;
      const std::string rest = key.substr(prefix.size());
      const size_t slash = rest.find('/');
      // With no slash left, substr(0, npos) gives the whole rest, which is the file's name;
      // otherwise it gives the first folder's name.
      const std::string name = rest.substr(0, slash);
      const std::string path = folder.empty() ? name : folder + "/" + name;
      if (slash == std::string::npos) {
        entries[name] = {{"name", name},
                         {"path", path},
                         {"type", "file"},
                         {"download_url", rawBase() + "/" + key},
                         {"size", content.size()}};
      } else {
        // Several files below one folder write the same entry again, so the map shows that folder
        // once. A folder has no raw address, hence the null download_url.
        entries[name] = {
            {"name", name}, {"path", path}, {"type", "dir"}, {"download_url", nullptr}};
      }
    }
    if (entries.empty()) {
      res.status = 404;
      res.set_content(R"({"message":"Not Found"})", "application/json");
      return;
    }
    // Listed in reverse so that the scan's own ordering shows.
    base::Json list = base::Json::array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) list.push_back(it->second);
    res.set_content(base::CompactJson(list), "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Guards files_ and requests_, which the test's thread and the server's threads share. It is
  // mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
};

// A workspace and home, and the tool's fields pointed at the site; no plugin clones.
class planTestEnv {
 public:
  planTestEnv()
      : env_({{"HOME", dir_ / "home"},
              {"KESTOVAN_HOME", dir_ / "home/.kestovan"},
              {"XDG_CONFIG_HOME", dir_ / "home/.config"}}) {
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "home/.kestovan");
    // The fields are built in the body, after env_ has put the temporary home folders into the
    // environment. The two bases are then replaced so that raw files and listings come from the
    // local site.
    t = newInstallSourceFields({.root = dir_ / "ws", .home = dir_ / "home"});
    t.gitHubRawBase = site.rawBase();
    t.gitHubAPIBase = site.apiBase();
    // Preparing a plugin package ends in an error at once, with no git run. Tests of kind "auto"
    // therefore get their actions from the MCP and skill possibilities alone.
    t.preparePlugin = [](const base::Context&, std::string_view,
                         std::string_view) -> base::Result<preparedPlugin> {
      return base::Fail(base::NewError("no plugin package here"));
    };
  }

  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string ws() const { return dir_ / "ws"; }

  // Leaves the request's Name unset; a test that needs a name fills its own request and calls plan
  // directly.
  planResult run(std::string source, std::string kind = "auto", std::string mode = "auto") {
    request req;
    req.Op = "install";
    req.Source = std::move(source);
    req.Kind = std::move(kind);
    req.Mode = std::move(mode);
    return plan(t, base::Context{}, req);
  }

  planTestSite site;
  installSourceTool t;

 private:
  // Must stay declared before env_, whose initializer builds its paths from this folder; members
  // are initialized in order of declaration.
  testsupport::TempDir dir_{"kestovan-install-plan-"};
  base::env::ScopedOverride env_;
};

// Keeps the plan's order, so comparing with a list checks the order of the actions as well as
// their presence.
std::vector<std::string> planTestNames(const planResult& r) {
  std::vector<std::string> out;
  for (const action& a : r.actions) out.push_back(a.Kind + ":" + a.Action + ":" + a.Name);
  return out;
}

bool planTestHasWarning(const planResult& r, std::string_view needle) {
  for (const std::string& w : r.warnings) {
    if (w.find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Repositories.

TEST(InstallPlanRepo, SkillsOnMasterAfterMainFails) {
  planTestEnv env;
  auto& s = env.site;
  // No name in the front matter, so the scan has to supply one; this skill appears as "tools", the
  // repository's name.
  s.put("o/tools", "master", "SKILL.md", "---\ndescription: The root skill\n---\nRoot body.\n");
  s.put("o/tools", "master", "README.md", "# Tools\n\nNot a skill.\n");
  s.put("o/tools", "master", "skills/alpha/SKILL.md", planTestSkill("alpha"));
  s.put("o/tools", "master", "skills/broken/SKILL.md", "---\nname: broken\n---\nNo description.\n");
  s.put("o/tools", "master", "skills/alpha/notes.txt", "not markdown");
  s.put("o/tools", "master", ".github/hidden/SKILL.md", planTestSkill("hidden"));
  s.put("o/tools", "master", "Assets/SKILL.md", planTestSkill("asset"));
  // Folder a is at depth 1, b at 2 and c at 3, so this file is found in the last folder listed.
  // The next one sits in d, at depth 4, and its skill must stay out of the plan.
  s.put("o/tools", "master", "a/b/c/SKILL.md", planTestSkill("deep3"));
  s.put("o/tools", "master", "a/b/c/d/SKILL.md", planTestSkill("deep4"));

  planResult r = env.run("https://github.com/o/tools");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r),
            (std::vector<std::string>{"skill:copy_skill:alpha", "skill:copy_skill:deep3",
                                      "skill:copy_skill:tools"}))
      << "the root SKILL.md is named after the repository; a readme is no skill";
  EXPECT_EQ(r.actions[2].Source, s.rawBase() + "/o/tools/master/SKILL.md");
  ASSERT_TRUE(r.actions[0].skill);
  EXPECT_EQ(r.actions[0].skill->Content, planTestSkill("alpha"));

  // The failed "main" probes and the broken skill are reported.
  EXPECT_TRUE(planTestHasWarning(r, s.rawBase() + "/o/tools/main/.mcp.json: "));
  EXPECT_TRUE(planTestHasWarning(r, "github repo o/tools@main: install_source: source is not "));
  EXPECT_TRUE(planTestHasWarning(r, s.rawBase() + "/o/tools/master/.mcp.json: "));
  EXPECT_TRUE(planTestHasWarning(r, "skills/broken/SKILL.md is missing description"));
  EXPECT_FALSE(planTestHasWarning(r, "README"));

  EXPECT_FALSE(s.requested("contents/.github"));
  EXPECT_FALSE(s.requested("contents/Assets"));
  EXPECT_TRUE(s.requested("contents/a/b/c?ref=master"));
  EXPECT_FALSE(s.requested("contents/a/b/c/d")) << "depth 4 is never listed";

  // The "git:" form plans the same.
  planResult viaGit = env.run("git:github.com/o/tools");
  ASSERT_FALSE(viaGit.err) << viaGit.err.Message();
  EXPECT_EQ(planTestNames(viaGit), planTestNames(r));
}

TEST(InstallPlanRepo, NamedRefAndSubPathOnly) {
  planTestEnv env;
  env.site.put("o/r", "v1", "pack/one/SKILL.md", planTestSkill("one"));
  // Lies in the same ref but outside "pack", so it would show up in the plan if the scan started
  // at the repository's root.
  env.site.put("o/r", "v1", "other/two/SKILL.md", planTestSkill("two"));
  planResult r = env.run("https://github.com/o/r/tree/v1/pack", "skill");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r), std::vector<std::string>{"skill:copy_skill:one"});
  for (const std::string& line : env.site.requests()) {
    EXPECT_EQ(line.find("main"), std::string::npos) << line;
    EXPECT_EQ(line.find("master"), std::string::npos) << line;
    EXPECT_EQ(line.find("mcp.json"), std::string::npos) << "kind skill probes no .mcp.json";
  }
  EXPECT_TRUE(env.site.requested("/api/repos/o/r/contents/pack?ref=v1"));

  // Nothing under the path: the skill kind is refused as not a skill URL.
  planResult none = env.run("https://github.com/o/r/tree/v1/missing", "skill");
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(base::Is(none.err, errKindMismatch)) << none.err.Message();
}

TEST(InstallPlanRepo, MCPDeclarationAtTheProbedPathWins) {
  planTestEnv env;
  env.site.put("o/m", "main", ".mcp.json",
               R"({"mcpServers":{"docs":{"type":"http","url":"https://docs.example.test/mcp"}}})");
  // This skill would be found if the ref were scanned. Listings go through the API base, so the
  // absence of "/api/" among the requests below shows that the declaration ended the search.
  env.site.put("o/m", "main", "skills/x/SKILL.md", planTestSkill("x"));
  planResult r = env.run("https://github.com/o/m");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r), std::vector<std::string>{"mcp:install_mcp_server:docs"});
  EXPECT_FALSE(env.site.requested("/api/")) << "no skill scan for that ref";
}

TEST(InstallPlanRepo, BlobPageIsFetchedRaw) {
  planTestEnv env;
  env.site.put("o/r", "main", "docs/guide.md", planTestSkill("guide"));
  planResult r = env.run("https://github.com/o/r/blob/main/docs/guide.md?plain=1");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r), std::vector<std::string>{"skill:copy_skill:guide"});
  // The request asked for mode "auto"; for a fetched file that settles on "copy".
  EXPECT_EQ(r.actions[0].Mode, "copy");
  EXPECT_TRUE(env.site.requested("/raw/o/r/main/docs/guide.md"));
}

TEST(InstallPlanRepo, CandidateLimit) {
  planTestEnv env;
  for (int i = 0; i < 201; ++i) {
    // Padding to three digits makes name order equal number order, so s200 is the last of the 201
    // files in "big". "fits" stops at s199 and holds exactly the 200 allowed.
    const std::string name = fmt::format("s{:03}", i);
    env.site.put("o/big", "main", "many/" + name + ".md", planTestSkill(name));
    if (i < 200) env.site.put("o/fits", "main", "many/" + name + ".md", planTestSkill(name));
  }
  request req;
  req.Kind = "skill";
  gitHubRepoRef fits{.Owner = "o", .Repo = "fits", .Ref = "", .SubPath = "", .OK = true};
  // The scan is called directly because its err can be seen here, whereas tryGitHubRepo turns
  // failures into warnings.
  gitHubSkillScan ok = scanGitHubSkills(env.t, base::Context{}, "main", req, fits);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.candidates.size(), 200u);

  gitHubRepoRef big = fits;
  big.Repo = "big";
  gitHubSkillScan over = scanGitHubSkills(env.t, base::Context{}, "main", req, big);
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err.Message(),
            "install_source: manifest did not validate: too many skills under GitHub repo; limit "
            "is 200");
  // The site lists names in reverse, so s200 arrives first. That it is still the one left
  // unfetched shows that entries are put in name order before any file is requested.
  EXPECT_FALSE(env.site.requested("o/big/main/many/s200.md")) << "the 201st is never fetched";
}

TEST(InstallPlanRepo, ContentsListingAddressAndBodies) {
  planTestEnv env;
  // The base's own path and query stay; ref is added and the query re-encoded.
  env.t.gitHubAPIBase = env.site.apiBase() + "/?token=a+b&x=1";
  env.site.put("o/r", "main", "f.md", planTestSkill("f"));
  gitHubRepoRef repo{.Owner = "o", .Repo = "r", .Ref = "", .SubPath = "", .OK = true};
  auto entries = fetchGitHubContents(env.t, base::Context{}, "main", "", repo);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0],
            (githubContentEntry{"f.md", "f.md", "file", env.site.rawBase() + "/o/r/main/f.md"}));
  EXPECT_TRUE(env.site.requested("/api/repos/o/r/contents?ref=main"));

  env.t.gitHubAPIBase = env.site.base() + "/odd";
  auto one = fetchGitHubContents(env.t, base::Context{}, "main", "one.md", repo);
  ASSERT_TRUE(one) << one.error().Message();
  // A lone object is read as a listing of one entry, the null download_url becomes an empty
  // string, and the extra "sha" member is ignored.
  EXPECT_EQ(*one, (std::vector<githubContentEntry>{{"one.md", "one.md", "file", ""}}));

  auto bad = fetchGitHubContents(env.t, base::Context{}, "main", "dir", repo);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), errManifestInvalid));
  // Only the start is compared: the text after the last colon comes from the JSON parser and may
  // change with it.
  EXPECT_TRUE(bad.error().Message().starts_with(
      "install_source: manifest did not validate: " + env.site.base() +
      "/odd/repos/o/r/contents/dir?ref=main: invalid GitHub contents response: "))
      << bad.error().Message();

  // Blanks around the name and its letter case do not count, so this equals "node_modules".
  EXPECT_TRUE(skipSkillRepoDir(" Node_Modules "));
  EXPECT_TRUE(skipSkillRepoDir(""));
  EXPECT_FALSE(skipSkillRepoDir("skills"));
}

// ---------------------------------------------------------------------------------------------
// URLs.

TEST(InstallPlanURL, DeadEndsAndRemoteEndpoints) {
  planTestEnv env;
  struct urlCase {
    std::string source, kind;
    std::string wantAction;  // "" when planning fails
    std::string wantError;
  };
  // The "/sse" path is enough for kind "auto" to plan a remote endpoint, while "/page" is not;
  // with kind "mcp" a plain "/api" is accepted too. Both hosts, tools.example.test and
  // example.test, give the server name "example".
  const urlCase cases[] = {
      {"https://docs.example.test/page", "skill", "",
       R"(install_source: kind does not match source: URL "https://docs.example.test/page" is )"
       "not a direct markdown skill file or GitHub SKILL.md"},
      {"https://docs.example.test/page", "auto", "",
       R"(install_source: kind does not match source: URL "https://docs.example.test/page" is )"
       "not a direct MCP endpoint or skill manifest; provide a raw SKILL.md, .mcp.json, or use "
       "kind='mcp' for a remote MCP endpoint"},
      {"https://tools.example.test/v1/sse", "auto", "mcp:install_mcp_server:example", ""},
      {"https://example.test/api", "mcp", "mcp:install_mcp_server:example", ""},
  };
  for (const urlCase& c : cases) {
    planResult r = env.run(c.source, c.kind);
    if (c.wantAction.empty()) {
      ASSERT_TRUE(r.err) << c.source;
      EXPECT_EQ(r.err.Message(), c.wantError);
      EXPECT_TRUE(r.warnings.empty());
    } else {
      ASSERT_FALSE(r.err) << c.source << ": " << r.err.Message();
      EXPECT_EQ(planTestNames(r), std::vector<std::string>{c.wantAction}) << c.source;
    }
  }
  EXPECT_TRUE(env.site.requests().empty());
}

TEST(InstallPlanURL, DownloadedFiles) {
  planTestEnv env;
  env.site.put("f", "x", "servers/.mcp.json",
               R"({"mcpServers":{"b":{"command":"b-cmd"},"a":{"command":"a-cmd"}}})");
  env.site.put("f", "x", "skill.md", planTestSkill("downloaded"));
  env.site.put("f", "x", "notjson/.mcp.json", "not json at all");

  planResult mcp = env.run(env.site.rawBase() + "/f/x/servers/.mcp.json");
  ASSERT_FALSE(mcp.err) << mcp.err.Message();
  EXPECT_EQ(planTestNames(mcp),
            (std::vector<std::string>{"mcp:install_mcp_server:a", "mcp:install_mcp_server:b"}));

  planResult skill = env.run(env.site.rawBase() + "/f/x/skill.md", "skill");
  ASSERT_FALSE(skill.err) << skill.err.Message();
  EXPECT_EQ(planTestNames(skill), std::vector<std::string>{"skill:copy_skill:downloaded"});

  // The fetch itself succeeds here; a body that yields no server is reported as a kind mismatch.
  // The 404 in the next case is a different error, errSourceUnreadable.
  planResult wrong = env.run(env.site.rawBase() + "/f/x/notjson/.mcp.json", "mcp");
  ASSERT_TRUE(wrong.err);
  EXPECT_EQ(wrong.err.Message(),
            "install_source: kind does not match source: downloaded URL did not contain a "
            "requested mcp install source");

  planResult missing = env.run(env.site.rawBase() + "/f/x/gone.md", "skill");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(base::Is(missing.err, errSourceUnreadable)) << missing.err.Message();
}

// ---------------------------------------------------------------------------------------------
// Local sources.

TEST(InstallPlanLocal, PackageNamesAndFolders) {
  planTestEnv env;
  planTestWrite(env.ws() + "/mytool/SKILL.md", planTestSkill("mytool"));
  // A relative source is looked up in the workspace folder, where mytool was just written.
  planResult folder = env.run("mytool");
  ASSERT_FALSE(folder.err) << folder.err.Message();
  EXPECT_EQ(planTestNames(folder), std::vector<std::string>{"skill:copy_skill:mytool"})
      << "an existing folder wins over a package name";

  planResult pkg = env.run("@scope/nosuchtool", "mcp");
  ASSERT_FALSE(pkg.err) << pkg.err.Message();
  ASSERT_EQ(pkg.actions.size(), 1u);
  EXPECT_EQ(pkg.actions[0].Action, "install_mcp_server");

  for (std::string kind : {"skill", "plugin"}) {
    planResult refused = env.run("nosuchtool", kind);
    ASSERT_TRUE(refused.err) << kind;
    EXPECT_EQ(refused.err.Message(),
              "install_source: source is not readable: source \"nosuchtool\" is not a readable "
              "local path, URL, or supported package name");
  }
}

TEST(InstallPlanLocal, MCPFilesExecutablesAndKindMismatch) {
  planTestEnv env;
  const std::string file = env.path("cfg/.mcp.json");
  planTestWrite(file, R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"command":"a"}}})");
  planResult r = env.run(file);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r), (std::vector<std::string>{"mcp:install_mcp_server:alpha",
                                                        "mcp:install_mcp_server:zeta"}));
  // Kind "auto" tries the skill possibility too. Since the file gave MCP actions, the skill
  // failure is kept as the only warning and does not end the plan.
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "install_source: kind does not match source: not a markdown skill "
                            "file: " +
                            file});

  const std::string exe = env.path("bin/serve-files");
  planTestWrite(exe, "#!/bin/sh\n");
  // Gives the owner the execute bit, which the freshly written file lacks. The server is then
  // named after the file, "serve-files".
  fs::permissions(exe, fs::perms::owner_all);
  planResult local = env.run(exe, "mcp");
  ASSERT_FALSE(local.err) << local.err.Message();
  EXPECT_EQ(planTestNames(local), std::vector<std::string>{"mcp:install_mcp_server:serve-files"});

  // Kind mcp on a folder without ".mcp.json": the read error itself.
  fs::create_directories(env.path("plain"));
  planResult none = env.run(env.path("plain"), "mcp");
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err.Message().find("no installable manifest"), std::string::npos)
      << none.err.Message();
  EXPECT_NE(none.err.Message().find(".mcp.json"), std::string::npos) << none.err.Message();
}

TEST(InstallPlanLocal, SkillRootsAndSingleSkills) {
  planTestEnv env;
  const std::string root = env.path("lib");
  planTestWrite(root + "/b/SKILL.md", planTestSkill("bravo"));
  planTestWrite(root + "/a/SKILL.md", planTestSkill("alpha"));
  planTestWrite(root + "/nested/deeper/c/SKILL.md", planTestSkill("charlie"));

  planResult reg = env.run(root);
  ASSERT_FALSE(reg.err) << reg.err.Message();
  ASSERT_FALSE(reg.warnings.empty());
  EXPECT_TRUE(reg.warnings[0].starts_with("install_source: no installable manifest"))
      << reg.warnings[0];
  // Skills are grouped by the folder that holds their own folders: a and b share lib, while c sits
  // in lib/nested/deeper. Three skills thus give two actions.
  ASSERT_EQ(reg.actions.size(), 2u) << "one register action per root folder";
  EXPECT_EQ(reg.actions[0].Action, "register_skill_root");
  EXPECT_EQ(reg.actions[0].Source, root);
  EXPECT_EQ(reg.actions[0].Skills, (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(reg.actions[1].Source, root + "/nested/deeper");

  // Mode "copy" drops the grouping and gives one action for each skill, sorted by skill name
  // across both roots.
  planResult copy = env.run(root, "skill", "copy");
  ASSERT_FALSE(copy.err) << copy.err.Message();
  EXPECT_EQ(planTestNames(copy),
            (std::vector<std::string>{"skill:copy_skill:alpha", "skill:copy_skill:bravo",
                                      "skill:copy_skill:charlie"}));

  planResult single = env.run(root + "/a");
  ASSERT_FALSE(single.err) << single.err.Message();
  // A folder with its own SKILL.md is one skill, and mode "auto" copies it, whereas the folder of
  // several skills above was registered.
  EXPECT_EQ(planTestNames(single), std::vector<std::string>{"skill:copy_skill:alpha"});
  ASSERT_TRUE(single.actions[0].skill);
  EXPECT_TRUE(single.actions[0].skill->IsDir);
  EXPECT_EQ(single.actions[0].skill->SourcePath, root + "/a");
  EXPECT_EQ(single.actions[0].skill->RootPath, root);

  request renamed;
  // From lib/b/SKILL.md the skill folder is lib/b and the registered root is its parent, lib. The
  // action lists just the requested skill, under the name given in the request instead of "bravo";
  // its neighbour alpha is left out.
  renamed.Source = root + "/b/SKILL.md";
  renamed.Kind = "skill";
  renamed.Mode = "register";
  renamed.Name = "renamed";
  planResult reg1 = plan(env.t, base::Context{}, renamed);
  ASSERT_FALSE(reg1.err) << reg1.err.Message();
  ASSERT_EQ(reg1.actions.size(), 1u);
  EXPECT_EQ(reg1.actions[0].Action, "register_skill_root");
  EXPECT_EQ(reg1.actions[0].Source, root);
  EXPECT_EQ(reg1.actions[0].Skills, std::vector<std::string>{"renamed"});

  planTestWrite(env.path("notes.txt"), "plain text");
  planResult text = env.run(env.path("notes.txt"), "skill");
  ASSERT_TRUE(text.err);
  EXPECT_EQ(text.err.Message(),
            "install_source: kind does not match source: not a markdown "
            "skill file: " +
                env.path("notes.txt"));
}

TEST(InstallPlanLocal, MCPActionsComeBeforeSkills) {
  planTestEnv env;
  const std::string dir = env.path("both");
  planTestWrite(dir + "/.mcp.json", R"({"mcpServers":{"srv":{"command":"s"}}})");
  // Written before "yankee" and in a later folder, so the expected order below comes from sorting
  // by name within the skills, after the MCP action.
  planTestWrite(dir + "/z/SKILL.md", planTestSkill("zulu"));
  planTestWrite(dir + "/y/SKILL.md", planTestSkill("yankee"));
  planResult r = env.run(dir, "auto", "copy");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(planTestNames(r),
            (std::vector<std::string>{"mcp:install_mcp_server:srv", "skill:copy_skill:yankee",
                                      "skill:copy_skill:zulu"}));
}

// ---------------------------------------------------------------------------------------------
// The tool end to end from a repository address.

TEST(InstallPlanRepo, ToolInstallsRepositorySkills) {
  planTestEnv env;
  // The characters <, > and & are ones that some JSON writers escape. The comparison at the end
  // shows that they reach the installed file unchanged.
  env.site.put("o/kit", "main", "skills/lint/SKILL.md",
               planTestSkill("lint", "Lints <code> & more"));
  env.site.put("o/kit", "main", "skills/fmt/SKILL.md", planTestSkill("fmt"));
  InstallSourceTool tool(env.t, ApprovalPolicy::kUserInitiated);
  // Without "apply" the tool only plans. The second call repeats the same source and hands back
  // the PlanID from this answer, which ties the apply to the plan that was shown.
  auto planned = tool.Execute(base::Context{}, R"({"source":"https://github.com/o/kit"})");
  ASSERT_TRUE(planned) << planned.error().Message();
  auto p = DecodeResponse(*planned);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Status, "planned") << *planned;
  EXPECT_EQ(p->Actions.size(), 2u);

  auto applied = tool.Execute(
      base::Context{},
      base::CompactJson(
          {{"source", "https://github.com/o/kit"}, {"apply", true}, {"planId", p->PlanID}}));
  ASSERT_TRUE(applied) << applied.error().Message();
  auto a = DecodeResponse(*applied);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Status, "done") << *applied;
  std::ifstream in(env.ws() + "/.kestovan/skills/lint/SKILL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            planTestSkill("lint", "Lints <code> & more"));
  EXPECT_TRUE(fs::exists(env.ws() + "/.kestovan/skills/fmt/SKILL.md"));
}

}  // namespace
}  // namespace kestovan::installsource
