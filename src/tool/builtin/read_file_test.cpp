#include "tool/builtin/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "secrets/sensitive_files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "tool/builtin/confine.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace fs = std::filesystem;

std::string fixtureBytes(std::string_view name) {
  std::ifstream in(std::string(KESTOVAN_FIXTURES) + "/read_file/" + std::string(name),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A workspace in a temp folder with a read_file tool over it.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *realPath(tmp_.path());
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
  }

  void put(std::string_view rel, std::string_view bytes) {
    std::string path = ws_ + "/" + std::string(rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  base::Result<std::string> run(std::string_view args, std::vector<std::string> forbid = {},
                                std::shared_ptr<FileOverlay> overlay = nullptr) {
    readFile tool(ws_, resolver_, std::move(forbid), std::move(overlay));
    return tool.Execute(base::Background(), args);
  }

  std::string ok(std::string_view args) {
    auto got = run(args);
    EXPECT_TRUE(got) << args << ": " << got.error().Message();
    return got ? *got : "";
  }

  std::string fails(std::string_view args, std::vector<std::string> forbid = {}) {
    auto got = run(args, std::move(forbid));
    EXPECT_FALSE(got) << args << " gave " << (got ? *got : "");
    return got ? "" : got.error().Message();
  }

  testsupport::TempDir tmp_;
  std::string root_;
  std::string ws_;
  std::shared_ptr<PathResolver> resolver_ = NewPathResolver();
};

std::string numbered(int from, int to, int width) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:>{}}→l{}\n", i, width, i);
  return out;
}

std::string linesText(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("l{}\n", i);
  return out;
}

TEST(ReadFileWindowTest, Windows) {
  struct Case {
    std::string name;
    std::string content;
    std::string args;  // offset/limit members
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", "(empty file)"},
      {"empty with offset", "", R"(,"offset":7)", "(empty file)"},
      {"one empty line", "\n", "", "1→\n"},
      {"three lines, limit 2", "a\nb\nc\n", R"(,"offset":0,"limit":2)",
       "1→a\n2→b\n\n[more lines below; pass offset=2 to continue]\n"},
      {"window ends at last line", "a\nb\nc\n", R"(,"offset":1,"limit":2)", "2→b\n3→c\n"},
      {"last line without newline", "a\nb", "", "1→a\n2→b\n"},
      {"zero offset and limit", linesText(2001), R"(,"offset":0,"limit":0)",
       numbered(1, 2000, 4) + "\n[more lines below; pass offset=2000 to continue]\n"},
      {"negative offset", "a\nb\n", R"(,"offset":-5,"limit":-1)", "1→a\n2→b\n"},
      {"crlf", "a\r\nb\r\n", "", "1→a\n2→b\n"},
      {"lone cr kept", "a\rb\nc\r", "", "1→a\rb\n2→c\n"},
      {"only the last cr goes", "a\r\r\n", "", "1→a\r\n"},
      {"past eof", "a\nb\n", R"(,"offset":2)", "(offset 2 is past EOF — file has 2 lines)"},
      {"width from last shown line", linesText(12), R"(,"offset":8,"limit":2)",
       " 9→l9\n10→l10\n\n[more lines below; pass offset=10 to continue]\n"},
      {"width 3", linesText(120), R"(,"offset":95,"limit":10)",
       numbered(96, 105, 3) + "\n[more lines below; pass offset=105 to continue]\n"},
      {"utf-8 mark dropped", "\xEF\xBB\xBFhead\nx\n", "", "1→head\n2→x\n"},
  };
  for (const Case& c : cases) {
    tool::testing::RunToolCase({.name = c.name,
                                .args = R"({"path":"f.txt")" + c.args + "}",
                                .before = {{"f.txt", c.content}},
                                .want = c.want},
                               [](const std::string& root) {
                                 return std::make_shared<readFile>(root, NewPathResolver(),
                                                                   std::vector<std::string>{});
                               });
  }
}

TEST_F(ReadFileTest, Encodings) {
  const std::string source = fixtureBytes("source.txt");
  const std::string want =
      "1→first line: héllo\n2→second line: café € 5\n3→third line: plain "
      "ascii text here\n";
  for (std::string_view name :
       {"utf16le.txt", "utf16be.txt", "utf16le-bom.txt", "utf16be-bom.txt", "source.txt"}) {
    SCOPED_TRACE(name);
    put(name, fixtureBytes(name));
    EXPECT_EQ(ok(fmt::format(R"({{"path":"{}"}})", name)), want);
  }
  put("gb.txt", fixtureBytes("gb18030.txt"));
  EXPECT_EQ(ok(R"({"path":"gb.txt"})"), "1→第一行：你好，世界\n2→第二行：中文编码\n");
}

TEST_F(ReadFileTest, LargeFilesAreSampledAndStreamed) {
  // GB18030 well past the sample: converted all the way, also after the sampled part.
  std::string gb = fixtureBytes("gb18030.txt");
  std::string big_gb;
  while (big_gb.size() < 3 * kReadSampleBytes) big_gb += gb;
  put("gb.txt", big_gb);
  size_t lines = big_gb.size() / gb.size() * 2;
  std::string tail = ok(fmt::format(R"({{"path":"gb.txt","offset":{}}})", lines - 2));
  EXPECT_EQ(tail, fmt::format("{}→第一行：你好，世界\n{}→第二行：中文编码\n", lines - 1, lines));

  // UTF-8 whose 256 KiB sample would end inside a character: still shown as UTF-8.
  std::string line = "αβγδε\n";  // 11 bytes: the sample boundary falls inside a character
  std::string utf8;
  while (utf8.size() < kReadSampleBytes + 100) utf8 += line;
  ASSERT_NE(kReadSampleBytes % line.size(), 0u);
  put("u.txt", utf8);
  EXPECT_EQ(ok(R"({"path":"u.txt","offset":20000,"limit":1})"),
            "20001→αβγδε\n\n[more lines below; pass offset=20001 to continue]\n");

  // A NUL after the head is shown as it is; one inside the head refuses the file.
  std::string late_nul = std::string(kReadHeadBytes, 'a') + "\nx" + std::string(1, '\0') + "y\n";
  put("late.txt", late_nul);
  EXPECT_EQ(ok(R"({"path":"late.txt","offset":1})"), std::string("2→x\0y\n", 8));
  put("bin.dat", std::string("ab\0cd", 5));
  EXPECT_EQ(
      fails(R"({"path":"bin.dat"})"),
      "binary file " + ws_ + "/bin.dat (NUL byte detected); use `bash hexdump` or another tool");
}

TEST_F(ReadFileTest, LineLengthLimit) {
  std::string at_limit(kReadMaxLineBytes, 'x');
  put("ok.txt", "a\n" + at_limit + "\r\nb\n");
  std::string got = ok(R"({"path":"ok.txt","offset":2})");
  EXPECT_EQ(got, "3→b\n");
  put("long.txt", "a\n" + at_limit + "y\nb\n");
  EXPECT_EQ(fails(R"({"path":"long.txt","offset":2})"),
            "scan: line 2 is too long (longer than 1048576 bytes)");
  // Lines past the window plus one are never read.
  put("late-long.txt", "a\nb\n" + at_limit + "y\n");
  EXPECT_EQ(ok(R"({"path":"late-long.txt","limit":1})"),
            "1→a\n\n[more lines below; pass offset=1 to continue]\n");
}

TEST_F(ReadFileTest, Failures) {
  put("f.txt", "x\n");
  fs::create_directories(ws_ + "/dir");
  struct Case {
    std::string args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"{", "invalid args: "},
           {R"({"path":7})", "invalid args: json: cannot unmarshal number"},
           {R"({"path":"f.txt","offset":1.5})", "invalid args: json: cannot unmarshal number"},
           {R"({})", "path is required"},
           {R"({"path":""})", "path is required"},
           {R"({"path":"dir"})", ws_ + "/dir is a directory, not a file — use the ls tool to "
                                       "list it, or read a specific file inside it"},
           {R"({"path":"nope.txt"})",
            "read " + ws_ + "/nope.txt: open " + ws_ + "/nope.txt: no such file or directory"},
           {R"({"path":"  "})",
            "read " + ws_ + "/  : open " + ws_ + "/  : no such file or directory"},
       }) {
    SCOPED_TRACE(c.args);
    std::string msg = fails(c.args);
    EXPECT_TRUE(msg.starts_with(c.want)) << msg;
  }
}

TEST_F(ReadFileTest, ForbiddenPathsFailLikeMissingFiles) {
  std::string secret = root_ + "/secret";
  fs::create_directories(secret);
  std::ofstream(secret + "/key.txt") << "hidden\n";
  fs::create_symlink(secret, ws_ + "/out");
  fs::create_directories(ws_ + "/forbidden-dir");
  std::vector<std::string> forbid = {secret, ws_ + "/forbidden-dir"};

  auto missingText = [&](const std::string& p) {
    return "read " + p + ": open " + p + ": no such file or directory";
  };
  EXPECT_EQ(fails(R"({"path":"out/key.txt"})", forbid), missingText(ws_ + "/out/key.txt"));
  EXPECT_EQ(fails(R"({"path":")" + secret + R"(/key.txt"})", forbid),
            missingText(secret + "/key.txt"));
  // A forbidden folder is not reported as a folder either.
  EXPECT_EQ(fails(R"({"path":"forbidden-dir"})", forbid), missingText(ws_ + "/forbidden-dir"));
  EXPECT_EQ(ok(R"({"path":"out/key.txt"})"), "1→hidden\n");
}

TEST_F(ReadFileTest, RefusesFifoWithoutBlocking) {
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0600), 0);
  EXPECT_EQ(fails(R"({"path":"pipe"})"),
            "read " + ws_ + "/pipe: " + ws_ + "/pipe is not a regular file");
}

TEST_F(ReadFileTest, ExternalRootHidesRealFolder) {
  std::string ext = root_ + "/ext";
  fs::create_directories(ext + "/sub");
  std::ofstream(ext + "/sub/a.txt") << "external\n";
  std::ofstream(ext + "/bin", std::ios::binary) << std::string("a\0b", 3);
  resolver_->RegisterReadRoot("@docs-1a2b-ext", ext);
  EXPECT_EQ(ok(R"({"path":"@docs-1a2b-ext/sub/a.txt"})"), "1→external\n");
  EXPECT_EQ(fails(R"({"path":"docs-1a2b-ext/sub/none"})"),
            "read docs-1a2b-ext/sub/none: open docs-1a2b-ext/sub/none: no such file or directory");
  EXPECT_EQ(fails(R"({"path":"docs-1a2b-ext/sub/none"})", {ext}),
            "read docs-1a2b-ext/sub/none: open docs-1a2b-ext/sub/none: no such file or directory");
  EXPECT_EQ(fails(R"({"path":"docs-1a2b-ext/bin"})"),
            "binary file docs-1a2b-ext/bin (NUL byte detected); not shown by read_file");
  EXPECT_EQ(fails(R"({"path":"docs-1a2b-ext/sub"})"),
            "docs-1a2b-ext/sub is a directory, not a file — use the ls tool to list it, or read "
            "a specific file inside it");
}

class fakeOverlay final : public FileOverlay {
 public:
  ReadResult ReadTextFile(const base::Context&, const std::string& path) override {
    asked.push_back(path);
    if (path.ends_with("buffer.txt")) return {"unsaved\r\nbuffer", true};
    return {};
  }
  WriteResult WriteTextFile(const base::Context&, const std::string&, std::string_view) override {
    return {};
  }
  std::vector<std::string> asked;
};

TEST_F(ReadFileTest, OverlayServesWorkspaceFiles) {
  auto overlay = std::make_shared<fakeOverlay>();
  put("buffer.txt", "on disk\n");
  put("plain.txt", "disk\n");
  auto got = run(R"({"path":"buffer.txt"})", {}, overlay);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "1→unsaved\n2→buffer\n");
  EXPECT_EQ(overlay->asked, std::vector<std::string>{ws_ + "/buffer.txt"});
  EXPECT_EQ(*run(R"({"path":")" + ws_ + R"(/plain.txt"})", {}, overlay), "1→disk\n");
  // Named roots are never served by the overlay.
  resolver_->RegisterReadRoot("tok", ws_);
  overlay->asked.clear();
  EXPECT_EQ(*run(R"({"path":"tok/buffer.txt"})", {}, overlay), "1→on disk\n");
  EXPECT_TRUE(overlay->asked.empty());
}

TEST(ReadFileContractTest, Metadata) {
  readFile zero;
  EXPECT_EQ(zero.Name(), "read_file");
  EXPECT_TRUE(zero.ReadOnly());
  EXPECT_EQ(zero.SnipHint(), (SnipHint{120, 12, 12000, 2000}));
  auto schema = base::ParseJson(zero.Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], base::Json::array({"path"}));
  EXPECT_EQ((*schema)["properties"]["limit"]["minimum"], 1);
  EXPECT_EQ((*schema)["properties"]["offset"]["minimum"], 0);
  EXPECT_TRUE(zero.Description().starts_with("Read a text file with optional line offset/limit."));
}

}  // namespace
}  // namespace kestovan::tool::builtin
