// "/skills" in the built chat under tmux, as a person types: disabling a skill writes the user
// configuration and rebuilds the session, "new" writes a skill file, and the manager rescans and
// deletes a folder skill from its detail view.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chat_harness.h"

namespace kestovan::clitest {
namespace {

// Drives the chat in a tmux pane and checks both the text it shows and the files it leaves behind.
// Each test puts its skills on disk before the session starts, so the program finds them at
// startup. After that, every command or key is followed by a wait for pane text, and the files are
// read only once the program has reported the action. Ctrl-D ends each session, and the exit code
// is checked last.
class SkillPickerE2ETest : public ChatTest {
 protected:
  fs::path Skills() const { return fs::path(work()) / ".kestovan" / "skills"; }
  void AddSkill(const std::string& name, const std::string& description) {
    fs::create_directories(Skills() / name);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // session can read it.
    std::ofstream(Skills() / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << description << "\n---\n\nDo " << name
        << ".\n";
  }
  // Whether a line of the pane, blanks at its ends aside, is exactly line.
  static bool HasLine(const std::string& pane, std::string_view line) {
    std::istringstream in(pane);
    for (std::string l; std::getline(in, l);) {
      const size_t from = l.find_first_not_of(' ');
      const size_t to = l.find_last_not_of(' ');
      // A blank line gives npos, which must be ruled out first because substr would throw on it.
      // For "  ab " from is 2 and to is 3, so two characters, "ab", are compared.
      if (from != std::string::npos && std::string_view(l).substr(from, to - from + 1) == line) {
        return true;
      }
    }
    return false;
  }
  // The process id keeps parallel runs apart; within one process each test must pass a different
  // name.
  std::string Socket(std::string_view name) const {
    return "kestovan-skills-" + std::string(name) + "-" + std::to_string(getpid());
  }
};

TEST_F(SkillPickerE2ETest, DisableRefreshesTheSessionAndNewWritesAFile) {
  // No replies are scripted, because the test types only slash commands.
  StartVendor(R"({"/v1/chat/completions": []})");
  AddSkill("foo", "Does foo");
  Tmux tmux(Socket("toggle"));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();

  tmux.TypeLine("/skills disable foo");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"› /skills disable foo", "disabled skill foo — refreshing session",
                             "switched to m1 (conversation carried over; prompt cache resets)"});
  })) << tmux.Capture();
  const std::string saved = FileText(fs::path(home()) / "config.toml");
  const size_t table = saved.find("\n[skills]\n");
  ASSERT_NE(table, std::string::npos) << saved;
  const size_t key = saved.find("disabled_skills = [\"foo\"]", table);
  // The search from table + 1 skips this header's own newline and finds the next table. With no
  // next table it gives npos, which any real position is below; a missing key is npos itself and
  // fails.
  EXPECT_LT(key, saved.find("\n[", table + 1)) << saved;

  tmux.TypeLine("/skills enable nope");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"skill enable: unknown skill: nope"});
  })) << tmux.Capture();
  EXPECT_EQ(FileText(fs::path(home()) / "config.toml"), saved);

  tmux.TypeLine("/skills new bar");
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"created skill \"bar\" at"});
  })) << tmux.Capture();
  EXPECT_TRUE(fs::exists(Skills() / "bar" / "SKILL.md"));

  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

TEST_F(SkillPickerE2ETest, ManagerRescansAndDeletesAFolderSkill) {
  StartVendor(R"({"/v1/chat/completions": []})");
  AddSkill("aaa-doomed", "Goes away");
  AddSkill("keep", "Stays");
  Tmux tmux(Socket("manager"));
  tmux.NewSession(work(), TmuxChatCommand());
  ASSERT_TRUE(tmux.WaitFor(PaneHasPrompt)) << tmux.Capture();

  tmux.TypeLine("/skills");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane,
                      {"Manage skills", "Project skills", "aaa-doomed", "keep", "Esc cancel"});
  })) << tmux.Capture();
  tmux.Keys({"r"});
  // "Manage skills" was on screen before the key, so only "skills rescanned" proves that the
  // rescan ran.
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"skills rescanned", "Manage skills"});
  })) << tmux.Capture();

  // The first row is the project skill "aaa-doomed": its details, "Delete skill", confirmed.
  tmux.Keys({"l"});
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"/aaa-doomed", "Toggle enabled", "Delete skill"});
  })) << tmux.Capture();
  // Sent apart from Enter, since a menu reads one key per read.
  tmux.Keys({"j"});
  tmux.Keys({"Enter"});
  // The confirmation names the resolved folder that would go.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return PaneHasAll(pane, {"Delete skill /aaa-doomed?", ".kestovan/skills/aaa-doomed", "Cancel"});
  })) << tmux.Capture();
  tmux.Keys({"y"});
  EXPECT_TRUE(tmux.WaitFor([](const std::string& pane) {
    // Waiting for the menu as well makes sure that Escape below reaches the manager.
    return HasLine(pane, "· deleted skill aaa-doomed") && PaneHasAll(pane, {"Manage skills"});
  })) << tmux.Capture();
  EXPECT_FALSE(fs::exists(Skills() / "aaa-doomed"));
  EXPECT_TRUE(fs::exists(Skills() / "keep" / "SKILL.md"));

  tmux.Keys({"Escape"});
  // The manager must be gone before Ctrl-D, so that the key reaches the chat.
  ASSERT_TRUE(tmux.WaitFor([](const std::string& pane) {
    return pane.find("Manage skills") == std::string::npos;
  })) << tmux.Capture();
  tmux.Keys({"C-d"});
  EXPECT_EQ(TmuxExitCode(), 0) << FileText(dir_ / "tmux-err");
}

}  // namespace
}  // namespace kestovan::clitest
