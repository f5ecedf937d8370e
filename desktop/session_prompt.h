// Carrying a tab's conversation and interaction settings into a controller that was just built for
// it (the first build, a model, effort or token-mode switch, a settings rebuild, a rebind from the
// history view).
//
// The conversation is resumed with a fresh system prompt: its stored system message is replaced by
// the prompt the new controller was assembled with, so the model never sees a stale one (a warning
// is logged when that changes the prompt, since the vendor's prompt-prefix cache then misses).
// The settings are applied before the resume and read back after it; the read-back is what the
// tab stores, and a controller that does not hold the approval mode it was asked for fails the
// build.
//
//   configureControllerRuntime(ctrl.get(), previous.get(), runtime);
//   auto applied = resumeControllerRuntimeWithMessages(ctrl.get(), previous->History(), path,
//                                                      runtime);
//   if (!applied) return applied.error();          // the build or rebuild failed
//   applyNormalizedRuntimeToTabLocked(tab, *applied);
//
// These run on the build's task before the controller is published on the tab: nothing else uses
// the controller yet, and no lock of the App is held.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/tab_runtime.h"
#include "provider/types.h"
#include "session/session.h"

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// Interactive approval, the interaction mode from both axes (collaboration mode "plan", approval
// mode "yolo"), the approval mode, and the session approvals granted to previous (may be null:
// nothing is copied). Nothing for a null controller. The token mode and legacy goal are not used.
void configureControllerRuntime(control::SessionAPI* ctrl, control::SessionAPI* previous,
                                const normalizedTabRuntime& runtime);

// A build that loaded the session file (loaded may be null: the path only is bound), then the
// read-back of the settings.
base::Result<normalizedTabRuntime> resumeControllerRuntimeWithSession(
    control::SessionAPI* ctrl, std::shared_ptr<session::Session> loaded, std::string_view path,
    const normalizedTabRuntime& runtime);
// A rebuild that carries the previous controller's conversation, then the read-back. baseline
// (may be null): a session whose saved state describes the file at path as it is now (the
// previous controller's own), used in place of loading that file again.
base::Result<normalizedTabRuntime> resumeControllerRuntimeWithMessages(
    control::SessionAPI* ctrl, std::vector<provider::Message> msgs, std::string_view path,
    const normalizedTabRuntime& runtime, const session::Session* baseline = nullptr);

// Plan mode and approval mode applied again (a running goal cleared in plan mode), then read back:
// "plan" when the controller is in plan mode, else "goal" with its running goal, else "normal";
// the controller's approval mode normalised; the token mode passed through. Fails for a null
// controller and when the read-back disagrees with the request.
base::Result<normalizedTabRuntime> normalizeRestoredControllerRuntime(
    control::SessionAPI* ctrl, const normalizedTabRuntime& runtime);

// The resume of a loaded session with the controller's own prompt; then the trimmed legacy goal,
// only when the session had no goal-state file before the resume.
void resumeLoadedSessionAndGoal(control::SessionAPI* ctrl, std::shared_ptr<session::Session> s,
                                std::string_view path, std::string_view goal);
// The same for a message list (resumeWithFreshSystemPrompt); no path means no goal-state file.
void resumeWithFreshSystemPromptAndGoal(control::SessionAPI* ctrl,
                                        std::vector<provider::Message> msgs, std::string_view path,
                                        std::string_view goal,
                                        const session::Session* baseline = nullptr);
// No messages: only the path is bound (when there is one). Otherwise the messages with the
// controller's prompt, resumed on the stored file's baseline when they are compatible with the
// file at path, else as a new session on path. A baseline given stands for the stored file.
void resumeWithFreshSystemPrompt(control::SessionAPI* ctrl, std::vector<provider::Message> msgs,
                                 std::string_view path, const session::Session* baseline = nullptr);

// s itself when neither it nor prompt has a system prompt, else a clone whose system message is
// prompt (withFreshSystemPrompt). Null for null.
std::shared_ptr<session::Session> sessionWithFreshSystemPrompt(
    const std::shared_ptr<session::Session>& s, std::string_view prompt);
// A blank prompt leaves the list as it is. Otherwise the first "system" message gets prompt as
// its content, and its reasoning, signature, tool calls, tool-call id and name are emptied; a list
// without one gets a system message in front.
std::vector<provider::Message> withFreshSystemPrompt(std::vector<provider::Message> msgs,
                                                     std::string_view prompt);
// The content of the first "system" message; "" when there is none.
std::string systemPromptFrom(const std::vector<provider::Message>& msgs);
// The warning of a resume that changed a non-empty prompt into another non-empty one.
void logSystemPromptSwap(std::string_view persisted, std::string_view fresh, std::string_view path);

}  // namespace kestovan::desktop
