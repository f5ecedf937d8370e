/*
 * Provides the stock sinks and the routing of readiness audits. The free function finds out by
 * dynamic_cast whether a sink takes audits. The locking wrapper implements that interface whatever
 * it wraps, so it repeats the cast on its inner sink.
 */
#include <mutex>

#include "event/event.h"
#include "nilutil/nil.h"

namespace kestovan::event {

void FuncSink::Emit(Event e) {
  if (fn_) fn_(std::move(e));
}

std::shared_ptr<Sink> Discard() {
  static const std::shared_ptr<Sink> discard = std::make_shared<FuncSink>([](Event) {});
  return discard;
}

namespace {

// The serialising wrapper. It also passes readiness audits on to an inner sink that wants them.
class SyncSink final : public Sink, public ReadinessAuditSink {
 public:
  explicit SyncSink(std::shared_ptr<Sink> inner) : inner_(std::move(inner)) {}

  void Emit(Event e) override {
    // Held for the whole inner call. The mutex is not recursive, so the inner sink must not call
    // back into this wrapper from the same thread.
    std::lock_guard lock(mu_);
    inner_->Emit(std::move(e));
  }

  void RecordReadinessAudit(const ReadinessAudit& audit) override {
    std::lock_guard lock(mu_);
    if (auto* auditor = dynamic_cast<ReadinessAuditSink*>(inner_.get())) {
      auditor->RecordReadinessAudit(audit);
    }
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<Sink> inner_;
};

}  // namespace

std::shared_ptr<Sink> Sync(std::shared_ptr<Sink> sink) {
  if (nilutil::IsNil(sink)) return Discard();
  return std::make_shared<SyncSink>(std::move(sink));
}

void RecordReadinessAudit(const std::shared_ptr<Sink>& sink, const ReadinessAudit& audit) {
  if (nilutil::IsNil(sink)) return;
  if (auto* auditor = dynamic_cast<ReadinessAuditSink*>(sink.get())) {
    auditor->RecordReadinessAudit(audit);
  }
}

}  // namespace kestovan::event
