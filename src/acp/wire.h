// Wire records of the editor protocol shared by the server's parts: prompt content blocks, the
// client's MCP server declarations, client capabilities, session ids, the mode normalisers and the
// tool-approval configuration option, and the program's own protocol extension names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/acp.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/server_spec.h"

namespace kestovan::acp {

// The extension namespace: method names are "_" + namespace + path, and the same word keys the
// extension capabilities of the "initialize" result and the metadata of permission requests.
inline constexpr std::string_view kExtensionNamespace = "kestovan";
inline constexpr std::string_view kSteerMethod = "_kestovan/session/steer";
inline constexpr std::string_view kStatusMethod = "_kestovan/session/status";
inline constexpr std::string_view kStatusUpdateMethod = "_kestovan/session/status_update";

// The protocol version the agent speaks.
inline constexpr int kProtocolVersion = 1;

// The capabilities the client announced at "initialize" ("fs"."readTextFile",
// "fs"."writeTextFile", "terminal").
struct ClientCapabilities {
  bool ReadTextFile = false;
  bool WriteTextFile = false;
  bool Terminal = false;
};

// A content block of a prompt.
struct ResourceContents {
  std::string URI;
  std::string MimeType;
  std::string Text;
};
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::optional<ResourceContents> Resource;
  std::string MimeType;
  std::string Data;
};
// Decodes a JSON array of content blocks (null or absent: none). Unknown members are ignored; a
// member of the wrong type is an error in the decoder's words.
base::Result<std::vector<ContentBlock>> DecodeContentBlocks(const base::Json* v,
                                                            std::string_view path);
// The turn's text: the "text" of text blocks and the resource text of resource blocks, in order,
// joined by "\n\n" and trimmed; every other block is ignored.
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks);
// A text block {"type": "text", "text": ...}; "text" is written also when empty.
base::Json TextBlock(std::string_view text);

// One MCP server the client asks a session to use. Env and Headers arrive either as a list of
// {"name", "value"} objects or as an object of strings.
struct MCPServerSpec {
  std::string Name;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
};
// Decodes one of the two forms of a name/value map; member names "env" or "headers" go into the
// errors "<member>[<i>].name is required" and "<member> must be an array of {name,value} objects".
// Blank text, absent or null: an empty map.
base::Result<std::map<std::string, std::string>> unmarshalNameValueMap(const base::Json* v,
                                                                       std::string_view member);
// Decodes the "mcpServers" member (null or absent: none).
base::Result<std::vector<MCPServerSpec>> DecodeMCPServers(const base::Json* v,
                                                          std::string_view path);
// The client's servers as declarations the session's MCP host starts, checked element by element
// ("MCP server name is required", "MCP server %q command is required", "MCP server %q url is
// required", "MCP server %q uses unsupported transport %q"); Dir and WorkspaceRoot are cwd.
base::Result<std::vector<mcp::Spec>> mcpSpecs(const std::vector<MCPServerSpec>& servers,
                                              std::string_view cwd);

// A random version-4 UUID in lower-case hex, groups 8-4-4-4-12.
base::Result<std::string> newSessionID();

// Text trimmed of Unicode white space at both ends, and whether nothing else is left: the one
// meaning of "trimmed" and "blank" in the protocol's rules.
std::string trimText(std::string_view s);
bool isBlank(std::string_view s);

// Trimmed and lower-cased: "auto" and "yolo" stay, anything else is "ask".
std::string normalizeACPToolApprovalMode(std::string_view mode);
// Trimmed and lower-cased: "plan" and "goal" stay, anything else is "normal".
std::string normalizeACPCollaborationMode(std::string_view mode);

// The canonical id of a configuration option ("models" -> "model", "approval" -> "tool_approval",
// "reasoning_effort" -> "effort", ...).
std::string normalizeConfigID(std::string_view id);
// The tool-approval option at the (normalised) mode.
SessionConfigOption toolApprovalOption(std::string_view mode);
// state with the tool-approval option for mode replacing the first option whose canonical id is
// "tool_approval", or appended.
SessionConfigState withToolApprovalConfig(SessionConfigState state, std::string_view mode);
// The first option whose canonical id equals the canonical form of id; nullptr when none.
const SessionConfigOption* findConfigOption(const std::vector<SessionConfigOption>& options,
                                            std::string_view id);
// The option's own category, else the one of its canonical id ("model", "thought_level",
// "work_mode", "tool_approval"), else "".
std::string configOptionCategory(const SessionConfigOption& option);

// JSON forms of the shared records (keys in wire order, empty members omitted where the wire
// omits them).
base::Json ToJson(const SessionConfigOption& o);
base::Json ToJson(const SessionModelState& m);
base::Json ConfigOptionsJson(const std::vector<SessionConfigOption>& options);
// The mode state of a session: the three modes with current as the current one.
base::Json SessionModesJson(std::string_view current);

// Decoding failures of request params, in the decoder's words.
// Parses params text (blank text counts as "{}" only where allow_empty) into an object.
base::Result<base::Json> ParseParams(std::string_view params, bool allow_empty);

}  // namespace kestovan::acp
