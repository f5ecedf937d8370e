// Access control: who may use the bot (a connection's access block, else the legacy per-platform
// allowlist), who may run the commands that need a role, and the pairing offer to a person who is
// not admitted yet. Decisions read one snapshot of the access settings; a refused sender is
// checked once more after the settings were reloaded, so a person approved while the gateway runs
// is admitted by their next message.
#include <fmt/format.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/pairing.h"

namespace kestovan::bot {
namespace {

constexpr std::string_view kPairingNew = "需要先完成配对。";
constexpr std::string_view kPairingPending = "你已有待批准的配对请求。";

// Who the message speaks for: the operator who pressed a button, else the sender (as received).
const std::string& senderIdentity(const InboundMessage& msg) {
  return msg.OperatorID.empty() ? msg.UserID : msg.OperatorID;
}

bool isGroupChat(std::string_view chat_type) {
  return chat_type == kChatGroup || chat_type == kChatGuild || chat_type == kChatThread;
}

// A block whose flags are all off and whose lists are all empty is no block.
bool accessBlockPresent(const AccessConfig& a) {
  return a.Enabled || a.AllowAll || a.PairingEnabled || !a.Users.empty() || !a.Groups.empty() ||
         !a.Approvers.empty() || !a.Admins.empty();
}

const AccessConfig* connectionAccessIn(const accessSettings& s, const InboundMessage& msg) {
  auto it = s.connectionAccess.find(botTrimmed(msg.ConnectionID));
  if (it == s.connectionAccess.end() || !accessBlockPresent(it->second)) return nullptr;
  return &it->second;
}

bool allowedBy(const accessSettings& s, const Platform& platform, const InboundMessage& msg) {
  if (const AccessConfig* block = connectionAccessIn(s, msg)) {
    return checkConnectionAllowlist(*block, msg);
  }
  if (s.legacy.AllowAll) return true;
  if (!s.legacy.Enabled) return false;
  auto users = s.allowlist.find(platform);
  if (users == s.allowlist.end() || !users->second.count(senderIdentity(msg))) return false;
  if (isGroupChat(msg.ChatType)) {
    auto groups = s.groupAllowlist.find(platform);
    if (groups != s.groupAllowlist.end() && !groups->second.empty() &&
        !groups->second.count(msg.ChatID)) {
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<std::string>& platformEntries(
    const std::map<Platform, std::vector<std::string>>& lists, std::string_view platform) {
  static const std::vector<std::string> kNone;
  auto it = lists.find(std::string(platform));
  return it == lists.end() ? kNone : it->second;
}

std::set<std::string> stringSet(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    std::string v = botTrimmed(item);
    if (!v.empty()) out.insert(std::move(v));
  }
  return out;
}

std::shared_ptr<const accessSettings> buildAccessSettings(const GatewayConfig& cfg) {
  auto s = std::make_shared<accessSettings>();
  s->connectionAccess = cfg.ConnectionAccess;
  s->legacy = cfg.Allowlist;
  for (std::string_view p : kBotPlatforms) {
    const Platform platform(p);
    auto& users = s->allowlist[platform];
    auto& groups = s->groupAllowlist[platform];
    if (!cfg.Allowlist.Enabled) continue;
    for (const auto* list :
         {&cfg.Allowlist.Users, &cfg.Allowlist.Approvers, &cfg.Allowlist.Admins}) {
      users.merge(stringSet(platformEntries(*list, p)));
    }
    for (const auto& g : platformEntries(cfg.Allowlist.Groups, p)) groups.insert(g);
  }
  s->pairingEnabled = cfg.PairingEnabled;
  s->pairingTTL = cfg.PairingTTL > base::Duration::zero() ? cfg.PairingTTL : kDefaultPairingTTL;
  s->pairingMaxPending =
      cfg.PairingMaxPending > 0 ? cfg.PairingMaxPending : kDefaultPairingMaxPending;
  return s;
}

bool checkConnectionAllowlist(const AccessConfig& access, const InboundMessage& msg) {
  if (access.AllowAll) return true;
  if (!access.Enabled) return false;
  std::set<std::string> users = stringSet(access.Users);
  users.merge(stringSet(access.Admins));
  users.merge(stringSet(access.Approvers));
  const std::set<std::string> groups = stringSet(access.Groups);
  if (users.empty() && groups.empty()) return false;
  if (users.count(senderIdentity(msg))) return true;
  return isGroupChat(msg.ChatType) && groups.count(msg.ChatID);
}

std::optional<AccessConfig> BotGateway::connectionAccess(const InboundMessage& msg) {
  auto snap = accessSnapshot();
  if (const AccessConfig* block = connectionAccessIn(*snap, msg)) return *block;
  return std::nullopt;
}

std::shared_ptr<const accessSettings> BotGateway::accessSnapshot() const {
  std::lock_guard lock(accessMu);
  return accessState;
}

std::shared_ptr<const accessSettings> BotGateway::reloadAccessSettings() {
  std::lock_guard lock(reloadMu);
  if (cfg.ReloadAccess) {
    std::optional<GatewayConfig> fresh;
    try {
      fresh = cfg.ReloadAccess();
    } catch (const std::exception& e) {
      logger.Warn("bot access reload failed", {{"err", e.what()}});
    } catch (...) {
      logger.Warn("bot access reload failed", {{"err", "unknown exception"}});
    }
    if (fresh) {
      std::shared_ptr<const accessSettings> next = buildAccessSettings(*fresh);
      {
        std::lock_guard swap(accessMu);
        accessState.swap(next);
      }  // the old settings go (when nobody reads them any more) outside the lock
      logger.Info("bot access settings reloaded");
    }
  }
  return accessSnapshot();
}

bool BotGateway::checkAllowlist(const Platform& platform, const InboundMessage& msg) {
  auto snap = accessSnapshot();
  if (allowedBy(*snap, platform, msg)) return true;
  if (!cfg.ReloadAccess) return false;
  // Another task may have reloaded meanwhile: the settings in force after the reload decide.
  auto fresh = reloadAccessSettings();
  return fresh != snap && allowedBy(*fresh, platform, msg);
}

bool BotGateway::checkCommandRole(const Platform& platform, std::string_view role,
                                  const InboundMessage& msg) {
  const std::string& sender = senderIdentity(msg);
  if (botBlank(sender)) return false;
  auto snap = accessSnapshot();
  std::set<std::string> admins, approvers, users;
  if (const AccessConfig* block = connectionAccessIn(*snap, msg)) {
    admins = stringSet(block->Admins);
    approvers = stringSet(block->Approvers);
    users = stringSet(block->Users);
  } else {
    admins = stringSet(platformEntries(snap->legacy.Admins, platform));
    approvers = stringSet(platformEntries(snap->legacy.Approvers, platform));
    users = stringSet(platformEntries(snap->legacy.Users, platform));
  }
  // Nobody holds a role by name: the roles go to the users listed by name, never to everybody
  // that allow-all or a listed group lets in.
  if (admins.empty() && approvers.empty()) return users.count(sender) > 0;
  if (admins.count(sender)) return true;
  return role == kRoleApprover && approvers.count(sender);
}

bool BotGateway::checkNamedAdmin(const Platform& platform, const InboundMessage& msg) {
  const std::string& sender = senderIdentity(msg);
  if (botBlank(sender)) return false;
  auto snap = accessSnapshot();
  if (const AccessConfig* block = connectionAccessIn(*snap, msg)) {
    return stringSet(block->Admins).count(sender) > 0;
  }
  return stringSet(platformEntries(snap->legacy.Admins, platform)).count(sender) > 0;
}

bool BotGateway::requireCommandRole(const base::Context& ctx,
                                    const std::shared_ptr<Adapter>& adapter, std::string_view role,
                                    const InboundMessage& msg) {
  if (checkCommandRole(msg.Platform, role, msg)) return true;
  sendText(ctx, adapter, kNoCommandRole, msg);
  return false;
}

bool BotGateway::offerPairing(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                              const InboundMessage& msg) {
  auto snap = accessSnapshot();
  const AccessConfig* block = connectionAccessIn(*snap, msg);
  const bool enabled = block ? block->PairingEnabled : snap->pairingEnabled;
  if (!enabled) return false;

  auto [req, created, err] = CreateOrRefreshPairingRequest(ctx, true, snap->pairingTTL,
                                                           snap->pairingMaxPending, msg, *clock);
  if (err) {
    logger.Warn("bot pairing request failed",
                {{"platform", msg.Platform}, {"chat_type", msg.ChatType}, {"err", err}});
    return false;
  }
  const std::string text = fmt::format(
      "{}\n配对码: {}\n请在本机运行: kestovan bot pairing approve {}\n此码将在 {} 过期。",
      created ? kPairingNew : kPairingPending, req.Code, req.Code,
      base::FormatLocalTime(req.ExpiresAt, "%Y-%m-%d %H:%M"));
  sendText(ctx, adapter, text, msg);
  return true;
}

}  // namespace kestovan::bot
