// Link placeholders for functions other branches build; removed once their code is merged.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/file_reads.h"
#include "desktop/recovery_copies.h"
#include "desktop/topic_files.h"

namespace kestovan::desktop {

base::Result<std::string> readFileWithTimeout(std::string_view, std::chrono::milliseconds) {
  return std::string();
}
base::Result<std::map<std::string, std::string>> loadStringMapForUpdate(std::string_view) {
  return std::map<std::string, std::string>{};
}
bool sessionInfoIsAutomaticRecovery(const session::SessionInfo&) { return false; }
bool sessionInfoIsUnmodifiedRecoveryCopy(std::string_view, const session::SessionInfo&) {
  return false;
}

}  // namespace kestovan::desktop
