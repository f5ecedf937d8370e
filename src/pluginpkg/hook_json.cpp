// The JSON form of one manifest hook. Reading records whether the object had an "args" key at all
// (null and [] included), because with that key the hook runner executes the command directly;
// writing keeps that fact by always emitting "args" for such a hook.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_decode.h"
#include "config/mcp/json.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

constexpr std::string_view kHookType = "pluginpkg.Hook";

}  // namespace

base::Result<Hook> DecodeHook(const base::Json& v) {
  using config::mcpjson::FieldOf;
  namespace jd = base::jsondecode;
  Hook h;
  // null leaves the hook as it is, like any other record.
  if (v.is_null()) return h;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Go value", kHookType));
  base::Error err;
  (err = jd::DecodeString(FieldOf(v, "match"), h.Match, "Go struct field Hook.match")) ||
      (err = jd::DecodeString(FieldOf(v, "command"), h.Command, "Go struct field Hook.command")) ||
      (err = jd::DecodeStringList(FieldOf(v, "args"), h.Args, "Go struct field Hook.args")) ||
      (err = jd::DecodeString(FieldOf(v, "contextFile"), h.ContextFile,
                              "Go struct field Hook.contextFile")) ||
      (err = jd::DecodeBool(FieldOf(v, "shellCommand"), h.ShellCommand,
                            "Go struct field Hook.shellCommand")) ||
      (err = jd::DecodeString(FieldOf(v, "shell"), h.Shell, "Go struct field Hook.shell")) ||
      (err = jd::DecodeBool(FieldOf(v, "async"), h.Async, "Go struct field Hook.async")) ||
      (err = jd::DecodeString(FieldOf(v, "payloadFormat"), h.PayloadFormat,
                              "Go struct field Hook.payloadFormat")) ||
      (err = jd::DecodeString(FieldOf(v, "description"), h.Description,
                              "Go struct field Hook.description")) ||
      (err = jd::DecodeInt(FieldOf(v, "timeout"), h.Timeout, "Go struct field Hook.timeout")) ||
      (err = jd::DecodeString(FieldOf(v, "cwd"), h.Cwd, "Go struct field Hook.cwd")) ||
      (err = jd::DecodeStringMap(FieldOf(v, "env"), h.Env, "Go struct field Hook.env"));
  if (err) return base::Fail(err);
  h.ArgsSet = FieldOf(v, "args") != nullptr;
  return h;
}

base::Result<Hook> UnmarshalHook(std::string_view json) {
  auto parsed = base::ParseJsonKeepNumbers(json);
  if (!parsed) return base::Fail(parsed.error());
  return DecodeHook(*parsed);
}

std::string MarshalHook(const Hook& h) {
  base::Json o = base::Json::object();
  if (!h.Match.empty()) o["match"] = h.Match;
  if (!h.Command.empty()) o["command"] = h.Command;
  // With ArgsSet the key is always written, an absent list as [].
  if (!h.Args.empty() || h.ArgsSet) o["args"] = h.Args;
  if (!h.ContextFile.empty()) o["contextFile"] = h.ContextFile;
  if (h.ShellCommand) o["shellCommand"] = true;
  if (!h.Shell.empty()) o["shell"] = h.Shell;
  if (h.Async) o["async"] = true;
  if (!h.PayloadFormat.empty()) o["payloadFormat"] = h.PayloadFormat;
  if (!h.Description.empty()) o["description"] = h.Description;
  if (h.Timeout != 0) o["timeout"] = h.Timeout;
  if (!h.Cwd.empty()) o["cwd"] = h.Cwd;
  if (!h.Env.empty()) o["env"] = h.Env;
  // A hook read with an "args" key is written with its keys sorted, as a map of its members.
  base::JsonWriteOptions opts;
  opts.sort_keys = h.ArgsSet;
  return base::WriteJson(o, opts);
}

}  // namespace kestovan::pluginpkg
