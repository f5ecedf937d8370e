// User text: the stripping of host tag blocks and the readers built on it, over hostile text.
//
// Properties: stripping never lengthens a text and leaves no leading blank; a stripped text that
// still begins with a transient block had more blocks in front than the bounded rounds peel; the
// preview is trimmed; the recognisers answer without failing.
#include "usertext/usertext.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace usertext = kestovan::usertext;
using kestovan::fuzz::Escaped;

namespace {

void run(std::string_view text) {
  const std::string stripped = usertext::StripTransientUserBlocks(text);
  FUZZ_CHECK(stripped.size() <= text.size(), "stripping \"{}\" gives the longer \"{}\"",
             Escaped(text), Escaped(stripped));
  FUZZ_CHECK(
      stripped.empty() || std::string_view(" \t\r\n").find(stripped[0]) == std::string_view::npos,
      "stripping \"{}\" leaves a leading blank: \"{}\"", Escaped(text), Escaped(stripped));

  const std::string preview = usertext::UserPreviewText(text);
  FUZZ_CHECK(preview.size() <= text.size(), "the preview of \"{}\" is longer: \"{}\"",
             Escaped(text), Escaped(preview));
  FUZZ_CHECK(preview.empty() || (preview.front() != ' ' && preview.back() != ' '),
             "the preview of \"{}\" is not trimmed: \"{}\"", Escaped(text), Escaped(preview));

  const bool synthetic = usertext::IsSyntheticUserText(text);
  const bool authored = usertext::IsUserAuthoredTurn(text);
  FUZZ_CHECK(!(synthetic && authored), "\"{}\" is both host-written and the user's", Escaped(text));
  (void)usertext::hasLegacyProviderWrapper(text);
  (void)usertext::MidTurnSteerGuidance(text);
  (void)usertext::HandoffTask(text);
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
