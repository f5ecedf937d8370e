// How the session package reads the user's own words out of stored user messages, and the
// conversion of user messages that older versions stored with provider wrappers.
//
// Loading and listing take the rules that recognise host-written tag blocks and synthetic user
// messages as a UserTextRules value. A rule left empty uses the host's own rules (usertext):
// the user's words without tag blocks, host-written and steer messages not counted as the
// user's, and the wrappers of older versions recognised.
//
//   auto msgs = migrateLegacyProviderContent(read);   // nullopt: nothing to convert
//   if (msgs) use(*msgs); else use(read);
//
// Pure functions of their arguments; the input list is never modified.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/types.h"

namespace kestovan::session {

struct UserTextRules {
  // The user's words of a stored user message. Default: usertext::UserMessageText.
  std::function<std::string(const provider::Message&)> messageText;
  // Whether a user text (as messageText gives it) was written by the user rather than by the
  // host. Default: usertext::IsUserAuthoredTurn.
  std::function<bool(std::string_view)> isUserAuthoredTurn;
  // The user's words of a content text for previews. Default: usertext::UserPreviewText.
  std::function<std::string(std::string_view)> previewText;
  // Whether a content text still carries the host wrappers an older version stored with it.
  // Default: usertext::hasLegacyProviderWrapper.
  std::function<bool(std::string_view)> hasLegacyProviderWrapper;

  std::string MessageText(const provider::Message& m) const;
  bool IsUserAuthoredTurn(std::string_view text) const;
  std::string PreviewText(std::string_view text) const;
  bool HasLegacyProviderWrapper(std::string_view text) const;
};

// The user messages of older versions converted to the current fields; nullopt when no message
// needed it. For each user message:
//  - a non-empty ProviderContent becomes Content, the old Content becomes RawContent (when that
//    is empty) and ProviderContent is cleared;
//  - otherwise, with RawContent empty and Content carrying a legacy wrapper, RawContent becomes
//    the preview text of Content.
// Converting a converted list again changes nothing.
std::optional<std::vector<provider::Message>> migrateLegacyProviderContent(
    std::span<const provider::Message> msgs, const UserTextRules& rules = {});

}  // namespace kestovan::session
