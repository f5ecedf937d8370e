// The write side of confinement, which asks the user (through the tool contract's approver) before
// a managed configuration file outside the writable roots is written.
#include "base/format.h"
#include "tool/builtin/confine.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// Refusals are returned as errors that the model reads, so their texts say what to do next. The
// session permission is looked up before the prompt, which spares the user a repeated question.
base::Error approve(const base::Context& ctx, std::string_view path) {
  std::shared_ptr<ConfigWriteApprover> approver = ConfigWriteApproverFrom(ctx);
  if (!approver) {
    return base::NewError(fmt::format(
        "path {} is a Kestovan-managed config file outside the writable roots; writing it "
        "requires interactive user approval, which this session cannot provide. Ask the user to "
        "retry in an interactive session, or to add the directory to [sandbox] allow_write in "
        "kestovan.toml",
        base::Quote(path)));
  }
  ConfigWriteRequest req{std::string(path)};
  // Remembering session permissions is optional for an approver: one that does not implement the
  // checker is simply asked.
  if (auto* checker = dynamic_cast<ConfigWriteSessionChecker*>(approver.get());
      checker != nullptr && checker->ManagedConfigWriteSessionAllowed(ctx, req)) {
    return {};
  }
  auto decision = approver->ApproveManagedConfigWrite(ctx, req);
  // A failed prompt counts as a refusal, never as consent.
  if (!decision) return decision.error();
  if (decision->Approved) return {};
  // A reason of blanks would give an empty-looking error, so it falls through to the stock text.
  if (!base::TrimSpace(decision->Reason).empty()) return base::NewError(decision->Reason);
  return base::NewError(
      "the user declined this Kestovan config write — do not retry it; ask how they would like "
      "to proceed.");
}

base::Error confineWrite(const base::Context& ctx, const std::vector<std::string>& roots,
                         const ManagedConfigPaths& managed, const SessionDataDuved& guard,
                         std::string_view path) {
  base::Error refused = confine(roots, path);
  if (!refused) return guard.Check(path);
  if (!managed.Match(path)) return refused;
  // The guard runs before the prompt, so the user is not asked about a write that would be refused
  // anyway.
  if (base::Error err = guard.Check(path)) return err;
  return approve(ctx, path);
}

base::Error confinePreview(const std::vector<std::string>& roots, const ManagedConfigPaths& managed,
                           std::string_view path, const SessionDataDuved& guard) {
  base::Error refused = confine(roots, path);
  // Both allowed cases still pass the guard; approval is left to confineWrite.
  if (!refused || managed.Match(path)) return guard.Check(path);
  return refused;
}

}  // namespace kestovan::tool::builtin
