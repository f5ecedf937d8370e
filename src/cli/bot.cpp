#include "cli/bot.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/pairing.h"
#include "bot/weixin/login.h"
#include "botruntime/botruntime.h"
#include "cli/console.h"
#include "cli/flagset.h"
#include "cli/run_signals.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "netclient/netclient.h"
#include "paths/locations.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "bot/weixin/ilink.h"
#include "netclient/test_endpoints.h"
#endif

namespace kestovan::cli {

namespace {

constexpr std::string_view kBotHelp =
    "kestovan bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n"
    "\n"
    "Usage:\n"
    "  kestovan bot start   [--channels qq,feishu,lark,weixin] [--dir PATH] [--model NAME]\n"
    "  kestovan bot doctor  [--json] [--deep]\n"
    "  kestovan bot pairing list|approve|reject\n"
    "  kestovan bot weixin-login [--timeout SECONDS]\n"
    "\n"
    "Subcommands:\n"
    "  start         启动 bot 网关\n"
    "  doctor        诊断 bot 配置和连通性\n"
    "  pairing       查看或批准 IM 私聊配对\n"
    "  weixin-login  微信 iLink 二维码登录\n"
    "\n"
    "Examples:\n"
    "  kestovan bot start --channels qq,feishu\n"
    "  kestovan bot start --dir /path/to/project --model orcalume-pro\n"
    "  kestovan bot doctor --json\n"
    "\n"
    "Configuration:\n"
    "  Edit kestovan.toml:\n"
    "    [bot]           enabled / model / max_steps\n"
    "    [bot]           queue_mode / queue_cap / queue_drop\n"
    "    [bot.pairing]   enabled / request_ttl_minutes / max_pending_per_platform\n"
    "    [bot.allowlist]  enabled / users / approvers / admins / groups\n"
    "    [bot.qq]         enabled / app_id / app_secret_env\n"
    "    [bot.feishu]     enabled / app_id / app_secret_env / verification_token / mode\n"
    "    [bot.weixin]     enabled / account_id / token_env / api_base\n"
    "\n"
    "  All secrets are read from environment variables; never put keys in config files.\n";

constexpr std::string_view kPairingHelp =
    "kestovan bot pairing — approve pending bot DM pairings\n"
    "\n"
    "Usage:\n"
    "  kestovan bot pairing list\n"
    "  kestovan bot pairing approve CODE\n"
    "  kestovan bot pairing reject CODE\n";

// A line "error: <what>: <err>".
void putError(std::FILE* f, std::string_view what, const base::Error& err) {
  writeAndFlush(f, fmt::format("error: {}: {}\n", what, err.Message()));
}

// The gateway's log records as key=value lines on a stream, while it lives.
class textLogWriter final : public base::log::Writer {
 public:
  explicit textLogWriter(std::FILE* f) : f_(f) {}
  void Write(std::string_view record) override { writeAndFlush(f_, record); }

 private:
  std::FILE* f_;
};

class scopedLogWriter {
 public:
  explicit scopedLogWriter(std::FILE* f)
      : mine_(std::make_shared<textLogWriter>(f)), previous_(base::log::SetWriter(mine_)) {}
  ~scopedLogWriter() { base::log::ReplaceWriterIf(mine_, previous_); }
  scopedLogWriter(const scopedLogWriter&) = delete;
  scopedLogWriter& operator=(const scopedLogWriter&) = delete;

 private:
  std::shared_ptr<base::log::Writer> mine_;
  std::shared_ptr<base::log::Writer> previous_;
};

// An output stream over a C stream, flushed as the login's progress is written.
class fileStreamBuf final : public std::streambuf {
 public:
  explicit fileStreamBuf(std::FILE* f) : f_(f) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, f_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), f_));
  }
  int sync() override { return std::fflush(f_) == 0 ? 0 : -1; }

 private:
  std::FILE* f_;
};

std::string currentDir() {
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  return ec ? std::string() : dir;
}

void printNotice(const botIO& io, const std::string& notice) {
  if (!notice.empty()) writeAndFlush(io.err, notice + "\n");
}

bool anyEntry(const config::StringList& list) { return !list.empty(); }

bool allowlistNamesSomeone(const config::BotAllowlist& a) {
  for (const config::StringList* list :
       {&a.qq_users, &a.feishu_users, &a.weixin_users, &a.qq_approvers, &a.feishu_approvers,
        &a.weixin_approvers, &a.qq_admins, &a.feishu_admins, &a.weixin_admins, &a.qq_groups,
        &a.feishu_groups, &a.weixin_groups}) {
    if (anyEntry(*list)) return true;
  }
  return false;
}

#ifdef KESTOVAN_TEST_ENDPOINTS
// Test builds: the adapters' connections may trust a test authority
// (KESTOVAN_TEST_BOT_CA_FILE) and be aimed at loopback fakes under the platforms' names
// (KESTOVAN_TEST_BOT_CONNECT_TO, "HOST:PORT:ADDR:PORT" entries separated by commas).
netclient::TransportOptions testAdapterTransport() {
  return netclient::testEndpointTransport("KESTOVAN_TEST_BOT_CA_FILE",
                                          "KESTOVAN_TEST_BOT_CONNECT_TO");
}
#endif

}  // namespace

std::vector<std::string> splitBotChannels(std::string_view channels) {
  const std::string text = bot::botTrimmed(channels);
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

bool botConfigIsUserOwned(const config::BotConfig& bot) {
  if (bot.enabled || !bot.connections.empty()) return true;
  if (bot.qq.enabled || bot.feishu.enabled || bot.weixin.enabled) return true;
  if (bot.allowlist.allow_all || allowlistNamesSomeone(bot.allowlist)) return true;
  if (botruntime::BotAccessActive(bot.qq.access)) return true;
  for (const config::BotConnectionConfig& conn : bot.connections) {
    if (botruntime::BotAccessActive(conn.access)) return true;
  }
  return false;
}

base::Result<botruntime::LoadedConfig> loadBotCommandConfig(std::string_view working_dir) {
  auto loaded = botruntime::LoadBotConfig(working_dir);
  if (!loaded) return loaded;
  const std::string user_path = paths::UserConfigPath();
  std::error_code ec;
  if (bot::botBlank(user_path) || !std::filesystem::exists(user_path, ec)) return loaded;
  // The user file alone over the defaults; the bot table the user wrote replaces the merged one
  // whole, so that no project value is mixed into a bot the user set up.
  config::Config user = config::LoadForEditWithoutCredentials(user_path);
  if (botConfigIsUserOwned(user.bot)) {
    loaded->config.bot = std::move(user.bot);
  }
  return loaded;
}

int botStart(const botIO& io, const ArgList& args, std::string_view version) {
  flagSet flags("bot start");
  flags.SetOutput(io.err);
  std::string* channels_flag =
      flags.String("channels", "", "启用的平台，逗号分隔：qq,feishu,lark,weixin");
  std::string* dir_flag = flags.String("dir", "", "工作目录");
  std::string* model_flag = flags.String("model", "", "模型名（空则用 default_model）");
  if (flags.Parse(args)) return 2;
  auto [ctx, cancel] = base::WithCancel(base::Background());

  const scopedLogWriter log_writer(io.err);
  const bot::Logger log;
  botruntime::StartOptions opts;
  opts.model = *model_flag;
  opts.workingDir = *dir_flag;
  opts.configDir = io.workingDir.empty() ? currentDir() : io.workingDir;
  opts.channels = splitBotChannels(*channels_flag);
  opts.logger = &log;
  opts.warn = [&io](std::string_view notice) { printNotice(io, std::string(notice)); };
  opts.unknownChannel = [&io](std::string_view name) {
    writeAndFlush(io.err, fmt::format("warning: unknown channel {}\n", base::Quote(name)));
  };
  // Read at the start and again through the same view when the files change (a pairing approved
  // from another console, an allowlist edited).
  opts.load = [](std::string_view dir) { return loadBotCommandConfig(dir); };
#ifdef KESTOVAN_TEST_ENDPOINTS
  opts.adapterTransport = testAdapterTransport();
  std::optional<bot::weixin::testing::ScopedIlinkClient> ilink_client;
  if (!opts.adapterTransport.CAFile.empty() || !opts.adapterTransport.ConnectTo.empty()) {
    ilink_client.emplace(netclient::HTTPClient(
        netclient::NewTransport(opts.adapterTransport, netclient::ProxyChooser{})));
  }
#endif

  // The first interrupt or termination stops the gateway; the watch stays until the command
  // returns (and the signals stay blocked after it), so a second one while it stops is swallowed.
  std::atomic<bool> stopping{false};
  std::unique_ptr<signalWatcher> watcher;
  opts.beforeStart = [&, cancel = cancel](const bot::GatewayConfig& settings) -> base::Error {
    auto started = signalWatcher::Start({SIGINT, SIGTERM}, [&, cancel](int) {
      if (stopping.exchange(true)) return;
      writeAndFlush(io.err, "\nshutting down...\n");
      cancel();
    });
    if (!started) return base::Errorf("watch signals: {}", started.error());
    watcher = std::move(*started);
    writeAndFlush(io.err, fmt::format("kestovan bot starting (model: {}, channels: {})...\n",
                                      settings.Model, *channels_flag));
    writeAndFlush(io.err, fmt::format("version: {}\n", version));
    return {};
  };
  auto gw = botruntime::StartGateway(ctx, opts);
  if (!gw) {
    writeAndFlush(io.err, fmt::format("error: {}\n", gw.error().Message()));
    cancel();
    return 1;
  }
  if (const std::string addr = (*gw)->ControlAddr(); !addr.empty()) {
    log.Info("bot gateway started", {{"control_addr", addr}});
  } else {
    log.Info("bot gateway started");
  }
  ctx.Wait();
  (*gw)->Stop();
  cancel();
  return 0;
}

int botPairing(const botIO& io, const ArgList& args) {
  if (args.empty()) {
    writeAndFlush(io.out, kPairingHelp);
    return 2;
  }
  const base::Context ctx = base::Background();
  const std::string& action = args[0];
  if (action == "list") {
    auto requests = bot::ListPairingRequests(ctx);
    if (!requests) {
      putError(io.err, "list pairing requests", requests.error());
      return 1;
    }
    if (requests->empty()) {
      writeAndFlush(io.out, "No pending bot pairing requests.\n");
      return 0;
    }
    std::string text;
    for (const bot::PairingRequest& r : *requests) {
      text +=
          fmt::format("{}\t{}\t{}\tuser={}\tchat={}\texpires={}\n", r.Code, r.Platform, r.ChatType,
                      r.UserID, r.ChatID, base::FormatLocalTime(r.ExpiresAt, "%Y-%m-%d %H:%M"));
    }
    writeAndFlush(io.out, text);
    return 0;
  }
  if (action == "approve") {
    if (args.size() < 2) {
      writeAndFlush(io.err, "error: pairing approve requires a code\n");
      return 2;
    }
    auto approved = bot::ApprovePairingCode(ctx, args[1]);
    if (!approved) {
      putError(io.err, "approve pairing", approved.error());
      return 1;
    }
    writeAndFlush(io.out, fmt::format("Approved {} user {} for {}.\n", approved->Platform,
                                      approved->UserID, approved->ChatID));
    return 0;
  }
  if (action == "reject" || action == "deny") {
    if (args.size() < 2) {
      writeAndFlush(io.err, "error: pairing reject requires a code\n");
      return 2;
    }
    auto [rejected, err] = bot::RejectPairingCode(ctx, args[1]);
    if (err) {
      putError(io.err, "reject pairing", err);
      return 1;
    }
    writeAndFlush(io.out, fmt::format("Rejected {} user {} for {}.\n", rejected.Platform,
                                      rejected.UserID, rejected.ChatID));
    return 0;
  }
  writeAndFlush(io.err, fmt::format("unknown bot pairing subcommand {}\n\n", base::Quote(action)));
  writeAndFlush(io.out, kPairingHelp);
  return 2;
}

int botWeixinLogin(const botIO& io, const ArgList& args) {
  flagSet flags("bot weixin-login");
  flags.SetOutput(io.err);
  int64_t* timeout_flag = flags.Int("timeout", 480, "登录超时时间（秒）");
  if (flags.Parse(args)) return 2;
  auto loaded = loadBotCommandConfig(io.workingDir);
  if (!loaded) {
    putError(io.err, "load config", loaded.error());
    return 1;
  }
  printNotice(io, loaded->notice);
  if (!loaded->config.bot.weixin.enabled) {
    writeAndFlush(io.err, "error: weixin bot is not enabled in config\n");
    return 1;
  }
  // Seconds past what a duration holds are no limit anyone waits for: clamp to a year.
  const int64_t seconds = std::min<int64_t>(*timeout_flag, int64_t{366} * 24 * 3600);
  const base::Duration timeout = std::chrono::seconds(seconds);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  fileStreamBuf buf(io.out);
  std::ostream progress(&buf);
  auto result = bot::weixin::Login(ctx, &progress, timeout);
  progress.flush();
  cancel();
  if (!result) {
    putError(io.err, "weixin login failed", result.error());
    return 1;
  }
  writeAndFlush(io.out, fmt::format("\n微信登录成功: account_id={} user_id={} base_url={}\n",
                                    result->AccountID, result->UserID, result->BaseURL));
  writeAndFlush(io.out,
                "凭据已保存到 Kestovan 用户配置目录；也可以把 [bot.weixin] account_id 设置为该 "
                "account_id。\n");
  return 0;
}

int botCommandWith(const botIO& io, const ArgList& args, std::string_view version) {
  if (args.empty()) {
    writeAndFlush(io.out, kBotHelp);
    return 2;
  }
  const std::string& word = args[0];
  const ArgList rest(args.begin() + 1, args.end());
  if (word == "start") return botStart(io, rest, version);
  if (word == "doctor") return botDoctor(io, rest);
  if (word == "pairing") return botPairing(io, rest);
  if (word == "weixin-login") return botWeixinLogin(io, rest);
  if (word == "-h" || word == "help" || word == "--help") {
    writeAndFlush(io.out, kBotHelp);
    return 0;
  }
  writeAndFlush(io.err, fmt::format("unknown bot subcommand {}\n\n", base::Quote(word)));
  writeAndFlush(io.out, kBotHelp);
  return 2;
}

int botCommand(const ArgList& args, std::string_view version) {
  // The dispatcher keeps the interrupt and termination blocked for this command: "bot start"
  // takes them on its own signal thread. The one-shot subcommands keep the default actions; the
  // gateway's other signals (hang-up, window size, continue) keep theirs too.
  if (args.empty() || args[0] != "start") {
    unblockRunSignals();
  } else {
    unblockRunSignalsExcept({SIGINT, SIGTERM});
  }
  return botCommandWith(botIO{}, args, version);
}

}  // namespace kestovan::cli
