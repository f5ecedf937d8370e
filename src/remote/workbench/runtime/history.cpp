#include "remote/workbench/runtime/history.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/steer.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "control/compose.h"
#include "control/memorycmd.h"
#include "evidence/todo.h"
#include "mcp/host.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/changes.h"
#include "skill/skill.h"
#include "usertext/usertext.h"

namespace kestovan::remote::workbench::runtime {

namespace {

constexpr std::string_view kCursorPrefix = "turn:";

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The sort is stable, so entries with equal names keep the order they were added in: a custom
// command stays ahead of an MCP prompt of the same name.
template <class T>
void sortByName(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const T& a, const T& b) { return a.Name < b.Name; });
}

// `std::unique` drops only neighbouring repeats, so the sort has to come first: vendor, solo,
// vendor becomes solo, vendor.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// A user message shows the text `usertext` extracts from it, while other roles show their stored
// content. Reasoning and thought signatures are not copied, so clients do not receive them.
protocol::HistoryMessage historyMessage(const provider::Message& m) {
  protocol::HistoryMessage out;
  out.Role = m.Role;
  out.Content = m.Role == "user" ? usertext::UserMessageText(m) : m.Content;
  out.CreatedAtMs = m.CreatedAt;
  out.WorkDurationMs = m.WorkDurationMs;
  out.Reasoning = m.ReasoningContent;
  out.ToolCalls.reserve(m.ToolCalls.size());
  for (const provider::ToolCall& c : m.ToolCalls) {
    protocol::HistoryToolCall call;
    call.ID = c.ID;
    call.Name = c.Name;
    call.Arguments = c.Arguments;
    call.ResolvedName = c.ResolvedName;
    call.CapabilityID = c.CapabilityID;
    call.ResolvedReadOnly = c.ResolvedReadOnly;
    call.Diff = c.Diff;
    call.Added = c.Added;
    call.Removed = c.Removed;
    out.ToolCalls.push_back(std::move(call));
  }
  out.ToolCallID = m.ToolCallID;
  out.ToolName = m.Name;
  return out;
}

// A descriptor's provider label: its trimmed display name, else its reference up to the first
// "/" (the whole reference without one).
std::string providerLabel(const provider::Descriptor& d) {
  std::string label = trimmed(d.DisplayName);
  if (!label.empty()) return label;
  return d.Ref.substr(0, d.Ref.find('/'));
}

// Milliseconds since 1970 of a checkpoint's RFC 3339 time; 0 for an earlier or unreadable one.
int64_t checkpointMillis(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  if (!t) return 0;
  // A time before 1970 gives a negative count: 1969-12-31T23:59:59Z is -1000, which the return
  // below turns into 0.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// ---- History pages

base::Result<int64_t> historyCursorTurn(std::string_view cursor) {
  // `historyPage` takes an end turn of 0 as out of range and answers with the newest page, so a
  // first request needs no cursor.
  if (cursor.empty()) return int64_t{0};
  const auto invalid = [] { return base::Fail(base::NewError("invalid history cursor")); };
  if (!cursor.starts_with(kCursorPrefix)) return invalid();
  auto turn = decimalDigits(cursor.substr(kCursorPrefix.size()));
  if (!turn) return invalid();
  return *turn;
}

// The test runs on the extracted user text, not the stored content, so a steer note wrapped in
// other blocks is still recognised. Paging counts turns with this function, so a change here
// renumbers turns and shifts what an existing cursor points at.
bool visibleHistoryUser(const provider::Message& m) {
  if (m.Role != "user") return false;
  const std::string text = usertext::UserMessageText(m);
  return !agent::SteerText(text) && !control::IsSyntheticUserMessage(text);
}

protocol::HistoryPage historyPage(const session& s, const protocol::SnapshotID& snapshot_id,
                                  int64_t end_turn, int64_t page_turns) {
  return historyPage(s.ctrl, snapshot_id, end_turn, page_turns);
}

protocol::HistoryPage historyPage(const SessionControllerPtr& ctrl,
                                  const protocol::SnapshotID& snapshot_id, int64_t end_turn,
                                  int64_t page_turns) {
  // Without a controller the message list is empty, total stays 0 and the code below produces an
  // empty page without a special case.
  const provider::SharedMessages history = ctrl ? ctrl->History() : provider::SharedMessages{};
  const std::vector<provider::Message>& messages = history.get();

  // The turn of every message: the number of the last visible user message at or before it.
  std::vector<int64_t> turns(messages.size(), -1);
  int64_t total = 0;
  // For preface, u0, a0, u1 the turns are -1, 0, 0, 1. Messages ahead of the first visible user
  // message keep -1.
  for (size_t i = 0; i < messages.size(); ++i) {
    if (visibleHistoryUser(messages[i])) ++total;
    turns[i] = total - 1;
  }

  // A size out of range becomes the maximum and is not clamped to the nearest bound: 0, -3 and 500
  // all mean 200.
  const int64_t size =
      page_turns >= 1 && page_turns <= kMaxHistoryPageTurns ? page_turns : kMaxHistoryPageTurns;
  // `end` is exclusive. With 450 turns and size 200 the pages are 250..450, then 50..250, then
  // 0..50, where the subtraction gives -150 and is raised to 0.
  const int64_t end = end_turn >= 1 && end_turn <= total ? end_turn : total;
  const int64_t start = std::max<int64_t>(end - size, 0);

  protocol::HistoryPage page;
  page.SnapshotID = snapshot_id;
  for (size_t i = 0; i < messages.size(); ++i) {
    const int64_t t = turns[i];
    // The second condition gives messages with turn -1 to the page that starts at 0. It also
    // returns the whole conversation when no message starts a turn, since start and end are then
    // both 0.
    if ((t >= start && t < end) || (t < 0 && start == 0)) {
      page.Messages.push_back(historyMessage(messages[i]));
    }
  }
  page.StartTurn = start;
  page.EndTurn = end;
  page.TotalTurns = total;
  page.ActualTurns = end - start;
  page.HasOlder = start > 0;
  // The cursor carries this page's start, which the next request uses as its exclusive end, so
  // pages neither overlap nor leave a gap. Start 0 must not become a cursor, because it would read
  // back as the newest page.
  if (page.HasOlder)
    page.NextCursor = protocol::Cursor(std::string(kCursorPrefix) + std::to_string(start));
  return page;
}

// ---- Session catalogue

std::string stableCatalogID(std::string_view text) { return base::Sha256Hex(text, 8); }

// Gathers commands and skills first, noting their plugins on the way, then the connected servers,
// then the configured servers that are not connected. Sorting comes last because commands arrive
// from two sources.
protocol::SessionCatalogResult buildSessionCatalog(const base::Context& ctx,
                                                   const SessionControllerPtr& ctrl) {
  protocol::SessionCatalogResult out;
  // The revision is random, not derived from the content, so two calls differ even when their
  // lists are equal.
  out.Revision = protocol::CatalogRevision("catalog_" + randomHex(8));
  auto* caps = As<RuntimeCapabilities>(ctrl);
  if (!caps) return out;

  std::set<std::string> plugins;
  const auto notePlugin = [&](std::string_view plugin) {
    std::string p = trimmed(plugin);
    if (!p.empty()) plugins.insert(std::move(p));
  };
  for (const command::Command& c : caps->Commands()) {
    // A hidden command is the bare alias of a plugin command: not offered, and its plugin only
    // comes in through the commands and skills that are.
    if (c.Hidden) continue;
    out.Commands.push_back({.Name = c.Name, .Description = c.Description});
    notePlugin(c.Plugin);
  }
  for (const skill::Skill& sk : caps->SlashSkills()) {
    const std::string name = sk.SlashName();
    // The ID is hashed from the slash name alone, so it stays the same from one catalogue to the
    // next, while a skill with a new slash name gets a new ID.
    out.Skills.push_back({.ID = protocol::SkillID("skill_" + stableCatalogID(name)),
                          .Name = name,
                          .Description = sk.Description,
                          .Scope = sk.Scope});
    notePlugin(sk.Plugin);
  }
  std::set<std::string> connected;
  if (std::shared_ptr<mcp::Host> host = caps->Host()) {
    for (const mcp::Prompt& p : host->Prompts()) {
      out.Commands.push_back({.Name = p.Name, .Description = p.Description});
    }
    for (const std::string& name : host->ServerNames()) {
      // A failed tool listing does not hide the server: it stays available with a tool count of 0.
      auto tools = host->ToolsFor(ctx, name);
      out.MCPServers.push_back({.Name = name,
                                .Available = true,
                                .ToolCount = tools ? static_cast<int64_t>(tools->size()) : 0});
      connected.insert(name);
    }
  }
  for (const std::string& raw : caps->ConfiguredMCPNames()) {
    // Trimming comes before the lookup, so a configured " fake " matches the connected "fake" and
    // is not listed again as unavailable.
    std::string name = trimmed(raw);
    if (name.empty() || connected.contains(name)) continue;
    out.MCPServers.push_back({.Name = std::move(name), .Available = false, .ToolCount = 0});
  }
  for (const std::string& p : plugins) {
    out.Plugins.push_back({.ID = p, .Name = p, .Enabled = true});
  }
  sortByName(out.Commands);
  sortByName(out.Skills);
  sortByName(out.MCPServers);
  sortByName(out.Plugins);
  return out;
}

// ---- Composer completion

control::SlashArgData slashArgSources(const SessionControllerPtr& ctrl, RuntimeCapabilities& caps,
                                      const std::vector<provider::Descriptor>& catalog,
                                      std::string_view current_model) {
  control::SlashArgData d;
  d.Skills = caps.Skills();
  d.DisabledSkills = caps.DisabledSkills();
  if (std::shared_ptr<mcp::Host> host = caps.Host()) d.MCPServers = host->ServerNames();
  d.ConfiguredMCP = caps.ConfiguredMCPNames();
  d.DisconnectedMCP = caps.DisconnectedMCPNames();

  d.CurrentModel = std::string(current_model);
  bool have_current = false;
  for (const provider::Descriptor& desc : catalog) {
    d.Models.push_back(desc.Ref);
    std::string label = providerLabel(desc);
    // The reference must match exactly: "vendor" does not select "vendor/model-a". The label is
    // copied here, before the push below moves it away.
    if (!have_current && desc.Ref == current_model) {
      d.CurrentProvider = label;
      have_current = true;
    }
    if (!label.empty()) d.Providers.push_back(std::move(label));
  }
  std::sort(d.Models.begin(), d.Models.end());
  sortUnique(d.Providers);

  // Hidden commands count here: their plugin is installed even though the alias is not offered.
  for (const command::Command& c : caps.Commands()) {
    if (std::string p = trimmed(c.Plugin); !p.empty()) d.Plugins.push_back(std::move(p));
  }
  for (const skill::Skill& sk : caps.SlashSkills()) {
    if (std::string p = trimmed(sk.Plugin); !p.empty()) d.Plugins.push_back(std::move(p));
  }
  sortUnique(d.Plugins);

  // The local shared pointer keeps the memory set alive while the completion code works on the raw
  // pointer.
  if (auto* mem = As<RuntimeMemoryCatalog>(ctrl)) {
    const std::shared_ptr<const memory::Set> set = mem->Memory();
    control::MemoryCompletion m = control::MemoryCompletionData(set.get());
    d.MemoryRefs = std::move(m.Refs);
    d.MemoryArchives = std::move(m.Archives);
  }
  return d;
}

// Answers one completion request. An unknown session or stale epoch is an error, while a
// controller without runtime capabilities gets an empty success with offset 0.
base::Result<protocol::ComposerSlashArgsResult> Server::composerSlashArgs(
    const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view input) {
  auto found = sessionForQuery(query.ExpectedHostEpoch, query.Target, query.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  std::string model;
  {
    // Only the two copies are made under the lock. The broker call below can wait on a client, and
    // holding `mu` through it would stall other users of the server.
    std::lock_guard l(mu);
    ctrl = (*found)->ctrl;
    model = (*found)->model;
  }
  protocol::ComposerSlashArgsResult out;
  auto* caps = As<RuntimeCapabilities>(ctrl);
  if (!caps) return out;
  // The broker bounds its own wait (10 s) and answers an empty catalogue on any failure.
  const std::vector<provider::Descriptor> catalog =
      broker ? broker->Catalog(ctx) : std::vector<provider::Descriptor>{};
  const control::SlashCompletion c =
      control::SlashArgItems(input, slashArgSources(ctrl, *caps, catalog, model));
  out.Items.reserve(c.Items.size());
  for (const control::SlashItem& it : c.Items) {
    out.Items.push_back(
        {.Label = it.Label, .Insert = it.Insert, .Hint = it.Hint, .Descend = it.Descend});
  }
  out.From = static_cast<int64_t>(c.ReplaceOffset);
  return out;
}

// ---- Snapshot views

std::vector<protocol::CheckpointView> sessionCheckpointViews(std::string_view workspace_root,
                                                             const SessionControllerPtr& ctrl) {
  std::vector<protocol::CheckpointView> out;
  auto* list = As<CheckpointListing>(ctrl);
  if (!list) return out;
  // This may be null, which is why the conversation flag below tests it before calling it.
  auto* bounds = As<CheckpointBoundaries>(ctrl);
  for (const checkpoint::Meta& m : list->Checkpoints()) {
    protocol::CheckpointView v;
    v.CheckpointID = protocol::CheckpointID("checkpoint_" + std::to_string(m.Turn));
    v.DisplayTurn = m.Turn;
    v.Prompt = m.Prompt;
    for (const std::string& p : m.Paths) {
      // An empty result marks a path outside the workspace. The count and the code flag are taken
      // from what remains: four paths with two outside give a count of 2, and a checkpoint with
      // none left cannot restore code.
      std::string rel = normalizeWorkspacePath(workspace_root, p);
      if (!rel.empty()) v.Files.push_back(std::move(rel));
    }
    v.FileCount = static_cast<int64_t>(v.Files.size());
    v.FilesTruncated = false;
    v.CreatedAtMs = checkpointMillis(m.Time);
    v.CanCode = !v.Files.empty();
    v.CanConversation = bounds && bounds->CheckpointHasBoundary(m.Turn);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<protocol::TodoItem> sessionTodoViews(const SessionControllerPtr& ctrl) {
  std::vector<protocol::TodoItem> out;
  auto* list = As<TodoListing>(ctrl);
  if (!list) return out;
  for (const evidence::TodoItem& t : list->Todos()) {
    // The comparison is exact and case-sensitive, so "Pending" and "cancelled" are both dropped.
    if (t.Status != "pending" && t.Status != "in_progress" && t.Status != "completed") continue;
    out.push_back({.Content = t.Content,
                   .Status = protocol::TodoStatus(t.Status),
                   .ActiveForm = t.ActiveForm,
                   .Level = std::max<int64_t>(t.Level, 0)});
  }
  return out;
}

}  // namespace kestovan::remote::workbench::runtime
