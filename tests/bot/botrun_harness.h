// The bot gateway's start-up road run as a program (kestovan-bot-testrun) against fakes on
// 127.0.0.1: a private program home and state folder whose "config.toml" the test writes, the
// scripted model vendor in this process, the program's environment given whole (telemetry off,
// the variables a test names), its log in a file of the test, and the control endpoint asked
// over plain HTTP.
//
//   BotRunTest::SetUp ... WriteConfig(Bot(...)); auto run = Launch({"--channels", "weixin"});
//   ASSERT_TRUE(run->started()) << run->Diagnostics();
//   auto status = Control(*run, "GET", "/status", "Bearer " + token);
//   run->Stop();   // standard input closed: the program stops the gateway and exits 0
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
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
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

// One run of kestovan-bot-testrun.
class BotRun {
 public:
  BotRun(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir,
         const std::string& scratch)
      : errPath_(scratch + "/stderr.txt"), logPath_(scratch + "/log.jsonl") {
    std::vector<std::string> flags{"--log", logPath_};
    flags.insert(flags.end(), args.begin(), args.end());
    cmd_ = std::make_unique<proc::Command>(KESTOVAN_BOT_TESTRUN_PATH, flags);
    cmd_->Env = std::move(env);
    cmd_->Dir = dir;
    cmd_->Stdin = proc::Stdio::Pipe();
    cmd_->Stdout = proc::Stdio::Pipe();
    errFd_ = fileutil::Fd(::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd_->Stderr = proc::Stdio::FromFd(errFd_.get());
    if (base::Error err = cmd_->Start()) {
      ADD_FAILURE() << "cannot start " << KESTOVAN_BOT_TESTRUN_PATH << ": " << err.Message();
      return;
    }
    in_ = cmd_->TakeStdinPipe();
    out_ = cmd_->TakeStdoutPipe();
    firstLine_ = testvendor::ReadPipeLine(out_.get(), 120000);
    if (!firstLine_.empty() && firstLine_.back() == '\n') firstLine_.pop_back();
    if (firstLine_.empty()) exitCode_ = waitExit();  // refused, or it died
  }
  ~BotRun() {
    if (!exitCode_) Stop();
  }
  BotRun(const BotRun&) = delete;
  BotRun& operator=(const BotRun&) = delete;

  // The line printed once the gateway runs ("started ..."), empty when it did not start.
  const std::string& FirstLine() const { return firstLine_; }
  bool started() const { return firstLine_.starts_with("started"); }
  // The address after " control=", empty when the line names none.
  std::string ControlAddr() const {
    const size_t at = firstLine_.find(" control=");
    return at == std::string::npos ? std::string() : firstLine_.substr(at + 9);
  }
  // Closes standard input and waits for the program: its exit status (-1 when it did not end
  // within a minute and was killed, 128 + signal when a signal ended it).
  int Stop() {
    if (exitCode_) return *exitCode_;
    in_.Reset();
    exitCode_ = waitExit();
    return *exitCode_;
  }
  // The same, asked with SIGTERM while standard input stays open.
  int Terminate() {
    if (exitCode_) return *exitCode_;
    cmd_->Proc()->Signal(SIGTERM);
    exitCode_ = waitExit();
    return *exitCode_;
  }
  // After Stop: what followed the first line on standard output.
  const std::string& RestOfOutput() const { return rest_; }
  std::optional<int> ExitCode() const { return exitCode_; }
  std::string Stderr() const { return read(errPath_); }
  std::string Log() const { return read(logPath_); }
  std::string Diagnostics() const {
    return "first line: \"" + firstLine_ + "\"\nstderr:\n" + Stderr() + "\nlog:\n" + Log();
  }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  int waitExit() {
    if (!cmd_->Started()) return -1;
    for (std::string line; !(line = testvendor::ReadPipeLine(out_.get(), 60000)).empty();) {
      rest_ += line;
    }
    if (!testsupport::WaitForExit(cmd_->Pid(), 60000)) cmd_->Proc()->Signal(SIGKILL);
    out_.Reset();
    return proc::ExitCode(cmd_->Wait());
  }
  std::string errPath_, logPath_;
  std::unique_ptr<proc::Command> cmd_;
  fileutil::Fd errFd_, in_, out_;
  std::string firstLine_, rest_;
  std::optional<int> exitCode_;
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

  // Starts the program in the workspace with the fixture's environment; it stays running until
  // the test ends or Stop.
  BotRun& Launch(std::vector<std::string> args) {
    std::vector<std::string> full{"--workdir", work_};
    full.insert(full.end(), args.begin(), args.end());
    const std::string scratch = tmp_ + "/run" + std::to_string(runs_.size());
    fs::create_directories(scratch);
    runs_.push_back(std::make_unique<BotRun>(full, EnvLines(), work_, scratch));
    return *runs_.back();
  }

  // The program flags for a transport that reaches HTTPS fakes under their names (one fake's
  // Options(), or several joined by testvendor::JoinTransports).
  static std::vector<std::string> TransportArgs(const netclient::TransportOptions& transport) {
    std::vector<std::string> args{"--ca-file", transport.CAFile};
    for (const std::string& c : transport.ConnectTo) {
      args.push_back("--connect-to");
      args.push_back(c);
    }
    return args;
  }

  std::vector<std::string> EnvLines() const {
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
};

}  // namespace kestovan::bot::testing
