#include "memory/policy.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/unicode.h"
#include "memory/tools.h"
#include "secrets/redact.h"

namespace kestovan::memory {

namespace {

bool policyBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// Whether the request's name, title, description or body holds something that must not be
// written without a human: anything the redactor masks, an e-mail address, a private key block.
bool rememberRequestSensitive(const rememberRequest& req) {
  const std::string text = req.name + "\n" + req.title + "\n" + req.description + "\n" + req.body;
  if (secrets::Redact(text) != text) return true;
  if (RE2::PartialMatch(text, emailPattern())) return true;
  const std::string upper = base::ToUpperASCII(text);
  return upper.find("BEGIN PRIVATE KEY") != std::string::npos ||
         upper.find("BEGIN OPENSSH PRIVATE KEY") != std::string::npos;
}

// Whether a fact of either folder already has the name, or the same title or description once
// only letters and digits are compared.
bool rememberRequestOverlaps(const Store& store, const rememberRequest& req,
                             std::string_view name) {
  const std::string title = normalizedRecallTitle(req.title);
  const std::string description = normalizedRecallTitle(req.description);
  for (const Memory& m : store.ListAll()) {
    if (slug(m.Name) == name) return true;
    if (!title.empty() && normalizedRecallTitle(m.Title) == title) return true;
    if (!description.empty() && normalizedRecallTitle(m.Description) == description) return true;
  }
  return false;
}

}  // namespace

RememberWriteAssessment AssessRememberWrite(const Store& store, std::string_view args) {
  RememberWriteAssessment a;
  auto req = parseRememberRequest(args);
  if (!req) {
    a.Reason = "invalid remember request";
    return a;
  }
  const memoryReference ref = parseMemoryReference(rememberRequestName(*req));
  a.Name = ref.name;
  a.Type = NormalizeType(req->type);
  a.Scope = NormalizeFactScope(req->scope);
  if (ref.scoped) {
    if (!policyBlank(req->scope) && a.Scope != ref.scope) {
      a.Reason = "memory reference scope conflicts with explicit scope";
      return a;
    }
    a.Scope = ref.scope;
  }
  auto refuse = [&](std::string reason) {
    a.Reason = std::move(reason);
    return a;
  };
  if (policyBlank(req->description) || policyBlank(req->body)) {
    return refuse("description and body are required");
  }
  if (store.Dir.empty()) return refuse("project memory store is unavailable");
  const std::string type = base::ToLowerUnicode(base::TrimUnicodeSpace(req->type));
  if (type != "project" && type != "reference") {
    return refuse("only explicitly classified project/reference facts are low-risk");
  }
  if (a.Scope != kScopeProject) return refuse("global memory requires confirmation");
  if (!policyBlank(req->id) || req->expected_revision > 0) {
    return refuse("memory updates require confirmation");
  }
  if (a.Name.empty()) return refuse("memory name cannot be derived");
  if (base::RuneCount(req->body) > kAutoWriteBodyLimit) {
    return refuse("memory body exceeds the automatic-write budget");
  }
  if (rememberRequestSensitive(*req)) return refuse("memory may contain sensitive information");
  if (rememberRequestOverlaps(store, *req, a.Name)) {
    return refuse("an existing memory may already cover this fact");
  }
  a.LowRisk = true;
  a.Reason = "new low-risk project fact";
  return a;
}

}  // namespace kestovan::memory
