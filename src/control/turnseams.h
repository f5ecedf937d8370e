// The points where later parts of the controller plug into a turn: session saving (the autosave
// task of a guarded turn and the save on a turn's way out), the guardian's per-turn reset, the
// images a prompt references, and the job manager's session binding. Each has a neutral form that
// does nothing; the controller calls them without holding its locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "guardian/session.h"

namespace kestovan::jobs {
class Manager;
}

namespace kestovan::control {

class sessionSaver {
 public:
  virtual ~sessionSaver() = default;
  // Saves periodically until ctx ends (on the guarded turn's autosave task).
  virtual void autosave(const base::Context& ctx) = 0;
  // Saves when the session changed since it held start messages.
  virtual void snapshotActivityIfChanged(int64_t start) = 0;
  // At a step boundary of the running turn (on the turn's task): saves what changed since the
  // last save, so that a process killed mid-turn loses at most the step in flight.
  virtual void saveStep() = 0;
};

class noSessionSaver final : public sessionSaver {
 public:
  void autosave(const base::Context&) override {}
  void snapshotActivityIfChanged(int64_t) override {}
  void saveStep() override {}
};

// The guardian reviewer as the controller's turns and saves see it.
class guardianReset {
 public:
  virtual ~guardianReset() = default;
  // At the start of each turn: the per-turn denial counters start afresh.
  virtual void resetTurn() = 0;
  // With every session save: the guardian conversation and its cursor go to path (the session's
  // ".guardian.jsonl").
  virtual base::Error save(const std::string& path) = 0;
  // A fresh guardian conversation, cursor and counters.
  virtual void reset() {}
  // Reads the guardian conversation saved at path.
  virtual base::Error load(const std::string&) { return {}; }
  // The guardian's verdict on one tool call, judged against the main conversation main; none
  // when the session has no guardian.
  struct verdict {
    bool approve = false;
    std::string rationale;  // the denial's full reason, or the guardian's rationale of an allow
  };
  virtual std::optional<verdict> review(const base::Context&, std::string_view /*tool*/,
                                        std::string_view /*args*/,
                                        const std::shared_ptr<session::Session>& /*main*/) {
    return std::nullopt;
  }
};

class noGuardian final : public guardianReset {
 public:
  void resetTurn() override {}
  base::Error save(const std::string&) override { return {}; }
};

// The seam over a guardian review session (none: noGuardian).
std::shared_ptr<guardianReset> guardianSeam(std::shared_ptr<guardian::Session> session);

class inputImageSource {
 public:
  virtual ~inputImageSource() = default;
  // Data URLs of the images the text references.
  virtual std::vector<std::string> inputImages(std::string_view text) = 0;
};

class noInputImages final : public inputImageSource {
 public:
  std::vector<std::string> inputImages(std::string_view) override { return {}; }
};

class jobsBinding {
 public:
  virtual ~jobsBinding() = default;
  virtual void bindSession(std::string_view session_path) = 0;
  // The number of job views of the session.
  virtual int64_t viewCount() = 0;
  // The note of jobs finished since the last turn, drained; "" when none.
  virtual std::string drainFinishedNote() = 0;
  // The job manager behind the binding (teardown, job views, closing); null for none.
  virtual std::shared_ptr<jobs::Manager> manager() { return nullptr; }
};

class noJobs final : public jobsBinding {
 public:
  void bindSession(std::string_view) override {}
  int64_t viewCount() override { return 0; }
  std::string drainFinishedNote() override { return {}; }
};

}  // namespace kestovan::control
