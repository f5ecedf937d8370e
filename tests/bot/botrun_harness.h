// "kestovan-cli bot" run as a user runs it, against fakes on 127.0.0.1: a private program home,
// state folder and user home whose "config.toml" the test writes, the scripted model vendor in
// this process, the program's environment given whole (telemetry off, the variables a test
// names), both outputs in files of the test (the gateway's log is on standard error), and the
// control endpoint asked over plain HTTP.
//
//   BotRunTest::SetUp ... WriteConfig(...); BotRun& run = Launch({"--channels", "weixin"});
//   ASSERT_TRUE(run.started()) << run.Diagnostics();
//   auto status = Control(run.ControlAddr(), "GET", "/status", "Bearer " + token);
//   run.Stop();   // SIGINT: the program stops the gateway and exits 0
//   BotCliResult doctor = RunBot({"doctor", "--json"});
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "bot/feishu/client.h"
#include "bot/qq/adapter.h"
#include "bot/weixin/ilink.h"
#include "config/load_testenv.h"
#include "fileutil/fd.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "testsupport/child.h"
#include "testsupport/text.h"
#include "testvendor/program_testing.h"
#include "testvendor/testvendor.h"

namespace kestovan::bot::testing {

namespace fs = std::filesystem;

// Waits for events of another process: long enough for two loaded cores under ASan.
constexpr auto kEventWait = std::chrono::seconds(60);

// Polls cond every 20 ms until it holds or limit passes; whether it held.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = kEventWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A port of 127.0.0.1 that was free a moment ago (for a server whose port cannot be 0); 0 when
// none could be had.
inline int FreeLoopbackPort() {
  fileutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// One run of "kestovan-cli bot start": its standard output and standard error (where the
// gateway's log goes) in files of the test.
class BotRun {
 public:
  static constexpr std::string_view kStartedLog = "msg=\"bot gateway started\"";

  BotRun(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir,
         const std::string& scratch)
      : outPath_(scratch + "/stdout.txt"), errPath_(scratch + "/stderr.txt") {
    std::vector<std::string> full{"bot", "start"};
    full.insert(full.end(), args.begin(), args.end());
    cmd_ = std::make_unique<proc::Command>(KESTOVAN_CLI_PATH, full);
    cmd_->Env = std::move(env);
    cmd_->Dir = dir;
    outFd_ = fileutil::Fd(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    errFd_ = fileutil::Fd(::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd_->Stdout = proc::Stdio::FromFd(outFd_.get());
    cmd_->Stderr = proc::Stdio::FromFd(errFd_.get());
    if (base::Error err = cmd_->Start()) {
      ADD_FAILURE() << "cannot start " << KESTOVAN_CLI_PATH << ": " << err.Message();
      exitCode_ = -1;
      return;
    }
    // Started once the gateway says so; refused (or dead) once the program ends first.
    const bool settled =
        WaitFor([&] { return hasStarted() || testsupport::WaitForExit(cmd_->Pid(), 0); },
                std::chrono::seconds(120));
    started_ = hasStarted();
    if (!started_ && settled) exitCode_ = waitExit();
  }
  ~BotRun() {
    if (!exitCode_) Stop();
  }
  BotRun(const BotRun&) = delete;
  BotRun& operator=(const BotRun&) = delete;

  // Whether the gateway runs (its start was logged).
  bool started() const { return started_; }
  // The control endpoint's address from the start's log line, empty when it names none.
  std::string ControlAddr() const {
    const std::string err = Stderr();
    const size_t at = err.find(kStartedLog);
    if (at == std::string::npos) return "";
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const size_t key = line.find(" control_addr=");
    return key == std::string::npos ? std::string() : line.substr(key + 14);
  }
  // Interrupts the program (SIGINT) and waits for it: its exit status (-1 when it did not end
  // within a minute and was killed, 128 + signal when a signal ended it).
  int Stop() { return Signal(SIGINT); }
  // The same with SIGTERM.
  int Terminate() { return Signal(SIGTERM); }
  int Signal(int sig) {
    if (exitCode_) return *exitCode_;
    cmd_->Proc()->Signal(sig);
    exitCode_ = waitExit();
    return *exitCode_;
  }
  // Sends sig and returns at once.
  void Send(int sig) { cmd_->Proc()->Signal(sig); }
  // Waits for the program to end: its exit status, as Stop.
  int Wait() {
    if (!exitCode_) exitCode_ = waitExit();
    return *exitCode_;
  }
  std::optional<int> ExitCode() const { return exitCode_; }
  // Whether the program is still running (it is not reaped here).
  bool Running() const {
    return cmd_->Started() && !exitCode_ && !testsupport::WaitForExit(cmd_->Pid(), 0);
  }
  std::string Stdout() const { return testsupport::FileText(outPath_); }
  std::string Stderr() const { return testsupport::FileText(errPath_); }
  std::string Diagnostics() const { return "stdout:\n" + Stdout() + "\nstderr:\n" + Stderr(); }

 private:
  bool hasStarted() const { return Stderr().find(kStartedLog) != std::string::npos; }
  int waitExit() {
    if (!cmd_->Started()) return -1;
    if (!testsupport::WaitForExit(cmd_->Pid(), 60000)) cmd_->Proc()->Signal(SIGKILL);
    return proc::ExitCode(cmd_->Wait());
  }
  std::string outPath_, errPath_;
  std::unique_ptr<proc::Command> cmd_;
  fileutil::Fd outFd_, errFd_;
  bool started_ = false;
  std::optional<int> exitCode_;
};

// What a one-shot bot subcommand did.
struct BotCliResult {
  int code = -1;
  std::string out, err;
};

// One answer of the control endpoint.
struct ControlReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
};

inline ControlReply Control(const std::string& addr, const std::string& method,
                            const std::string& path, std::optional<std::string> authorization,
                            const std::string& body = "") {
  const size_t colon = addr.rfind(':');
  httplib::Client client(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1));
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers;
  if (authorization) headers.emplace("Authorization", *authorization);
  httplib::Result res = method == "POST" ? client.Post(path, headers, body, "application/json")
                                         : client.Get(path, headers);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

// The fixture: private folders (LoadEnvTest), the model vendor, and the program's environment.
class BotRunTest : public config::testenv::LoadEnvTest {
 protected:
  static constexpr char kKeyEnv[] = "BOT_RUN_E2E_KEY";

  void SetUp() override {
    LoadEnvTest::SetUp();
    // The program reaches the fakes only where the build lets tests aim connections (ConnectTo)
    // and names the platforms' test hosts (scripts/test); anywhere else it would dial the real
    // platforms.
#ifndef KESTOVAN_TEST_ENDPOINTS
    GTEST_SKIP() << "connections cannot be aimed at the fakes in this build";
#endif
    if (bot::feishu::OpenBase("feishu") != "https://open.feishu.test" ||
        bot::feishu::OpenBase("lark") != "https://open.lark.test" ||
        bot::qq::TokenHost() != "bots.qq.test" || bot::qq::APIHost() != "api.qq.test" ||
        bot::weixin::DefaultAPIBase() != "https://ilink.test") {
      GTEST_SKIP() << "this build names the platforms' real hosts";
    }
    ASSERT_FALSE(vendor_.Err());
    fs::create_directories(work_ + "/.git");
    env_[kKeyEnv] = "sk-bot-run-e2e";
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& run : runs_) std::cerr << run->Diagnostics() << "\n";
    }
    runs_.clear();
    vendor_.Stop();
    LoadEnvTest::TearDown();
  }

  // The user configuration: the model on the vendor, then the given tables.
  void WriteConfig(const std::string& tables) {
    const std::string base = providerBase_.empty() ? vendor_.URL() + "/v1" : providerBase_;
    Write(UserFile(),
          "default_model = \"local/m1\"\n\n"
          "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
              base + "\"\nmodel = \"m1\"\napi_key_env = \"" + kKeyEnv +
              "\"\n\n[lsp]\nenabled = false\n\n" + tables);
  }

  // Starts "bot start" in the workspace with the fixture's environment; it stays running until
  // the test ends or Stop. With a transport, the adapters reach HTTPS fakes under the platforms'
  // names (one fake's Options(), or several joined by testvendor::JoinTransports).
  BotRun& Launch(std::vector<std::string> args,
                 const std::optional<netclient::TransportOptions>& transport = std::nullopt) {
    const std::string scratch = tmp_ + "/run" + std::to_string(runs_.size());
    fs::create_directories(scratch);
    std::map<std::string, std::string> extra;
    if (transport) {
      extra["KESTOVAN_TEST_BOT_CA_FILE"] = transport->CAFile;
      std::string connect_to;
      for (const std::string& c : transport->ConnectTo) {
        connect_to += (connect_to.empty() ? "" : ",") + c;
      }
      extra["KESTOVAN_TEST_BOT_CONNECT_TO"] = connect_to;
    }
    runs_.push_back(std::make_unique<BotRun>(args, EnvLines(extra), work_, scratch));
    return *runs_.back();
  }

  // Runs "kestovan-cli bot <args>" in the workspace to its end.
  BotCliResult RunBot(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra = {}) {
    const std::string scratch = tmp_ + "/cli" + std::to_string(cliRuns_++);
    fs::create_directories(scratch);
    const std::string out_path = scratch + "/stdout.txt", err_path = scratch + "/stderr.txt";
    fileutil::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    fileutil::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> full{"bot"};
    full.insert(full.end(), args.begin(), args.end());
    proc::Command cmd(KESTOVAN_CLI_PATH, full);
    cmd.Env = EnvLines(extra);
    cmd.Dir = work_;
    cmd.Stdout = proc::Stdio::FromFd(out.get());
    cmd.Stderr = proc::Stdio::FromFd(err.get());
    BotCliResult r;
    if (base::Error e = cmd.Start()) {
      ADD_FAILURE() << "cannot start " << KESTOVAN_CLI_PATH << ": " << e.Message();
      return r;
    }
    if (!testsupport::WaitForExit(cmd.Pid(), 120000)) cmd.Proc()->Signal(SIGKILL);
    r.code = proc::ExitCode(cmd.Wait());
    r.out = testsupport::FileText(out_path);
    r.err = testsupport::FileText(err_path);
    return r;
  }

  std::vector<std::string> EnvLines(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env{{"KESTOVAN_HOME", home_},
                                           {"KESTOVAN_STATE_HOME", state_},
                                           {"HOME", user_home_},
                                           {"XDG_CONFIG_HOME", user_home_ + "/.config"},
                                           {"XDG_CACHE_HOME", user_home_ + "/.cache"},
                                           {"KESTOVAN_TELEMETRY", "off"},
                                           {"KESTOVAN_LANG", "en"},
                                           {"LANG", "C"},
                                           {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    for (const auto& [k, v] : env_) env[k] = v;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    return lines;
  }

  testvendor::Vendor vendor_;
  // The provider's base URL when not the vendor's.
  std::string providerBase_;
  // Added to (or replacing) the program's environment; an empty map entry is still set.
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<BotRun>> runs_;
  int cliRuns_ = 0;
};

}  // namespace kestovan::bot::testing
