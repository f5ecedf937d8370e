/*
 * Takes one buildState through the front stages and then hands it to the controller stages, which
 * return the controller. The first error ends the build, and each failing path closes the state
 * before it returns. On success the state is not closed here.
 */
#include "boot/build.h"

#include <array>
#include <utility>

#include "base/error.h"
#include "boot/build_stages.h"

namespace kestovan::boot {

namespace {

using buildFrontStage = base::Error (*)(const base::Context&, buildState&);

// Stages 1 to 9, strictly in this order; stage 5 is the first that emits.
constexpr std::array<buildFrontStage, 9> kBuildFrontStages = {
    stageWorkspace, stageConfiguration,  stageModel,   stageValidation, stageNotices,
    stageJobs,      stageCleanupPending, stageNetwork, stageShell,
};

}  // namespace

void closeBuildState(buildState& st) {
  // A build can fail before stage 6, so there may be no manager yet; the reset lets a second call
  // skip it.
  if (st.jobs) {
    st.jobs->Close();
    st.jobs.reset();
  }
  // Dropping the last copy of the owner gives a held lease back.
  st.lease = workspacelease::Owner();
}

base::Result<std::shared_ptr<control::Controller>> buildWith(const base::Context& ctx, Options opts,
                                                             assemblyStages& stages) {
  buildState st;
  st.opts = std::move(opts);
  for (auto stage : kBuildFrontStages) {
    if (auto err = stage(ctx, st)) {
      closeBuildState(st);
      return tl::unexpected(err);
    }
  }
  auto ctl = stages.finish(ctx, st);
  if (!ctl) {
    closeBuildState(st);
    return ctl;
  }
  // Callers dereference the result once it holds no error, so a null controller counts as a
  // failure.
  if (!*ctl) {
    closeBuildState(st);
    return tl::unexpected(
        base::NewError("runtime assembly: the controller stages made no controller"));
  }
  return ctl;
}

base::Result<std::shared_ptr<control::Controller>> Build(const base::Context& ctx, Options opts) {
  return buildWith(ctx, std::move(opts), *defaultAssemblyStages());
}

}  // namespace kestovan::boot
