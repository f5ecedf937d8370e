/*
 * Checks the exact texts of the two refusal errors and that they can be found again, with their
 * fields, beneath further wrapping. The errors are built directly, without an app or a controller,
 * so a failure here points at the error types themselves.
 */
#include "desktop/rebuild_errors.h"

#include <gtest/gtest.h>

#include "session/lease.h"

namespace kestovan::desktop {
namespace {

TEST(RebuildErrorsTest, BusyTextReportsEveryKindOfWork) {
  // A job count alone is enough to count as active; the two flags stay false.
  activeRuntimeWork oneJob{.backgroundJobs = 1};
  EXPECT_TRUE(oneJob.active());
  EXPECT_FALSE(activeRuntimeWork{}.active());
  EXPECT_TRUE((activeRuntimeWork{.pendingPrompt = true}).active());

  base::Error err = base::MakeError<rebuildBusyError>("token mode", oneJob);
  EXPECT_EQ(err.Message(),
            "active work is still running; running=false; pending_prompt=false; "
            "background_jobs=1; finish or cancel the current turn, answer pending prompts, and "
            "stop background jobs before changing token mode");
  // The wrapper is a temporary, but err still holds the refusal, so the pointer stays usable
  // below.
  const auto* busy = base::As<rebuildBusyError>(base::Errorf("switch: {}", err));
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->setting, "token mode");
  EXPECT_EQ(busy->work.backgroundJobs, 1);
  EXPECT_TRUE(err.Causes().empty());
}

TEST(RebuildErrorsTest, LeaseBusyTextAndChain) {
  const std::string shortText =
      "this session is already open in another Kestovan window or still running in the "
      "background; close the other window or open a copy";
  struct textCase {
    std::string setting;
    std::string want;
  };
  // Blank settings give the short text, and " effort " is trimmed before it is appended.
  for (const auto& c : std::vector<textCase>{{"", shortText},
                                             {"  ", shortText},
                                             {"model", shortText + " before changing model"},
                                             {" effort ", shortText + " before changing effort"}}) {
    EXPECT_EQ(sessionLeaseBusyError(c.setting, {}).Message(), c.want) << c.setting;
  }

  // The lease-held error stays findable through the wrapper, and the lease error's record too.
  base::Error lease = base::MakeError<session::SessionLeaseError>("/s.jsonl", std::nullopt);
  // The chain is four deep: the "rebuild" text, the busy error, the "gate" text and the lease
  // error. The search gets past the busy error only through its Causes.
  base::Error busy = base::Errorf("rebuild: {}", base::MakeError<sessionLeaseBusyError>(
                                                     "model", base::Errorf("gate: {}", lease)));
  EXPECT_TRUE(base::Is(busy, session::ErrSessionLeaseHeld));
  EXPECT_NE(base::As<session::SessionLeaseError>(busy), nullptr);
  const auto* typed = base::As<sessionLeaseBusyError>(busy);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->setting, "model");
  // The type alone does not match the lease-held error; without a cause there is nothing to match.
  EXPECT_FALSE(base::Is(base::MakeError<sessionLeaseBusyError>("model", base::Error()),
                        session::ErrSessionLeaseHeld));
}

}  // namespace
}  // namespace kestovan::desktop
