/*
 * Counts failed write calls by what they tried to do and refuses a call whose intent has already
 * failed twice in the same way. Each call is reduced to a signature, the key into the agent's
 * repeat_failure_counts_, whose records hold the count, the failure class and the paths.
 * RecordRepeatFailure fills that map, RepeatedFailureBlock consults it and
 * ClearRepeatFailuresAfterMutation thins it out. All three resolve paths against the agent's
 * write_workspace_root_, so a relative and an absolute spelling of one file meet in the same
 * record.
 */
#include "agent/repeatfail.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/guards.h"
#include "base/format.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "paths/paths.h"

namespace kestovan::agent {

namespace {

bool isEditTool(std::string_view tool) { return tool == "edit_file" || tool == "multi_edit"; }

// A string member: "" when absent or null, none when of another type.
std::optional<std::string> stringMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // A wrong type must stay distinct from "", or an unreadable call would pass for one with an
  // empty anchor.
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent, null and false all read as false, which gives them the same signature later; only a
// value of another type makes the call unreadable.
std::optional<bool> boolMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The path as the signature names it: normalised, or as given when that leaves nothing.
std::string signaturePath(const std::string& path, std::string_view root) {
  // With root "/w", "src/a.cpp" becomes "/w/src/a.cpp". A blank path normalises to an empty list,
  // hence the fallback.
  std::vector<std::string> norm = normalizeRepeatFailurePaths({path}, root);
  return norm.empty() ? path : norm.front();
}

// The anchors-only form of an edit call's arguments; none when they do not read.
std::optional<std::string> editIntent(std::string_view name, std::string_view args,
                                      std::string_view root) {
  auto v = base::ParseJson(args);
  if (!v || !v->is_object()) return std::nullopt;
  auto path = stringMember(*v, "path");
  if (!path) return std::nullopt;
  base::Json intent = base::Json::object();
  intent["path"] = signaturePath(*path, root);
  if (name == "edit_file") {
    auto old = stringMember(*v, "old_string");
    if (!old) return std::nullopt;
    // Only the anchor goes in, so a retry that merely rewords the replacement text still meets the
    // earlier record.
    intent["old_string"] = *old;
  } else {
    base::Json edits = base::Json::array();
    // Missing or null edits leave an empty array and still produce a signature; a non-array gives
    // up on the call.
    if (auto it = v->find("edits"); it != v->end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      for (const auto& e : *it) {
        if (!e.is_object()) return std::nullopt;
        auto old = stringMember(e, "old_string");
        auto all = boolMember(e, "replace_all");
        if (!old || !all) return std::nullopt;
        base::Json one = base::Json::object();
        one["old_string"] = *old;
        // Written only when true, so an explicit false and an omitted flag compare equal.
        if (*all) one["replace_all"] = true;
        edits.push_back(std::move(one));
      }
    }
    intent["edits"] = std::move(edits);
  }
  // The NUL keeps the tool name apart from the JSON. It is built by count because a "\0" literal
  // would be appended as an empty string.
  return std::string(name) + std::string(1, '\0') + base::CompactJson(intent);
}

}  // namespace

std::string repeatFailureErrorClass(std::string_view tool, std::string_view err) {
  if (err.empty()) return "";
  // Without a newline find gives npos, and substr then takes the whole text.
  const std::string_view line = err.substr(0, err.find('\n'));
  if (isEditTool(tool)) {
    if (line.find("old_string not found") != std::string_view::npos) {
      return std::string(kOldStringNotFound);
    }
    if (line.find("old_string is not unique") != std::string_view::npos) {
      return std::string(kOldStringNotUnique);
    }
  }
  // The full line is the class here, so a message that differs in a single number counts as a
  // different failure.
  return std::string(line);
}

bool repeatFailureNeedsRecheck(std::string_view tool, std::string_view err_class) {
  return isEditTool(tool) && (err_class == kOldStringNotFound || err_class == kOldStringNotUnique);
}

std::vector<std::string> normalizeRepeatFailurePaths(const std::vector<std::string>& paths,
                                                     std::string_view root) {
  std::vector<std::string> out;
  for (const std::string& raw : paths) {
    const std::string_view p = base::TrimSpace(raw);
    if (p.empty()) continue;
    std::string abs;
    if (paths::IsAbs(p)) {
      abs = paths::CleanPath(p);
    } else if (!root.empty()) {
      abs = paths::Join({root, p});
    } else if (auto r = paths::Abs(p)) {
      abs = std::move(*r);
    } else {
      abs = paths::CleanPath(p);
    }
    // Compared after normalising, so "a.txt" and "/w/a.txt" under root "/w" leave one entry, at
    // the place of the first.
    if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(std::move(abs));
  }
  return out;
}

std::optional<repeatFailureIntent> repeatFailureSignature(const tool::Tool* t,
                                                          const provider::ToolCall& call,
                                                          std::string_view root) {
  // A null tool is not taken for a reader; its call goes on to be signed.
  if (t && t->ReadOnly()) return std::nullopt;
  repeatFailureIntent out;
  if (isEditTool(call.Name)) {
    auto sig = editIntent(call.Name, call.Arguments, root);
    // No signature means the call is neither counted nor refused.
    if (!sig) return std::nullopt;
    out.sig = std::move(*sig);
  } else {
    auto sig = repeatSuccessSignature(t, call);
    if (!sig) return std::nullopt;
    out.sig = std::move(*sig);
  }
  out.paths = normalizeRepeatFailurePaths(
      evidence::ReceiptFromToolCall(call.Name, call.Arguments, false, false).Paths, root);
  return out;
}

bool repeatFailurePathsOverlap(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      // Tested both ways, so "/w/src" and "/w/src/a.cpp" overlap whichever list holds the folder.
      // An empty list overlaps nothing.
      if (pathWithinFold(x, y) || pathWithinFold(y, x)) return true;
    }
  }
  return false;
}

std::string repeatedFailureText(std::string_view name, int count, bool state_recheck) {
  if (state_recheck) {
    return fmt::format(
        "blocked: [loop guard] {} has already failed {} times while the same write intent "
        "remained invalid with the same failure class. Re-reading alone cannot make the same "
        "stale anchor succeed. Rebuild the edit from the current file contents with a new "
        "old_string, use multi_edit for related changes, or explain the blocker in your final "
        "answer.",
        base::Quote(name), count);
  }
  return fmt::format(
      "blocked: [loop guard] {} has already failed {} times with the same write intent and "
      "failure class. Change the write conditions or use a different approach instead of "
      "retrying the same call, or explain the blocker in your final answer.",
      base::Quote(name), count);
}

// ---- The agent's records -----------------------------------------------------------------------

std::optional<std::string> Seams::RepeatedFailureBlock(Agent& a, const tool::ToolPtr& t,
                                                       const provider::ToolCall& call) {
  auto intent = repeatFailureSignature(t.get(), call, a.write_workspace_root_);
  if (!intent) return std::nullopt;
  auto it = a.repeat_failure_counts_.find(intent->sig);
  // Two failures are let through; from the third attempt on, count is at least 2 and the call can
  // be refused.
  if (it == a.repeat_failure_counts_.end() || it->second.count < 2) return std::nullopt;
  const repeatFailureRecord& rec = it->second;
  if (repeatFailureNeedsRecheck(call.Name, rec.errClass)) {
    // An edit tool that offers no preview is refused on the count alone.
    if (const auto* previewer = dynamic_cast<const tool::Previewer*>(t.get())) {
      // The file may have changed so that the edit applies now, or fails differently.
      auto preview = previewer->Preview(call.Arguments);
      if (preview ||
          repeatFailureErrorClass(call.Name, preview.error().Message()) != rec.errClass) {
        // Erasing ends the life of rec and it, so return follows at once. The edit starts again
        // from zero failures.
        a.repeat_failure_counts_.erase(it);
        return std::nullopt;
      }
    }
  }
  return repeatedFailureText(call.Name, rec.count, rec.recheck);
}

void Seams::RecordRepeatFailure(Agent& a, const tool::ToolPtr& t, const base::Error& err,
                                const provider::ToolCall& call) {
  auto intent = repeatFailureSignature(t.get(), call, a.write_workspace_root_);
  if (!intent) return;
  std::string cls = repeatFailureErrorClass(call.Name, err ? err.Message() : std::string());
  repeatFailureRecord& rec = a.repeat_failure_counts_[intent->sig];
  // The zero check catches a record that operator[] has just created, whose empty class could
  // equal an empty cls. A changed class restarts the count: not found, not found, not unique gives
  // 1, 2, 1.
  if (rec.count == 0 || rec.errClass != cls) {
    rec = repeatFailureRecord{};
    // Must come before cls is moved from on the next line.
    rec.recheck = repeatFailureNeedsRecheck(call.Name, cls);
    rec.errClass = std::move(cls);
    rec.paths = std::move(intent->paths);
  }
  ++rec.count;
}

void Seams::ClearRepeatFailuresAfterMutation(Agent& a, std::string_view name, std::string_view args,
                                             bool read_only) {
  if (a.repeat_failure_counts_.empty()) return;
  const std::vector<std::string> touched = normalizeRepeatFailurePaths(
      evidence::ReceiptFromToolCall(name, args, true, read_only).Paths, a.write_workspace_root_);
  std::erase_if(a.repeat_failure_counts_, [&](const auto& kv) {
    const repeatFailureRecord& rec = kv.second;
    if (rec.recheck) return false;  // re-validated by the preview instead
    // A write that names no paths may have changed anything, so it clears every record not marked
    // for recheck.
    if (touched.empty()) return true;
    // A record without paths cannot be matched to the touched files and therefore stays.
    return !rec.paths.empty() && repeatFailurePathsOverlap(rec.paths, touched);
  });
}

}  // namespace kestovan::agent
