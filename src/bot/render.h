// The streaming reply renderer: one per turn, it turns the agent's events into chat messages
// (a live message edited in place where the adapter can edit, chunks elsewhere, progress notes,
// warnings, prompts and the error line).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {

class renderSink;

using approvalCallback = std::function<void(const event::Approval&)>;
using askCallback =
    std::function<void(const std::string& ask_id, const std::vector<event::AskQuestion>&)>;

// clock null: the system clock.
std::shared_ptr<renderSink> newRenderSink(const base::Context& ctx, std::shared_ptr<Adapter> adapter,
                                          std::string connection_id, std::string domain,
                                          Logger logger, std::string chat_id, ChatType chat_type,
                                          std::string user_id, std::string reply_to,
                                          approvalCallback on_approval, askCallback on_ask,
                                          base::Clock* clock = nullptr);

// renderSink is an event::Sink; the turn runner holds it as one.
std::shared_ptr<event::Sink> asEventSink(const std::shared_ptr<renderSink>& r);

}  // namespace kestovan::bot
