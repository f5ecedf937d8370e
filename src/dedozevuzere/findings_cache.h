// The findings kept by a store with the bytes they were parsed from (Store::allFindings).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dedozevuzere/files.h"
#include "dedozevuzere/store.h"

namespace kestovan::dedozevuzere {

struct Store::FindingsCache {
  std::mutex mu;
  std::string rel;
  std::string bytes;                               // the file up to its last "\n", as last read
  std::shared_ptr<std::vector<Finding>> findings;  // parsed from bytes
  detail::FindingLineReader reader;
};

}  // namespace kestovan::dedozevuzere
