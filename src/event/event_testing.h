// Test helper: a sink that records every event (and readiness audit), safe from any thread, with
// a bounded wait for events of a kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace kestovan::event::testing {

class RecordingSink final : public Sink, public ReadinessAuditSink {
 public:
  // Called with each event before it is recorded, on the emitting task (set it before the sink
  // is shared).
  std::function<void(const Event&)> before_emit;

  void Emit(Event e) override {
    if (before_emit) before_emit(e);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void RecordReadinessAudit(const ReadinessAudit& a) override {
    std::lock_guard lock(mu_);
    audits_.push_back(a);
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> Of(Kind k) const {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }
  size_t Count(Kind k) const { return Of(k).size(); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.Text);
    return out;
  }
  // The events whose text is `text`.
  std::vector<Event> WithText(std::string_view text) const {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.Text == text) out.push_back(e);
    }
    return out;
  }
  // One field of every "tool_result" event, in order (e.g. &event::Tool::Err).
  std::vector<std::string> ToolResults(std::string Tool::*field) const {
    std::vector<std::string> out;
    for (const auto& e : Of(Kind::ToolResult)) out.push_back(e.Tool.*field);
    return out;
  }
  // Notice codes in order ("" for a notice without one).
  std::vector<std::string> NoticeCodes() const {
    std::vector<std::string> out;
    for (auto& e : Of(Kind::Notice)) out.push_back(e.Code);
    return out;
  }
  std::vector<ReadinessAudit> Audits() const {
    std::lock_guard lock(mu_);
    return audits_;
  }
  // Waits (for real, up to 10 s) until n events of kind k were recorded.
  bool WaitFor(Kind k, size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t seen = 0;
      for (auto& e : events_) seen += e.Kind == k ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<ReadinessAudit> audits_;
};

}  // namespace kestovan::event::testing
