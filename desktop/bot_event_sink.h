// The progress of one desktop turn relayed to chats of the desktop's running bots: an event sink
// attached to the tab's sink for the turn (a chat driving the tab, a scheduled prompt that asks
// for channel notification). It collects the answer text and sends it in pieces of 400 bytes or
// more, tells the chats when the desktop waits for an approval or an answer, and closes itself at
// the turn's end. Emit never waits for the network: texts go through a queue of 64 drained by
// the forwarder's own task, each send bounded to 30 s.
//
//   auto fwd = newBotEventForwarder(runtime, {{connID, domain, chatID, "dm"}});
//   sink->SetBotSink(fwd);     // the tab's sink Close()s it when it detaches it
//
// mu and queueMu are never held together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "desktop/bot_runtime_app.h"
#include "desktop/tab_sink.h"
#include "event/event.h"

namespace kestovan::desktop {

class botEventForwarder final : public event::Sink, public closeableEventSink {
 public:
  static constexpr size_t kFlushBytes = 400;
  static constexpr size_t kQueueCapacity = 64;
  static constexpr std::chrono::seconds kSendTimeout{30};

  botEventForwarder(std::shared_ptr<botMessageSender> runtime,
                    std::vector<botForwardTarget> targets);
  // Close()s and waits for the drain task.
  ~botEventForwarder() override;
  botEventForwarder(const botEventForwarder&) = delete;
  botEventForwarder& operator=(const botEventForwarder&) = delete;

  void Emit(event::Event e) override;
  // Flushes, then closes the queue: what is queued is still sent. Only the first call counts.
  void Close() override;
  // Waits until the drain task has sent everything queued so far (before or after Close; tests,
  // shutdown).
  void waitDrained();

 private:
  void flush();
  void sendToAll(std::string_view text);
  void sendToAllNow(const std::string& text);
  void run();

  const std::shared_ptr<botMessageSender> runtime_;
  const std::vector<botForwardTarget> targets_;
  std::mutex mu;
  std::string buf_;  // mu
  std::mutex queueMu;
  std::shared_ptr<base::Chan<std::string>> queue_;
  bool closed_ = false;  // queueMu
  std::once_flag closeOnce_;
  std::mutex drainMu;
  std::condition_variable drained_;
  size_t pending_ = 0;  // drainMu: texts queued or being sent
  std::thread runner_;
};

// A forwarder with its drain task started.
std::shared_ptr<botEventForwarder> newBotEventForwarder(std::shared_ptr<botMessageSender> runtime,
                                                        std::vector<botForwardTarget> targets);

}  // namespace kestovan::desktop
