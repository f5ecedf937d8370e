// Encoding and decoding of the goal state file.

#include "control/goalstate.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::control {

namespace {

// Converts a goal state to one compact JSON object and back, and reads it from disk. The encoder
// leaves out empty, zero and false values, and the decoder takes an absent key as keeping the
// field's default, so the pair round-trips without storing defaults. Decoding goes key by key and
// ends at the first error, so a caller gets a complete state or an error. readGoalStateFile puts
// text decoding in front of decodeGoalState and keeps a missing file, a failed read and a failed
// parse apart.
base::Json goalStateCheckpointJson(const evidence::DeliveryCheckpoint& cp) {
  base::Json j = base::Json::object();
  if (!cp.ScopeID.empty()) j["scopeID"] = cp.ScopeID;
  if (cp.CriteriaEstablished) j["criteriaEstablished"] = true;
  if (cp.WorkObserved) j["workObserved"] = true;
  if (cp.MutationObserved) j["mutationObserved"] = true;
  if (cp.PendingMutation) j["pendingMutation"] = true;
  return j;
}

// An absent or null checkpoint leaves out as it was. On an error out may already hold the earlier
// keys; decodeGoalState then drops its whole state, so no half-read checkpoint reaches a caller.
base::Error goalStateDecodeCheckpoint(const base::Json* v, evidence::DeliveryCheckpoint& out) {
  namespace jd = base::jsondecode;
  if (!v || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, "goalState.deliveryCheckpoint", "evidence.DeliveryCheckpoint");
  }
  if (auto err = jd::DecodeString(jd::Field(*v, "scopeID"), out.ScopeID,
                                  "goalState.deliveryCheckpoint.scopeID")) {
    return err;
  }
  struct flag {
    std::string_view key;
    bool* field;
  };
  // Pairs each key with the field it fills. {"workObserved":1} fails with the path
  // goalState.deliveryCheckpoint.workObserved. A flag added to goalStateCheckpointJson needs an
  // entry here too, or it is written but lost on reading.
  for (const flag& f :
       {flag{"criteriaEstablished", &out.CriteriaEstablished},
        flag{"workObserved", &out.WorkObserved}, flag{"mutationObserved", &out.MutationObserved},
        flag{"pendingMutation", &out.PendingMutation}}) {
    if (auto err = jd::DecodeBool(jd::Field(*v, f.key), *f.field,
                                  fmt::format("goalState.deliveryCheckpoint.{}", f.key))) {
      return err;
    }
  }
  return {};
}

}  // namespace

// Keys land in the file in the order they are assigned here, so moving a line changes the bytes.
std::string encodeGoalState(const goalState& s) {
  base::Json j = base::Json::object();
  if (!s.Goal.empty()) j["goal"] = s.Goal;
  if (!s.Status.empty()) j["status"] = s.Status;
  // Stored as the enum's integer, for example 2 for kNoResearch, so renumbering the enum would
  // change the meaning of files already written.
  if (s.ResearchMode != GoalResearchMode::kDefault) {
    j["researchMode"] = static_cast<int64_t>(s.ResearchMode);
  }
  if (!s.DedoZevuzereTaskID.empty()) j["dedoZevuzereTaskID"] = s.DedoZevuzereTaskID;
  if (!s.ScopeID.empty()) j["scopeID"] = s.ScopeID;
  j["deliveryCheckpoint"] = goalStateCheckpointJson(s.DeliveryCheckpoint);
  if (s.Turns != 0) j["turns"] = s.Turns;
  if (s.Blocks != 0) j["blocks"] = s.Blocks;
  if (!s.Block.empty()) j["block"] = s.Block;
  if (s.Strict) j["strict"] = true;
  if (!s.Todos.empty()) {
    base::Json todos = base::Json::array();
    for (const auto& t : s.Todos) todos.push_back(evidence::ToJson(t));
    j["todos"] = std::move(todos);
  }
  return base::CompactJson(j);
}

base::Result<goalState> decodeGoalState(std::string_view text) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& v = *parsed;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "", "control.goalState"));
  goalState out;
  // Stays 0 when the key is absent and becomes the mode only after every scalar field has decoded.
  int64_t mode = 0;
  // Each following step runs only while err is unset, so the first failure in this order is the
  // one reported.
  base::Error err = jd::DecodeString(jd::Field(v, "goal"), out.Goal, "goalState.goal");
  if (!err) err = jd::DecodeString(jd::Field(v, "status"), out.Status, "goalState.status");
  if (!err) err = jd::DecodeInt(jd::Field(v, "researchMode"), mode, "goalState.researchMode");
  if (!err) {
    err = jd::DecodeString(jd::Field(v, "dedoZevuzereTaskID"), out.DedoZevuzereTaskID,
                           "goalState.dedoZevuzereTaskID");
  }
  if (!err) err = jd::DecodeString(jd::Field(v, "scopeID"), out.ScopeID, "goalState.scopeID");
  if (!err)
    err = goalStateDecodeCheckpoint(jd::Field(v, "deliveryCheckpoint"), out.DeliveryCheckpoint);
  if (!err) err = jd::DecodeInt(jd::Field(v, "turns"), out.Turns, "goalState.turns");
  if (!err) err = jd::DecodeInt(jd::Field(v, "blocks"), out.Blocks, "goalState.blocks");
  if (!err) err = jd::DecodeString(jd::Field(v, "block"), out.Block, "goalState.block");
  if (!err) err = jd::DecodeBool(jd::Field(v, "strict"), out.Strict, "goalState.strict");
  if (err) return base::Fail(err);
  out.ResearchMode = static_cast<GoalResearchMode>(mode);
  // Null counts as absent and leaves the list empty. One bad item fails the whole state rather
  // than being skipped.
  if (const base::Json* todos = jd::Field(v, "todos"); todos && !todos->is_null()) {
    if (!todos->is_array()) {
      return base::Fail(jd::TypeError(*todos, "goalState.todos", "[]evidence.TodoItem"));
    }
    for (const base::Json& item : *todos) {
      evidence::TodoItem t;
      if (auto e = evidence::FromJson(item, t)) return base::Fail(e);
      out.Todos.push_back(std::move(t));
    }
  }
  return out;
}

// The result has two levels to test: an error in the expected is a failure, while an empty
// optional inside a good result is a missing file.
tl::expected<std::optional<goalState>, goalStateReadError> readGoalStateFile(
    const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    // Only ENOENT means that there is no goal. Any other read error is reported, so a file that
    // exists but can't be read isn't taken for a session without one.
    if (base::ErrnoOf(text.error()) == ENOENT) return std::optional<goalState>();
    return tl::unexpected(goalStateReadError{false, text.error()});
  }
  auto state = decodeGoalState(*text);
  if (!state) return tl::unexpected(goalStateReadError{true, state.error()});
  return std::optional<goalState>(std::move(*state));
}

}  // namespace kestovan::control
