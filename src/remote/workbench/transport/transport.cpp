#include "remote/workbench/transport/transport.h"

namespace kestovan::remote::workbench::transport {

Stream::~Stream() = default;
Factory::~Factory() = default;

}  // namespace kestovan::remote::workbench::transport
