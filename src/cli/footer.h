// The status footer's pieces and the turn receipt.
#pragma once

#include <string>
#include <string_view>

#include "event/event.h"
#include "provider/types.h"

namespace kestovan::cli {

// The turn receipt text ("" when there is nothing to show).
std::string renderTurnReceipt(const provider::Usage* usage, const provider::Pricing* pricing,
                              const event::CacheDiagnostics* diagnostics);

// The text in the muted colour when there is colour.
std::string footerValue(std::string_view text);
// The label in the footer label colour, a blank and the value; "" when the value is blank.
std::string footerMetric(std::string_view label, std::string_view value);

}  // namespace kestovan::cli
