// Placeholder until the menus land.
#include "cli/select.h"

namespace kestovan::cli {

const base::Error& errSelectionCancelled() {
  static const base::Error err = base::NewError("selection cancelled");
  return err;
}
base::Result<size_t> selectOne(std::string_view, const std::vector<menuItem>&) {
  return base::Fail(base::NewError("menus: not built yet"));
}
base::Result<std::vector<size_t>> selectMany(std::string_view, const std::vector<menuItem>&) {
  return base::Fail(base::NewError("menus: not built yet"));
}
base::Result<size_t> selectOneOn(int, int, std::string_view, const std::vector<menuItem>&) {
  return base::Fail(base::NewError("menus: not built yet"));
}
base::Result<std::vector<size_t>> selectManyOn(int, int, std::string_view,
                                               const std::vector<menuItem>&) {
  return base::Fail(base::NewError("menus: not built yet"));
}
std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view) {
  return items;
}
std::vector<size_t> filterIndices(const std::vector<menuItem>&, std::string_view) { return {}; }
void renderSearchBar(std::string&, std::string_view) {}
int termHeight(int) { return 24; }

}  // namespace kestovan::cli
