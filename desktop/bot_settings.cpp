/*
 * Carries the bot settings between the page's JSON, the view structs and the config's bot table.
 * Showing goes from table to view to JSON through botSettingsView and ToJson; saving goes back
 * through botSettingsFromPage and botConfigFromView, which trims text, normalizes approval modes
 * and takes from the current table what the page does not own. The App methods at the end run the
 * save inside applyConfigOnly and bring the running bots up to date only after it succeeds. App
 * secrets are shown as a variable name and a "set" flag; their values arrive separately through
 * SetBotSecret.
 */
#include "desktop/bot_settings.h"

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "botruntime/botruntime.h"
#include "config/credentials/credentials.h"
#include "desktop/app.h"
#include "desktop/bot_connection_app.h"
#include "desktop/bridge.h"
#include "desktop/settings_app.h"
#include "desktop/views.h"

namespace kestovan::desktop {

namespace jd = base::jsondecode;

namespace {

// Returns an owned copy, so the result stays valid after the viewed text is gone.
std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The secret flags of the platform sections: a named variable with a value in the process
// environment (the credentials file's values are placed there when they are stored).
bool envHasValue(std::string_view name) {
  // A section that names no variable has no secret; the environment is not asked for an empty
  // name.
  if (blank(name)) return false;
  const auto v = base::env::Lookup(base::TrimSpace(name));
  // A variable that exists with an empty value counts as not set, the same as a missing one.
  return v && !v->empty();
}

// ---- JSON ----

base::Json accessJson(const BotAccessView& a) {
  // The keys have to match those in decodeAccess: a key renamed on one side only would no longer
  // survive the trip to the page and back.
  base::Json j = base::Json::object();
  j["enabled"] = a.Enabled;
  j["allowAll"] = a.AllowAll;
  j["pairingEnabled"] = a.PairingEnabled;
  j["users"] = textList(a.Users);
  j["groups"] = textList(a.Groups);
  j["approvers"] = textList(a.Approvers);
  j["admins"] = textList(a.Admins);
  return j;
}

// Writes all nine fields even when they are empty, under the keys decodeRoute reads.
base::Json routeJson(const BotRouteView& r) {
  base::Json j = base::Json::object();
  j["connectionId"] = r.ConnectionID;
  j["platform"] = r.Platform;
  j["chatType"] = r.ChatType;
  j["chatId"] = r.ChatID;
  j["userId"] = r.UserID;
  j["threadId"] = r.ThreadID;
  j["model"] = r.Model;
  j["toolApprovalMode"] = r.ToolApprovalMode;
  j["workspaceRoot"] = r.WorkspaceRoot;
  return j;
}

// Counterpart of decodeMapping. The scope and root it writes are the ones botSessionMappingViews
// worked out, not necessarily the stored ones.
base::Json mappingJson(const BotSessionMappingView& m) {
  base::Json j = base::Json::object();
  j["remoteId"] = m.RemoteID;
  j["sessionId"] = m.SessionID;
  j["sessionSource"] = m.SessionSource;
  j["chatType"] = m.ChatType;
  j["userId"] = m.UserID;
  j["threadId"] = m.ThreadID;
  j["scope"] = m.Scope;
  j["workspaceRoot"] = m.WorkspaceRoot;
  j["updatedAt"] = m.UpdatedAt;
  return j;
}

// Pairs of a JSON key and the place its value goes. The pointers are not owned and the list lives
// only for the call it is written in, so it must not be kept.
template <class T>
using fields = std::initializer_list<std::pair<std::string_view, T*>>;

// One record's fields by kind; the first wrong type fails with the field's path.
struct recordDecoder {
  // Held by reference: a decoder must not outlive the JSON it reads. Here decoders are temporaries
  // that last for one decode call.
  const base::Json& j;
  // Where this record sits in the whole value, used only in error texts.
  std::string path;

  // Paths grow by one key per level: from "BotSettingsView", at("qq"), then at("access"), then
  // at("users") gives "BotSettingsView.qq.access.users".
  std::string at(std::string_view key) const { return path + "." + std::string(key); }

  // Stops at the first failure. The fields before it are already written, so a failed decode
  // leaves the record half filled; the FromJson functions then return the error and drop the
  // record.
  base::Error strings(fields<std::string> fs) const {
    for (auto [key, out] : fs) {
      // The result of Field goes on unchecked, unlike in record and recordList, so a missing key
      // is left to the decode function.
      if (base::Error err = jd::DecodeString(jd::Field(j, key), *out, at(key))) return err;
    }
    return {};
  }
  base::Error bools(fields<bool> fs) const {
    for (auto [key, out] : fs) {
      if (base::Error err = jd::DecodeBool(jd::Field(j, key), *out, at(key))) return err;
    }
    return {};
  }
  // Takes int64_t pointers only, so a number member of another width would not compile in a field
  // list.
  base::Error ints(fields<int64_t> fs) const {
    for (auto [key, out] : fs) {
      if (base::Error err = jd::DecodeInt(jd::Field(j, key), *out, at(key))) return err;
    }
    return {};
  }
  base::Error lists(fields<std::vector<std::string>> fs) const {
    for (auto [key, out] : fs) {
      if (base::Error err = jd::DecodeStringList(jd::Field(j, key), *out, at(key))) return err;
    }
    return {};
  }
  // A nested record: absent or null keeps the zero value.
  template <class T, class F>
  base::Error record(std::string_view key, T& out, F decode) const {
    // Field gives a null pointer for a missing key; that and an explicit null are treated alike.
    const base::Json* v = jd::Field(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_object()) return jd::TypeError(*v, at(key), "object");
    // The nested decoder carries both the inner object and the longer path, so the callback has to
    // read through its own argument and not through the outer decoder.
    return decode(recordDecoder{*v, at(key)}, out);
  }
  // Decodes an array of records with the same absent-or-null rule as record: in both cases the
  // output list is left as it was.
  template <class T, class F>
  base::Error recordList(std::string_view key, std::vector<T>& out, F decode) const {
    const base::Json* v = jd::Field(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return jd::TypeError(*v, at(key), "array");
    // Collected apart from the output, which is replaced only when every item has decoded.
    std::vector<T> items;
    for (const base::Json& item : *v) {
      T rec;
      // A null item still takes its place as a default record, so [{"platform":"qq"}, null] gives
      // two records, the second one empty.
      if (!item.is_null()) {
        // The path of an item is the path of its list, without an index: a bad second route is
        // reported under "BotSettingsView.routes".
        if (!item.is_object()) return jd::TypeError(item, at(key), "object");
        if (base::Error err = decode(recordDecoder{item, at(key)}, rec)) return err;
      }
      items.push_back(std::move(rec));
    }
    out = std::move(items);
    return {};
  }
};

// Shared by the qq section and by each connection. A field list holds one type, so flags are read
// before lists, and a wrong flag is reported first wherever it stands in the JSON.
base::Error decodeAccess(const recordDecoder& d, BotAccessView& a) {
  if (base::Error err = d.bools({{"enabled", &a.Enabled},
                                 {"allowAll", &a.AllowAll},
                                 {"pairingEnabled", &a.PairingEnabled}})) {
    return err;
  }
  return d.lists({{"users", &a.Users},
                  {"groups", &a.Groups},
                  {"approvers", &a.Approvers},
                  {"admins", &a.Admins}});
}

// Text is taken as sent; trimming and dropping of empty routes wait until botRouteConfigs.
base::Error decodeRoute(const recordDecoder& d, BotRouteView& r) {
  return d.strings({{"connectionId", &r.ConnectionID},
                    {"platform", &r.Platform},
                    {"chatType", &r.ChatType},
                    {"chatId", &r.ChatID},
                    {"userId", &r.UserID},
                    {"threadId", &r.ThreadID},
                    {"model", &r.Model},
                    {"toolApprovalMode", &r.ToolApprovalMode},
                    {"workspaceRoot", &r.WorkspaceRoot}});
}

// The timestamp is plain text here and is not parsed, so a malformed one passes.
base::Error decodeMapping(const recordDecoder& d, BotSessionMappingView& m) {
  return d.strings({{"remoteId", &m.RemoteID},
                    {"sessionId", &m.SessionID},
                    {"sessionSource", &m.SessionSource},
                    {"chatType", &m.ChatType},
                    {"userId", &m.UserID},
                    {"threadId", &m.ThreadID},
                    {"scope", &m.Scope},
                    {"workspaceRoot", &m.WorkspaceRoot},
                    {"updatedAt", &m.UpdatedAt}});
}

// Also reads what the runtime owns, such as status, lastError and the mappings. For a connection
// the table already holds, keepRuntimeOwnedConnectionFields replaces those on saving.
base::Error decodeConnection(const recordDecoder& d, BotConnectionView& c) {
  if (base::Error err = d.strings({{"id", &c.ID},
                                   {"provider", &c.Provider},
                                   {"domain", &c.Domain},
                                   {"label", &c.Label},
                                   {"status", &c.Status},
                                   {"model", &c.Model},
                                   {"toolApprovalMode", &c.ToolApprovalMode},
                                   {"workspaceRoot", &c.WorkspaceRoot},
                                   {"lastError", &c.LastError},
                                   {"createdAt", &c.CreatedAt},
                                   {"updatedAt", &c.UpdatedAt}})) {
    return err;
  }
  if (base::Error err = d.bools({{"enabled", &c.Enabled}})) return err;
  if (base::Error err = d.record("access", c.Access, decodeAccess)) return err;
  if (base::Error err = d.record(
          "credential", c.Credential, [](const recordDecoder& cd, BotConnectionCredentialView& cr) {
            if (base::Error e = cd.strings({{"appId", &cr.AppID},
                                            {"appSecretEnv", &cr.AppSecretEnv},
                                            {"accountId", &cr.AccountID},
                                            {"tokenEnv", &cr.TokenEnv}})) {
              return e;
            }
            // The flag is accepted because the page sends whole views back, but
            // botConnectionConfigs has no field for it, so it cannot change anything stored.
            return cd.bools({{"secretSet", &cr.SecretSet}});
          })) {
    return err;
  }
  return d.recordList("sessionMappings", c.SessionMappings, decodeMapping);
}

// Reads the top-level values first, then the sections in a fixed order, and stops at the first
// error. With several wrong types in one value, this order decides which one is reported.
base::Error decodeSettings(const recordDecoder& d, BotSettingsView& v) {
  if (base::Error err =
          d.bools({{"enabled", &v.Enabled}, {"ignoreSelfMessages", &v.IgnoreSelfMessages}})) {
    return err;
  }
  if (base::Error err = d.strings({{"model", &v.Model},
                                   {"toolApprovalMode", &v.ToolApprovalMode},
                                   {"queueMode", &v.QueueMode},
                                   {"queueDrop", &v.QueueDrop}})) {
    return err;
  }
  if (base::Error err = d.ints(
          {{"maxSteps", &v.MaxSteps}, {"debounceMs", &v.DebounceMs}, {"queueCap", &v.QueueCap}})) {
    return err;
  }
  // The section callbacks capture nothing and see only their own record; an absent section leaves
  // the member at its default.
  if (base::Error err = d.record(
          "selfUserIds", v.SelfUserIDs, [](const recordDecoder& s, BotSelfUserIDsView& ids) {
            return s.lists({{"qq", &ids.QQ}, {"feishu", &ids.Feishu}, {"weixin", &ids.Weixin}});
          })) {
    return err;
  }
  if (base::Error err =
          d.record("control", v.Control, [](const recordDecoder& s, BotControlView& c) {
            if (base::Error e = s.bools({{"enabled", &c.Enabled}})) return e;
            return s.strings({{"addr", &c.Addr}, {"tokenEnv", &c.TokenEnv}});
          })) {
    return err;
  }
  if (base::Error err =
          d.record("pairing", v.Pairing, [](const recordDecoder& s, BotPairingView& p) {
            if (base::Error e = s.bools({{"enabled", &p.Enabled}})) return e;
            return s.ints({{"requestTtlMinutes", &p.RequestTTLMinutes},
                           {"maxPendingPerPlatform", &p.MaxPendingPerPlatform}});
          })) {
    return err;
  }
  if (base::Error err = d.recordList("routes", v.Routes, decodeRoute)) return err;
  if (base::Error err =
          d.record("allowlist", v.Allowlist, [](const recordDecoder& s, BotAllowlistView& a) {
            if (base::Error e = s.bools({{"enabled", &a.Enabled}, {"allowAll", &a.AllowAll}})) {
              return e;
            }
            // These twelve keys appear again in the table in ToJson; a new list has to be added to
            // both, and to the two conversions between view and config.
            return s.lists({{"qqUsers", &a.QQUsers},
                            {"feishuUsers", &a.FeishuUsers},
                            {"weixinUsers", &a.WeixinUsers},
                            {"qqApprovers", &a.QQApprovers},
                            {"feishuApprovers", &a.FeishuApprovers},
                            {"weixinApprovers", &a.WeixinApprovers},
                            {"qqAdmins", &a.QQAdmins},
                            {"feishuAdmins", &a.FeishuAdmins},
                            {"weixinAdmins", &a.WeixinAdmins},
                            {"qqGroups", &a.QQGroups},
                            {"feishuGroups", &a.FeishuGroups},
                            {"weixinGroups", &a.WeixinGroups}});
          })) {
    return err;
  }
  if (base::Error err = d.record("qq", v.QQ, [](const recordDecoder& s, QQBotView& q) {
        if (base::Error e = s.bools(
                {{"enabled", &q.Enabled}, {"secretSet", &q.SecretSet}, {"sandbox", &q.Sandbox}})) {
          return e;
        }
        if (base::Error e = s.strings({{"appId", &q.AppID},
                                       {"appSecretEnv", &q.AppSecretEnv},
                                       {"model", &q.Model},
                                       {"toolApprovalMode", &q.ToolApprovalMode},
                                       {"workspaceRoot", &q.WorkspaceRoot}})) {
          return e;
        }
        // Third level of nesting: the same access decoder runs on whatever record holds the
        // "access" key.
        return s.record("access", q.Access, decodeAccess);
      })) {
    return err;
  }
  if (base::Error err = d.record("feishu", v.Feishu, [](const recordDecoder& s, FeishuBotView& f) {
        if (base::Error e = s.bools({{"enabled", &f.Enabled},
                                     {"secretSet", &f.SecretSet},
                                     {"requireMention", &f.RequireMention}})) {
          return e;
        }
        if (base::Error e = s.strings({{"domain", &f.Domain},
                                       {"appId", &f.AppID},
                                       {"appSecretEnv", &f.AppSecretEnv},
                                       {"verificationToken", &f.VerificationToken},
                                       {"mode", &f.Mode}})) {
          return e;
        }
        return s.ints({{"webhookPort", &f.WebhookPort}});
      })) {
    return err;
  }
  if (base::Error err = d.record("weixin", v.Weixin, [](const recordDecoder& s, WeixinBotView& w) {
        if (base::Error e = s.bools({{"enabled", &w.Enabled}, {"tokenSet", &w.TokenSet}})) {
          return e;
        }
        return s.strings(
            {{"accountId", &w.AccountID}, {"tokenEnv", &w.TokenEnv}, {"apiBase", &w.APIBase}});
      })) {
    return err;
  }
  // A missing list comes out empty here, just like []. Where that difference matters,
  // botSettingsFromPage checks for it.
  return d.recordList("connections", v.Connections, decodeConnection);
}

// ---- conversions ----

BotAccessView accessView(const config::BotAccessConfig& a) {
  // Lists are copied as stored, without trimming. Designated initializers must keep the order in
  // which the struct declares its members.
  return BotAccessView{.Enabled = a.enabled,
                       .AllowAll = a.allow_all,
                       .PairingEnabled = a.pairing_enabled,
                       .Users = a.users,
                       .Groups = a.groups,
                       .Approvers = a.approvers,
                       .Admins = a.admins};
}

// Goes through botAccessConfigFromView so that the access lists of qq and of the connections are
// cleaned in one place.
config::BotAccessConfig accessConfig(const BotAccessView& a) {
  return botAccessConfigFromView(a.Enabled, a.AllowAll, a.PairingEnabled, a.Users, a.Groups,
                                 a.Approvers, a.Admins);
}

// A mapping's root: its own, else the connection's (either trimmed).
std::string mappingRoot(std::string_view own, std::string_view connectionRoot) {
  // Own "  " with connection root "/work/a " gives "/work/a"; if both are blank the result is
  // empty.
  std::string r = trimmed(own);
  return r.empty() ? trimmed(connectionRoot) : r;
}

// What the bot runtime writes into a connection and the page only shows: taken from the
// table's connection of the same runtime id, so a page record read before the runtime wrote
// them does not wipe them. A connection the table does not hold keeps what the page sent.
void keepRuntimeOwnedConnectionFields(std::vector<config::BotConnectionConfig>& next,
                                      const std::vector<config::BotConnectionConfig>& current) {
  // Other fields, such as label, model and enabled, stay as the page sent them.
  for (config::BotConnectionConfig& c : next) {
    // Compared by runtime id and not by the stored id, because a connection may be stored without
    // one.
    const std::string id = botruntime::ConnectionRuntimeID(c);
    // An empty id identifies nothing, and two connections lacking one would wrongly match each
    // other.
    if (id.empty()) continue;
    for (const config::BotConnectionConfig& old : current) {
      if (botruntime::ConnectionRuntimeID(old) != id) continue;
      c.status = old.status;
      c.session_mappings = old.session_mappings;
      c.last_error = old.last_error;
      c.created_at = old.created_at;
      // As the old time is kept, a settings save does not advance it;
      // setBotConnectionToolApprovalModeIn does.
      c.updated_at = old.updated_at;
      // The first match wins, so a later table entry with the same runtime id cannot overwrite
      // what was just copied.
      break;
    }
  }
}

// Rounding down drops the fraction: 10:15:30.9 is written as 10:15:30.
std::string nowRfc3339Seconds(base::Time now) {
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(now));
}

}  // namespace

// Mirror of decodeConnection. The credential part names the variables that hold the secret and the
// token, and says whether a secret is set; it does not contain their values.
base::Json ToJson(const BotConnectionView& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  j["provider"] = c.Provider;
  j["domain"] = c.Domain;
  j["label"] = c.Label;
  j["enabled"] = c.Enabled;
  j["status"] = c.Status;
  j["model"] = c.Model;
  j["toolApprovalMode"] = c.ToolApprovalMode;
  j["workspaceRoot"] = c.WorkspaceRoot;
  j["access"] = accessJson(c.Access);
  base::Json cred = base::Json::object();
  cred["appId"] = c.Credential.AppID;
  cred["appSecretEnv"] = c.Credential.AppSecretEnv;
  cred["accountId"] = c.Credential.AccountID;
  cred["tokenEnv"] = c.Credential.TokenEnv;
  cred["secretSet"] = c.Credential.SecretSet;
  j["credential"] = std::move(cred);
  // Made as an array up front, so a connection without mappings gives [] and not null.
  base::Json mappings = base::Json::array();
  for (const BotSessionMappingView& m : c.SessionMappings) mappings.push_back(mappingJson(m));
  j["sessionMappings"] = std::move(mappings);
  j["lastError"] = c.LastError;
  j["createdAt"] = c.CreatedAt;
  j["updatedAt"] = c.UpdatedAt;
  return j;
}

// Mirror of decodeSettings: the page gets every section, including the ones at their defaults, and
// can send the whole object back as a save.
base::Json ToJson(const BotSettingsView& v) {
  base::Json j = base::Json::object();
  j["enabled"] = v.Enabled;
  j["model"] = v.Model;
  j["toolApprovalMode"] = v.ToolApprovalMode;
  j["maxSteps"] = v.MaxSteps;
  j["debounceMs"] = v.DebounceMs;
  j["queueMode"] = v.QueueMode;
  j["queueCap"] = v.QueueCap;
  j["queueDrop"] = v.QueueDrop;
  j["ignoreSelfMessages"] = v.IgnoreSelfMessages;
  j["selfUserIds"] = base::Json{{"qq", textList(v.SelfUserIDs.QQ)},
                                {"feishu", textList(v.SelfUserIDs.Feishu)},
                                {"weixin", textList(v.SelfUserIDs.Weixin)}};
  j["control"] = base::Json{
      {"enabled", v.Control.Enabled}, {"addr", v.Control.Addr}, {"tokenEnv", v.Control.TokenEnv}};
  j["pairing"] = base::Json{{"enabled", v.Pairing.Enabled},
                            {"requestTtlMinutes", v.Pairing.RequestTTLMinutes},
                            {"maxPendingPerPlatform", v.Pairing.MaxPendingPerPlatform}};
  base::Json routes = base::Json::array();
  for (const BotRouteView& r : v.Routes) routes.push_back(routeJson(r));
  j["routes"] = std::move(routes);
  const BotAllowlistView& a = v.Allowlist;
  base::Json allow = base::Json::object();
  allow["enabled"] = a.Enabled;
  allow["allowAll"] = a.AllowAll;
  // The table holds pointers to the lists, so building it copies no list; key and list stand side
  // by side, which keeps the twelve pairs easy to compare with the decoder.
  for (auto [key, list] :
       {std::pair{"qqUsers", &a.QQUsers}, std::pair{"feishuUsers", &a.FeishuUsers},
        std::pair{"weixinUsers", &a.WeixinUsers}, std::pair{"qqApprovers", &a.QQApprovers},
        std::pair{"feishuApprovers", &a.FeishuApprovers},
        std::pair{"weixinApprovers", &a.WeixinApprovers}, std::pair{"qqAdmins", &a.QQAdmins},
        std::pair{"feishuAdmins", &a.FeishuAdmins}, std::pair{"weixinAdmins", &a.WeixinAdmins},
        std::pair{"qqGroups", &a.QQGroups}, std::pair{"feishuGroups", &a.FeishuGroups},
        std::pair{"weixinGroups", &a.WeixinGroups}}) {
    allow[key] = textList(*list);
  }
  j["allowlist"] = std::move(allow);
  base::Json qq = base::Json::object();
  qq["enabled"] = v.QQ.Enabled;
  qq["appId"] = v.QQ.AppID;
  qq["appSecretEnv"] = v.QQ.AppSecretEnv;
  qq["secretSet"] = v.QQ.SecretSet;
  qq["sandbox"] = v.QQ.Sandbox;
  qq["model"] = v.QQ.Model;
  qq["toolApprovalMode"] = v.QQ.ToolApprovalMode;
  qq["workspaceRoot"] = v.QQ.WorkspaceRoot;
  qq["access"] = accessJson(v.QQ.Access);
  j["qq"] = std::move(qq);
  base::Json feishu = base::Json::object();
  feishu["enabled"] = v.Feishu.Enabled;
  feishu["domain"] = v.Feishu.Domain;
  feishu["appId"] = v.Feishu.AppID;
  feishu["appSecretEnv"] = v.Feishu.AppSecretEnv;
  feishu["secretSet"] = v.Feishu.SecretSet;
  feishu["verificationToken"] = v.Feishu.VerificationToken;
  feishu["mode"] = v.Feishu.Mode;
  feishu["webhookPort"] = v.Feishu.WebhookPort;
  feishu["requireMention"] = v.Feishu.RequireMention;
  j["feishu"] = std::move(feishu);
  base::Json weixin = base::Json::object();
  weixin["enabled"] = v.Weixin.Enabled;
  weixin["accountId"] = v.Weixin.AccountID;
  weixin["tokenEnv"] = v.Weixin.TokenEnv;
  weixin["tokenSet"] = v.Weixin.TokenSet;
  weixin["apiBase"] = v.Weixin.APIBase;
  j["weixin"] = std::move(weixin);
  // Starting from an empty array matters here: a page that returns this value unchanged passes the
  // check in botSettingsFromPage even when there are no connections.
  base::Json conns = base::Json::array();
  for (const BotConnectionView& c : v.Connections) conns.push_back(ToJson(c));
  j["connections"] = std::move(conns);
  return j;
}

// Lenient reading: null gives a default view, an object may leave out sections, and any other kind
// of value is a type error.
base::Result<BotSettingsView> BotSettingsViewFromJson(const base::Json& j) {
  BotSettingsView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "BotSettingsView", "object"));
  // The name given here is the root of the paths in error texts.
  if (base::Error err = decodeSettings(recordDecoder{j, "BotSettingsView"}, v)) {
    return base::Fail(err);
  }
  return v;
}

// The strict form for saves. A save replaces the table's whole connection list, so a page value
// that merely left the key out would otherwise remove all configured connections.
base::Result<BotSettingsView> botSettingsFromPage(const base::Json& j) {
  // Type errors come first, so a "connections" of the wrong kind gets its own message and not the
  // "required" one.
  auto v = BotSettingsViewFromJson(j);
  if (!v) return v;
  // A null value has passed the step above as a default view. It has no fields to look up, so it
  // ends in the same "required" error.
  const base::Json* connections = j.is_object() ? jd::Field(j, "connections") : nullptr;
  // Only a missing or null list is refused. An empty array passes and means that the user has no
  // connections left.
  if (connections == nullptr || connections->is_null()) {
    return base::Fail(base::NewError(
        "BotSettingsView.connections: required (the list of connections, [] for none)"));
  }
  return v;
}

// Null gives a default view, as it does for the whole settings; a wrong type is reported with a
// path that starts at "BotConnectionView".
base::Result<BotConnectionView> BotConnectionViewFromJson(const base::Json& j) {
  BotConnectionView v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "BotConnectionView", "object"));
  if (base::Error err = decodeConnection(recordDecoder{j, "BotConnectionView"}, v)) {
    return base::Fail(err);
  }
  return v;
}

// Uses the bot runtime's own rule, so the settings and the running bots agree on the spelling of a
// mode. The result may be empty; botConnectionConfigs handles that case.
std::string normalizeBotConnectionToolApprovalMode(std::string_view mode) {
  return botruntime::normalizeToolApprovalMode(mode);
}

// botConfigFromView stores the feishu domain through this, so the file holds the key the runtime
// uses.
std::string botDomainOrDefault(std::string_view domain) {
  return botruntime::feishuDomainKey(domain);
}

// One view per stored route, in the same order. The mode is normalized on reading too, so the page
// shows the form a save would write.
std::vector<BotRouteView> botRouteViews(const std::vector<config::BotRouteConfig>& routes) {
  std::vector<BotRouteView> out;
  out.reserve(routes.size());
  for (const config::BotRouteConfig& r : routes) {
    out.push_back(BotRouteView{
        .ConnectionID = r.connection_id,
        .Platform = r.platform,
        .ChatType = r.chat_type,
        .ChatID = r.chat_id,
        .UserID = r.user_id,
        .ThreadID = r.thread_id,
        .Model = r.model,
        .ToolApprovalMode = normalizeBotConnectionToolApprovalMode(r.tool_approval_mode),
        .WorkspaceRoot = r.workspace_root});
  }
  return out;
}

// May return fewer routes than it was given; the others keep their order.
std::vector<config::BotRouteConfig> botRouteConfigs(const std::vector<BotRouteView>& views) {
  std::vector<config::BotRouteConfig> out;
  for (const BotRouteView& v : views) {
    config::BotRouteConfig r{
        .connection_id = trimmed(v.ConnectionID),
        .platform = trimmed(v.Platform),
        .chat_type = trimmed(v.ChatType),
        .chat_id = trimmed(v.ChatID),
        .user_id = trimmed(v.UserID),
        .thread_id = trimmed(v.ThreadID),
        .model = trimmed(v.Model),
        .tool_approval_mode = normalizeBotConnectionToolApprovalMode(v.ToolApprovalMode),
        .workspace_root = trimmed(v.WorkspaceRoot)};
    // Compared after trimming, so a row the user added and left blank, or filled with spaces only,
    // is not stored as a route.
    if (r == config::BotRouteConfig{}) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The flags pass through as they are; only the lists are cleaned.
config::BotAccessConfig botAccessConfigFromView(bool enabled, bool allowAll, bool pairingEnabled,
                                                const std::vector<std::string>& users,
                                                const std::vector<std::string>& groups,
                                                const std::vector<std::string>& approvers,
                                                const std::vector<std::string>& admins) {
  return config::BotAccessConfig{.enabled = enabled,
                                 .allow_all = allowAll,
                                 .pairing_enabled = pairingEnabled,
                                 .users = trimList(users),
                                 .groups = trimList(groups),
                                 .approvers = trimList(approvers),
                                 .admins = trimList(admins)};
}

std::vector<BotSessionMappingView> botSessionMappingViews(
    const std::vector<config::BotConnectionSessionMapping>& mappings,
    std::string_view connectionRoot) {
  std::vector<BotSessionMappingView> out;
  out.reserve(mappings.size());
  for (const config::BotConnectionSessionMapping& m : mappings) {
    // The fallback comes before the two helpers below, so a mapping without a root of its own is
    // judged by its connection's root.
    const std::string root = mappingRoot(m.workspace_root, connectionRoot);
    // Both helpers get the stored scope and the same root, so the shown scope and workspace root
    // are derived from the same facts.
    out.push_back(BotSessionMappingView{.RemoteID = m.remote_id,
                                        .SessionID = m.session_id,
                                        .SessionSource = m.session_source,
                                        .ChatType = m.chat_type,
                                        .UserID = m.user_id,
                                        .ThreadID = m.thread_id,
                                        .Scope = botMappingScope(m.scope, root),
                                        .WorkspaceRoot = botMappingWorkspaceRoot(m.scope, root),
                                        .UpdatedAt = m.updated_at});
  }
  return out;
}

// Unlike routes, mappings are not filtered: each view gives one entry, in order.
std::vector<config::BotConnectionSessionMapping> botSessionMappingConfigs(
    const std::vector<BotSessionMappingView>& views, std::string_view connectionRoot) {
  std::vector<config::BotConnectionSessionMapping> out;
  out.reserve(views.size());
  for (const BotSessionMappingView& m : views) {
    // The fallback runs again on saving, because the page may have blanked a root that was filled
    // in when the mapping was shown.
    const std::string root = mappingRoot(m.WorkspaceRoot, connectionRoot);
    out.push_back(
        config::BotConnectionSessionMapping{.remote_id = trimmed(m.RemoteID),
                                            .session_id = trimmed(m.SessionID),
                                            .session_source = trimmed(m.SessionSource),
                                            .chat_type = trimmed(m.ChatType),
                                            .user_id = trimmed(m.UserID),
                                            .thread_id = trimmed(m.ThreadID),
                                            .scope = botMappingScope(m.Scope, root),
                                            .workspace_root = botMappingWorkspaceRoot(m.Scope, root),
                                            .updated_at = trimmed(m.UpdatedAt)});
  }
  return out;
}

// Shows every stored connection in order, even one without a provider, which botConnectionConfigs
// would leave out on the next save.
std::vector<BotConnectionView> botConnectionViews(
    const std::vector<config::BotConnectionConfig>& connections) {
  std::vector<BotConnectionView> out;
  out.reserve(connections.size());
  for (const config::BotConnectionConfig& c : connections) {
    const config::BotConnectionCredential& cr = c.credential;
    // The secret flag is worked out anew on each call and not read from the table, so it follows
    // changes to the credentials.
    out.push_back(BotConnectionView{
        .ID = c.id,
        .Provider = c.provider,
        .Domain = c.domain,
        .Label = c.label,
        .Enabled = c.enabled,
        .Status = c.status,
        .Model = c.model,
        .ToolApprovalMode = normalizeBotConnectionToolApprovalMode(c.tool_approval_mode),
        .WorkspaceRoot = c.workspace_root,
        .Access = accessView(c.access),
        .Credential = BotConnectionCredentialView{.AppID = cr.app_id,
                                                  .AppSecretEnv = cr.app_secret_env,
                                                  .AccountID = cr.account_id,
                                                  .TokenEnv = cr.token_env,
                                                  .SecretSet = botCredentialSecretSet(c)},
        .SessionMappings = botSessionMappingViews(c.session_mappings, c.workspace_root),
        .LastError = c.last_error,
        .CreatedAt = c.created_at,
        .UpdatedAt = c.updated_at});
  }
  return out;
}

std::vector<config::BotConnectionConfig> botConnectionConfigs(
    const std::vector<BotConnectionView>& views) {
  std::vector<config::BotConnectionConfig> out;
  for (const BotConnectionView& v : views) {
    // A connection without an id is still one (the gateway knows it by provider and domain):
    // only a view without a provider names none, so a save never drops a configured connection.
    if (blank(v.Provider)) continue;
    // The mode is settled before the entry is built: a connection whose mode normalizes to nothing
    // is stored with an explicit "ask", while a route keeps its mode empty.
    std::string mode = normalizeBotConnectionToolApprovalMode(v.ToolApprovalMode);
    if (mode.empty()) mode = "ask";
    // Trimmed once and used twice, for the connection itself and as the fallback root of its
    // mappings.
    const std::string root = trimmed(v.WorkspaceRoot);
    // Status, mappings, last error and times are filled from the view only as a starting point;
    // they stand for connections that are new to the table.
    out.push_back(config::BotConnectionConfig{
        .id = trimmed(v.ID),
        .provider = trimmed(v.Provider),
        .domain = trimmed(v.Domain),
        .label = trimmed(v.Label),
        .enabled = v.Enabled,
        .status = trimmed(v.Status),
        .model = trimmed(v.Model),
        .tool_approval_mode = std::move(mode),
        .workspace_root = root,
        .access = accessConfig(v.Access),
        .credential = {.app_id = trimmed(v.Credential.AppID),
                       .app_secret_env = trimmed(v.Credential.AppSecretEnv),
                       .account_id = trimmed(v.Credential.AccountID),
                       .token_env = trimmed(v.Credential.TokenEnv)},
        .session_mappings = botSessionMappingConfigs(v.SessionMappings, root),
        .last_error = trimmed(v.LastError),
        .created_at = trimmed(v.CreatedAt),
        .updated_at = trimmed(v.UpdatedAt)});
  }
  return out;
}

// Builds the view from the table and the process environment. Text is mostly shown as stored, so
// stray spaces stay visible until a save trims them.
BotSettingsView botSettingsView(const config::BotConfig& b) {
  BotSettingsView v;
  v.Enabled = b.enabled;
  v.Model = b.model;
  v.ToolApprovalMode = normalizeBotConnectionToolApprovalMode(b.tool_approval_mode);
  v.MaxSteps = b.max_steps;
  v.DebounceMs = b.debounce_ms;
  v.QueueMode = b.queue_mode;
  v.QueueCap = b.queue_cap;
  v.QueueDrop = b.queue_drop;
  v.IgnoreSelfMessages = b.ignore_self_messages;
  v.SelfUserIDs = {
      .QQ = b.self_user_ids.qq, .Feishu = b.self_user_ids.feishu, .Weixin = b.self_user_ids.weixin};
  v.Control = {
      .Enabled = b.control.enabled, .Addr = b.control.addr, .TokenEnv = b.control.token_env};
  v.Pairing = {.Enabled = b.pairing.enabled,
               .RequestTTLMinutes = b.pairing.request_ttl_minutes,
               .MaxPendingPerPlatform = b.pairing.max_pending_per_platform};
  v.Routes = botRouteViews(b.routes);
  const config::BotAllowlist& a = b.allowlist;
  v.Allowlist = {.Enabled = a.enabled,
                 .AllowAll = a.allow_all,
                 .QQUsers = a.qq_users,
                 .FeishuUsers = a.feishu_users,
                 .WeixinUsers = a.weixin_users,
                 .QQApprovers = a.qq_approvers,
                 .FeishuApprovers = a.feishu_approvers,
                 .WeixinApprovers = a.weixin_approvers,
                 .QQAdmins = a.qq_admins,
                 .FeishuAdmins = a.feishu_admins,
                 .WeixinAdmins = a.weixin_admins,
                 .QQGroups = a.qq_groups,
                 .FeishuGroups = a.feishu_groups,
                 .WeixinGroups = a.weixin_groups};
  // SecretSet depends on the environment at the time of the call: the same table can give a
  // different view after a secret is set or cleared.
  v.QQ = {.Enabled = b.qq.enabled,
          .AppID = b.qq.app_id,
          .AppSecretEnv = b.qq.app_secret_env,
          .SecretSet = envHasValue(b.qq.app_secret_env),
          .Sandbox = b.qq.sandbox,
          .Model = b.qq.model,
          .ToolApprovalMode = normalizeBotConnectionToolApprovalMode(b.qq.tool_approval_mode),
          .WorkspaceRoot = b.qq.workspace_root,
          .Access = accessView(b.qq.access)};
  // Blank domain and mode are shown as "feishu" and "webhook". When the page sends the view back,
  // the mode it was shown is written out, so a blank mode becomes an explicit "webhook" in the
  // table.
  std::string domain = trimmed(b.feishu.domain);
  std::string mode = trimmed(b.feishu.mode);
  v.Feishu = {.Enabled = b.feishu.enabled,
              .Domain = domain.empty() ? "feishu" : std::move(domain),
              .AppID = b.feishu.app_id,
              .AppSecretEnv = b.feishu.app_secret_env,
              .SecretSet = envHasValue(b.feishu.app_secret_env),
              .VerificationToken = b.feishu.verification_token,
              .Mode = mode.empty() ? "webhook" : std::move(mode),
              .WebhookPort = b.feishu.webhook_port,
              .RequireMention = b.feishu.require_mention};
  v.Weixin = {.Enabled = b.weixin.enabled,
              .AccountID = b.weixin.account_id,
              .TokenEnv = b.weixin.token_env,
              .TokenSet = envHasValue(b.weixin.token_env),
              .APIBase = b.weixin.api_base};
  v.Connections = botConnectionViews(b.connections);
  return v;
}

// Starts from a default table and not from a copy of the current one. A config field that the page
// does not show must therefore be carried over from current by hand, as is done for feishu and
// desktop_watchers, or a save would reset it.
config::BotConfig botConfigFromView(const BotSettingsView& v, const config::BotConfig& current) {
  config::BotConfig b;
  b.enabled = v.Enabled;
  b.model = trimmed(v.Model);
  b.tool_approval_mode = normalizeBotConnectionToolApprovalMode(v.ToolApprovalMode);
  b.max_steps = v.MaxSteps;
  b.debounce_ms = v.DebounceMs;
  b.queue_mode = trimmed(v.QueueMode);
  b.queue_cap = v.QueueCap;
  b.queue_drop = trimmed(v.QueueDrop);
  b.ignore_self_messages = v.IgnoreSelfMessages;
  // Whole lists are replaced: an id missing from the view is gone after the save.
  b.self_user_ids = {.qq = trimList(v.SelfUserIDs.QQ),
                     .feishu = trimList(v.SelfUserIDs.Feishu),
                     .weixin = trimList(v.SelfUserIDs.Weixin)};
  b.control = {.enabled = v.Control.Enabled,
               .addr = trimmed(v.Control.Addr),
               .token_env = trimmed(v.Control.TokenEnv)};
  b.pairing = {.enabled = v.Pairing.Enabled,
               .request_ttl_minutes = v.Pairing.RequestTTLMinutes,
               .max_pending_per_platform = v.Pairing.MaxPendingPerPlatform};
  // Blank rows disappear here, so the stored list can be shorter than the one on the page.
  b.routes = botRouteConfigs(v.Routes);
  const BotAllowlistView& a = v.Allowlist;
  b.allowlist = {.enabled = a.Enabled,
                 .allow_all = a.AllowAll,
                 .qq_users = trimList(a.QQUsers),
                 .feishu_users = trimList(a.FeishuUsers),
                 .weixin_users = trimList(a.WeixinUsers),
                 .qq_approvers = trimList(a.QQApprovers),
                 .feishu_approvers = trimList(a.FeishuApprovers),
                 .weixin_approvers = trimList(a.WeixinApprovers),
                 .qq_admins = trimList(a.QQAdmins),
                 .feishu_admins = trimList(a.FeishuAdmins),
                 .weixin_admins = trimList(a.WeixinAdmins),
                 .qq_groups = trimList(a.QQGroups),
                 .feishu_groups = trimList(a.FeishuGroups),
                 .weixin_groups = trimList(a.WeixinGroups)};
  // Nothing is taken from current for this section, and SecretSet is not copied, since it only
  // reports on the environment.
  b.qq = {.enabled = v.QQ.Enabled,
          .app_id = trimmed(v.QQ.AppID),
          .app_secret_env = trimmed(v.QQ.AppSecretEnv),
          .sandbox = v.QQ.Sandbox,
          .model = trimmed(v.QQ.Model),
          .tool_approval_mode = normalizeBotConnectionToolApprovalMode(v.QQ.ToolApprovalMode),
          .workspace_root = trimmed(v.QQ.WorkspaceRoot),
          .access = accessConfig(v.QQ.Access)};
  b.feishu = current.feishu;  // outbound_media_roots and webhook_host stay as the file has them
  // These assignments have to follow the copy above, which would otherwise put the old values back
  // over the page's.
  b.feishu.enabled = v.Feishu.Enabled;
  b.feishu.domain = botDomainOrDefault(v.Feishu.Domain);
  b.feishu.app_id = trimmed(v.Feishu.AppID);
  b.feishu.app_secret_env = trimmed(v.Feishu.AppSecretEnv);
  b.feishu.verification_token = trimmed(v.Feishu.VerificationToken);
  b.feishu.mode = trimmed(v.Feishu.Mode);
  b.feishu.webhook_port = v.Feishu.WebhookPort;
  b.feishu.require_mention = v.Feishu.RequireMention;
  // All trailing slashes go, not just one: "host/api//" becomes "host/api", and text made of
  // slashes alone becomes empty.
  std::string apiBase = trimmed(v.Weixin.APIBase);
  while (!apiBase.empty() && apiBase.back() == '/') apiBase.pop_back();
  b.weixin = {.enabled = v.Weixin.Enabled,
              .account_id = trimmed(v.Weixin.AccountID),
              .token_env = trimmed(v.Weixin.TokenEnv),
              .api_base = std::move(apiBase)};
  // The list must be built before the next step, which finds each new entry's runtime id and then
  // restores the runtime's fields from current.
  b.connections = botConnectionConfigs(v.Connections);
  keepRuntimeOwnedConnectionFields(b.connections, current.connections);
  // The page has no field for the watchers, so they pass through a save unchanged.
  b.desktop_watchers = current.desktop_watchers;
  return b;
}

// Changes one connection in place and returns its runtime id, which the caller needs to reach the
// running connection. On failure the table is untouched.
base::Result<std::string> setBotConnectionToolApprovalModeIn(config::BotConfig& bot,
                                                             std::string_view connectionID,
                                                             std::string_view mode,
                                                             base::Time now) {
  const std::string id = trimmed(connectionID);
  // A blank id names no connection (it would match the first one stored without an id).
  if (id.empty()) return base::Fail(base::Errorf("connection {} not found", base::Quote(id)));
  for (config::BotConnectionConfig& c : bot.connections) {
    const std::string runtimeID = botruntime::ConnectionRuntimeID(c);
    // Accepts either the stored id or the runtime id, since a connection stored without an id can
    // be named only by the latter. The first match in table order is changed.
    if (c.id != id && runtimeID != id) continue;
    c.tool_approval_mode = normalizeBotConnectionToolApprovalMode(mode);
    // The time is passed in and not read here, so the result depends on the arguments alone.
    c.updated_at = nowRfc3339Seconds(now);
    return runtimeID;
  }
  // Reached only when no connection matched; the message quotes the id after trimming.
  return base::Fail(base::Errorf("connection {} not found", base::Quote(id)));
}

bool desktopBotConfigConfigured(const config::BotConfig& b) {
  // The built-in bot table is made of constants: made once (Settings asks on every call).
  static const config::BotConfig d = config::Default().bot;
  // A number or text the user set to something other than the built-in value; 0 and blank are
  // what an unset key reads as in older files.
  auto numSet = [](int64_t v, int64_t def) { return v != 0 && v != def; };
  // For keys where blank means unset: with a default of "x", both "" and " x " give false, and "y"
  // gives true.
  auto textSet = [](std::string_view v, std::string_view def) {
    return !blank(v) && base::TrimSpace(v) != def;
  };
  // Here blank is a value like any other: with a default of "x", "" gives true. It suits the
  // fields whose built-in text may be cleared by the user.
  auto textDiffers = [](std::string_view v, std::string_view def) {
    return base::TrimSpace(v) != def;
  };
  // A single difference is enough, so each group of checks returns as soon as it finds one; false
  // needs all of them to pass.
  if (b.enabled || !blank(b.model) || !b.connections.empty() || !b.routes.empty()) return true;
  // With a built-in value of 25, a stored 0 or 25 does not count as configured, and 40 does.
  if (numSet(b.max_steps, d.max_steps) || numSet(b.debounce_ms, d.debounce_ms) ||
      numSet(b.queue_cap, d.queue_cap)) {
    return true;
  }
  if (textSet(b.queue_mode, d.queue_mode) || textSet(b.queue_drop, d.queue_drop) ||
      textSet(b.control.addr, d.control.addr) ||
      textSet(b.control.token_env, d.control.token_env)) {
    return true;
  }
  // A flag has no unset form, so it counts only when it differs from the built-in value; setting
  // it to that same value leaves no trace.
  if (b.ignore_self_messages != d.ignore_self_messages || b.pairing.enabled != d.pairing.enabled ||
      b.control.enabled != d.control.enabled) {
    return true;
  }
  if (numSet(b.pairing.request_ttl_minutes, d.pairing.request_ttl_minutes) ||
      numSet(b.pairing.max_pending_per_platform, d.pairing.max_pending_per_platform)) {
    return true;
  }
  const config::BotSelfUserIDs& ids = b.self_user_ids;
  if (!ids.qq.empty() || !ids.feishu.empty() || !ids.weixin.empty()) return true;
  const config::BotAllowlist& a = b.allowlist;
  // Any entry in any list counts, even a blank one: only the list's length is looked at.
  for (const config::StringList* list :
       {&a.qq_users, &a.feishu_users, &a.weixin_users, &a.qq_approvers, &a.feishu_approvers,
        &a.weixin_approvers, &a.qq_admins, &a.feishu_admins, &a.weixin_admins, &a.qq_groups,
        &a.feishu_groups, &a.weixin_groups}) {
    if (!list->empty()) return true;
  }
  if (a.allow_all) return true;
  const config::QQBotConfig& q = b.qq;
  // The access record is compared as a whole with a default one, so a new member of that type is
  // covered without a change here, provided its equality includes it.
  if (q.enabled || !blank(q.app_id) || textDiffers(q.app_secret_env, d.qq.app_secret_env) ||
      q.sandbox != d.qq.sandbox || !blank(q.model) || !blank(q.tool_approval_mode) ||
      !blank(q.workspace_root) || q.access != config::BotAccessConfig{}) {
    return true;
  }
  // The port is compared directly and not through numSet, so 0 counts as a change whenever the
  // built-in port is another number.
  const config::FeishuBotConfig& f = b.feishu;
  if (f.enabled || !blank(f.app_id) || !blank(f.verification_token) ||
      textDiffers(f.domain, d.feishu.domain) ||
      textDiffers(f.app_secret_env, d.feishu.app_secret_env) ||
      textDiffers(f.mode, d.feishu.mode) || f.webhook_port != d.feishu.webhook_port ||
      f.require_mention != d.feishu.require_mention) {
    return true;
  }
  // The last section decides the result: if it matches the built-in table too, nothing has been
  // configured.
  const config::WeixinBotConfig& w = b.weixin;
  return w.enabled || textDiffers(w.account_id, d.weixin.account_id) ||
         textDiffers(w.token_env, d.weixin.token_env) || textDiffers(w.api_base, d.weixin.api_base);
}

}  // namespace kestovan::desktop

// ---- the App's bot settings operations ----

namespace kestovan::desktop {

// Stores the page's settings, then has the running bots follow. If the store fails, the error is
// returned and no refresh starts.
base::Error App::SetBotSettings(const BotSettingsView& view) {
  if (base::Error err = applyConfigOnly([&view](config::Config& cfg) -> base::Error {
        // The current table is both input and target. The new one is complete before the
        // assignment, so the fields carried over are still the old ones when they are read.
        cfg.bot = botConfigFromView(view, cfg.bot);
        return {};
      })) {
    return err;
  }
  startBotRuntimeRefresh();
  return {};
}

// A narrow change beside the full save: it needs no view from the page and leaves the other
// connections and settings alone.
base::Error App::SetBotConnectionToolApprovalMode(std::string_view connectionID,
                                                  std::string_view mode) {
  // Normalized once out here, because the same value goes both into the config and to the running
  // connection.
  const std::string normalized = normalizeBotConnectionToolApprovalMode(mode);
  const base::Time now = clock->Now();
  // Filled by the callback on a match; it is used only after applyConfigOnly has succeeded.
  std::string runtimeID;
  if (base::Error err = applyConfigOnly([&](config::Config& cfg) -> base::Error {
        auto matched = setBotConnectionToolApprovalModeIn(cfg.bot, connectionID, normalized, now);
        if (!matched) return matched.error();
        runtimeID = std::move(*matched);
        return {};
      })) {
    return err;
  }
  (void)updateBotConnectionToolApprovalMode(runtimeID, normalized);
  // The outcome of the update to the running connection is dropped, so success here speaks for the
  // config only. No full runtime refresh is started for this change.
  return {};
}

base::Error App::SetBotSecret(std::string_view name, std::string_view value) {
  // A view into the caller's text, so it is valid only during this call; trimming matches how the
  // variable names are trimmed when settings are saved.
  const std::string_view key = base::TrimSpace(name);
  if (key.empty()) return base::NewError("bot secret env name is empty");
  // The value is passed on exactly as given, without trimming. The settings themselves do not
  // change, only the credential their variable name points to.
  auto saved = config::SetCredential(bootContext(), key, value);
  if (!saved) return saved.error();
  // Needed because no config change accompanies a new secret that could otherwise prompt the bots
  // to read it.
  startBotRuntimeRefresh();
  return {};
}

// Removes the value but not the name: sections and connections that refer to the variable keep
// doing so.
base::Error App::ClearBotSecret(std::string_view name) {
  const std::string_view key = base::TrimSpace(name);
  if (key.empty()) return base::NewError("bot secret env name is empty");
  if (base::Error err = config::RemoveCredential(bootContext(), key)) return err;
  // Started only after the removal succeeded, so the refresh does not run against the old
  // credential.
  startBotRuntimeRefresh();
  return {};
}

void App::startBotRuntimeRefresh() {
  // Without a shell context the refresh is skipped silently; what was stored before the call
  // remains stored.
  if (!shellContext()) return;
  // The lambda keeps a bare pointer to the App, which must stay alive until the refresh has run.
  goSafe("refreshBotRuntime", [this] { refreshBotRuntime(); });
}

// Ties the names the page calls to the methods above; a name changed here must change in the page
// as well.
void App::bindBotSettingsOperations(Bridge& bridge) {
  // Takes the raw JSON and not a decoded view, since a view can no longer tell a missing
  // "connections" from an empty one.
  bridge.Bind("SetBotSettings", [this](const base::Json& view) -> base::Error {
    auto v = botSettingsFromPage(view);
    // A value that does not decode ends here, before the config is touched.
    if (!v) return v.error();
    return SetBotSettings(*v);
  });
  bridge.Bind("SetBotConnectionToolApprovalMode",
              [this](const std::string& connectionID, const std::string& mode) {
                return SetBotConnectionToolApprovalMode(connectionID, mode);
              });
  // The secret's value comes in as its own argument and is not part of any settings view.
  bridge.Bind("SetBotSecret", [this](const std::string& name, const std::string& value) {
    return SetBotSecret(name, value);
  });
  bridge.Bind("ClearBotSecret", [this](const std::string& name) { return ClearBotSecret(name); });
}

}  // namespace kestovan::desktop
