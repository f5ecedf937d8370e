// Redaction of secrets in text that is logged, shown, written into diagnostics or sent to a model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/types.h"

namespace kestovan::secrets {

// Masks secrets inside free text: user info of URLs, values of credential-like keys
// ("api_key=...", "Authorization: Bearer ..."), cookie values, bearer tokens and well-known token
// forms (vendor API keys, access tokens, AWS key ids, JSON Web Tokens). Long values keep their
// first and last bytes around asterisks; short ones become "[redacted]". Idempotent.
// Has the signature base::log::SetRedactor expects.
std::string Redact(std::string_view text);

// Redact plus a stricter pass that hides whole values ("****"): labelled values, partial masks and
// long runs that look random (a digit, or mixed-case letters).
std::string RedactCredentials(std::string_view text);

// RedactCredentials of the error's message; "" for no error.
std::string RedactError(const base::Error& err);

// A copy of the message with every free-text field redacted: the content in all its forms (model
// view, as entered, legacy provider form), reasoning, the original of an edited message, tool
// call arguments and diffs, memory citation notes. The input is not modified.
provider::Message RedactMessage(const provider::Message& m);
std::vector<provider::Message> RedactMessages(const std::vector<provider::Message>& msgs);

}  // namespace kestovan::secrets
