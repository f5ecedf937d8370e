// The model switch ("/model ref") and the effort switch ("/effort level") of the browser front
// end: the only way the server's controller is replaced. A switch builds a new controller over
// the same Broadcaster, carries the conversation, the session file, the session's grants and
// lifecycle, the plan and tool approval modes and the lease over, installs it and releases the old
// one, so that the browser's event stream simply goes on.
#include "serve/switch.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "config/edit/render_values.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/edit/template.h"
#include "config/edit/tomledit.h"
#include "config/editlock.h"
#include "config/effort.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/binding.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "serve/server.h"
#include "session/lease.h"
#include "session/list.h"

namespace kestovan::serve {

namespace {

constexpr std::string_view kCloseOther = "; close the other Kestovan window or process first";

// ---- The provider table of a user file -------------------------------------------------------

// One key line of the edit: the lines [first, last] of an existing value (first == npos: the key
// is missing) and what replaces them ("" removes them).
struct keyEdit {
  size_t first = std::string::npos;
  size_t last = std::string::npos;
  std::string lines;
};

// The [[providers]] table whose "name" is name: its header line and the next header line (or the
// line count); none when the text has no such table.
std::optional<std::pair<size_t, size_t>> providerTable(
    const std::vector<config::TOMLLineSpan>& spans, const std::vector<bool>& structural,
    std::string_view name) {
  size_t candidate = std::string::npos;
  bool found = false;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!structural[i]) continue;
    const config::TOMLHeaderLine h = config::tomlEditSectionHeader(spans[i].text);
    if (h.ok) {
      if (found) return std::make_pair(candidate, i);
      candidate = h.is_array && h.name == "providers" ? i : std::string::npos;
      continue;
    }
    if (candidate == std::string::npos) continue;
    const config::TOMLKeyLine kv = config::tomlKeyValue(spans[i].text);
    if (kv.ok && kv.key == "name" && config::tomlStringLiteralEquals(kv.value, name)) found = true;
  }
  if (found) return std::make_pair(candidate, spans.size());
  return std::nullopt;
}

// The edit of key inside the table [header, next): its line replaced (a one-line value keeps its
// inline comment), removed for a blank value, or added when missing.
keyEdit tableKeyEdit(const std::vector<config::TOMLLineSpan>& spans,
                     const std::vector<bool>& structural, size_t header, size_t next,
                     std::string_view key, std::string_view value) {
  keyEdit e;
  for (size_t i = header + 1; i < next; ++i) {
    if (!structural[i]) continue;
    const config::TOMLKeyLine kv = config::tomlKeyValue(spans[i].text);
    if (!kv.ok || kv.key != key) continue;
    e.first = i;
    e.last = std::min(config::tomlValueEndSpan(spans, i), next - 1);
    break;
  }
  if (value.empty()) return e;  // removed, or nothing to do
  e.lines = fmt::format("{} = {}", key, config::renderTOMLQuoted(value));
  if (e.first != std::string::npos && e.first == e.last) {
    if (const std::string_view c = config::tomlInlineComment(spans[e.first].text); !c.empty()) {
      e.lines += " ";
      e.lines += c;
    }
  }
  e.lines += "\n";
  return e;
}

// The end (a byte offset) of the table's last key line: new keys go there, before the blank
// lines and comments that lead to the next table.
size_t tableInsertOffset(const std::vector<config::TOMLLineSpan>& spans,
                         const std::vector<bool>& structural, size_t header, size_t next) {
  size_t last = header;
  for (size_t i = header + 1; i < next; ++i) {
    const std::string_view t = base::TrimSpace(spans[i].text);
    if (structural[i] && !t.empty() && t.front() != '#') {
      last = std::min(config::tomlValueEndSpan(spans, i), next - 1);
      i = last;
    }
  }
  return spans[last].end;
}

std::string withEdits(std::string_view text, const std::vector<config::TOMLLineSpan>& spans,
                      size_t insert_at, const std::vector<keyEdit>& edits) {
  // Replacements in line order, insertions at one point: applied from the front with offsets.
  struct piece {
    size_t from, to;
    std::string with;
  };
  std::vector<piece> pieces;
  std::string inserted;
  for (const keyEdit& e : edits) {
    if (e.first == std::string::npos) {
      inserted += e.lines;
    } else {
      pieces.push_back({spans[e.first].start, spans[e.last].end, e.lines});
    }
  }
  if (!inserted.empty()) {
    if (insert_at > 0 && text[insert_at - 1] != '\n') inserted.insert(0, "\n");
    pieces.push_back({insert_at, insert_at, std::move(inserted)});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const piece& a, const piece& b) { return a.from < b.from; });
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  for (const piece& p : pieces) {
    out.append(text.substr(at, p.from - at));
    out += p.with;
    at = p.to;
  }
  out.append(text.substr(at));
  return out;
}

// The provider of that exact name in a decoded file, or null.
config::ProviderEntry* namedProvider(config::Config& cfg, std::string_view name) {
  for (config::ProviderEntry& p : cfg.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The [[providers]] table of p as the configuration's own save writes it: the table cut out of
// the full rendering of a configuration holding that provider alone (up to its last key line).
std::optional<std::string> renderedProviderTable(const config::ProviderEntry& p) {
  config::Config solo = config::Default();
  solo.providers = {p};
  const std::string text = config::RenderTOMLForScope(&solo, "full");
  const std::vector<config::TOMLLineSpan> spans = config::tomlLineSpans(text);
  const std::vector<bool> structural = config::tomlStructuralLineMask(spans);
  const auto table = providerTable(spans, structural, p.name);
  if (!table) return std::nullopt;
  const size_t from = spans[table->first].start;
  const size_t to = tableInsertOffset(spans, structural, table->first, table->second);
  std::string out = text.substr(from, to - from);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

// ---- The effort switch's configuration step ----------------------------------------------------

// Loads, edits and saves the user file under its edit lock; the lock goes on every way out.
base::Error storeEffort(const base::Context& ctx, const config::Config& loaded,
                        const config::ProviderEntry& entry, const std::string& effort) {
  const std::string path = paths::UserConfigPath();
  if (path.empty()) return base::NewError("no config file found");
  auto release = config::LockUserConfigEdits(ctx);
  if (!release) return release.error();
  const config::Config before = config::LoadForEdit(path);
  // A provider the project's own file declares stays the project's: the user file never takes a
  // repository's provider (its address and key variable) for every other workspace.
  if (!before.edit_load_error && !config::Provider(&before, entry.name)) {
    const auto source = loaded.provider_sources.find(base::Trimmed(entry.name));
    if (source != loaded.provider_sources.end() && source->second == "project") {
      return base::NewError(fmt::format(
          "provider {} is declared by the project configuration; set its effort in that file",
          base::Quote(entry.name)));
    }
  }
  config::Config cfg = before;
  if (base::Error err = applyEffortEdit(cfg, entry, effort)) return err;
  if (base::Error err = saveEffortEdit(ctx, path, before, cfg, entry.name)) {
    return base::Errorf("save config: {}", err);
  }
  return {};
}

}  // namespace

// ---- Free helpers ------------------------------------------------------------------------------

bool controllerHasActiveRuntimeWork(control::SessionAPI* ctl) {
  if (ctl == nullptr) return false;
  return ctl->RuntimeStatus().Busy();
}

std::string currentModelRef(control::SessionAPI& ctl) {
  std::string ref = base::Trimmed(ctl.ModelRef());
  if (ref.empty()) ref = base::Trimmed(ctl.Label());
  return ref;
}

base::Error applyEffortEdit(config::Config& cfg, const config::ProviderEntry& entry,
                            std::string_view effort) {
  return config::ApplyProviderEffort(cfg, entry, effort);
}

std::optional<std::string> providerEffortText(std::string_view text, std::string_view name,
                                              std::string_view effort,
                                              const std::optional<std::string>& thinking) {
  const std::vector<config::TOMLLineSpan> spans = config::tomlLineSpans(text);
  const std::vector<bool> structural = config::tomlStructuralLineMask(spans);
  const auto table = providerTable(spans, structural, name);
  if (!table) return std::nullopt;
  const auto [header, next] = *table;
  std::vector<keyEdit> edits;
  if (thinking)
    edits.push_back(tableKeyEdit(spans, structural, header, next, "thinking", *thinking));
  edits.push_back(tableKeyEdit(spans, structural, header, next, "effort", effort));
  std::string out =
      withEdits(text, spans, tableInsertOffset(spans, structural, header, next), edits);

  // The edit stands only when the file reads back as before with exactly those two settings
  // changed (a form the line edit cannot see, a dotted key say, fails here).
  config::Config want = config::Default();
  config::Config got = config::Default();
  if (!config::DecodeTOML(text, want) || !config::DecodeTOML(out, got)) return std::nullopt;
  config::ProviderEntry* p = namedProvider(want, name);
  if (p == nullptr) return std::nullopt;
  p->effort = std::string(effort);
  if (thinking) p->thinking = *thinking;
  if (config::RenderTOMLForScope(&want, "full") != config::RenderTOMLForScope(&got, "full")) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> providerTablesAppended(std::string_view text,
                                                  const config::Config& cfg) {
  const std::vector<config::TOMLLineSpan> spans = config::tomlLineSpans(text);
  const std::vector<bool> structural = config::tomlStructuralLineMask(spans);
  std::string added;
  for (const config::ProviderEntry& p : cfg.providers) {
    if (providerTable(spans, structural, p.name)) continue;
    auto table = renderedProviderTable(p);
    if (!table) return std::nullopt;
    added += "\n";
    added += *table;
  }
  if (added.empty()) return std::nullopt;
  std::string out(text);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (out.empty()) added.erase(0, 1);
  out += added;

  // The edit stands only when the file reads back as before with the provider list the edited
  // configuration has (an inline providers array, say, fails here).
  config::Config want = config::Default();
  config::Config got = config::Default();
  if (!config::DecodeTOML(text, want) || !config::DecodeTOML(out, got)) return std::nullopt;
  want.providers = cfg.providers;
  if (config::RenderTOMLForScope(&want, "full") != config::RenderTOMLForScope(&got, "full")) {
    return std::nullopt;
  }
  return out;
}

base::Error saveEffortEdit(const base::Context& ctx, std::string_view path,
                           const config::Config& before, const config::Config& cfg,
                           std::string_view name) {
  const config::ProviderEntry* was = config::Provider(&before, name);
  const config::ProviderEntry* now = config::Provider(&cfg, name);
  // The ordinary save refuses a configuration loaded from a broken file.
  if (cfg.edit_load_error || now == nullptr) return config::SaveTo(ctx, &cfg, path);
  if (base::Error err = config::currentUserConfigEditLockError()) {
    return base::Errorf("save user config: {}", err);
  }
  auto st = config::statConfigPath(path);
  if (!st) return st.error();
  if (st->exists) {
    if (auto text = fileutil::encoding::ReadFileUTF8(st->path)) {
      std::optional<std::string> thinking;
      if (was == nullptr || now->thinking != was->thinking) thinking = now->thinking;
      std::optional<std::string> edited = providerEffortText(*text, name, now->effort, thinking);
      // No table of the provider in the file (a built-in provider, or one of a preset): added at
      // its end, the rest left as it is.
      if (!edited) edited = providerTablesAppended(*text, cfg);
      if (edited) {
        if (*edited == *text) return {};
        return config::writeConfigFileResolved(ctx, st->path, *edited, 0600);
      }
    }
  }
  return config::SaveTo(ctx, &cfg, path);
}

// ---- The server's switches ---------------------------------------------------------------------

base::Result<std::shared_ptr<control::Controller>> Server::build(const base::Context& ctx,
                                                                 std::string_view ref) {
  if (!builder_) return base::Fail(base::NewError("no controller builder"));
  return builder_(ctx, ref);
}

base::Error Server::switchModel(const base::Context& ctx, std::string_view ref) {
  std::lock_guard bind(bind_mu_);
  return switchModelLocked(ctx, ref);
}

base::Error Server::switchModelLocked(const base::Context& ctx, std::string_view ref) {
  // 1-3. The old controller, idle, saved; its session and conversation.
  const std::shared_ptr<control::SessionAPI> old = ctl();
  if (!old) return base::NewError("switch model: no controller");
  if (controllerHasActiveRuntimeWork(old.get()))
    return base::NewError(std::string(kSwitchBusyText));
  if (base::Error err = old->Snapshot()) {
    base::log::Warn("serve: snapshot before model switch", {{"err", err}});
  }
  const std::string old_path = old->SessionPath();
  std::vector<provider::Message> carried = old->History().get();

  // 4-5. The new controller, asking the browser for approvals and answers.
  auto built = build(ctx, ref);
  if (!built) return base::Errorf("switch model: {}", built.error());
  std::shared_ptr<control::Controller> next = *built;
  if (!next) return base::NewError("switch model: no controller built");
  // A controller that does not become current is discarded without ending the session that goes
  // on (no session-end hook).
  auto discard = [&next] { next->ReleaseResources(); };
  next->EnableInteractiveApproval();

  // 6. The session file: the old one, else a fresh one of the new controller's folder.
  std::string target = old_path;
  if (target.empty() && !next->SessionDir().empty()) {
    target = session::NewSessionPath(next->SessionDir(), next->Label());
  }

  // 7-8. The conversation behind the new controller's own system prompt.
  const provider::SharedMessages own = next->History();
  if (!own.empty() && own.front().Role == "system") {
    if (!carried.empty() && carried.front().Role == "system") {
      carried.front() = own.front();
    } else {
      carried.insert(carried.begin(), own.front());
    }
  }
  next->AdoptHistory(std::move(carried), target);

  // 9. What the user granted for the session, and the modes the session runs in.
  next->RestoreSessionAuthorizations(old->SessionAuthorizations());
  next->SetPlanMode(old->PlanMode());
  next->ApplyToolApprovalMode(old->ToolApprovalMode());

  // 10. The lease follows the new controller's session, before anything is written to it: a
  // fresh session file is never written while another process may hold it.
  if (leases_ != nullptr) {
    if (base::Error err = leases_->Rebind(next->SessionPath())) {
      discard();
      if (base::As<session::SessionLeaseError>(err) != nullptr) {
        return base::NewError("switch model: " + control::SessionInUseMessage(err) +
                              std::string(kCloseOther));
      }
      base::log::Error("serve: bind replacement session lease", {{"err", err}});
      return base::NewError("switch model: unable to secure replacement session");
    }
  }

  // 11. The adopted conversation saved; on failure the lease goes back to the old session.
  if (!target.empty()) {
    if (base::Error err = next->Snapshot()) {
      if (leases_ != nullptr) {
        if (base::Error back = leases_->Rebind(old_path)) {
          base::log::Error("serve: restore outgoing session lease after failed model switch",
                           {{"err", back}});
        }
      }
      discard();
      return base::Errorf("switch model: snapshot adopted history: {}", err);
    }
  }

  // 12. Recovered copies move the lease along.
  control::SessionLeaseKeeper* keeper = leases_;
  if (keeper != nullptr) {
    next->SetOnSessionRecovered([keeper](const control::SessionRecoveryInfo& info) {
      return keeper->HandleSessionRecovered(info);
    });
  } else {
    next->SetOnSessionRecovered(nullptr);
  }

  // 13. Installed when the old controller is still the current one. The session started under
  // the old one goes on: the new one takes its started flag and turn count, and the old one is
  // released without its session end.
  auto old_ctrl = std::dynamic_pointer_cast<control::Controller>(old);
  {
    std::unique_lock lock(mu_);
    if (ctrl_ == old) {
      next->InheritLifecycleFrom(old_ctrl);
      ctrl_ = next;
      lock.unlock();
      if (old_ctrl) {
        old_ctrl->ReleaseResources();
      }
      return {};
    }
  }

  // 14. Replaced meanwhile: the lease goes back to the old session.
  base::Error back;
  if (leases_ != nullptr) back = leases_->Rebind(old_path);
  discard();
  if (back) {
    base::log::Error("serve: restore outgoing session lease after aborted model switch",
                     {{"err", back}});
    return base::NewError(
        "switch model: session changed during switch; unable to restore outgoing session "
        "ownership");
  }
  return base::NewError("switch model: session changed during switch");
}

base::Error Server::switchEffort(const base::Context& ctx, std::string_view effort) {
  const std::shared_ptr<control::SessionAPI> current = ctl();
  if (controllerHasActiveRuntimeWork(current.get())) {
    return base::NewError(std::string(kEffortBusyText));
  }
  if (!current) return base::NewError("no controller");
  const std::string root = current->WorkspaceRoot().empty() ? "." : current->WorkspaceRoot();
  auto loaded = config::LoadForRootReadOnly(root);
  if (!loaded) return base::Errorf("load config: {}", loaded.error());
  const std::string ref = currentModelRef(*current);
  std::optional<config::ProviderEntry> entry = config::ResolveModel(&*loaded, ref);
  if (!entry) {
    return base::NewError(fmt::format("cannot resolve current provider {}", base::Quote(ref)));
  }
  if (!config::EffortCapabilityForEntry(&*entry).Configurable) {
    return base::NewError("effort is not configurable for " + entry->name);
  }
  auto normalized = config::NormalizeEffort(&*entry, effort);
  if (!normalized) return normalized.error();
  if (base::Error err = storeEffort(ctx, *loaded, *entry, *normalized)) return err;
  return switchModel(ctx, entry->name + "/" + entry->model);
}

}  // namespace kestovan::serve
