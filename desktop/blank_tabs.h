// Helpers of the blank tabs: the conversation-content test of a message list and the name
// generator of new empty session files (replaceable in tests).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace kestovan::desktop {

// Some message has a role other than "system" (an empty list has none).
bool messagesHaveConversationContent(const std::vector<provider::Message>& msgs);

// The path of a new session file in a folder for a name (session::NewSessionPath by default).
using emptySessionPathGenerator =
    std::function<std::string(std::string_view dir, std::string_view name)>;
// Installs gen (empty: the default) and returns the one it replaces.
emptySessionPathGenerator swapEmptySessionPathGenerator(emptySessionPathGenerator gen);

}  // namespace kestovan::desktop
