// "/resume": continuing a recent saved session inside the running chat. The current session is
// saved, the chosen file is loaded and adopted by the same controller, the lease moves to it and
// the transcript is drawn again from the adopted conversation. The numbered list of recent
// sessions also serves the argument completion of "/resume" and the numbers of "/rename".
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "cli/cards.h"
#include "cli/chat_tui.h"
#include "cli/pickers.h"
#include "cli/render.h"
#include "cli/tokenize_args.h"
#include "control/completion.h"
#include "control/controller.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "session/list.h"
#include "session/load.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// Titles in the picker's rows stop at this many columns.
constexpr int kResumeTitleColumns = 60;

// The title of a session, on one line with its control characters made visible.
std::string resumeSessionTitle(const session::SessionInfo& s) {
  for (const std::string* t : {&s.CustomTitle, &s.TopicTitle, &s.Preview}) {
    if (!base::TrimSpace(*t).empty()) return sanitizeOutsideLine(*t);
  }
  return "(no user message yet)";
}

void resumeOpenPicker(chatTUI& m, std::vector<session::SessionInfo> sessions) {
  const auto texts = i18n::Current();
  if (sessions.empty()) {
    m.notice(texts->NoSessionToResume);
    return;
  }
  const std::string current = m.ctrl ? m.ctrl->SessionPath() : std::string();
  auto p = std::make_shared<resumePicker>();
  p->quick.kind = "resume";
  p->quick.title = texts->ResumePickTitle;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const session::SessionInfo& s = sessions[i];
    const bool active = !current.empty() && s.Path == current;
    if (active && p->active < 0) p->active = static_cast<int>(i);
    p->quick.items.push_back({.ID = s.Path,
                              .Label = sessionPickerLabel(s),
                              .Description = base::FormatLocalTime(s.ModTime, "%Y-%m-%d %H:%M"),
                              .Status = active ? "active" : ""});
  }
  // The current session is usually the newest: then the most recent other one is preset.
  const int last = static_cast<int>(sessions.size()) - 1;
  p->sel = p->active >= 0 && p->active < last ? p->active + 1 : 0;
  p->quick.selected = p->sel;
  p->sessions = std::move(sessions);
  m.resumePick = std::move(p);
}

// Resumes the saved session at path; every failure is one notice and leaves the current session.
void resumeSavedSession(chatTUI& m, const std::string& path) {
  auto loaded = session::LoadSession(path);
  if (!loaded) {
    m.notice("resume: " + loaded.error().Message());
    return;
  }
  // The current conversation must be on disk before another one replaces it: a failed save
  // stops here rather than drop what was not saved.
  if (base::Error err = m.ctrl->Snapshot()) {
    m.notice("resume: " + err.Message());
    return;
  }
  m.followSessionLease();
  if (m.leases) {
    if (base::Error err = m.leases->Rebind(path)) {
      m.notice(sessionInUseNotice("resume", err));
      return;
    }
  }
  m.ctrl->Resume(std::move(*loaded), path);
  m.replayActiveBranch(i18n::Current()->ResumedTitle);
}

}  // namespace

std::vector<session::SessionInfo> recentSessions(std::string_view dir) {
  if (dir.empty()) return {};
  auto all = session::ListSessions(dir);
  if (!all) return {};
  if (all->size() > kRecentSessions) all->resize(kRecentSessions);
  return std::move(*all);
}

std::string sessionSummary(const session::SessionInfo& s) {
  return fmt::format("{} turns · {}", s.Turns, resumeSessionTitle(s));
}

std::string sessionPickerLabel(const session::SessionInfo& s) {
  return fmt::format("{} turns · {}", s.Turns,
                     compactEnd(resumeSessionTitle(s), kResumeTitleColumns));
}

void chatTUI::runResumeCommand(std::string_view line) {
  const auto texts = i18n::Current();
  std::vector<session::SessionInfo> recent = recentSessions(ctrl ? ctrl->SessionDir() : "");
  if (recent.empty()) {
    notice(texts->NoSessionToResume);
    return;
  }
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2) {
    resumeOpenPicker(*this, std::move(recent));
    return;
  }
  if (ctrl->Running()) {
    notice(texts->ResumeBusy);
    return;
  }
  const auto n = base::Atoi(words[1]);
  if (!n || *n < 1 || *n > static_cast<int64_t>(recent.size())) {
    notice(control::fillCatalogueText(texts->ResumeBadIndexFmt, {std::to_string(recent.size())}));
    return;
  }
  const session::SessionInfo& s = recent[static_cast<size_t>(*n - 1)];
  if (s.Path == ctrl->SessionPath()) {
    notice(texts->ResumeAlreadyActive);
    return;
  }
  resumeSavedSession(*this, s.Path);
}

void chatTUI::openResumePicker() {
  resumeOpenPicker(*this, recentSessions(ctrl ? ctrl->SessionDir() : ""));
}

tui::Cmd chatTUI::handleResumePickerKey(const tui::KeyMsg& k) {
  if (!resumePick) return {};
  resumePicker& p = *resumePick;
  auto [picked, cancelled] = p.quick.handleKey(k);
  p.sel = p.quick.selected;
  if (cancelled) {
    resumePick.reset();
    return {};
  }
  if (!picked) return {};
  p.sel = -1;
  for (size_t i = 0; i < p.sessions.size(); ++i) {
    if (p.sessions[i].Path == picked->ID) {
      p.sel = static_cast<int>(i);
      break;
    }
  }
  applyResumePick();
  return {};
}

void chatTUI::applyResumePick() {
  if (!resumePick) return;
  const resumePicker& p = *resumePick;
  if (p.sel < 0 || p.sel >= static_cast<int>(p.sessions.size())) return;
  const session::SessionInfo chosen = p.sessions[static_cast<size_t>(p.sel)];
  resumePick.reset();
  if (!ctrl) return;
  const auto texts = i18n::Current();
  if (chosen.Path == ctrl->SessionPath()) {
    notice(texts->ResumeAlreadyActive);
    return;
  }
  if (ctrl->Running()) {
    notice(texts->ResumeBusy);
    return;
  }
  resumeSavedSession(*this, chosen.Path);
}

std::string chatTUI::renderResumePicker() const {
  if (!resumePick) return "";
  return resumePick->quick.render(width);
}

control::SlashCompletion chatTUI::resumeArgItemsFor(std::string_view text) const {
  control::SlashCompletion out;
  const size_t firstBlank = text.find_first_of(" \t");
  if (firstBlank == std::string_view::npos || text.substr(0, firstBlank) != "/resume") return out;
  const size_t from = text.find_last_of(" \t") + 1;
  out.ReplaceOffset = from;
  const std::string_view partial = text.substr(from);
  // Only the first argument completes.
  if (base::TrimSpace(text.substr(0, from)) != "/resume" || !ctrl) return out;
  const std::vector<session::SessionInfo> recent = recentSessions(ctrl->SessionDir());
  for (size_t i = 0; i < recent.size(); ++i) {
    std::string number = std::to_string(i + 1);
    if (!number.starts_with(partial)) continue;
    std::string hint =
        base::FormatLocalTime(recent[i].ModTime, "%m-%d %H:%M") + " · " + sessionSummary(recent[i]);
    out.Items.push_back({.Label = number, .Insert = number, .Hint = std::move(hint)});
  }
  return out;
}

}  // namespace kestovan::cli
