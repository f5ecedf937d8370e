// The terminal UI runtime: a model driven by messages on one update thread, commands run on
// worker threads (each yields at most one message), and a renderer on termios and ANSI sequences
// that redraws only the lines that changed, each frame inside synchronized output (DEC 2026).
//
//   Program p(model, opts);
//   auto err = p.Run();  // Init, then Update for every message; View when those waiting are done
//
// Update and View are called on the thread that runs Run, never concurrently. Send may be called
// from any thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/style.h"

namespace kestovan::tui {

// A message: any copyable value. Handlers tell the types apart with std::any_cast.
using Msg = std::any;

// ---- Input messages ----------------------------------------------------------------------------

// One key press. `key` is the key's name: printable text as typed ("a", "A", "é", " " is
// "space"), or "enter", "tab", "shift+tab", "backspace", "delete", "esc", "up", "down", "left",
// "right", "home", "end", "pgup", "pgdown", "insert", "f1".."f12", with modifiers in front in the
// order "ctrl+", "alt+", "shift+" ("ctrl+c", "alt+enter", "ctrl+home", "alt+backspace",
// "shift+enter" where the terminal reports it). `text` holds the typed characters (UTF-8) for a
// printable key, an alt-chord of one ("alt+f": "f") and "space" (" "); it is empty otherwise.
//
// `decoded` is when the program's reader decoded the key (the steady clock); zero for a key made
// by other code. It lets a model tell a key typed ahead of a frame from one typed after it, and
// takes no part in comparisons.
struct KeyMsg {
  std::string key;
  std::string text;
  bool alt = false;
  std::chrono::steady_clock::time_point decoded{};

  bool operator==(const KeyMsg& o) const { return key == o.key && text == o.text && alt == o.alt; }
};

// A bracketed paste, delivered whole as one message (line breaks as "\n"; CR LF and lone CR
// become LF).
struct PasteMsg {
  std::string text;
};

enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight
};
enum class MouseAction { kPress, kRelease, kMotion };

// An SGR mouse report; x and y are 0-based screen cells.
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::kNone;
  MouseAction action = MouseAction::kPress;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  bool operator==(const MouseMsg&) const = default;
};

// The terminal's size; the first one arrives right after Init, before any other input.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// ---- Commands ----------------------------------------------------------------------------------

// A function run on a worker thread; the message it returns (an empty Msg for none) is delivered
// to Update. The context is the program's: it ends when the program quits, so a command that
// blocks must wait on it.
using CmdFunc = std::function<Msg(const base::Context&)>;

// An outside program run attached to the terminal (an editor, the system opener).
struct ExecSpec {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program's name
};
// What an ended outside program reports: the failure to start it, or its failing exit status or
// signal; nil when it exited with status 0.
using ExecDoneFunc = std::function<Msg(base::Error)>;

class Cmd {
 public:
  enum class Kind {
    kNone,
    kFunc,         // fn on a worker thread
    kBatch,        // cmds, run concurrently
    kSequence,     // cmds, one after another: each one's message is handled before the next starts
    kQuit,         // end Run after this update
    kClearScreen,  // erase the screen; the next frame is drawn whole
    kPrint,        // text printed above the live area (inline frames), one line per "\n"; on the
                   // alternate screen the lines are kept and printed when it is left
    kRaw,          // bytes written to the terminal as they are
    kClipboard,    // text sent as an OSC 52 clipboard write
    kSuspend,      // restore the terminal, stop the process (SIGTSTP), resume drawing on SIGCONT
    kExec,         // an outside program with the terminal released (see Exec)
  };

  Cmd() = default;
  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ != Kind::kNone; }
  const CmdFunc& fn() const { return fn_; }
  const std::vector<Cmd>& cmds() const { return cmds_; }
  const std::string& text() const { return text_; }

  static Cmd Func(CmdFunc fn);
  // Absent commands are dropped; none left gives none; one is returned as it is.
  static Cmd Batch(std::vector<Cmd> cmds);
  static Cmd Sequence(std::vector<Cmd> cmds);
  static Cmd Quit();
  static Cmd ClearScreen();
  static Cmd Print(std::string text);
  static Cmd Raw(std::string bytes);
  static Cmd SetClipboard(std::string text);
  static Cmd Suspend();
  // Runs an outside program with the terminal released: the frame's modes are left (alternate
  // screen, mouse, bracketed paste, extended keys), the terminal gets back the mode it had before
  // Run, and the program runs attached to it in a process group of its own in the foreground
  // while this process ignores SIGINT and SIGQUIT and reads no input. When it has ended the
  // terminal is taken back, the whole frame is drawn again and done's message is delivered.
  static Cmd Exec(ExecSpec spec, ExecDoneFunc done);
  const ExecSpec& execSpec() const { return exec_; }
  const ExecDoneFunc& execDone() const { return exec_done_; }

 private:
  static Cmd simple(Kind kind, std::string text = {});

  Kind kind_ = Kind::kNone;
  CmdFunc fn_;
  std::vector<Cmd> cmds_;
  std::string text_;
  ExecSpec exec_;
  ExecDoneFunc exec_done_;
};

// A one-shot timer: after d, fn(now) is delivered (nothing when the program ends first).
Cmd Tick(base::Duration d, std::function<Msg(base::Time)> fn);

// ---- Model and frame ---------------------------------------------------------------------------

enum class MouseMode { kNone, kCellMotion };

struct Cursor {
  int col = 0;
  int row = 0;
};

// The caret's shape; kDefault leaves the terminal's own.
enum class CursorShape { kDefault, kBlock, kUnderline, kBar };

// How the terminal's caret looks. The colour is its hex ("#rrggbb"); none (or anything else)
// leaves the terminal's own colour.
struct CursorStyle {
  CursorShape shape = CursorShape::kDefault;
  Color color;

  bool operator==(const CursorStyle&) const = default;
};

// What View returns. content: the screen as lines separated by "\n" (SGR escapes allowed; other
// escapes are the model's own business). cursor: where the terminal's caret is shown (hidden when
// none). cursor_style: its shape and colour, sent only when they change and given back to the
// terminal's own on every way out. alt_screen: the frame fills the alternate screen; otherwise it
// is drawn inline, at the bottom of the normal screen, and Print output goes above it into the
// scrollback.
struct Frame {
  std::string content;
  std::optional<Cursor> cursor;
  CursorStyle cursor_style;
  bool alt_screen = false;
  MouseMode mouse = MouseMode::kNone;
  bool bracketed_paste = true;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  // Changes the model in place and returns its command.
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() const = 0;
  // Called on the update thread when the bytes of a changed frame were written to the terminal
  // (at, on the steady clock, is when the write began: the frame may be seen from then on). The
  // frame is the View of the model as it stands now. Nothing by default.
  virtual void FrameWritten(std::chrono::steady_clock::time_point at) { (void)at; }
};

// ---- Program -----------------------------------------------------------------------------------

struct ProgramOptions {
  int input_fd = 0;
  int output_fd = 1;
  // After the last key byte of a lone ESC, how long to wait for the rest of a sequence.
  base::Duration esc_timeout = std::chrono::milliseconds(40);
  // Frames per second at most (a frame is drawn after the updates that are waiting are done).
  int max_fps = 60;
  // How a suspend stops the process once the terminal is handed back; returns when it is
  // continued. Empty: SIGTSTP with its default action, whatever the owner blocks or catches.
  std::function<void()> stop_process;
};

class Program {
 public:
  Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Puts the terminal in raw mode, runs until a quit command or Kill, restores the terminal on
  // every way out (an exception from the model is rethrown after the restore). Called once. The
  // error of a terminal that cannot be set up, or of a failing read or write of the terminal; nil
  // after a quit.
  base::Error Run();
  // Delivers msg to Update from any thread; false once the program has ended.
  bool Send(Msg msg);
  // Asks the program to read the terminal size again and deliver a WindowSizeMsg (SIGWINCH).
  void NotifyResize();
  // Suspends as Cmd::Suspend does, from any thread: for a stop signal (SIGTSTP from outside)
  // that the owner takes on a signal thread of its own.
  void Suspend();
  // Tells the program, from any thread, that the process was continued (SIGCONT): it puts the
  // terminal back in raw mode when that was undone while it was stopped, reads the size again
  // and redraws the whole frame with its modes.
  void NotifyContinued();
  // Ends Run without a quit command (its error is then "tui: program killed").
  void Kill();
  // Ended when Run has returned or is about to.
  bool Ended() const;
  // The context commands get; cancelled when Run ends.
  const base::Context& ctx() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Restores the terminal settings the running program replaced and leaves the alternate screen,
// mouse reporting and bracketed paste (and gives the caret its own shape and colour back), using
// only tcsetattr and write: safe in a signal handler (the crash handler calls it). Nothing when no
// program runs.
void EmergencyRestoreTerminal();

}  // namespace kestovan::tui
