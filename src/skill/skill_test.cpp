/*
 * Checks how skill files are read and written, by putting small texts into a temporary folder and
 * comparing the parsed record with what is expected. Most parsing tests go through one helper that
 * rewrites a flat file, parses it and collects the warnings. Tests of single value parsers, name
 * rules and the agent adaptation call the functions directly without a file. The last tests close
 * the circle: a rendered file is split or parsed again and must give back the same values. Tables
 * of cases share one folder per test, so each case overwrites the file of the one before.
 */
#include "skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/format.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "testsupport/temp_dir.h"

namespace kestovan::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Strings = std::vector<std::string>;

// Binary mode keeps CR LF pairs and raw bytes exactly as given. The stream is a temporary, so it
// is flushed and closed before the function returns and the file can be read at once. An existing
// file is truncated.
void skillTestWrite(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Creates each parent in turn, since mkdir makes one level only: "/a/b" gives "/a" at i = 2 and
// "/a/b" at i = 4. Starting at 1 skips the empty prefix of an absolute path. Results of mkdir are
// ignored, so folders that already exist do no harm.
void skillTestMkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Parses text written to a flat file "<dir>/<default name>.md".
struct SkillTestParse {
  std::optional<Skill> skill;
  std::string warnings;
};

// The path is the same for each call on one folder, which lets tests compare two whole Skill
// records, Path included. The fallback name "flat" shows up as Name whenever the text gives no
// valid name.
SkillTestParse skillTestParseText(const testsupport::TempDir& dir, std::string_view text,
                                  bool require_marker = false) {
  const std::string path = dir / "flat.md";
  skillTestWrite(path, text);
  SkillTestParse out;
  // Warning lines are appended, not replaced, so a test that compares the whole string also
  // notices a second, unexpected line.
  out.skill = parseSkillFile(path, "flat", std::string(kScopeProject), require_marker,
                             [&](std::string_view line) { out.warnings += line; });
  return out;
}

// Each case supplies just the lines between the fences and a check of the resulting field. Key
// names match in any letter case, while values differ by key: "runas: Subagent" stays inline, but
// "context: FORK" selects the subagent.
TEST(SkillFile, FrontmatterKeys) {
  struct Case {
    const char* name;
    std::string header;
    std::function<void(const Skill&)> check;
  };
  const Case cases[] = {
      {"runAs camel", "runAs: subagent", [](const Skill& s) { EXPECT_EQ(s.RunAs, "subagent"); }},
      {"RUNAS upper", "RUNAS: subagent", [](const Skill& s) { EXPECT_EQ(s.RunAs, "subagent"); }},
      {"runAs value case matters", "runas: Subagent",
       [](const Skill& s) { EXPECT_EQ(s.RunAs, "inline"); }},
      {"context FORK", "context: FORK", [](const Skill& s) { EXPECT_EQ(s.RunAs, "subagent"); }},
      {"any agent", "agent: reviewer", [](const Skill& s) { EXPECT_EQ(s.RunAs, "subagent"); }},
      {"run mode default", "description: d", [](const Skill& s) { EXPECT_EQ(s.RunAs, "inline"); }},
      {"invocation MANUAL", "Invocation: MANUAL",
       [](const Skill& s) { EXPECT_EQ(s.Invocation, "manual"); }},
      {"invocation other", "invocation: later",
       [](const Skill& s) { EXPECT_EQ(s.Invocation, "auto"); }},
      {"invocation default", "description: d",
       [](const Skill& s) { EXPECT_EQ(s.Invocation, "auto"); }},
      {"read-only Yes", "read-only: Yes", [](const Skill& s) { EXPECT_TRUE(s.ReadOnly); }},
      {"read-only y", "read-only: y", [](const Skill& s) { EXPECT_FALSE(s.ReadOnly); }},
      {"read-only enabled", "read-only: enabled", [](const Skill& s) { EXPECT_FALSE(s.ReadOnly); }},
      {"needs-fresh-data ON", "Needs-Fresh-Data: ON",
       [](const Skill& s) { EXPECT_TRUE(s.NeedsFreshData); }},
      {"cost HIGH", "cost: HIGH", [](const Skill& s) { EXPECT_EQ(s.Cost, "high"); }},
      {"cost cheap", "cost: cheap", [](const Skill& s) { EXPECT_EQ(s.Cost, ""); }},
      {"auto-use", "auto-use: ' Prefer '", [](const Skill& s) { EXPECT_EQ(s.AutoUse, "prefer"); }},
      {"auto-use unknown", "auto-use: always", [](const Skill& s) { EXPECT_EQ(s.AutoUse, ""); }},
      {"profiles", "profiles: [Economy, full, economy, turbo]",
       [](const Skill& s) {
         // Entries are lower-cased before repeats are dropped, so "Economy" and "economy" leave
         // one entry. "full" and "turbo" are not known profiles and move to the second list in
         // their original order.
         EXPECT_THAT(s.Profiles, ElementsAre("economy"));
         EXPECT_THAT(s.InvalidProfiles, ElementsAre("full", "turbo"));
       }},
      {"allowed-tools flow", "allowed-tools: [read_file, 'grep', \"glob\"]",
       [](const Skill& s) {
         EXPECT_THAT(s.AllowedTools, ElementsAre("read_file", "grep", "glob"));
       }},
      {"allowed-tools block", "allowed-tools:\n  - read_file\n  - grep",
       [](const Skill& s) { EXPECT_THAT(s.AllowedTools, ElementsAre("read_file", "grep")); }},
      {"allowed-tools empty items", "allowed-tools: a,,b",
       [](const Skill& s) { EXPECT_THAT(s.AllowedTools, ElementsAre("a", "b")); }},
      {"blank allowed-tools falls back to tools", "allowed-tools: ''\ntools: bash",
       [](const Skill& s) { EXPECT_THAT(s.AllowedTools, ElementsAre("bash")); }},
      {"allowed-tools wins over tools", "tools: bash\nallowed-tools: grep",
       [](const Skill& s) { EXPECT_THAT(s.AllowedTools, ElementsAre("grep")); }},
      {"lists keep duplicates", "triggers: deploy, ship, deploy\nnegative-triggers: [docs]",
       [](const Skill& s) {
         // Unlike profiles, trigger lists keep repeats: "deploy" appears twice because it was
         // written twice.
         EXPECT_THAT(s.Triggers, ElementsAre("deploy", "ship", "deploy"));
         EXPECT_THAT(s.NegativeTriggers, ElementsAre("docs"));
       }},
      {"texts trimmed", "model: ' m1 '\neffort: ' high '\ncolor: ' teal '\nrequires: [a, b]",
       [](const Skill& s) {
         // The quotes make the blanks part of the value, so these results depend on trimming after
         // the quotes are gone.
         EXPECT_EQ(s.Model, "m1");
         EXPECT_EQ(s.Effort, "high");
         EXPECT_EQ(s.Color, "teal");
         EXPECT_THAT(s.Requires, ElementsAre("a", "b"));
       }},
      {"valid name", "name: pr-review", [](const Skill& s) { EXPECT_EQ(s.Name, "pr-review"); }},
      {"name with a blank", "name: pr review", [](const Skill& s) { EXPECT_EQ(s.Name, "flat"); }},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillTestParse p = skillTestParseText(dir, "---\n" + c.header + "\n---\nBody\n");
    // A fatal check, because the next line dereferences the optional; a failure here ends the test
    // and skips the remaining cases.
    ASSERT_TRUE(p.skill);
    c.check(*p.skill);
  }
}

TEST(SkillFile, ValueParsers) {
  EXPECT_THAT(parseCSVFrontmatter(" [read_file, 'grep', \"glob\"] "),
              ElementsAre("read_file", "grep", "glob"));
  EXPECT_THAT(parseCSVFrontmatter("[]"), IsEmpty());
  // Splitting at commas gives a blank item, an item made of quotes alone and "x"; the first two
  // are empty once stripped and are dropped.
  EXPECT_THAT(parseCSVFrontmatter(" , ''\"\" ,x"), ElementsAre("x"));
  // Only blanks and quotes at the ends of an item are stripped, so the blank inside "a b"
  // survives.
  EXPECT_THAT(parseCSVFrontmatter("\"a b\", c"), ElementsAre("a b", "c"));
  EXPECT_EQ(parseRunAs(" subagent ", "", ""), "subagent");
  EXPECT_EQ(parseRunAs("", " Fork ", ""), "subagent");
  EXPECT_EQ(parseRunAs("", "", "  "), "inline");
}

TEST(SkillFile, HeaderAndBody) {
  testsupport::TempDir dir;
  // The opening fence may carry trailing blanks. Blank lines and spaces around the body are
  // trimmed away.
  SkillTestParse p = skillTestParseText(dir, "---   \ndescription: d\n---\n\n  Body text  \n\n");
  ASSERT_TRUE(p.skill);
  EXPECT_EQ(p.skill->Description, "d");
  EXPECT_EQ(p.skill->Body, "Body text");
  EXPECT_EQ(p.skill->Path, dir / "flat.md");
  EXPECT_EQ(p.skill->Scope, "project");

  // A header counts only at the very start of the text. With "Intro" before it, the fences and the
  // description line are ordinary body text and no key is read.
  p = skillTestParseText(dir, "Intro\n---\ndescription: d\n---\nrest\n");
  ASSERT_TRUE(p.skill);
  EXPECT_EQ(p.skill->Description, "");
  EXPECT_EQ(p.skill->Body, "Intro\n---\ndescription: d\n---\nrest");
}

TEST(SkillFile, EncodingsParseAlike) {
  testsupport::TempDir dir;
  const std::string text =
      "---\nname: enc\ndescription: Übersicht ✓\nallowed-tools: [a, b]\n---\n# Titel\nZeile\n";
  SkillTestParse plain = skillTestParseText(dir, text);
  ASSERT_TRUE(plain.skill);

  // Puts a CR before each LF, so the text has the same lines with Windows line ends.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  SkillTestParse p = skillTestParseText(dir, crlf);
  ASSERT_TRUE(p.skill);
  // Compares the full records, so a stray CR left in the name, a tool or the body would show up
  // here.
  EXPECT_EQ(*p.skill, *plain.skill);

  for (auto kind : {fileutil::encoding::Kind::UTF16LEBOM, fileutil::encoding::Kind::UTF16BEBOM,
                    fileutil::encoding::Kind::UTF8BOM}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Encodes the CR LF text rather than the plain one, so decoding and line-end conversion are
    // exercised together. The non-ASCII description shows whether characters survive.
    p = skillTestParseText(dir, fileutil::encoding::Encode(crlf, kind));
    ASSERT_TRUE(p.skill);
    EXPECT_EQ(*p.skill, *plain.skill);
  }
}

TEST(SkillFile, MissingDescriptionWarnsButLoads) {
  testsupport::TempDir dir;
  SkillTestParse p = skillTestParseText(dir, "---\nname: \"q\"\n---\nbody");
  ASSERT_TRUE(p.skill);
  EXPECT_EQ(p.warnings, "warning: skill \"q\" at " + (dir / "flat.md") +
                            " has no description: — it will load but won't appear in the "
                            "skills index\n");
  // An unreadable file gives no skill and must stay silent; the writer fails the test if it is
  // called at all.
  EXPECT_TRUE(parseSkillFile(dir / "absent.md", "absent", "project", false, [](std::string_view) {
                FAIL() << "no warning for unreadable";
              }) == std::nullopt);
}

TEST(SkillFile, MarkerRequiredFlatFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool skill;
  };
  // A marker key line is enough even without a value, and may be indented, as "name:" and "
  // Model:" show. "title" and "tools" are not marker keys, and a header that is never closed does
  // not count although it holds a name.
  const Case cases[] = {
      {"only a title key", "---\ntitle: T\n---\nbody", false},
      {"empty name line", "---\nname:\n---\nbody", true},
      {"indented marker line", "---\nmeta:\n  Model:\n---\nbody", true},
      {"only tools", "---\ntools: bash\n---\nbody", false},
      {"description value", "---\ndescription: d\n---\nbody", true},
      {"no header", "just text", false},
      {"unclosed header", "---\nname: x\nbody", false},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skillTestParseText(dir, c.text, true).skill.has_value(), c.skill);
    // The same text loads when no marker is demanded, which proves that a refusal above comes from
    // the marker rule and not from parsing.
    EXPECT_TRUE(skillTestParseText(dir, c.text, false).skill.has_value());
  }
}

TEST(SkillFile, ReferencesAndScriptsFolded) {
  testsupport::TempDir dir;
  const std::string skill_dir = dir / "deploy";
  // A folder whose name ends in ".md" must not be taken for a reference file. The call also
  // creates the skill folder itself, which the writes below need.
  skillTestMkdirs(skill_dir + "/references/sub.md");
  skillTestMkdirs(skill_dir + "/scripts/folder");
  skillTestWrite(skill_dir + "/SKILL.md", "---\ndescription: d\n---\nSteps.\n");
  // Written in the order b, A to show that the result is sorted by bytes, where "A" comes before
  // "b". The blank file gets no section, and the ".txt" file is ignored.
  skillTestWrite(skill_dir + "/references/b.md", "\n  Bee  \n");
  skillTestWrite(skill_dir + "/references/A.md", "Ay");
  skillTestWrite(skill_dir + "/references/empty.md", " \n\t\n");
  skillTestWrite(skill_dir + "/references/notes.txt", "no");
  // "tool" is listed without an extension and "x.PY" despite its upper case, while the hidden file
  // and "data.json" are left out.
  for (const char* name : {"run.sh", "tool", "x.PY", ".hidden.sh", "data.json"}) {
    skillTestWrite(skill_dir + "/scripts/" + name, "#!/bin/sh\n");
  }
  // The empty warning writer would send lines to standard error; none is due here, since the file
  // has a description.
  auto s = parseSkillFile(skill_dir + "/SKILL.md", "deploy", "global", false, {});
  ASSERT_TRUE(s);
  // The file's own text is trimmed before folding, so "Steps." loses its newline while the scripts
  // list keeps its final one.
  EXPECT_EQ(s->Body,
            "Steps.\n\n## Reference: A\n\nAy\n\n## Reference: b\n\nBee"
            "\n\n## Scripts\n\nRun a listed script with bash using the exact path shown "
            "below; quote the path if it contains spaces.\n\n- `" +
                skill_dir + "/scripts/run.sh`\n- `" + skill_dir + "/scripts/tool`\n- `" +
                skill_dir + "/scripts/x.PY`\n");

  // A flat file never folds what lies beside it.
  skillTestWrite(skill_dir + "/flat.md", "---\ndescription: d\n---\nFlat.\n");
  s = parseSkillFile(skill_dir + "/flat.md", "flat", "global", false, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Body, "Flat.");
}

TEST(SkillFile, ClaudeAgentAdaptation) {
  // "Read" and "read" both map to read_file, which is kept once at its first position. "Task" has
  // no mapping and passes through unchanged, and the empty name disappears.
  EXPECT_THAT(mapClaudeAgentTools({"Read", " Bash ", "WebFetch", "Task", "read", "", "websearch"}),
              ElementsAre("read_file", "bash", "web_fetch", "Task", "web_search"));
  Skill s;
  s.AllowedTools = {"Read", "Edit"};
  s.Model = " Sonnet ";
  s.RunAs = "inline";
  s.Invocation = "auto";
  adaptClaudeAgent(s);
  EXPECT_EQ(s.RunAs, "subagent");
  EXPECT_EQ(s.Invocation, "manual");
  EXPECT_THAT(s.AllowedTools, ElementsAre("read_file", "edit_file"));
  // " Sonnet " is recognised despite its blanks and capital letter, and an empty model leaves the
  // choice to the caller.
  EXPECT_EQ(s.Model, "");
  s.Model = "gpt-x";
  adaptClaudeAgent(s);
  EXPECT_EQ(s.Model, "gpt-x");
  for (const char* alias : {"opus", "HAIKU", "inherit"}) EXPECT_TRUE(isClaudeModelAlias(alias));
}

TEST(SkillFile, NamesAndSlashNames) {
  EXPECT_TRUE(IsValidName("a"));
  EXPECT_TRUE(IsValidName("9.x_y-Z"));
  // Pins the length limit from both sides: 64 characters pass and 65 fail.
  EXPECT_TRUE(IsValidName(std::string(64, 'a')));
  EXPECT_FALSE(IsValidName(std::string(65, 'a')));
  for (const char* bad : {"", ".hidden", "-x", "a b", " a", "a/b", "ä"}) {
    EXPECT_FALSE(IsValidName(bad)) << bad;
  }
  Skill s;
  s.Name = "lint";
  EXPECT_EQ(s.SlashName(), "lint");
  s.Plugin = " acme ";
  EXPECT_EQ(s.SlashName(), "acme:lint");
  // Plugin is still set, so this shows that a non-blank SlashPrefix takes its place instead of
  // being added to it.
  s.SlashPrefix = "acme:agent";
  EXPECT_EQ(s.SlashName(), "acme:agent:lint");
}

TEST(SkillFile, RenderParsesBack) {
  SkillFileSpec spec;
  spec.Name = "deploy";
  // Holds both ": " and " #", which unquoted YAML would read as a nested key and a comment.
  spec.Description = "Ship it: now # really";
  spec.Body = "# Deploy\n\nDo it.  \n\n\t\n";
  spec.RunAs = "subagent";
  spec.Model = " m1 ";
  spec.AllowedTools = {" read_file ", "", "grep"};
  spec.ReadOnly = true;
  spec.Invocation = " MANUAL ";
  spec.Color = " red ";
  const std::string text = RenderSkillFile(spec);
  EXPECT_THAT(text, HasSubstr("\nallowed-tools: [read_file, grep]\n"));
  EXPECT_TRUE(text.ends_with("---\n\n# Deploy\n\nDo it.\n")) << text;
  frontmatter::SplitResult back = frontmatter::Split(text);
  // The splitter lower-cases keys, so "runAs" returns as "runas", and gives the flow list without
  // its brackets. Effort was left empty and therefore has no key.
  EXPECT_EQ(back.fields, (frontmatter::Fields{{"name", "deploy"},
                                              {"description", "Ship it: now # really"},
                                              {"color", "red"},
                                              {"invocation", "manual"},
                                              {"runas", "subagent"},
                                              {"model", "m1"},
                                              {"read-only", "true"},
                                              {"allowed-tools", "read_file, grep"}}));

  // An inline skill carries none of the subagent keys; "invocation" only as manual.
  spec.RunAs = "inline";
  spec.Invocation = "auto";
  spec.Color = "";
  back = frontmatter::Split(RenderSkillFile(spec));
  // Model, tools and ReadOnly are still set in the spec, so their absence here comes from RunAs
  // alone.
  EXPECT_EQ(back.fields,
            (frontmatter::Fields{{"name", "deploy"}, {"description", "Ship it: now # really"}}));

  // Descriptions that YAML would otherwise read as something else come back as written.
  for (const char* d :
       {"- dash", "[list]", "{map}", "yes",        "null",   "~",        "123",   "'quoted'",
        "\"dq\"", "a: b",   "#hash", "trailing ",  "@at",    "%pct",     "*star", "&amp",
        "!bang",  "|pipe",  ">gt",   "two\nlines", "über ✓", "tab\there"}) {
    spec.Description = d;
    // All these texts must survive unchanged except "trailing ", which loses its final blank on
    // the way.
    EXPECT_EQ(frontmatter::Split(RenderSkillFile(spec)).fields["description"],
              std::string(d) == "trailing " ? "trailing" : d)
        << d;
  }
  spec.Description = "Ship it: now # really";

  // What the program writes, it reads back.
  testsupport::TempDir dir;
  // The inline case above changed RunAs, so it is set back; otherwise the subagent keys checked
  // below would not be written.
  spec.RunAs = "subagent";
  skillTestWrite(dir / "SKILL.md", RenderSkillFile(spec));
  // Demanding a marker shows that rendered files also qualify in folders that need one. The
  // default name "x" differs from the expected one, so "deploy" must come from the file.
  auto s = parseSkillFile(dir / "SKILL.md", "x", "global", true, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "deploy");
  EXPECT_EQ(s->RunAs, "subagent");
  EXPECT_TRUE(s->ReadOnly);
  EXPECT_THAT(s->AllowedTools, ElementsAre("read_file", "grep"));
  EXPECT_EQ(s->Body, "# Deploy\n\nDo it.");
}

// What the profile form writes back from a parsed file reads as it was read: CR runs in the body,
// quoted list items with blanks inside, bytes that are not UTF-8.
TEST(SkillFile, ParsedFilesRenderBackUnchanged) {
  struct Case {
    std::string file;
    std::string description;
    std::vector<std::string> tools;
    std::string body;
  };
  const std::string head = "---\nname: p\nrunAs: subagent\ninvocation: manual\n";
  // Reading turns one CR LF into LF and keeps other CRs: "x\r\r\ny" becomes "x\r\ny". A byte that
  // is not valid UTF-8 is held as U+10FF00 plus its value, so 0xC3 becomes U+10FFC3. The last case
  // is valid UTF-8 for U+FFFE and must stay that character, not be mistaken for a raw byte.
  const Case cases[] = {
      {head + "description: d\n---\nx\r\r\ny\n", "d", {}, "x\r\ny"},
      {head + "description: d\n---\nx\r\r\r\ny\r\nz\n", "d", {}, "x\r\r\ny\nz"},
      {head + "description: d\n---\r\nx\r\ny\rz\r\n", "d", {}, "x\ny\rz"},
      {head + "description: d\ntools: [r \"]\n---\nb\n", "d", {"r"}, "b"},
      {head + "description: d\ntools: [' r ', \"g \", r ']\n---\nb\n", "d", {"r", "g", "r"}, "b"},
      {head + "description: a\xff b\xc3\n---\nb\xfe\n",
       "a\U0010FFFF b\U0010FFC3",
       {},
       "b\U0010FFFE"},
      {head + "description: \"S\xff: it\"\n---\nb\n", "S\U0010FFFF: it", {}, "b"},
      {head + "description: \"a\xef\xbf\xbe: b\"\n---\nb\n", "a\uFFFE: b", {}, "b"},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // Quoted because the cases hold control characters and invalid bytes that would garble the
    // test output.
    SCOPED_TRACE(base::Quote(c.file));
    SkillTestParse first = skillTestParseText(dir, c.file);
    ASSERT_TRUE(first.skill);
    EXPECT_EQ(first.skill->Description, c.description);
    EXPECT_EQ(first.skill->AllowedTools, c.tools);
    EXPECT_EQ(first.skill->Body, c.body);
    const std::string text = RenderSkillFile(SkillFileSpecOf(*first.skill));
    SkillTestParse second = skillTestParseText(dir, text);
    ASSERT_TRUE(second.skill);
    EXPECT_EQ(second.skill->Description, c.description);
    EXPECT_EQ(second.skill->AllowedTools, c.tools);
    EXPECT_EQ(second.skill->Body, c.body);
    // Rendering the reread skill must give the same bytes, so repeated load and save cycles do not
    // drift, for example by adding a CR each time.
    EXPECT_EQ(RenderSkillFile(SkillFileSpecOf(*second.skill)), text);
  }
  // The byte that is not UTF-8 is written back as itself.
  EXPECT_THAT(RenderSkillFile({.Name = "p", .Description = "a\U0010FFFF", .Body = "b"}),
              HasSubstr("description: \"a\xff\"\n"));
}

}  // namespace
}  // namespace kestovan::skill
