// The test host's way into the App's workspace media tokens: the media URL of one file, as the
// file reader would hand it to the front end.
#pragma once

#include <string>

#include "base/error.h"
#include "desktop/app.h"

namespace kestovan::desktop {

struct MediaTokenURL {
  std::string token;
  std::string url;  // "/__kestovan_workspace_media/<token>/<escaped file name>"
};

// Registers the regular file at absPath (absolute) in app's media token store. mime and kind may
// be empty: the MIME type then follows the file's extension, the kind the MIME type.
base::Result<MediaTokenURL> CreateMediaTokenURL(App& app, const std::string& absPath,
                                                std::string mime, std::string kind);

}  // namespace kestovan::desktop
