// The "bot" command: the messaging-bot gateway run in the foreground ("bot start"), the pairing
// requests of unknown chat users ("bot pairing list|approve|reject"), the WeChat QR-code login
// ("bot weixin-login") and the report on the bot configuration ("bot doctor", bot_doctor.cpp).
//
// Every subcommand reads the same view of the configuration (loadBotCommandConfig): the working
// folder's configuration with the workspace's trust applied (an untrusted project file widens no
// bot access), whose "bot" table is the user file's alone once the user file owns the bot (see
// botConfigIsUserOwned). Failure lines start with the fixed English "error:".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "botruntime/botruntime.h"
#include "cli/dispatch.h"
#include "config/config.h"

namespace kestovan::cli {

// Where a bot subcommand writes and which folder's configuration it reads ("" the current one).
struct botIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::string workingDir;
};

// The arguments after "bot" and the program version → exit code.
int botCommand(const ArgList& args, std::string_view version);
int botCommandWith(const botIO& io, const ArgList& args, std::string_view version);

// "bot start [--channels LIST] [--dir PATH] [--model NAME]": runs the gateway until the first
// interrupt or termination signal (later ones are swallowed while it stops).
int botStart(const botIO& io, const ArgList& args, std::string_view version);
// "bot pairing list|approve CODE|reject CODE" ("deny" is "reject").
int botPairing(const botIO& io, const ArgList& args);
// "bot weixin-login [--timeout SECONDS]".
int botWeixinLogin(const botIO& io, const ArgList& args);
// "bot doctor [--json] [--deep]".
int botDoctor(const botIO& io, const ArgList& args);

// The "--channels" text trimmed and split at every comma (items kept as they are, empty ones
// too); no items for a blank text.
std::vector<std::string> splitBotChannels(std::string_view channels);

// The configuration view of the bot subcommands for a working folder ("" the current one); the
// trust notice comes with it ("" when nothing was ignored).
base::Result<botruntime::LoadedConfig> loadBotCommandConfig(std::string_view working_dir = {});

// Whether the user file's "bot" table decides the bot on its own: it switches the bot or a
// platform on, lists a connection, opens or fills the allowlist, or sets anything in an access
// table. The allowlist switch alone, pairing, control, queue and model settings do not count.
bool botConfigIsUserOwned(const config::BotConfig& bot);

// One line of the doctor's report.
struct checkResult {
  std::string Name;
  std::string Status;  // "ok", "missing", "disabled", "enabled", "open" or "error"
  std::string Detail;
};
// The report's lines for a configuration view, in their fixed order (the deep ones only with
// deep).
std::vector<checkResult> botDoctorChecks(const config::Config& cfg, bool deep);
// The text form: "  ✓ name: status — detail" lines ("✗" for missing and disabled).
std::string renderBotDoctorText(const std::vector<checkResult>& results);
// The JSON form: one object per line inside "[" and "]" lines.
std::string renderBotDoctorJSON(const std::vector<checkResult>& results);

// The nine low permission bits as "-rwxr-x---".
std::string botFileModeString(unsigned mode);

}  // namespace kestovan::cli
