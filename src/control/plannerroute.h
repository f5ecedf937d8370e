// The planner route gate: once per user turn it decides whether the planner/executor coordinator
// hands the prompt straight to the executor or plans first, how deep the plan goes and how many
// research rounds the planner may use. It is a deterministic text classifier over the prompt and
// the per-turn facts the controller puts into the turn's context; it calls no model, keeps no
// state and never fails.
//
//   agent::PlannerPolicy policy = control::DecidePlannerRoute;  // the coordinator's policy
//   ctx = control::WithPlannerTurnMetadata(ctx, {.UserText = typed, .GoalActive = true});
//   agent::PlannerDecision d = control::DecidePlannerRoute(ctx, composed_prompt);
//
// The vocabularies and patterns are built once, on first use, and only read afterwards: any
// number of turns may call the gate at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/coordinator.h"
#include "base/context.h"
#include "control/routing.h"

namespace kestovan::control {

class Controller;
class goalMachine;

// The facts of one turn the gate reads besides the prompt.
struct plannerTurnMetadata {
  std::string UserText;                 // what the user typed for this turn, before composition
  bool Synthetic = false;               // the host made the turn
  bool ExplicitPlanMode = false;        // the controller's plan mode is on
  bool GoalActive = false;              // a goal is running
  bool DeliveryProfile = false;         // the runtime profile is "delivery"
  bool HasConversationContext = false;  // the session held more than one message at the start

  bool operator==(const plannerTurnMetadata&) const = default;
};

inline const base::ContextKey kPlannerTurnMetadataKey{"control.planner-turn-metadata"};

// A child of ctx carrying meta for the gate.
base::Context WithPlannerTurnMetadata(const base::Context& ctx, plannerTurnMetadata meta);
// The metadata ctx carries; null when it carries none.
std::shared_ptr<const plannerTurnMetadata> PlannerTurnMetadataOf(const base::Context& ctx);

// The gate: the route, depth, reason code and research rounds of the turn's prompt.
agent::PlannerDecision DecidePlannerRoute(const base::Context& ctx, std::string_view prompt);

// The controller's per-turn metadata: plan mode and the runtime profile from the controller,
// whether a goal runs from its goal machine. Holds the controller weakly (the controller owns it).
std::shared_ptr<plannerTurnMetadataSource> newControllerPlannerMetadata(
    std::weak_ptr<Controller> controller, std::shared_ptr<goalMachine> goals,
    bool delivery_profile);

// ---- The gate's building blocks (pure functions of their arguments) ---------------------------

// What the gate's feature rules see of one prompt.
struct plannerFeatures {
  bool Work = false;
  bool HighRisk = false;
  bool MultiFile = false;
  bool CrossSurface = false;
  bool Structured = false;
  bool ComplexIntent = false;
  bool AtomicEdit = false;
  bool ReadOnlyAction = false;
  bool ComplexGuidance = false;
  bool Anchored = false;
  bool Ambiguous = false;

  bool operator==(const plannerFeatures&) const = default;
};

// Patterns and counts are taken on route_text, terms on normalized (normalizePlannerText of it).
plannerFeatures plannerFeaturesFor(std::string_view route_text, std::string_view normalized);

// Trimmed, lower-cased, with every "’" turned into "'".
std::string normalizePlannerText(std::string_view text);
// text with every quoted passage blanked, one code point written for each code point read.
std::string plannerDirectiveText(std::string_view text);
// Whether the (lower-case) text holds term: as a substring when the term has a non-ASCII
// character, a blank, "-", "_" or "/", else as a whole word (words split at anything that is
// not a letter, a decimal digit or "_").
bool containsLexicalTerm(std::string_view text, std::string_view term);
// How many file references the text holds (matches do not overlap: each takes the boundary
// character after it).
int64_t plannerFileReferenceCount(std::string_view text);

}  // namespace kestovan::control
