#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "remote/bootstrap/bootstrap.h"

namespace kestovan::remote::bootstrap {

base::Result<Result> EnsureServe(const base::Context&, Conn&, const Options&) {
  return base::Fail(base::NewError("bootstrap: not built yet"));
}
base::Error Stop(const base::Context&, Conn&, std::string_view) {
  return base::NewError("bootstrap: not built yet");
}
base::Error Logs(const base::Context&, Conn&, std::string_view, int,
                 const std::function<base::Error(std::string_view)>&) {
  return base::NewError("bootstrap: not built yet");
}
base::Result<std::pair<std::string, std::string>> ParseUname(std::string_view) {
  return base::Fail(base::NewError("bootstrap: not built yet"));
}
base::Result<std::string> ParseVersion(std::string_view) {
  return base::Fail(base::NewError("bootstrap: not built yet"));
}

}  // namespace kestovan::remote::bootstrap
