#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "rpcwire/errors.h"

namespace kestovan::remote::workbench::runtime {
namespace {

namespace fs = std::filesystem;
using testing::LiveServer;
using testing::RemoteClient;
using testing::RemoteCode;

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// 300,000 bytes of text whose 262,144-byte preview cuts a four-byte character after its second
// byte.
std::string cutText() {
  std::string s(262142, 'a');
  s += "\xF0\x9F\x98\x80";  // U+1F600
  s.resize(300000, 'b');
  return s;
}

// 300,000 bytes of text with one invalid byte at index at.
std::string straySeries(size_t at) {
  std::string s(300000, 'a');
  s[at] = '\xFF';
  return s;
}

// A served workspace holding every kind of entry the views must tell apart, and a client that
// completed "remote/initialize".
struct filesFixture {
  filesFixture() {
    live = std::make_shared<LiveServer>(std::function<void(Options&)>{},
                                        [](Server& s) { s.operations = WorkbenchOperations(); });
    const fs::path ws = live->ts.workspace;
    writeFile(ws / "src/main.cpp", "int main() {}\n");
    writeFile(ws / "src/util/helper.h", "#pragma once\n");
    writeFile(ws / ".env", "hidden\n");
    writeFile(ws / "a/b/c.txt", "hello\n");
    writeFile(ws / "empty.txt", "");
    writeFile(ws / "big.txt", cutText());
    // Exactly the limit with a cut character at its end: nothing was left out, so nothing may
    // be dropped and the content is not text.
    writeFile(ws / "exact.txt", std::string(262143, 'a') + "\xC3");
    // Invalid far from the end: the few bytes a cut may cost cannot mend it.
    writeFile(ws / "early.txt", "ab\xFF" + std::string(299997, 'c'));
    // A stray byte right at the edge of what a cut may cost: five bytes dropped mend the first,
    // the second would need six.
    writeFile(ws / "a/edge5.txt", straySeries(262139));
    writeFile(ws / "a/edge6.txt", straySeries(262138));
    writeFile(ws / "latin1.txt", "caf\xE9 au lait\n");
    writeFile(ws / "nul.txt", std::string("text\0more", 9));
    writeFile(ws / "shot.PNG", "not really an image\n");
    writeFile(ws / "paper.pdf", "%PDF-1.4 text\n");
    writeFile(ws / "drive:c.txt", "colon\n");
    writeFile(ws / "back\\slash.txt", "backslash\n");
    fs::create_symlink("src/main.cpp", ws / "link.cpp");
    fs::create_directory_symlink("src", ws / "linkdir");
    EXPECT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    live->Start();
    s = live->ts.AddSession();
    client = std::make_unique<RemoteClient>(live->socketPath);
    EXPECT_TRUE(client->Initialize(live->server()));
  }

  base::Json query() const {
    const auto t = live->ts.Target(s);
    return {{"expectedHostEpoch", live->server().hostEpoch},
            {"target", {{"workspaceId", t.WorkspaceID}, {"sessionId", t.SessionID}}},
            {"expectedRuntimeEpoch", s->runtimeEpoch}};
  }
  base::Result<base::Json> call(std::string_view method, const base::Json& extra) {
    base::Json p = query();
    for (const auto& [k, v] : extra.items()) p[k] = v;
    return client->Call(method, p);
  }

  std::shared_ptr<LiveServer> live;
  sessionPtr s;
  std::unique_ptr<RemoteClient> client;
};

// The "target" of a Remote V1 error answer's data (null when there is none).
base::Json errorTarget(const base::Error& err) {
  const auto* r = base::As<rpcwire::ResponseError>(err);
  if (r == nullptr) return nullptr;
  auto data = base::ParseJson(r->Data);
  if (!data || !data->contains("target")) return nullptr;
  return (*data)["target"];
}

std::vector<std::string> paths(const base::Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["path"]);
  return out;
}

bool logged(const filesFixture& f, std::string_view text) {
  for (const auto& line : f.live->ts.logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(FileList, RootAndFolderEntries) {
  filesFixture f;
  auto root = f.call("file/list", {{"path", ""}, {"limit", 1}, {"cursor", "ignored"}});
  ASSERT_TRUE(root) << root.error().Message();
  // Sorted by bytes, hidden names kept, links listed as what they are (not folders), and the
  // names the wire cannot carry left out.
  EXPECT_EQ(paths((*root)["entries"]),
            (std::vector<std::string>{".env", "a", "big.txt", "early.txt", "empty.txt", "exact.txt",
                                      "latin1.txt", "link.cpp", "linkdir", "nul.txt", "paper.pdf",
                                      "pipe", "shot.PNG", "src"}));
  for (const auto& e : (*root)["entries"]) {
    EXPECT_EQ(e["name"], e["path"]);
    EXPECT_EQ(e["isDir"].get<bool>(), e["name"] == "a" || e["name"] == "src") << e.dump();
  }
  EXPECT_FALSE((*root)["hasMore"].get<bool>());
  EXPECT_FALSE(root->contains("nextCursor"));
  EXPECT_TRUE(logged(f, "Remote Workbench file list: left out 2 entries"));

  for (std::string folder : {"src", "./src/", "src/util/.."}) {
    auto src = f.call("file/list", {{"path", folder}});
    ASSERT_TRUE(src) << folder << ": " << src.error().Message();
    EXPECT_EQ((*src)["entries"],
              base::Json::parse(R"([{"name":"main.cpp","path":"src/main.cpp","isDir":false},
                                    {"name":"util","path":"src/util","isDir":true}])"))
        << folder;
  }
}

TEST(FileList, FolderThatCannotBeListed) {
  filesFixture f;
  // Missing, a file, through a link to a folder, a link itself.
  for (std::string path : {"missing", "empty.txt", "linkdir", "linkdir/util", "link.cpp"}) {
    auto r = f.call("file/list", {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(RemoteCode(r.error()), "QUERY_FAILED") << path;
    EXPECT_EQ(errorTarget(r.error())["sessionId"], f.s->id) << path;
  }
}

TEST(FileSearch, LimitsAndEntries) {
  filesFixture f;
  for (int i = 0; i < 5; ++i)
    writeFile(fs::path(f.live->ts.workspace) / "docs/note" / ("note" + std::to_string(i) + ".md"),
              "x");
  auto three = f.call("file/search", {{"query", "note"}, {"limit", 3}});
  ASSERT_TRUE(three) << three.error().Message();
  EXPECT_EQ((*three)["entries"],
            base::Json::parse(R"([{"name":"note","path":"docs/note","isDir":true},
                                  {"name":"note0.md","path":"docs/note/note0.md","isDir":false},
                                  {"name":"note1.md","path":"docs/note/note1.md",
                                   "isDir":false}])"));
  EXPECT_TRUE((*three)["truncated"].get<bool>());
  EXPECT_EQ((*three)["truncationReason"], "result_limit");
  EXPECT_EQ((*three)["returnedItems"], 3);
  EXPECT_FALSE(three->contains("totalItems"));

  // Exactly as many as asked for: nothing was left out.
  auto six = f.call("file/search", {{"query", "note"}, {"limit", 6}});
  ASSERT_TRUE(six);
  EXPECT_EQ((*six)["returnedItems"], 6);
  EXPECT_FALSE((*six)["truncated"].get<bool>());
  EXPECT_FALSE(six->contains("truncationReason"));

  // 25 matches: the default limit is 20.
  for (int i = 0; i < 25; ++i)
    writeFile(fs::path(f.live->ts.workspace) / ("m" + std::to_string(i) + ".log"), "x");
  auto dflt = f.call("file/search", {{"query", ".log"}});
  ASSERT_TRUE(dflt);
  EXPECT_EQ((*dflt)["entries"].size(), 20u);
  EXPECT_TRUE((*dflt)["truncated"].get<bool>());

  auto none = f.call("file/search", {{"query", "nothing-matches"}});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["entries"], base::Json::array());
  EXPECT_FALSE((*none)["truncated"].get<bool>());
  EXPECT_EQ((*none)["returnedItems"], 0);
}

TEST(FileSearch, UnsendableNamesLeftOut) {
  filesFixture f;
  auto r = f.call("file/search", {{"query", ".txt"}, {"limit", 100}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(
      paths((*r)["entries"]),
      (std::vector<std::string>{"a/b/c.txt", "a/edge5.txt", "a/edge6.txt", "big.txt", "early.txt",
                                "empty.txt", "exact.txt", "latin1.txt", "nul.txt"}));
  EXPECT_TRUE(logged(f, "Remote Workbench file search: left out 2 entries"));
  // Eleven matches and a limit of ten: more came back than fit, so the answer is cut, whatever
  // leaving out the two unsendable names then leaves.
  auto cut = f.call("file/search", {{"query", ".txt"}, {"limit", 10}});
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ((*cut)["entries"].size(), 9u);
  EXPECT_TRUE((*cut)["truncated"].get<bool>());
  EXPECT_EQ((*cut)["truncationReason"], "result_limit");
}

TEST(FilePreview, Answers) {
  filesFixture f;
  const std::string big = cutText();
  const struct {
    std::string path;
    std::string want;                 // the whole answer, or the error code
    std::optional<std::string> body;  // text previews
  } cases[] = {
      {"a/b/c.txt",
       R"({"name":"c.txt","path":"a/b/c.txt","kind":"text","sizeBytes":6,"returnedBytes":6,
           "binary":false,"truncated":false,"body":"hello\n"})",
       "hello\n"},
      {"./a/b/c.txt",
       R"({"name":"c.txt","path":"./a/b/c.txt","kind":"text","sizeBytes":6,"returnedBytes":6,
           "binary":false,"truncated":false,"body":"hello\n"})",
       "hello\n"},
      {"empty.txt",
       R"({"name":"empty.txt","path":"empty.txt","kind":"text","sizeBytes":0,"returnedBytes":0,
           "binary":false,"truncated":false,"body":""})",
       ""},
      // The cut character's two bytes go.
      {"big.txt",
       R"({"name":"big.txt","path":"big.txt","kind":"text","sizeBytes":300000,
           "returnedBytes":262142,"binary":false,"truncated":true,
           "truncationReason":"byte_limit"})",
       big.substr(0, 262142)},
      {"exact.txt",
       R"({"name":"exact.txt","path":"exact.txt","kind":"binary","sizeBytes":262144,
           "returnedBytes":0,"binary":true,"truncated":false})",
       std::nullopt},
      // Five bytes dropped reach back past the stray byte; six would be needed for the other.
      {"a/edge5.txt",
       R"({"name":"edge5.txt","path":"a/edge5.txt","kind":"text","sizeBytes":300000,
           "returnedBytes":262139,"binary":false,"truncated":true,
           "truncationReason":"byte_limit"})",
       std::string(262139, 'a')},
      {"a/edge6.txt",
       R"({"name":"edge6.txt","path":"a/edge6.txt","kind":"binary","sizeBytes":300000,
           "returnedBytes":0,"binary":true,"truncated":false})",
       std::nullopt},
      {"early.txt",
       R"({"name":"early.txt","path":"early.txt","kind":"binary","sizeBytes":300000,
           "returnedBytes":0,"binary":true,"truncated":false})",
       std::nullopt},
      {"latin1.txt",
       R"({"name":"latin1.txt","path":"latin1.txt","kind":"binary","sizeBytes":13,
           "returnedBytes":0,"binary":true,"truncated":false})",
       std::nullopt},
      {"nul.txt",
       R"({"name":"nul.txt","path":"nul.txt","kind":"binary","sizeBytes":9,"returnedBytes":0,
           "binary":true,"truncated":false})",
       std::nullopt},
      {"shot.PNG",
       R"({"name":"shot.PNG","path":"shot.PNG","kind":"image","sizeBytes":20,"returnedBytes":0,
           "binary":true,"truncated":false})",
       std::nullopt},
      {"paper.pdf",
       R"({"name":"paper.pdf","path":"paper.pdf","kind":"pdf","sizeBytes":14,"returnedBytes":0,
           "binary":true,"truncated":false})",
       std::nullopt},
      {"missing.txt", "NOT_FILE", std::nullopt},
      {"src", "NOT_FILE", std::nullopt},
      {"pipe", "NOT_FILE", std::nullopt},  // opened without blocking, then refused
      {"link.cpp", "PATH_NOT_FOUND", std::nullopt},
      {"linkdir/main.cpp", "PATH_NOT_FOUND", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.call("file/preview", {{"path", c.path}});
    if (!c.want.starts_with('{')) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(RemoteCode(r.error()), c.want) << c.path;
      EXPECT_EQ(errorTarget(r.error())["sessionId"], f.s->id) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    base::Json got = *r;
    if (c.body) {
      ASSERT_TRUE(got.contains("body")) << c.path;
      EXPECT_EQ(got["body"].get<std::string>(), *c.body) << c.path;
      if (c.body->size() > 1000) got.erase("body");
    } else {
      EXPECT_FALSE(got.contains("body")) << c.path;
    }
    EXPECT_EQ(got, base::Json::parse(c.want)) << c.path;
  }
}

// Every view looks the session up first and answers its error unchanged.
TEST(FileViews, SessionLookupFirst) {
  filesFixture f;
  base::Json stale = f.query();
  stale["expectedRuntimeEpoch"] = "runtime_000000000000000000000000";
  base::Json gone = f.query();
  gone["target"]["sessionId"] = "session_000000000000000000000000";
  for (const auto& [method, extra] :
       std::vector<std::pair<std::string, base::Json>>{{"file/list", {{"path", "missing"}}},
                                                       {"file/search", {{"query", "main"}}},
                                                       {"file/preview", {{"path", "link.cpp"}}}}) {
    for (const auto& [q, code] :
         {std::pair{stale, "STALE_RUNTIME_EPOCH"}, std::pair{gone, "SESSION_NOT_FOUND"}}) {
      base::Json p = q;
      for (const auto& [k, v] : extra.items()) p[k] = v;
      auto r = f.client->Call(method, p);
      ASSERT_FALSE(r) << method;
      EXPECT_EQ(RemoteCode(r.error()), code) << method;
    }
  }
}

TEST(PreviewKind, ExtensionThenContent) {
  const struct {
    std::string_view path, content, want;
  } cases[] = {
      {"a.PNG", "", "image"},
      {"x/photo.JpEg", "", "image"},
      {"icon.ico", "", "image"},
      {"d.svg", "<svg/>", "image"},
      {"pic.webp", "", "image"},
      {"b.BMP", "", "image"},
      {"anim.gif", "", "image"},
      {"doc.PDF", "plain", "pdf"},
      {".png", "", "image"},              // a name that is only an extension
      {"dir.png/file", "text", "text"},   // a "/" after the last "."
      {"dir.png\\file", "text", "text"},  // a "\" after the last "."
      {"notes.txt", std::string_view("a\0b", 3), "binary"},
      {"photo.png.txt", "text", "text"},
      {"Makefile", "all:\n", "text"},
      {"empty", "", "text"},
      {"png", "", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(previewKind(c.path, c.content), c.want) << c.path;
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
