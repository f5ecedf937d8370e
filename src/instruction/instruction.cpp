#include "instruction/instruction.h"

#include <memory>
#include <utility>

namespace kestovan::instruction {
namespace {

inline const base::ContextKey kVerifyChecksKey{"instruction.verify-checks"};

}  // namespace

base::Context WithVerifyChecks(const base::Context& ctx, std::vector<VerifyCheck> checks) {
  return base::WithValue(ctx, kVerifyChecksKey,
                         std::make_shared<const std::vector<VerifyCheck>>(std::move(checks)));
}

std::optional<std::vector<VerifyCheck>> FromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::vector<VerifyCheck>>(ctx, kVerifyChecksKey);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace kestovan::instruction
