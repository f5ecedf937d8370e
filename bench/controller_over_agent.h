// A controller over a real agent on a given session, for benchmarks of the controller's own work:
// the agent's model client points at a closed port and is never asked.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/error.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::bench {

struct ControllerOverAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<control::Controller> controller;
};

// dir: the session folder, workspace root and home of "bench.jsonl"; "" binds no session file.
inline base::Result<ControllerOverAgent> NewControllerOverAgent(
    std::shared_ptr<session::Session> sess, const std::string& dir = "") {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = "http://127.0.0.1:9/v1";
  cfg.Model = "m1";
  auto prov = provider::openai::New(cfg, {});
  if (!prov) return tl::unexpected(prov.error());
  ControllerOverAgent out;
  out.agent =
      agent::New(*prov, tool::NewRegistry(), std::move(sess), event::Discard(), agent::Options{});
  control::Parts parts;
  parts.Runner = out.agent;
  parts.Executor = out.agent;
  if (!dir.empty()) {
    parts.SessionDir = dir;
    parts.SessionPath = dir + "/bench.jsonl";
    parts.WorkspaceRoot = dir;
  }
  out.controller = control::New(std::move(parts));
  return out;
}

}  // namespace kestovan::bench
