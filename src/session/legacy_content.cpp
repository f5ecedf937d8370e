/*
 * Falls back to the usertext rule wherever a caller left a std::function empty, and rewrites old
 * user messages with the rules chosen that way. The conversion walks the input once and makes its
 * copy at the first message that really changes. Later changes go into that same copy by index, so
 * an unchanged list costs no copy and yields nullopt.
 */
#include "session/legacy_content.h"

#include <utility>

#include "usertext/usertext.h"

namespace kestovan::session {

using provider::Message;

std::string UserTextRules::MessageText(const Message& m) const {
  // The test comes first because calling an empty std::function throws std::bad_function_call.
  return messageText ? messageText(m) : usertext::UserMessageText(m);
}

bool UserTextRules::IsUserAuthoredTurn(std::string_view text) const {
  return isUserAuthoredTurn ? isUserAuthoredTurn(text) : usertext::IsUserAuthoredTurn(text);
}

std::string UserTextRules::PreviewText(std::string_view text) const {
  return previewText ? previewText(text) : usertext::UserPreviewText(text);
}

bool UserTextRules::HasLegacyProviderWrapper(std::string_view text) const {
  return hasLegacyProviderWrapper ? hasLegacyProviderWrapper(text)
                                  : usertext::hasLegacyProviderWrapper(text);
}

std::optional<std::vector<Message>> migrateLegacyProviderContent(std::span<const Message> msgs,
                                                                 const UserTextRules& rules) {
  std::optional<std::vector<Message>> out;
  for (size_t i = 0; i < msgs.size(); i++) {
    const Message& m = msgs[i];
    if (m.Role != provider::RoleUser) continue;
    if (!m.ProviderContent.empty()) {
      // Copy on the first change only.
      if (!out) out.emplace(msgs.begin(), msgs.end());
      Message& w = (*out)[i];
      // Content has to move out before the next line overwrites it.
      if (w.RawContent.empty()) w.RawContent = std::move(w.Content);
      w.Content = std::move(w.ProviderContent);
      // A moved-from string has an unspecified value, and a leftover one would make a second run
      // convert this message again.
      w.ProviderContent.clear();
    } else if (m.RawContent.empty() && rules.HasLegacyProviderWrapper(m.Content)) {
      // An empty preview would change nothing: the list then stays the same list.
      std::string raw = rules.PreviewText(m.Content);
      if (raw.empty()) continue;
      if (!out) out.emplace(msgs.begin(), msgs.end());
      (*out)[i].RawContent = std::move(raw);
    }
  }
  return out;
}

}  // namespace kestovan::session
