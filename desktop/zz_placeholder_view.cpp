// Temporary: the bot settings view until its own file lands.
#include "desktop/bot_settings.h"

namespace kestovan::desktop {

base::Json ToJson(const BotSettingsView&) { return base::Json::object(); }
BotSettingsView botSettingsView(const config::BotConfig&) { return {}; }

}  // namespace kestovan::desktop
