#include "config/tomlfile.h"

#include "config/editlock.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::config {

base::Result<DecodeMeta> decodeTOMLFile(std::string_view path, Config& into) {
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return base::Fail(resolved.error());
  return decodeTOMLFileResolved(*resolved, into);
}

base::Result<DecodeMeta> decodeTOMLFileResolved(const std::string& path, Config& into) {
  // ReadFileUTF8 has already converted the bytes; decoding its text again would only copy it.
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return base::Fail(text.error());
  return DecodeTOML(*text, into);
}

base::Result<DecodeMeta> decodeTOMLBytes(std::string_view data, Config& into) {
  return DecodeTOML(fileutil::encoding::DecodeToUTF8(data), into);
}

}  // namespace kestovan::config
