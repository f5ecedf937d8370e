// Link placeholders for functions other parts of the tree provide; dropped when they land.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/session_paths.h"

namespace kestovan::desktop {

base::Result<std::vector<std::string>> listTrashedSessionFiles(std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace kestovan::desktop
