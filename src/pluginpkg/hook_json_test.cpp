/*
 * Pins down how a hook passes between JSON text and the Hook record through UnmarshalHook and
 * MarshalHook: key matching, refused types, omitted fields and key order. The thread through the
 * tests is ArgsSet, which records that the "args" key was present and decides on writing whether
 * the keys are sorted. Two tests also feed written text back into the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

TEST(HookJson, ReadsKeysWithoutLetterCaseAndIgnoresUnknownOnes) {
  auto h = UnmarshalHook(
      R"({"MATCH":"Bash","Command":"run.sh","contextfile":"ctx.md","shellCommand":true,)"
      R"("Shell":"bash","async":true,"payloadFormat":"claude","description":"d","timeout":5000,)"
      R"("cwd":"sub","env":{"A":"1"},"other":{"x":[1,2]}})");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  Hook want;
  want.Match = "Bash";
  want.Command = "run.sh";
  want.ContextFile = "ctx.md";
  want.ShellCommand = true;
  want.Shell = "bash";
  want.Async = true;
  want.PayloadFormat = "claude";
  want.Description = "d";
  want.Timeout = 5000;
  want.Cwd = "sub";
  want.Env = {{"A", "1"}};
  EXPECT_EQ(*h, want);
}

// A bare null is accepted but gives ArgsSet false, because DecodeHook returns before it looks for
// a key.
TEST(HookJson, ArgsSetWheneverTheKeyIsPresent) {
  struct Case {
    std::string json;
    bool args_set;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"({"command":"x"})", false, {}},
      {R"({"command":"x","args":null})", true, {}},
      {R"({"command":"x","ARGS":[]})", true, {}},
      {R"({"command":"x","Args":["-v","a b"]})", true, {"-v", "a b"}},
      {"null", false, {}},
  };
  for (const Case& c : cases) {
    auto h = UnmarshalHook(c.json);
    ASSERT_TRUE(h.has_value()) << c.json << ": " << h.error().Message();
    EXPECT_EQ(h->ArgsSet, c.args_set) << c.json;
    EXPECT_EQ(h->Args, c.args) << c.json;
  }
}

// The texts cover a fraction or string for an integer, a wrong type for a list, bool or string, a
// number inside a list or map, a top value that is not an object, and JSON that is cut short.
TEST(HookJson, WrongTypesAndNonObjectsFail) {
  for (const char* json : {R"({"timeout":1.5})", R"({"timeout":"5"})", R"({"args":"x"})",
                           R"({"args":[1]})", R"({"async":"true"})", R"({"env":{"A":1}})",
                           R"({"command":["x"]})", "[1]", R"("hook")", "{"}) {
    EXPECT_FALSE(UnmarshalHook(json).has_value()) << json;
  }
  auto err = UnmarshalHook(R"({"timeout":"5"})");
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().Message().find("json: cannot unmarshal string"), std::string::npos)
      << err.error().Message();
}

TEST(HookJson, WritesFieldsInOrderLeavingOutEmptyOnes) {
  EXPECT_EQ(MarshalHook(Hook{}), "{}");
  Hook h;
  // The fields are set in an order unlike the expected one, so the output order has to come from
  // MarshalHook and not from the assignments.
  h.Env = {{"B", "2"}, {"A", "1"}};
  h.Cwd = ".";
  h.Timeout = 30;
  h.Description = "a <b> & c";
  h.PayloadFormat = "claude";
  h.Async = true;
  h.Shell = "bash";
  h.ShellCommand = true;
  h.ContextFile = "ctx.md";
  h.Command = "run";
  h.Match = "Bash";
  EXPECT_EQ(MarshalHook(h),
            R"({"match":"Bash","command":"run","contextFile":"ctx.md","shellCommand":true,)"
            R"("shell":"bash","async":true,"payloadFormat":"claude",)"
            R"("description":"a \u003cb\u003e \u0026 c","timeout":30,"cwd":".",)"
            R"("env":{"A":"1","B":"2"}})");

  // Arguments without ArgsSet keep the field order; reading the text back sets ArgsSet.
  Hook direct;
  direct.Command = "tool";
  direct.Args = {"-x"};
  direct.Match = "m";
  EXPECT_EQ(MarshalHook(direct), R"({"match":"m","command":"tool","args":["-x"]})");
  // A round trip is therefore not neutral: writing back again would sort the keys and put "args"
  // first.
  auto back = UnmarshalHook(MarshalHook(direct));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->ArgsSet);
}

TEST(HookJson, ArgsSetWritesSortedKeysWithArgsAlwaysPresent) {
  // The null is read as an empty list with ArgsSet true, so it is written as [] and neither as
  // null nor left out.
  auto h = UnmarshalHook(R"({"shell":"bash","match":"x","command":"run","args":null,"timeout":7})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(MarshalHook(*h),
            R"({"args":[],"command":"run","match":"x","shell":"bash","timeout":7})");

  Hook full;
  full.Match = "Bash";
  full.Command = "run";
  full.Args = {"a"};
  full.ArgsSet = true;
  full.ContextFile = "c.md";
  full.ShellCommand = true;
  full.Shell = "cmd";
  full.Async = true;
  full.PayloadFormat = "claude";
  full.Description = "d";
  full.Timeout = 1;
  full.Cwd = "w";
  full.Env = {{"K", "V"}};
  const std::string text = MarshalHook(full);
  EXPECT_EQ(text, R"({"args":["a"],"async":true,"command":"run","contextFile":"c.md","cwd":"w",)"
                  R"("description":"d","env":{"K":"V"},"match":"Bash","payloadFormat":"claude",)"
                  R"("shell":"cmd","shellCommand":true,"timeout":1})");
  // Here ArgsSet is true from the start, so reading the text back gives an equal record, unlike
  // the hook without it in the test before.
  auto back = UnmarshalHook(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace kestovan::pluginpkg
