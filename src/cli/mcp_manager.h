// The MCP manager panel: the servers the session knows of, one server's details, tools and
// failure log, and the actions on a server.
#pragma once

namespace kestovan::cli {

// The panel's state; the chat holds it in mcp while it is open.
struct mcpManager {};

}  // namespace kestovan::cli
