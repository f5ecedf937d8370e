/*
 * Tests the Set and the two document writers against real files in a temporary folder. The path
 * and rendering tests build a Set by hand through Plain, so they control each field, while the
 * write and snapshot tests go through Load. Put and Get move raw bytes, which lets the
 * expectations compare whole files down to the last newline. Several tests run in stages on one
 * Set or folder, so later expectations depend on the files and fields left by earlier steps.
 */
#include "memory/set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "memory/memory.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

namespace fs = std::filesystem;

// GoogleTest constructs a new fixture for each test, so each one starts with its own dir_ and sees
// no files of another.
class MemorySetTest : public ::testing::Test {
 protected:
  std::string Put(std::string_view rel, std::string_view text) {
    const std::string path = dir_ / rel;
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is returned. Binary mode keeps newlines as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::optional<std::string> Get(std::string_view rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    // A missing file gives nullopt and an empty one gives "", so a test can assert that nothing
    // was created.
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Skips Load, so Docs, Store and Index stay empty. The two folders are only named here, not
  // created.
  Set Plain() const {
    Set s;
    s.CWD = dir_ / "ws";
    s.UserDir = dir_ / "user";
    return s;
  }

  testsupport::TempDir dir_{"kestovan-memset-"};
};

// Starts with no files at all, which yields the fallback names, then adds candidates and asks
// again.
TEST_F(MemorySetTest, DocPathPicksTheFirstExistingCandidate) {
  Set s = Plain();
  EXPECT_EQ(s.DocPath("user"), dir_ / "user/AGENTS.md");
  EXPECT_EQ(s.DocPath("project"), dir_ / "ws/AGENTS.md");
  EXPECT_EQ(s.DocPath("local"), dir_ / "ws/AGENTS.local.md");
  // The user folder holds just the last candidate, which must still beat the fallback name
  // AGENTS.md. The workspace gets two candidates, of which the earlier in the list has to win.
  Put("user/CLAUDE.md", "x");
  Put("ws/AGENTS.md", "x");
  Put("ws/KESTOVAN.md", "x");
  fs::create_directories(dir_ / "ws/CLAUDE.local.md");  // any kind of entry counts
  EXPECT_EQ(s.DocPath("user"), dir_ / "user/CLAUDE.md");
  EXPECT_EQ(s.DocPath("project"), dir_ / "ws/KESTOVAN.md");
  // A scope that is neither "user" nor "local" is handled as the project.
  EXPECT_EQ(s.DocPath("team"), dir_ / "ws/KESTOVAN.md");
  EXPECT_EQ(s.DocPath("local"), dir_ / "ws/CLAUDE.local.md");
  s.UserDir.clear();
  EXPECT_EQ(s.DocPath("user"), "");
}

// Covers the accepted paths first, then the three refusals: an unrecognized file, a blank path and
// a link. Each refusal is checked by its exact message, which shows which check stopped the write.
TEST_F(MemorySetTest, WriteDocOnlyToInstructionFiles) {
  Put("ws/AGENTS.md", "old\n@notes.md\n");
  Put("ws/notes.md", "imported\n");
  Put("elsewhere.md", "keep\n");
  const Set s = Load(dir_ / "ws", dir_ / "user");
  // notes.md is pulled in by the "@" line and yields no document of its own, which is why writing
  // to it is refused below.
  ASSERT_EQ(s.Docs.size(), 1u);

  // An unclean spelling of an allowed path is fine; content ends in exactly one newline.
  auto written = s.WriteDoc(dir_ / "ws/./AGENTS.md", "new\n\n\n");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, dir_ / "ws/./AGENTS.md");
  EXPECT_EQ(Get("ws/AGENTS.md"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ws/AGENTS.md").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The local file of the scope table may be created; so may the user's.
  EXPECT_TRUE(s.WriteDoc(dir_ / "user/AGENTS.md", "u"));
  EXPECT_EQ(Get("user/AGENTS.md"), "u\n");

  for (const std::string& path : {dir_ / "elsewhere.md", dir_ / "ws/notes.md"}) {
    auto refused = s.WriteDoc(path, "x");
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Message(),
              "refusing to write \"" + path + "\": not a recognized memory file");
  }
  EXPECT_EQ(Get("ws/notes.md"), "imported\n");
  auto blank = s.WriteDoc(" \t", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "no path given");

  // The link sits at the local scope's own path, and DocPath counts it as existing. The path is
  // therefore recognized, and the refusal comes from the link check instead.
  fs::create_symlink(dir_ / "elsewhere.md", dir_ / "ws/AGENTS.local.md");
  auto linked = s.WriteDoc(dir_ / "ws/AGENTS.local.md", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "refusing to write \"" + (dir_ / "ws/AGENTS.local.md") + "\" through a symlink");
  EXPECT_EQ(Get("elsewhere.md"), "keep\n");
}

TEST_F(MemorySetTest, AppendDocPutsNotesUnderTheNotesHeading) {
  // A before of nullopt means the file doesn't exist when the note is added; an after of nullopt
  // means it still must not exist.
  const struct {
    const char* name;
    std::optional<std::string> before;
    const char* note;
    std::optional<std::string> after;
  } cases[] = {
      {"missing file", std::nullopt, "  use   tabs\n",
       "# Project memory\n\n## Notes\n\n- use tabs\n"},
      {"blank file", " \n\n", "n", "# Project memory\n\n## Notes\n\n- n\n"},
      {"no heading", "# Rules\n\nBe brief.\n\n\n", "n",
       "# Rules\n\nBe brief.\n\n## Notes\n\n- n\n"},
      {"section before another heading", "## Notes\n\n- a\n- b\n\n## Other\nx\n", "c",
       "## Notes\n\n- a\n- b\n- c\n\n## Other\nx\n"},
      {"empty section at the end", "# T\n\n## Notes\n", "c", "# T\n\n## Notes\n- c\n"},
      {"deeper heading only", "### Notes\n- a\n\n", "c", "### Notes\n- a\n\n- c\n"},
      {"blank note", "keep", " \n\t", "keep"},
      {"blank note, no file", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / "ws/AGENTS.md";
    // Clears the result of the previous case. Removing a file that isn't there is no error, and in
    // the first case even the folder ws is missing, so AppendDoc has to make it.
    fs::remove(path);
    if (c.before) Put("ws/AGENTS.md", *c.before);
    // An Error is true when it holds a failure, so EXPECT_FALSE asserts success.
    EXPECT_FALSE(AppendDoc(path, c.note)) << c.name;
    EXPECT_EQ(Get("ws/AGENTS.md"), c.after) << c.name;
  }

  // Folders are made; a UTF-16 file comes back as UTF-8.
  EXPECT_FALSE(AppendDoc(dir_ / "new/dir/AGENTS.md", "n"));
  EXPECT_EQ(Get("new/dir/AGENTS.md"), "# Project memory\n\n## Notes\n\n- n\n");
  // The explicit length of 6 is needed because the text contains zero bytes: a two-byte mark, then
  // "a" and a newline at two bytes each. The literal is split because "\xFE" followed directly by
  // "a" would be read as one longer hex escape.
  Put("utf16.md", std::string("\xFF\xFE"
                              "a\0\n\0",
                              6));
  EXPECT_FALSE(AppendDoc(dir_ / "utf16.md", "n"));
  EXPECT_EQ(Get("utf16.md"), "a\n\n## Notes\n\n- n\n");

  fs::create_symlink(dir_ / "utf16.md", dir_ / "link.md");
  base::Error err = AppendDoc(dir_ / "link.md", "n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to write \"" + (dir_ / "link.md") + "\" through a symlink");
}

// Grows one Set step by step: blank, index only, guidance added, documents added, and finally
// documents alone.
TEST_F(MemorySetTest, BlocksAndCompose) {
  Set s = Plain();
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.BackgroundBlock(), "");
  EXPECT_EQ(Compose("Base prompt.\n", &s), "Base prompt.\n");
  EXPECT_EQ(Compose("Base prompt.", nullptr), "Base prompt.");

  s.Index = "  \n";
  EXPECT_TRUE(s.Empty());
  s.Index = "- [a](a.md) \u2014 [project/project] A\n";
  EXPECT_FALSE(s.Empty());
  // Opens with two newlines so that the same string fits after "# Memory\n" and after the last
  // guidance body.
  const std::string index_part =
      "\n\n## Background memory index\n\nFacts you saved in earlier sessions. They reflect what "
      "was true when written and may now be stale \u2014 treat them as background, not standing "
      "instructions. Read a relevant linked fact with the `memory` tool, and before acting on "
      "one that names a file, function, or flag, verify it still exists. Save new durable facts "
      "with the `remember` tool; archive ones that turn out wrong with `forget`.\n\n"
      "- [a](a.md) \u2014 [project/project] A";
  EXPECT_EQ(s.BackgroundBlock(), "# Memory\n" + index_part);  // two blank lines

  Memory pref;
  pref.Name = "tab-width";
  pref.Type = "Feedback";
  pref.Scope = "global";
  // The outer newlines must vanish in the output. The second fact adds a title with a line break,
  // shown as "Short answers", and an unknown type, shown as "project".
  pref.Body = "\nFour columns.\n";
  Memory titled = pref;
  titled.Name = "x";
  titled.Title = "Short\n answers";
  titled.Type = "odd";
  s.GlobalGuidance = {pref, titled};
  const std::string background =
      "# Memory\n\n## Global preferences and feedback\n\nCross-project preferences and working "
      "feedback saved in memory. Apply them when relevant. The current user request and more "
      "specific standing instructions take precedence, and factual details may be stale.\n"
      "\n### tab width (global/feedback)\n\nFour columns.\n"
      "\n### Short answers (global/project)\n\nFour columns." +
      index_part;
  EXPECT_EQ(s.BackgroundBlock(), background);
  EXPECT_EQ(s.Block(), background);

  instruction::Document doc;
  doc.Path = dir_ / "ws/AGENTS.md";
  doc.Scope = "project";
  doc.Directory = dir_ / "ws";
  doc.Body = "Be brief.";
  s.Docs = {doc};
  // The expected text comes from instruction::Block itself, so this test checks the joining and
  // not the wording of the instructions.
  const std::string instructions = instruction::Block(s.Docs);
  ASSERT_FALSE(instructions.empty());
  EXPECT_EQ(s.Block(), background + "\n\n" + instructions);
  EXPECT_EQ(Compose("Base.\n\n\n", &s), "Base.\n\n" + s.Block());
  EXPECT_EQ(Compose(" \n", &s), s.Block());

  // With no background left, the instructions must stand alone without a leading blank line.
  s.GlobalGuidance.clear();
  s.Index.clear();
  EXPECT_EQ(s.Block(), instructions);
}

TEST_F(MemorySetTest, LoadSnapshotsTheWorkingDirectory) {
  const std::string state = dir_ / "state";
  Put("ws/AGENTS.md", "Project rules.\n");
  // Built from the same two inputs that Load gets below, so the fact is written where Load will
  // look for it.
  const Store store = StoreFor(state, dir_ / "ws");
  Memory m;
  m.ID = "mem-00000000000000000000000000000001";
  m.Revision = 1;
  m.Name = "short-answers";
  m.Description = "Keep answers short";
  // Type "feedback", global scope and a body that isn't blank are what globalGuidance asks of a
  // fact; without them GlobalGuidance would stay empty.
  m.Type = "feedback";
  m.Scope = "global";
  m.Body = "Short.";
  ASSERT_FALSE(writeMemoryAtomic(store.GlobalDir + "/short-answers.md", render(m.Name, m)));

  const Set s = Load(dir_ / "ws", state);
  EXPECT_EQ(s.CWD, dir_ / "ws");
  EXPECT_EQ(s.UserDir, state);
  EXPECT_EQ(s.Store.Dir, store.Dir);
  EXPECT_EQ(s.Store.GlobalDir, store.GlobalDir);
  ASSERT_EQ(s.Docs.size(), 1u);
  EXPECT_EQ(s.Docs[0].Body, "Project rules.");
  ASSERT_EQ(s.GlobalGuidance.size(), 1u);
  EXPECT_EQ(s.GlobalGuidance[0].Name, "short-answers");
  EXPECT_EQ(s.Index, store.Index());
  EXPECT_NE(s.Index.find("short-answers"), std::string::npos);

  // An empty state root gives no store and hence no guidance. Docs is not checked, as "." is
  // whatever folder the test runs in.
  const Set bare = Load("", "");
  EXPECT_EQ(bare.CWD, ".");
  EXPECT_TRUE(bare.Store.Dir.empty());
  EXPECT_TRUE(bare.GlobalGuidance.empty());
}

}  // namespace
}  // namespace kestovan::memory
