// Turn error explanation: the error a failed turn reports in its turn_done event, with known
// provider failures (a broken or dropped model stream, an HTTP error reply, an authentication
// failure, a vendor's content-safety rejection) turned into one readable text in the interface
// language, followed by the vendor's reason, the trace id and the tool context on further lines.
//
// An explained error holds only its text; it does not wrap the provider error. Every other error
// (cancellation, expired deadlines, internal errors) is returned as it was, so callers that
// inspect it still find it. The explained text passes through credential redaction before it
// leaves here, since vendors echo request details (keys included) in their bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "i18n/i18n.h"
#include "provider/errors.h"

namespace kestovan::control {

// The explained error in the current interface language (i18n::Current()); err itself when it
// is no known provider failure; no error for no error.
base::Error explainError(const base::Error& err);
// The same with the texts of catalogue m.
base::Error explainError(const base::Error& err, const i18n::Messages& m);

// The extra lines of an HTTP error reply, joined by line feeds: the vendor's reason from the
// body, "Trace ID: <id>" (trimmed, cut to 200 code points plus "…"), the tool context. Each line
// only when not empty; "" when none. Not redacted.
std::string apiErrorReason(const provider::APIError& e);

// The content-safety rejection text for a 422 reply whose body carries a vendor's sensitive
// content marker ("input new_sensitive", "output new_sensitive", in any letter case) or, from a
// provider whose name contains "minimax", the error code 1026 or 1027 standing alone. "" for
// anything else, null included.
std::string providerContentSafetyMessage(const provider::APIError* e);
std::string providerContentSafetyMessage(const provider::APIError* e, const i18n::Messages& m);

// The vendor's reason in a reply body: "error"."message" of a JSON body, else
// "base_resp"."status_msg", else (also when the body is no such JSON) the whole body; cut to 800
// code points plus "…". "" for an empty body.
std::string providerBodyReason(std::string_view body);

}  // namespace kestovan::control
