// What the planner gate and capability routing add to a turn: the planner turn metadata in the
// turn's context, the capability route in front of the text the run receives, and the recovery
// episode opened before each run. The neutral forms add nothing: no route, no metadata, no
// recovery gate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace kestovan::control {

class capabilityRouting {
 public:
  virtual ~capabilityRouting() = default;
  // composed, preceded by the turn's "<capability-route ...>" block and a blank line when the raw
  // text routes to capabilities.
  virtual std::string withCapabilityRoute(std::string composed, std::string_view raw) = 0;
};

class noCapabilityRoute final : public capabilityRouting {
 public:
  std::string withCapabilityRoute(std::string composed, std::string_view) override {
    return composed;
  }
};

// Puts the planner gate's per-turn facts (plannerTurnMetadata, control/plannerroute.h) into a
// turn's context.
class plannerTurnMetadataSource {
 public:
  virtual ~plannerTurnMetadataSource() = default;
  virtual base::Context withPlannerTurnMetadata(const base::Context& ctx, std::string_view text,
                                                bool synthetic, int64_t message_count) = 0;
};

class noPlannerTurnMetadata final : public plannerTurnMetadataSource {
 public:
  base::Context withPlannerTurnMetadata(const base::Context& ctx, std::string_view, bool,
                                        int64_t) override {
    return ctx;
  }
};

// The controller's binding of the automatic recovery gate.
class recoveryBinding {
 public:
  virtual ~recoveryBinding() = default;
  virtual void beginRecoveryEpisode() = 0;
  // The gate's state for the bound session path ("" drops pending decisions: a clean gate).
  virtual void loadRecoveryState(std::string_view) {}
  // Waits for the pending writes of the gate's state file.
  virtual void flushRecoveryPersistence() {}
  // A new branch at path: pending recovery approvals are dropped, the gate keeps its task
  // states, and they are saved for path.
  virtual void carryRecoveryState(std::string_view) {}
  // After each save of the transcript at path: the gate's state is written beside it.
  virtual void saveRecoveryState(std::string_view) {}
  // Whether the approval id names a recovery prompt the gate waits for; its answers go to
  // resolveApproval with "continue" (allow) or "revise" instead of the approval manager.
  virtual bool ownsApproval(std::string_view) { return false; }
  virtual void resolveApproval(std::string_view, std::string_view) {}
  // The tool approval mode changed to mode (normalised): the ids of the recovery approvals the
  // gate dismissed because of it (none when the mode did not really change).
  virtual std::vector<std::string> onModeChange(std::string_view) { return {}; }
};

class noRecoveryGate final : public recoveryBinding {
 public:
  void beginRecoveryEpisode() override {}
};

}  // namespace kestovan::control
