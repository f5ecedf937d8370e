// Pieces the desktop benchmarks share: the virtual desktop the window runs on, the environment of
// a desktop process on it, and a turn's typical event stream.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "event/event.h"
#include "testsupport/child.h"
#include "testsupport/xvfb.h"

namespace kestovan::desktopbench {

// A 1920x1080 display with a session bus and openbox; null with *why set when none starts.
inline std::unique_ptr<testsupport::Xvfb> StartDesktop(std::string* why) {
  testsupport::XvfbOptions options;
  options.screen = "1920x1080x24";
  options.desktop = true;
  return testsupport::Xvfb::Start(why, options);
}

// This process's environment for a desktop process on x with home as its home, state and
// runtime folder, and no single-instance lock between runs.
inline std::vector<std::string> Environ(const testsupport::Xvfb& x, const std::string& home) {
  std::map<std::string, std::string> vars = base::env::Snapshot();
  for (const std::string& e : x.Environ())
    vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  vars["HOME"] = home;
  vars["KESTOVAN_HOME"] = home + "/.kestovan";
  vars["KESTOVAN_STATE_HOME"] = home + "/state";
  vars["XDG_RUNTIME_DIR"] = home;
  vars["GDK_BACKEND"] = "x11";
  vars["KESTOVAN_DEV"] = "1";
  vars.erase("WAYLAND_DISPLAY");
  if (::geteuid() == 0) vars["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  return base::env::ToEnviron(vars);
}

// Ends a desktop process (its WebKit processes end with it) and waits for it.
inline void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  testsupport::WaitChild(pid);
}

// Event i of a turn's typical stream: thinking, text deltas, a tool call and its result.
inline event::Event TurnStreamEvent(uint64_t i) {
  event::Event e;
  switch (i % 8) {
    case 0:
      e.Kind = event::Kind::Reasoning;
      e.Reasoning = "Looking at the failing test and the function it calls.";
      break;
    case 1:
      e.Kind = event::Kind::ToolDispatch;
      e.Tool.ID = "call_" + std::to_string(i);
      e.Tool.Name = "read_file";
      e.Tool.Args = R"({"path":"src/main.cpp"})";
      break;
    case 2:
      e.Kind = event::Kind::ToolResult;
      e.Tool.ID = "call_" + std::to_string(i - 1);
      e.Tool.Name = "read_file";
      e.Tool.Output = std::string(400, 'x');
      break;
    default:
      e.Kind = event::Kind::Text;
      e.Text = "The loop ends one step early because the bound is exclusive; ";
      break;
  }
  e.SessionHit = static_cast<int64_t>(i) * 100;
  return e;
}

}  // namespace kestovan::desktopbench
