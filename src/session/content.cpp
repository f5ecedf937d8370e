#include "session/content.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "provider/types.h"
#include "session/eventlog.h"
#include "session/storage.h"
#include "store/naming.h"

namespace kestovan::session {

namespace {

// The message's own time when it has one, else the fallback.
base::Time messageTime(const provider::Message& m, base::Time fallback) {
  if (m.CreatedAt > 0) return base::Time(std::chrono::milliseconds(m.CreatedAt));
  return fallback;
}

// The replayed log, when it is usable and something of it applied.
std::optional<sessionEventReplay> replayedLog(std::string_view path) {
  auto probe = probeSessionEventLog(path);
  if (!probe || !probe->Usable || probe->Size <= 0) return std::nullopt;
  auto replay = replaySessionEventLog(store::SessionEventLog(path));
  if (!replay || replay->Applied <= 0) return std::nullopt;
  return std::move(*replay);
}

}  // namespace

base::Result<std::vector<SessionUserMessage>> LoadSessionUserMessages(std::string_view path) {
  std::vector<SessionUserMessage> out;
  if (auto replay = replayedLog(path)) {
    for (size_t i = 0; i < replay->Messages.size(); i++) {
      const provider::Message& m = replay->Messages[i];
      if (m.Role != provider::RoleUser) continue;
      const base::Time logged =
          i < replay->MessageTimes.size() ? replay->MessageTimes[i] : base::Time{};
      out.push_back({m.Content, messageTime(m, logged)});
    }
    return out;
  }
  auto msgs = loadSessionMessagesFromJSONL(path);
  if (!msgs) return base::Fail(msgs.error());
  for (const provider::Message& m : *msgs) {
    if (m.Role == provider::RoleUser) out.push_back({m.Content, messageTime(m, base::Time{})});
  }
  return out;
}

base::Result<bool> SessionsShareContent(std::string_view first, std::string_view second) {
  auto a = loadSessionMessages(first);
  if (!a) return base::Fail(a.error());
  auto b = loadSessionMessages(second);
  if (!b) return base::Fail(b.error());
  // The storage form clears creation times, so copies that differ only in times share content.
  return digestAndSizeSessionMessages(a->Messages).digest ==
         digestAndSizeSessionMessages(b->Messages).digest;
}

}  // namespace kestovan::session
