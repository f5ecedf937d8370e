// The tools of one connected MCP server as tools the agent offers to the model: listing with a
// short settle wait, the model-visible names ("mcp__<server>__<tool>"), the adapter that calls a
// tool through its connection, and the conversion of a "tools/call" result into text and images.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "mcp/schema_cache.h"
#include "tool/tool.h"

namespace kestovan::mcp {

// Images accepted in one tool result, and the largest base64 text of one image.
inline constexpr int kMaxResultImages = 5;
inline constexpr size_t kMaxResultImageBase64 = 4194304;

// ---- Names ----------------------------------------------------------------------------------

// One name part made safe: runs of characters outside [A-Za-z0-9_-] become "_", "_" trimmed at
// both ends, "unnamed" when empty; a changed name gets "_" and shortNameHash of the input.
std::string normalizeName(std::string_view name);
// The first 6 of the 8 lower-case hex digits of the 32-bit FNV-1a hash of the bytes.
std::string shortNameHash(std::string_view text);
// "mcp__" + normalizeName(server) + "__" + normalizeName(tool).
std::string toolName(std::string_view server, std::string_view tool);
std::string ModelToolName(std::string_view server, std::string_view tool);
// "mcp__" + normalizeName(server) + "__": every tool of the server starts with it.
std::string ToolPrefix(std::string_view server);
// "mcp_connect__" + normalizeName(server): the name of the server's on-demand connect tool.
std::string MCPConnectPermissionName(std::string_view server);

// ---- Listing --------------------------------------------------------------------------------

// Waits d or until ctx ends (then its error); d <= 0 returns at once.
base::Error sleepContext(const base::Context& ctx, base::Duration d);
// Non-blank and unique raw names.
base::Error validateMCPToolNames(const std::vector<mcpTool>& tools);
// "invalid input schema: " + the error's text trimmed (cut to 512 code points + "...").
std::string schemaValidationError(const base::Error& err);
// A stable sort by Name() (byte order), as a new list.
std::vector<std::shared_ptr<tool::Tool>> sortToolsByName(
    std::vector<std::shared_ptr<tool::Tool>> tools);
// The error's text with credentials redacted, white space folded to single spaces and trimmed,
// cut to 500 bytes + "...".
std::string summarizeFailureError(const base::Error& err);

// ---- Results --------------------------------------------------------------------------------

// The error of a result the server marked with "isError": "plugin tool reported error: <text>",
// carrying the text and images of the result as well.
class toolReportedError final : public base::ErrorObject {
 public:
  toolReportedError(std::string text, std::vector<std::string> images)
      : text(std::move(text)), images(std::move(images)) {}
  std::string Message() const override { return "plugin tool reported error: " + text; }
  std::string text;
  std::vector<std::string> images;
};

struct toolResult {
  std::string text;
  std::vector<std::string> images;  // data URLs
};
// The text and images of a raw "tools/call" result; with "isError" true a toolReportedError
// comes with them (out is filled in both cases). ExecuteWithImages and Execute return that error
// as their result, so the text and images travel in it.
base::Error parseToolResult(std::string_view raw, toolResult& out);
struct resultImage {
  std::string marker;  // the text put in place of the image
  std::string url;     // the data URL; "" when the image was omitted
};
resultImage toolResultImage(std::string_view mime_type, std::string_view data, int accepted);

// ---- The adapter ----------------------------------------------------------------------------

// One usable tool of a connected server.
class remoteTool final : public tool::Tool,
                         public tool::ImageTool,
                         public tool::MCPMetadata,
                         public tool::MCPVisibleMetadata,
                         public tool::MCPPackageMetadata,
                         public tool::MCPAnnotations,
                         public tool::MCPServerAuthorization {
 public:
  struct fields {
    std::weak_ptr<Client> client;
    std::string name;  // model-visible
    std::string rawName;
    std::string visibleName;
    std::string desc;
    std::string schema;        // canonical input schema
    std::string outputSchema;  // as listed
    bool declaredReadOnly = false;
    bool readOnly = false;
    bool destructive = false;
    // The server's name, for the error of a call made after the connection is gone.
    std::string server;
  };
  explicit remoteTool(fields f);

  std::string Name() const override;
  std::string Description() const override;
  bool ReadOnly() const override;
  std::string Schema() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<tool::ImageResult> ExecuteWithImages(const base::Context& ctx,
                                                    std::string_view args) override;
  std::string MCPServerName() const override;
  std::string MCPRawToolName() const override;
  std::string MCPVisibleToolName() const override;
  std::string MCPPackageName() const override;
  bool MCPDestructiveHint() const override;
  bool MCPServerAuthorized() const override;

  struct securityFlags {
    bool declaredReadOnly = false;
    bool readOnly = false;
    bool destructive = false;
  };
  // The three flags read together under the client's toolsMu (under the adapter's own lock once
  // the client is gone).
  securityFlags securitySnapshot() const;
  // Sets the effective flags under the client's toolsMu (the safety reconciliation uses it).
  void setSecurity(bool read_only, bool destructive);
  // The connection, when it still exists.
  std::shared_ptr<Client> client() const { return f_.client.lock(); }
  // The plain record the schema cache stores.
  ListedTool listed() const;

 private:
  fields f_;
  // Guards the flags in place of the client's toolsMu once the client is gone.
  mutable std::mutex own_mu_;
};

}  // namespace kestovan::mcp
