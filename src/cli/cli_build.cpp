/*
 * Turns command-line choices into a controller and settles what surrounds it: the model, the
 * folders, saved sessions, notifications and error lines. The two setup functions fill a
 * boot::Options record through cliProfileBuildOptions and pass it to whatever function
 * controllerBuilder() holds at that moment. Folder answers come from the process's current working
 * folder, so chdirTo has to run before workspaceRootForDir, resolveCLISessionDir or a build. The
 * builder and the notification sender factory are process-wide values that a caller can replace
 * through the returned reference.
 */
#include "cli/cli_build.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "cli/dispatch.h"
#include "cli/run_flags.h"
#include "config/credentials/credential_sources.h"
#include "config/load/load_edit.h"
#include "config/load/resolve.h"
#include "control/binding.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/sidefiles.h"

namespace kestovan::cli {

namespace {

// A stream that drops everything written to it.
class cliBuildNullBuf final : public std::streambuf {
 protected:
  // not_eof turns the end-of-file value into another one, so every call reports success; returning
  // end-of-file would set badbit on the stream.
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The buffer is declared first because the stream keeps a pointer to it; statics are destroyed in
// reverse order, so the buffer also outlives the stream. All callers share this one stream.
std::ostream& cliBuildDiscard() {
  static cliBuildNullBuf buf;
  static std::ostream out(&buf);
  return out;
}

}  // namespace

// Assigning through the reference changes the builder for the whole process, so whoever replaces
// it must save the earlier value and put it back. Assignments are not synchronised with builds on
// other threads.
ControllerBuilder& controllerBuilder() {
  static ControllerBuilder builder = [](const base::Context& ctx, boot::Options opts) {
    return boot::Build(ctx, std::move(opts));
  };
  return builder;
}

// The record owns copies of the texts and lists, so it may outlive model, profile and overrides.
// Stderr is the exception: only the pointer is copied, and the stream has to live as long as the
// build's user of it.
boot::Options cliProfileBuildOptions(std::string_view model, int max_steps, bool require_key,
                                     std::shared_ptr<event::Sink> sink, std::string_view profile,
                                     const cliBuildOverrides& overrides) {
  boot::Options o;
  o.Model = std::string(model);
  o.MaxSteps = max_steps;
  o.MaxStepsKey = "--max-steps";
  o.RequireKey = require_key;
  o.Sink = std::move(sink);
  o.EffortOverride = overrides.Effort;
  o.PermissionAllow = overrides.PermissionAllow;
  o.AdditionalDirs = overrides.AdditionalDirs;
  o.Stderr = overrides.Stderr;
  o.WorkspaceRoot = overrides.WorkspaceRoot;
  std::string language = i18n::CurrentLanguage();
  // Only the exact tags "zh" and "zh-TW" select CNY; any other language, such as "en", gives USD.
  o.AutoPricingCurrency = (language == "zh" || language == "zh-TW") ? "CNY" : "USD";
  o.TokenMode = std::string(profile);
  o.SessionDir = resolveCLISessionDir();
  o.HeadlessApprovalMode = overrides.HeadlessApprovalMode;
  o.OnSessionRecovered = overrides.OnSessionRecovered;
  return o;
}

base::Result<std::shared_ptr<control::Controller>> setupProfileWithOverrides(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view profile, cliBuildOverrides overrides) {
  // Runs before the options are made and the builder is called, so that the build reads the
  // configuration as the migration left it. No outcome is looked at here; the build goes ahead
  // either way.
  migrateMCPConfigForCLIWorkspace();
  return controllerBuilder()(ctx, cliProfileBuildOptions(model, max_steps, require_key,
                                                         std::move(sink), profile, overrides));
}

base::Result<std::shared_ptr<control::Controller>> setupQuietProfile(
    const base::Context& ctx, std::string_view model, int max_steps, bool require_key,
    std::shared_ptr<event::Sink> sink, std::string_view profile, cliBuildOverrides overrides) {
  // overrides is this function's own copy, so the caller's record stays without a stream. The
  // discarding stream is static, which keeps the pointer valid after this function returns.
  if (overrides.Stderr == nullptr) overrides.Stderr = &cliBuildDiscard();
  return controllerBuilder()(ctx, cliProfileBuildOptions(model, max_steps, require_key,
                                                         std::move(sink), profile, overrides));
}

std::string resolveCLISessionDir() {
  std::string global = paths::SessionDir();
  std::error_code ec;
  // The error_code form does not throw when the working folder has been deleted or cannot be read;
  // the global folder is the answer then.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return global;
  std::string project = paths::ProjectSessionDir(cwd.string());
  if (!project.empty() && project != global) return project;
  return global;
}

int chdirTo(std::string_view dir, std::FILE* err) {
  if (dir.empty()) return 0;
  std::error_code ec;
  std::filesystem::current_path(std::filesystem::path(std::string(dir)), ec);
  if (ec) {
    std::fprintf(err, "%s chdir %s: %s\n", std::string(i18n::Current()->ErrorPrefix).c_str(),
                 std::string(dir).c_str(), ec.message().c_str());
    return 2;
  }
  return 0;
}

// dir only tells whether a folder was asked for. Its text is not resolved again, because after
// chdirTo("sub") a relative "sub" would mean sub/sub; the current folder is already the absolute
// answer.
base::Result<std::string> workspaceRootForDir(std::string_view dir) {
  if (dir.empty()) return std::string();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return base::Fail(
        base::Errorf("resolve --dir workspace root: {}", base::ErrnoError("getwd", ec.value())));
  }
  return cwd.string();
}

base::Result<std::string> resolveSessionQuery(std::string_view dir, std::string_view query) {
  const std::string q = base::Trimmed(query);
  // Success with an empty string means that no particular session was named; callers must tell
  // this apart from a failure.
  if (q.empty() || q == kResumePickerSentinel) return std::string();
  std::error_code ec;
  // The file test comes before the listing, so a session file outside dir can be named, and a
  // relative path that exists in the working folder wins over a session title with the same text.
  // A path that cannot be examined, or a folder, goes on to the listing.
  if (auto st = std::filesystem::status(q, ec);
      !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) {
    auto abs = std::filesystem::absolute(q, ec);
    if (ec) return base::Fail(base::ErrnoError("abs " + q, ec.value()));
    return abs.string();
  }
  auto sessions = session::ListSessions(dir);
  if (!sessions) return base::Fail(base::Errorf("list sessions: {}", sessions.error()));
  const std::string lower = base::ToLowerUnicode(q);
  std::vector<std::string> exact, loose;
  for (const auto& s : *sessions) {
    const std::string id = session::BranchID(s.Path);
    const std::string name = std::filesystem::path(s.Path).filename().string();
    // These comparisons use q as typed apart from the trimming, so they are case-sensitive; a
    // query that differs only in case can still match below.
    if (q == id || q == name || q == s.Path) {
      exact.push_back(s.Path);
      continue;
    }
    // The line breaks keep a one-line query from matching across two fields: a title ending in
    // "ab" followed by a preview starting with "cd" does not match "bc".
    std::string hay =
        id + "\n" + name + "\n" + s.CustomTitle + "\n" + s.TopicTitle + "\n" + s.Preview;
    if (base::ToLowerUnicode(hay).find(lower) != std::string::npos) loose.push_back(s.Path);
  }
  // One exact match sets all loose ones aside: one exact and three loose give the exact session,
  // not an ambiguity of four. Two exact matches are still ambiguous.
  const auto& matches = exact.empty() ? loose : exact;
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return base::Fail(base::Errorf("no session matches {}", base::Quote(q)));
  return base::Fail(
      base::Errorf("session query {} is ambiguous ({} matches)", base::Quote(q), matches.size()));
}

base::Result<std::string> copySessionForWriting(std::string_view path) {
  auto loaded = session::LoadResumableSession(path);
  if (!loaded) return base::Fail(loaded.error());
  std::vector<provider::Message> msgs = (*loaded)->Snapshot().get();
  auto source_meta = session::LoadBranchMeta(path);
  std::optional<session::BranchMeta> src;
  // The source's record is optional. When it is absent or cannot be loaded, src stays empty and
  // the copy is made without a model or title in its record.
  if (source_meta && *source_meta) src = **source_meta;

  std::string name = session::LoadSessionModel(path).value_or("");
  // The model only serves to name the new file here, so a missing or blank one is replaced by a
  // fixed word instead of failing the copy.
  if (base::TrimSpace(name).empty()) name = "session";
  std::string folder = std::filesystem::path(std::string(path)).parent_path().string();
  std::string copy_path = session::NewSessionPath(folder, name);

  session::Session copy;
  copy.Replace(msgs);
  // The messages are saved before the record that describes them, so a failure here ends the copy
  // with no record written.
  if (auto err = session::Save(copy, copy_path)) {
    return base::Fail(base::Errorf("copy session: {}", err));
  }

  session::BranchMeta meta;
  meta.SchemaVersion = 1;
  meta.ForkTurn = -1;
  meta.ParentID = session::BranchID(path);
  // The copy takes over the whole conversation, so the index is the message count: a source of 12
  // messages gives 12, one past its last index.
  meta.ForkMessageIndex = static_cast<int64_t>(msgs.size());
  auto preview = session::SessionPreviewFromMessages(msgs);
  meta.Preview = preview.Preview;
  meta.Turns = preview.Turns;
  if (src) {
    meta.Model = src->Model;
    // A blank custom title gives way to the topic title: "" and "Parser work" become "Parser work
    // (copy)". With both blank the copy gets no title, rather than a bare "(copy)".
    std::string title = base::Trimmed(src->CustomTitle);
    if (title.empty()) title = base::Trimmed(src->TopicTitle);
    if (!title.empty()) meta.CustomTitle = title + " (copy)";
  }
  if (auto err = session::saveBranchMeta(copy_path, true, meta)) {
    return base::Fail(base::Errorf("copy session meta: {}", err));
  }
  return copy_path;
}

std::string modelForResumePath(std::string_view model, std::string_view path,
                               const config::Config* cfg) {
  if (!base::TrimSpace(model).empty() || base::TrimSpace(path).empty()) return std::string(model);
  auto recorded = session::LoadSessionModel(path);
  if (!recorded || recorded->empty()) return std::string(model);
  // A recorded model that the configuration no longer resolves is dropped in favour of the blank
  // input. Without a configuration the recorded name is accepted unchecked.
  if (cfg != nullptr && !config::ResolveModel(cfg, *recorded)) return std::string(model);
  return *recorded;
}

base::Result<cliModelChoice> resolveModelForCLI(std::string_view model, const config::Config* cfg) {
  const std::string m = base::Trimmed(model);
  if (m.empty()) {
    auto choice = config::ResolveNewSessionChatModel(cfg);
    return cliModelChoice{choice.ref, choice.derived};
  }
  auto entry = config::ResolveModel(cfg, m);
  if (!entry) return base::Fail(base::Errorf("unknown model {}", base::Quote(m)));
  // Resolving a name does not show that it can be used: an entry may be known and still lack its
  // key, so this gets an error of its own that names the credential to set.
  if (!config::Configured(&*entry)) {
    return base::Fail(base::Errorf("provider {} requires {}", base::Quote(m),
                                   config::CredentialKeyDisplay(entry->api_key_env)));
  }
  // Built from the resolved entry rather than from m, so the caller gets the provider/model form
  // however the name was spelled. A model asked for by name is not a fallback.
  return cliModelChoice{entry->name + "/" + entry->model, false};
}

base::Duration jobTeardownGraceFromEnv() {
  constexpr std::string_view kVariable = "KESTOVAN_JOB_TEARDOWN_GRACE";
  const std::string value = base::Trimmed(base::env::Get(kVariable));
  if (value.empty()) return {};
  auto grace = base::ParseDuration(value);
  // Zero passes this test and gives the same result as an unset variable.
  if (!grace || grace->count() < 0) {
    // A negative value did parse and so carries no error of its own; one is made for the log.
    base::log::Warn(
        "ignoring KESTOVAN_JOB_TEARDOWN_GRACE",
        {{"value", value}, {"err", grace ? base::NewError("negative duration") : grace.error()}});
    return {};
  }
  return *grace;
}

std::string resolveServeModel(std::string_view model) {
  if (!base::TrimSpace(model).empty()) return std::string(model);
  const config::Config user = config::LoadForEdit(paths::UserConfigPath());
  // There is no error result: a file that fails to load, like a choice that is not ok or is empty,
  // hands the blank model back to the caller.
  if (user.edit_load_error) return std::string(model);
  auto choice = config::ResolveNewSessionChatModel(&user);
  if (!choice.ok || choice.ref.empty()) return std::string(model);
  return choice.ref;
}

base::Result<config::Config> loadUserConfigAlone() {
  const std::string path = paths::userConfigLoadPath();
  // Without a path there is no file to read and the defaults are the full answer. A load failure
  // is passed on, unlike in resolveServeModel.
  if (path.empty()) return config::Default();
  return config::LoadForEditReadOnlyStrict(path);
}

void applyPermissionMode(control::Controller* ctrl, std::string_view mode, bool plan) {
  if (ctrl == nullptr) return;
  ctrl->ApplyToolApprovalMode(mode);
  // Also called with false, which switches off a plan mode left on earlier.
  ctrl->applyPlanMode(plan);
}

// Holds a factory rather than a sender, so a sender is made for each wrapped sink and only when
// one is needed.
std::function<std::shared_ptr<notify::Sender>()>& newNotificationSender() {
  static std::function<std::shared_ptr<notify::Sender>()> factory = notify::NewPlatformSender;
  return factory;
}

notify::Settings notificationSettings(const config::Config& cfg) {
  // Designated initialisers must follow the order in which Settings declares its fields; a
  // reordering there breaks this at compile time.
  return notify::Settings{.enabled = cfg.notifications.enabled,
                          .turn_done = cfg.notifications.turn_done,
                          .approval_request = cfg.notifications.approval_request,
                          .ask_request = cfg.notifications.ask_request};
}

std::shared_ptr<event::Sink> withNotifications(const base::Context& ctx,
                                               std::shared_ptr<event::Sink> sink,
                                               const config::Config* cfg) {
  // Tested before the factory is called, so no platform sender is made while notifications are
  // off.
  if (cfg == nullptr || !cfg->notifications.enabled) return sink;
  return notify::NewSink(ctx, std::move(sink), newNotificationSender()(),
                         notificationSettings(*cfg));
}

void printErrorLine(std::FILE* err, std::string_view text) {
  // A string_view need not end in a null character, so the length is passed along; a null inside
  // the text would still end the output early.
  std::fprintf(err, "%s %.*s\n", std::string(i18n::Current()->ErrorPrefix).c_str(),
               static_cast<int>(text.size()), text.data());
  std::fflush(err);
}

void printErrorLine(std::ostream& err, std::string_view text) {
  err << i18n::Current()->ErrorPrefix << ' ' << text << '\n';
  err.flush();
}

void printPlainLine(std::FILE* err, std::string_view text) {
  std::fprintf(err, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(err);
}

// hint is joined without a separator, so it must bring its own leading space or line break.
std::string leaseRefusalText(const base::Error& err, std::string_view hint) {
  if (!base::Is(err, session::ErrSessionLeaseHeld)) return err.Message();
  return control::SessionInUseMessage(err) + std::string(hint);
}

std::string frontEndStartKind(bool copy, std::string_view resume, bool continue_session) {
  if (copy) return "copy";
  if (!base::TrimSpace(resume).empty()) return "resume";
  if (continue_session) return "continue";
  return "fresh";
}

}  // namespace kestovan::cli
