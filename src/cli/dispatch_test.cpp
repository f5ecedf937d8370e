/*
 * Tests the front door in two layers: planDispatch alone, as a function from list to plan, and
 * then RunWith with recording handlers. Services and handlers append to one log, so a single
 * string shows what ran, in which order and with which arguments. Each handler shape has its own
 * exit code, which shows that the code comes back unchanged. The output streams are held in
 * memory, and the language is pinned through the environment, so texts can be compared exactly.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "i18n/i18n.h"

namespace kestovan::cli {
namespace {

// Each case gives the input, the chosen word and the resulting list. The empty list and a list
// holding one empty string both give an empty word, but their lists stay different, and RunWith
// treats them differently. "--verbose" is not an interactive flag, so the "-p" after it is not
// looked for and "--verbose" itself remains the word.
TEST(PlanDispatchTest, RewritesPrintModeAndPicksTheCommandWord) {
  struct Case {
    ArgList in;
    std::string word;
    ArgList out;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"-p", "task"}, "run", {"run", "--print", "task"}},
      {{"--print"}, "run", {"run", "--print"}},
      {{"--model", "m", "-p", "task"}, "run", {"run", "--print", "--model", "m", "task"}},
      {{"-p", "--", "-p"}, "run", {"run", "--print", "--", "-p"}},
      // Only the first print flag is dropped; later ones stay.
      {{"-p", "a", "--print", "b"}, "run", {"run", "--print", "a", "--print", "b"}},
      // A print flag after "--" is a task word, not a print request.
      {{"--model", "m", "--", "-p"}, "", {"--model", "m", "--", "-p"}},
      // Interactive flags count in name=value form.
      {{"--continue=true", "-p", "x"}, "run", {"run", "--print", "--continue=true", "x"}},
      {{"--dir=a=b"}, "", {"--dir=a=b"}},
      // A print flag after a command word belongs to that command.
      {{"chat", "-p", "x"}, "chat", {"chat", "-p", "x"}},
      {{"--acp", "--model", "m"}, "acp", {"--acp", "--model", "m"}},
      {{"run", "--acp"}, "run", {"run", "--acp"}},
      {{""}, "", {""}},
      {{"--verbose", "-p"}, "--verbose", {"--verbose", "-p"}},
  };
  for (const auto& c : cases) {
    // Prints the arguments of the failing case, since all cases share the same two assertions.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto plan = planDispatch(c.in);
    EXPECT_EQ(plan.word, c.word);
    EXPECT_EQ(plan.args, c.out);
  }
}

TEST(PlanDispatchTest, DefaultInteractiveFlags) {
  for (const char* yes : {"-c", "-r", "--model", "--model=x", "--dir=a=b", "--allowedTools",
                          "--dangerously-skip-permissions", "--max-steps=3"}) {
    EXPECT_TRUE(isDefaultInteractiveFlag(yes)) << yes;
  }
  // Matching is exact: case counts, "-m" is not short for "--model", and "=--model" has an empty
  // name before its "=".
  for (const char* no : {"-p", "--print", "--", "--Model", "-m", "model", "=--model", ""}) {
    EXPECT_FALSE(isDefaultInteractiveFlag(no)) << no;
  }
}

// Records what the dispatcher did; every handler answers with its own exit code.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the environment's language, so the expected English texts do not depend on the machine
    // running the tests.
    env_.emplace(std::map<std::string, std::string>{{"KESTOVAN_LANG", "en"}});
    // The services read interactive_ and language_ when called, so a test can change them between
    // two dispatches without setting up again.
    h_.isInteractive = [this] { return interactive_; };
    h_.migrate = [this] { log_ += "migrate;"; };
    h_.loadConfig = [this]() -> base::Result<config::Config> {
      log_ += "load;";
      config::Config cfg;
      cfg.language = language_;
      return cfg;
    };
    h_.theme = [this](ThemeStep step) {
      // The two theme steps get different log words, so the table shows which commands ask for
      // probing.
      log_ += step == ThemeStep::kProbing ? "probe;" : "theme;";
    };
    auto with_version = [this](std::string name) {
      // The name is captured by value, because the parameter it comes from is gone once the outer
      // lambda has returned.
      return [this, name](const ArgList& a, std::string_view v) {
        record(name, a, std::string(v));
        return 40;
      };
    };
    auto plain = [this](std::string name) {
      return [this, name](const ArgList& a) {
        record(name, a, "");
        return 41;
      };
    };
    auto with_out = [this](std::string name) {
      return [this, name](const ArgList& a, std::FILE* out) {
        // Comparing the pointers proves that the handler got the stream passed to RunWith and not
        // the process's standard output.
        record(name, a, out == out_ ? "out" : "?");
        return 42;
      };
    };
    h_.chat = with_version("chat");
    h_.run = with_version("run");
    h_.acp = with_version("acp");
    h_.bot = with_version("bot");
    h_.remote = with_version("remote");
    h_.upgrade = with_version("upgrade");
    h_.doctor = with_version("doctor");
    h_.serve = plain("serve");
    h_.setup = plain("setup");
    h_.config = plain("config");
    h_.mcp = plain("mcp");
    h_.report = plain("report");
    h_.review = plain("review");
    h_.plugin = plain("plugin");
    h_.subagent = plain("subagent");
    h_.diag = plain("diag");
    h_.hook = with_out("hook");
    h_.task = with_out("task");
    h_.session = with_out("session");
    h_.init = [this] {
      log_ += "init();";
      return 43;
    };
  }

  void TearDown() override {
    env_.reset();
    // The language is shared by the whole process, so it is set back to English for whatever test
    // runs next.
    i18n::DetectLanguage("en");
  }

  // Writes an entry such as "run(--print task|v9.8.7);". Arguments are joined by single spaces, so
  // one argument containing a space looks the same as two.
  void record(const std::string& name, const ArgList& args, const std::string& extra) {
    log_ += name + "(";
    for (size_t i = 0; i < args.size(); ++i) log_ += (i ? " " : "") + args[i];
    log_ += extra.empty() ? ");" : "|" + extra + ");";
  }

  // Runs the dispatcher once and keeps what it printed. The log is not cleared here, so a test
  // that dispatches several times must clear it before comparing.
  int Dispatch(const ArgList& args) {
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    // Stored in the member before RunWith starts, because the handlers compare the stream they
    // receive with it.
    out_ = open_memstream(&out_buf, &out_len);
    std::FILE* err = open_memstream(&err_buf, &err_len);
    int rc = RunWith(h_, args, "v9.8.7", out_, err);
    // An open_memstream buffer and its length are reliable only after a flush or close, so both
    // streams are closed before the text is copied. The buffers then belong to the caller and are
    // freed below.
    std::fclose(out_);
    std::fclose(err);
    out_text_.assign(out_buf, out_len);
    err_text_.assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
    return rc;
  }

  std::optional<base::env::ScopedOverride> env_;
  Handlers h_;
  bool interactive_ = false;
  std::string language_;
  std::string log_;
  std::FILE* out_ = nullptr;
  std::string out_text_, err_text_;
};

// The log fixes the order migrate, load, theme, handler, and shows which steps a command leaves
// out: "hook" has no migration, "diag" no theme, and "doctor repair" none of the three. Words are
// case-sensitive, so "Chat" is unknown and ends with 2. The crash word is unknown too, as long as
// KESTOVAN_TEST_CRASH is empty.
TEST_F(DispatchTest, CommandTable) {
  struct Case {
    ArgList args;
    int rc;
    std::string log;
  };
  const Case cases[] = {
      {{"--model", "m"}, 40, "migrate;load;chat(--model m|v9.8.7);"},
      {{""}, 40, "migrate;load;chat(|v9.8.7);"},
      {{"chat", "x"}, 40, "migrate;load;chat(x|v9.8.7);"},
      {{"code"}, 40, "migrate;load;chat(|v9.8.7);"},
      {{"-p", "task"}, 40, "migrate;load;run(--print task|v9.8.7);"},
      {{"run", "t"}, 40, "migrate;load;run(t|v9.8.7);"},
      {{"serve", "--addr", "a"}, 41, "migrate;load;serve(--addr a);"},
      {{"setup", "p"}, 41, "migrate;load;probe;setup(p);"},
      {{"init"}, 43, "migrate;load;theme;init();"},
      {{"config", "telemetry"}, 41, "migrate;load;theme;config(telemetry);"},
      {{"--acp", "x"}, 40, "migrate;load;theme;acp(x|v9.8.7);"},
      {{"bot"}, 40, "migrate;load;theme;bot(|v9.8.7);"},
      {{"mcp", "list"}, 41, "migrate;load;theme;mcp(list);"},
      {{"hook", "list", "--json"}, 42, "load;theme;hook(list --json|out);"},
      {{"hooks"}, 42, "load;theme;hook(|out);"},
      {{"task", "list"}, 42, "load;theme;task(list|out);"},
      {{"session", "list"}, 42, "load;theme;session(list|out);"},
      {{"report"}, 41, "load;theme;report();"},
      {{"review"}, 41, "load;theme;review();"},
      {{"remote"}, 40, "migrate;load;theme;remote(|v9.8.7);"},
      {{"update"}, 40, "migrate;load;theme;upgrade(|v9.8.7);"},
      {{"upgrade", "--check"}, 40, "migrate;load;theme;upgrade(--check|v9.8.7);"},
      {{"doctor"}, 40, "migrate;load;theme;doctor(|v9.8.7);"},
      {{"doctor", "repair"}, 40, "doctor(repair|v9.8.7);"},
      {{"plugin"}, 41, "migrate;load;theme;plugin();"},
      {{"subagent", "run"}, 41, "migrate;load;probe;subagent(run);"},
      {{"diag", "config"}, 41, "load;diag(config);"},
      {{"version"}, 0, "load;"},
      {{"--help"}, 0, "load;"},
      {{"Chat"}, 2, "load;"},
      {{"__crash-test"}, 2, "load;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    log_.clear();
    // The dispatch has to come first, since it fills the log that the next line compares.
    EXPECT_EQ(Dispatch(c.args), c.rc);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(DispatchTest, NoArgumentsStartTheChatOnlyOnAConsole) {
  interactive_ = true;
  EXPECT_EQ(Dispatch({}), 40);
  EXPECT_EQ(log_, "migrate;load;chat(|v9.8.7);");
  // Off a console the same empty list prints the usage with exit code 0. Migration and loading
  // have still run by then, and the theme step is the probing one.
  interactive_ = false;
  log_.clear();
  EXPECT_EQ(Dispatch({}), 0);
  EXPECT_EQ(log_, "migrate;load;probe;");
  EXPECT_EQ(out_text_, i18n::English().UsageBody);
}

TEST_F(DispatchTest, VersionHelpAndUnknownWords) {
  for (const char* v : {"version", "--version", "-v"}) {
    EXPECT_EQ(Dispatch({v}), 0);
    EXPECT_EQ(out_text_, "kestovan v9.8.7\n") << v;
  }
  for (const char* v : {"help", "--help", "-h"}) {
    EXPECT_EQ(Dispatch({v}), 0);
    EXPECT_EQ(out_text_, i18n::English().UsageBody) << v;
  }
  // The quote inside the word is escaped in the message, and the further argument "x" is not
  // mentioned. The message goes to the error stream and the usage to the output stream.
  EXPECT_EQ(Dispatch({"fro\"b", "x"}), 2);
  EXPECT_EQ(err_text_, "unknown command \"fro\\\"b\"\n\n");
  EXPECT_EQ(out_text_, i18n::English().UsageBody);
}

TEST_F(DispatchTest, MissingHandlersAreNotAvailable) {
  // A new Handlers has empty commands. Only three are copied over, so the recording services of
  // the fixture stay in place and the real configuration is not touched.
  Handlers bare;
  h_.run = bare.run;
  h_.chat = bare.chat;
  h_.hook = bare.hook;
  EXPECT_EQ(Dispatch({"-p", "x"}), 1);
  EXPECT_EQ(err_text_, "run: not available in this build\n");
  // An option alone selects the chat with an empty word, and the message then has to say "chat".
  EXPECT_EQ(Dispatch({"--continue"}), 1);
  EXPECT_EQ(err_text_, "chat: not available in this build\n");
  // The message uses the typed "hooks", although the handler is the one for "hook".
  EXPECT_EQ(Dispatch({"hooks"}), 1);
  EXPECT_EQ(err_text_, "hooks: not available in this build\n");
}

TEST_F(DispatchTest, ConfiguredLanguageWinsOverTheEnvironment) {
  language_ = "zh";
  EXPECT_EQ(Dispatch({"bogus"}), 2);
  EXPECT_EQ(i18n::CurrentLanguage(), "zh");
  EXPECT_EQ(out_text_, i18n::SimplifiedChinese().UsageBody);
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the Chinese text.
  EXPECT_EQ(err_text_.rfind("未知命令", 0), 0u) << err_text_;

  // The repair form reads no configuration: the environment decides.
  EXPECT_EQ(Dispatch({"doctor", "repair"}), 40);
  // The dispatch before this one left "zh" behind, so "en" also proves that the language is
  // detected afresh on every call.
  EXPECT_EQ(i18n::CurrentLanguage(), "en");
}

}  // namespace
}  // namespace kestovan::cli
