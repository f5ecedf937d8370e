// Subagent profiles: resolution through a lookup (a real skill store over a temp skills folder),
// the tool-list intersection with pattern expansion over a registry, the four-source model and
// effort choice and the per-profile configuration keys.
#include "agent/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>

#include "base/env.h"
#include "config/config.h"
#include "paths/locations.h"
#include "skill/store.h"
#include "testsupport/temp_dir.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using Names = std::vector<std::string>;

// Checks the profile functions mainly through tables of cases, with the row's label or name traced
// so that a failure tells which row broke. Where a row carries an expected error text, the loop
// compares that text and skips the value checks. Only the store test touches the disk: it writes
// SKILL.md files with this helper, builds a store over them and resolves names through the lookup
// made from it. The other tests work on literals, a lambda lookup, a registry of fake tools or a
// config struct.
void profilesTestWrite(const std::string& path, std::string_view bytes) {
  // Starts at 1 so that the leading slash of an absolute path does not count as a folder. Parents
  // are made first: "/a/b/f" creates "/a", then "/a/b". The result of mkdir is ignored because it
  // also fails for a folder that already exists.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ProfilesTest, ResolveProfileDefinitionErrorsAndNameDefault) {
  // Collects the names the lookup is really given, in case order, for the check after the loop.
  // Adding or reordering cases changes that expected list too.
  std::vector<std::string> asked;
  ProfileLookup lookup = [&](std::string_view name) -> std::optional<ProfileDefinition> {
    asked.emplace_back(name);
    // The blank Name exercises the fallback to the requested name; "Other" in the next line shows
    // that a non-blank Name is kept even when it differs from the request.
    if (name == "nameless") return ProfileDefinition{.Name = "  ", .Body = "B"};
    if (name == "named") return ProfileDefinition{.Name = "Other", .Body = "C"};
    return std::nullopt;
  };
  struct Case {
    std::string name;
    bool with_lookup;
    std::string want_err;
    std::string want_name;
  };
  const std::vector<Case> cases = {
      {" \t ", true, "profile name is required", ""},
      {"review", false, "profile resolution is not configured in this session", ""},
      {"  gone\t", true, R"(unknown profile "gone")", ""},
      {"we\"ird\n", true, R"(unknown profile "we\"ird")", ""},
      {" nameless ", true, "", "nameless"},
      {"named", true, "", "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default-built ProfileLookup is an empty std::function, which stands for a session without
    // profiles. That is why "review" does not turn up among the recorded names.
    auto got = ResolveProfileDefinition(c.with_lookup ? lookup : ProfileLookup{}, c.name);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Name, c.want_name);
  }
  // The lookup sees trimmed names and is never asked for a blank one.
  EXPECT_EQ(asked, (Names{"gone", "we\"ird", "nameless", "named"}));
}

// Profiles are skills with runAs "subagent" in a real store: a project skills folder of a temp
// workspace, with the built-in skills after it.
TEST(ProfilesTest, SkillStoreLookup) {
  testsupport::TempDir dir{"kestovan-profiles-"};
  const std::string ws = dir.path() + "/ws";
  const std::string home = dir.path() + "/home";
  const std::string skills = ws + "/.kestovan/skills";
  mkdir(ws.c_str(), 0755);
  mkdir(home.c_str(), 0755);
  // This guard and the next are named locals so that they last until the end of the test; an
  // unnamed temporary would end at its semicolon. The second one makes the temp folder the home,
  // so the real home of whoever runs the test is not used for it.
  base::env::ScopedOverride env({});
  paths::ScopedOSFolders folders({paths::Platform::kPosix, [home] { return home; }, {}, {}});
  // Sets a key for each setting the lookup copies, so the whole-struct comparison below notices
  // when one gets lost on the way.
  profilesTestWrite(skills + "/auditor/SKILL.md",
                    "---\ndescription: audits\nrunAs: subagent\nmodel: m-large\neffort: high\n"
                    "read-only: true\ninvocation: manual\nallowed-tools: [read_file, 'gr*']\n"
                    "---\nYou audit the code.\n");
  // Gives no tools and no read-only key, to show the defaults, under a name that is on the
  // built-in list.
  profilesTestWrite(skills + "/security_review/SKILL.md",
                    "---\ndescription: checks\nrunAs: subagent\n---\nFind holes.\n");
  profilesTestWrite(skills + "/notes/SKILL.md",
                    "---\ndescription: plain skill\n---\nTake notes.\n");

  skill::Options o;
  o.HomeDir = home;
  o.KestovanHomeDir = home + "/.kestovan";
  o.ProjectRoot = ws;
  o.Stderr = [](std::string_view) {};
  ProfileLookup lookup = SkillProfileLookup(skill::New(o));
  ASSERT_TRUE(lookup);

  auto auditor = ResolveProfileDefinition(lookup, " auditor ");
  ASSERT_TRUE(auditor) << auditor.error().Message();
  // The allow list still holds "gr*" because a lookup does not expand patterns, and the body has
  // lost the newline that ends the file.
  EXPECT_EQ(*auditor, (ProfileDefinition{.Name = "auditor",
                                         .Body = "You audit the code.",
                                         .AllowedTools = {"read_file", "gr*"},
                                         .Model = "m-large",
                                         .Effort = "high",
                                         .ReadOnly = true,
                                         .Invocation = "manual",
                                         .NamedBuiltin = false}));

  auto sec = ResolveProfileDefinition(lookup, "security_review");
  ASSERT_TRUE(sec) << sec.error().Message();
  // The flag follows the name and not the origin of the skill: this one was written by the test
  // itself.
  EXPECT_TRUE(sec->NamedBuiltin);
  EXPECT_FALSE(sec->ReadOnly);
  EXPECT_TRUE(sec->AllowedTools.empty());

  // The built-in review skill runs as a subagent, so it is a profile too.
  auto review = ResolveProfileDefinition(lookup, "review");
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_TRUE(review->NamedBuiltin);
  EXPECT_FALSE(review->Body.empty());

  // An ordinary skill and a missing one are both unknown profiles.
  for (const char* name : {"notes", "absent"}) {
    auto got = ResolveProfileDefinition(lookup, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "unknown profile \"" + std::string(name) + "\"");
  }
  EXPECT_FALSE(SkillProfileLookup(nullptr));
}

TEST(ProfilesTest, NamedBuiltinProfile) {
  for (const char* n : {"review", " explore ", "research", "security-review", "security_review"}) {
    EXPECT_TRUE(NamedBuiltinProfile(n)) << n;
  }
  // Outer blanks are trimmed, as " explore " shows, but case and inner blanks count: "Review" and
  // "security review" are different names.
  for (const char* n : {"Review", "security review", "reviewer", ""}) {
    EXPECT_FALSE(NamedBuiltinProfile(n)) << n;
  }
}

TEST(ProfilesTest, IntersectToolLists) {
  auto reg = tool::NewRegistry();
  // The order matters: the case that expands "read_*" in registry order expects read_file before
  // read_many, as they are added here.
  for (const char* n : {"write_file", "read_file", "grep", "read_many", "bash"}) {
    reg->Add(std::make_shared<tool::testing::FakeTool>(n, true));
  }
  const std::string empty_msg =
      "tools intersection is empty: call tools are not within the profile allowlist";
  struct Case {
    std::string label;
    bool with_registry;
    Names profile, call, want;
    std::string want_err;
  };
  // In the case with patterns in the call, "read_*", "grep", "read_file" expand to read_file,
  // read_many, grep, read_file, and the last is dropped as a repeat. The malformed "read_["
  // expands to nothing, yet the profile does not count as unrestricted, because emptiness is
  // tested before expansion; the outcome is the error.
  const std::vector<Case> cases = {
      {"empty profile keeps the call cleaned and unexpanded",
       true,
       {" ", ""},
       {" read_file ", "", "read_*", "read_file", "bash"},
       {"read_file", "read_*", "bash"},
       ""},
      {"empty call keeps the profile cleaned",
       true,
       {"gr*", " bash", "gr*"},
       {},
       {"gr*", "bash"},
       ""},
      {"profile pattern expanded over the registry",
       true,
       {"read_*"},
       {"read_file", "write_file"},
       {"read_file"},
       ""},
      {"without a registry the pattern is compared as written",
       false,
       {"read_*"},
       {"read_file", "write_file"},
       {},
       empty_msg},
      {"call pattern expanded too, in registry order, each once",
       true,
       {"read_file", "grep", "read_many"},
       {"read_*", "grep", "read_file"},
       {"read_file", "read_many", "grep"},
       ""},
      {"result follows the call's order",
       false,
       {"bash", "grep", "read_file"},
       {"read_file", "bash", "write_file"},
       {"read_file", "bash"},
       ""},
      {"call wholly outside the profile", true, {"grep"}, {"bash", "write_file"}, {}, empty_msg},
      {"malformed pattern matches nothing", true, {"read_["}, {"read_file"}, {}, empty_msg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = IntersectToolLists(c.with_registry ? reg.get() : nullptr, c.profile, c.call);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ProfilesTest, ResolveModelEffortPrecedence) {
  struct Case {
    std::string label;
    std::array<std::string_view, 8> in;  // configured, call, profile, default (model, effort)
    ModelEffort want;
  };
  // In "call over profile" the configured effort is a single blank and is passed over, and " km "
  // comes back trimmed. The row with separate choices takes the model from the call and the effort
  // from the configuration.
  const std::vector<Case> cases = {
      {"configured wins", {"cm", "ce", "km", "ke", "pm", "pe", "dm", "de"}, {"cm", "ce"}},
      {"call over profile", {"", " ", " km ", "ke", "pm", "pe", "dm", "de"}, {"km", "ke"}},
      {"blank call falls to the profile",
       {"", "", "  ", "\t", "pm", "pe", "dm", "de"},
       {"pm", "pe"}},
      {"then to the default", {"", "", " ", "", "", " ", "dm", "de"}, {"dm", "de"}},
      {"model and effort chosen separately", {"", "ce", "km", "", "", "", "", "de"}, {"km", "ce"}},
      {"nothing anywhere", {"", "", "", "", "", "", " ", ""}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto& a = c.in;
    // All eight parameters have the same type, so the compiler would not notice two swapped
    // indices; the order must follow the comment on `in`.
    EXPECT_EQ(ResolveModelEffort(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]), c.want);
  }
}

TEST(ProfilesTest, ProfileConfigKeys) {
  config::AgentConfig cfg;
  // The models hold this name only with an underscore and the efforts only with a dash, so either
  // spelling has to find one value directly and the other through a converted key.
  cfg.subagent_models = {{"security_review", " m-sec "},
                         {"deep-dive", ""},
                         {"deep_dive", "m-deep"},
                         {"plain", "m-plain"}};
  cfg.subagent_efforts = {{"security-review", "high"}, {"plain", "  "}};
  struct Case {
    std::string name, model, effort;
  };
  // "Plain" finds nothing because keys are compared with their case. The effort of "plain" is
  // blank in the map and no other spelling exists, so it ends as "".
  const std::vector<Case> cases = {
      {"security-review", "m-sec", "high"},
      {" security_review ", "m-sec", "high"},
      {"deep-dive", "m-deep", ""},  // the blank exact key falls through to "deep_dive"
      {"plain", "m-plain", ""},
      {"Plain", "", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profileConfigModel(cfg, c.name), c.model);
    EXPECT_EQ(profileConfigEffort(cfg, c.name), c.effort);
  }
}

}  // namespace
}  // namespace kestovan::agent
