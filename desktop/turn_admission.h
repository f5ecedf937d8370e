// The token of one admitted turn on a tab. App::beginTabTurn creates it granted: its owner holds
// the App's runtimeAdmissionMu shared and the tab's turnStartMu, and the tab's sink carries the
// turn-in-flight mark. The owner makes exactly one controller call and then calls finish, which
// tells whether the controller took a turn, clears the mark when it did not, and releases both
// locks (turnStartMu first). Holding the locks until the controller has taken the turn keeps
// controller swaps (close, rebuild, shutdown) and a second submission on the tab away from it.
//
// Used by one task only; the destructor aborts an admission that was not finished.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "event/event.h"

namespace kestovan::control {
class SessionAPI;
struct InvocationRequest;
}  // namespace kestovan::control

namespace kestovan::desktop {

class App;
struct WorkspaceTab;
class tabEventSink;

class tabTurnAdmission {
 public:
  // Takes over the locks the caller holds for the tab (both must be held); sink (may be null) is
  // the sink whose turn-in-flight mark the admission set.
  tabTurnAdmission(App* app, std::shared_ptr<WorkspaceTab> tab, std::shared_ptr<tabEventSink> sink);
  ~tabTurnAdmission() { abort(); }
  tabTurnAdmission(const tabTurnAdmission&) = delete;
  tabTurnAdmission& operator=(const tabTurnAdmission&) = delete;

  // Whether ctrl (may be null) now runs a turn. Only the first call does anything; later ones
  // return false.
  bool finish(control::SessionAPI* ctrl);
  void abort() { finish(nullptr); }
  bool released() const { return released_; }
  const std::shared_ptr<WorkspaceTab>& tab() const { return tab_; }

 private:
  App* app_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<tabEventSink> sink_;
  bool released_ = false;
};

// "Execution target changed before the Goal could start; retry from the intended tab".
base::Error workbenchTargetChangedErr();

// The front end's invocation list ([{"name", "kind", "offset"}]) and question answers
// ([{"questionId", "selected"}]); null is an empty list, anything else malformed an error.
base::Result<std::vector<control::InvocationRequest>> decodeInvocationRequests(const base::Json& v);
base::Result<std::vector<event::AskAnswer>> decodeQuestionAnswers(const base::Json& v);

}  // namespace kestovan::desktop
