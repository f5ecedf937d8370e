// The JSON form of one manifest hook. Reading records whether the object had an "args" key at all
// (null and [] included), because with that key the hook runner executes the command directly;
// writing keeps that fact by always emitting "args" for such a hook.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_decode.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

constexpr std::string_view kHookType = "pluginpkg.Hook";

}  // namespace

base::Result<Hook> DecodeHook(const base::Json& v) {
  using base::jsondecode::Field;
  namespace jd = base::jsondecode;
  Hook h;
  // null leaves the hook as it is, like any other record.
  if (v.is_null()) return h;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Go value", kHookType));
  base::Error err;
  (err = jd::DecodeString(Field(v, "match"), h.Match, "Hook.match")) ||
      (err = jd::DecodeString(Field(v, "command"), h.Command, "Hook.command")) ||
      (err = jd::DecodeStringList(Field(v, "args"), h.Args, "Hook.args")) ||
      (err = jd::DecodeString(Field(v, "contextFile"), h.ContextFile, "Hook.contextFile")) ||
      (err = jd::DecodeBool(Field(v, "shellCommand"), h.ShellCommand, "Hook.shellCommand")) ||
      (err = jd::DecodeString(Field(v, "shell"), h.Shell, "Hook.shell")) ||
      (err = jd::DecodeBool(Field(v, "async"), h.Async, "Hook.async")) ||
      (err = jd::DecodeString(Field(v, "payloadFormat"), h.PayloadFormat, "Hook.payloadFormat")) ||
      (err = jd::DecodeString(Field(v, "description"), h.Description, "Hook.description")) ||
      (err = jd::DecodeInt(Field(v, "timeout"), h.Timeout, "Hook.timeout")) ||
      (err = jd::DecodeString(Field(v, "cwd"), h.Cwd, "Hook.cwd")) ||
      (err = jd::DecodeStringMap(Field(v, "env"), h.Env, "Hook.env"));
  if (err) return base::Fail(err);
  h.ArgsSet = Field(v, "args") != nullptr;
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
