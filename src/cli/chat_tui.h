// The full-screen terminal chat: one model driven by the terminal UI runtime. It takes agent
// events from the controller's queue, streams reasoning, answers and tool output into a
// transcript of re-renderable blocks, and draws the frame: transcript, working line, composer
// box and status lines.
//
// The model changes only on the runtime's update thread (Update); View is const. Commands run on
// the runtime's worker threads and capture values, never the model; they report back with one
// message each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/gitstatus.h"
#include "cli/render.h"
#include "command/command.h"
#include "config/config.h"
#include "control/binding.h"
#include "control/completion.h"
#include "control/controller.h"
#include "event/event.h"
#include "mcp/host.h"
#include "provider/types.h"
#include "session/meta.h"
#include "skill/skill.h"
#include "tui/style.h"
#include "tui/tui.h"
#include "tui/widgets.h"

namespace kestovan::cli {

// ---- Shared types ------------------------------------------------------------------------------

enum tuiState { stateIdle = 0, stateRunning = 1 };

// The controller's event queue: 1024 events, created by the chat start-up, never closed.
using agentEventQueue = base::Chan<event::Event>;
inline constexpr size_t kAgentEventQueueSize = 1024;
// How many waiting events one update applies after the one it received.
inline constexpr int kAgentEventDrain = 512;

// The request of a runtime switch.
struct controllerBuildSpec {
  std::string ModelRef;
  std::string RuntimeProfile;
  std::string ToolApprovalMode;  // empty keeps the build default
  bool PlanMode = false;
  std::optional<std::string> EffortOverride;
};

// Rebuilds a controller for a runtime switch: (spec, carried conversation, session path,
// previous controller) → the new controller.
using buildControllerFunc = std::function<base::Result<std::shared_ptr<control::SessionAPI>>(
    const controllerBuildSpec&, std::vector<provider::Message>, std::string,
    std::shared_ptr<control::SessionAPI>)>;

// How a transcript block was made, so that it can be rendered again at another width.
enum transcriptSourceKind {
  transcriptSourceNone = 0,
  transcriptSourceAssistant = 1,
  transcriptSourceUser = 2,
  transcriptSourceReasoning = 3,
  transcriptSourceTool = 4,
  transcriptSourceBanner = 5,
  transcriptSourceReplay = 6,
  transcriptSourceReceipt = 7,
};

struct transcriptSource {
  transcriptSourceKind kind = transcriptSourceNone;
  std::string raw;
  std::string aux;
  bool planMode = false;
  int maxLines = 0;
  std::vector<provider::Message> history;
};

// The first visible display line as a relative depth inside one block.
struct transcriptResizeAnchor {
  int block = 0;
  bool valid = false;
  double fraction = 0;

  // The viewport offset that shows the anchored line at the new width.
  int yOffset(const std::vector<std::string>& blocks, int width) const;
};

// One block's display lines as last wrapped, with the text and width they were wrapped from.
struct wrappedTranscriptBlock {
  std::string text;
  int width = 0;
  std::vector<std::string> lines;
};

// Where flushableMarkdownPrefix stands in an answer that only grows: the complete lines already
// walked, so each chunk walks only its own bytes.
struct markdownFlushScan {
  size_t scanned = 0;    // bytes of complete lines walked
  size_t lines = 0;      // complete lines walked
  bool fence = false;    // inside a code fence after them
  size_t flushable = 0;  // length of the flushable prefix within them
  // The length in bytes of flushableMarkdownPrefix of text, which must extend the text of the
  // previous call (a shorter text starts the walk again).
  size_t advance(std::string_view text);
};

// What is counted of a shell command's output beside the bounded copy kept in shellOutputs.
struct shellOutputTally {
  int64_t lineFeeds = 0;      // every line feed received
  int64_t trailingFeeds = 0;  // line feeds at the end of what was received
  bool content = false;       // anything but line feeds received
  int64_t keptLines = 0;      // line feeds stored in the kept copy
  int64_t lineBytes = 0;      // bytes of the kept copy's last line
  // The lines of the whole output without its trailing line feeds (0 for none).
  int64_t lineCount() const;
};

// Overlays of the slash commands (opened by later front-end features; closed here).
struct chooser;
struct rewindPicker;
struct resumePicker;
struct quickPicker;
struct copyPicker;
struct mcpManager;
struct mcpSnapshot;
struct mcpServerView;
struct mcpConnectDoneMsg;
struct clearConfirm;
struct mcpImportPicker;
struct mcpImportDoneMsg;
struct skillPicker;
struct skillActionItem;
struct skillDeleteTargetInfo;
struct completionState;
// One item of the todo panel (chat_approval.cpp).
struct todoPanelTodo;

// "/mcp add" ended off the update loop (chat_info.cpp); ctrl is the controller it ran on.
struct mcpAddDoneMsg {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string name;
  int tools = 0;
  base::Error err;
};

// ---- Composer layout (composer_selection.cpp) ---------------------------------------------------

// A place in the composer's text counted in characters (code points; a line feed counts one).
// Its own type, so that it is never mixed with byte offsets or display columns.
struct charPos {
  int value = 0;
  constexpr charPos() = default;
  constexpr explicit charPos(int v) : value(v) {}
  friend constexpr auto operator<=>(charPos, charPos) = default;
  constexpr charPos operator+(int d) const { return charPos(value + d); }
  constexpr charPos operator-(int d) const { return charPos(value - d); }
  constexpr int operator-(charPos o) const { return value - o.value; }
};

// One laid-out cell of the composer.
struct composerCell {
  char32_t r = U' ';   // the character shown (white space as one blank)
  charPos offset{-1};  // in the whole text; -1 for the end cell of a logical line
  int lineCol = 0;     // column in its logical line, in characters
  bool operator==(const composerCell&) const = default;
};

// A caret place: its offset, logical line, column in that line (characters) and visual row.
struct composerCaret {
  charPos offset;
  int logicalRow = 0;
  int lineCol = 0;
  int visualRow = 0;
  bool operator==(const composerCaret&) const = default;
};

// One screen row of the composer with the character offset of every cell.
struct composerVisualRow {
  std::vector<composerCell> cells;
  int logicalRow = 0;
  charPos logicalStart;
  charPos logicalEnd;
  int visualRow = 0;
  charPos startOffset;
  charPos endOffset;
  // The caret for display column x of this row: before the character whose left half x hits,
  // after it on its right half, after the row's last character beyond the row's end.
  composerCaret caretAt(int x) const;
};

struct composerLayoutCache {
  std::string value;
  int width = 0;
  std::vector<composerVisualRow> rows;
};

// The composer selection: live while active and value equals the composer's text.
struct composerSelection {
  bool active = false;
  charPos anchor;
  charPos head;
  std::string value;
  bool empty() const { return anchor == head; }
  std::pair<charPos, charPos> ordered() const {
    return anchor < head ? std::pair{anchor, head} : std::pair{head, anchor};
  }
};

// The handlers of built-in slash commands that other parts of the chat provide
// (slash_registry.h).
class slashHandlerSet;

// ---- Messages ----------------------------------------------------------------------------------

struct agentEventMsg {
  event::Event ev;
};
struct balanceMsg {
  std::string text;
};
struct compactDoneMsg {
  base::Error err;
};
struct copyNoticeExpireMsg {
  int seq = 0;
};
struct statuslineMsg {
  std::string out;
};
struct clipboardImageMsg {
  std::string path;
  base::Error err;
};
struct clipboardTextPasteMsg {
  std::string text;
  base::Error err;
  bool remote = false;
};
struct mcpExternalDoneMsg {
  std::string label;
  std::string target;
  base::Error err;
};
struct promptResolvedMsg {
  std::string display;
  std::string sent;
  base::Error err;
};
struct clipboardCopyMsg {
  std::string text;
  base::Error err;
  bool osc52 = false;
  bool statusHint = false;
  int seq = 0;
};
struct refsResolvedMsg {
  std::string sent;
  std::string display;
  std::string restore;
  std::string block;
  std::vector<std::string> errs;
};
struct modelSwitchMsg {
  std::string ref;
  std::string profile;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::shared_ptr<control::SessionAPI> oldCtrl;
  std::string label;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  std::shared_ptr<mcp::Host> host;
  std::string failurePrefix;
  std::string successNotice;
  // The effort override the new controller was built with, when the switch set one.
  std::optional<std::string> effort;
  base::Error err;
};
// The runtime switches whose builds are running or whose controllers the chat has not taken
// yet. A build can outlive the chat (the user quits while it runs, or its message arrives after
// the program ended and is dropped): the chat's end collects the controllers nobody took, and a
// build that ends after that releases its own, so no built controller keeps its servers, jobs
// and session running unowned.
class switchBuilds {
 public:
  // A build starts; ended() must follow.
  void started();
  void ended();
  // A build produced next: kept until claimed; false once the chat has ended (the caller
  // releases next itself).
  bool built(const std::shared_ptr<control::SessionAPI>& next);
  // The chat took next (its switch message was applied).
  void claim(const std::shared_ptr<control::SessionAPI>& next);
  // The chat's end: waits up to grace for the builds still running, then returns the
  // controllers nobody claimed; from then on built() refuses.
  std::vector<std::shared_ptr<control::SessionAPI>> finish(std::chrono::milliseconds grace);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool finished_ = false;
  std::vector<std::shared_ptr<control::SessionAPI>> unclaimed_;
};

// A summary started from the rewind picker ended (err: its failure; cancelled: by the user).
struct rewindSummaryDoneMsg {
  base::Error err;
  bool cancelled = false;
};
struct autoScrollMsg {};
struct elapsedTickMsg {};
struct themeSweepTickMsg {};
struct tuiShutdownMsg {};
// The verbose preference was saved (or not): err is the save's failure.
struct verboseSavedMsg {
  bool on = false;
  bool report = false;
  base::Error err;
};

// The theme-change animation (started by the theme command; chat_theme.cpp): the frame drawn
// with the old theme and the one drawn with the new, the first col cells of each row from after.
struct themeSweep {
  std::vector<std::string> before;
  std::vector<std::string> after;
  int col = 0;
  int step = 1;
  int width = 0;
  std::string render() const;
  // Exactly width cells: new_line's first col cells, then old_line's from col on.
  std::string composeRow(std::string_view new_line, std::string_view old_line) const;
};

// The transcript selection (display lines and columns).
struct selPos {
  int line = 0;
  int col = 0;
  bool operator==(const selPos&) const = default;
};
struct selection {
  bool active = false;
  selPos anchor;
  selPos head;
  bool empty() const { return anchor == head; }
  // (earlier, later) by line, then column.
  std::pair<selPos, selPos> ordered() const;
};

// ---- The sink ----------------------------------------------------------------------------------

// Puts each event into the chat's queue; Emit waits while the queue is full. After Discard (the
// program ended) events are dropped and a blocked Emit wakes, so no controller task can hang on a
// queue nobody reads.
class eventSink final : public event::Sink {
 public:
  explicit eventSink(std::shared_ptr<agentEventQueue> ch);
  void Emit(event::Event ev) override;
  void Discard();
  // The thread that reads the queue (the chat's update thread). It must never wait for room in
  // its own queue: an event it emits into a full queue is handed to a thread that waits for it.
  void SetConsumerThread(std::thread::id id) { consumer_.store(id); }

 private:
  std::shared_ptr<agentEventQueue> ch_;
  std::atomic<std::thread::id> consumer_{};
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// ---- The model ---------------------------------------------------------------------------------

class chatTUI final : public tui::Model {
 public:
  // ---- Construction, start-up commands (chat_tui.cpp) ----
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() const override;

  bool runtimeSwitchBusy() const;

  // The clock of the double-press windows and the turn timers; the real clock when null.
  base::Clock* clock = nullptr;
  base::Time now() const { return (clock ? *clock : base::RealClock()).Now(); }

  // ---- Fields of the model and the update loop ----
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string label;
  std::string missing;
  // Shown as notices right under the opening replay (the workspace-trust notice).
  std::vector<std::string> startupNotices;
  int width = 0;
  int height = 0;
  std::shared_ptr<cli::themeSweep> themeSweep;
  bool nativeScrollback = false;
  bool mouseCaptureOff = false;
  tui::Spinner spinner;
  tuiState state = stateIdle;
  base::Time runStart{};
  int elapsed = 0;
  int64_t retryAttempt = 0;
  int64_t retryMax = 0;
  int64_t turnTokens = 0;
  std::string balance;
  std::string todoArgs;
  bool planMode = false;
  bool sessionSwitch = false;
  std::string yoloRestoreToolApprovalMode;
  std::vector<provider::Message> history;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<agentEventQueue> eventCh;
  bool started = false;
  base::Time lastEsc{};
  base::Time lastCtrlCAt{};
  std::shared_ptr<mcp::Host> host;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  buildControllerFunc buildController;
  std::string modelRef;
  std::string runtimeProfile;
  std::string effortLevel;
  // The effort level the session runs at over its provider's configured one: the start-up flag,
  // then what "/effort" last set; none when the configuration decides.
  std::optional<std::string> effortOverride;
  std::shared_ptr<control::SessionLeaseKeeper> leases;
  std::string outputStyle;
  int diffMaxLines = 40;
  std::string statuslineCmd;
  std::string statuslineOut;
  cli::gitStatus gitStatus;
  int statusLineCount = 3;
  bool modelSwitchPending = false;
  tui::Cmd pendingModelSwitch;
  std::vector<std::shared_ptr<control::SessionAPI>> oldControllers;
  // Shared with the switch builds, which may end after the chat.
  std::shared_ptr<switchBuilds> switches = std::make_shared<switchBuilds>();
  // An elapsed-time tick is on its way: a turn started while the previous chain still runs
  // (queued feedback at a turn's end) reuses it instead of starting a second one. (The spinner's
  // ticks carry a tag of their own, so a second spinner chain dies at its first tick.)
  bool elapsedTickLive = false;

  // Composer.
  tui::TextArea input;
  // The terminal caret's shape and colour on every frame (applyTextareaTheme).
  tui::CursorStyle cursorStyle;
  bool composerScrollDetached = false;
  int composerScrollOffset = 0;
  composerLayoutCache composerMap;
  composerSelection composerSel;
  // Submitted-input history and queued input.
  std::vector<std::string> submittedInputs;
  int submittedInputCursor = -1;
  std::string submittedInputDraft;
  std::vector<std::string> pendingInterject;
  int queueEditCursor = -1;
  std::string queueEditDraft;
  // Paste identifiers.
  int nextPasteID = 1;
  std::vector<int> usedPasteIDs;
  bool clipboardImagePending = false;

  // Streaming of reasoning and answers (chat_stream.cpp).
  std::shared_ptr<std::string> reasoning = std::make_shared<std::string>();
  std::shared_ptr<std::string> pending = std::make_shared<std::string>();
  bool showReasoning = false;
  int reasoningLineIdx = -1;
  int reasoningTextIdx = -1;
  std::string reasoningView;
  bool reasoningNative = false;
  base::Time thinkStart{};
  int answerIdx = -1;
  size_t answerFlushed = 0;
  markdownFlushScan answerScan;

  // Tool output and shell slots (chat_tools.cpp).
  int toolStreamIdx = -1;
  std::string toolStreamID;
  std::vector<std::string> toolTail;
  std::string toolPartial;
  int toolLineCount = 0;
  std::map<std::string, std::string> shellOutputs;
  std::map<std::string, bool> shellExpanded;
  std::map<std::string, int> shellTranscriptIdx;
  std::map<std::string, int> toolLineCountByID;
  // Counts of each shell command's whole output (shellOutputs keeps at most its first lines).
  std::map<std::string, shellOutputTally> shellOutputTallies;
  base::Time toolStreamStart{};
  int toolStreamFrame = 0;

  // Transcript blocks and their sources (transcript.cpp).
  std::shared_ptr<std::vector<std::string>> pendingCommit =
      std::make_shared<std::vector<std::string>>();
  bool transcriptDirty = false;
  bool forceGotoBottom = false;
  std::vector<std::string> transcript;
  std::vector<transcriptSource> transcriptSources;
  // Per block, kept by rewrapTranscript: only blocks whose text or width changed wrap again.
  std::vector<wrappedTranscriptBlock> wrapCache;

  // Viewport and scrollbar (chat_view.cpp).
  tui::Viewport viewport;
  bool scrollbarDrag = false;
  int scrollbarGrabOffset = 0;
  // Transcript selection and copy notice.
  selection sel;
  int autoScroll = 0;  // the edge auto-scroll: -1 up, +1 down, 0 none
  int dragX = 0;
  std::string copyNoticeText;
  int copyNoticeSeq = 0;
  // Turn start and the user's bubble.
  std::string pendingRestore;
  std::vector<std::string> pendingPastes;
  int bubbleStartIdx = -1;
  bool bubblePending = false;
  bool turnDiscarded = false;
  // Approval prompt.
  std::optional<event::Approval> pendingApproval;
  int approvalSelection = 0;
  // When the first frame showing the pending approval's banner was written; keys decoded before
  // it never decide that approval.
  std::optional<std::chrono::steady_clock::time_point> approvalShownAt;
  // Slash command handlers of other parts of the chat; the chat's own set when null.
  std::shared_ptr<slashHandlerSet> slashHandlers;
  // Overlays (pickers.h; absent while closed).
  std::shared_ptr<cli::chooser> chooser;
  std::shared_ptr<rewindPicker> rewind;
  std::shared_ptr<resumePicker> resumePick;
  std::shared_ptr<cli::quickPicker> quickPick;
  std::shared_ptr<copyPicker> copyPick;
  std::shared_ptr<mcpManager> mcp;
  // MCP servers disabled for this chat (never saved).
  std::set<std::string, std::less<>> mcpDisabled;
  // A server connect or an import started from the MCP manager or "/mcp import" is on its way;
  // other changing MCP actions wait for its message.
  bool mcpActionPending = false;
  std::shared_ptr<cli::clearConfirm> clearConfirm;
  std::shared_ptr<mcpImportPicker> mcpImport;
  std::shared_ptr<skillPicker> skillPick;
  // Composer completion.
  std::shared_ptr<completionState> completion;

  // ---- Update loop (chat_update.cpp) ----
  tui::Cmd update(const tui::Msg& msg);
  // The common exit: prints pending blocks in native mode, batches the commands.
  tui::Cmd finalize(std::vector<tui::Cmd> cmds);
  // The composer's update, its growth, the clear-screen rule for wide text; then finalize.
  tui::Cmd commonTail(const tui::Msg& msg, std::string before, std::vector<tui::Cmd> cmds);
  tui::Cmd handleAgentEvent(const agentEventMsg& m);
  tui::Cmd handleModelSwitch(const modelSwitchMsg& m);
  void refreshEffortStatus();
  void followSessionLease();
  void restoreSessionLease();

  // ---- Keys (chat_keys.cpp) ----
  tui::Cmd handleKey(const tui::KeyMsg& k);
  // Enter: quit words, notes, "!" commands, slash commands, prompts; queueing while running.
  tui::Cmd submit(std::string text);
  // A command resolving the references of text; yields refsResolvedMsg.
  tui::Cmd resolveRefs(std::string text, std::string display, std::string restore) const;
  tui::Cmd beginClipboardImagePaste();
  // Every way the user quits: the session saved for shutdown, the lease followed, then quit.
  tui::Cmd quitChat();
  // The end of a key that was handled: the clear-screen command when the composer's text changed
  // with wide characters (before is its text before the key), then finalize.
  tui::Cmd keyHandled(std::string_view before, std::vector<tui::Cmd> cmds);
  // -- keys: more declarations here --

  // ---- Work modes, toggles and turn start (chat_modes.cpp) ----
  void cycleMode();
  void toggleYoloMode();
  bool desktopShortcutLayout() const;
  // Flips showReasoning; returns the command that saves the preference off the update thread
  // (yielding verboseSavedMsg, which shows the notice when report).
  tui::Cmd toggleVerboseReasoning(bool report);
  void toggleMouseCapture();
  tui::Cmd startTurn(std::string text, std::string display, std::string restore);
  tui::Cmd startTurnWithRaw(std::string text, std::string raw, std::string display,
                            std::string restore);
  // The one road by which the chat starts a turn: the bubble and the running state first, then
  // start (which asks the controller).
  tui::Cmd startControllerTurn(std::string display, std::string restore,
                               std::function<void()> start);
  void unsendPending();
  // The running state of a new turn or "!" command: state, start time, elapsed time, tokens.
  void enterRunning();
  // The blank separator and the user's bubble; bubbleStartIdx is the block count before them.
  void commitUserBubble(std::string display);
  // The spinner's next tick and, unless one is on its way, the elapsed-time tick.
  tui::Cmd runningTicks();
  // The verbose toggle's notice; err is the failure of saving the preference.
  static std::string verboseNotice(bool on, const base::Error& err);
  // -- modes: more declarations here --

  // ---- Composer layout, caret and selection (composer_selection.cpp) ----
  const std::vector<composerVisualRow>& composerRows();
  std::vector<composerVisualRow> composerRowsForRender() const;
  int composerViewOffset() const;
  bool scrollComposer(int delta);
  bool mouseOverComposer(int x, int y) const;
  // (column, row) of display column 0 of the first visible composer row.
  std::optional<std::pair<int, int>> composerOrigin() const;
  std::optional<composerCaret> composerCaretAt(int x, int y, bool clamp);
  void setComposerCursor(charPos offset);
  void followComposerCursor();
  std::optional<tui::Cursor> composerCursor() const;
  int inputHeightLimit() const;
  void syncInputHeightLimit();
  void growInputToFit();
  bool validComposerSelection() const;
  std::string selectedComposerText() const;
  bool deleteComposerSelection();
  std::string renderComposerInput() const;
  std::string renderDetachedComposerInput() const;
  // -- composer: more declarations here --

  // ---- Slash commands (slash_registry.cpp) ----
  // display: the line as the echo and the bubble show it (the line itself when empty).
  tui::Cmd runSlashCommand(std::string_view line, std::string_view display = {});
  tui::Cmd runMCPPrompt(std::string_view line) const;
  // A fresh view for a new or cleared context: streaming closed, reasoning, answer, todo, chooser
  // and approval state emptied, the transcript display replaced by a fresh banner (the
  // conversation is not touched); the screen-clear command when clearScreen.
  tui::Cmd resetFreshContextView(bool clearScreen);
  // Streaming closed; reasoning, answer and todo emptied; chooser and approval dropped.
  void closeTurnViewState();
  // -- slash: more declarations here --

  // ---- Approval prompt, banner and todo panel (chat_approval.cpp) ----
  tui::Cmd handleApprovalKey(const tui::KeyMsg& k);
  std::string renderApprovalBanner() const;
  std::string renderTodoPanel() const;
  void FrameWritten(std::chrono::steady_clock::time_point at) override;
  // The plan of todoArgs as last parsed (the panel is drawn and counted several times per update).
  mutable std::string todoParsedFrom;
  mutable std::shared_ptr<const std::vector<todoPanelTodo>> todoParsed;
  // -- approval: more declarations here --

  // ---- Input history and queued input (chat_history.cpp) ----
  bool recallSubmittedInput(int delta);
  bool navigateQueue(int delta);
  void rememberSubmittedInput(std::string_view text);
  void resetSubmittedInputRecall();
  void resetQueueNavigation();
  std::string renderQueueIndicator() const;
  // The walk both memories share: Up (delta -1) from outside sets the composer's text aside as
  // draft and shows the newest entry (only from the composer's first line when caretTest), Down
  // past the newest brings the draft back. Whether the key was taken.
  bool browseInputs(const std::vector<std::string>& entries, int& cursor, std::string& draft,
                    int delta, bool caretTest);
  // -- history: more declarations here --

  // ---- Information and export commands (chat_info.cpp) ----
  // "/status": the status block.
  void showStatusDetails();
  // "/goal": show, set (a turn starts; the line is not echoed) or clear the goal.
  tui::Cmd runGoalSubcommand(std::string_view line);
  // "/copy N": the N-th answer of the last turn counted from the newest, to the clipboard.
  tui::Cmd runCopyCommand(std::string_view line);
  // "/export": the conversation as Markdown in the workspace (or the current folder).
  void runExportCommand(std::string_view line);
  // "/sandbox": the sandbox settings of the loaded configuration.
  void showSandboxStatus();
  // "/mcp" and its text subcommands.
  tui::Cmd runMCPSubcommand(std::string_view line);
  void showMCPStatus();
  // "/remote": the configured remote hosts, from the configuration loaded afresh.
  void showRemoteHosts();
  // Whether a controller is bound; the notice "controller not ready" when not.
  bool controllerBound();
  // -- info: more declarations here --

  // ---- Paste intake, folding, pasted images and paths (chat_tui_paste.cpp, pasted_path.cpp) ----
  // A terminal paste (also a middle-click or right-click paste).
  tui::Cmd handlePaste(const tui::PasteMsg& p);
  std::string expandPastedBlocks(std::string_view text) const;
  std::vector<std::string> pasteLabelsIn(std::string_view text) const;
  // The composer cleared together with its folded pastes.
  void clearComposer();
  // A saved clipboard image goes into the composer as its label or reference.
  void insertImageRef(std::string_view path);
  // One folded paste or pasted image: the label in the composer and what it stands for (the
  // pasted text, or "@" and the saved attachment's path).
  struct pastedBlock {
    std::string label;
    std::string text;
    bool image = false;
    bool operator==(const pastedBlock&) const = default;
  };
  // In creation order; a block lives until the turn that sent its label ends or the composer is
  // cleared together with its blocks.
  std::vector<pastedBlock> pastedBlocks;
  // Where pasted images are saved ("": the current folder, the workspace root).
  std::string attachmentRoot;
  // How far the bound conversation was searched for paste labels, and whose it was: each take of
  // a number scans only the messages added since.
  size_t pasteLabelScanCount = 0;
  const void* pasteLabelScanOwner = nullptr;
  // A text folded into a label at the caret.
  void insertFoldedPaste(std::string_view text);
  // Whether a paste folds: 1,000 code points or more than 4 lines, unless an overlay that takes
  // typed text is open.
  bool shouldFoldPaste(std::string_view text) const;
  // Saves the images a paste is made of and inserts their labels; true when the paste is done.
  bool attachPastedImages(std::string_view text);
  // A fresh paste number, after merging the numbers of the bound conversation.
  int takeNextPasteID();
  void syncPasteIDStateFromHistory(const std::vector<provider::Message>& history);
  // The composer emptied for sending; its folded pastes stay until the turn ends.
  void clearComposerText();
  // The end of the turn that sent pendingPastes: their blocks go.
  void dropSentPastes();
  // -- paste: more declarations here --

  // ---- Mouse, transcript selection and copy (chat_mouse.cpp, chat_copy.cpp, clipboard.cpp) ----
  tui::Cmd handleMouse(const tui::MouseMsg& m);
  std::string selectedText(const selection& s) const;
  tui::Cmd copySelectionWithNotice(std::string text);
  // Copies text to the clipboard (OSC 52 where the system clipboard is not reachable); yields
  // clipboardCopyMsg. statusHint: the notice goes to the status line, not the transcript.
  tui::Cmd copyTextCmd(std::string text, bool statusHint);
  // A command that copies text and yields clipboardCopyMsg with statusHint and seq: through the
  // terminal (osc52) in an SSH session, else to the system clipboard.
  static tui::Cmd copyToClipboardWithStatus(std::string text, bool statusHint, int seq);
  // The selection position of a pointer in the transcript area: line = offset + y (y clamped to
  // the viewport rows), column = x clamped to 0 … viewport width.
  selPos transcriptCaret(int x, int y) const;
  // Pointer pastes reach the composer: no overlay open and no approval pending.
  bool composerHasFocus() const;
  // An edge auto-scroll tick is on its way (one chain at a time).
  bool autoScrollTickLive = false;
  // The composer origin found while handling pointer input, reused by the following drag and
  // wheel events as long as the layout it came from holds (composerOrigin lays out a whole
  // frame). Dropped by every other message; never used outside pointer events.
  struct composerOriginMemo {
    bool pointerUpdate = false;  // set while a pointer event is handled: only then is it used
    bool valid = false;
    int width = 0;
    int height = 0;
    int inputHeight = 0;
    int viewportHeight = 0;
    int statusLines = 0;
    bool hidden = false;
    bool running = false;
    std::optional<std::pair<int, int>> origin;
  };
  mutable composerOriginMemo composerOriginCache;
  std::optional<std::pair<int, int>> composerOriginUncached() const;
  // The edge auto-scroll tick (autoScrollMsg).
  tui::Cmd handleAutoScroll();
  // -- mouse: more declarations here --

  // ---- Composer completion (complete.cpp) ----
  bool completionOpen() const;
  void moveCompletion(int delta);
  tui::Cmd acceptCompletion();
  bool completionExactLabel() const;
  bool completionBareOverlayCommand() const;
  bool completionSelectedInsertPresent() const;
  void closeCompletion();
  void updateCompletion();
  std::string renderCompletion() const;
  // Argument sources of commands whose pickers live elsewhere in the chat: each completes the
  // composer text of its command ("/work-mode" and "/profile", "/theme"). Unset, the work-mode
  // commands complete through workModeArgItemsFor and "/theme" offers nothing; "/resume" always
  // completes through resumeArgItemsFor.
  std::function<control::SlashCompletion(std::string_view text)> workModeArgItems;
  std::function<control::SlashCompletion(std::string_view text)> themeArgItems;
  // The lists argument completion offers: the configured chat models ("provider/model"), the
  // configured providers, the installed plugin packages; unset, none.
  std::function<std::vector<std::string>()> modelRefs;
  std::function<std::vector<std::string>()> providerNames;
  std::function<std::vector<std::string>()> pluginArgNames;
  // Workspace search results by search text while the popup stays open (complete.cpp).
  std::shared_ptr<std::map<std::string, std::vector<std::string>>> fileSearchCache;
  // The session's branches while the "/switch" popup is open.
  std::shared_ptr<const std::vector<session::BranchInfo>> branchCompletionCache;
  // The configured models and providers while a "/model" or "/provider" popup stays open (each
  // list loads the configuration).
  mutable std::shared_ptr<const std::vector<std::string>> modelRefsCompletionCache;
  mutable std::shared_ptr<const std::vector<std::string>> providerNamesCompletionCache;
  // Folder listings of "@" completion, read again only when a folder changed (complete.h).
  struct folderListings;
  std::shared_ptr<folderListings> folderListingCache;
  // -- completion: more declarations here --

  // ---- Session controls: runtime switches (chat_switch.cpp) ----
  // A switch is under way: a controller build, or a rewind summary (which refuses what a pending
  // switch refuses). Where a command refuses while a switch is pending, it asks this.
  bool runtimeSwitchPending() const { return modelSwitchPending || summarizing; }
  // The readiness test of a settings command: ready, or false after its refusal notice (busy:
  // the text while work is active; empty for RuntimeRefreshBusy).
  bool runtimeSettingChangeReady(std::string_view busy = {});
  // Saves the session, moves the lease to it and schedules a rebuild of the current controller
  // with the same model and profile; the build command (also kept in pendingModelSwitch), or none
  // after a notice. area: the word before a failure ("language", "currency"); notice: shown when
  // the switch is applied.
  tui::Cmd scheduleCurrentControllerRebuild(std::string_view area, std::string notice);
  // The same with the failure prefix and the success notice of the switch's message given
  // (empty: the build error alone, ModelSwitchedFmt), and scheduled, when not empty, posted once
  // the switch is prepared.
  tui::Cmd scheduleControllerRebuild(std::string_view area, std::string failurePrefix,
                                     std::string successNotice, std::string_view scheduled = {});
  // What a switch carries: the conversation and session path, taken after the snapshot.
  struct switchCarry {
    std::vector<provider::Message> history;
    std::string path;
  };
  // Steps shared by every switch: Snapshot (failure noticed as snapshotPrefix + error, going
  // on), History and SessionPath, then the lease rebound (failure noticed as area + ": " + the
  // in-use text, and none returned). Needs a controller.
  std::optional<switchCarry> prepareRuntimeSwitch(std::string_view area,
                                                  std::string_view snapshotPrefix);
  // Sets the pending flag and keeps build in pendingModelSwitch; returns it.
  tui::Cmd setPendingSwitch(tui::Cmd build);
  // The deferred build of a switch: reads the old controller's approval and plan modes when it
  // runs, calls buildController and yields modelSwitchMsg (profile, failurePrefix and
  // successNotice as given, ref = spec.ModelRef).
  tui::Cmd runtimeSwitchBuild(controllerBuildSpec spec, switchCarry carry, std::string profile,
                              std::string failurePrefix, std::string successNotice) const;
  // The transcript rebuilt from the controller's conversation under heading (may be empty):
  // streaming closed, chooser and approval dropped, plan mode off, the display cleared.
  void replayActiveBranch(std::string_view heading);
  // Replaced controllers whose resources were released (their MCP servers and jobs stop; no
  // SessionEnd hook); they stay in oldControllers so that late events find their queue.
  tui::Cmd releaseReplacedController(std::shared_ptr<control::SessionAPI> old) const;

  // ---- MCP manager (mcp_manager.cpp, mcp_manager_view.cpp, mcp_actions.cpp) ----
  // Opens the manager on the server list, or on the named server's details.
  void openMCPManager(std::string_view name);
  // "/mcp tools <name>": opened as for the name, then on its tools.
  void openMCPManagerTools(std::string_view name);
  // Rebuilds the open manager's snapshot (nothing while it is closed).
  void refreshMCPManager();
  tui::Cmd handleMCPManagerKey(const tui::KeyMsg& k);
  // The manager panel; empty while it is closed.
  std::string renderMCPManager() const;
  // The key hint under the manager panel; empty while it is closed.
  std::string mcpManagerFooterHint() const;
  mcpSnapshot buildMCPSnapshot() const;
  // The controller's workspace root when set, else the working directory.
  std::string mcpWorkspaceRoot() const;
  tui::Cmd applyMCPAction(std::string_view kind, const mcpServerView& server);
  tui::Cmd connectSelectedMCP(const mcpServerView& server);
  void disableSelectedMCP(const mcpServerView& server);
  void removeSelectedMCP();
  void clearSelectedMCPAuthentication();
  void clearMCPAuthentication(const mcpServerView& server);
  tui::Cmd authenticateMCP(const mcpServerView& server);
  tui::Cmd openMCPConfig(const mcpServerView& server);
  // The host re-read, the snapshot rebuilt, and the open manager on the named server's details.
  void reselectMCPServer(std::string_view name);
  // Why a server-changing action cannot run now (a runtime switch or a server action under
  // way), as a notice; false when it can.
  bool mcpChangeRefused();
  void handleMCPConnectDone(const mcpConnectDoneMsg& m);
  // "/mcp add" ended off the update loop (saved and connected, or why not).
  void handleMCPAddDone(const mcpAddDoneMsg& m);
  // The one deferred connect of a configured server (the manager's actions and "/mcp connect"):
  // refused while a runtime switch or another MCP action is on its way; `reconnect` closes the
  // connection first. Its mcpConnectDoneMsg goes to handleMCPConnectDone.
  tui::Cmd connectMCPServer(std::string name, bool reconnect);
  // Removes the server from the configuration (the manager's "Remove server" and "/mcp remove"),
  // with its notice: std::nullopt when refused before anything was tried, false when the
  // removal failed, true when it was removed.
  std::optional<bool> removeMCPServer(std::string_view name);
  // -- mcp manager: more declarations here --

  // ---- MCP status and import, help and the small views (mcp_status.cpp, mcp_import.cpp,
  // chat_help.cpp) ----
  void openMCPImportPicker();
  tui::Cmd handleMCPImportKey(const tui::KeyMsg& k);
  std::string renderMCPImport() const;
  void showHelp();
  void showOutputStyles();
  // "/memory" with the whole line; "/forget" with the trimmed name.
  void showMemory(std::string_view line);
  void forgetMemory(std::string_view name);
  // "/plugins" and "/hooks" with the whole line.
  void runPluginSubcommand(std::string_view line);
  void runHooksSubcommand(std::string_view line);
  // Enter in the import picker: the ticked servers handed to the controller as one deferred
  // command (mcpActionPending set until its message arrives).
  tui::Cmd importCheckedMCPServers();
  // The import's message: the counts (or its error) shown, host and an open MCP manager
  // refreshed.
  void handleMCPImportDone(const mcpImportDoneMsg& m);
  // "/hooks" and "/hooks list": the runner's hooks, then the project hooks it skipped.
  void hooksList();
  // The plugin names of an open "/plugins" completion popup, read once while it stays open
  // (closeCompletion drops them).
  mutable std::shared_ptr<const std::vector<std::string>> pluginNamesCompletionCache;
  // -- views: more declarations here --

  // ---- Skill manager and skill commands (skill_picker.cpp, skill_picker_view.cpp,
  // skill_commands.cpp) ----
  void openSkillPicker();
  tui::Cmd handleSkillPickerKey(const tui::KeyMsg& k);
  // The skill manager panel; empty while it is closed.
  std::string renderSkillPicker() const;
  std::string skillPickerFooterHint() const;
  // "/skills" with the whole line; a refresh it schedules is left in pendingModelSwitch.
  void runSkillSubcommand(std::string_view line);
  tui::Cmd handleSkillPickerSkillsKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerSourcesKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerSourceSkillsKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerDetailKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerConfirmDeleteKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerSearchKey(const tui::KeyMsg& k);
  // Writes the pending toggles and closes the manager; the refresh command when one was
  // scheduled.
  tui::Cmd saveSkillPick();
  tui::Cmd deleteSkillPick(const skill::Skill& s);
  tui::Cmd applySkillAction(const skillActionItem& action, const skill::Skill& s);
  void rescanSkills();
  // The store's list into skills and, while the manager is open, into the manager.
  void refreshSkillPickerData(skill::Store& store);
  // The "skill delete: ..." notice, and true, for a target that cannot be deleted.
  bool skillDeleteRefused(const skillDeleteTargetInfo& t);
  std::string renderSkillPickerSkills() const;
  std::string renderSkillPickerSources() const;
  std::string renderSkillPickerSourceSkills() const;
  std::string renderSkillPickerDetail() const;
  std::string renderSkillPickerConfirmDelete() const;
  int skillPickerVisibleRows() const;
  // "/skills" subcommands.
  void skillList();
  void skillShow(std::string_view name);
  void skillPaths();
  void skillNew(std::string_view name, bool global);
  // The names of the session's disabled skills; none without a session.
  std::set<std::string, std::less<>> disabledSkillNames() const;
  // Writes the enabled flags (all or nothing) and schedules the session refresh; true when the
  // refresh is in pendingModelSwitch.
  bool skillSaveEnabledChanges(const std::map<std::string, bool>& changes);
  // Schedules the rebuild that picks the skill changes up; true when it is in
  // pendingModelSwitch.
  bool scheduleSkillSessionRefresh(std::string_view label, std::string_view message);
  // A store over the working folder and the loaded configuration, built anew on every call.
  std::shared_ptr<skill::Store> skillStore() const;
  // -- skills: more declarations here --

  // ---- Clear confirmation and copy picker (clear_copy.cpp) ----
  // "/clear": the confirmation with "Cancel" highlighted.
  void openClearConfirm();
  tui::Cmd handleClearConfirmKey(const tui::KeyMsg& k);
  std::string renderClearConfirm() const;
  void openCopyPicker();
  tui::Cmd handleCopyPickerKey(const tui::KeyMsg& k);
  std::string renderCopyPicker() const;
  // Closes the confirmation and clears the session; the clear-screen command on success, a
  // failure notice (and nothing else changed) otherwise.
  tui::Cmd confirmClearContext();
  // The picker's Enter: closes it and copies the highlighted part.
  tui::Cmd applyCopyPick();
  // -- clear and copy: more declarations here --

  // ---- Question chooser (chat_chooser.cpp) ----
  // A new chooser for an ask request (replacing any open one).
  void openChooser(const event::Ask& ask);
  tui::Cmd handleChooserKey(const tui::KeyMsg& k);
  // The typed-answer mode's own keys (Esc, Enter); none when the key is ordinary composer
  // editing.
  std::optional<tui::Cmd> handleChooserTypingKey(const tui::KeyMsg& k);
  void chooserActivate(int row);
  void chooserAdvance();
  void chooserAnswer(std::vector<event::AskAnswer> answers);
  // The composer's placeholder follows the chooser: its typed-answer prompt (in the current
  // language) while an answer is typed, none otherwise. Set on every update's way out.
  void syncComposerPlaceholder();
  std::string renderChooser() const;
  std::string chooserTabs() const;
  std::string chooserOptionRow(int i, std::string_view label, std::string_view description,
                               bool multi) const;

  // ---- Quick picker of models and providers (chat_model_switch.cpp) ----
  void runModelSubcommand(std::string_view line);
  void openModelPicker();
  void persistModel(std::string_view ref);
  void runProviderCommand(std::string_view line);
  void openProviderPicker();
  void switchToProvider(std::string_view name);
  tui::Cmd handleQuickPickerKey(const tui::KeyMsg& k);
  std::string renderQuickPicker() const;

  // ---- Settings and work mode (chat_settings.cpp, chat_workmode.cpp) ----
  tui::Cmd runEffortCommand(std::string_view line);
  tui::Cmd runLanguageSubcommand(std::string_view line);
  void runReasoningLanguageCommand(std::string_view line);
  tui::Cmd runCurrencySubcommand(std::string_view line);
  struct configProvider {
    config::ProviderEntry entry;
    std::string ref;  // the reference to rebuild with
  };
  base::Result<configProvider> currentConfigProvider() const;
  tui::Cmd runWorkModeCommand(std::string_view line);
  control::SlashCompletion workModeArgItemsFor(std::string_view text) const;

  // ---- Resume, branches and rename (chat_resume.cpp, chat_branch.cpp) ----
  void runResumeCommand(std::string_view line);
  void openResumePicker();
  tui::Cmd handleResumePickerKey(const tui::KeyMsg& k);
  void applyResumePick();
  std::string renderResumePicker() const;
  control::SlashCompletion resumeArgItemsFor(std::string_view text) const;
  void showBranchTree();
  void runBranchCommand(std::string_view line);
  void runSwitchCommand(std::string_view line);
  void runRenameCommand(std::string_view line);

  // ---- Rewind picker (chat_rewind.cpp) ----
  void openRewind();
  tui::Cmd handleRewindKey(const tui::KeyMsg& k);
  tui::Cmd applyRewind();
  std::string renderRewind() const;
  // A summary of the rewind picker runs (Esc or Ctrl+C cancels it): its cancel function.
  std::shared_ptr<base::CancelFunc> summarizing;
  void cancelRewindSummary();
  tui::Cmd handleRewindSummaryDone(const rewindSummaryDoneMsg& m);

  // ---- Transcript blocks (transcript.cpp) ----
  void ensureTranscriptSources();
  void appendTranscriptBlock(std::string text, transcriptSource source);
  void commitLine(std::string text);
  void setTranscriptBlock(int index, std::string text, transcriptSource source);
  void removeTranscriptBlock(int index);
  void truncateTranscriptBlocks(int n);
  // The block indices held elsewhere follow the removal of count blocks from from on.
  void blocksRemoved(int from, int count);
  void commitTranscriptSource(transcriptSource source);
  void commitSpacer();
  void notice(std::string_view text);
  void echoLocalCommand(std::string_view line);
  void clearTranscriptDisplay();
  std::string renderTranscriptSource(int width, const transcriptSource& source) const;
  void reflowTranscript(int width);
  int transcriptContentWidth() const;
  // Wraps the blocks into the viewport; keeps the bottom when was_at_bottom, else the anchor.
  void rewrapTranscript(bool was_at_bottom, const std::optional<transcriptResizeAnchor>& anchor,
                        bool width_changed);

  // ---- Streaming (chat_stream.cpp) ----
  void openReasoningSlot();
  void streamReasoning(std::string_view chunk);
  void commitReasoning();
  void commitReasoningBeforeAnswer();
  void streamAnswer();
  void commitPending();
  std::string runningWorkingLine(bool cancelling, bool dim_queue) const;

  // ---- Tool output (chat_tools.cpp) ----
  void beginToolRunning(const std::string& id);
  void tickToolRunning();
  void streamToolOutput(const std::string& id, std::string_view chunk);
  void collapseToolOutput(const std::string& id, std::string_view output);
  void collapseShellSlot(const std::string& id, int index, std::string_view output);
  void toggleShellOutput();
  void pushToolLine(std::string line);
  void resetToolStream();

  // ---- Event intake (chat_intake.cpp) ----
  void ingestEvent(const event::Event& ev);
  void finalizeStreamed();
  void confirmBubbleSent();

  // ---- Viewport, frame and status (chat_view.cpp) ----
  int bottomRows() const;
  int transcriptHeight() const;
  std::string renderTranscript() const;
  bool inScrollbar(int x, int y) const;
  int scrollbarGrabRowOffset(int row) const;
  void dragScrollbar(int row);
  std::string renderMainManager() const;
  std::string renderMainManagerFooter() const;
  std::string renderTranscriptWithMainManager(std::string_view panel) const;
  int scrollChunkHeight() const;
  bool hideComposer() const;
  // The non-empty panels drawn between the transcript and the composer, in their order.
  std::vector<std::string> overlayPanels() const;
  bool cancelRequested() const;
  int computeStatusLineCount(int width) const;
  std::string modeTagText() const;
  std::string contextTag() const;
  // (text, ok, rate)
  std::tuple<std::string, bool, double> cacheStatus() const;
  std::string cacheTag() const;
  std::string jobsTag() const;
  std::string workModeTag() const;
  std::string effortTag() const;
  std::string gitTag() const;
  // The colour of the approval mode: yolo, plan, else the default.
  const cliColor& approvalModeColor() const;
  // What the status footer reads of the chat, once per frame.
  statusFooterState footerState() const;
  std::string primaryStatusLine(std::string_view renderedTag, bool shell, bool cancelling) const;
  std::string renderStatusBlock(std::string_view primary, int width) const;
  tui::Cmd runStatusline() const;
  void applyTextareaTheme();
  tui::Cmd refreshGitStatus() const;
};

// ---- Construction and commands (chat_tui.cpp) ----

std::unique_ptr<chatTUI> newChatTUI(std::shared_ptr<control::SessionAPI> ctrl, std::string missing,
                                    std::shared_ptr<agentEventQueue> ch, int width);
void configureChatTextarea(tui::TextArea& ta);
// Replaceable: the Termux probe.
std::function<bool()>& isTermuxTerminal();
bool isTermuxTerminalFromEnv();
bool mouseCaptureOffByDefault();
tui::Cmd waitForAgentEvent(std::shared_ptr<agentEventQueue> ch);
tui::Cmd fetchBalance(std::shared_ptr<control::SessionAPI> ctrl);

// ---- Update loop helpers (chat_update.cpp) ----
bool shouldClearWideInputChange(std::string_view before, std::string_view after);
bool hasWideInputCells(std::string_view text);
// The one-second tick of the running turn's elapsed time (yields elapsedTickMsg).
tui::Cmd elapsedTick();

// ---- Composer layout (composer_selection.cpp) ----
std::vector<composerVisualRow> composerLayout(std::string_view text, int width);
composerCaret composerCaretForOffset(const std::vector<composerVisualRow>& rows, charPos offset);
// Keys that delete a live selection, and keys that replace it by what they type.
bool composerSelectionDeletes(const tui::KeyMsg& k);
bool composerSelectionReplaces(const tui::KeyMsg& k);
// The rows of one logical line of n characters starting at logicalStart (visualRow left 0): the
// text area's soft wrap (tui::SoftWrapLine) with offsets.
std::vector<composerVisualRow> wrapComposerLine(std::u32string_view chars, int width,
                                                int logicalRow, charPos logicalStart);
// One grapheme cluster of a row: offsets and line columns (characters; ends exclusive) and display
// columns within the row.
struct composerCluster {
  charPos startOffset;
  charPos endOffset;
  int startLineCol = 0;
  int endLineCol = 0;
  int startVisualCol = 0;
  int endVisualCol = 0;
};
std::vector<composerCluster> composerClusters(const composerVisualRow& row);
// The display columns [start, end) of the row covered by the characters [low, high), with one
// cell after the text of a logical line's last row when its line break is covered; none when
// nothing of the row is.
std::optional<std::pair<int, int>> composerRowSelectionSpan(const composerVisualRow& row,
                                                            charPos low, charPos high);
// -- composer: more free functions here --

// ---- Approval prompt (chat_approval.cpp) ----
bool isRecoveryPlanChangeApproval(const event::Approval& a);
// Kind "recovery", or a recovery record present.
bool isRecoveryApprovalEvent(const event::Approval& a);

// One choice the prompt offers. The empty choice (all false) denies; for a recovery step it asks
// for another approach.
struct approvalChoice {
  std::string label;
  bool allow = false;
  bool allowForSession = false;  // recovery: for the rest of the task
  bool persistToConfig = false;
  bool exitPlan = false;  // leave plan mode without executing
};
// The choices of a request, in order, each with the label of its position (empty when the
// catalogue text has fewer).
std::vector<approvalChoice> approvalChoices(const event::Approval& a);
// The label texts of a request, in order.
std::vector<std::string> approvalChoiceLabels(const event::Approval& a);

// How the banner names a tool and where it comes from: (label, details).
std::pair<std::string, std::string> approvalToolDetails(std::string_view tool);
// The label of a built-in tool; the name itself for any other.
std::string approvalToolLabel(std::string_view tool);
// A plan text on one line: line feeds as " · ", white-space runs as one blank.
std::string compactApprovalPlan(std::string_view plan);
// The text cut to max(width - 28, 16) display columns, "…" last when cut.
std::string truncateSubject(std::string_view text, int width);

// One item of the todo panel's plan document.
struct todoPanelTodo {
  std::string Content;
  std::string Status;  // "completed", "in_progress", anything else is open
  std::string ActiveForm;
  int Level = 0;
};
// The todos of a plan document ({"todos": [...]}); an error for text that is not one.
base::Result<std::vector<todoPanelTodo>> parseTodoPanelTodos(std::string_view json);
// The slice [start, end) of the plan the panel shows: everything up to 8 items, else 8 rows
// beginning up to four before the first item in progress.
std::pair<int, int> todoPanelWindow(const std::vector<todoPanelTodo>& todos);
// -- approval: more free functions here --

// -- history: more free functions here --
// ---- Information and export commands (chat_info.cpp) ----
// The first non-blank line, trimmed; longer than 80 characters: 77 and "..."; "..." for none.
std::string firstLine(std::string_view text);
// The answers of the last turn (after the last user message), oldest first, trimmed; empty ones
// and bare ellipses left out.
std::vector<std::string> copyAssistantParts(const std::vector<provider::Message>& history);
// A user message as exported: without the host's composition prefixes and a leading
// referenced-context block, trimmed.
std::string exportUserContent(std::string_view content);
// The "/export" document: "# kestovan session", then runs of user and assistant texts under one
// heading each (steers, tool and system messages left out); empty when nothing would be written.
std::string exportMarkdown(const std::vector<provider::Message>& history);
// "session-YYYYMMDD-HHMMSS.md" in local time.
std::string exportFileName(base::Time at);
// The document in one write, the file created or truncated with mode 0644.
base::Error writeExportFile(const std::string& path, std::string_view doc);
// The "/sandbox" report for the operating system goos.
std::string sandboxStatusText(const config::Config& cfg, std::string_view goos);
// "[user@]host[:port]", the port only when it is neither 0 nor 22.
std::string remoteHostTarget(const config::RemoteHostEntry& h);
// The "/remote" list with its closing hint (unstyled).
std::string remoteHostsText(const config::RemoteConfig& remote);
// -- info: more free functions here --
// ---- Paste labels (chat_tui_paste.cpp) ----
// "[Pasted text #id · lines lines]" and "[image #id]".
std::string foldedPasteLabel(int id, int lines);
std::string imagePasteLabel(int id);
// The label, an empty line, the begin marker line, the text and the end marker line.
std::string renderFoldedPasteBlock(std::string_view label, std::string_view text);
// 0 for the empty text, else line feeds (CR LF and lone CR counted as one) plus 1.
int pastedLineCount(std::string_view text);
// The line count of a well-formed text label (positive); none otherwise.
std::optional<int> foldedPasteLineCount(std::string_view label);
// The bodies of label found between its marker lines in one message, each with the label's line
// count.
std::vector<std::string> expandedPasteBodies(std::string_view content, std::string_view label);
struct pasteIDState {
  int next = 1;
  std::vector<int> used;  // ascending
};
// The numbers the user's messages from index from on already carry in text labels.
pasteIDState pasteIDStateForHistory(const std::vector<provider::Message>& history, size_t from = 0);
// Labels without a block filled in with the one body all user messages agree on.
std::string recoverOrphanedPasteLabelsFromHistory(std::string_view text,
                                                  const std::vector<chatTUI::pastedBlock>& blocks,
                                                  const std::vector<provider::Message>& history);
// -- paste: more free functions here --
// The pointer paste commands: the system clipboard's text (clipboardTextPasteMsg), and the
// middle click's tmux buffer or primary selection (a paste message; nothing when empty or
// unreadable).
tui::Cmd pasteClipboardText();
tui::Cmd pasteMiddleClick();
// The direction of the edge auto-scroll for a pointer at row y of a transcript of h rows: -1 on
// the first row (or above), +1 on the last (or below), else 0.
int edgeScrollDir(int y, int h);
// -- mouse: more free functions here --
// -- completion: more free functions here --

// ---- Transcript rendering (transcript.cpp) ----
std::string renderAssistantMarkdown(std::string_view raw, int width);
std::string indentTranscriptBlock(std::string_view block, std::string_view indent);
std::string reasoningBlock(std::string_view text, int width, int maxLines);
std::string renderTurnReceiptBand(std::string_view text, int width);
using assistantRenderer = std::function<std::string(std::string_view, int)>;
std::string renderReplayBundle(int width, const assistantRenderer& render,
                               const transcriptSource& source, std::string_view label);
std::string wrapTranscript(std::string_view text, int width);
int transcriptBlockLineCount(std::string_view block, int width);
transcriptResizeAnchor captureTranscriptResizeAnchor(const std::vector<std::string>& blocks,
                                                     int width, int yOffset);

// ---- Streaming helpers (chat_stream.cpp) ----
std::string flushableMarkdownPrefix(std::string_view text);

// ---- History replay, banner and bubbles (chat_replay.cpp) ----
std::vector<std::string> replaySectionsForWithAssistantRenderer(
    const std::vector<provider::Message>& history, int width, const assistantRenderer& render);
std::string renderTUIBanner(std::string_view label, std::string_view warning, int width);
std::string wrapForViewport(std::string_view text, int width, const cliColor& colour);
std::string renderUserBubble(std::string_view text, int width, bool planMode);
std::string displayLineForImageRefs(std::string_view text);
std::string interruptedTurnDisplayNotice();

// ---- Frame and tags (chat_view.cpp) ----
struct scrollbarThumbGeom {
  int size = 0;
  int pos = 0;
};
scrollbarThumbGeom scrollbarThumb(int height, int total, int yOffset);
std::string scrollbarCell(int row, int total, int height, int thumbPos, int thumbSize);
int scrollbarYOffset(int height, int row, int total, int grab);
std::vector<std::string> chunkLines(std::string_view text, int n);
std::string wrapStatusLine(std::string_view line, int width);
std::string cacheRateLabel(std::string_view format, int64_t hits, int64_t total);
std::vector<std::string> compactionCardLines(std::string_view trigger, int64_t messages,
                                             std::string_view summary, std::string_view archive);
// The first line of the status-line command's output; the command ends with ctx or the timeout.
std::string runStatuslineCmd(const base::Context& ctx, const std::string& command,
                             const std::string& payload);
std::string runStatuslineCmdWithTimeout(const base::Context& ctx, const std::string& command,
                                        const std::string& payload, base::Duration timeout);
tui::Style managerContentPanelStyle(int width);
tui::Style managerFooterPanelStyle(int width);

}  // namespace kestovan::cli
