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

namespace kestovan::bot {

// Saved paths and errors, in URL order (a failed URL has an empty path and its error).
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

std::string appendMediaFallbacks(std::string text, const std::vector<std::string>& failure_texts);
std::string appendMediaRefs(std::string text, const std::vector<std::string>& paths);

}  // namespace kestovan::bot
