// The start-up and shutdown of the full-screen chat ("kestovan", "kestovan chat", "-c", "-r ...").
//
// chatREPL parses the chat's options, picks the session to resume (by query, picker,
// "--continue", a fresh one, optionally through a copy), takes the session lease, creates the
// agent event queue, builds the controller, hands everything to the chat model and runs the
// terminal program until the chat quits. Everything that can refuse the start (bad options, a
// query matching no session, a lease held elsewhere, a failing build) is reported before the
// screen is touched.
//
// Shutdown, on every way out of a started chat: the event sink turns to discard mode (a task
// blocked on a full queue wakes), the replaced controllers are released oldest first, the bound
// one is closed last (its cancelled turn saves on its way out, still under the lease), then the
// lease goes, then the diagnostic log closes. Nothing in it writes to the terminal, which a
// hang-up may have taken away.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/chat_tui.h"
#include "cli/cli_build.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::cli {

// The chat handler of the dispatcher: the arguments after "chat"/"code" (or all of them).
int chatREPL(const std::vector<std::string>& args, std::string_view version);

// The session picker for a bare "--resume": (session path, exit code); exit code 0 means the
// path (possibly empty) is the session. Replaceable; the built-in one refuses without sessions
// or without a terminal and otherwise reports that this build has no picker.
using sessionPickerFunc = std::function<std::pair<std::string, int>()>;
sessionPickerFunc& pickSessionToResume();
std::pair<std::string, int> pickSessionToResumeUnavailable();

// The setup wizard the start-up runs once when the configured model disappeared and no
// configuration file exists: (configuration path, credentials path) → exit code. Empty in this
// build: the build error is reported instead.
using interactiveSetupFunc = std::function<int(const std::string&, const std::string&)>;
interactiveSetupFunc& interactiveSetup();

// What the rebuild function captures once at start.
struct chatRebuildState {
  base::Context ctx;  // background: not ended by signals
  int max_steps = 0;
  std::shared_ptr<event::Sink> sink;
  // The overrides of the first build; an effort override of a rebuild stays for later ones.
  std::shared_ptr<cliBuildOverrides> overrides;
};
// The chat model's buildController: a quiet build for the switch request, the carried conversation
// adopted with the previous controller's session grants, interactive approvals and the requested
// modes.
buildControllerFunc newChatRebuild(chatRebuildState state);

// The new controller takes the carried conversation and the path, with its own system prompt in
// front (in place of the carried one), the previous controller's session authorisations, and a
// save at once when the path is not empty ("snapshot after runtime switch: <cause>").
base::Error adoptCarriedHistoryPreservingProfileAndGrants(
    control::Controller& next, std::vector<provider::Message> carried, const std::string& path,
    const std::shared_ptr<control::SessionAPI>& previous);

// Clears the scrollback and the screen, homes the cursor and writes rows line feeds, so that a
// native-scrollback chat starts at the bottom of an empty terminal.
void prepareNativeScrollback(int fd, int rows);

}  // namespace kestovan::cli
