// The install tool's records: JSON forms, decoding, the fixed patterns.
#include "installsource/records.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_decode.h"
#include "base/json_put.h"

namespace kestovan::installsource {

using base::Json;
using base::jsondecode::DecodeBool;
using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeOptionalBool;
using base::jsondecode::DecodeString;
using base::jsondecode::DecodeStringList;
using base::jsondecode::DecodeStringMap;
using base::jsondecode::Field;

namespace {

// Members left out when empty, zero or false.
void putRecordMap(Json& out, const char* key, const StringMap& v) {
  if (v.empty()) return;
  // Json writes keys in the order they were added, so the sorted walk below also fixes the order
  // of the text: a map holding Z and A is written as {"A":...,"Z":...}.
  Json m = Json::object();
  for (const auto& [k, val] : v) m[k] = val;  // std::map: keys already sorted
  out[key] = std::move(m);
}

// The decoder's path for a member of a record, as Go's decoder names it.
std::string recordFieldPath(std::string_view record, std::string_view key) {
  // For record "request" and key "apply" this gives "Go struct field request.apply", which ends up
  // inside a message such as "json: cannot unmarshal string into Go struct field request.apply of
  // type bool". The texts are compared literally in the tests, so spacing and wording matter.
  return "Go struct field " + std::string(record) + "." + std::string(key);
}

// A JSON text that must hold an object (or null) for a record.
base::Result<Json> parseRecordText(std::string_view text, std::string_view type) {
  // A syntax error is handed on as the parser reported it. Only a well-formed text of the wrong
  // shape gets a type error built here.
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return parsed;
  // null is let through on purpose: the callers then find no members and return a record of
  // defaults. An array such as [1] stops here with "Go value of type" and the record name passed
  // in.
  if (!parsed->is_null() && !parsed->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*parsed, "Go value", type));
  }
  return parsed;
}

// Decodes the list of skipped capabilities with three outcomes for the old content of out: a
// missing key leaves it alone, null empties it, and an array replaces it as a whole. A wrong type
// inside an element is reported under CompatibilityIssue, not under the path of the list.
base::Error decodeSkippedIssues(const Json* v, std::vector<pluginpkg::CompatibilityIssue>& out,
                                std::string_view path) {
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array())
    return base::jsondecode::TypeError(*v, path, "[]pluginpkg.CompatibilityIssue");
  // Built aside and moved into out at the end, so a bad element halfway through leaves out as it
  // was.
  std::vector<pluginpkg::CompatibilityIssue> list;
  for (const Json& item : *v) {
    pluginpkg::CompatibilityIssue issue;
    // A null element passes and is kept as an issue with three empty strings, so the list has as
    // many entries as the JSON array.
    if (!item.is_null() && !item.is_object()) {
      return base::jsondecode::TypeError(item, path, "pluginpkg.CompatibilityIssue");
    }
    // The chain used by all decoders here: each assignment yields the new err, which counts as
    // true when it holds an error, and || then skips the rest. With both capability and path of a
    // wrong type, only capability is reported. If every step succeeds, err is left empty.
    base::Error err;
    (err = DecodeString(Field(item, "capability"), issue.Capability,
                        "Go struct field CompatibilityIssue.capability")) ||
        (err = DecodeString(Field(item, "path"), issue.Path,
                            "Go struct field CompatibilityIssue.path")) ||
        (err = DecodeString(Field(item, "reason"), issue.Reason,
                            "Go struct field CompatibilityIssue.reason"));
    if (err) return err;
    list.push_back(std::move(issue));
  }
  out = std::move(list);
  return {};
}

// Missing and null both leave the counts as they are. A failure may come after earlier counts were
// already stored, so out must not be used once an error is returned; DecodeResponse drops its
// whole record in that case.
base::Error decodeKindTally(const Json* v, kindTally& out, std::string_view path) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return base::jsondecode::TypeError(*v, path, "installsource.kindTally");
  base::Error err;
  (err = DecodeInt(Field(*v, "skill"), out.Skill, recordFieldPath("kindTally", "skill"))) ||
      (err = DecodeInt(Field(*v, "mcp"), out.MCP, recordFieldPath("kindTally", "mcp"))) ||
      (err = DecodeInt(Field(*v, "plugin"), out.Plugin, recordFieldPath("kindTally", "plugin")));
  return err;
}

// Fills an action from one JSON value, shared by DecodeAction and by the element loop of
// DecodeResponse. A null value leaves the action untouched. Only the serialised members are read,
// so entry, skill, disconnect, preparedRoot and cleanup keep whatever the caller had in them.
base::Error decodeActionRecord(const Json& v, action& a) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::jsondecode::TypeError(v, "Go value", "installsource.action");
  // Binds the record name, so the steps below name just the key: p("kind") is "Go struct field
  // action.kind".
  const auto p = [](std::string_view key) { return recordFieldPath("action", key); };
  // The order of the steps decides which error is seen when several members are wrong: with "kind"
  // and "next" both numbers, only "kind" is reported. A key added to ToJson for an action needs a
  // step here too, or it is lost on the way back.
  base::Error err;
  (err = DecodeString(Field(v, "kind"), a.Kind, p("kind"))) ||
      (err = DecodeString(Field(v, "action"), a.Action, p("action"))) ||
      (err = DecodeString(Field(v, "status"), a.Status, p("status"))) ||
      (err = DecodeString(Field(v, "riskLevel"), a.RiskLevel, p("riskLevel"))) ||
      (err = DecodeStringList(Field(v, "riskReasons"), a.RiskReasons, p("riskReasons"))) ||
      (err = DecodeString(Field(v, "name"), a.Name, p("name"))) ||
      (err = DecodeString(Field(v, "source"), a.Source, p("source"))) ||
      (err = DecodeString(Field(v, "target"), a.Target, p("target"))) ||
      (err = DecodeString(Field(v, "configPath"), a.ConfigPath, p("configPath"))) ||
      (err = DecodeString(Field(v, "scope"), a.Scope, p("scope"))) ||
      (err = DecodeString(Field(v, "mode"), a.Mode, p("mode"))) ||
      (err = DecodeString(Field(v, "transport"), a.Transport, p("transport"))) ||
      (err = DecodeString(Field(v, "url"), a.URL, p("url"))) ||
      (err = DecodeString(Field(v, "command"), a.Command, p("command"))) ||
      (err = DecodeStringList(Field(v, "args"), a.Args, p("args"))) ||
      (err = DecodeStringMap(Field(v, "env"), a.Env, p("env"))) ||
      (err = DecodeStringMap(Field(v, "headers"), a.Headers, p("headers"))) ||
      (err = DecodeStringList(Field(v, "skills"), a.Skills, p("skills"))) ||
      (err = DecodeInt(Field(v, "skillCount"), a.SkillCount, p("skillCount"))) ||
      (err = DecodeStringList(Field(v, "agents"), a.Agents, p("agents"))) ||
      (err = DecodeInt(Field(v, "agentCount"), a.AgentCount, p("agentCount"))) ||
      (err = DecodeStringList(Field(v, "commands"), a.Commands, p("commands"))) ||
      (err = DecodeInt(Field(v, "commandCount"), a.CommandCount, p("commandCount"))) ||
      (err = DecodeString(Field(v, "commit"), a.Commit, p("commit"))) ||
      (err = DecodeString(Field(v, "layout"), a.Layout, p("layout"))) ||
      (err = DecodeString(Field(v, "installRoot"), a.InstallRoot, p("installRoot"))) ||
      (err = DecodeString(Field(v, "canonicalPath"), a.CanonicalPath, p("canonicalPath"))) ||
      (err = DecodeBool(Field(v, "discoverable"), a.Discoverable, p("discoverable"))) ||
      (err = DecodeBool(Field(v, "indexed"), a.Indexed, p("indexed"))) ||
      (err = DecodeInt(Field(v, "toolCount"), a.ToolCount, p("toolCount"))) ||
      (err = DecodeString(Field(v, "compatibility"), a.Compatibility, p("compatibility"))) ||
      (err = DecodeStringList(Field(v, "mappedCapabilities"), a.MappedCapabilities,
                              p("mappedCapabilities"))) ||
      (err = decodeSkippedIssues(Field(v, "skippedCapabilities"), a.SkippedCapabilities,
                                 p("skippedCapabilities"))) ||
      (err = DecodeInt(Field(v, "hookCount"), a.HookCount, p("hookCount"))) ||
      (err = DecodeString(Field(v, "manifestKind"), a.ManifestKind, p("manifestKind"))) ||
      (err = DecodeString(Field(v, "version"), a.Version, p("version"))) ||
      (err = DecodeStringList(Field(v, "warnings"), a.Warnings, p("warnings"))) ||
      (err = DecodeString(Field(v, "error"), a.Error, p("error"))) ||
      (err = DecodeString(Field(v, "next"), a.Next, p("next")));
  return err;
}

}  // namespace

// Starts from a full copy and then clears single fields, so a new internal field is carried along
// unless it is cleared here as well. Clearing affects only the copy: the original keeps its
// cleanup function, which is not run, and its share of the skill. None of the cleared fields is
// read by ToJson, so both write the same text.
action action::publicCopy() const {
  action c = *this;
  c.entry = config::PluginEntry{};
  c.skill.reset();
  c.preparedRoot.clear();
  c.cleanup = nullptr;
  return c;
}

// The statement order is the key order of the text. scopeExplicit is not written, so a request
// that is written and decoded again comes back with it false.
Json ToJson(const request& r) {
  Json out = Json::object();
  base::PutText(out, "op", r.Op);
  base::PutText(out, "source", r.Source);
  base::PutText(out, "kind", r.Kind);
  base::PutTrue(out, "apply", r.Apply);
  base::PutText(out, "scope", r.Scope);
  base::PutText(out, "mode", r.Mode);
  base::PutText(out, "name", r.Name);
  base::PutText(out, "transport", r.Transport);
  base::PutText(out, "command", r.Command);
  base::PutTexts(out, "args", r.Args);
  putRecordMap(out, "env", r.Env);
  putRecordMap(out, "headers", r.Headers);
  base::PutText(out, "tier", r.Tier);
  base::PutTrue(out, "replace", r.Replace);
  // Written whenever it is set, even when false. Absent means true, so leaving out false, as
  // PutTrue does for the other flags, would turn an explicit false into the default.
  if (r.Strict) out["strict"] = *r.Strict;
  base::PutText(out, "planId", r.PlanID);
  return out;
}

// Plain assignments keep the zeros: counts 1, 2 and 0 give {"skill":1,"mcp":2,"plugin":0}.
Json ToJson(const kindTally& k) {
  Json out = Json::object();
  out["skill"] = k.Skill;
  out["mcp"] = k.MCP;
  out["plugin"] = k.Plugin;
  return out;
}

// The first four keys are assigned directly, so they appear even as "". The helpers after them
// drop empty values, which loses nothing: a missing key decodes to the same empty string, zero or
// false that a new action starts with. Moving a statement changes the key order and thus the
// written bytes.
Json ToJson(const action& a) {
  Json out = Json::object();
  out["kind"] = a.Kind;
  out["action"] = a.Action;
  out["status"] = a.Status;
  out["riskLevel"] = a.RiskLevel;
  base::PutTexts(out, "riskReasons", a.RiskReasons);
  base::PutText(out, "name", a.Name);
  base::PutText(out, "source", a.Source);
  base::PutText(out, "target", a.Target);
  base::PutText(out, "configPath", a.ConfigPath);
  base::PutText(out, "scope", a.Scope);
  base::PutText(out, "mode", a.Mode);
  base::PutText(out, "transport", a.Transport);
  base::PutText(out, "url", a.URL);
  base::PutText(out, "command", a.Command);
  base::PutTexts(out, "args", a.Args);
  putRecordMap(out, "env", a.Env);
  putRecordMap(out, "headers", a.Headers);
  base::PutTexts(out, "skills", a.Skills);
  base::PutNumber(out, "skillCount", a.SkillCount);
  base::PutTexts(out, "agents", a.Agents);
  base::PutNumber(out, "agentCount", a.AgentCount);
  base::PutTexts(out, "commands", a.Commands);
  base::PutNumber(out, "commandCount", a.CommandCount);
  base::PutText(out, "commit", a.Commit);
  base::PutText(out, "layout", a.Layout);
  base::PutText(out, "installRoot", a.InstallRoot);
  base::PutText(out, "canonicalPath", a.CanonicalPath);
  base::PutTrue(out, "discoverable", a.Discoverable);
  base::PutTrue(out, "indexed", a.Indexed);
  base::PutNumber(out, "toolCount", a.ToolCount);
  base::PutText(out, "compatibility", a.Compatibility);
  base::PutTexts(out, "mappedCapabilities", a.MappedCapabilities);
  // Guarded here because the assignment below would otherwise create the key for an empty list
  // too.
  if (!a.SkippedCapabilities.empty()) {
    // The package layer writes the issue records; only its "skipped" list is taken.
    pluginpkg::Compatibility issues;
    issues.Skipped = a.SkippedCapabilities;
    out["skippedCapabilities"] = pluginpkg::CompatibilityJson(issues)["skipped"];
  }
  base::PutNumber(out, "hookCount", a.HookCount);
  base::PutText(out, "manifestKind", a.ManifestKind);
  base::PutText(out, "version", a.Version);
  base::PutTexts(out, "warnings", a.Warnings);
  base::PutText(out, "error", a.Error);
  base::PutText(out, "next", a.Next);
  return out;
}

Json ToJson(const response& r) {
  Json out = Json::object();
  out["ok"] = r.OK;
  out["status"] = r.Status;
  out["op"] = r.Op;
  out["applied"] = r.Applied;
  out["source"] = r.Source;
  base::PutText(out, "name", r.Name);
  out["kind"] = r.Kind;
  out["kinds"] = ToJson(r.Kinds);
  out["scope"] = r.Scope;
  out["mode"] = r.Mode;
  base::PutText(out, "planId", r.PlanID);
  // An empty list is written as null, neither as [] nor left out. DecodeResponse reads null back
  // as no actions.
  if (r.Actions.empty()) {
    out["actions"] = nullptr;
  } else {
    Json list = Json::array();
    for (const action& a : r.Actions) list.push_back(ToJson(a));
    out["actions"] = std::move(list);
  }
  base::PutTexts(out, "warnings", r.Warnings);
  base::PutText(out, "error", r.Error);
  base::PutText(out, "next", r.Next);
  return out;
}

// Stores values as they stand, with no trimming and no check of the words used; scopeExplicit
// stays false. Members of other names are never looked up and so do no harm. On a wrong type the
// half-filled record is dropped and only the error is returned.
base::Result<request> DecodeRequest(std::string_view text) {
  auto parsed = parseRecordText(text, "installsource.request");
  if (!parsed) return base::Fail(parsed.error());
  // Refers into parsed, which must stay alive until the last member has been read.
  const Json& v = *parsed;
  request r;
  const auto p = [](std::string_view key) { return recordFieldPath("request", key); };
  base::Error err;
  (err = DecodeString(Field(v, "op"), r.Op, p("op"))) ||
      (err = DecodeString(Field(v, "source"), r.Source, p("source"))) ||
      (err = DecodeString(Field(v, "kind"), r.Kind, p("kind"))) ||
      (err = DecodeBool(Field(v, "apply"), r.Apply, p("apply"))) ||
      (err = DecodeString(Field(v, "scope"), r.Scope, p("scope"))) ||
      (err = DecodeString(Field(v, "mode"), r.Mode, p("mode"))) ||
      (err = DecodeString(Field(v, "name"), r.Name, p("name"))) ||
      (err = DecodeString(Field(v, "transport"), r.Transport, p("transport"))) ||
      (err = DecodeString(Field(v, "command"), r.Command, p("command"))) ||
      (err = DecodeStringList(Field(v, "args"), r.Args, p("args"))) ||
      (err = DecodeStringMap(Field(v, "env"), r.Env, p("env"))) ||
      (err = DecodeStringMap(Field(v, "headers"), r.Headers, p("headers"))) ||
      (err = DecodeString(Field(v, "tier"), r.Tier, p("tier"))) ||
      (err = DecodeBool(Field(v, "replace"), r.Replace, p("replace"))) ||
      (err = DecodeOptionalBool(Field(v, "strict"), r.Strict, p("strict"))) ||
      (err = DecodeString(Field(v, "planId"), r.PlanID, p("planId")));
  if (err) return base::Fail(err);
  return r;
}

// Takes a value that is already parsed, unlike the two decoders that take text. null gives an
// action of defaults.
base::Result<action> DecodeAction(const Json& v) {
  action a;
  if (base::Error err = decodeActionRecord(v, a)) return base::Fail(err);
  return a;
}

// Works in two stages: first the plain members and the tally, then the action list. A wrong type
// in "next" is therefore reported ahead of one inside "actions", although "actions" comes earlier
// in the written text.
base::Result<response> DecodeResponse(std::string_view text) {
  auto parsed = parseRecordText(text, "installsource.response");
  if (!parsed) return base::Fail(parsed.error());
  const Json& v = *parsed;
  response r;
  const auto p = [](std::string_view key) { return recordFieldPath("response", key); };
  base::Error err;
  (err = DecodeBool(Field(v, "ok"), r.OK, p("ok"))) ||
      (err = DecodeString(Field(v, "status"), r.Status, p("status"))) ||
      (err = DecodeString(Field(v, "op"), r.Op, p("op"))) ||
      (err = DecodeBool(Field(v, "applied"), r.Applied, p("applied"))) ||
      (err = DecodeString(Field(v, "source"), r.Source, p("source"))) ||
      (err = DecodeString(Field(v, "name"), r.Name, p("name"))) ||
      (err = DecodeString(Field(v, "kind"), r.Kind, p("kind"))) ||
      (err = decodeKindTally(Field(v, "kinds"), r.Kinds, p("kinds"))) ||
      (err = DecodeString(Field(v, "scope"), r.Scope, p("scope"))) ||
      (err = DecodeString(Field(v, "mode"), r.Mode, p("mode"))) ||
      (err = DecodeString(Field(v, "planId"), r.PlanID, p("planId"))) ||
      (err = DecodeStringList(Field(v, "warnings"), r.Warnings, p("warnings"))) ||
      (err = DecodeString(Field(v, "error"), r.Error, p("error"))) ||
      (err = DecodeString(Field(v, "next"), r.Next, p("next")));
  if (err) return base::Fail(err);
  // A missing key and null both leave the list empty, matching the null that ToJson writes when
  // there are no actions.
  if (const Json* list = Field(v, "actions"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(base::jsondecode::TypeError(*list, p("actions"), "[]installsource.action"));
    }
    for (const Json& item : *list) {
      action a;
      // One bad element fails the whole response, so a caller never gets a shortened list. A null
      // element is kept as an action of defaults.
      if (base::Error e = decodeActionRecord(item, a)) return base::Fail(e);
      r.Actions.push_back(std::move(a));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Fixed patterns.

const re2::RE2& namePattern() {
  // Compiled on the first call and kept for the rest of the run; the language makes this first
  // initialisation safe across threads. Inside the brackets the dot is a plain dot, and the hyphen
  // stands last so that it is not read as a range.
  static const re2::RE2 re("^[a-zA-Z0-9._-]+$");
  return re;
}

bool matchesNamePattern(std::string_view s) {
  // PartialMatch would accept a match anywhere, so the anchors in the pattern are what makes it
  // cover the whole text. In RE2 the $ here matches only at the very end, so "a\n" is refused.
  // Passing pointer and size avoids a copy and needs no terminating zero.
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), namePattern());
}

const re2::RE2& commitPattern() {
  // Exactly 40 hex digits in either letter case, so a shortened id of 16 digits does not match.
  static const re2::RE2 re("^[0-9a-fA-F]{40}$");
  return re;
}

bool isFullCommitID(std::string_view s) {
  // Relies on both anchors in the same way: without them, 41 hex digits would pass because 40 of
  // them match.
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), commitPattern());
}

}  // namespace kestovan::installsource
