/*
 * Runs the write tools on files in temporary workspaces and checks messages, receipts and
 * resulting contents. Table cases pair arguments and starting files with an expected text or
 * error, and a factory builds the tool for each workspace root. Separate tests cover links that
 * lead outside, the program's own state folder, receipt budgets, the editor overlay and previews.
 * Several compare a snapshot taken before with one taken after, or look for stray files, to show
 * that a refused or previewed call changed nothing.
 */
#include "tool/builtin/write_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace enc = fileutil::encoding;
namespace tt = tool::testing;

// The same directory serves as the only writable root and as the base of relative paths, so
// "a.txt" resolves inside the permitted area.
writeToolBase writeBaseFor(const std::string& root) {
  writeToolBase b;
  b.roots = {root};
  b.workDir = root;
  return b;
}

ToolPtr makeEditFile(const std::string& root) {
  return std::make_shared<editFile>(writeBaseFor(root));
}
ToolPtr makeMultiEdit(const std::string& root) {
  return std::make_shared<multiEdit>(writeBaseFor(root));
}
// The null overlay sends every write to disk, where the cases can check it.
ToolPtr makeWriteFile(const std::string& root) {
  return std::make_shared<writeFile>(writeBaseFor(root), nullptr);
}

// Includes the byte order mark, from which the encoding is recognised when the file is read back.
std::string utf16LE(std::string_view text) { return enc::Encode(text, enc::Kind::UTF16LEBOM); }

TEST(EditFileTool, Cases) {
  // Longer than the 896 bytes a span gets when one receipt is shown. The cut notice takes 36
  // bytes, its two ellipses being three bytes each; the remaining 860 are split three quarters to
  // one, hence 645 and 215 in the expected text.
  const std::string big_old(1000, 'o');
  // The UTF-16 case also covers line ends: its old_string uses "\n" and still matches "\r\n" in
  // the file, and the replacement is stored with "\r\n" again.
  const tt::ToolCase cases[] = {
      {.name = "replaces once and shows the receipt",
       .args = R"({"path":"a.txt","old_string":"x","new_string":"y"})",
       .before = {{"a.txt", "x\n"}},
       .want_contains = "\nActual replacement receipt after write:\n"
                        "@@ replacement 1 of 1 (1 occurrence(s)) @@\n-x\n+y\n",
       .after = tt::Files{{"a.txt", "y\n"}}},
      {.name = "fuzzy match says so",
       .args = R"({"path":"a.txt","old_string":"a\nb","new_string":"c"})",
       .before = {{"a.txt", "a  \nb\t\n"}},
       .want_contains = " (fuzzy match)\nActual replacement receipt after write:\n"
                        "@@ replacement 1 of 1 (1 occurrence(s), fuzzy match) @@\n-a  \n-b\t\n+c\n",
       .after = tt::Files{{"a.txt", "c\n"}}},
      {.name = "an empty new_string shows <empty>",
       .args = R"({"path":"a.txt","old_string":"x","new_string":""})",
       .before = {{"a.txt", "x\n"}},
       .want_contains = "-x\n+<empty>\n",
       .after = tt::Files{{"a.txt", "\n"}}},
      {.name = "a long replaced text is clipped head and tail",
       .args = R"({"path":"a.txt","old_string":")" + big_old + R"(","new_string":"n"})",
       .before = {{"a.txt", big_old}},
       .want_contains = "-" + std::string(645, 'o') + "\n-…[replacement span truncated]…\n-" +
                        std::string(215, 'o') + "\n+n\n",
       .after = tt::Files{{"a.txt", "n"}}},
      {.name = "UTF-16 keeps its mark and encoding",
       .args = R"({"path":"w.txt","old_string":"grüße\n","new_string":"hallo\n"})",
       .before = {{"w.txt", utf16LE("a\r\ngrüße\r\nb\r\n")}},
       .want_contains = "edited ",
       .after = tt::Files{{"w.txt", utf16LE("a\r\nhallo\r\nb\r\n")}}},
      {.name = "bad arguments", .args = "[1]", .want_error = "invalid args: "},
      {.name = "wrong type", .args = R"({"path":1})", .want_error = "invalid args: "},
      {.name = "missing path", .args = R"({"old_string":"x"})", .want_error = "path is required"},
      {.name = "empty old_string",
       .args = R"({"path":"a.txt","new_string":"y"})",
       .before = {{"a.txt", "x"}},
       .want_error = "old_string is required"},
      {.name = "missing file",
       .args = R"({"path":"nope.txt","old_string":"x","new_string":"y"})",
       .want_error = "read "},
      {.name = "not found",
       .args = R"({"path":"a.txt","old_string":"zzz","new_string":"y"})",
       .before = {{"a.txt", "abc\n"}},
       .want_error = "old_string not found in "},
      {.name = "outside the writable roots",
       .args = R"({"path":"/proc/self/nope","old_string":"x","new_string":"y"})",
       .want_error = "path "},
  };
  for (const tt::ToolCase& c : cases) tt::RunToolCase(c, makeEditFile);
}

// The message must not suggest replace_all, an argument edit_file does not have. The matching
// lines are named by number so the caller can pick more context.
TEST(EditFileTool, NotUniqueOffersNoReplaceAll) {
  tt::Workspace ws;
  ws.Write("a.txt", "k\nk\n");
  auto got = tt::RunTool(*makeEditFile(ws.Root()),
                         R"({"path":"a.txt","old_string":"k","new_string":"v"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "old_string is not unique in " + ws.Path("a.txt") +
                " (2 matches); matching lines include 1, 2; add nearby unique code, not just "
                "repeated separator lines");
}

// Each tool is tried on a path that looks local but passes through a link to another directory.
// The check has to follow links, since the text of "out/secret.txt" alone gives no sign of leaving
// the root.
TEST(WriteTools, LinksOutOfTheWorkspaceAreRefused) {
  testsupport::TempDir outside;
  const std::string target = outside / "secret.txt";
  { std::ofstream(target) << "x\n"; }
  // A starting file whose content begins with "symlink:" is set up as a link to the path that
  // follows.
  const std::string link = "symlink:" + outside.path();
  const tt::ToolCase edit = {
      .name = "edit through a link",
      .args = R"({"path":"out/secret.txt","old_string":"x","new_string":"y"})",
      .before = {{"out", link}},
      .want_error = "path "};
  tt::RunToolCase(edit, makeEditFile);
  const tt::ToolCase write = {.name = "write through a link",
                              .args = R"({"path":"out/new.txt","content":"y"})",
                              .before = {{"out", link}},
                              .want_error = "path "};
  tt::RunToolCase(write, makeWriteFile);
  const tt::ToolCase multi = {
      .name = "multi_edit through a link",
      .args = R"({"path":"out/secret.txt","edits":[{"old_string":"x","new_string":"y"}]})",
      .before = {{"out", link}},
      .want_error = "path "};
  tt::RunToolCase(multi, makeMultiEdit);
  // An error message alone would not prove that nothing was written, so the target is read
  // directly.
  EXPECT_EQ(*fileutil::ReadFile(target), "x\n");
  tt::Workspace ws;
  // The same directory again, this time named by its absolute path and without a link.
  auto got = tt::RunTool(*makeWriteFile(ws.Root()),
                         R"({"path":")" + outside.path() + R"(/direct.txt","content":"y"})");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("is outside the writable roots"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  // A link whose target does not exist yet: writing through it would create the target.
  const tt::ToolCase dangling = {.name = "write through a dangling link",
                                 .args = R"({"path":"planted","content":"y"})",
                                 .before = {{"planted", "symlink:" + outside.path() + "/made"}},
                                 .want_error = "path "};
  tt::RunToolCase(dangling, makeWriteFile);
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
}

// The state folder lies inside the writable root, so the roots alone would allow these writes.
// Only the duved member refuses them, which is why its message is expected and not the one about
// roots.
TEST(WriteTools, StateFolderInsideTheWorkspaceIsRefused) {
  tt::Workspace ws;
  ws.Write(".state/sessions/s1.jsonl", "x\n");
  writeToolBase b = writeBaseFor(ws.Root());
  b.duved = NewSessionDataDuved(ws.Path(".state"), {});
  // Taken after the setup, so it already holds the session file, which must survive all three
  // calls.
  const tt::Files before = ws.Snapshot();
  const std::vector<std::pair<ToolPtr, std::string>> calls = {
      {std::make_shared<writeFile>(b, nullptr),
       R"({"path":".state/sessions/s1.jsonl","content":"y"})"},
      {std::make_shared<editFile>(b),
       R"({"path":".state/sessions/s1.jsonl","old_string":"x","new_string":"y"})"},
      {std::make_shared<multiEdit>(b),
       R"({"path":".state/sessions/s1.jsonl","edits":[{"old_string":"x","new_string":"y"}]})"},
  };
  for (const auto& [t, args] : calls) {
    SCOPED_TRACE(t->Name());
    auto got = tt::RunTool(*t, args);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("inside Kestovan's own session/state data"),
              std::string::npos)
        << got.error().Message();
  }
  EXPECT_TRUE(tt::SameFiles(before, ws.Snapshot()));
}

// The first case adds up to 3: one a becomes b, then both b's become c. In the failing cases the
// position counts from 1, so an empty second step is "edit 2".
TEST(MultiEditTool, Cases) {
  const tt::ToolCase cases[] = {
      {.name = "steps see earlier steps",
       .args = R"({"path":"a.txt","edits":[{"old_string":"a","new_string":"b"},)"
               R"({"old_string":"b","new_string":"c","replace_all":true}]})",
       .before = {{"a.txt", "a b\n"}},
       .want_contains = ": 2 edits applied (3 total replacements)\nActual replacement receipt",
       .after = tt::Files{{"a.txt", "c c\n"}}},
      {.name = "second step fails, file untouched",
       .args = R"({"path":"a.txt","edits":[{"old_string":"a","new_string":"b"},)"
               R"({"old_string":"zzz","new_string":"c"}]})",
       .before = {{"a.txt", "a\n"}},
       .want_error = "edit 2: old_string not found in "},
      {.name = "an empty step",
       .args = R"({"path":"a.txt","edits":[{"old_string":"a","new_string":"b"},{}]})",
       .before = {{"a.txt", "a\n"}},
       .want_error = "edit 2: old_string is required"},
      {.name = "no edits",
       .args = R"({"path":"a.txt","edits":[]})",
       .want_error = "edits must not be empty"},
      {.name = "edits of the wrong type",
       .args = R"({"path":"a.txt","edits":{}})",
       .want_error = "invalid args: "},
  };
  for (const tt::ToolCase& c : cases) tt::RunToolCase(c, makeMultiEdit);
}

// Unlike edit_file, this tool has a replace_all argument, so the message offers it. The "edit 1: "
// prefix is present even with a single step.
TEST(MultiEditTool, NotUniqueOffersReplaceAll) {
  tt::Workspace ws;
  ws.Write("a.txt", "k\nk\n");
  auto got = tt::RunTool(*makeMultiEdit(ws.Root()),
                         R"({"path":"a.txt","edits":[{"old_string":"k","new_string":"v"}]})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("edit 1: old_string is not unique in "));
  EXPECT_TRUE(got.error().Message().ends_with(", or set replace_all if every match should change"));
}

// Checks the complete result text, including the omission notice between the first and the last
// section.
TEST(MultiEditTool, FiveStepsShowFirstAndLastReceipts) {
  tt::Workspace ws;
  ws.Write("a.txt", "1 2 3 4 5\n");
  std::string args = R"({"path":"a.txt","edits":[)";
  for (int i = 1; i <= 5; ++i) {
    // Doubled braces stand for literal ones in the format string; the first plain pair takes the
    // separating comma. For i = 2 this yields ,{"old_string":"2","new_string":"n2"}. Every digit
    // stays unique throughout, because "n1" brings in no other digit.
    args += fmt::format(R"({}{{"old_string":"{}","new_string":"n{}"}})", i > 1 ? "," : "", i, i);
  }
  args += "]}";
  auto got = tt::RunTool(*makeMultiEdit(ws.Root()), args);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "multi_edit " + ws.Path("a.txt") +
                      ": 5 edits applied (5 total replacements)\n"
                      "Actual replacement receipt after write:\n"
                      "@@ replacement 1 of 5 (1 occurrence(s)) @@\n-1\n+n1\n"
                      "\n…[3 intermediate replacement receipt(s) omitted]…\n\n"
                      "@@ replacement 5 of 5 (1 occurrence(s)) @@\n-5\n+n5\n");
  EXPECT_EQ(*ws.Read("a.txt"), "n1 n2 n3 n4 n5\n");
}

// Calls the rendering directly, with receipts larger than an edit in the other tests would
// produce.
TEST(PostWriteReceipts, BudgetsAndSuffixes) {
  EXPECT_EQ(withActualPostWriteReceipts("r", {}), "r");
  const std::string long_text(3000, 'x');
  // The first receipt is fuzzy with 3 occurrences and needs the long suffix; the second has a
  // count of 0, which must print as 1.
  std::vector<editReplacementReceipt> two = {
      {long_text, long_text, 3, true},
      {"a", "b", 0, false},
  };
  // Of the 448 bytes the cut notice takes 36, leaving 412; three quarters of that are the 309
  // characters expected at the head.
  std::string out = renderPostWriteReceipts(two);
  // Two shown receipts: 448 bytes per span.
  EXPECT_TRUE(
      out.starts_with("@@ replacement 1 of 2 (3 occurrence(s), fuzzy match, first matched "
                      "sample shown) @@\n-" +
                      std::string(309, 'x') + "\n-…"));
  EXPECT_NE(out.find("\n@@ replacement 2 of 2 (1 occurrence(s)) @@\n-a\n+b\n"), std::string::npos);
  // Two copies of the same receipt, each with 6001 bytes of old text. Besides the size, the inner
  // line break matters, since every line gets a marker the span budget does not count.
  std::vector<editReplacementReceipt> huge(2, {long_text + "\n" + long_text, "y", 1, false});
  out = renderPostWriteReceipts(huge);
  EXPECT_LE(out.size(), 2048u);
  // A single receipt gets 896 bytes per span; with both spans full that is 1792, leaving 256 for
  // header and markers.
  std::vector<editReplacementReceipt> one(1, {long_text, long_text + "\n" + long_text, 1, false});
  out = renderPostWriteReceipts(one);
  EXPECT_LE(out.size(), 2048u);
}

// Stands in for an editor client: it claims every write as handled and only remembers it. Whatever
// it receives must therefore not show up on disk.
class RecordingOverlay final : public FileOverlay {
 public:
  ReadResult ReadTextFile(const base::Context&, const std::string&) override { return {}; }
  WriteResult WriteTextFile(const base::Context&, const std::string& path,
                            std::string_view content) override {
    // Guards the map in case calls arrive from different threads.
    std::lock_guard lock(mu);
    writes[path] = std::string(content);
    return {.handled = true};
  }
  std::mutex mu;
  std::map<std::string, std::string> writes;
};

// Byte counts refer to the UTF-8 content: "hé\n" is 4 because é takes two bytes, and "neu\n" is 4
// although the file is stored as UTF-16.
TEST(WriteFileTool, Cases) {
  const tt::ToolCase cases[] = {
      {.name = "new file in new folders",
       .args = R"({"path":"a/b/c.txt","content":"hé\n"})",
       .want_contains = "wrote 4 bytes to ",
       .after = tt::Files{{"a/b/c.txt", "hé\n"}}},
      {.name = "UTF-16 with mark stays UTF-16",
       .args = R"({"path":"w.txt","content":"neu\n"})",
       .before = {{"w.txt", utf16LE("alt\n")}},
       .want_contains = "wrote 4 bytes to ",
       .after = tt::Files{{"w.txt", utf16LE("neu\n")}}},
      {.name = "missing path", .args = R"({"content":"x"})", .want_error = "path is required"},
      {.name = "outside the roots",
       .args = R"({"path":"/proc/self/x","content":"x"})",
       .want_error = "path "},
  };
  for (const tt::ToolCase& c : cases) tt::RunToolCase(c, makeWriteFile);
}

// The stored bytes are UTF-16 and the argument is UTF-8, so the texts can only be found equal
// after decoding.
TEST(WriteFileTool, SameContentWritesNothing) {
  tt::Workspace ws;
  ws.Write("a.txt", utf16LE("same\n"));
  // Access and modification time are both set to second 1000, far in the past. Any rewrite would
  // move the modification time to the present, and the check below would see it.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, ws.Path("a.txt").c_str(), old_times, 0), 0);
  auto got = tt::RunTool(*makeWriteFile(ws.Root()), R"({"path":"a.txt","content":"same\n"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, ws.Path("a.txt") + " already contains the exact content; no changes made");
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

// The file with a byte order mark must bypass the client, which receives bare text and would have
// no mark to store. All three calls still report the same kind of message.
TEST(WriteFileTool, OverlayTakesNewAndPlainFilesOnly) {
  tt::Workspace ws;
  ws.Write("plain.txt", "old\n");
  ws.Write("bom.txt", "\xEF\xBB\xBFold\n");
  auto overlay = std::make_shared<RecordingOverlay>();
  writeFile tool(writeBaseFor(ws.Root()), overlay);
  for (const char* name : {"new.txt", "plain.txt", "bom.txt"}) {
    auto got = tt::RunTool(tool, fmt::format(R"({{"path":"{}","content":"new\n"}})", name));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "wrote 4 bytes to " + ws.Path(name));
  }
  // Comparing the whole map also proves that bom.txt was not offered to the client.
  EXPECT_EQ(overlay->writes, (std::map<std::string, std::string>{{ws.Path("new.txt"), "new\n"},
                                                                 {ws.Path("plain.txt"), "new\n"}}));
  // Disk contents show the route taken: new.txt was not created and plain.txt is still old, while
  // bom.txt was rewritten with its mark.
  EXPECT_FALSE(ws.Read("new.txt"));
  EXPECT_EQ(*ws.Read("plain.txt"), "old\n");
  EXPECT_EQ(*ws.Read("bom.txt"), "\xEF\xBB\xBFnew\n");
}

// Covers all three tools on a UTF-16 file, so the old text in a diff must appear decoded.
TEST(WriteTools, PreviewsNeverWrite) {
  tt::Workspace ws;
  ws.Write("a.txt", utf16LE("one\ntwo\n"));
  const tt::Files before = ws.Snapshot();

  auto create = makeWriteFile(ws.Root());
  // Previewer is a separate base class beside Tool, so it has to be reached through a cast at run
  // time.
  auto* pw = dynamic_cast<Previewer*>(create.get());
  ASSERT_NE(pw, nullptr);
  // The folder "sub" does not exist either. The preview reports a creation without making it,
  // which the final snapshot comparison confirms.
  auto c = pw->Preview(R"({"path":"sub/n.txt","content":"x\n"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Kind, "create");
  EXPECT_EQ(c->Added, 1);
  c = pw->Preview(R"({"path":"a.txt","content":"one\n"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, "modify");
  EXPECT_EQ(c->OldText, "one\ntwo\n");
  EXPECT_EQ(c->Removed, 1);
  // Previews do not check confinement.
  EXPECT_TRUE(pw->Preview(R"({"path":"/proc/self/nope/x","content":"x"})"));

  auto edit = makeEditFile(ws.Root());
  c = dynamic_cast<Previewer&>(*edit).Preview(
      R"({"path":"a.txt","old_string":"two","new_string":"2"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Kind, "modify");
  EXPECT_EQ(c->NewText, "one\n2\n");
  EXPECT_NE(c->Diff.find("-two\n+2\n"), std::string::npos);
  // A preview must report an old_string that does not occur, just as the real edit would.
  EXPECT_FALSE(dynamic_cast<Previewer&>(*edit).Preview(
      R"({"path":"a.txt","old_string":"zzz","new_string":"2"})"));

  auto multi = makeMultiEdit(ws.Root());
  c = dynamic_cast<Previewer&>(*multi).Preview(
      R"({"path":"a.txt","edits":[{"old_string":"one","new_string":"1"},{"old_string":"two","new_string":"2"}]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->OldText, "one\ntwo\n");
  EXPECT_EQ(c->NewText, "1\n2\n");
  // Compared only at the end, so a single check covers all the previews above.
  EXPECT_TRUE(tt::SameFiles(before, ws.Snapshot()));
}

// An empty root is enough here, because only names, flags and schemas are read and no file is
// touched.
TEST(WriteTools, Contracts) {
  for (const ToolPtr& t : {makeWriteFile(""), makeEditFile(""), makeMultiEdit("")}) {
    SCOPED_TRACE(t->Name());
    EXPECT_FALSE(t->ReadOnly());
    // The schemas are joined by hand from string pieces, so a lost brace or comma would show up
    // only when they are parsed.
    auto schema = base::ParseJson(t->Schema());
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)["type"], "object");
    EXPECT_TRUE((*schema)["required"].is_array());
  }
  auto multi = base::ParseJson(makeMultiEdit("")->Schema());
  EXPECT_EQ((*multi)["properties"]["edits"]["minItems"], 1);
  EXPECT_EQ((*multi)["properties"]["edits"]["items"]["properties"]["replace_all"]["type"],
            "boolean");
}

}  // namespace
}  // namespace kestovan::tool::builtin
