/*
 * Checks the written and decoded forms of the install tool's records, plus the fixed patterns and
 * the carrier range. Most JSON checks compare compact text instead of single fields, so key order,
 * omitted keys and escaping are held fixed along with the values. One fully filled action serves
 * the key order, public copy and response tests. The decoding tests start from literal JSON, and
 * the rejection table compares whole error messages.
 */
#include "installsource/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestovan::installsource {
namespace {

// status and riskLevel were never set and still appear as "", while every other unset member
// leaves no key.
TEST(InstallSourceRecords, ActionKeepsFirstFourKeysAndOmitsTheRest) {
  action a;
  a.Kind = "skill";
  a.Action = "copy_skill";
  EXPECT_EQ(base::CompactJson(ToJson(a)),
            R"({"kind":"skill","action":"copy_skill","status":"","riskLevel":""})");
}

// Every key set, so the order of the whole record shows.
action fullActionForRecordsTest() {
  action a;
  a.Kind = "plugin";
  a.Action = "install_plugin_package";
  a.Status = "planned";
  // riskHigh is a string_view, which does not convert to std::string by itself.
  a.RiskLevel = std::string(riskHigh);
  a.RiskReasons = {"runs hooks"};
  a.Name = "fmt";
  a.Source = "https://github.com/o/r";
  a.Target = "/home/u/.kestovan/plugins/fmt";
  a.ConfigPath = "/home/u/.kestovan/plugin-packages.json";
  a.Scope = "global";
  a.Mode = "copy";
  a.Transport = "stdio";
  a.URL = "https://mcp.example.com/?a=1&b=<2>";
  a.Command = "npx";
  a.Args = {"-y", "pkg"};
  // Listed with Z first on purpose: the map sorts its keys, so the text must show A before Z.
  a.Env = {{"Z", "1"}, {"A", "2"}};
  a.Headers = {{"Authorization", "Bearer ${TOKEN}"}};
  a.Skills = {"a", "b"};
  a.SkillCount = 2;
  a.Agents = {"reviewer"};
  a.AgentCount = 1;
  a.Commands = {"fmt"};
  a.CommandCount = 1;
  a.Commit = std::string(40, 'a');
  a.Layout = "canonical_dir";
  a.InstallRoot = "/w/.kestovan/skills";
  a.CanonicalPath = "/w/.kestovan/skills/a/SKILL.md";
  a.Discoverable = true;
  a.Indexed = true;
  a.ToolCount = 3;
  a.Compatibility = "partial";
  a.MappedCapabilities = {"skills"};
  // The first issue has an empty path and must be written without a "path" key; the second has one
  // and must show it.
  a.SkippedCapabilities = {{"hooks", "", "unsupported event"}, {"mcp", ".mcp.json", "bad"}};
  a.HookCount = 4;
  a.ManifestKind = "claude";
  a.Version = "1.0.0";
  a.Warnings = {"w"};
  a.Error = "e";
  a.Next = "n";
  return a;
}

TEST(InstallSourceRecords, ActionWritesEveryKeyInOrder) {
  // The adjacent literals join into one string without line breaks, so the comparison is byte for
  // byte.
  const std::string want =
      R"({"kind":"plugin","action":"install_plugin_package","status":"planned","riskLevel":"high",)"
      R"("riskReasons":["runs hooks"],"name":"fmt","source":"https://github.com/o/r",)"
      R"("target":"/home/u/.kestovan/plugins/fmt",)"
      R"("configPath":"/home/u/.kestovan/plugin-packages.json","scope":"global","mode":"copy",)"
      R"("transport":"stdio","url":"https://mcp.example.com/?a=1\u0026b=\u003c2\u003e",)"
      R"("command":"npx","args":["-y","pkg"],"env":{"A":"2","Z":"1"},)"
      R"("headers":{"Authorization":"Bearer ${TOKEN}"},"skills":["a","b"],"skillCount":2,)"
      R"("agents":["reviewer"],"agentCount":1,"commands":["fmt"],"commandCount":1,)"
      R"("commit":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","layout":"canonical_dir",)"
      R"("installRoot":"/w/.kestovan/skills","canonicalPath":"/w/.kestovan/skills/a/SKILL.md",)"
      R"("discoverable":true,"indexed":true,"toolCount":3,"compatibility":"partial",)"
      R"("mappedCapabilities":["skills"],"skippedCapabilities":[{"capability":"hooks",)"
      R"("reason":"unsupported event"},{"capability":"mcp","path":".mcp.json","reason":"bad"}],)"
      R"("hookCount":4,"manifestKind":"claude","version":"1.0.0","warnings":["w"],"error":"e",)"
      R"("next":"n"})";
  const action a = fullActionForRecordsTest();
  const std::string got = base::CompactJson(ToJson(a));
  EXPECT_EQ(got, want);

  // Round trip: decoding the written form writes the same bytes.
  auto parsed = base::ParseJsonKeepNumbers(got);
  // Each ASSERT ends the test on failure, which keeps the dereference after it from touching a
  // result that holds an error.
  ASSERT_TRUE(parsed);
  auto back = DecodeAction(*parsed);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(base::CompactJson(ToJson(*back)), want);
}

// disconnect is the one internal function expected to survive in the copy.
TEST(InstallSourceRecords, PublicCopyDropsInternalResources) {
  action a = fullActionForRecordsTest();
  a.entry.name = "srv";
  a.preparedRoot = "/tmp/clone";
  // Still false at the end only if neither copying the action nor clearing the copy's cleanup has
  // called the function.
  bool cleaned = false;
  a.cleanup = [&] { cleaned = true; };
  a.disconnect = [] {};
  const action c = a.publicCopy();
  EXPECT_EQ(c.entry, config::PluginEntry{});
  EXPECT_TRUE(c.preparedRoot.empty());
  EXPECT_FALSE(c.cleanup);
  EXPECT_FALSE(c.skill);
  EXPECT_TRUE(c.disconnect);
  // Equal text shows that the cleared fields are not part of the JSON form.
  EXPECT_EQ(base::CompactJson(ToJson(c)), base::CompactJson(ToJson(a)));
  EXPECT_FALSE(cleaned);
}

// The empty name, planId, warnings, error and next leave no key, whereas the empty kind and mode,
// the zero counts and the null action list are written.
TEST(InstallSourceRecords, ResponseWithoutActions) {
  response r;
  r.Status = "blocked";
  r.Op = "install";
  r.Source = "x";
  r.Scope = "project/global";
  EXPECT_EQ(base::CompactJson(ToJson(r)),
            R"({"ok":false,"status":"blocked","op":"install","applied":false,"source":"x",)"
            R"("kind":"","kinds":{"skill":0,"mcp":0,"plugin":0},"scope":"project/global",)"
            R"("mode":"","actions":null})");
}

TEST(InstallSourceRecords, ResponseRoundTrip) {
  response r;
  r.OK = true;
  r.Status = "planned";
  r.Op = "install";
  r.Source = "https://github.com/o/r";
  r.Name = "fmt";
  r.Kind = "mixed";
  // In the order skill, mcp, plugin. The numbers need not agree with the actions below, since
  // writing and decoding carry the counts over without recounting.
  r.Kinds = {1, 2, 0};
  r.Scope = "mixed";
  r.Mode = "auto";
  r.PlanID = "sha256:0123456789abcdef0123456789abcdef";
  // A full action next to a nearly empty one, so the list covers both written and omitted keys.
  r.Actions = {fullActionForRecordsTest(), action{}};
  r.Actions[1].Kind = "mcp";
  r.Warnings = {"probe failed"};
  r.Error = "incompatible";
  r.Next = "Review the plan.";
  const std::string text = base::CompactJson(ToJson(r));
  // Only the start and the end are spelled out. The actions between them are covered by the last
  // check, where the decoded response must write the same text again.
  EXPECT_TRUE(
      text.starts_with(R"({"ok":true,"status":"planned","op":"install","applied":false,)"
                       R"("source":"https://github.com/o/r","name":"fmt","kind":"mixed",)"
                       R"("kinds":{"skill":1,"mcp":2,"plugin":0},"scope":"mixed","mode":"auto",)"
                       R"("planId":"sha256:0123456789abcdef0123456789abcdef","actions":[)"))
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("warnings":["probe failed"],"error":"incompatible","next":"Review the plan."})"))
      << text;
  auto back = DecodeResponse(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Kinds, r.Kinds);
  ASSERT_EQ(back->Actions.size(), 2u);
  // response has no equality operator, so the two are compared through their text.
  EXPECT_EQ(base::CompactJson(ToJson(*back)), text);
}

TEST(InstallSourceRecords, RequestDecoding) {
  // "OP", "Source" and "planid" differ from the documented keys in letter case only and must still
  // be found; "unknown" with its nested value must be skipped.
  auto r = DecodeRequest(
      R"({"OP":"install","Source":"  ./skills ","kind":"Skill","apply":true,"scope":"Global",)"
      R"("mode":"link","name":"n","transport":"sse","command":"c","args":["a"],)"
      R"("env":{"K":"V"},"headers":{"H":"1"},"tier":"eager","replace":true,"strict":false,)"
      R"("planid":"sha256:x","unknown":{"deep":[1,2]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Op, "install");
  EXPECT_EQ(r->Source, "  ./skills ");  // trimming is the tool's
  EXPECT_EQ(r->Kind, "Skill");
  EXPECT_TRUE(r->Apply);
  EXPECT_EQ(r->Scope, "Global");
  // Naming a scope does not set this flag; decoding leaves it at its default.
  EXPECT_FALSE(r->scopeExplicit);
  EXPECT_EQ(r->Args, std::vector<std::string>{"a"});
  EXPECT_EQ(r->Env, (StringMap{{"K", "V"}}));
  EXPECT_EQ(r->Headers, (StringMap{{"H", "1"}}));
  EXPECT_EQ(r->Tier, "eager");
  EXPECT_TRUE(r->Replace);
  EXPECT_EQ(r->Strict, std::optional<bool>(false));
  EXPECT_EQ(r->PlanID, "sha256:x");

  // The last of two keys that differ only in case wins; a missing strict stays absent.
  auto last = DecodeRequest(R"({"name":"a","NAME":"b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Name, "b");
  EXPECT_FALSE(last->Strict.has_value());

  auto empty = DecodeRequest("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, request{});

  // The written form reads back as the same request.
  auto again = DecodeRequest(base::CompactJson(ToJson(*r)));
  ASSERT_TRUE(again);
  // Includes strict, whose false must be written out to survive the trip.
  EXPECT_EQ(*again, *r);
}

TEST(InstallSourceRecords, RequestDecodingRejectsWrongTypes) {
  // Each pair is a JSON text and its exact message. For a bad value inside env the message names
  // the member and the element type, not the key K. The number 0 is not accepted as false for
  // strict. The array case fails before any member is read, hence "Go value".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"apply":"yes"})",
       "json: cannot unmarshal string into Go struct field request.apply of type bool"},
      {R"({"args":"a b"})",
       "json: cannot unmarshal string into Go struct field request.args of type []string"},
      {R"({"env":{"K":1}})",
       "json: cannot unmarshal number into Go struct field request.env of type string"},
      {R"({"strict":0})",
       "json: cannot unmarshal number into Go struct field request.strict of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type installsource.request"},
  };
  for (const auto& [text, want] : cases) {
    auto r = DecodeRequest(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), want);
  }
  // Cut-off JSON fails in the parser; only the failure is checked, not its wording.
  EXPECT_FALSE(DecodeRequest("{"));
}

TEST(InstallSourceRecords, FixedPatterns) {
  EXPECT_TRUE(matchesNamePattern("repo.name_1-x"));
  EXPECT_FALSE(matchesNamePattern(""));
  EXPECT_FALSE(matchesNamePattern("a/b"));
  EXPECT_FALSE(matchesNamePattern("a\n"));
  EXPECT_TRUE(isFullCommitID("0123456789abcdefABCDEF0123456789abcdef01"));
  EXPECT_FALSE(isFullCommitID("0123456789abcdef"));
  // Has the right length of 40, so it is the letter g that makes it fail.
  EXPECT_FALSE(isFullCommitID(std::string(39, 'a') + "g"));
  // A prefix of 10 bits compares the first octet and the top two bits of the second. 64 and 127
  // both give 64 under the mask 192 and lie inside; 63 gives 0 and 128 gives 128, so the addresses
  // just beyond each end lie outside.
  EXPECT_TRUE(carrierRange.Contains({100, 64, 0, 1}));
  EXPECT_TRUE(carrierRange.Contains({100, 127, 255, 255}));
  EXPECT_FALSE(carrierRange.Contains({100, 63, 255, 255}));
  EXPECT_FALSE(carrierRange.Contains({100, 128, 0, 1}));
}

}  // namespace
}  // namespace kestovan::installsource
