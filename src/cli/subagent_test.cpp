/*
 * Runs the subagent command inside the test process and checks exit codes, both output streams and
 * the files left on disk. runSubagent supplies standard input, captures output in temporary files
 * and returns it as one subagentResult for the cases to compare. The last case swaps the fixture's
 * controller build for the real one, over a scripted service. Because --dir moves the working
 * directory of the whole process, a case returns to the workspace before it relies on that
 * directory again. Exit code 2 stands for unusable arguments, 1 for an operation refused or
 * failed.
 */
#include "cli/subagent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "boot/build.h"
#include "cli/cli_build.h"
#include "cli/cli_command_testing.h"
#include "config/load/load_edit.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;
using testsupport::WriteFile;

struct subagentResult {
  // Starts at -1, which no case expects, so a code that was never assigned cannot pass for a
  // result.
  int code = -1;
  std::string out, err;
};

// Standard input of a run: none (/dev/null), a pipe carrying text, or a terminal.
struct subagentInput {
  // Optional, so that a pipe carrying no text stays distinct from no pipe at all.
  std::optional<std::string> pipe;
  // Wins over pipe when both are set, because runSubagent tests it first.
  bool terminal = false;
};

// Takes over the stream: it is closed here, so each stream can be read once.
std::string subagentTestRead(std::FILE* f) {
  std::string text;
  // The stream was just written to. Rewinding flushes the buffered output and moves back to the
  // start, which C requires between writing and reading the same stream.
  std::rewind(f);
  char buf[4096];
  // Appends by the count fread returns, so a NUL byte in the output would not cut the text short.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// Opens the chosen standard input, runs the command on it with two temporary files as output, and
// closes everything it opened before returning.
subagentResult runSubagent(const ArgList& args, const subagentInput& input = {}) {
  int in_fd = -1, extra_fd = -1;
  if (input.terminal) {
    extra_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EXPECT rather than ASSERT, since ASSERT leaves the function with a bare return and compiles
    // only where the return type is void. A failed step is recorded and the run goes on.
    EXPECT_GE(extra_fd, 0);
    EXPECT_EQ(grantpt(extra_fd), 0);
    EXPECT_EQ(unlockpt(extra_fd), 0);
    // The command gets the terminal side of the pair, for which isatty holds. The controlling side
    // stays open in extra_fd until the command is done, as closing it earlier would hang up the
    // terminal.
    in_fd = ::open(ptsname(extra_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else if (input.pipe) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The whole text goes in before the command starts, so it has to fit the pipe's buffer: a
    // longer one would block here with nobody reading. Closing the write end afterwards is what
    // lets the command see the end of input.
    EXPECT_EQ(::write(fds[1], input.pipe->data(), input.pipe->size()),
              static_cast<ssize_t>(input.pipe->size()));
    ::close(fds[1]);
    in_fd = fds[0];
  } else {
    // Reads from /dev/null end at once, so a case that gives no input can neither block nor pick
    // up the standard input of the test runner.
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  subagentIO io{in_fd, std::tmpfile(), std::tmpfile()};
  subagentResult r;
  r.code = subagentCommandWith(io, args);
  r.out = subagentTestRead(io.out);
  r.err = subagentTestRead(io.err);
  ::close(in_fd);
  if (extra_fd >= 0) ::close(extra_fd);
  return r;
}

// Adds the paths and set-up shared by the subagent cases to the command fixture, whose ws() and
// home() are the workspace and the home folder.
class SubagentCommandTest : public testing::cliCommandFixture {
 protected:
  fs::path projectProfile(const std::string& name) const {
    return fs::path(ws()) / ".kestovan" / "skills" / name / "SKILL.md";
  }
  fs::path userConfig() const { return fs::path(home()) / "config.toml"; }
  // A user configuration with provider "acme" (models m1 and m2, efforts low and high) and the
  // given tail.
  void writeUserConfig(const std::string& tail) const {
    // The tail comes after the provider table, so it has to open with a table header of its own; a
    // bare key would land inside [[providers]].
    WriteFile(userConfig(),
              "default_model = \"acme/m1\"\n\n[[providers]]\nname = \"acme\"\nkind = \"openai\"\n"
              "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m1\", \"m2\"]\n"
              "api_key = \"k\"\nsupported_efforts = [\"low\", \"high\"]\n\n" +
                  tail);
  }
  // Supplies the description and prompt that create insists on, so a case names just what it is
  // about. Later cases look for these two texts in the files, the listing and the request sent to
  // the model.
  subagentResult create(const std::string& name, ArgList extra = {}) {
    ArgList args{"create", name, "--description", "Reads code", "--prompt", "You read code."};
    args.insert(args.end(), extra.begin(), extra.end());
    return runSubagent(args);
  }
};

TEST_F(SubagentCommandTest, RoutesOperationWordsAndPrintsUsage) {
  // The usage text itself, so that an empty or truncated one cannot pass the comparisons below.
  for (const char* line : {"  kestovan subagent list [--dir PATH]\n",
                           "  kestovan subagent delete <name> --yes [--dir PATH]\n",
                           "  kestovan subagent run <name> [--model REF] [--max-steps N] "
                           "[--dir PATH] <task>\n"}) {
    EXPECT_NE(subagentUsage().find(line), std::string::npos) << line;
  }

  // Usage that was asked for goes to standard output with code 0, while usage shown for a mistake
  // goes to standard error with code 2. Each run also checks that the other stream stays empty.
  const subagentResult none = runSubagent({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, subagentUsage());
  EXPECT_EQ(none.out, "");

  for (const char* word : {"help", "-h", "--help", "HELP"}) {
    const subagentResult help = runSubagent({word});
    EXPECT_EQ(help.code, 0) << word;
    EXPECT_EQ(help.out, subagentUsage()) << word;
    EXPECT_EQ(help.err, "") << word;
  }

  // The word is quoted as typed, capital letter included, although operation words match in any
  // letter case.
  const subagentResult unknown = runSubagent({"Frob", "x"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown subagent command \"Frob\"\n\n" + subagentUsage());

  // Operation words in any letter case; the built-in profiles are always there.
  for (const char* word : {"LIST", "ls"}) {
    const subagentResult list = runSubagent({word});
    EXPECT_EQ(list.code, 0) << word;
    EXPECT_NE(list.out.find("explore"), std::string::npos) << list.out;
  }
  const subagentResult extra = runSubagent({"list", "stray"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, subagentUsage());

  // Looks just for the flag's name, which leaves the wording of the message open.
  const subagentResult bad_flag = runSubagent({"list", "--nope"});
  EXPECT_EQ(bad_flag.code, 2);
  EXPECT_NE(bad_flag.err.find("nope"), std::string::npos);
}

TEST_F(SubagentCommandTest, NameMustComeFirst) {
  // The word right after the operation must be the name. In the first row that word is
  // "--description", so the later "name" does not count, though every field create needs is there.
  // A blank word, or one starting with a dash, is no name either.
  for (const ArgList& args :
       std::vector<ArgList>{{"create", "--description", "x", "name", "--prompt", "p"},
                            {"create"},
                            {"edit", "  ", "--model", "m"},
                            {"delete", "-x"},
                            {"run"},
                            {"try", "--model", "m", "explore", "task"}}) {
    const subagentResult r = runSubagent(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.err, subagentUsage()) << args[0];
  }
  // The first row would otherwise be a complete create, so this shows that the name is checked
  // before anything is written.
  EXPECT_FALSE(fs::exists(fs::path(ws()) / ".kestovan"));
}

TEST_F(SubagentCommandTest, CreateWritesAProjectProfile) {
  // The values are untidy on purpose: the model loses its outer blanks, and the tool list loses
  // its blanks, its empty entry and the repeated read_file.
  const subagentResult r = create("reader", {"--model", " acme/m2 ", "--effort", "high", "--tools",
                                             "read_file, grep,,read_file", "--color", "blue"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path file = projectProfile("reader");
  EXPECT_EQ(r.out, "created subagent profile \"reader\" at " + file.string() + "\n");
  const std::string text = FileText(file);
  // Compares the whole file, which pins the order of the header fields as well as their values.
  EXPECT_EQ(text,
            "---\nname: reader\ndescription: Reads code\ncolor: blue\ninvocation: manual\n"
            "runAs: subagent\nmodel: acme/m2\neffort: high\nallowed-tools: [read_file, grep]\n"
            "---\n\nYou read code.\n");

  // The profile now exists: a second create of the name is refused without touching the file.
  const subagentResult again = create("reader");
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("subagent create: \"reader\" already exists"), std::string::npos)
      << again.err;
  EXPECT_EQ(FileText(file), text);
}

TEST_F(SubagentCommandTest, CreateReadsThePromptFromAPipeOrAFile) {
  // Names no prompt source, so the text has to come from the pipe. The search below starts with
  // the blank line that ends the header, which shows that the two leading blanks were trimmed.
  const ArgList base{"create", "piped", "--description", "d"};
  const subagentResult piped = runSubagent(base, {.pipe = "  From the pipe.\n\n"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_NE(FileText(projectProfile("piped")).find("\n\nFrom the pipe.\n"), std::string::npos);

  // A lone dash as the file name stands for standard input.
  ArgList dash{"create", "dashed", "--description", "d", "--prompt-file", "-"};
  ASSERT_EQ(runSubagent(dash, {.pipe = "Dash prompt"}).code, 0);
  EXPECT_NE(FileText(projectProfile("dashed")).find("Dash prompt"), std::string::npos);

  // The relative name given below is looked up in the workspace, where this file lies.
  WriteFile(fs::path(ws()) / "prompt.md", "File prompt\n");
  ASSERT_EQ(
      runSubagent({"create", "filed", "--description", "d", "--prompt-file", "prompt.md"}).code, 0);
  EXPECT_NE(FileText(projectProfile("filed")).find("File prompt"), std::string::npos);

  // A terminal is never read, nor a pipe once an empty --prompt was given; nothing is created.
  for (const auto& [name, extra, input] :
       std::vector<std::tuple<std::string, ArgList, subagentInput>>{
           {"typed", {}, {.terminal = true}},
           {"emptied", {"--prompt="}, {.pipe = "Piped prompt"}},
       }) {
    ArgList args{"create", name, "--description", "d"};
    args.insert(args.end(), extra.begin(), extra.end());
    const subagentResult r = runSubagent(args, input);
    EXPECT_EQ(r.code, 2) << name;
    EXPECT_EQ(r.err, "subagent create: --prompt or --prompt-file is required\n") << name;
    EXPECT_FALSE(fs::exists(projectProfile(name))) << name;
  }
}

TEST_F(SubagentCommandTest, CreateRefusals) {
  // A custom command called deploy, for the row that tries to create a profile of the same name.
  WriteFile(fs::path(ws()) / ".kestovan" / "commands" / "deploy.md", "Deploy it.\n");
  struct refusal {
    ArgList args;
    int code;
    std::string err;  // a part of standard error; "" for none at all
  };
  // Rows with code 2 have unusable arguments; rows with code 1 are well formed but ask for a name
  // that is reserved, taken or invalid. "Explore" and "MCP__tool" show that the name check ignores
  // letter case while the message keeps the name as typed.
  const std::vector<refusal> cases = {
      {{"create", "x", "--prompt", "p"}, 2, "subagent create: --description is required\n"},
      {{"create", "x", "--description", "  ", "--prompt", "p"},
       2,
       "subagent create: --description is required\n"},
      {{"create", "x", "--description", "d", "--prompt", "p", "--prompt-file", "f"},
       2,
       "subagent create: use only one of --prompt and --prompt-file\n"},
      {{"create", "x", "--description", "d", "--prompt-file", "missing.md"},
       2,
       "subagent create: open "},
      {{"create", "x", "--description", "d", "--prompt", "p", "--scope", "team"},
       2,
       "subagent create: unsupported scope \"team\"; use project or global\n"},
      {{"create", "x", "--description", "d", "--prompt", "p", "stray"}, 2, ""},
      {{"create", "compact", "--description", "d", "--prompt", "p"},
       1,
       "subagent create: \"compact\" is reserved by the slash command namespace\n"},
      {{"create", "MCP__tool", "--description", "d", "--prompt", "p"},
       1,
       "subagent create: \"MCP__tool\" is reserved by the slash command namespace\n"},
      {{"create", "Explore", "--description", "d", "--prompt", "p"},
       1,
       "subagent create: \"Explore\" already exists in the slash command namespace\n"},
      {{"create", "deploy", "--description", "d", "--prompt", "p"},
       1,
       "subagent create: \"deploy\" already exists in the slash command namespace\n"},
      {{"create", "bad/name", "--description", "d", "--prompt", "p"}, 1, "invalid name"},
  };
  for (const refusal& c : cases) {
    const subagentResult r = runSubagent(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
    // An empty text is found in any string, so the rows expecting no message need an exact
    // comparison instead of find.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args[1];
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[1] << ": " << r.err;
    }
    EXPECT_EQ(r.out, "");
  }
  // Checks the skills folder and not .kestovan itself, which exists here because of the deploy
  // command.
  EXPECT_FALSE(fs::exists(fs::path(ws()) / ".kestovan" / "skills"));
}

TEST_F(SubagentCommandTest, CreateScopes) {
  // A global profile goes under the home folder, a project one under the workspace. Scope words
  // match in any letter case and with blanks around them.
  const subagentResult global = create("roamer", {"--scope", "Global"});
  ASSERT_EQ(global.code, 0) << global.err;
  EXPECT_TRUE(fs::exists(fs::path(home()) / "skills" / "roamer" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(projectProfile("roamer")));

  const subagentResult project = create("local", {"--scope", " PROJECT "});
  ASSERT_EQ(project.code, 0) << project.err;
  EXPECT_TRUE(fs::exists(projectProfile("local")));

  // The flag tells whether there is a workspace. It decides the scope when none is named: global
  // without one, project with one. Naming project without a workspace is an error and does not
  // fall back to global.
  EXPECT_EQ(*profileCreateScope("", false), "global");
  EXPECT_EQ(*profileCreateScope("", true), "project");
  EXPECT_EQ(profileCreateScope("project", false).error().Message(),
            "project scope requires a workspace");
}

TEST_F(SubagentCommandTest, DirChoosesTheProject) {
  // A sibling of the home folder, outside the workspace, so that a profile found there cannot have
  // come from the workspace.
  const fs::path other = fs::path(home()).parent_path() / "other";
  fs::create_directories(other);
  ASSERT_EQ(create("elsewhere", {"--dir", other.string()}).code, 0);
  EXPECT_TRUE(fs::exists(other / ".kestovan" / "skills" / "elsewhere" / "SKILL.md"));
  // The create above left the process in the other folder, and the runs that follow have to start
  // from the workspace.
  fs::current_path(ws());
  EXPECT_FALSE(fs::exists(projectProfile("elsewhere")));

  const subagentResult there = runSubagent({"list", "--dir", other.string()});
  ASSERT_EQ(there.code, 0) << there.err;
  // The listing is sorted by name, and "elsewhere" comes before the built-in "explore", so its
  // line is the first.
  EXPECT_TRUE(there.out.starts_with("elsewhere ")) << there.out;
  fs::current_path(ws());
  EXPECT_EQ(runSubagent({"list"}).out.find("elsewhere"), std::string::npos);

  // A folder that cannot be entered is a usage error of every operation; nothing is written.
  const std::string missing = (other / "missing").string();
  for (const ArgList& args : std::vector<ArgList>{
           {"list", "--dir", missing},
           {"create", "x", "--description", "d", "--prompt", "p", "--dir", missing},
           {"edit", "explore", "--model", "m2", "--dir", missing},
           {"delete", "elsewhere", "--yes", "--dir", missing},
           {"run", "explore", "--dir", missing, "task"},
       }) {
    const subagentResult r = runSubagent(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_NE(r.err.find("chdir " + missing + ": "), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
  // These checks cover the rows whose effects would show elsewhere: run would have built a
  // controller, edit of a built-in profile would have written the user configuration, and create
  // would have left a profile.
  EXPECT_EQ(builds_, 0);
  EXPECT_FALSE(fs::exists(userConfig()));
  EXPECT_FALSE(fs::exists(projectProfile("x")));
}

TEST(SubagentToolListTest, SplitsTrimsAndDropsRepeats) {
  struct toolCase {
    std::string text;
    std::vector<std::string> want;
  };
  // Names keep the order of their first appearance. Repeats are matched by exact spelling, so
  // Grep, grep and GREP stay three entries, and text made up of commas and blanks gives an empty
  // list.
  for (const toolCase& c : std::vector<toolCase>{
           {"read_file, grep,,read_file", {"read_file", "grep"}},
           {"", {}},
           {" , ,", {}},
           {"Grep,grep,GREP", {"Grep", "grep", "GREP"}},
           {"bash", {"bash"}},
       }) {
    EXPECT_EQ(parseToolList(c.text), c.want) << c.text;
  }
}

TEST_F(SubagentCommandTest, ListShowsTagsAndOverrides) {
  // The effort key is spelled with an underscore while the profile is called security-review, so
  // the listing has to match the two spellings.
  writeUserConfig(
      "[agent.subagent_models]\nexplore = \"acme/m2\"\n\n"
      "[agent.subagent_efforts]\nsecurity_review = \"high\"\n");
  // Two Cyrillic letters, which take four bytes in UTF-8, make a difference between padding by
  // characters and padding by bytes visible.
  ASSERT_EQ(create("zeta", {"--model", "мо"}).code, 0);
  const std::string long_name = "a-profile-whose-name-runs-well-beyond-forty-characters";
  ASSERT_EQ(create(long_name).code, 0);
  const subagentResult r = runSubagent({"list"});
  ASSERT_EQ(r.code, 0) << r.err;

  std::vector<std::string> lines;
  // Each line is cut at its newline; text after the last newline would not be collected.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(r.out.substr(at, nl - at));
  }
  // The blank after the name keeps a name from matching a longer one that starts the same way. A
  // missing line is reported with the full listing and gives an empty string, so the caller's
  // comparison fails too.
  const auto line_of = [&](const std::string& name) -> std::string {
    for (const std::string& l : lines) {
      if (l.starts_with(name + " ")) return l;
    }
    ADD_FAILURE() << "no line for " << name << " in:\n" << r.out;
    return "";
  };
  // The built-in profile names no model; the override does.
  const std::string explore = line_of("explore");
  // The closing bracket is left out of the search, as further tags may follow the model.
  EXPECT_NE(explore.find(" [builtin, model=acme/m2"), std::string::npos) << explore;
  EXPECT_NE(line_of("security-review").find("effort=high]"), std::string::npos);

  // Sorted by name, padded by characters: the description of every line starts at the same
  // character column even where the tags hold Cyrillic letters.
  const std::string zeta = line_of("zeta");
  const std::string tags = "[project, manual, model=мо]";
  // Four letters and 37 blanks make 41 characters: a name column of 40 and the blank that
  // separates it from the tags.
  EXPECT_EQ(zeta.substr(0, 41), std::string("zeta") + std::string(37, ' '));
  // The tags are 27 characters but 29 bytes long. Counted in characters, one blank fills the
  // column of 28; counted in bytes, they would already overrun it. RuneCount also keeps the
  // subtraction from going below zero.
  EXPECT_EQ(zeta.substr(41), tags + std::string(28 - base::RuneCount(tags), ' ') + " Reads code");
  EXPECT_EQ(lines.back(), zeta);
  // A name longer than its column is not cut; one blank separates it from the tags.
  EXPECT_EQ(line_of(long_name),
            long_name + " [project, manual]" + std::string(11, ' ') + " Reads code");
}

TEST_F(SubagentCommandTest, EditProjectProfile) {
  ASSERT_EQ(create("reader", {"--model", "acme/m2", "--tools", "grep", "--color", "red"}).code, 0);
  const fs::path file = projectProfile("reader");

  // Only the given fields change; "--model=" clears the model.
  const subagentResult r = runSubagent({"edit", "reader", "--model=", "--description", "New"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updated subagent profile \"reader\"\n");
  EXPECT_EQ(FileText(file),
            "---\nname: reader\ndescription: New\ncolor: red\ninvocation: manual\n"
            "runAs: subagent\nallowed-tools: [grep]\n---\n\nYou read code.\n");

  // Text on standard input is no prompt unless --prompt-file - asks for it.
  const subagentResult piped =
      runSubagent({"edit", "reader", "--model", "acme/m1"}, {.pipe = "Not a prompt."});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(FileText(file),
            "---\nname: reader\ndescription: New\ncolor: red\ninvocation: manual\n"
            "runAs: subagent\nmodel: acme/m1\nallowed-tools: [grep]\n---\n\nYou read code.\n");

  // An empty --tools means all tools; the prompt is replaced from a file.
  WriteFile(fs::path(ws()) / "p.md", "Second prompt.");
  ASSERT_EQ(runSubagent({"edit", "reader", "--tools=", "--model=", "--prompt-file", "p.md"}).code,
            0);
  EXPECT_EQ(FileText(file),
            "---\nname: reader\ndescription: New\ncolor: red\ninvocation: manual\n"
            "runAs: subagent\n---\n\nSecond prompt.\n");

  // Taken after the successful edits, so the comparison after the loop shows that none of the
  // refusals wrote to the file.
  const std::string before = FileText(file);
  struct refusal {
    ArgList args;
    int code;
    std::string err;
  };
  for (const refusal& c : std::vector<refusal>{
           {{"edit", "reader"}, 2, "subagent edit: provide at least one field to update\n"},
           {{"edit", "reader", "--description", " "},
            2,
            "subagent edit: description and prompt cannot be empty\n"},
           {{"edit", "reader", "--prompt", "a", "--prompt-file", "p.md"},
            2,
            "subagent edit: use only one of --prompt and --prompt-file\n"},
           {{"edit", "nope", "--model", "x"}, 1, "subagent edit: unknown profile \"nope\"\n"},
           {{"edit", "reader", "--model", "x", "stray"}, 2, ""},
       }) {
    const subagentResult e = runSubagent(c.args);
    // args.back() labels a failure, since most rows share the operation and the name. Here err is
    // the whole of standard error, so "" means that nothing may be printed.
    EXPECT_EQ(e.code, c.code) << c.args.back();
    EXPECT_EQ(e.err, c.err) << c.args.back();
  }
  EXPECT_EQ(FileText(file), before);

  // A skill file that the form does not manage is refused.
  WriteFile(fs::path(ws()) / ".kestovan" / "skills" / "plain" / "SKILL.md",
            "---\nname: plain\ndescription: d\n---\n\nbody\n");
  const subagentResult plain = runSubagent({"edit", "plain", "--model", "x"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("subagent edit: \"plain\" is not a subagent profile"), std::string::npos)
      << plain.err;
}

TEST_F(SubagentCommandTest, EditBuiltinProfileOverrides) {
  // Sets up three starting points: a default subagent model whose provider does not exist, one
  // profile overridden under two spellings, and an effort for explore that a later edit replaces.
  writeUserConfig(
      "[agent]\nsubagent_model = \"nowhere/x\"\n\n"
      "[agent.subagent_models]\nsecurity_review = \"acme/m1\"\nsecurity-review = \"acme/m2\"\n\n"
      "[agent.subagent_efforts]\nexplore = \"low\"\n");
  // Loads the file again on every call, so the checks see what the command saved and not an
  // earlier copy.
  const auto saved = [&] { return config::LoadForEdit(userConfig().string()).agent; };

  // --model= removes every spelling of the override.
  subagentResult r = runSubagent({"edit", "security-review", "--model="});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "updated built-in subagent profile \"security-review\" overrides\n");
  EXPECT_TRUE(saved().subagent_models.empty());

  // A model is stored as provider/model.
  r = runSubagent({"edit", "explore", "--model", "m2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(saved().subagent_models.at("explore"), "acme/m2");

  // The effort is checked against the profile's model.
  r = runSubagent({"edit", "explore", "--effort", "HIGH"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(saved().subagent_efforts.at("explore"), "high");
  r = runSubagent({"edit", "explore", "--effort", "medium"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("subagent edit: usage: /effort"), std::string::npos) << r.err;

  // "auto" clears without resolving a model: the default subagent model here resolves to nothing.
  r = runSubagent({"edit", "research", "--effort", "auto"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = runSubagent({"edit", "research", "--effort", "high"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "subagent edit: unknown subagent model \"nowhere/x\"\n");

  // Refusals leave the file as it was.
  const std::string before = FileText(userConfig());
  for (const auto& [args, err] : std::vector<std::pair<ArgList, std::string>>{
           {{"edit", "explore", "--tools", "grep"},
            "subagent edit: built-in profile \"explore\" only supports --model and --effort "
            "overrides\n"},
           {{"edit", "explore", "--model", "ghost/m9"},
            "subagent edit: unknown model \"ghost/m9\"\n"},
       }) {
    r = runSubagent(args);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(FileText(userConfig()), before);
  EXPECT_EQ(saved().subagent_models.at("explore"), "acme/m2");

  // A user configuration that cannot be read gives its own error and is left as it is.
  const std::string broken = before + "\n[agent\n";
  WriteFile(userConfig(), broken);
  r = runSubagent({"edit", "explore", "--model", "m2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("subagent edit: config ")) << r.err;
  // The error of the file has to surface first. Looking the model up in a configuration that was
  // not read would blame the model instead.
  EXPECT_EQ(r.err.find("unknown model"), std::string::npos) << r.err;
  EXPECT_EQ(FileText(userConfig()), broken);
}

TEST_F(SubagentCommandTest, Delete) {
  ASSERT_EQ(create("doomed").code, 0);
  // Without --yes nothing is read or changed, whatever the name or folder.
  for (const ArgList& args : std::vector<ArgList>{
           {"delete", "doomed"}, {"delete", "missing"}, {"delete", "nope", "--dir", "/missing"}}) {
    const subagentResult r = runSubagent(args);
    EXPECT_EQ(r.code, 2) << args[1];
    // A folder that cannot be entered also gives code 2, so it is the message that shows /missing
    // was never tried.
    EXPECT_EQ(r.err, "subagent delete: pass --yes to confirm\n") << args[1];
  }
  EXPECT_TRUE(fs::exists(projectProfile("doomed")));

  const subagentResult unknown = runSubagent({"delete", "missing", "--yes"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "subagent delete: unknown profile \"missing\"\n");

  const subagentResult builtin = runSubagent({"delete", "explore", "--yes"});
  EXPECT_EQ(builtin.code, 1);
  EXPECT_NE(builtin.err.find("subagent delete: \"explore\" "), std::string::npos) << builtin.err;

  const subagentResult r = runSubagent({"delete", "doomed", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted subagent profile \"doomed\"\n");
  // The profile's own folder goes too, not just the SKILL.md in it.
  EXPECT_FALSE(fs::exists(projectProfile("doomed").parent_path()));
}

TEST_F(SubagentCommandTest, RunBuildsOneControllerAndReportsFailures) {
  // No task: neither arguments nor a terminal give one; nothing is built.
  const subagentResult no_task = runSubagent({"run", "explore"}, {.terminal = true});
  EXPECT_EQ(no_task.code, 2);
  EXPECT_EQ(no_task.err, "subagent run: task is required\n");
  EXPECT_EQ(builds_, 0);

  // --dir needs a folder that exists, and its path is given relative to the workspace.
  fs::create_directories(fs::path(ws()) / "sub");
  // Makes the fixture's build fail, so the options it was given can be checked without a task ever
  // running.
  build_error_ = base::NewError("no model configured");
  const subagentResult failed = runSubagent({"try", "explore", "--model", "acme/m1", "--max-steps",
                                             "7", "--dir", "sub", "look", " around "});
  EXPECT_EQ(failed.code, 1);
  // The message begins with the operation word that was typed, so "try" is not reported as "run".
  EXPECT_EQ(failed.err, "subagent try: no model configured\n");
  EXPECT_EQ(failed.out, "");
  ASSERT_EQ(builds_, 1);
  EXPECT_EQ(last_opts_.Model, "acme/m1");
  EXPECT_EQ(last_opts_.MaxSteps, 7);
  EXPECT_TRUE(last_opts_.RequireKey);
  // The relative "sub" has become an absolute path by the time it reaches the build.
  EXPECT_EQ(last_opts_.WorkspaceRoot, (fs::path(ws()) / "sub").string());
  fs::current_path(ws());

  // The task from a pipe; the controller of this fixture knows no profile, and the error is the
  // controller's. Without --dir the build picks the workspace itself.
  build_error_ = {};
  const subagentResult unknown = runSubagent({"run", "ghost"}, {.pipe = "task from stdin\n"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "subagent run: unknown or disabled subagent profile \"ghost\"\n");
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(last_opts_.WorkspaceRoot, "");
}

TEST_F(SubagentCommandTest, RunPrintsOnlyTheAnswer) {
  // The command line's own build, over a user configuration whose provider is the scripted
  // service.
  controllerBuilder() = boot::Build;
  WriteFile(userConfig(),
            "default_model = \"acme/m1\"\n\n[[providers]]\nname = \"acme\"\n"
            "kind = \"openai\"\nbase_url = \"" +
                vendor_.URL() + "/v1\"\nmodels = [\"m1\"]\napi_key = \"k\"\n");
  ASSERT_EQ(create("helper").code, 0);
  // The reply has to be waiting before the run starts, since the run asks for it while runSubagent
  // is still busy.
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatText("The answer."));

  const subagentResult r = runSubagent({"run", "helper", "read", "the", "code"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The answer.\n");
  const auto requests = vendor_.Requests(testvendor::kChatPath);
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  // The profile's prompt reaches the model along with the task, whose separate words are joined by
  // single blanks.
  EXPECT_NE(requests[0].body.find("You read code."), std::string::npos);
  EXPECT_NE(requests[0].body.find("read the code"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::cli
