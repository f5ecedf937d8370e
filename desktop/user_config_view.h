// Reading the user configuration ("config.toml" in the program's home) for display: never
// written, strict (a parse error is returned), and taking over in memory what an older version
// kept in a legacy user location while no user file exists yet. A workspace's "kestovan.toml" is
// never taken over: its permissions, endpoints and bot access are that workspace's alone.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::desktop {

// Loads one configuration file over the built-in defaults.
using configFileLoader = std::function<base::Result<config::Config>(std::string_view path)>;

// The user configuration as the settings views read it, and the settings edit (with a loader
// that loads the credentials) changes and saves it (root: the workspace the settings are shown
// for; no file of it is read):
//  - no user file: the older user-level file when there is one, with the current
//    config_version; else the defaults;
//  - a user file: that file, with the bot settings of legacyUserBotConfigSource merged in
//    memory while the file declares no bot table (configDeclaresBotTable) and its section is
//    not configured.
// Either way an unset provider-access list is filled in memory from the configured models.
// Nothing is ever written: what the load takes over reaches the user file only with the save of
// a change that succeeds. Fails with "cannot resolve user config directory" when there is no
// home, or the load error.
base::Result<config::Config> loadDesktopUserConfigReadOnlyForRoot(std::string_view root,
                                                                  const configFileLoader& loader);

// The older user-level configuration file the settings take over while no user file exists:
// the user configuration's load path when that is an existing file other than UserConfigPath;
// else "".
std::string legacyUserConfigSource();

// The older user-level file whose bot settings are carried into an existing user file that has
// none: the first existing legacy user location other than UserConfigPath; else "". Never a
// workspace's file: a repository must not start a bot or widen its access.
std::string legacyUserBotConfigSource();

// The bot settings of an older configuration copied into the user configuration in memory when
// the user's own bot section is not configured (the whole table, but the user's own chat
// watchers and Feishu media roots kept when it has any); whether it copied.
bool mergeLegacyBotConfigInMemory(config::Config* user, const config::Config* legacy);

// Both paths name the same file: neither blank after trimming, equal once made absolute and
// cleaned (letter case counts).
bool sameConfigPath(std::string_view a, std::string_view b);
// The file assigns provider access itself, read line by line (in any encoding the file reader
// understands): the first line that, cut at "#" and trimmed, starts with the key
// "provider_access" decides: true when "=" follows the key. A longer key ("provider_access_x")
// is another key and decides nothing; the table a line stands in is not looked at. False for a
// blank path or an unreadable file.
bool configDeclaresProviderAccess(std::string_view path);
// The file declares a bot table of its own, read line by line like configDeclaresProviderAccess:
// a line that, cut at "#" and trimmed, is a table header "[bot]", "[bot.<...>]" or
// "[[bot.<...>]]", or, before the first table header, a key "bot" or "bot.<...>". False for a
// blank path or an unreadable file. While the user file declares none, the older user-level
// file's bot section is carried over (every file the desktop saves has one).
bool configDeclaresBotTable(std::string_view path);
// Fills an unset provider-access list from the configured models, unless the file at path
// declares one (an explicit empty list is kept). True when the list is now set and the path is
// not blank.
bool normalizeLegacyDesktopProviderAccessInMemory(config::Config* cfg, std::string_view path);

}  // namespace kestovan::desktop
