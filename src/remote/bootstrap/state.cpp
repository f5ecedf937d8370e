#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/json_decode.h"
#include "remote/bootstrap/bootstrap.h"
#include "store/naming.h"

namespace kestovan::remote::bootstrap {
namespace {

using base::jsondecode::DecodeInt;
using base::jsondecode::DecodeString;
using base::jsondecode::Field;

std::string fieldPath(std::string_view key) {
  return "Go struct field ServeState." + std::string(key);
}

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(trimTrailingSlashes(dir));
  out += '/';
  out += name;
  return out;
}

}  // namespace

base::Json ToJson(const ServeState& s) {
  base::Json out = base::Json::object();
  out["pid"] = s.PID;
  out["addr"] = s.Addr;
  out["workspace"] = s.Workspace;
  if (!s.Version.empty()) out["version"] = s.Version;
  out["token_file"] = s.TokenFile;
  if (!s.LogFile.empty()) out["log_file"] = s.LogFile;
  if (s.StartedAt != 0) out["started_at"] = s.StartedAt;
  return out;
}

base::Result<ServeState> UnmarshalState(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  ServeState s;
  if (parsed->is_null()) return s;
  if (!parsed->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*parsed, "Go value", "bootstrap.ServeState"));
  }
  const base::Json& j = *parsed;
  base::Error err;
  if ((err = DecodeInt(Field(j, "pid"), s.PID, fieldPath("pid"))) ||
      (err = DecodeString(Field(j, "addr"), s.Addr, fieldPath("addr"))) ||
      (err = DecodeString(Field(j, "workspace"), s.Workspace, fieldPath("workspace"))) ||
      (err = DecodeString(Field(j, "version"), s.Version, fieldPath("version"))) ||
      (err = DecodeString(Field(j, "token_file"), s.TokenFile, fieldPath("token_file"))) ||
      (err = DecodeString(Field(j, "log_file"), s.LogFile, fieldPath("log_file"))) ||
      (err = DecodeInt(Field(j, "started_at"), s.StartedAt, fieldPath("started_at")))) {
    return base::Fail(err);
  }
  return s;
}

std::string resolveWorkspace(const base::Context& /*ctx*/, sftpfs::FS* /*fs*/,
                             std::string_view workspace, std::string_view home) {
  const std::string_view w = base::TrimSpace(workspace);
  if (w.empty() || w == "~") return std::string(home);
  if (w.starts_with("~/")) return join(home, w.substr(2));
  if (w.starts_with('/')) return std::string(w);
  return join(home, w);
}

StatePaths pathsFor(std::string_view home, std::string_view workspace) {
  const std::string slug = store::RemoteWorkspaceSlug(workspace);
  StatePaths p;
  p.Dir = join(join(home, ".kestovan"), "remote");
  p.StateJSON = join(p.Dir, store::RemoteServeStateName(slug));
  p.TokenFile = join(p.Dir, store::RemoteServeTokenName(slug));
  p.LogFile = join(p.Dir, store::RemoteServeLogName(slug));
  p.PortFile = join(p.Dir, store::RemoteServePortName(slug));
  p.PidFile = join(p.Dir, store::RemoteServePidName(slug));
  p.LockDir = join(p.Dir, store::RemoteServeLockName(slug));
  p.LockOwner = join(p.LockDir, "owner");
  return p;
}

base::Result<ServeState> readState(const base::Context& ctx, sftpfs::FS& fs,
                                   const std::string& path) {
  auto read = fs.ReadFile(ctx, path, kStateReadLimit);
  if (!read) return base::Fail(read.error());
  return UnmarshalState(read->Data);
}

bool validServeAddr(std::string_view addr) {
  addr = base::TrimSpace(addr);
  std::string_view host, port;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host != "127.0.0.1" || port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool pidIsServe(const base::Context& ctx, Conn& conn, int64_t pid, const StatePaths& paths) {
  if (pid <= 0) return false;
  // A zero byte cannot be quoted: the command would end there.
  for (const std::string* path : {&paths.TokenFile, &paths.PortFile}) {
    if (path->find('\0') != std::string::npos) return false;
  }
  auto out = conn.Exec(ctx, ServeAliveCommand(pid, paths));
  if (!out) return false;
  return base::TrimSpace(out->Stdout) == "1";
}

}  // namespace kestovan::remote::bootstrap
