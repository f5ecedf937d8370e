// The JSON forms of the remote-host manager's views and the front end's inputs.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_decode.h"
#include "desktop/remote_app.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;

namespace {

template <class T>
base::Json listJson(const std::vector<T>& items) {
  base::Json out = base::Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

void putText(base::Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// The settings a host's view and the front end's input share, in their key order.
template <class T>
void putHostSettings(base::Json& j, const T& v) {
  j["label"] = v.Label;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["user"] = v.User;
  j["identityFile"] = v.IdentityFile;
  j["proxyJump"] = v.ProxyJump;
  j["defaultWorkspace"] = v.DefaultWorkspace;
  j["serveInstall"] = v.ServeInstall;
  j["useSSHConfig"] = v.UseSSHConfig;
}

base::Error decodeInt32(const base::Json& obj, std::string_view key, int& out,
                        std::string_view path) {
  int64_t v = out;
  if (auto err = jd::DecodeInt(jd::Field(obj, key), v, path)) return err;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return jd::TypeError(*jd::Field(obj, key), path, "int");
  }
  out = static_cast<int>(v);
  return {};
}

base::Error requireObject(const base::Json& j, std::string_view type) {
  if (j.is_object()) return {};
  return jd::TypeError(j, type, type);
}

}  // namespace

base::Json ToJson(const RemoteKnownHostLocationView& v) {
  return base::Json{{"path", v.Path}, {"line", v.Line}};
}

base::Json ToJson(const RemoteConnectionErrorDetailsView& v) {
  base::Json j = base::Json::object();
  j["code"] = v.Code;
  putText(j, "presentedSha256", v.PresentedSHA256);
  if (!v.KnownHostRecords.empty()) j["knownHostRecords"] = listJson(v.KnownHostRecords);
  return j;
}

base::Json ToJson(const RemoteFingerprintView& v) {
  return base::Json{
      {"hostId", v.HostID}, {"address", v.Address}, {"keyType", v.KeyType}, {"sha256", v.SHA256}};
}

base::Json ToJson(const RemoteSecretPromptView& v) {
  base::Json j{{"promptId", v.PromptID}, {"hostId", v.HostID}, {"host", v.Host}, {"kind", v.Kind}};
  putText(j, "identity", v.Identity);
  return j;
}

base::Json ToJson(const RemoteConnectionStatusView& v) {
  base::Json j{{"hostId", v.HostID}, {"state", v.State}};
  putText(j, "error", v.Error);
  if (v.ErrorDetails) j["errorDetails"] = ToJson(*v.ErrorDetails);
  if (v.Fingerprint) j["fingerprint"] = ToJson(*v.Fingerprint);
  if (v.SecretPrompt) j["secretPrompt"] = ToJson(*v.SecretPrompt);
  if (v.Attempt != 0) j["attempt"] = v.Attempt;
  return j;
}

base::Json ToJson(const RemoteServerView& v) {
  base::Json j{{"hostId", v.HostID}, {"workspace", v.Workspace}, {"state", v.State}};
  putText(j, "message", v.Message);
  putText(j, "localUrl", v.LocalURL);
  putText(j, "error", v.Error);
  return j;
}

base::Json ToJson(const RemoteForwardView& v) {
  base::Json j{{"id", v.ID},
               {"hostId", v.HostID},
               {"localPort", v.LocalPort},
               {"remoteHost", v.RemoteHost},
               {"remotePort", v.RemotePort},
               {"label", v.Label},
               {"state", v.State}};
  putText(j, "error", v.Error);
  return j;
}

base::Json ToJson(const RemoteDirEntry& v) {
  return base::Json{{"name", v.Name},           {"path", v.Path},
                    {"isDir", v.IsDir},         {"size", v.Size},
                    {"mtimeUnix", v.MtimeUnix}, {"symlink", v.Symlink}};
}

base::Json ToJson(const RemoteFilePreview& v) {
  base::Json j{{"path", v.Path},           {"body", v.Body},
               {"size", v.Size},           {"mtimeUnix", v.MtimeUnix},
               {"truncated", v.Truncated}, {"binary", v.Binary}};
  putText(j, "err", v.Err);
  return j;
}

base::Json ToJson(const RemoteWriteResult& v) {
  return base::Json{{"ok", v.OK}, {"conflict", v.Conflict}, {"newMtimeUnix", v.NewMtimeUnix}};
}

base::Json ToJson(const RemoteHostView& v) {
  base::Json j{{"id", v.ID}};
  putHostSettings(j, v);
  if (v.PasswordSet) j["passwordSet"] = true;
  if (v.KeyPassphraseSet) j["keyPassphraseSet"] = true;
  return j;
}

base::Json ToJson(const RemoteHostInput& v) {
  base::Json j = base::Json::object();
  putHostSettings(j, v);
  putText(j, "password", v.Password);
  putText(j, "keyPassphrase", v.KeyPassphrase);
  if (v.ClearPassword) j["clearPassword"] = true;
  if (v.ClearPassphrase) j["clearPassphrase"] = true;
  if (v.PreserveExistingSettings) j["preserveExistingSettings"] = true;
  return j;
}

base::Json ToJson(const std::vector<RemoteConnectionStatusView>& v) { return listJson(v); }
base::Json ToJson(const std::vector<RemoteForwardView>& v) { return listJson(v); }
base::Json ToJson(const std::vector<RemoteDirEntry>& v) { return listJson(v); }
base::Json ToJson(const std::vector<RemoteHostView>& v) { return listJson(v); }
base::Json ToJson(const std::vector<RemoteHostInput>& v) { return listJson(v); }

base::Result<RemoteForwardInput> RemoteForwardInputFromJson(const base::Json& j) {
  if (auto err = requireObject(j, "RemoteForwardInput")) return base::Fail(err);
  RemoteForwardInput in;
  base::Error err;
  if (!err) err = decodeInt32(j, "localPort", in.LocalPort, "RemoteForwardInput.localPort");
  if (!err) err = jd::DecodeString(jd::Field(j, "remoteHost"), in.RemoteHost,
                                   "RemoteForwardInput.remoteHost");
  if (!err) err = decodeInt32(j, "remotePort", in.RemotePort, "RemoteForwardInput.remotePort");
  if (!err) err = jd::DecodeString(jd::Field(j, "label"), in.Label, "RemoteForwardInput.label");
  if (err) return base::Fail(err);
  return in;
}

base::Result<RemoteHostInput> RemoteHostInputFromJson(const base::Json& j) {
  if (auto err = requireObject(j, "RemoteHostInput")) return base::Fail(err);
  RemoteHostInput in;
  const struct {
    const char* key;
    std::string* out;
  } texts[] = {{"label", &in.Label},
               {"host", &in.Host},
               {"user", &in.User},
               {"identityFile", &in.IdentityFile},
               {"proxyJump", &in.ProxyJump},
               {"defaultWorkspace", &in.DefaultWorkspace},
               {"serveInstall", &in.ServeInstall},
               {"password", &in.Password},
               {"keyPassphrase", &in.KeyPassphrase}};
  for (const auto& t : texts) {
    if (auto err = jd::DecodeString(jd::Field(j, t.key), *t.out,
                                    std::string("RemoteHostInput.") + t.key)) {
      return base::Fail(err);
    }
  }
  const struct {
    const char* key;
    bool* out;
  } flags[] = {{"useSSHConfig", &in.UseSSHConfig},
               {"clearPassword", &in.ClearPassword},
               {"clearPassphrase", &in.ClearPassphrase},
               {"preserveExistingSettings", &in.PreserveExistingSettings}};
  for (const auto& f : flags) {
    if (auto err = jd::DecodeBool(jd::Field(j, f.key), *f.out,
                                  std::string("RemoteHostInput.") + f.key)) {
      return base::Fail(err);
    }
  }
  if (auto err = jd::DecodeInt(jd::Field(j, "port"), in.Port, "RemoteHostInput.port")) {
    return base::Fail(err);
  }
  return in;
}

}  // namespace kestovan::desktop
