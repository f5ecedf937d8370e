// Chat media stored as workspace attachments before a turn, and the references added to the
// turn's input.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bot/model.h"
#include "netclient/url.h"

namespace kestovan::bot {

// The paths of the URLs that were saved and the errors of those that were not, each list in URL
// order; a failure never stops the next URL. Paths are relative to the workspace root.
std::pair<std::vector<std::string>, std::vector<base::Error>> saveInboundMedia(
    const base::Context& ctx, std::string_view workspace_root,
    const std::vector<std::string>& urls);
base::Result<std::string> saveOneInboundMedia(const base::Context& ctx,
                                              std::string_view workspace_root,
                                              std::string_view url);

struct savedMediaItems {
  std::vector<std::string> paths;
  std::vector<std::string> failureTexts;
  std::vector<base::Error> errors;
};
savedMediaItems saveInboundMediaItems(const base::Context& ctx, std::string_view workspace_root,
                                      const std::vector<InboundMedia>& items);
base::Result<std::string> saveOneInboundMediaItem(const base::Context& ctx,
                                                  std::string_view workspace_root,
                                                  const InboundMedia& item);

// The name a downloaded medium is stored under (only its extension survives): the last element of
// the URL's decoded path, or "media" with the media type's first extension ("media.bin" when the
// type has none) when the path names no file.
std::string mediaFilename(const netclient::URL& url, std::string_view media_type);

std::string appendMediaFallbacks(std::string text, const std::vector<std::string>& failure_texts);
std::string appendMediaRefs(std::string text, const std::vector<std::string>& paths);

}  // namespace kestovan::bot
