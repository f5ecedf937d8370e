// The session service behind Serve: the method table, the registry of live sessions, prompt
// turns and the opening of sessions.
//
// Locks: service::mu_ guards the registry and the client capabilities. Each session has, in this
// order, stateChangeMu (mode, configuration and tool-approval changes, rebuilds), mu (every field)
// and its status telemetry's own lock. None of them is held across a controller call, a factory
// call or a wait for the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/sink.h"
#include "acp/status.h"
#include "acp/wire.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/delayed_removal.h"
#include "mcp/server_spec.h"
#include "provider/types.h"
#include "session/lease.h"

namespace kestovan::acp {

// The controller operations the server uses; the session controller is their one implementation.
using acpController = control::Controller;

// ---- Metadata files (meta.cpp) -----------------------------------------------------------------

// A time of the metadata file with the offset of its text: every time this program sets is in
// UTC, while a time read from a file is written back with the offset it was read with.
struct acpMetaTime {
  base::Time time{};
  int offsetSeconds = 0;  // east of UTC

  acpMetaTime() = default;
  acpMetaTime(base::Time t, int offset = 0) : time(t), offsetSeconds(offset) {}  // NOLINT
  operator base::Time() const { return time; }                                   // NOLINT
  bool operator==(const acpMetaTime&) const = default;
};
// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the time's offset ("Z"
// for UTC); the zero time "0001-01-01T00:00:00Z" for none.
std::string formatACPMetaTime(const std::optional<acpMetaTime>& t);
// The reverse: the zero time reads as none; any other RFC 3339 text keeps its offset.
base::Result<std::optional<acpMetaTime>> parseACPMetaTime(std::string_view text);
// A JSON member holding such a time: absent or null leaves `out` unchanged; a value that is not a
// string fails in the decoder's words.
base::Error decodeACPMetaTime(const base::Json* v, std::optional<acpMetaTime>& out,
                              std::string_view path);

// The ".acp.json" file beside a session's transcript.
struct acpSessionMeta {
  std::string SessionID;                      // "sessionId"
  std::string Cwd;                            // "cwd"
  std::string Model;                          // "model", omitted when empty
  std::optional<std::string> EffortOverride;  // "effortOverride", omitted when absent
  std::string RuntimeProfile;                 // "runtimeProfile", omitted when empty
  std::string ToolApprovalMode;               // "toolApprovalMode", omitted when empty
  std::string CollaborationMode;              // "collaborationMode", omitted when empty
  std::string Title;                          // "title", omitted when empty
  std::optional<acpMetaTime> CreatedAt;       // "createdAt"
  std::optional<acpMetaTime> UpdatedAt;       // "updatedAt"
  // "status", omitted when absent
  std::optional<persistedStatusTelemetry> Status;
  std::string ActiveTranscript;  // "activeTranscript", omitted when empty

  bool operator==(const acpSessionMeta&) const = default;
};

// The file's bytes: two-space indentation, keys in the order above, a final newline.
std::string encodeACPMeta(const acpSessionMeta& m);
// Reads a file's bytes (unknown keys ignored, a missing key empty).
base::Result<acpSessionMeta> decodeACPMeta(std::string_view text);

// The metadata path of a transcript: its extension (from the last "." of the last element)
// replaced by ".acp.json"; "" for an empty path.
std::string acpMetaPath(std::string_view transcript);
// The record beside the transcript; nullopt when the file does not exist. A read or decoding
// failure is an error.
base::Result<std::optional<acpSessionMeta>> loadACPMeta(std::string_view transcript);
// Writes the record beside the transcript (0600 in a 0700 folder) through a temporary
// ".acp-session.*.tmp" file and a rename. Gaps are filled: the id from the file name, the
// creation time now, the update time the creation time.
base::Error saveACPMeta(std::string_view transcript, acpSessionMeta m);

// The transcript's file name without its extension.
std::string sessionIDFromTranscript(std::string_view transcript);
// The path exists and is not a folder.
bool sessionFileExists(std::string_view path);
// The words of text joined by single blanks, cut to 77 code points and "..." past 80.
std::string previewTitle(std::string_view text);
// The preview of the first user message whose preview is not empty.
std::string titleFromHistory(const std::vector<provider::Message>& messages);
// The metadata of a session reopened from transcript p: the stored record (or one derived from
// the conversation and the file's modification time) with cwd replaced when given.
acpSessionMeta metadataForLoadedSession(std::string_view transcript, std::string_view id,
                                        std::string_view cwd,
                                        const std::vector<provider::Message>& messages);

// An RPCError -32602 "<method>: missing sessionId" / "<method>: invalid sessionId", or none.
base::Error validateSessionID(std::string_view method, std::string_view id);
// The plain transcript path of an id: dir/<id>.jsonl.
std::string transcriptPath(std::string_view dir, std::string_view id);
// The transcript that currently carries the session: the plain path, or the recovery branch its
// metadata names in "activeTranscript" when that file exists, is named as a transcript (not as a
// side file) and its own metadata has the id.
std::string resolveTranscriptPath(std::string_view dir, std::string_view id);
// Whether the path's file name is a transcript's and not a side file's: ids such as "A.events"
// give the plain path of session A's event log, which no operation on sessions may touch.
bool isTranscriptPath(std::string_view path);

// ---- Listing and removal (session_files.cpp) ---------------------------------------------------

// One entry of a "session/list" answer.
struct SessionInfo {
  std::string SessionID;  // "sessionId"
  std::string Cwd;        // "cwd"
  std::string Title;      // "title", omitted when empty
  std::string UpdatedAt;  // "updatedAt", omitted when empty
  // "_meta" {"messageCount": n}, omitted when absent.
  std::optional<size_t> MessageCount;

  bool operator==(const SessionInfo&) const = default;
};
base::Json ToJson(const SessionInfo& info);

// The stored records of a folder's sessions in file-name order: every "<stem>.acp.json" that is
// not a folder and whose transcript "<stem>.jsonl" exists, is no folder and carries no
// cleanup-pending marker. A file that cannot be read or decoded is skipped, a missing id is the
// stem, and a record without cwd is left out. Only what the list shows is read: sessionId, cwd,
// title, updatedAt and activeTranscript (the other known keys are checked for their types only).
// A missing folder lists nothing; any other listing failure is returned.
base::Result<std::vector<acpSessionMeta>> listACPMetas(std::string_view folder);
// A record as a list entry (no "_meta").
SessionInfo sessionInfoFromMeta(const acpSessionMeta& m);
// The entries of "session/list": one stored record per id (a recovery transcript's record beats
// the id-keyed redirect that points to it, otherwise the later update wins), then the live
// sessions' entries over the stored ones of the same id; those whose cwd matches filter (an
// absolute folder, both sides cleaned; empty matches all); newest first, equal times by id, no
// time last.
std::vector<SessionInfo> sessionListEntries(std::vector<acpSessionMeta> stored,
                                            std::vector<SessionInfo> live, std::string_view filter);

// Removes a session's files: the transcript, its ".acp.json", the session's side files,
// checkpoints, subagent transcripts and job artifacts, the cleanup-pending marker last. Missing
// files are fine; the first other failure stops and is returned. An empty path does nothing.
base::Error deleteSessionFiles(std::string_view transcript);
// The background form: waits until every stopped job of the session has ended, removes the
// files (a failure is logged; the marker stays for the next start) and finishes the destroy.
// With a gate: once the jobs have ended the removal and the finish run under the gate's lock,
// and not at all when the gate has been given up meanwhile.
using delayedRemovalGate = control::DelayedRemovalGate;
void delayedDeleteSessionFiles(const std::string& transcript,
                               const control::SessionDestroyHandle& h,
                               delayedRemovalGate* gate = nullptr);

// The transcripts whose delayed removal runs in this process, by canonical path: registered
// before the cleanup-pending marker is written and given up when the removal has ended. The
// reconciliation and a later delete leave them alone while their jobs are still running.
void beginDelayedRemoval(std::string_view transcript);
void endDelayedRemoval(std::string_view transcript);
bool delayedRemovalInFlight(std::string_view transcript);

// The background removals of deleted sessions. Each runs delayedDeleteSessionFiles on a thread
// of its own that owns the transcript path, the destroy handle and a share of this record's
// count, nothing of the service, so it may outlive it.
class delayedRemovals {
 public:
  // The removal gives up the transcript's delayed-removal entry when it ends.
  void start(std::string transcript, control::SessionDestroyHandle h);
  // Waits up to limit for the started removals (control::DelayedRemovals::Wait).
  bool wait(base::Duration limit) { return removals_.Wait(limit); }

 private:
  control::DelayedRemovals removals_{"acp: start delayed session delete"};
};

// How long the end of the connection waits for background removals.
inline constexpr base::Duration kDelayedRemovalWait = control::kDelayedRemovalWait;

// ---- Sessions --------------------------------------------------------------------------------

// A signal: closed once, waited for by anyone.
using doneSignal = std::shared_ptr<base::Chan<bool>>;

// One change of a session's runtime settings. Only the member of the axis counts; a delta of any
// other axis changes nothing.
struct sessionConfigDelta {
  std::string axis;  // "model", "thought_level" or "work_mode"
  std::string model;
  std::optional<std::string> effortOverride;  // absent: no override; empty: the effort cleared
  std::string runtimeProfile;
};

// The refusal of a configuration change that work in progress blocks: an RPCError -32600 with
// message text ("session config: ..."); its text is the message.
base::Error activeSessionConfigWorkError(std::string_view message);

struct turnHandle {
  base::Context ctx;
  base::CancelFunc cancel;
};

// One live editor session. Fields are read and written under mu.
class acpSession {
 public:
  std::string id;
  std::shared_ptr<acpController> ctrl;
  std::shared_ptr<updateSink> sink;
  std::string transcript;
  std::string cwd;
  std::vector<mcp::Spec> mcpServers;
  std::string model;
  std::optional<std::string> effortOverride;
  std::string runtimeProfile;
  std::string toolApprovalMode = "ask";
  SessionRuntimeState runtimeState;
  std::shared_ptr<statusTelemetry> status;
  std::string modeID;
  bool goalDraftMode = false;
  std::vector<sessionConfigDelta> pendingConfig;
  std::string title;
  std::optional<acpMetaTime> createdAt;
  std::optional<acpMetaTime> updatedAt;
  std::mutex mu;
  std::mutex stateChangeMu;
  // Held while the command list is built and sent, so that a list built earlier is never sent
  // after a newer one (MCP servers report their surfaces from threads of their own). Taken
  // before mu, never with mu held.
  std::mutex commandsMu;
  std::optional<base::CancelFunc> cancel;
  doneSignal done;
  bool running = false;
  bool deleted = false;
  std::shared_ptr<session::SessionLease> lease;
  doneSignal maintenanceDone;

  // Turn primitives.
  std::optional<turnHandle> begin(const base::Context& ctx);
  void finish();
  void abort();
  void abortAndWait();
  void deleteAndWait();
  void finishMaintenance(const doneSignal& signal);

  std::string swapModeID(std::string_view mode);
  std::string currentModeID();
  void setGoalDraftMode(bool on);
  bool isGoalDraftMode();
  bool takeGoalDraftMode();
  void setToolApprovalMode(std::string_view mode);
  std::string swapToolApprovalMode(std::string_view mode);
  std::string currentToolApprovalMode();

  std::shared_ptr<acpController> currentCtrl();
  void releaseSessionLease();
  std::string currentTranscript();
  std::string currentCwd();
  SessionConfigStateParams configStateParams();

  // Metadata (meta.cpp).
  acpSessionMeta metaLocked();
  // The list entry: the record's, with "_meta" {"messageCount": n} once the controller's
  // conversation has messages (session_files.cpp).
  SessionInfo info();
  acpSessionMeta meta();
  void saveMetaIfPresent();
  void persistAfterTurn(std::string_view prompt);
  // The status telemetry, created idle when missing.
  std::shared_ptr<statusTelemetry> ensureStatus();
  // The session's status (the status request's answer), built from the fields read under mu and
  // then the telemetry's copy and the controller's goal, none of their locks held together
  // (status.cpp).
  base::Json statusSnapshot();

 private:
  // Cancels the turn and waits for it and for a rebuild; marks the session deleted first when
  // mark_deleted, under the same hold of mu in which the turn's signals are read.
  void stopAndWait(bool mark_deleted);
};

// The RPCError "<prefix>: <text>" of code.
base::Error rpcError(int code, std::string_view prefix, std::string_view text);

// The "config_option_update" session update: {"sessionUpdate", "configOptions": the whole list}
// (modes.cpp).
base::Json configOptionUpdate(const std::vector<SessionConfigOption>& options);

// The RPCError of a lease that could not be taken: -32600 "<prefix>: <in-use text>; close the
// other Kestovan window or process first" for a lease held elsewhere, else -32603 "<prefix>:
// session lease: <error>".
base::Error sessionLeaseBindError(std::string_view prefix, const base::Error& err);

// Whether a finished turn counts as cancelled: it failed and its context had been cancelled. A
// turn that ended cleanly before a late cancel reached it is not.
bool turnWasCancelled(const base::Error& err, const base::Context& turn_ctx);
// The stop reason of a finished turn: "end_turn" without error, "cancelled" for an error of a
// cancelled turn, else "error".
std::string stopReasonFor(const base::Error& err, bool cancelled);

// ---- The service -----------------------------------------------------------------------------

struct AgentInfo {
  std::string Name;
  std::string Version;
};

// The configuration state of an opened session, as the open answers carry it.
using openedState = SessionConfigState;

class service {
 public:
  service(std::shared_ptr<Conn> conn, std::shared_ptr<Factory> factory, AgentInfo info,
          base::Context lifetime);

  // Registers the method table on conn.
  void registerMethods();
  // Ends every live session: its turn and rebuild waited for, its controller closed, its lease
  // released.
  void closeAll();

  // Registry.
  std::shared_ptr<acpSession> session(std::string_view id);
  std::shared_ptr<acpSession> takeSession(std::string_view id);
  std::vector<std::shared_ptr<acpSession>> liveSessions();
  void setClientCapabilities(bool read, bool write, bool terminal);
  ClientCapabilities clientCapabilities();

  // Handlers.
  base::Result<Reply> initialize(const base::Context& ctx, std::string_view params);
  base::Result<Reply> authenticate(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionNew(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionLoad(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionResume(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionPrompt(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionSteer(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionStatus(const base::Context& ctx, std::string_view params);
  void sessionCancel(const base::Context& ctx, std::string_view params);
  // Listing, closing and deleting (session_files.cpp).
  base::Result<Reply> sessionList(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionClose(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionDelete(const base::Context& ctx, std::string_view params);

  // Opening (session_open.cpp).
  base::Result<openedState> openExistingSession(const base::Context& ctx, std::string_view method,
                                                std::string_view id, std::string_view cwd,
                                                const std::vector<MCPServerSpec>& servers,
                                                bool replay);
  base::Result<std::string> resolveSessionCwd(std::string_view cwd, std::string_view id);
  std::function<base::Error(const control::SessionRecoveryInfo&)> sessionRecoveredHandler(
      std::string id);

  // Configuration and runtime state.
  base::Result<SessionConfigState> sessionConfigState(const base::Context& ctx,
                                                      SessionConfigStateParams params);
  base::Result<SessionConfigState> configStateForSession(const base::Context& ctx,
                                                         const std::shared_ptr<acpSession>& s);
  base::Result<SessionRuntimeState> sessionRuntimeState(const base::Context& ctx,
                                                        SessionRuntimeStateParams params);
  base::Json sessionModesFor(std::string_view id);

  // Modes (modes.cpp): "session/set_mode" and the drift notices at the end of a turn.
  base::Result<Reply> sessionSetMode(const base::Context& ctx, std::string_view params);
  void emitModeDrift(const std::shared_ptr<acpSession>& s);
  void emitToolApprovalDrift(const base::Context& ctx, const std::shared_ptr<acpSession>& s);

  // Configuration options (config_options.cpp): "session/set_config_option", "session/set_model"
  // and the tool-approval switch, applied to the live controller without a rebuild.
  base::Result<Reply> sessionSetConfigOption(const base::Context& ctx, std::string_view params);
  base::Result<Reply> sessionSetModel(const base::Context& ctx, std::string_view params);
  base::Result<SessionConfigState> switchSessionToolApproval(const base::Context& ctx,
                                                             const std::shared_ptr<acpSession>& s,
                                                             std::string_view value);

  // Runtime rebuild (rebuild.cpp): model, thought level and work mode replace the controller, at
  // once or, while the session is busy, after the turn or the rebuild in progress.
  base::Result<SessionConfigState> switchSessionModel(const base::Context& ctx,
                                                      const std::shared_ptr<acpSession>& s,
                                                      std::string_view value);
  base::Result<SessionConfigState> switchSessionEffort(const base::Context& ctx,
                                                       const std::shared_ptr<acpSession>& s,
                                                       std::string_view value);
  base::Result<SessionConfigState> switchSessionRuntimeProfile(
      const base::Context& ctx, const std::shared_ptr<acpSession>& s, std::string_view value);
  base::Result<SessionConfigState> switchSessionConfig(const base::Context& ctx,
                                                       const std::shared_ptr<acpSession>& s,
                                                       std::vector<sessionConfigDelta> deltas);
  base::Result<SessionConfigState> resolveSessionConfigDeltas(
      const base::Context& ctx, const std::shared_ptr<acpSession>& s,
      const std::vector<sessionConfigDelta>& deltas);
  // The caller holds s->stateChangeMu; started tells whether maintenance began.
  base::Error rebuildSessionLocked(const base::Context& ctx, const std::shared_ptr<acpSession>& s,
                                   const std::vector<sessionConfigDelta>& deltas, bool& started,
                                   const SessionConfigState& target);
  base::Error applyPendingSessionConfig(const base::Context& ctx,
                                        const std::shared_ptr<acpSession>& s);
  // where: "after turn", "after maintenance" or "after failed maintenance".
  void reportPendingSessionConfigError(const base::Context& ctx,
                                       const std::shared_ptr<acpSession>& s,
                                       const base::Error& err, std::string_view where);

  // Commands and client access (commands.cpp, client_io.cpp).
  // The prompt text a turn runs with: a leading slash command, skill or MCP prompt expanded.
  std::string resolveSlashPrompt(const base::Context& ctx, const std::shared_ptr<acpSession>& s,
                                 std::string text);
  // Sends the session's "available_commands_update" (nothing for an empty list).
  void sendAvailableCommands(std::string_view id);
  // Installs the client's file and terminal access into params as its capabilities allow.
  void bindClientIO(SessionParams& params, std::string_view sessionID);

  // Ids being closed or deleted (session_files.cpp). beginTransition waits until no other close
  // or delete of the id is under way and claims it; endTransition gives it up;
  // sessionAfterTransition waits the same way and then, in the same hold of mu_, looks the id up
  // in the live table (an open of the id sees the session still live, or what the close or
  // delete left).
  void beginTransition(std::string_view id);
  void endTransition(std::string_view id);
  std::shared_ptr<acpSession> sessionAfterTransition(std::string_view id);

  // Metadata lookup (meta.cpp).
  std::string sessionDir();
  std::optional<acpSessionMeta> loadMeta(std::string_view id);

 private:
  base::Result<Reply> openReply(const base::Context& ctx, std::string_view method,
                                std::string_view params, bool replay);
  // The controller for params, built under the service's lifetime context; a cancellation of
  // the request while it is built cancels the build.
  base::Result<std::shared_ptr<acpController>> buildController(const base::Context& ctx,
                                                               SessionParams params);
  // The sink's approval and answer callbacks pointed at ctrl, interactive approvals on.
  // The session's sink and controller (built for cwd with the servers and the configuration
  // state), wired, in a record that holds them with the settings they were built from and new
  // status telemetry. The factory's error is returned unchanged.
  base::Result<std::shared_ptr<acpSession>> buildSession(const base::Context& ctx, std::string id,
                                                         std::string cwd,
                                                         std::vector<mcp::Spec> specs,
                                                         const SessionConfigState& state,
                                                         SessionRuntimeState runtime);
  static void wireController(const std::shared_ptr<acpController>& ctrl,
                             const std::shared_ptr<updateSink>& sink);
  // The sink's approval and answer callbacks pointed at ctrl (a rebuild does this once the new
  // controller is installed).
  static void pointSinkAt(const std::shared_ptr<acpController>& ctrl,
                          const std::shared_ptr<updateSink>& sink);
  void insert(const std::shared_ptr<acpSession>& s);

  // Status telemetry: publishStatus sends the session's status as a status-update notification
  // (a write error is dropped); bindStatusEvents gives the session telemetry when it has none and
  // has its sink hand every event to it first, publishing what the telemetry asks for.
  void publishStatus(const std::shared_ptr<acpSession>& s, std::string_view event);
  void bindStatusEvents(const std::shared_ptr<acpSession>& s);

  void finishTurn(const base::Context& ctx, const std::shared_ptr<acpSession>& s);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Factory> factory_;
  AgentInfo info_;
  base::Context lifetime_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<acpSession>, std::less<>> sessions_;
  ClientCapabilities clientCaps_;
  std::set<std::string, std::less<>> transitioning_;  // under mu_
  std::condition_variable transitionCv_;
  delayedRemovals removals_;
};

}  // namespace kestovan::acp
