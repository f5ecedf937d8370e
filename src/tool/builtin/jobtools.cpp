#include "tool/builtin/jobtools.h"

#include <re2/re2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "evidence/ledger.h"
#include "jobs/jobs.h"
#include "planmode/planmode.h"

namespace kestovan::tool::builtin {

namespace jobtools_detail {
namespace {

namespace jd = base::jsondecode;

struct bashOutputArgs {
  std::string JobID;
  std::string Filter;
};

struct killShellArgs {
  std::string JobID;
};

struct waitArgs {
  std::vector<std::string> JobIDs;
  int64_t TimeoutSeconds = 0;
};

// The argument object, or the decoding error; null decodes as an object without keys.
base::Result<base::Json> parseArgsObject(std::string_view raw, std::string_view type) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_null() && !parsed->is_object())
    return base::Fail(jd::TypeError(*parsed, "", type));
  return std::move(*parsed);
}

base::Result<bashOutputArgs> decodeBashOutputArgs(std::string_view raw) {
  auto obj = parseArgsObject(raw, "builtin.bashOutputArgs");
  if (!obj) return base::Fail(obj.error());
  bashOutputArgs a;
  if (base::Error err =
          jd::DecodeString(jd::Field(*obj, "job_id"), a.JobID, "bashOutputArgs.job_id"))
    return base::Fail(err);
  if (base::Error err =
          jd::DecodeString(jd::Field(*obj, "filter"), a.Filter, "bashOutputArgs.filter"))
    return base::Fail(err);
  return a;
}

base::Result<killShellArgs> decodeKillShellArgs(std::string_view raw) {
  auto obj = parseArgsObject(raw, "builtin.killShellArgs");
  if (!obj) return base::Fail(obj.error());
  killShellArgs a;
  if (base::Error err =
          jd::DecodeString(jd::Field(*obj, "job_id"), a.JobID, "killShellArgs.job_id"))
    return base::Fail(err);
  return a;
}

base::Result<waitArgs> decodeWaitArgs(std::string_view raw) {
  waitArgs a;
  // A call without arguments waits for every running job without a time limit.
  if (base::TrimSpace(raw).empty()) return a;
  auto obj = parseArgsObject(raw, "builtin.waitArgs");
  if (!obj) return base::Fail(obj.error());
  if (base::Error err =
          jd::DecodeStringList(jd::Field(*obj, "job_ids"), a.JobIDs, "waitArgs.job_ids"))
    return base::Fail(err);
  if (base::Error err = jd::DecodeInt(jd::Field(*obj, "timeout_seconds"), a.TimeoutSeconds,
                                      "waitArgs.timeout_seconds"))
    return base::Fail(err);
  return a;
}

constexpr std::string_view kNoManager = "background jobs are not available in this context";

// The job manager of the call, or the error the model sees without one.
base::Result<std::shared_ptr<jobs::Manager>> managerOf(const base::Context& ctx) {
  auto m = jobs::FromContext(ctx);
  if (!m) return base::Fail(base::NewError(std::string(kNoManager)));
  return m;
}

// The filter of "bash_output": RE2 matches in time linear in the text, so a hostile pattern
// cannot stall the call.
base::Result<std::unique_ptr<re2::RE2>> compileFilter(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return base::Fail(base::Errorf("invalid filter regexp: {}", re->error()));
  return re;
}

// The lines of output (split at line feeds) in which re matches anywhere, joined by line feeds.
std::string filterLines(std::string_view output, const re2::RE2& re) {
  std::string out;
  bool first = true;
  for (size_t start = 0;;) {
    const size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (re2::RE2::PartialMatch(line, re)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Moves a finished job's published evidence into the turn ledger of the call, once per ledger:
// the ledger notes the lease and the turn loop commits it when the turn ends. Nothing happens in
// plan mode or without a ledger, and nothing for a job that has not completely ended yet (a later
// read collects it).
void collectBackgroundEvidence(const base::Context& ctx, jobs::Manager& manager,
                               std::string_view job_id) {
  if (planmode::Active(ctx)) return;
  auto ledger = evidence::FromContext(ctx);
  if (!ledger) return;
  const std::string session = jobs::SessionFromContext(ctx);
  // The manager compares ids trimmed; the lease must name the job as the turn loop does.
  const std::string id = base::Trimmed(job_id);
  auto [summary, finished] = manager.TryLeaseEvidenceForSession(session, id);
  if (!finished) return;
  if (!ledger->NoteBackgroundLease(session, id)) return;
  ledger->MergeChild(summary);
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace
}  // namespace jobtools_detail

namespace jt = jobtools_detail;

// ---- bash_output -------------------------------------------------------------------------------

std::string bashOutput::Description() const {
  return "Read new output from a background job started with bash(run_in_background=true) or "
         "task(run_in_background=true). Returns the output produced since the last bash_output "
         "call for that job, plus its status (running/done/failed/killed). Does not block.";
}

std::string bashOutput::Schema() const {
  return R"js({"type":"object","properties":{"job_id":{"type":"string","description":"The background job id (e.g. \"bash-1\") returned when it was started."},)js"
         R"js("filter":{"type":"string","description":"Optional regular expression; only matching lines of the new output are returned."}},)js"
         R"js("required":["job_id"]})js";
}

base::Result<std::string> bashOutput::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = jt::decodeBashOutputArgs(raw);
  if (!args) return base::Fail(base::Errorf("invalid args: {}", args.error()));
  if (args->JobID.empty()) return base::Fail(base::NewError("job_id is required"));
  auto manager = jt::managerOf(ctx);
  if (!manager) return base::Fail(manager.error());
  // Compiled before the read: a bad pattern must not cost the model output it has not seen.
  std::unique_ptr<re2::RE2> filter;
  if (!args->Filter.empty()) {
    auto re = jt::compileFilter(args->Filter);
    if (!re) return base::Fail(re.error());
    filter = std::move(*re);
  }

  auto [output, status, found] =
      (*manager)->OutputForSession(jobs::SessionFromContext(ctx), args->JobID);
  if (!found) return base::Fail(base::Errorf("no background job {}", base::Quote(args->JobID)));
  if (status != jobs::kRunning) jt::collectBackgroundEvidence(ctx, **manager, args->JobID);
  if (filter && !output.empty()) output = jt::filterLines(output, *filter);

  std::string out = fmt::format("[{}] {}", args->JobID, status);
  if (jt::isBlank(output)) {
    out += "\n(no new output)";
  } else {
    out += '\n';
    out += output;
  }
  return out;
}

// ---- kill_shell --------------------------------------------------------------------------------

std::string killShell::Description() const {
  return "Terminate a running background job (bash or task) started with run_in_background. A "
         "no-op if the job has already finished or the id is unknown.";
}

std::string killShell::Schema() const {
  return R"js({"type":"object","properties":{"job_id":{"type":"string","description":"The background job id to terminate (e.g. \"bash-1\")."}},)js"
         R"js("required":["job_id"]})js";
}

base::Result<std::string> killShell::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = jt::decodeKillShellArgs(raw);
  if (!args) return base::Fail(base::Errorf("invalid args: {}", args.error()));
  if (args->JobID.empty()) return base::Fail(base::NewError("job_id is required"));
  auto manager = jt::managerOf(ctx);
  if (!manager) return base::Fail(manager.error());
  if ((*manager)->KillForSession(jobs::SessionFromContext(ctx), args->JobID))
    return fmt::format("Killed background job {}.", base::Quote(args->JobID));
  return fmt::format("Background job {} was not running (already finished or unknown).",
                     base::Quote(args->JobID));
}

// ---- wait --------------------------------------------------------------------------------------

std::string waitJob::Description() const {
  return "Block until background jobs finish, then return each job's status and final "
         "output/answer. Use to collect the result of a task(run_in_background) or "
         "bash(run_in_background) before continuing. Omit job_ids to wait for every running job.";
}

std::string waitJob::Schema() const {
  return R"js({"type":"object","properties":{"job_ids":{"type":"array","items":{"type":"string"},"description":"Background job ids to wait for. Omit to wait for every currently-running job."},)js"
         R"js("timeout_seconds":{"type":"integer","minimum":1,"description":"Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish."}}})js";
}

base::Result<std::string> waitJob::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = jt::decodeWaitArgs(raw);
  if (!args) return base::Fail(base::Errorf("invalid args: {}", args.error()));
  auto manager = jt::managerOf(ctx);
  if (!manager) return base::Fail(manager.error());
  // Zero or less means no time limit; a huge value is as good as none.
  const int timeout = static_cast<int>(std::clamp<int64_t>(args->TimeoutSeconds, 0, INT_MAX));
  const std::vector<jobs::Result> results =
      (*manager)->WaitForSession(ctx, jobs::SessionFromContext(ctx), args->JobIDs, timeout);
  if (results.empty()) return std::string("No background jobs to wait for.");

  std::string out;
  for (const jobs::Result& r : results) {
    if (r.Status != jobs::kRunning) jt::collectBackgroundEvidence(ctx, **manager, r.ID);
    if (!out.empty()) out += "\n\n";
    const std::string name = r.Label.empty() ? r.ID : fmt::format("{} ({})", r.ID, r.Label);
    out += fmt::format("[{}] {}", name, r.Status);
    if (!jt::isBlank(r.Output)) {
      out += '\n';
      out += r.Output;
    }
  }
  return out;
}

}  // namespace kestovan::tool::builtin
