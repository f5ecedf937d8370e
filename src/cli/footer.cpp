// The status footer's pieces and the turn receipt.
#include "cli/footer.h"

#include <string>

#include "agent/textsink.h"
#include "base/format.h"
#include "cli/theme.h"

namespace kestovan::cli {

std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics) {
  return agent::FormatUsageLine(usage, pricing, diagnostics);
}

std::string footerValue(std::string_view text) { return colorText(palette().muted, text); }

std::string footerMetric(std::string_view label, std::string_view value) {
  if (base::TrimSpace(value).empty()) return "";
  return colorText(palette().faint, label) + " " + std::string(value);
}

}  // namespace kestovan::cli
