#include "installsource/classify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "installsource/scopes.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

// What a parse is expected to give; unset fields are not checked.
struct urlParseCase {
  std::string text;
  bool ok;
  std::string scheme, host, hostname, port, path, rawPath, escapedPath, query, fragment;
  std::string username, password;
  bool hasUser = false;
};

TEST(InstallSourceURL, ParsesAsGoNetURL) {
  const urlParseCase cases[] = {
      // A space in a path parses; the decoded and the escaped path are kept apart.
      {"https://example.com/a b/c.md", true, "https", "example.com", "example.com", "", "/a b/c.md",
       "/a b/c.md", "/a%20b/c.md"},
      {"https://example.com/a%2Fb%20c", true, "https", "example.com", "example.com", "", "/a/b c",
       "/a%2Fb%20c", "/a%2Fb%20c"},
      {"https://example.com/a!b;c", true, "https", "example.com", "example.com", "", "/a!b;c",
       "/a!b;c", "/a!b;c"},
      {"https://example.com/%7Euser", true, "https", "example.com", "example.com", "", "/~user",
       "/%7Euser", "/%7Euser"},
      {"https://example.com/caf%C3%A9", true, "https", "example.com", "example.com", "",
       "/caf\xc3\xa9", "", "/caf%C3%A9"},
      {"https://example.com/caf%c3%a9", true, "https", "example.com", "example.com", "",
       "/caf\xc3\xa9", "/caf%c3%a9", "/caf%c3%a9"},
      {"https://example.com/a%3Fb", true, "https", "example.com", "example.com", "", "/a?b", "",
       "/a%3Fb"},
      {"https://example.com/plain/path", true, "https", "example.com", "example.com", "",
       "/plain/path", "", "/plain/path"},
      {"https://user:p%40ss@Example.COM:8443/x?q=1#fr%20ag", true, "https", "Example.COM:8443",
       "Example.COM", "8443", "/x", "", "/x", "q=1", "fr ag", "user", "p@ss", true},
      {"https://@example.com/", true, "https", "example.com", "example.com", "", "/", "", "/", "",
       "", "", "", true},
      {"HTTP://x.com", true, "http", "x.com", "x.com", "", "", "", ""},
      {"http://[::1]:8080/mcp", true, "http", "[::1]:8080", "::1", "8080", "/mcp", "", "/mcp"},
      {"http://[fe80::1%25en0]/", true, "http", "[fe80::1%en0]", "fe80::1%en0", "", "/", "", "/"},
      {"http://%C3%A9.com/", true, "http", "\xc3\xa9.com", "\xc3\xa9.com", "", "/", "", "/"},
      {"http://x.com:/", true, "http", "x.com:", "x.com", "", "/", "", "/"},
      {"./a:b", true, "", "", "", "", "./a:b", "", "./a:b"},
      {"mcp-server-fetch", true, "", "", "", "", "mcp-server-fetch", "", "mcp-server-fetch"},
      // Failures.
      {"http://x.com:port/", false},
      {"http://[::1/", false},
      {"http://x.com/%zz", false},
      {"http://x.com/%4", false},
      {"http://x.com/a\x01", false},
      {"http://x.com/a\x7f", false},
      {":foo", false},
      {"a b:c", false},
      {"http://exa mple.com/", false},
      {"http://%41.com/", false},
      {"http://us er@x.com/", false},
      {"http://x.com/#b%zz", false},
  };
  for (const urlParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->EscapedPath(), c.escapedPath);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->HasUser, c.hasUser);
    EXPECT_EQ(u->Username, c.username);
    EXPECT_EQ(u->Password, c.password);
  }
}

TEST(InstallSourceURL, OpaqueAndQueryForms) {
  auto mail = parseURL("mailto:a@b.c");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->Scheme, "mailto");
  EXPECT_EQ(mail->Opaque, "a@b.c");
  EXPECT_TRUE(mail->Host.empty());

  auto force = parseURL("http://x.com/p?");
  ASSERT_TRUE(force);
  EXPECT_TRUE(force->ForceQuery);
  EXPECT_EQ(force->Path, "/p");

  // The fragment is cut first: a control character after "#" does not fail the parse.
  auto frag = parseURL("http://x.com/p#a\x01");
  ASSERT_TRUE(frag);
  EXPECT_EQ(frag->Fragment, "a\x01");
}

TEST(InstallSourceClassify, Recognition) {
  struct Case {
    bool (*fn)(std::string_view);
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {isURL, "isURL", "https://example.com", true},
      {isURL, "isURL", "http://localhost:3000/sse", true},
      {isURL, "isURL", "https://example.com/a b.md", true},
      {isURL, "isURL", "HTTPS://example.com", true},
      {isURL, "isURL", "ftp://example.com/x", false},
      {isURL, "isURL", "https://", false},
      {isURL, "isURL", "https:///path", false},
      {isURL, "isURL", "example.com/x", false},
      {isURL, "isURL", "https://exa mple.com", false},
      {isURL, "isURL", "", false},
      {looksLikeMarkdownURL, "md", "https://x.com/My%20Skill.MD", true},
      {looksLikeMarkdownURL, "md", "https://x.com/skill.md?raw=1", true},
      {looksLikeMarkdownURL, "md", "https://x.com/readme", false},
      {looksLikeMarkdownURL, "md", "https://x.com/a.md.txt", false},
      {looksLikeMarkdownURL, "md", "https://x.com/a.md%zz", false},
      {looksLikeMCPJSONURL, "mcpjson", "https://x.com/repo/.MCP.json", true},
      {looksLikeMCPJSONURL, "mcpjson", "https://x.com/repo/.mcp.json/", true},
      {looksLikeMCPJSONURL, "mcpjson", "https://x.com/a.mcp.json", false},
      {looksLikeRemoteMCPEndpoint, "remote", "https://mcp.example.com/", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://MCP-tools.example.com", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://api.mcp.example.com", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://api-mcp.example.com", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://example.com/v1/sse", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://example.com/MCP", true},
      // A plain substring test: an ordinary word that holds "sse" counts.
      {looksLikeRemoteMCPEndpoint, "remote", "https://example.com/assessment", true},
      {looksLikeRemoteMCPEndpoint, "remote", "https://example.com/docs/intro", false},
      {looksLikeRemoteMCPEndpoint, "remote", "https://mcpserver.com/x", false},
      {looksLikeRemoteMCPEndpoint, "remote", "http://x.com/mcp\x01", false},
      {looksLikePackage, "package", "mcp-server-fetch", true},
      {looksLikePackage, "package", "@scope/server-name", true},
      {looksLikePackage, "package", "pkg_1.2", true},
      {looksLikePackage, "package", "./tool", false},
      {looksLikePackage, "package", ".hidden", false},
      {looksLikePackage, "package", "/usr/bin/tool", false},
      {looksLikePackage, "package", "pkg@latest", false},
      {looksLikePackage, "package", "@scope", false},
      {looksLikePackage, "package", "@scope/a/b", false},
      {looksLikePackage, "package", "@/name", false},
      {looksLikePackage, "package", "@scope/name@1.0", false},
      {looksLikePackage, "package", "owner/repo", false},
      {looksLikePackage, "package", "my server", false},
      {looksLikePackage, "package", "dir\\tool", false},
      {looksLikePackage, "package", "tool\n", false},
      {looksLikePackage, "package", "", false},
      {hasUnsafeGitHubSourceCharacters, "unsafe", "owner/repo", false},
      {hasUnsafeGitHubSourceCharacters, "unsafe", "caf\xc3\xa9", false},
      {hasUnsafeGitHubSourceCharacters, "unsafe",
       "a\xc2\xa0"
       "b",
       true},                                                              // U+00A0
      {hasUnsafeGitHubSourceCharacters, "unsafe", "a\xe3\x80\x80", true},  // U+3000
      {hasUnsafeGitHubSourceCharacters, "unsafe", "a\x7f", true},
      {hasUnsafeGitHubSourceCharacters, "unsafe", "a\xc2\x90", true},  // U+0090
      {hasUnsafeGitHubSourceCharacters, "unsafe", "a\tb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.text), c.want) << c.name << "(" << c.text << ")";
  }
}

TEST(InstallSourceClassify, RawBlobAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/o/r/blob/main/skills/a.md?plain=1#L1",
       "https://raw.githubusercontent.com/o/r/main/skills/a.md"},
      {"https://GitHub.com/o/r/raw/v1/a%20b.md", "https://raw.githubusercontent.com/o/r/v1/a b.md"},
      {"http://github.com/o/r/blob/abc/x/y/z.md/",
       "https://raw.githubusercontent.com/o/r/abc/x/y/z.md"},
      // Other shapes stay as they are.
      {"https://github.com/o/r/tree/main/x", "https://github.com/o/r/tree/main/x"},
      {"https://github.com/o/r/blob/main", "https://github.com/o/r/blob/main"},
      {"https://gitlab.com/o/r/blob/main/a.md", "https://gitlab.com/o/r/blob/main/a.md"},
      {"https://github.com/o/r/Blob/main/a.md", "https://github.com/o/r/Blob/main/a.md"},
      {"http://github.com/%zz", "http://github.com/%zz"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rawGitHubBlobURL(in), want) << in;
}

TEST(InstallSourceClassify, RepositoryAddresses) {
  struct Case {
    std::string text;
    gitHubRepoRef want;
  };
  const auto repo = [](std::string o, std::string r, std::string ref = "", std::string sub = "") {
    return gitHubRepoRef{std::move(o), std::move(r), std::move(ref), std::move(sub), true};
  };
  const Case cases[] = {
      {"https://github.com/owner/repo", repo("owner", "repo")},
      {"https://github.com/owner/repo/", repo("owner", "repo")},
      {"https://github.com/owner/repo.git", repo("owner", "repo")},
      {"https://github.com/owner/repo.git.git", repo("owner", "repo.git")},
      {"HTTP://GitHub.COM/o/r", repo("o", "r")},
      {"https://github.com/o/r/tree/main", repo("o", "r", "main")},
      {"https://github.com/o/r/tree/main/", repo("o", "r", "main")},
      {"https://github.com/o/r/tree/v1.2/plugins/fmt", repo("o", "r", "v1.2", "plugins/fmt")},
      // A ref with a "/" cannot be told apart: its first segment is the ref.
      {"https://github.com/o/r/tree/feature/x/dir", repo("o", "r", "feature", "x/dir")},
      {"https://github.com/o/r/tree/main/%C3%A9t%C3%A9",
       repo("o", "r", "main", "\xc3\xa9t\xc3\xa9")},
      // Not repository addresses.
      {"https://github.com/o/r?tab=readme", {}},
      {"https://github.com/o/r?", {}},
      {"https://github.com/o/r#readme", {}},
      {"https://github.com:443/o/r", {}},
      {"https://user@github.com/o/r", {}},
      {"https://@github.com/o/r", {}},
      {"https://github.com/o//r", {}},
      {"https://github.com//o/r", {}},
      {"https://github.com/o/r//", {}},
      {"https://github.com/o/r/blob/main/a.md", {}},
      {"https://github.com/o/r/tree", {}},
      {"https://github.com/o/r/issues/1", {}},
      {"https://github.com/o", {}},
      {"https://github.com/", {}},
      {"https://github.com", {}},
      {"https://gitlab.com/o/r", {}},
      {"ssh://github.com/o/r", {}},
      {"github.com/o/r", {}},
      {"https://github.com/o/../r", {}},
      {"https://github.com/o/./r", {}},
      {"https://github.com/o/r%2Fx", {}},
      {"https://github.com/o/r/tree/feature%2Fx/dir", {}},
      {"https://github.com/o/r/tree/a%5Cb", {}},
      {"https://github.com/o%20x/r", {}},
      {"https://github.com/o/r/tree/main/a b", {}},
      {"https://github.com/o/r/tree/main/%E3%80%80", {}},
      {"https://github.com/o!/r", {}},
      {"https://github.com/o/r/tree/main/%zz", {}},
  };
  for (const Case& c : cases) {
    const gitHubRepoRef got = parseGitHubRepoSource(c.text);
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.Owner << "|" << got.Repo << "|" << got.Ref
                           << "|" << got.SubPath << "|" << got.OK;
  }
}

TEST(InstallSourceClassify, SanitizeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"@Scope/My Server!", "scope-my-server"},
      {"---", "mcp"},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "code",
       "n-code"},  // Ünïcode
      {"a!-b", "a--b"},
      {"a/-b", "a--b"},
      {"a!!!b", "a-b"},
      {"  Hello World  ", "hello-world"},
      {"__x__", "x"},
      {"@@x", "x"},
      {"a\xff"
       "b",
       "a-b"},
      {"\xc4\xb0stanbul", "istanbul"},  // U+0130 lower-cases to an ASCII "i"
      {"", "mcp"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-bcd", std::string(63, 'a')},
      {std::string(62, 'a') + "._x", std::string(62, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(in), want) << in;
}

TEST(InstallSourceClassify, SanitizeNameShapeHoldsForAnyText) {
  const std::string alphabet = "aZ9._-/@! \xc3\xa9";
  for (size_t len = 0; len < 9; ++len) {
    for (size_t seed = 0; seed < 200; ++seed) {
      std::string text;
      size_t x = seed * 2654435761u + len;
      for (size_t i = 0; i < len * 8; ++i) {
        text += alphabet[x % alphabet.size()];
        x = x * 1103515245u + 12345u;
      }
      const std::string name = sanitizeName(text);
      ASSERT_FALSE(name.empty());
      ASSERT_LE(name.size(), 64u) << text;
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(name.front()))) << text;
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(name.back()))) << text;
      ASSERT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-"),
                std::string::npos)
          << text;
    }
  }
}

TEST(InstallSourceClassify, NamesFromAddresses) {
  const std::pair<std::string, std::string> mcpCases[] = {
      {"http://localhost:8080/mcp", "local-8080"},
      {"http://127.0.0.1/", "local"},
      {"http://[::1]/sse", "local"},
      {"http://LOCALHOST:3000", "local-3000"},
      {"%%%", "mcp"},
      {"file:///tmp/x", "mcp"},
      {"https://mcp.example.com/", "example"},
      {"https://MCP.Example.COM", "example"},
      {"https://api.github.com/x", "github"},
      {"https://www.foo.co.uk", "foo"},
      {"https://tools.example.de/mcp", "tools"},
      {"https://mcp-server.acme.io", "server"},
      {"https://mcp_weather.example.com", "example"},
      {"https://a.b.example.com", "example"},
      {"https://intranet:9000/", "intranet"},
      {"https://mcp.www.example.org", "example"},
      {"https://www.api.example.org", "example"},
  };
  for (const auto& [in, want] : mcpCases) EXPECT_EQ(mcpNameFromURL(in), want) << in;

  const std::pair<std::string, std::string> skillCases[] = {
      {"https://x.com/skills/My%20Skill.md", "my-skill"},
      {"https://x.com/skills/My Skill.md", "my-skill"},
      {"https://x.com/a/SKILL.md", "skill"},
      {"https://x.com/a/deploy.tar.gz", "deploy.tar"},
      {"https://x.com", "mcp"},
      {"https://x.com/", "mcp"},
      {"https://x.com/a\x01", "skill"},
  };
  for (const auto& [in, want] : skillCases) EXPECT_EQ(nameFromURL(in), want) << in;
}

TEST(InstallSourceClassify, BaseNameAndExtension) {
  EXPECT_EQ(sourceBaseName(""), ".");
  EXPECT_EQ(sourceBaseName("/"), "/");
  EXPECT_EQ(sourceBaseName("a/b.md//"), "b.md");
  EXPECT_EQ(sourceBaseName("C:\\skills\\x.MD"), "x.MD");
  EXPECT_EQ(sourceExt("a.b/c"), "");
  EXPECT_EQ(sourceExt("a\\b.tar.gz"), ".gz");
  EXPECT_EQ(sourceExt("."), ".");
}

TEST(InstallSourceClassify, ExecutablesByFileInformation) {
  testsupport::TempDir dir;
  const auto makeFile = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  const std::string ps1 = makeFile("run.PS1", 0644);
  const std::string plain = makeFile("tool", 0644);
  const std::string exec = makeFile("tool-x", 0744);
  const std::string groupExec = makeFile("tool-g", 0610);
  ASSERT_EQ(::mkdir((dir / "tool.exe").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(exec.c_str(), (dir / "link").c_str()), 0);

  const std::pair<std::string, bool> cases[] = {
      {ps1, true},
      {plain, false},
      {exec, true},
      {groupExec, true},
      {dir / "tool.exe", false},
      {dir / "link", false},
  };
  for (const auto& [path, want] : cases) {
    auto info = defaultLstat(path);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(isExecutable(path, *info), want) << path;
  }
}

TEST(InstallSourceClassify, Tidying) {
  EXPECT_EQ(cleanMap({{" A ", "1"}, {"  ", "x"}, {"B", " v "}}),
            (StringMap{{"A", "1"}, {"B", " v "}}));
  EXPECT_TRUE(cleanMap({{"   ", "x"}}).empty());
  EXPECT_TRUE(cleanMap({}).empty());
  EXPECT_EQ(collapseSpaces("  a \n b\xe3\x80\x80"
                           "c\t "),
            "a b c");
  EXPECT_EQ(collapseSpaces(" \n "), "");
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(joinURLPath({"/a/", "", "//b", "c/d/", "/"}), "a/b/c/d");
  EXPECT_EQ(joinURLPath({"sub path", ".mcp.json"}), "sub path/.mcp.json");
}

TEST(InstallSourceClassify, RequestVocabularies) {
  const std::pair<std::string, std::string> kinds[] = {
      {"MCP", "mcp"},     {" skill ", "skill"}, {"Plugin", "plugin"},
      {"Skills", "auto"}, {"", "auto"},         {"auto", "auto"},
  };
  for (const auto& [in, want] : kinds) EXPECT_EQ(normalizeKind(in), want) << in;
  const std::pair<std::string, std::string> modes[] = {
      {"COPY", "copy"},    {"link ", "link"}, {"register", "register"},
      {"symlink", "auto"}, {"", "auto"},
  };
  for (const auto& [in, want] : modes) EXPECT_EQ(normalizeMode(in), want) << in;
  const std::pair<std::string, std::string> transports[] = {
      {"Streamable-HTTP", "http"}, {"websocket", "auto"}, {" SSE", "sse"},
      {"stdio", "stdio"},          {"HTTP", "http"},      {"", "auto"},
  };
  for (const auto& [in, want] : transports) EXPECT_EQ(normalizeTransport(in), want) << in;
  const std::pair<std::string, normalized> tiers[] = {
      {"LAZY", {"background", true}},       {"", {"background", true}},
      {"Background", {"background", true}}, {" eager ", {"eager", true}},
      {"later", {"background", false}},
  };
  for (const auto& [in, want] : tiers) EXPECT_EQ(normalizeTier(in), want) << in;
  const std::pair<std::string, normalized> scopes[] = {
      {" Global ", {"global", true}},
      {"project", {"project", true}},
      {"user", {"", false}},
      {"", {"", false}},
  };
  for (const auto& [in, want] : scopes) EXPECT_EQ(normalizeScope(in), want) << in;
  // The Kelvin sign lower-cases to "k": Unicode lower-casing, not ASCII.
  EXPECT_EQ(normalizeKind("S\xe2\x84\xaaILL"), "skill");
}

}  // namespace
}  // namespace kestovan::installsource
