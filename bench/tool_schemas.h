// Tool parameter schemas of a realistic size for benchmarks: six described string arguments, one
// required, names varying with k.
#pragma once

#include <string>

namespace kestovan::bench {

inline std::string ToolSchema(int k) {
  std::string props;
  for (int p = 0; p < 6; ++p) {
    if (p > 0) props += ",";
    props += "\"arg" + std::to_string((k + p) % 9) + "_" + std::to_string(p) +
             "\":{\"type\":\"string\",\"description\":\"what the argument means, in a sentence "
             "or two for the model to read\"}";
  }
  return "{\"type\":\"object\",\"required\":[\"arg" + std::to_string(k % 9) +
         "_0\"],\"properties\":{" + props + "},\"additionalProperties\":false}";
}

}  // namespace kestovan::bench
