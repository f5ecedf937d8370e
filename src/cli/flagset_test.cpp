/*
 * Runs the flag parser on argument lists and checks the flag values, the leftover arguments, the
 * error and the printed text. flagsetParse builds a fresh set with one text, one integer and one
 * boolean flag, captures what the set prints in a temporary file and copies the results out, so
 * the table tests compare plain data. Accepted input, rejected input and help requests have a test
 * apiece, and the last one ends with a set that defines its own h flag.
 */
#include "cli/flagset.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

// Holds copies, because the pointers from String, Int and Bool end with the local set in
// flagsetParse.
struct flagsetParsed {
  base::Error err;
  std::string s;
  int64_t n = 0;
  bool b = false;
  std::vector<std::string> rest;
  std::string output;  // what the parser printed
};

flagsetParsed flagsetParse(const std::vector<std::string>& args) {
  flagSet fs("serve");
  std::FILE* out = std::tmpfile();
  // The output must be set before Parse, which prints there on failure; otherwise the text would
  // go to standard error and p.output would stay empty.
  fs.SetOutput(out);
  std::string* s = fs.String("addr", "127.0.0.1:8787", "listen address");
  int64_t* n = fs.Int("max-steps", 0, "rounds");
  bool* b = fs.Bool("behind-proxy", false, "trust proxies");
  flagsetParsed p;
  p.err = fs.Parse(args);
  p.s = *s;
  p.n = *n;
  p.b = *b;
  p.rest = fs.Args();
  // Read before fclose, since a tmpfile is deleted when it is closed.
  p.output = testsupport::StreamText(out);
  std::fclose(out);
  return p;
}

TEST(FlagSetTest, ParsesTheFormsAndStopsAtTheFirstOperand) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    int64_t n;
    bool b;
    std::vector<std::string> rest;
  };
  // A repeated flag keeps its last value: 7 and then +3 give 3. The name ends at the first "=", so
  // -addr=a=b yields a=b, and --addr= yields an empty text instead of the default.
  const Case cases[] = {
      {{}, "127.0.0.1:8787", 0, false, {}},
      {{"-addr", "a:1"}, "a:1", 0, false, {}},
      {{"--addr", "a:1"}, "a:1", 0, false, {}},
      {{"--addr=a:1"}, "a:1", 0, false, {}},
      {{"-addr=a=b"}, "a=b", 0, false, {}},
      {{"--addr="}, "", 0, false, {}},
      {{"--addr", "-x"}, "-x", 0, false, {}},  // a value may start with a dash
      {{"--max-steps", "7", "-max-steps=+3"}, "127.0.0.1:8787", 3, false, {}},
      {{"--max-steps=-2"}, "127.0.0.1:8787", -2, false, {}},
      {{"--behind-proxy"}, "127.0.0.1:8787", 0, true, {}},
      {{"--behind-proxy=false"}, "127.0.0.1:8787", 0, false, {}},
      {{"-behind-proxy=T"}, "127.0.0.1:8787", 0, true, {}},
      // A boolean takes no next argument: "false" is the first operand.
      {{"--behind-proxy", "false", "--addr", "x"},
       "127.0.0.1:8787",
       0,
       true,
       {"false", "--addr", "x"}},
      {{"task", "--addr", "x"}, "127.0.0.1:8787", 0, false, {"task", "--addr", "x"}},
      {{"--addr", "x", "--", "--max-steps", "3"}, "x", 0, false, {"--max-steps", "3"}},
      {{"-", "--addr", "x"}, "127.0.0.1:8787", 0, false, {"-", "--addr", "x"}},
      {{"--addr", "x", ""}, "x", 0, false, {""}},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    auto p = flagsetParse(c.args);
    ASSERT_FALSE(p.err) << name << ": " << p.err.Message();
    EXPECT_EQ(p.s, c.s) << name;
    EXPECT_EQ(p.n, c.n) << name;
    EXPECT_EQ(p.b, c.b) << name;
    EXPECT_EQ(p.rest, c.rest) << name;
    EXPECT_EQ(p.output, "") << name;
  }
}

TEST(FlagSetTest, ErrorsPrintTheirMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages name the flag with one dash however it was typed. The twenty-digit number exceeds
  // the int64_t range and fails like text that is no number.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--addr"}, "flag needs an argument: -addr"},
      {{"--max-steps", "x"}, "invalid value \"x\" for flag -max-steps: parse error"},
      {{"--max-steps=1.5"}, "invalid value \"1.5\" for flag -max-steps: parse error"},
      {{"--max-steps=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-steps: parse error"},
      {{"--behind-proxy=yes"}, "invalid boolean value \"yes\" for -behind-proxy: parse error"},
      {{"---addr", "x"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = flagsetParse(c.args);
    ASSERT_TRUE(p.err) << c.message;
    // An ordinary error must stay distinct from the help error, or callers could not tell them
    // apart.
    EXPECT_FALSE(base::Is(p.err, flagSet::ErrHelp()));
    EXPECT_EQ(p.err.Message(), c.message);
    EXPECT_TRUE(p.output.starts_with(c.message + "\nUsage of serve:\n")) << p.output;
  }
}

TEST(FlagSetTest, HelpPrintsTheUsageSortedWithDefaults) {
  // The value x is set before help is reached, yet the usage below still shows the default
  // address.
  for (std::string help : {"-h", "--h", "-help", "--help"}) {
    auto p = flagsetParse({"--addr", "x", help, "ignored"});
    ASSERT_TRUE(p.err) << help;
    EXPECT_TRUE(base::Is(p.err, flagSet::ErrHelp())) << help;
    EXPECT_EQ(p.output,
              "Usage of serve:\n"
              "  -addr string\n"
              "    \tlisten address (default \"127.0.0.1:8787\")\n"
              "  -behind-proxy\n"
              "    \ttrust proxies\n"
              "  -max-steps int\n"
              "    \trounds\n")
        << help;
  }
  // A flag of that name is a flag like any other.
  flagSet fs("config");
  bool* h = fs.Bool("h", false, "hosts");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_TRUE(fs.Given("h"));
  EXPECT_FALSE(fs.Given("help"));
}

}  // namespace
}  // namespace kestovan::cli
