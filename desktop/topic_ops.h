// What the sidebar's topic and project operations hand back.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace kestovan::desktop {

struct TopicMeta {
  std::string ID;
  std::string Title;
  int64_t CreatedAt = 0;  // Unix ms
};
base::Json ToJson(const TopicMeta& m);

// Where a topic lives.
struct topicLocation {
  std::string scope;  // "global" or "project"
  std::string root;
  bool found = false;
};

}  // namespace kestovan::desktop
