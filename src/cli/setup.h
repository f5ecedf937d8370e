// The setup commands of kestovan-cli: "setup" (the wizard front with its language menu and
// welcome box, then the provider manager over a staging session, saved through the
// conflict-safe commit; or, without a terminal, the default configuration file), "init", the
// provider prompts with their naming rules and the model-list probe, the session picker of a bare
// resume request, and the "config" subcommand.
//
// Every console interaction goes through a setupIO, so the flows can be driven by tests with
// streams and scripted menus; setupIO::Console() is the terminal's (standard streams, raw-terminal
// menus, echo off for secrets when standard input is a terminal).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "cli/console.h"
#include "cli/select.h"
#include "cli/setup_session.h"
#include "config/config.h"

namespace kestovan::cli {

struct setupIO {
  LineReader* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::function<base::Result<size_t>(std::string_view, const std::vector<menuItem>&)> selectOne;
  std::function<base::Result<std::vector<size_t>>(std::string_view, const std::vector<menuItem>&)>
      selectMany;
  // Asks for a secret: the label as ask prints it, echo off while a terminal is read, the line
  // feed printed afterwards; the trimmed answer ("" at the end of input).
  std::function<std::string(std::string_view label)> askSecret;

  // The terminal's: one line reader over standard input for the whole flow (it reads byte by
  // byte, so a menu's raw reads never miss typed-ahead input), std::cout, std::cerr, the
  // raw-terminal menus.
  static setupIO& Console();
};

// -- paste: setup session flow (saveProviderSetupSession) --
// The "Save and exit" flow: pending changes, the question, the commit, the keys, the report.
// 0 saved, 1 failed, 2 declined ("n", "N" or "no" in any letter case).
int saveProviderSetupSession(setupIO& io, providerSetupSession& session,
                             std::string_view config_path, std::string_view credentials_path);

// -- paste: provider prompts --
// A provider prompt's result: one table and, when both are non-empty, key variable -> key.
struct providerPromptResult {
  std::vector<config::ProviderEntry> providers;
  std::map<std::string, std::string> keys;
};
base::Result<providerPromptResult> promptCustomProvider(setupIO& io);
base::Result<providerPromptResult> promptAnthropicProvider(setupIO& io);
// The manual flows with given values (a non-empty one is not asked).
base::Result<providerPromptResult> promptCustomProviderManualWith(setupIO& io, std::string base_url,
                                                                  std::string key_env,
                                                                  std::string api_key);
base::Result<providerPromptResult> promptAnthropicProviderManualWith(setupIO& io,
                                                                     std::string base_url,
                                                                     std::string key_env,
                                                                     std::string api_key);
base::Result<providerPromptResult> promptCustomProviderFromURL(setupIO& io);
base::Result<providerPromptResult> promptAnthropicProviderFromURL(setupIO& io);
// The OpenAI-style model list of a service (callers give a 10-second deadline).
base::Result<std::vector<std::string>> fetchModelListCompat(const base::Context& ctx,
                                                            std::string_view base_url,
                                                            std::string_view api_key);
std::string providerSlug(std::string_view prefix, std::string_view base_url);
std::string apiKeyEnvFromProviderName(std::string_view name);
std::string fnv1a32Hex(std::string_view text);
// Asks until the answer is a valid key-variable name (or empty, with allow_empty); an invalid
// default comes back as it is once the input has ended, and the caller's validation reports it.
std::string promptAPIKeyEnvName(setupIO& io, std::string_view label, std::string_view def,
                                bool allow_empty = false);
struct providerKeyEnvRepair {
  std::string provider;
  std::string old_name;
  std::string new_name;
};
std::pair<std::vector<config::ProviderEntry>, std::vector<providerKeyEnvRepair>>
repairInvalidProviderKeyEnvs(const std::vector<config::ProviderEntry>& providers);

// -- paste: provider manager --
// 0 after a completed save, 1 when cancelled or when saving failed.
int runProviderSetupManager(setupIO& io, providerSetupSession& session,
                            std::string_view config_path, std::string_view credentials_path);
std::vector<menuItem> providerManagerItems(const providerSetupSession& session);
// The manager's actions; each stages its result through the session and prints its failures as
// one line on io.err. addProviderToSession tells whether providers were staged.
bool addProviderToSession(setupIO& io, providerSetupSession& session, bool anthropic);
void manageProvider(setupIO& io, providerSetupSession& session, size_t index);
void editProvider(setupIO& io, providerSetupSession& session, config::ProviderEntry table);
void updateProviderKey(setupIO& io, providerSetupSession& session, config::ProviderEntry table);
void testAndRefreshProvider(setupIO& io, providerSetupSession& session,
                            config::ProviderEntry table);
void setDefaultProvider(setupIO& io, providerSetupSession& session,
                        const config::ProviderEntry& table);
void removeProviderFromSession(setupIO& io, providerSetupSession& session,
                               const config::ProviderEntry& table);
// An empty answer (only possible with an empty default) or a valid key-variable name; an invalid
// one is explained and asked again.
std::string promptOptionalAPIKeyEnvName(setupIO& io, std::string_view label, std::string_view def);
// Split at ",", trimmed, empty parts and repeats dropped, first occurrence kept.
std::vector<std::string> splitModels(std::string_view text);
// Whether the candidate may use its key variable: asks (default "y/N", only "y" or "Y" agrees)
// when another table than `replaced` and the candidate uses the same variable at another base URL.
bool confirmSharedCredential(setupIO& io, const config::Config& cfg, std::string_view replaced,
                             const config::ProviderEntry& candidate);
// Puts value into the environment variable until the holder is released, then sets the earlier
// value back (or removes the variable); holds nothing for an empty name or value.
base::Releaser temporarilySetCredential(std::string_view name, std::string_view value);

// -- paste: wizard, init, picker, config --
int setupConfig(const std::vector<std::string>& args);
int initHint();
std::pair<std::string, std::string> resolveSetupTargets(const std::vector<std::string>& args);
int writeDefaultConfig(std::string_view path);
int interactiveSetupWith(setupIO& io, const std::string& config_path,
                         const std::string& credentials_path);
// (The chat start-up reaches interactiveSetupWith(setupIO::Console(), ...) through its
// replaceable interactiveSetup() value, chat_repl.h.)
base::Result<std::string> selectLanguage(setupIO& io);
// The resume picker behind chat_repl.h's replaceable pickSessionToResume(): (path, exit code).
std::pair<std::string, int> selectSessionToResume(setupIO& io);
// The picker over the sessions of folder; interactive tells whether a menu may be shown.
std::pair<std::string, int> selectSessionToResumeIn(setupIO& io, std::string_view folder,
                                                    bool interactive);
int configCommand(const std::vector<std::string>& args);
// configCommand with its standard output and standard error given.
int configCommandWith(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestovan::cli
