/*
 * Searches real files in a temporary folder with the grep tool and compares the result text, for
 * the native engine and for ripgrep. A test writes files with put, then calls ok or fails, which
 * go through run to a new grepTool and its Execute with JSON arguments. The rg argument picks the
 * engine: empty for native, kGrepRg for the installed ripgrep, or a fakeRg script that records how
 * it was started. Tests that need a fake clock, a hook per file or exact formatting call the
 * grep_detail functions directly.
 */
#include "tool/builtin/grep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "fileutil/encoding/encoding.h"
#include "secrets/sensitive_files.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/confine.h"

namespace kestovan::tool::builtin {
namespace {

namespace fs = std::filesystem;
namespace gd = grep_detail;

// Has to be installed at this path: several tests run it, and ResolveSearchChoosesTheEngine
// expects it to be accepted as a program.
constexpr const char* kGrepRg = "/usr/bin/rg";

// A final newline adds no empty line, so "a\nb" and "a\nb\n" both give two lines; empty text gives
// none.
std::vector<std::string> grepSplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The searched folder is a child of the temporary one, so scripts, markers and links placed beside
// it never turn up in a search of the workspace.
class GrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path() + "/ws";
    fs::create_directories(ws_);
  }

  // Takes a view with a length, so bytes after a NUL are written too. The stream is a temporary
  // that closes at the end of its statement, which puts the bytes on disk before the next search.
  void put(std::string_view rel, std::string_view bytes) {
    std::string path = ws_ + "/" + std::string(rel);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // An executable shell script standing in for ripgrep.
  std::string fakeRg(std::string_view body) {
    // One fixed name: a second call in the same test replaces the first script.
    std::string path = tmp_.path() + "/fake-rg";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Builds a new tool per call but hands over the same resolver_, so a read root registered
  // earlier in the test is known here.
  base::Result<std::string> run(std::string_view args, std::string rg = "",
                                std::vector<std::string> forbid = {},
                                const base::Context& ctx = base::Background()) {
    grepTool tool(ws_, resolver_, std::move(rg), std::move(forbid));
    return tool.Execute(ctx, args);
  }

  // The streamed message is evaluated on failure alone, so error() is not called on a result that
  // holds a value.
  std::string ok(std::string_view args, std::string rg = "", std::vector<std::string> forbid = {}) {
    auto got = run(args, std::move(rg), std::move(forbid));
    EXPECT_TRUE(got) << args << ": " << got.error().Message();
    return got ? *got : "";
  }

  // Returns "" after an unexpected success, so a caller comparing the message fails as well and
  // error() is not touched.
  std::string fails(std::string_view args, std::string rg = "",
                    std::vector<std::string> forbid = {}) {
    auto got = run(args, std::move(rg), std::move(forbid));
    EXPECT_FALSE(got) << args << " gave " << (got ? *got : "");
    return got ? "" : got.error().Message();
  }

  testsupport::TempDir tmp_{"kestovan-grep-"};
  std::string ws_;
  std::shared_ptr<PathResolver> resolver_ = NewPathResolver();
};

TEST_F(GrepTest, NativeWalkOrderAndFilters) {
  // Makes ws_ a repository root. The .gitignore below is read because of it; outside a repository
  // no ignore file applies, and ignored/x and c.tmp would match.
  fs::create_directories(ws_ + "/.git");
  put(".gitignore", "ignored/\n*.tmp\n");
  put("b.txt", "match b\nnothing\n");
  put("a/z.txt", "match az\n");
  put("a.txt", "no\r\nmatch a\r\n");
  put(".env", "match env\n");
  put("ignored/x", "match ignored\n");
  put("c.tmp", "match tmp\n");
  put("node_modules/m.js", "match module\n");
  // The length 10 is needed: built from the bare literal, the string would end at the NUL and the
  // file would be plain text.
  put("bin.dat", std::string("match\0bin\n", 10));
  ASSERT_EQ(::mkfifo((ws_ + "/pipe.txt").c_str(), 0600), 0);  // never opened: it would block

  // The folder "a" sorts before "a.txt", so its contents come first. Left out are .env (hidden),
  // ignored/ and c.tmp (ignore rules), node_modules (skipped folder name) and bin.dat (NUL byte).
  // The carriage return of a.txt is not part of the shown line.
  EXPECT_EQ(ok(R"({"pattern":"match"})"),
            fmt::format("{0}/a/z.txt:1:match az\n{0}/a.txt:2:match a\n{0}/b.txt:1:match b", ws_));
  // Named directly: hidden and ignored files are searched; a FIFO is not opened.
  EXPECT_EQ(ok(R"({"pattern":"env","path":".env"})"), ws_ + "/.env:1:match env");
  EXPECT_EQ(ok(R"({"pattern":"tmp","path":"c.tmp"})"), ws_ + "/c.tmp:1:match tmp");
  EXPECT_EQ(ok(R"({"pattern":"x","path":"pipe.txt"})"), "(no matches)");
  EXPECT_EQ(ok(R"({"pattern":"zzz"})"), "(no matches)");
  // A search folder reached through a link is walked (links below it are not followed).
  std::string link = tmp_.path() + "/link";
  fs::create_directory_symlink(ws_, link);
  fs::create_directory_symlink(ws_ + "/a", ws_ + "/a-link");
  // The "$" rejects "match az" and needs the carriage return gone to accept "match a". The result
  // keeps the link's spelling instead of its target.
  EXPECT_EQ(ok(fmt::format(R"({{"pattern":"match a$","path":"{}"}})", link)),
            link + "/a.txt:2:match a");

  // ripgrep applies its own rules and order; the visible lines are the same here.
  std::vector<std::string> rg = grepSplitLines(ok(R"({"pattern":"match","path":"a"})", kGrepRg));
  EXPECT_EQ(rg, std::vector<std::string>{ws_ + "/a/z.txt:1:match az"});
  // One visible line matches, so ripgrep's order between files cannot matter.
  rg = grepSplitLines(ok(R"({"pattern":"match b"})", kGrepRg));
  EXPECT_EQ(rg, std::vector<std::string>{ws_ + "/b.txt:1:match b"});
}

TEST_F(GrepTest, ArgumentAndPathErrors) {
  // Both files hold the same line, so a leak from the forbidden folder would show as a second
  // result.
  put("secret/s.txt", "x\n");
  put("open.txt", "x\n");
  EXPECT_TRUE(fails("[").starts_with("invalid args: "));
  EXPECT_EQ(fails(R"({"path":"x"})"), "pattern is required");
  // The same bad pattern goes to both engines, and the prefix of the message tells which one
  // refused it.
  EXPECT_TRUE(fails(R"({"pattern":"(","path":"open.txt"})").starts_with("invalid pattern: "));
  EXPECT_TRUE(fails(R"({"pattern":"(","path":"open.txt"})", kGrepRg).starts_with("ripgrep: "));
  EXPECT_TRUE(fails(R"({"pattern":"x","timeout_seconds":"a"})").starts_with("invalid args: "));

  std::string missing = fails(R"({"pattern":"x","path":"nope.txt"})");
  EXPECT_EQ(missing,
            fmt::format("grep {0}/nope.txt: stat {0}/nope.txt: no such file or directory", ws_));
  // A forbidden file fails exactly as a missing one; a forbidden folder searches as empty.
  std::vector<std::string> forbid = {ws_ + "/secret"};
  EXPECT_EQ(
      fails(R"({"pattern":"x","path":"secret/s.txt"})", "", forbid),
      fmt::format("grep {0}/secret/s.txt: stat {0}/secret/s.txt: no such file or directory", ws_));
  EXPECT_EQ(ok(R"({"pattern":"x","path":"secret"})", "", forbid), "(no matches)");
  EXPECT_EQ(ok(R"({"pattern":"x"})", "", forbid), ws_ + "/open.txt:1:x");
}

// The cap takes effect on reaching 200 lines, not on seeing a 201st: a file with exactly 200
// matches still gets the note, which makes 201 lines of output.
TEST_F(GrepTest, CapAtExactlyTwoHundred) {
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += fmt::format("hit {}\n", i);
  put("exact.txt", lines);
  for (const std::string& rg : {std::string(), std::string(kGrepRg)}) {
    SCOPED_TRACE(rg);
    std::vector<std::string> got = grepSplitLines(ok(R"({"pattern":"hit"})", rg));
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(got[199], ws_ + "/exact.txt:200:hit 200");
    EXPECT_EQ(got[200], "... (truncated at 200 matches)");
  }
}

// The 150 lines of a.txt leave room for 50 of the 100 in b.txt, so index 149 is a.txt:150 and
// index 199 is b.txt:50.
TEST_F(GrepTest, CapTakesTheFirstInWalkOrder) {
  std::string a, b;
  for (int i = 1; i <= 150; ++i) a += "hit\n";
  for (int i = 1; i <= 100; ++i) b += "hit\n";
  put("a.txt", a);
  put("b.txt", b);
  std::vector<std::string> got = grepSplitLines(ok(R"({"pattern":"hit"})"));
  ASSERT_EQ(got.size(), 201u);
  EXPECT_EQ(got[149], ws_ + "/a.txt:150:hit");
  EXPECT_EQ(got[199], ws_ + "/b.txt:50:hit");
  // ripgrep is stopped at the cap, however much it would print.
  std::string many;
  // Far more than the cap. Which files ripgrep reports first is not fixed, so just the line count
  // and the note are checked.
  for (int i = 0; i < 200000; ++i) many += "hit\n";
  put("c.txt", many);
  got = grepSplitLines(ok(R"({"pattern":"hit"})", kGrepRg));
  EXPECT_EQ(got.size(), 201u);
  EXPECT_EQ(got.back(), "... (truncated at 200 matches)");
}

TEST_F(GrepTest, Encodings) {
  namespace enc = fileutil::encoding;
  std::string u16 = enc::Encode("hello\nw\u00f6rld\n", enc::Kind::UTF16LEBOM);
  put("u16.txt", u16);
  // Dropping the two bytes of the byte-order mark leaves text full of NUL bytes, which counts as
  // binary; the "w.rld" search must not find it.
  put("u16nobom.txt", u16.substr(2));
  // The four escaped bytes are two GB18030 characters; the search below expects them back in
  // UTF-8.
  put("gb.txt", "abc\n\xD6\xD0\xCE\xC4 gbhit\n");
  // Holds text that both of the first two searches look for, so it would appear in either result
  // if the NUL on its first line did not rule it out.
  put("nulhead.txt", std::string("x\0y\nw\u00f6rld gbhit\n", 16));
  std::string late;
  for (int i = 1; i <= 600; ++i) {
    late += fmt::format("line {:03} {}", i, std::string(30, '.'));
    if (i == 500) late += std::string(1, '\0');
    late += "\n";
  }
  put("late.txt", late);
  EXPECT_EQ(ok(R"({"pattern":"w.rld"})"), ws_ + "/u16.txt:2:w\u00f6rld");
  EXPECT_EQ(ok(R"({"pattern":"gbhit"})"), ws_ + "/gb.txt:2:\u4e2d\u6587 gbhit");
  EXPECT_EQ(ok(R"({"pattern":"^line (001|499|500|501) "})"),
            fmt::format("{0}/late.txt:1:line 001 {1}\n{0}/late.txt:499:line 499 {1}", ws_,
                        std::string(30, '.')));
}

TEST_F(GrepTest, ExternalRootShownByItsToken) {
  testsupport::TempDir ext{"kestovan-grep-ext-"};
  fs::create_directories(ext.path() + "/sub");
  std::ofstream(ext.path() + "/sub/a.txt") << "one\nneedle here\n";
  // Registered before the searches, on the resolver that the tools made by run share.
  resolver_->RegisterReadRoot("@ext", ext.path());
  for (const std::string& rg : {std::string(), std::string(kGrepRg)}) {
    SCOPED_TRACE(rg);
    EXPECT_EQ(ok(R"({"pattern":"needle","path":"@ext"})", rg), "ext/sub/a.txt:2:needle here");
    EXPECT_EQ(fails(R"({"pattern":"x","path":"@ext/none"})", rg),
              "grep ext/none: stat ext/none: no such file or directory");
  }
  ResolvedPath rp{ext.path(), "ext", ext.path(), "ext", true};
  // The colon in the file name and the later ":3:" in the text must not upset the split: the root
  // is swapped for "ext" and the rest stays as it was.
  EXPECT_EQ(gd::displayRipgrepLine(rp, ext.path() + "/a:b:12:x:3:y"), "ext/a:b:12:x:3:y");
  // Without a line number between colons this is no match line, so it passes unchanged, as does
  // the next one, whose path is outside the root.
  EXPECT_EQ(gd::displayRipgrepLine(rp, ext.path() + "/a:no digits"), ext.path() + "/a:no digits");
  EXPECT_EQ(gd::displayRipgrepLine(rp, "/elsewhere/a:1:x"), "/elsewhere/a:1:x");
}

TEST_F(GrepTest, RipgrepDeclinedWhereItCouldRevealHiddenFiles) {
  put("sub/a.txt", "needle\n");
  put("secret/s.txt", "needle\n");
  std::string marker = tmp_.path() + "/started";
  // Creates the marker, then becomes the real ripgrep with the same arguments. The marker thus
  // tells whether ripgrep was started, while the results stay genuine.
  std::string rg = fakeRg(fmt::format(": > {}\nexec {} \"$@\"\n", marker, kGrepRg));
  grepTool described(ws_, resolver_, rg, {ws_ + "/secret"});
  EXPECT_TRUE(described.Description().find("ripgrep-backed") != std::string::npos);
  EXPECT_EQ(ok(R"({"pattern":"needle"})", rg, {ws_ + "/secret"}), ws_ + "/sub/a.txt:1:needle");
  EXPECT_FALSE(fs::exists(marker));

  // A search that holds the program's home folder runs natively (its credentials files stay
  // hidden); one beside it uses ripgrep.
  auto env = base::env::Snapshot();
  env["KESTOVAN_HOME"] = ws_ + "/secret";
  base::env::ScopedOverride scoped(env);
  // No forbidden roots are passed here, so both files match; the missing marker shows that the
  // native engine found them.
  EXPECT_EQ(grepSplitLines(ok(R"({"pattern":"needle"})", rg)).size(), 2u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ok(R"({"pattern":"needle","path":"sub"})", rg), ws_ + "/sub/a.txt:1:needle");
  // Has to come last, since nothing removes the marker once it exists.
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GrepTest, RipgrepArguments) {
  put("a.txt", "x\n");
  std::string args_file = tmp_.path() + "/args";
  // Writes its arguments one per line and prints nothing itself, which the tool reports as "(no
  // matches)".
  std::string rg = fakeRg(fmt::format("printf '%s\\n' \"$@\" > {}\n", args_file));
  auto read_args = [&] {
    std::ifstream in(args_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return grepSplitLines(ss.str());
  };
  // The pattern "-x" follows --regexp and the folder follows "--", so neither can be taken for an
  // option.
  std::vector<std::string> want = {"--no-heading",
                                   "--line-number",
                                   "--with-filename",
                                   "--color",
                                   "never",
                                   "--regexp",
                                   "-x",
                                   "--",
                                   ws_};
  EXPECT_EQ(ok(R"({"pattern":"-x"})", rg), "(no matches)");
  EXPECT_EQ(read_args(), want);
  secrets::SetProtectSensitiveFiles(true);
  EXPECT_EQ(ok(R"({"pattern":"-x"})", rg), "(no matches)");
  // The setting is global to the process, so it is switched back before other tests run; the
  // arguments were already saved by the call above.
  secrets::SetProtectSensitiveFiles(false);
  std::vector<std::string> globs;
  for (const char* g : {"!.env", "!.git-credentials", "!.netrc", "!*.pem", "!*.key", "!*.p12",
                        "!*.pfx", "!.ssh/**"}) {
    globs.push_back("--glob");
    globs.push_back(g);
  }
  // Position 5 lies between "never" and "--regexp", where the exclusion globs belong.
  want.insert(want.begin() + 5, globs.begin(), globs.end());
  EXPECT_EQ(read_args(), want);
}

TEST_F(GrepTest, RipgrepTimeoutAndCallerCancel) {
  put("a.txt", "x\n");
  std::string marker = tmp_.path() + "/printed";
  // Prints one line, then hangs until it is killed.
  std::string rg = fakeRg(fmt::format(
      "for a; do last=$a; done\necho \"$last/a.txt:1:first\"\n: > {}\nexec sleep 60\n", marker));
  // The line printed before the time limit is kept and the note follows it, as a success and not
  // an error.
  EXPECT_EQ(ok(R"({"pattern":"x","timeout_seconds":1})", rg),
            ws_ +
                "/a.txt:1:first\n... (timed out after 1s; results incomplete — narrow the "
                "path/pattern or raise timeout_seconds)");

  // The first run left the marker behind; with it in place the canceller would fire before the
  // second script printed its line.
  fs::remove(marker);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Polls for at most 2000 * 5 ms = 10 s and then cancels anyway, so a script that never gets to
    // its marker cannot leave the test waiting.
    for (int i = 0; i < 2000 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto got = run(R"({"pattern":"x"})", rg, {}, ctx);
  ASSERT_TRUE(got);
  // A cancel by the caller keeps the partial lines too, but adds no time-out note.
  EXPECT_EQ(*got, ws_ + "/a.txt:1:first");
}

TEST_F(GrepTest, NativeDeadlineAndCancelKeepPartialLines) {
  put("a.txt", "hit\n");
  put("b.txt", "hit\n");
  ResolvedPath rp{ws_, ws_, ws_, ws_, false};
  {
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), gd::grepTimeout(0), clock);
    // The hook moves the clock 31 s, past the 30 s limit, just before a.txt is searched. That
    // file's line is still returned, and the walk ends before b.txt.
    auto got = gd::runNative(ctx, rp, true, "hit", {},
                             [&](const std::string&) { clock.Advance(std::chrono::seconds(31)); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lines, std::vector<std::string>{ws_ + "/a.txt:1:hit"});
    EXPECT_TRUE(base::Is(ctx.Err(), base::DeadlineExceeded));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The same course with a cancel in place of the deadline: the file in hand is finished and the
    // next is not begun.
    auto got = gd::runNative(ctx, rp, true, "hit", {}, [&](const std::string&) { cancel(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->lines.size(), 1u);
  }
}

TEST(GrepFormatTest, NotesAndTimeouts) {
  using std::chrono::seconds;
  EXPECT_EQ(gd::grepTimeout(0), seconds(30));
  EXPECT_EQ(gd::grepTimeout(-5), seconds(30));
  EXPECT_EQ(gd::grepTimeout(90), seconds(90));
  // Values above the maximum are cut to 300 s instead of being refused.
  EXPECT_EQ(gd::grepTimeout(301), seconds(300));
  const std::vector<std::string> two = {"a:1:x", "b:2:y"};
  EXPECT_EQ(gd::formatGrep({}, false, false, seconds(30)), "(no matches)");
  EXPECT_EQ(gd::formatGrep({}, false, true, seconds(30)),
            "(no matches; timed out after 30s — narrow the path/pattern or raise "
            "timeout_seconds)");
  EXPECT_EQ(gd::formatGrep(two, false, true, seconds(90)),
            "a:1:x\nb:2:y\n... (timed out after 1m30s; results incomplete — narrow the "
            "path/pattern or raise timeout_seconds)");
  // With both flags set the cap's note wins and the time-out is not mentioned.
  EXPECT_EQ(gd::formatGrep(two, true, true, seconds(300)),
            "a:1:x\nb:2:y\n... (truncated at 200 matches)");
  EXPECT_EQ(gd::formatGrep(two, false, false, seconds(300)), "a:1:x\nb:2:y");
}

TEST_F(GrepTest, ResolveSearchChoosesTheEngine) {
  put("rg", "#!/bin/sh\n");
  std::ostringstream w;
  EXPECT_EQ(ResolveSearch("native", kGrepRg, &w), "");
  EXPECT_EQ(ResolveSearch(" RG ", kGrepRg, &w), kGrepRg);
  // The expected value comes from the same PATH lookup, so the test holds with or without an rg on
  // PATH.
  EXPECT_EQ(ResolveSearch("", "", &w), base::env::LookPath("rg").value_or(""));
  EXPECT_EQ(ResolveSearch("auto", ws_, &w), "");  // a folder is not a program
  EXPECT_EQ(w.str(), "");
  // Only the explicit engine "rg" warns about a missing program; "auto" above fell back silently.
  EXPECT_EQ(ResolveSearch("RG", ws_ + "/missing", &w), "");
  EXPECT_EQ(w.str(),
            "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the "
            "native search engine\n");

  auto project = [&](std::string path) {
    return SearchSetting{.engine = "rg",
                         .rg_path = std::move(path),
                         .rg_path_origin = sandbox::SettingOrigin::kProject,
                         .workspace_root = ws_};
  };
  std::ostringstream pw;
  // An absolute path outside the workspace is accepted from the project configuration too, without
  // a warning.
  EXPECT_EQ(ResolveSearch(project(kGrepRg), &pw), kGrepRg);
  EXPECT_EQ(pw.str(), "");
  EXPECT_EQ(ResolveSearch(project("bin/rg"), &pw), "");
  EXPECT_EQ(ResolveSearch(project(ws_ + "/rg"), &pw), "");
  EXPECT_EQ(pw.str(),
            fmt::format("warning: [tools.search] rg_path=\"bin/rg\" in the project configuration "
                        "is ignored: rg_path \"bin/rg\" is not absolute; using the native search "
                        "engine\n"
                        "warning: [tools.search] rg_path=\"{0}/rg\" in the project configuration "
                        "is ignored: rg_path \"{0}/rg\" lies inside the workspace \"{0}\"; using "
                        "the native search engine\n",
                        ws_));
}

TEST_F(GrepTest, ContractOfTheZeroValue) {
  grepTool zero;
  EXPECT_EQ(zero.Name(), "grep");
  EXPECT_TRUE(zero.ReadOnly());
  EXPECT_TRUE(zero.Description().find("skips hidden files") != std::string::npos);
  EXPECT_EQ(zero.SnipHint(), (tool::SnipHint{80, 8, 10000, 1000}));
  auto schema = nlohmann::json::parse(zero.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json::array({"pattern"}));
  EXPECT_EQ(schema["properties"]["path"]["description"],
            "File or directory to search (default \".\")");
  EXPECT_EQ(schema["properties"]["timeout_seconds"]["minimum"], 1);
}

}  // namespace
}  // namespace kestovan::tool::builtin
