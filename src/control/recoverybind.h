// The controller's binding of the executor's automatic recovery gate: the gate's requests for a
// human decision become approval prompts of kind "recovery" on the approval road, the user's
// answers go back into the gate, the gate's state file follows the session file the controller
// is bound to, and every user turn opens a new recovery episode.
//
// The binding holds the controller by reference (the controller owns it); the gate's callbacks
// hold the controller weakly, because the executor agent owns the gate as well.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/routing.h"
#include "provider/types.h"
#include "recovery/review.h"

namespace kestovan::control {

class Controller;

// The approval kind of recovery prompts.
inline constexpr std::string_view kRecoveryApprovalKind = "recovery";
// The reason shown for a proposal without a rationale, and the text of the prompt's
// Notification hook.
inline constexpr std::string_view kRecoveryPromptReason = "Rari Revud";
inline constexpr std::string_view kRecoveryNotificationText = "Rari Revud: confirm the next action";
// The longest user note handed to the gate (bytes), and the longest task summary (bytes, before
// the "…" that marks the cut).
inline constexpr int kRecoveryNoteLimit = 4096;
inline constexpr size_t kRecoveryTaskSummaryLimit = 800;

// The recoveryBinding over the controller's gate (Controller::initRecoveryGate).
class gateRecoveryBinding final : public recoveryBinding {
 public:
  explicit gateRecoveryBinding(Controller& c) : c_(c) {}

  void beginRecoveryEpisode() override;
  void loadRecoveryState(std::string_view path) override;
  // Waits for the writes for the controller's current session path.
  void flushRecoveryPersistence() override;
  void carryRecoveryState(std::string_view path) override;
  void saveRecoveryState(std::string_view path) override;
  bool ownsApproval(std::string_view id) override;
  // ResolveRecovery with an empty note; its error is logged.
  void resolveApproval(std::string_view id, std::string_view action) override;
  // What the gate dismissed; the caller settles those ids on the approval manager.
  std::vector<std::string> onModeChange(std::string_view mode) override;

 private:
  Controller& c_;
};

// What New installs as the controller's recovery binding: given when set; else, with init, the
// gate binding, whose gate is built right away (initRecoveryGate with reviewer and headless);
// else the neutral form.
std::shared_ptr<recoveryBinding> newRecoveryBinding(Controller& c,
                                                    std::shared_ptr<recoveryBinding> given,
                                                    bool init,
                                                    std::shared_ptr<recovery::Reviewer> reviewer,
                                                    bool headless);

// The first text that is not blank, trimmed; "" when there is none.
std::string recoveryFirstNonEmpty(std::initializer_list<std::string_view> texts);
// The trimmed text cut to at most limit bytes at a character boundary (whole for a limit below
// 1 or not below the length).
std::string clipUTF8(std::string_view text, int limit);
// The gate's task summary: the newest user message whose user text is not blank, cut to 800
// bytes plus "…" when longer (a byte cut: the JSON writer mends a split character); "" when
// there is none.
std::string recoveryTaskSummary(const std::vector<provider::Message>& msgs);

}  // namespace kestovan::control
