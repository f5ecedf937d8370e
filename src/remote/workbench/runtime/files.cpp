// "file/list", "file/search" and "file/preview": read-only views of the served folder.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::FileListResult> Server::fileList(const protocol::FileListParams&) {
  return base::Fail(capabilityUnavailable());  // placeholder until the views are built
}
base::Result<protocol::FileSearchResult> Server::fileSearch(const protocol::FileSearchParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::FilePreviewResult> Server::filePreview(const protocol::FilePreviewParams&) {
  return base::Fail(capabilityUnavailable());
}

}  // namespace kestovan::remote::workbench::runtime
