/*
 * Runs the save functions against real files in a temporary environment and checks what ends up on
 * disk. A typical case writes a file, loads it for editing, changes the Config in memory, saves it
 * and then compares the exact text, the decoded values, or the mode and inode. The user file is
 * rendered whole from the Config, while a project file that already has text gets only the changes
 * merged in, so its comments and layout matter. Further cases cover refusals, which must leave the
 * file as it was, the edit locks, symbolic links and the small writers that change a single key.
 */
#include "config/edit/save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/accessors.h"
#include "config/edit/template.h"
#include "config/editlock.h"
#include "config/flock_holder_testing.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class SaveTest : public testenv::LoadEnvTest {
 protected:
  // Masking with 0777 drops the file type bits, so results compare directly with modes such as
  // 0600. stat follows a symbolic link, so for a link this is the mode of its target.
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // Tells a skipped save from a rewrite with equal text: a different inode means that a new file
  // has taken the place of the old one.
  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  // Loads the project file for editing, changes it and saves it back.
  std::string EditProject(const std::function<void(Config&)>& change,
                          std::string_view goos = "linux") {
    auto loaded = loadForEditStrict(ProjectFile(), false);
    EXPECT_TRUE(loaded) << loaded.error().Message();
    // EXPECT_TRUE does not stop the function, and ASSERT cannot be used in one that returns a
    // value. Without this return, the next line would read the config of a failed load.
    if (!loaded) return {};
    change(loaded->config);
    // The platform is passed as plain text, so the Windows clean-up can be tested on any host.
    base::Error err = saveProjectIncrementalResolved(base::Background(), loaded->config,
                                                     ProjectFile(), ProjectFile(), goos);
    EXPECT_FALSE(err) << err.Message();
    return Read(ProjectFile());
  }
  // Decodes over Default(), so a key missing from the text shows its default value. A check on a
  // decoded value therefore proves that the key was written only where the expected value differs
  // from the default.
  static Config Decoded(const std::string& text) {
    Config c = Default();
    auto meta = DecodeTOML(text, c);
    EXPECT_TRUE(meta.has_value()) << meta.error().Message() << "\n" << text;
    return c;
  }
};

TEST_F(SaveTest, UserFileIsTheWholeTemplate) {
  // The comment exists only in the text, while default_model is loaded into cfg. The save below
  // loses the first and keeps the second.
  Write(UserFile(), "# my own note\ndefault_model = \"x\"\n");
  Config cfg = LoadForEditWithoutCredentials(UserFile());
  cfg.desktop.language = "zh";
  cfg.sandbox.network = false;
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE here and below means that
  // the save succeeded.
  ASSERT_FALSE(SaveTo(base::Background(), &cfg, UserFile()));
  const std::string text = Read(UserFile());
  // Equality with a fresh rendering of the same cfg shows that nothing of the old text was merged
  // in.
  EXPECT_EQ(text, RenderTOMLForScope(&cfg, "user"));
  EXPECT_THAT(text, Not(HasSubstr("# my own note")));
  // The user file is readable by its owner alone, whereas project files are saved with 0644.
  EXPECT_EQ(ModeOf(UserFile()), 0600u);
  const Config back = Decoded(text);
  EXPECT_EQ(back.desktop.language, "zh");
  EXPECT_FALSE(back.sandbox.network);
  EXPECT_EQ(back.default_model, "x");
}

TEST_F(SaveTest, NewOrEmptyProjectFileGetsTheProjectTemplate) {
  Config cfg = Default();
  cfg.ui.theme = "dark";
  // The first pass saves where no file exists, the second over a file of zero bytes. With no text
  // to preserve, both must give the full template instead of a merge.
  for (const bool empty_file : {false, true}) {
    // Removing a missing file is no error, so the first pass may run this too. The second pass
    // needs it to get rid of the file saved by the first.
    fs::remove(ProjectFile());
    if (empty_file) Write(ProjectFile(), "");
    ASSERT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
    EXPECT_EQ(Read(ProjectFile()), RenderTOMLForScope(&cfg, "project"));
    EXPECT_EQ(ModeOf(ProjectFile()), 0644u);
  }
}

TEST_F(SaveTest, UnchangedProjectFileIsNotWritten) {
  // Settings the delta does not write, and a table whose values are unchanged.
  const std::string text =
      "# mine\n[desktop]\nlanguage = \"zh\"\n\n[ui]\ntheme = \"dark\"   # kept\n";
  Write(ProjectFile(), text);
  // Taken after Write and before the save, so that only the save can account for a difference.
  const ino_t before = InodeOf(ProjectFile());
  Config cfg = LoadForEditWithoutCredentials(ProjectFile());
  ASSERT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
  // The inode shows that the file was not replaced, and the text check below shows that it was not
  // changed in place either.
  EXPECT_EQ(InodeOf(ProjectFile()), before);
  EXPECT_EQ(Read(ProjectFile()), text);

  // A top-level config_version is rewritten at every save, its inline comment dropped.
  Write(ProjectFile(), "config_version = 5 # the schema\n" + text);
  // Loaded anew so that cfg matches the text just written, which leaves the version line as the
  // only reason to save.
  cfg = LoadForEditWithoutCredentials(ProjectFile());
  const ino_t versioned = InodeOf(ProjectFile());
  ASSERT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
  // Here the inode must differ: the save puts a new file in place although no setting was changed.
  EXPECT_NE(InodeOf(ProjectFile()), versioned);
  EXPECT_EQ(Read(ProjectFile()), "config_version = 5\n" + text);
}

// A hand-written file: comments above and in tables, CRLF line ends, a multi-line allow list
// with comments, a dotted key and an array of tables split by another table. Only the table the
// change touches is rewritten; every other byte stays.
TEST_F(SaveTest, HandWrittenProjectFileKeepsItsText) {
  // The two [[providers]] runs are separated by [permissions], [sandbox] and [tools]. This lets
  // the test tell a save that leaves both runs alone from one that has to join them.
  const std::string text =
      "# Project settings\r\n"
      "default_model = \"gw/m1\"\r\n"
      "\r\n"
      "# Look\r\n"
      "[ui]\r\n"
      "theme = \"dark\" # dark rooms\r\n"
      "\r\n"
      "[[providers]]\r\n"
      "name = \"gw\"\r\n"
      "kind = \"openai\"\r\n"
      "base_url = \"https://gw.example/v1\"\r\n"
      "models = [\"m1\"]\r\n"
      "api_key_env = \"GW_KEY\"\r\n"
      "\r\n"
      "# Rules\r\n"
      "[permissions]\r\n"
      "allow = [\r\n"
      "  \"Bash(ls)\", # listing\r\n"
      "  \"Read\",\r\n"
      "]\r\n"
      "\r\n"
      "[sandbox]\r\n"
      "network = false\r\n"
      "\r\n"
      "[tools]\r\n"
      "shell.prefer = \"bash\"\r\n"
      "\r\n"
      "[[providers]]\r\n"
      "name = \"gw2\"\r\n"
      "kind = \"openai\"\r\n"
      "base_url = \"https://gw2.example/v1\"\r\n"
      "models = [\"m2\"]\r\n"
      "api_key_env = \"GW2_KEY\"\r\n";
  Write(ProjectFile(), text);
  const std::string saved = EditProject([](Config& c) { c.ui.theme = "light"; });
  // [ui] is replaced as a whole (its comment line inside goes); the providers, written as one
  // run, replace the first run and the later run goes.
  const Config back = Decoded(saved);
  EXPECT_EQ(back.ui.theme, "light");
  ASSERT_EQ(back.providers.size(), 2u);
  EXPECT_EQ(back.providers[1].name, "gw2");
  EXPECT_EQ(back.permissions.allow, (StringList{"Bash(ls)", "Read"}));
  EXPECT_EQ(back.tools.shell.prefer, "bash");
  EXPECT_FALSE(back.sandbox.network);
  // The expected text is the original with one region swapped, so a change to any other byte fails
  // the comparison.
  std::string want = text;
  const std::string old_ui = "[ui]\r\ntheme = \"dark\" # dark rooms\r\n\r\n";
  // The new region uses plain LF although the file uses CRLF. Untouched regions keep their CRLF,
  // so the saved text holds both kinds of line end.
  want.replace(want.find(old_ui), old_ui.size(), "[ui]\ntheme = \"light\"\n\n");
  EXPECT_EQ(saved, want);

  // Changing a provider writes the list as one run in place of the first (the comment right
  // above the next header belongs to the replaced region and goes with it); the later run goes.
  const std::string again = EditProject([](Config& c) { c.providers[1].models.push_back("m3"); });
  std::string want_again = want;
  const size_t first = want_again.find("[[providers]]");
  // The replaced region reaches from the first provider header up to the [permissions] header. The
  // blank line and the "# Rules" comment between them are therefore lost, and the new run stands
  // directly before [permissions].
  want_again.replace(first, want_again.find("[permissions]") - first,
                     "[[providers]]\n"
                     "name        = \"gw\"\n"
                     "kind        = \"openai\"\n"
                     "base_url    = \"https://gw.example/v1\"\n"
                     "models      = [\"m1\"]\n"
                     "api_key_env = \"GW_KEY\"\n"
                     "\n"
                     "[[providers]]\n"
                     "name        = \"gw2\"\n"
                     "kind        = \"openai\"\n"
                     "base_url    = \"https://gw2.example/v1\"\n"
                     "models      = [\"m2\", \"m3\"]\n"
                     "api_key_env = \"GW2_KEY\"\n");
  // The match starts at the line end of shell.prefer. Adding 2 steps over that CRLF, so the line
  // keeps its end while the blank line and the whole later run are cut off.
  want_again.erase(want_again.rfind("\r\n\r\n[[providers]]") + 2);
  EXPECT_EQ(again, want_again);
}

// A value set back to its default reaches the file, also when the delta does not write it.
TEST_F(SaveTest, ValueSetBackToDefaultIsWritten) {
  // Covers three ways back to a default: a top-level key, two values in a table, and an optional
  // list that is unset altogether.
  Write(ProjectFile(),
        "default_model = \"gw/m1\"\n"
        "\n"
        "[ui]\n"
        "theme = \"dark\" # night\n"
        "show_reasoning = true\n"
        "\n"
        "[agent]\n"
        "temperature = 0.2\n"
        "keep = [\"a\"]\n");
  const std::string saved = EditProject([](Config& c) {
    c.default_model = std::string(DefaultModelRef);
    c.ui.theme = "auto";
    c.ui.show_reasoning = false;
    // An unset optional has no TOML value, so the only way to express it in the file is to drop
    // the keep line.
    c.agent.keep.reset();
  });
  // The two [ui] values change on their own lines, so "# night" survives there. [agent] loses its
  // keep line and ends with an extra blank line, as the replaced tables in other cases do.
  EXPECT_EQ(saved,
            "default_model = \"orcalume-flash\"\n"
            "\n"
            "[ui]\n"
            "theme = \"auto\" # night\n"
            "show_reasoning = false\n"
            "\n"
            "[agent]\n"
            "temperature = 0.2\n"
            "\n");
  const Config back = Decoded(saved);
  EXPECT_EQ(back.ui.theme, "auto");
  EXPECT_FALSE(back.agent.keep.has_value());
}

// Keys the delta never writes survive the replacement of their table.
TEST_F(SaveTest, ReplacedTablesKeepHandWrittenKeys) {
  // max_steps, guardian_model and forbid_read are the keys that must survive. Each carries a
  // comment, above it, beside it or inside its array, to check that the comment moves along with
  // its key.
  Write(ProjectFile(),
        "[agent]\n"
        "# step budget\n"
        "max_steps = 40\n"
        "guardian_model = \"g\" # reviewer\n"
        "temperature = 0.2\n"
        "\n"
        "[sandbox]\n"
        "forbid_read = [\n"
        "  \"/secret\", # keys\n"
        "]\n"
        "network = false\n");
  const std::string saved = EditProject([](Config& c) {
    c.agent.temperature = 0.5;
    c.sandbox.allow_write = {"/tmp"};
  });
  // In a replaced table the rendered keys come first and the preserved lines follow. That is why
  // temperature moves above "# step budget", and why the multi-line forbid_read lands after
  // network with its inner comment intact.
  EXPECT_EQ(saved,
            "[agent]\n"
            "temperature = 0.5\n"
            "# step budget\n"
            "max_steps = 40\n"
            "guardian_model = \"g\" # reviewer\n"
            "\n"
            "[sandbox]\n"
            "allow_write = [\"/tmp\"]\n"
            "network = false\n"
            "forbid_read = [\n"
            "  \"/secret\", # keys\n"
            "]\n"
            "\n");
}

// A prompt line that reads like a table header stays inside the prompt: no table of that name is
// made and the tables after [agent] stay intact (the comment right above the next header goes
// with the replaced [agent] region).
TEST_F(SaveTest, PromptWithAHeaderLine) {
  Write(ProjectFile(), "[agent]\ntemperature = 0.1\n\n# tools\n[tools]\nenabled = [\"read\"]\n");
  // Two lines of the prompt look like a table and its key. A scan for headers that ignored
  // multi-line strings would split the file at that point.
  const std::string prompt = "Intro\n[tools]\nenabled = [\"x\"]\nEnd";
  const std::string saved = EditProject([&](Config& c) { c.agent.system_prompt = prompt; });
  // TOML drops the line break right after the opening triple quotes, so putting the prompt on the
  // next line adds nothing to its value.
  EXPECT_EQ(saved, "[agent]\nsystem_prompt = \"\"\"\n" + prompt +
                       "\"\"\"\ntemperature = 0.1\n\n[tools]\nenabled = [\"read\"]\n");
  const Config back = Decoded(saved);
  EXPECT_EQ(back.agent.system_prompt, prompt);
  // The value is "read" from the real table. Getting "x" would mean that a line of the prompt had
  // been taken for a setting.
  EXPECT_EQ(back.tools.enabled, StringList{"read"});
}

// A table the file defines with dotted keys cannot take a header of its own: such a save is
// refused and the file stays as it was.
TEST_F(SaveTest, MergeThatWouldNotReadBackIsRefused) {
  // The dotted key already defines tools.shell, and TOML does not allow a [tools.shell] header to
  // define it again. The hand-written case above saves the same dotted key without trouble because
  // it changes nothing under [tools].
  const std::string text = "[tools]\nshell.prefer = \"bash\"\n";
  Write(ProjectFile(), text);
  Config cfg = LoadForEditWithoutCredentials(ProjectFile());
  cfg.tools.shell.prefer = "zsh";
  base::Error err = SaveTo(base::Background(), &cfg, ProjectFile());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("save config \"" + ProjectFile() +
                                        "\": the changes do not merge into the file's text"));
  // The refusal has to come before the file is touched, so the old text must still be there in
  // full.
  EXPECT_EQ(Read(ProjectFile()), text);
}

TEST_F(SaveTest, LiteralProxyPasswordStaysOutOfProjectFiles) {
  const std::string text = "[ui]\ntheme = \"dark\"\n";
  Write(ProjectFile(), text);
  Config cfg = LoadForEditWithoutCredentials(ProjectFile());
  cfg.network.proxy_mode = "custom";
  cfg.network.proxy.server = "proxy.local";
  // The file loaded above has no password, so this literal is new to it and the save must refuse.
  cfg.network.proxy.password = "hunter2";
  base::Error err = SaveTo(base::Background(), &cfg, ProjectFile());
  ASSERT_TRUE(err);
  // The message points to the reference form that a project file does accept.
  EXPECT_THAT(err.Message(), HasSubstr("${VAR}"));
  EXPECT_EQ(Read(ProjectFile()), text);
  // Nor into a new project file, nor through a template save.
  EXPECT_TRUE(SaveTo(base::Background(), &cfg, work_ + "/sub/kestovan.toml"));
  // The refusal comes before anything is created at the new path.
  EXPECT_FALSE(fs::exists(work_ + "/sub/kestovan.toml"));
  EXPECT_TRUE(SaveToScope(base::Background(), &cfg, ProjectFile(), "project"));

  // References are fine, and so is a literal the file already holds.
  cfg.network.proxy.password = "${PROXY_PASS}";
  // The refused saves above left cfg usable, so replacing the literal by a reference is enough for
  // the same object to be saved.
  ASSERT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("password = \"${PROXY_PASS}\""));
  // Now the file holds the literal before the load, so saving does not bring a new secret into it.
  Write(ProjectFile(), "[network.proxy]\npassword = \"hunter2\"\n");
  cfg = LoadForEditWithoutCredentials(ProjectFile());
  // An unrelated change gives the save something to write, so it cannot pass merely by skipping
  // the write.
  cfg.ui.theme = "dark";
  EXPECT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
}

TEST_F(SaveTest, CleanUps) {
  // The last project-declared MCP server goes with its tables; a provider list equal to the
  // built-in one goes too.
  Write(ProjectFile(),
        "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n\n"
        "[[providers]]\nname = \"gw\"\nkind = \"openai\"\nbase_url = \"https://gw\"\n"
        "api_key_env = \"K\"\nmodels = [\"m\"]\n\n"
        "[ui]\ntheme = \"dark\"\n");
  std::string saved = EditProject([](Config& c) {
    // An empty plugin list removes the [[plugins]] tables themselves instead of writing an empty
    // list.
    c.plugins.clear();
    c.providers = OfficialProviders();
    (void)normalizeConfigForEdit(c);
  });
  // Only [ui] is left, together with one blank line from the space that separated the removed
  // tables.
  EXPECT_EQ(saved, "\n[ui]\ntheme = \"dark\"\n");

  // Retired keys and, on Windows, an ineffective bash mode (the table goes when empty).
  Write(ProjectFile(),
        "[agent]\nauto_plan = \"on\"\nauto_recovery_checkpoint = true\n\n"
        "[desktop]\ndefault_auto_recovery_checkpoint = true\n\n"
        "[sandbox]\nbash = \"enforce\"\n");
  // The callback changes nothing, so whatever disappears from the text is the work of the save's
  // own clean-up for the given platform.
  saved = EditProject([](Config&) {}, "windows");
  EXPECT_THAT(saved, Not(HasSubstr("auto_plan")));
  EXPECT_THAT(saved, Not(HasSubstr("checkpoint")));
  // bash was the sole key of [sandbox], so the header has to go along with it.
  EXPECT_THAT(saved, Not(HasSubstr("[sandbox]")));
  EXPECT_THAT(saved, Not(HasSubstr("bash")));

  // A provider access list is always written.
  Write(ProjectFile(), "[ui]\ntheme = \"dark\"\n");
  saved = EditProject([](Config& c) { c.desktop.provider_access = StringList{}; });
  EXPECT_EQ(Decoded(saved).desktop.provider_access, StringList{});
}

TEST(ProjectSandboxBashTest, OnlyOnWindowsWithEnforce) {
  Config off = Default();
  off.sandbox.bash = "off";
  const Config enforce = Default();
  // The first two rows want true and show that quote style, a trailing comment and the sandbox
  // mode held by cfg make no difference. The other three each break one condition: the platform,
  // the value, or the table that holds the key.
  struct Case {
    std::string_view text, goos;
    const Config* cfg;
    bool want;
  } cases[] = {
      {"[sandbox]\nbash = \"enforce\"\n", "windows", &enforce, true},
      {"[sandbox]\nbash = 'enforce' # x\n", "windows", &off, true},
      {"[sandbox]\nbash = \"enforce\"\n", "linux", &enforce, false},
      {"[sandbox]\nbash = \"off\"\n", "windows", &enforce, false},
      {"[agent]\nbash = \"enforce\"\n", "windows", &enforce, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldRemoveIneffectiveProjectSandboxBash(c.text, *c.cfg, c.goos), c.want) << c.text;
  }
}

TEST_F(SaveTest, BrokenFileIsNeverSaved) {
  // The header lacks its closing bracket, so the text cannot be decoded as TOML.
  Write(ProjectFile(), "[agent\n");
  const std::string before = Sha256(ProjectFile());
  Config broken = LoadForEdit(ProjectFile());
  // LoadForEdit returns a Config even when the load fails and records the failure in it. The saves
  // rely on that mark, since the settings in such a Config do not reflect the file.
  ASSERT_TRUE(broken.edit_load_error);
  // Both saves run while the list is being built, before the first check in the loop. The hash
  // taken earlier is compared after the two of them.
  for (base::Error err : {SaveTo(base::Background(), &broken, ProjectFile()),
                          SaveToScope(base::Background(), &broken, ProjectFile(), "project")}) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("save config loaded from \"" + ProjectFile() + "\": "));
  }
  EXPECT_EQ(Sha256(ProjectFile()), before);
  EXPECT_EQ(SaveTo(base::Background(), nullptr, ProjectFile()).Message(),
            "save config: nil config");
  // With an empty path and a failed load together, the load failure is reported. rfind with
  // position 0 is a prefix test.
  EXPECT_EQ(SaveTo(base::Background(), &broken, "").Message().rfind("save config loaded", 0), 0u);
  Config fine = Default();
  // A path of blanks counts as empty. The two entry points word this refusal differently, so each
  // message is checked on its own.
  EXPECT_EQ(SaveTo(base::Background(), &fine, " ").Message(), "config path is empty");
  EXPECT_EQ(SaveToScope(base::Background(), &fine, " ", "project").Message(),
            "save: empty config path");
}

// While another process holds the user configuration's edit lock, saves to the user file are
// refused and saves to a project file go through.
TEST_F(SaveTest, UserSavesWaitForTheUserLock) {
  // Supplies the path of the lock file that guards the user file, so the holder below can lock
  // exactly that one.
  auto target = resolveConfigEditTarget(UserFile());
  ASSERT_TRUE(target) << target.error().Message();
  {
    // Takes the lock once while it is free. It lives in its own block because it must be given
    // back before the holder can take it.
    auto warm = acquireConfigFileEditLockWithTimeout(base::Background(), UserFile(), 2s);
    ASSERT_TRUE(warm) << warm.error().Message();
  }
  Write(UserFile(), "# user\n");
  testing::FlockHolder holder(target->lockPath);
  // Without this wait the test could reach for the lock before the holder has it, and the saves
  // would then not be refused.
  ASSERT_TRUE(holder.WaitHeld());
  // Limits the attempt below to 200 ms, since the holder keeps the lock until the end of the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto lock = LockUserConfigEdits(ctx);
  ASSERT_TRUE(lock) << lock.error().Message();
  // LockUserConfigEdits succeeds even though the lock could not be had. The failure is remembered
  // instead, and the saves to the user configuration report it.
  ASSERT_TRUE(currentUserConfigEditLockError());

  Config cfg = Default();
  cfg.ui.theme = "dark";
  // Either condition is enough for a refusal: a path that is the user file, whatever the scope, or
  // the scope "user", even when the path is the project file.
  for (base::Error err : {SaveTo(base::Background(), &cfg, UserFile()),
                          SaveToScope(base::Background(), &cfg, UserFile(), "full"),
                          SaveToScope(base::Background(), &cfg, ProjectFile(), "user")}) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("save user config: lock config edits: "));
  }
  EXPECT_EQ(Read(UserFile()), "# user\n");
  // The load-failure mark is checked first.
  Config broken = Default();
  broken.edit_load_error = base::NewError("bad file");
  // This Config would be refused for the lock as well, so the message shows which check runs
  // first.
  EXPECT_THAT(SaveTo(base::Background(), &broken, UserFile()).Message(),
              StartsWith("save config loaded from "));
  EXPECT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
  // The scope "full" does not need the user lock by itself; it was the path that made the same
  // scope fail above.
  EXPECT_FALSE(SaveToScope(base::Background(), &cfg, work_ + "/other.toml", "full"));
  lock->Release();
  holder.Release();
  // With both the lock object and the other holder released, the save that was refused above goes
  // through.
  EXPECT_FALSE(SaveTo(base::Background(), &cfg, UserFile()));
}

TEST_F(SaveTest, WritesGoThroughLinksAndStayInTheProject) {
  Config cfg = Default();
  cfg.ui.theme = "dark";
  cfg.sandbox.network = false;
  Write(work_ + "/real.toml", "[ui]\ntheme = \"dark\"\n");
  fs::create_symlink(work_ + "/real.toml", ProjectFile());
  ASSERT_FALSE(SaveTo(base::Background(), &cfg, ProjectFile()));
  // The save must replace the target and leave the link standing. A rename onto the link's own
  // path would turn it into a regular file.
  EXPECT_TRUE(fs::is_symlink(ProjectFile()));
  // The theme in the file already equals the one in cfg, so [ui] stays as it is and just the
  // sandbox change is appended.
  EXPECT_EQ(Read(work_ + "/real.toml"), "[ui]\ntheme = \"dark\"\n\n[sandbox]\nnetwork = false\n\n");
  EXPECT_EQ(ModeOf(work_ + "/real.toml"), 0644u);

  Write(UserFile(), "");
  // The link lies inside the project but leads to the user file outside it, so following it would
  // let a project save overwrite the user's settings.
  fs::create_symlink(UserFile(), work_ + "/escape.toml");
  base::Error err = SaveTo(base::Background(), &cfg, work_ + "/escape.toml");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("resolves outside project root"));
  // The refused save carried real changes, so an empty file shows that none of them reached the
  // target.
  EXPECT_EQ(Read(UserFile()), "");

  // The writer that resolves by itself reports the target it wrote through.
  ASSERT_FALSE(writeConfigFile(base::Background(), ProjectFile(), "x = 1\n"));
  EXPECT_EQ(Read(work_ + "/real.toml"), "x = 1\n");
  EXPECT_EQ(writeConfigFile(base::Background(), "", "x").Message(), "save: empty config path");
  EXPECT_EQ(writeConfigFileResolved(base::Background(), " ", "x", 0644).Message(),
            "save: empty config path");
  // A file cannot be renamed onto a directory, which makes the write fail at its last step.
  fs::create_directories(work_ + "/dir.toml");
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();  // no pauses between the rename attempts
  err = atomicWriteToConfigFile(ended, work_ + "/dir.toml", "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("write symlink target \"" + work_ + "/dir.toml\": "));
}

TEST_F(SaveTest, SaveForRootSavesTheReceiver) {
  Config cfg = Default();
  cfg.ui.theme = "dark";
  // No project file: the user file (its folder made).
  fs::remove_all(home_);
  // The root is given in an untidy form to check that it still works. The home folder is gone at
  // this point, so the save has to create it before writing.
  ASSERT_FALSE(SaveForRoot(base::Background(), &cfg, work_ + "/./"));
  EXPECT_EQ(Decoded(Read(UserFile())).ui.theme, "dark");
  EXPECT_FALSE(fs::exists(ProjectFile()));

  // A project file: the receiver goes into it, its values too where they are the defaults.
  Write(ProjectFile(), "# p\n[agent]\ntemperature = 0.1\n");
  ASSERT_FALSE(SaveForRoot(base::Background(), &cfg, work_));
  // cfg holds the default temperature 0.0 while the file says 0.1, so the file's value is
  // overwritten. The comment line at the top stays.
  EXPECT_EQ(Read(ProjectFile()), "# p\n[agent]\ntemperature = 0.0\n\n[ui]\ntheme = \"dark\"\n\n");

  // Save: the file that applies to the working folder.
  const fs::path old = fs::current_path();
  // Save takes no root, so the test has to move the working folder, which is shared by the whole
  // process.
  fs::current_path(work_);
  cfg.ui.theme = "light";
  base::Error err = Save(base::Background(), &cfg);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests in the wrong folder.
  fs::current_path(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Decoded(Read(ProjectFile())).ui.theme, "light");
}

// A merged configuration saved into the project file: the user's providers stay out of it.
TEST_F(SaveTest, MergedConfigurationKeepsUserProvidersOut) {
  Write(UserFile(),
        "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://mine.example\"\n"
        "models = [\"m\"]\napi_key_env = \"MINE_KEY\"\n");
  Write(ProjectFile(), "# p\n[ui]\ntheme = \"dark\"\n");
  // The result holds the user's provider as well as the project's settings, and this is what could
  // leak into the project file.
  auto merged = LoadForRootReadOnly(work_);
  ASSERT_TRUE(merged) << merged.error().Message();
  // Without a change the save might write nothing, and the check for the user's provider would
  // prove little.
  merged->permissions.mode = "auto";
  ASSERT_FALSE(SaveTo(base::Background(), &*merged, ProjectFile()));
  const std::string saved = Read(ProjectFile());
  EXPECT_THAT(saved, Not(HasSubstr("mine")));
  // The original text stays as a prefix, so the new permissions table must have been added after
  // it.
  EXPECT_THAT(saved, StartsWith("# p\n[ui]\ntheme = \"dark\"\n"));
  EXPECT_EQ(Decoded(saved).permissions.mode, "auto");
}

TEST_F(SaveTest, WritePermissionsAllow) {
  const std::string fresh = work_ + "/fresh.toml";
  // A missing file gets just this one table, not the project template that a save of a whole
  // Config would give it.
  ASSERT_FALSE(WritePermissionsAllow(base::Background(), fresh, {"Bash(ls)", "Read"}));
  EXPECT_EQ(Read(fresh), "[permissions]\nallow = [\"Bash(ls)\", \"Read\"]\n");
  EXPECT_EQ(ModeOf(fresh), 0644u);

  Write(ProjectFile(), "# keep\n[permissions]\nallow = [\"Read\"] # mine\nmode = \"ask\"\n");
  ASSERT_FALSE(WritePermissionsAllow(base::Background(), ProjectFile(), {"Read", "Write"}));
  // Only the array itself is exchanged. The comment beside it and the mode key below it keep their
  // places.
  EXPECT_EQ(Read(ProjectFile()),
            "# keep\n[permissions]\nallow = [\"Read\", \"Write\"] # mine\nmode = \"ask\"\n");
  // The old array spans several lines and another header follows it, so the replacement must reach
  // to the closing bracket and no further. The result is checked by decoding it.
  Write(ProjectFile(), "[permissions]\nallow = [\n  \"Read\", # one\n]\n[ui]\n");
  ASSERT_FALSE(WritePermissionsAllow(base::Background(), ProjectFile(), {"Edit"}));
  EXPECT_EQ(Decoded(Read(ProjectFile())).permissions.allow, StringList{"Edit"});

  // The user file keeps its private mode.
  Write(UserFile(), "[ui]\n");
  ::chmod(UserFile().c_str(), 0600);
  ASSERT_FALSE(WritePermissionsAllow(base::Background(), UserFile(), {"Read"}));
  EXPECT_EQ(ModeOf(UserFile()), 0600u);

  // A text that does not decode afterwards is refused and nothing is written.
  const std::string inline_table = "permissions = { allow = [\"Read\"] }\n";
  // An inline table is closed: TOML allows no later header or key to add to it. The updated text
  // therefore fails to decode.
  Write(ProjectFile(), inline_table);
  base::Error err = WritePermissionsAllow(base::Background(), ProjectFile(), {"Edit"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("write permissions: validate updated config: "));
  // The decode check works on the text in memory, so a refusal leaves the file untouched.
  EXPECT_EQ(Read(ProjectFile()), inline_table);
  EXPECT_EQ(WritePermissionsAllow(base::Background(), " ", {}).Message(),
            "write permissions: empty config path");
}

TEST_F(SaveTest, MinimalProjectReasoningLanguage) {
  // No file exists yet, so the writer makes a short one with a header comment and a single key.
  // The alias "cn" is reported and stored as "zh".
  auto saved = SaveMinimalProjectReasoningLanguage(base::Background(), ProjectFile(), "cn");
  ASSERT_FALSE(saved.error) << saved.error.Message();
  EXPECT_EQ(saved.language, "zh");
  EXPECT_EQ(Read(ProjectFile()),
            "# Kestovan project configuration.\n"
            "# Project-local overrides are merged over the user config.\n\n"
            "[agent]\nreasoning_language = \"zh\"\n");
  saved = SaveMinimalProjectReasoningLanguage(base::Background(), ProjectFile(), "");
  // An empty argument is written as the word "auto". SetReasoningLanguage differs here, as it
  // stores "" for the same choice.
  EXPECT_EQ(saved.language, "auto");
  EXPECT_THAT(Read(ProjectFile()), HasSubstr("reasoning_language = \"auto\"\n"));
  saved = SaveMinimalProjectReasoningLanguage(base::Background(), work_ + "/x.toml", "klingon");
  EXPECT_TRUE(saved.error);
  EXPECT_EQ(saved.language, "");
  // An unknown language is refused before a file is created.
  EXPECT_FALSE(fs::exists(work_ + "/x.toml"));
}

TEST_F(SaveTest, EditConfigFile) {
  EXPECT_EQ(EditConfigFile(base::Background(), ProjectFile(), nullptr).Message(),
            "edit config: nil callback");
  const std::string text = "# p\n[ui]\ntheme = \"dark\"\n";
  Write(ProjectFile(), text);
  // An error from the callback is passed on unchanged and cancels the save.
  base::Error refused = editConfigFile(base::Background(), ProjectFile(), false,
                                       [](Config&) { return base::NewError("no"); });
  EXPECT_EQ(refused.Message(), "no");
  EXPECT_EQ(Read(ProjectFile()), text);
  ASSERT_FALSE(EditConfigFile(base::Background(), ProjectFile(), [this](Config& c) {
    // While the callback runs, the path of the edit is pinned, and looking it up returns the path
    // being edited.
    EXPECT_EQ(pinnedConfigEditPath(ProjectFile()), ProjectFile());
    c.ui.theme = "light";
    return base::Error();
  }));
  EXPECT_EQ(Read(ProjectFile()), "# p\n[ui]\ntheme = \"light\"\n\n");
  // The lock was given back.
  auto again = LockConfigFileEdits(base::Background(), ProjectFile());
  ASSERT_TRUE(again) << again.error().Message();
}

// A normalised edit load is saved back only when the normalisation changed something.
TEST_F(SaveTest, EditLoadSavesBackOnlyReportedChanges) {
  const std::string text =
      "default_model = \"proj/p\"\n[agent]\nauto_plan = \"on\"\n"
      "[[providers]]\nname = \"proj\"\nkind = \"openai\"\nmodels = [\"p\"]\n";
  Write(ProjectFile(), text);
  auto plain = loadForEditStrict(ProjectFile(), false);
  ASSERT_TRUE(plain) << plain.error().Message();
  // The strict load corrects the retired auto_plan value in memory and reports that through
  // changed, but leaves the file alone.
  EXPECT_TRUE(plain->changed);
  EXPECT_EQ(Read(ProjectFile()), text);

  auto saved = loadForEditSavingBack(base::Background(), ProjectFile(), false);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(saved->changed);
  const std::string after = Read(ProjectFile());
  EXPECT_THAT(after, Not(HasSubstr("\"on\"")));
  const Config back = Decoded(after);
  // The save back must write the project's own provider and nothing besides, so a single entry is
  // expected.
  ASSERT_EQ(back.providers.size(), 1u);
  EXPECT_EQ(back.providers[0].name, "proj");
  EXPECT_EQ(back.default_model, "proj/p");

  // The extra comment serves as a marker: a second load finds nothing to normalise, so the file
  // must keep its exact text.
  Write(ProjectFile(), after + "# kept as written\n");
  auto again = loadForEditSavingBack(base::Background(), ProjectFile(), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(Read(ProjectFile()), after + "# kept as written\n");
}

}  // namespace
}  // namespace kestovan::config
