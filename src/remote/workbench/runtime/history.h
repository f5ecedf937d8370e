// Read-only projections of one live session into Remote V1 records: history pages (the
// conversation cut into turns that start at visible user messages), the session catalogue of
// commands, skills, MCP servers and plugins, the completion sources of the composer's slash
// arguments, and the checkpoint and todo lists of a session snapshot. They keep no state and take
// no lock of the server; they read the controller only through its operations, and a controller
// without an ability shows an empty list for it. Every list they return is present (an empty JSON
// array, never null). The composer's request, which needs the server's session table and broker,
// is `Server::composerSlashArgs` (server.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/completion.h"
#include "provider/types.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

// The most turns one history page holds; a page size outside 1..kMaxHistoryPageTurns means it.
inline constexpr int64_t kMaxHistoryPageTurns = 200;

// The turn a history cursor names: 0 for the empty cursor, n for "turn:<n>" with n a decimal
// integer of at least 0; anything else fails with "invalid history cursor".
base::Result<int64_t> historyCursorTurn(std::string_view cursor);

// Whether m starts a turn: a "user" message whose user text is neither a mid-turn steer note nor
// a message the controller wrote itself (the plan-approval instruction and its kin).
bool visibleHistoryUser(const provider::Message& m);

// The page of the conversation that ends before turn end_turn (outside 1..total turns: the
// newest page) and holds at most page_turns turns (outside 1..200: 200). The first page also
// holds the messages before the first turn. Never fails; no controller reads as no messages.
// The caller holds Server::mu while it reads s.ctrl, or passes the controller itself.
protocol::HistoryPage historyPage(const session& s, const protocol::SnapshotID& snapshot_id,
                                  int64_t end_turn, int64_t page_turns);
protocol::HistoryPage historyPage(const SessionControllerPtr& ctrl,
                                  const protocol::SnapshotID& snapshot_id, int64_t end_turn,
                                  int64_t page_turns);

// "catalog/session": the session's commands (visible custom ones and MCP prompts), slash skills,
// MCP servers (connected ones with their tool counts, configured ones as unavailable) and the
// plugins behind the listed commands and skills, each list sorted by name, under a new revision.
// Waits for each connected server's tool list. Never fails.
protocol::SessionCatalogResult buildSessionCatalog(const base::Context& ctx,
                                                   const SessionControllerPtr& ctrl);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 digest of text.
std::string stableCatalogID(std::string_view text);

// The completion sources of a slash-command line for a controller with runtime capabilities:
// its skills, MCP servers, plugins (hidden commands' included) and memories, and the model
// references and provider labels of catalog (the broker's), with the session's model as the
// current one.
control::SlashArgData slashArgSources(const SessionControllerPtr& ctrl, RuntimeCapabilities& caps,
                                      const std::vector<provider::Descriptor>& catalog,
                                      std::string_view current_model);

// The session's checkpoints in the controller's order, their files relative to workspace_root
// (paths outside it dropped).
std::vector<protocol::CheckpointView> sessionCheckpointViews(std::string_view workspace_root,
                                                             const SessionControllerPtr& ctrl);

// The session's todo items with a known status ("pending", "in_progress", "completed"), in order.
std::vector<protocol::TodoItem> sessionTodoViews(const SessionControllerPtr& ctrl);

}  // namespace kestovan::remote::workbench::runtime
