// The serve command's refusals and exit codes over a test controller builder, and its files.
// Serving itself (the banner, the files, a request, SIGTERM) runs end to end with the real
// program (tests/cli/serve_e2e_test.cpp): the signal thread needs a process of its own.
#include "cli/serve.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "agent/agent.h"
#include "base/env.h"
#include "cli/cli_build.h"
#include "cli/cli_command_testing.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;

// The code starts at -1, a value outside the exit codes 0, 1 and 2 of runServe, so a run that was
// not filled in cannot pass for a real result.
struct serveRun {
  int code = -1;
  std::string out, err;
};

// Runs the command in this process through runServeWith. The folders, the build counter and the
// build error the tests set come from the base fixture, so consecutive runs within one test share
// them.
class ServeCmdTest : public testing::cliCommandFixture {
 public:
  // The input goes into a regular file, so in_fd is not a terminal: "--password -" takes the plain
  // line reader and meets end of file after the last byte. A later run in the same test overwrites
  // that file.
  serveRun Run(const std::vector<std::string>& args, std::string_view input = "") {
    const std::string in_path = dir_ / "stdin";
    testsupport::WriteFile(in_path, input);
    const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    serveRun r;
    r.code = runServeWith(serveStreams{.in_fd = in_fd, .out = out, .err = err}, args);
    ::close(in_fd);
    // Both streams have to be read before they are closed, because a tmpfile is deleted on fclose.
    r.out = testsupport::StreamText(out);
    r.err = testsupport::StreamText(err);
    std::fclose(out);
    std::fclose(err);
    return r;
  }
};

// A bcrypt hash carries its own cost and salt, so hashing the password again with the whole hash
// as the setting must give the same string. The line feed the command prints has to go first, or
// the comparison would fail on it.
bool serveHashMatches(const std::string& password, std::string hash) {
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  crypt_data data{};
  // The result points into data, and is null on failure; the null check has to stand before the
  // comparison with hash.
  const char* again = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  return hash.starts_with("$2b$12$") && again != nullptr && hash == again;
}

TEST_F(ServeCmdTest, HashPasswordPrintsOneLineAndLoadsNothing) {
  // A broken user configuration would warn if it were read.
  testsupport::WriteFile(home() + "/config.toml", "[[[broken");
  auto r = Run({"--hash-password", "--password", "s3cret"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_TRUE(serveHashMatches("s3cret", r.out)) << r.out;

  // From a file under the token file's rules, and asked for on standard input.
  testsupport::WriteFile(dir_ / "pw", "  from file \n\n");
  // One dash works as well as two. The file's outer white space and line feeds are trimmed while
  // the inner space stays, which leaves "from file".
  r = Run({"-hash-password", "-password-file", dir_ / "pw"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(serveHashMatches("from file", r.out)) << r.out;
  // Reading stops at the first line feed and drops the carriage return before it, so the password
  // is "typed in" and the second line plays no part.
  r = Run({"--hash-password", "--password", "-"}, "typed in\r\nnext line\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(serveHashMatches("typed in", r.out)) << r.out;
  EXPECT_EQ(builds_, 0);

  struct Case {
    std::vector<std::string> args;
    std::string input, err;
  };
  // These exit with 1, not with the 2 of a flag error. The 73 bytes are one more than bcrypt
  // takes, and the empty input makes the first read return 0, which yields an empty password.
  const Case refusals[] = {
      {{"--hash-password"}, "", "error: --hash-password requires --password\n"},
      {{"--hash-password", "--password", std::string(73, 'x')},
       "",
       "error: bcrypt: password length exceeds 72 bytes\n"},
      {{"--hash-password", "--password", "-"}, "", "error: --password -: no password was given\n"},
      {{"--hash-password", "--password-file", dir_ / "missing"},
       "",
       "error: open " + (dir_ / "missing") + ": no such file or directory\n"},
  };
  for (const auto& c : refusals) {
    r = Run(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Refusals before any controller is built, with their exit codes; none leaves a port or pid file.
TEST_F(ServeCmdTest, RefusalsBeforeTheBuild) {
  const std::string port = dir_ / "port";
  const std::string pid = dir_ / "pid";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the error line; "" for the parser's own output
  };
  // The two numeric limits are each one step outside a signed 32-bit integer and get a one-line
  // error, while "many" gets the usage text. The mode is compared in lower case: "Basic" is
  // reported as "basic", and "PASSWORD" gets as far as the missing password. An address without a
  // host, ":8787", does not count as loopback.
  const Case cases[] = {
      {{"--nope"}, 2, ""},
      {{"--help"}, 2, ""},
      {{"--max-steps", "many"}, 2, ""},
      {{"--max-steps", "2147483648"},
       2,
       "error: invalid argument \"2147483648\" for --max-steps\n"},
      {{"--max-steps=-2147483649"}, 2, "error: invalid argument \"-2147483649\" for --max-steps\n"},
      {{"--profile", "turbo"},
       2,
       "error: unknown runtime profile \"turbo\" (want economy, balanced, or delivery)\n"},
      {{"--auth", "Basic"},
       1,
       "error: auth mode must be none, token, or password, got \"basic\"\n"},
      {{"--addr", "0.0.0.0:0"},
       1,
       "error: auth mode none serves only a loopback address (127.0.0.1, ::1 or localhost), got "
       "\"0.0.0.0:0\"; use --auth token or --auth password\n"},
      {{"--auth", "none", "--addr", ":8787"},
       1,
       "error: auth mode none serves only a loopback address (127.0.0.1, ::1 or localhost), got "
       "\":8787\"; use --auth token or --auth password\n"},
      {{"--auth", "PASSWORD"},
       1,
       "error: auth mode password requires --password or serve.password_hash\n"},
      {{"--auth", "password", "--password", std::string(80, 'p')},
       1,
       "error: failed to hash password: bcrypt: password length exceeds 72 bytes\n"},
      {{"--auth", "token", "--token-file", dir_ / "missing"},
       1,
       "error: open " + (dir_ / "missing") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    // Both file flags are given in each case, since otherwise the checks below that no file exists
    // would prove nothing.
    std::vector<std::string> args = {"--port-file", port, "--pid-file", pid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << name << r.err;
    // Usage text is only sampled, by its heading and one flag, so adding a flag does not break
    // this test.
    if (c.err.empty()) {
      EXPECT_NE(r.err.find("Usage of serve:\n"), std::string::npos) << name << r.err;
      EXPECT_NE(r.err.find("  -password-file string\n"), std::string::npos) << name;
    } else {
      EXPECT_EQ(r.err, c.err) << name;
    }
    // Holds for --help too: its usage text goes to the error stream.
    EXPECT_EQ(r.out, "") << name;
    EXPECT_FALSE(fs::exists(port)) << name;
    EXPECT_FALSE(fs::exists(pid)) << name;
  }
  EXPECT_EQ(builds_, 0);
}

// The serve table is the user configuration's: a project file's is ignored with one warning.
TEST_F(ServeCmdTest, ServeSettingsComeFromTheUserConfigurationOnly) {
  // A run that gets as far as the build now ends with "built", which tells it apart from one
  // refused earlier.
  build_error_ = base::NewError("built");
  testsupport::WriteFile(ws() + "/kestovan.toml",
                         "[serve]\nauth_mode = \"token\"\ntoken = \"project\"\n");
  // Had the project's token mode been used, this address would have been accepted; the refusal
  // names mode none, so the project table had no effect.
  auto r = Run({"--addr", "0.0.0.0:0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "warning: the [serve] settings of kestovan.toml are ignored; serve reads them from the "
            "user configuration only\n"
            "error: auth mode none serves only a loopback address (127.0.0.1, ::1 or localhost), "
            "got \"0.0.0.0:0\"; use --auth token or --auth password\n");

  testsupport::WriteFile(home() + "/config.toml", "[serve]\nauth_mode = \"Basic\"\n");
  r = Run({});
  EXPECT_EQ(r.code, 1);
  // A search instead of an exact match, because the project file is still there and its warning
  // comes first.
  EXPECT_NE(r.err.find("error: auth mode must be none, token, or password, got \"basic\"\n"),
            std::string::npos)
      << r.err;

  // Without a project [serve] table the user's settings pass; the build is reached.
  fs::remove(ws() + "/kestovan.toml");
  testsupport::WriteFile(home() + "/config.toml", "[serve]\nauth_mode = \"token\"\n");
  r = Run({"--addr", "0.0.0.0:0", "--model", "acme/m1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: built\n");
  // The counter includes failed builds, so 1 also shows that the two refused runs above did not
  // reach the builder.
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(last_opts_.Model, "acme/m1");
}

// Failures after the build close the listener and leave no port or pid file.
TEST_F(ServeCmdTest, FailuresAfterTheBuildLeaveNoFiles) {
  const std::string port = dir_ / "port";
  build_error_ = base::NewError("unknown model \"zzz\"");
  auto r = Run({"--port-file", port, "--model", "zzz"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown model \"zzz\"\n");
  EXPECT_FALSE(fs::exists(port));

  // With the error cleared the build succeeds, and the run gets as far as writing its files.
  build_error_ = {};
  testsupport::WriteFile(dir_ / "file", "x");
  const std::string bad_pid = dir_ / "file/pid";  // under a regular file: cannot be written
  r = Run({"--addr", "127.0.0.1:0", "--port-file", port, "--pid-file", bad_pid});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: "), std::string::npos);
  // The system's wording is not fixed here, only that a single line is printed.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  // The failed pid file must not leave a port file behind, since a reader would take it for the
  // address of a running server.
  EXPECT_FALSE(fs::exists(port));

  r = Run({"--addr", "127.0.0.1:99999", "--port-file", port});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: listen tcp 127.0.0.1:99999: address 99999: invalid port\n");
  EXPECT_FALSE(fs::exists(port));
}

TEST(ServeFilesTest, TokenFileRules) {
  testsupport::TempDir dir;
  auto path = [&](std::string_view name) { return dir / name; };
  testsupport::WriteFile(path("max"), std::string(65536, 't'));
  testsupport::WriteFile(path("over"), std::string(65537, 't'));
  // 65530 + 3 + 10 = 65543 bytes. The size is checked before trimming, so the file is too large
  // although its token has three bytes.
  testsupport::WriteFile(path("padded"), std::string(65530, ' ') + "tok" + std::string(10, ' '));
  testsupport::WriteFile(path("blank"), " \t\r\n\n ");
  // Trimming removes the last line feed but not the one between the words, and that one causes the
  // refusal.
  testsupport::WriteFile(path("two"), "one\ntwo\n");
  testsupport::WriteFile(path("crlf"), "one\r\ntwo");
  testsupport::WriteFile(path("lines"), "\n  tok-en \r\n\n\n");
  testsupport::WriteFile(path("empty"), "");
  fs::create_directories(path("folder"));
  // The non-blocking open of a pipe returns at once, and the file type check then refuses it
  // before any read.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name, want, err;
  };
  const Case cases[] = {
      {"max", std::string(65536, 't'), ""},
      {"over", "", "token file " + path("over") + " is too large"},
      {"padded", "", "token file " + path("padded") + " is too large"},
      {"blank", "", "token file " + path("blank") + " is empty"},
      {"empty", "", "token file " + path("empty") + " is empty"},
      {"two", "", "token file " + path("two") + " must hold a single line"},
      {"crlf", "", "token file " + path("crlf") + " must hold a single line"},
      {"lines", "tok-en", ""},
      {"folder", "", "token file " + path("folder") + " must be a regular file"},
      // No writer holds the pipe: an open that waited for one would hang here.
      {"fifo", "", "token file " + path("fifo") + " must be a regular file"},
      {"missing", "", "open " + path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = readServeTokenFile(path(c.name));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
  // The same file under another kind: only the first word of the error changes.
  auto pw = readServeSecretFile(path("two"), "password");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Message(), "password file " + path("two") + " must hold a single line");
}

TEST(ServeFilesTest, PidAndPortFilesArePrivate) {
  testsupport::TempDir dir;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the write worked. The
  // test does not create the "run" folder; the write has to.
  ASSERT_FALSE(writeServePidFile(dir / "run/pid"));
  ASSERT_FALSE(writeServePortFile(dir / "port", "127.0.0.1:4242"));
  std::ifstream pid(dir / "run/pid"), port(dir / "port");
  std::stringstream a, b;
  a << pid.rdbuf();
  b << port.rdbuf();
  EXPECT_EQ(a.str(), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(b.str(), "127.0.0.1:4242\n");
  for (const std::string& p : {dir / "run/pid", dir / "port"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

}  // namespace
}  // namespace kestovan::cli
