// Session configuration options: "session/set_config_option", "session/set_model" and the
// tool-approval switch.
//
// The model, thought level and work mode change the session's runtime and go to the rebuild
// (rebuild.cpp); the tool approval mode is applied to the live controller at once, also while a
// turn runs.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/sink.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

const SessionConfigOption* findConfigOption(const std::vector<SessionConfigOption>& options,
                                            std::string_view id) {
  const std::string wanted = normalizeConfigID(id);
  for (const SessionConfigOption& option : options) {
    if (normalizeConfigID(option.ID) == wanted) return &option;
  }
  return nullptr;
}

std::string configOptionCategory(const SessionConfigOption& option) {
  if (!option.Category.empty()) return option.Category;
  const std::string id = normalizeConfigID(option.ID);
  if (id == "model") return "model";
  if (id == "effort") return "thought_level";
  if (id == "work_mode") return "work_mode";
  if (id == "tool_approval") return "tool_approval";
  return "";
}

base::Result<Reply> service::sessionSetConfigOption(const base::Context& ctx,
                                                    std::string_view params) {
  constexpr std::string_view kMethod = "session/set_config_option";
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
  std::string id, config_id, value;
  auto decode = [&](std::string_view key, std::string& out) {
    return jd::DecodeString(jd::Field(*obj, key), out,
                            "Go struct field SetSessionConfigOptionParams." + std::string(key));
  };
  base::Error err = decode("sessionId", id);
  if (!err) err = decode("configId", config_id);
  if (!err) err = decode("value", value);
  if (err) return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  auto s = session(id);
  if (!s) return base::Fail(rpcError(kInvalidParams, kMethod, "unknown session " + id));

  auto state = configStateForSession(ctx, s);
  if (!state) return base::Fail(rpcError(kInternalError, kMethod, state.error().Message()));
  const SessionConfigOption* option = findConfigOption(state->ConfigOptions, config_id);
  if (!option) {
    return base::Fail(rpcError(kInvalidParams, kMethod, "unknown config option " + config_id));
  }
  // Offered values only, byte for byte: no trimming, no case folding.
  bool offered = false;
  for (const SessionConfigSelectOption& choice : option->Options) {
    if (choice.Value == value) {
      offered = true;
      break;
    }
  }
  if (!offered) {
    return base::Fail(
        rpcError(kInvalidParams, kMethod, "invalid value " + value + " for " + option->ID));
  }

  const std::string category = configOptionCategory(*option);
  base::Result<SessionConfigState> switched;
  if (category == "model") {
    switched = switchSessionModel(ctx, s, value);
  } else if (category == "thought_level") {
    switched = switchSessionEffort(ctx, s, value);
  } else if (category == "work_mode") {
    switched = switchSessionRuntimeProfile(ctx, s, value);
  } else if (category == "tool_approval") {
    switched = switchSessionToolApproval(ctx, s, value);
  } else {
    return base::Fail(rpcError(kInvalidParams, kMethod, "unsupported config option " + option->ID));
  }
  if (!switched) return base::Fail(switched.error());
  base::Json result = base::Json::object();
  result["configOptions"] = ConfigOptionsJson(switched->ConfigOptions);
  return JsonReply(result);
}

base::Result<Reply> service::sessionSetModel(const base::Context& ctx, std::string_view params) {
  constexpr std::string_view kMethod = "session/set_model";
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
  std::string id, model_id;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "sessionId"), id,
                                         "Go struct field SetSessionModelParams.sessionId")) {
    return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "modelId"), model_id,
                                         "Go struct field SetSessionModelParams.modelId")) {
    return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  auto s = session(id);
  if (!s) return base::Fail(rpcError(kInvalidParams, kMethod, "unknown session " + id));
  // Not checked against the offered models: the factory's resolution judges the id.
  auto switched = switchSessionModel(ctx, s, model_id);
  if (!switched) return base::Fail(switched.error());
  return JsonReply(base::Json::object());
}

base::Result<SessionConfigState> service::switchSessionToolApproval(
    const base::Context& ctx, const std::shared_ptr<acpSession>& s, std::string_view value) {
  // Waits for a rebuild or a mode change in progress, never for a running turn.
  std::lock_guard change(s->stateChangeMu);
  const std::string mode = normalizeACPToolApprovalMode(value);
  s->currentCtrl()->SetToolApprovalMode(mode);
  s->setToolApprovalMode(mode);
  s->saveMetaIfPresent();
  // The new mode stays in force when the options cannot be computed.
  auto state = configStateForSession(ctx, s);
  if (!state) {
    return base::Fail(
        rpcError(kInternalError, "session/set_config_option", state.error().Message()));
  }
  s->sink->sendUpdate(configOptionUpdate(state->ConfigOptions));
  return state;
}

}  // namespace kestovan::acp
