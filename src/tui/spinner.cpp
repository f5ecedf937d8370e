// The spinner: its frames advance on its own ticks only. Every spinner has an id of its own, and
// each tick carries the tag it was issued with, so a tick issued before a restart is stale.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tui/widgets.h"

namespace kestovan::tui {

namespace {

std::atomic<int> next_spinner_id{1};

}  // namespace

Spinner::Spinner(std::vector<std::string> frames, base::Duration interval, Style style)
    : frames_(std::move(frames)),
      interval_(interval),
      style_(std::move(style)),
      id_(next_spinner_id.fetch_add(1)) {
  if (frames_.empty()) frames_.emplace_back(" ");
}

std::string Spinner::View() const { return style_.Render(Frame()); }

Cmd Spinner::Tick() const {
  return tui::Tick(interval_, [id = id_, tag = tag_](base::Time) -> Msg {
    return SpinnerTickMsg{id, tag};
  });
}

bool Spinner::Update(const Msg& msg, Cmd* next) {
  const auto* tick = std::any_cast<SpinnerTickMsg>(&msg);
  if (tick == nullptr || tick->id != id_ || tick->tag != tag_) {
    if (next != nullptr) *next = Cmd();
    return false;
  }
  frame_ = (frame_ + 1) % frames_.size();
  ++tag_;
  if (next != nullptr) *next = Tick();
  return true;
}

}  // namespace kestovan::tui
