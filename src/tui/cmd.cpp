// Commands: values that say what the runtime does after an update.
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tui/tui.h"

namespace kestovan::tui {

namespace {

// Builds command values without running them: each factory stores a kind and its payload for
// later. Batch and Sequence first filter their list through present, which drops commands that
// test false and keeps the others in order.
std::vector<Cmd> present(std::vector<Cmd> cmds) {
  std::vector<Cmd> out;
  out.reserve(cmds.size());
  for (auto& c : cmds) {
    if (c) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

Cmd Cmd::simple(Kind kind, std::string text) {
  Cmd c;
  c.kind_ = kind;
  c.text_ = std::move(text);
  return c;
}

Cmd Cmd::Func(CmdFunc fn) {
  if (!fn) return Cmd();
  Cmd c = simple(Kind::kFunc);
  c.fn_ = std::move(fn);
  return c;
}

// Groups only when two or more commands are live: {empty, a} gives a itself, and a list with none
// gives a default Cmd.
Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  auto live = present(std::move(cmds));
  if (live.empty()) return Cmd();
  if (live.size() == 1) return std::move(live.front());
  Cmd c = simple(Kind::kBatch);
  c.cmds_ = std::move(live);
  return c;
}

Cmd Cmd::Sequence(std::vector<Cmd> cmds) {
  auto live = present(std::move(cmds));
  if (live.empty()) return Cmd();
  if (live.size() == 1) return std::move(live.front());
  Cmd c = simple(Kind::kSequence);
  c.cmds_ = std::move(live);
  return c;
}

Cmd Cmd::Quit() { return simple(Kind::kQuit); }
Cmd Cmd::ClearScreen() { return simple(Kind::kClearScreen); }
Cmd Cmd::Print(std::string text) { return simple(Kind::kPrint, std::move(text)); }
Cmd Cmd::Raw(std::string bytes) { return simple(Kind::kRaw, std::move(bytes)); }
Cmd Cmd::SetClipboard(std::string text) { return simple(Kind::kClipboard, std::move(text)); }

// An empty done is stored unchecked, so it still yields a kExec command.
Cmd Cmd::Exec(ExecSpec spec, ExecDoneFunc done) {
  Cmd c = simple(Kind::kExec);
  c.exec_ = std::move(spec);
  c.exec_done_ = std::move(done);
  return c;
}
Cmd Cmd::Suspend() { return simple(Kind::kSuspend); }

Cmd Tick(base::Duration d, std::function<Msg(base::Time)> fn) {
  // Checked here because the lambda below is never empty, so Func's own test would miss an empty
  // fn.
  if (!fn) return Cmd();
  // The wait starts when this function is called, not when Tick is.
  return Cmd::Func([d, fn = std::move(fn)](const base::Context& ctx) -> Msg {
    auto& clock = base::RealClock();
    if (clock.Sleep(ctx, d)) return Msg();  // the program ended first
    return fn(clock.Now());
  });
}

}  // namespace kestovan::tui
