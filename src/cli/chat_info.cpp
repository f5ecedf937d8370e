// The information and export commands of the chat: status, goal, copy, export, sandbox, MCP
// servers and remote hosts.
#include "cli/chat_tui.h"

namespace kestovan::cli {}  // namespace kestovan::cli
