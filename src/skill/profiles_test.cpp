/*
 * Holds both guards of the profile form to their exact refusal messages, so a changed wording or a
 * changed order of checks shows up here. Names are checked against a fixed list in memory, while
 * the edit check runs on real files in a temporary folder, because it reads front matter and looks
 * for folders beside the file. The skills are built by hand instead of being parsed, so their
 * fields can be varied independently of the file they point to.
 */
#include "skill/profiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace kestovan::skill {
namespace {

TEST(SubagentProfileTest, Names) {
  // "not a name" is in use and also breaks the name rules; its case below expects the "invalid
  // name" message, which shows that the rules are checked first. "Deploy" and "commit" against
  // "deploy" and "COMMIT" show that case is ignored on both sides.
  const std::vector<std::string> in_use = {"Deploy", "acme:lint", "not a name", "commit"};
  struct Case {
    std::string name;
    std::string want;  // "" = accepted
  };
  // Refusals quote the name as it was typed, so "MCP__x" keeps its capitals in the message
  // although it was matched through its lower-case key.
  for (const Case& c : std::initializer_list<Case>{
           {"reviewer", ""},
           {"lint", ""},  // only a plugin's slash name "acme:lint" is in use
           {"help", "\"help\" is reserved by the slash command namespace"},
           {"HELP", "\"HELP\" is reserved by the slash command namespace"},
           {"output-styles", "\"output-styles\" is reserved by the slash command namespace"},
           {"mcp__x", "\"mcp__x\" is reserved by the slash command namespace"},
           {"MCP__x", "\"MCP__x\" is reserved by the slash command namespace"},
           {"deploy", "\"deploy\" already exists in the slash command namespace"},
           {"COMMIT", "\"COMMIT\" already exists in the slash command namespace"},
           {"not a name", "invalid name \"not a name\" — use letters, digits, '_', '-', '.'"},
           {"-x", "invalid name \"-x\" — use letters, digits, '_', '-', '.'"},
       }) {
    base::Error err = ValidateSubagentProfileName(c.name, in_use);
    // An accepted name gives an error with an empty message, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  // "helper" begins with a reserved name but is not one, and "forget" is the table's last entry,
  // so the search must reach the end.
  EXPECT_FALSE(isReservedSlashName("helper"));
  EXPECT_TRUE(isReservedSlashName("forget"));
}

// The parent folders come first because an ofstream does not create them. The unnamed stream
// closes at the end of the statement, so the text is on disk before the next line runs.
void profilesTestWrite(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SubagentProfileTest, Editable) {
  testsupport::TempDir dir;
  // Holds each of the nine managed keys and a bare "triggers:" without a value, which must not
  // count as unmanaged.
  const std::string managed =
      "---\nname: p\ndescription: d\ncolor: blue\ninvocation: manual\nrunAs: subagent\nmodel: m\n"
      "effort: high\nread-only: true\nallowed-tools: [read_file, grep]\ntriggers:\n---\nbody\n";
  profilesTestWrite(dir / "p.md", managed);
  // The same key with a value would be lost on saving, so this file is refused.
  profilesTestWrite(dir / "t.md", "---\nname: t\nrunAs: subagent\ntriggers: deploy\n---\nb\n");
  // "extra" has no value of its own, so the message is expected to name the indented "nested"
  // instead.
  profilesTestWrite(dir / "n.md", "---\nname: n\nextra:\n  nested: 1\n---\nb\n");
  profilesTestWrite(dir / "f/SKILL.md", managed);
  // Left empty on purpose: the folder's existence alone must lead to the refusal. The "scripts"
  // folder below is empty as well.
  std::filesystem::create_directories(dir / "f/references");
  profilesTestWrite(dir / "g/SKILL.md", managed);
  std::filesystem::create_directories(dir / "g/scripts");

  // The defaults pass each check on the skill's fields, so a case below has to spoil just one
  // thing to reach the refusal it wants.
  auto profile = [](std::string path, std::string scope = "project") {
    Skill s;
    s.Name = "p";
    s.RunAs = std::string(kRunAsSubagent);
    s.Invocation = std::string(kInvocationManual);
    s.Scope = std::move(scope);
    s.Path = std::move(path);
    return s;
  };
  EXPECT_FALSE(ValidateEditableSubagentProfile(profile(dir / "p.md")));
  EXPECT_FALSE(ValidateEditableSubagentProfile(profile(dir / "p.md", "global")));

  Skill inline_skill = profile(dir / "p.md");
  inline_skill.RunAs = std::string(kRunAsInline);
  Skill automatic = profile(dir / "p.md");
  automatic.Invocation = std::string(kInvocationAuto);
  // Global scope gets this one past the scope check to the missing file; the row with scope
  // "builtin" and the same path stops at the scope already.
  Skill builtin = profile("(builtin)", "global");
  struct Case {
    Skill s;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {inline_skill,
            "\"p\" is not a subagent profile (runAs is not \"subagent\") — manage it as a skill "
            "file instead"},
           {automatic,
            "\"p\" was not created by a subagent profile editor (invocation is not \"manual\") — "
            "manage it as a skill file instead"},
           {profile(dir / "p.md", "custom"),
            "\"p\" is scope \"custom\" and cannot be edited as a project/global subagent profile"},
           {profile("(builtin)", "builtin"),
            "\"p\" is scope \"builtin\" and cannot be edited as a project/global subagent profile"},
           {builtin, "\"p\" has no editable file"},
           {profile(dir / "t.md"),
            "\"p\" carries frontmatter this editor does not manage (triggers) and would silently "
            "drop — edit it as a skill file instead"},
           {profile(dir / "n.md"),
            "\"p\" carries frontmatter this editor does not manage (nested) and would silently "
            "drop — edit it as a skill file instead"},
           {profile(dir / "f/SKILL.md"),
            "\"p\" has a references/ directory whose content is folded into the body at load "
            "time — editing here would bake it into the main file; edit it as a skill file "
            "instead"},
           {profile(dir / "g/SKILL.md"),
            "\"p\" has a scripts/ directory whose content is folded into the body at load time — "
            "editing here would bake it into the main file; edit it as a skill file instead"},
       }) {
    EXPECT_EQ(ValidateEditableSubagentProfile(c.s).Message(), c.want) << c.s.Path;
  }
  // A file that cannot be read: the read error itself.
  base::Error missing = ValidateEditableSubagentProfile(profile(dir / "gone.md"));
  // The error code survives, which shows that the read error is handed on and not replaced by a
  // message of the check's own.
  EXPECT_EQ(base::ErrnoOf(missing), ENOENT) << missing.Message();
}

}  // namespace
}  // namespace kestovan::skill
